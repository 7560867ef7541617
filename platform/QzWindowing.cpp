// The windowing core's one record, the choice of backend, the wake-up pipe, and the services
// the other windowing files share.
#include "QzWin.h"

#include "QzClock.h"
#include "QzDesktop.h"
#include "QzThread.h"
#include "internal/DesktopDialogs.h"
#include "internal/DropTargets.h"
#include "internal/WinBackend.h"
#include "internal/WinCore.h"
#include "internal/WinCoreState.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace qz::internal {
namespace {

// Runs once, with the core mutex held. When the X11 backend can't be made, a headless one takes
// its place, so core.backend is still usable while core.kind stays X11 and core.available is
// false.
void ChooseBackendLocked(Core& core, WindowingBackend kind)
{
    core.chosen = true;
    core.kind = kind;
    int fds[2];
    // Both ends must not block: DrainWake reads until the pipe is empty, and Wake may run with the
    // core lock held.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        core.wakeRead = fds[0];
        core.wakeWrite = fds[1];
        SetEndSignalWakeFd(fds[1]);
    }
    if (kind == WindowingBackend::X11) {
        core.backend.reset(CreateX11Backend());
        core.available = core.backend != nullptr;
        if (!core.backend)
            core.backend.reset(CreateHeadlessBackend());
    } else {
        core.backend.reset(CreateHeadlessBackend());
    }
    SetDesktopDialogsEnabled(kind == WindowingBackend::X11 && core.available);
    SetManualClockListener(&Wake);
}

WindowingBackend DefaultBackend()
{
    const char* choice = std::getenv("QZ_PLATFORM");
    if (choice && std::strcmp(choice, "headless") == 0)
        return WindowingBackend::Headless;
    if (choice && std::strcmp(choice, "x11") == 0)
        return WindowingBackend::X11;
    const char* display = std::getenv("DISPLAY");
    return display && *display ? WindowingBackend::X11 : WindowingBackend::Headless;
}

// Looks in core.windows directly instead of through Find, so a window marked as destroying still
// gets its last messages.
WNDPROC ProcOf(Core& core, HWND hwnd)
{
    auto it = core.windows.find(hwnd);
    if (it == core.windows.end())
        return nullptr;
    auto cls = core.classes.find(it->second.atom);
    return cls == core.classes.end() ? nullptr : cls->second.proc;
}

} // namespace

Core& TheCore()
{
    static Core* core = new Core; // outlives exit-time window destructors
    return *core;
}

int64_t NowMs()
{
    // The counter is taken as nanoseconds, so 2,500,000 ticks give 2 ms.
    int64_t ticks = 0;
    QueryPerformanceCounter(&ticks);
    return ticks / 1000000;
}

void Wake()
{
    Core& core = TheCore();
    if (core.wakeWrite >= 0) {
        char byte = 1;
        // A full pipe makes the write fail, which does no harm: the bytes already in it will wake
        // the reader.
        ssize_t ignored = write(core.wakeWrite, &byte, 1);
        (void)ignored;
    }
}

void DrainWake()
{
    Core& core = TheCore();
    char buffer[64];
    while (core.wakeRead >= 0 && read(core.wakeRead, buffer, sizeof buffer) > 0) {
    }
}

// Takes the core mutex into the caller's lock, which holds it until that lock is released or goes
// out of scope. The first caller also chooses the backend under the mutex, so two threads can't
// both choose.
Core& Ready(Lock& lock)
{
    Core& core = TheCore();
    lock = Lock(core.mutex);
    if (!core.chosen)
        ChooseBackendLocked(core, DefaultBackend());
    return core;
}

ThreadQueue& QueueOf(Core& core, DWORD thread)
{
    auto& slot = core.queues[thread];
    if (!slot)
        slot = std::make_unique<ThreadQueue>();
    return *slot;
}

WindowRec* Find(Core& core, HWND hwnd)
{
    auto it = core.windows.find(hwnd);
    return it == core.windows.end() || it->second.destroying ? nullptr : &it->second;
}

DWORD ThisThread()
{
    // The main thread is always 1, so other threads can post to it before it asked.
    static std::atomic<DWORD> next{2};
    // Evaluated once per thread. Numbers are handed out from 2 upwards and are not used again when
    // a thread ends.
    thread_local DWORD id = IsMainThread() ? kMainThreadQueue : next++;
    return id;
}

// Looks the procedure up under the lock but calls it after release, as handlers call back into the
// windowing functions. An unknown window gives 0.
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC proc;
    {
        Lock lock;
        Core& core = Ready(lock);
        proc = ProcOf(core, hwnd);
    }
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

// Only appends and does not call Wake, so a caller posting to a sleeping thread has to do that
// itself.
void PostLocked(Core& core, DWORD thread, const MSG& msg, bool input)
{
    ThreadQueue& queue = QueueOf(core, thread);
    (input ? queue.input : queue.posted).push_back(msg);
}

MSG MakeMsg(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Core& core = TheCore();
    MSG msg;
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = static_cast<DWORD>(NowMs());
    msg.pt = core.cursorPos;
    return msg;
}

void QueueTaskLocked(HWND hwnd, std::function<void()> task)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return;
    // Tasks go to the thread that owns the window. If the window is gone, the task is dropped
    // without notice.
    QueueOf(core, w->thread).tasks.push_back(std::move(task));
    if (w->thread != ThisThread())
        Wake();
}

WinBackend& Backend()
{
    Lock lock;
    return *Ready(lock).backend;
}

// Unlike Backend, this neither locks nor chooses a backend, so Ready must have run before it.
WinBackend& BackendLocked() { return *TheCore().backend; }

void WithCoreLocked(const std::function<void()>& action)
{
    Lock lock;
    Ready(lock);
    action();
}

void RunOnWindowThread(HWND hwnd, std::function<void()> task)
{
    Lock lock;
    Core& core = Ready(lock);
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return;
    QueueOf(core, w->thread).tasks.push_back(std::move(task));
    lock.unlock();
    Wake();
}

} // namespace qz::internal

using namespace qz::internal;

namespace qz {

void SetDefWindowProcObserver(std::function<void(HWND, UINT, WPARAM, LPARAM)> observer)
{
    Lock lock;
    Ready(lock).defObserver = std::move(observer);
}

void ResetWindowingForTests()
{
    // The handles are gathered first because DestroyWindow changes core.windows, which would break
    // the loop over it.
    std::vector<HWND> tops;
    {
        Lock lock;
        Core& core = Ready(lock);
        for (auto& [hwnd, w] : core.windows) {
            if (!(w.style & WS_CHILD) || !w.parent)
                tops.push_back(hwnd);
        }
    }
    for (HWND hwnd : tops)
        DestroyWindow(hwnd);
    ForgetAllDropTargets();
    Lock lock;
    Core& core = Ready(lock);
    // DestroyWindow refuses windows of other threads, so what is left of them is dropped here
    // without messages. Classes and the backend are kept.
    core.windows.clear();
    core.topLevels.clear();
    core.queues.clear();
    core.focus = core.active = core.capture = nullptr;
    core.lastClickWindow = nullptr;
    std::memset(core.asyncKeys, 0, sizeof core.asyncKeys);
    core.cursorPos = POINT{};
    core.endSignalTarget = nullptr;
    ForgetEndSignals();
    DrainWake();
}

// Has to come before anything that calls Ready, which would settle on the default. Once a backend
// is chosen, the call changes nothing and only tells whether the same kind was asked for.
bool InitWindowing(WindowingBackend backend)
{
    Core& core = TheCore();
    Lock lock(core.mutex);
    if (core.chosen)
        return core.kind == backend;
    ChooseBackendLocked(core, backend);
    return core.available;
}

WindowingBackend GetWindowingBackend()
{
    Lock lock;
    return Ready(lock).kind;
}

bool IsWindowingAvailable()
{
    Lock lock;
    return Ready(lock).available;
}

} // namespace qz
