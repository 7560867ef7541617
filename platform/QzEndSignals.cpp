// The signals that end a program from its terminal or its session (SIGINT, SIGTERM, SIGHUP):
// they become a close request for one window, so that the program ends by its own path and
// removes its files.
#include "QzDesktop.h"

#include "internal/WinCoreState.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// Lock-free, so the handler may touch them.
std::atomic<int> g_caught{0};
std::atomic<int> g_wakeFd{-1};
// Never cleared: waits that are not the queue's (a dialog) look at it.
std::atomic<bool> g_everCaught{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void OnEndSignal(int sig)
{
    const int savedErrno = errno;
    g_caught.store(sig);
    g_everCaught.store(true);
    const int fd = g_wakeFd.load();
    if (fd >= 0) {
        char byte = 1;
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

} // namespace

namespace qz::internal {

void SetEndSignalWakeFd(int fd) { g_wakeFd.store(fd); }

void ForgetEndSignals()
{
    g_caught.store(0);
    g_everCaught.store(false);
}

void DeliverEndSignalLocked(Core& core)
{
    if (g_caught.load() == 0 || !core.endSignalTarget)
        return;
    WindowRec* w = Find(core, core.endSignalTarget);
    if (!w || g_caught.exchange(0) == 0)
        return;
    PostLocked(core, w->thread, MakeMsg(core.endSignalTarget, WM_SYSCOMMAND, SC_CLOSE, 0), true);
}

} // namespace qz::internal

namespace qz {

bool CatchEndSignals()
{
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    // Other system calls go on; the queue's wait wakes through the pipe.
    action.sa_flags = SA_RESTART;
    bool all = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        all = sigaction(sig, &action, nullptr) == 0 && all;
    return all;
}

bool EndSignalCaught() { return g_everCaught.load(); }

void SetEndSignalWindow(HWND hwnd)
{
    {
        internal::Lock lock;
        internal::Core& core = internal::Ready(lock);
        core.endSignalTarget = hwnd;
    }
    // A signal caught before there was a window is delivered at the next retrieval.
    if (g_caught.load() != 0)
        internal::Wake();
}

} // namespace qz
