// Window and thread timers; a due timer is the lowest-priority message of its queue.
#include "QzWin.h"

#include "QzClock.h"
#include "internal/WinCoreState.h"

#include <algorithm>
#include <cstdint>

namespace qz::internal {
namespace {

// Shorter periods, 0 included, are raised to this by SetTimer.
constexpr UINT kMinTimerMs = 10;

} // namespace

int MsToNextTimer()
{
    // Looks only at the calling thread's queue; -1 means there is no time to wait for.
    Lock lock;
    Core& core = Ready(lock);
    ThreadQueue& queue = QueueOf(core, ThisThread());
    if (queue.timers.empty())
        return -1;
    int64_t now = NowMs(), next = INT64_MAX;
    for (const Timer& t : queue.timers)
        next = std::min(next, t.dueMs);
    if (IsManualClock())
        return -1; // only a clock move makes them due
    // An overdue timer gives 0, since a negative difference could be taken for the -1 above; the
    // upper bound keeps the value within int.
    return static_cast<int>(std::clamp<int64_t>(next - now, 0, 1000000));
}

} // namespace qz::internal

using namespace qz::internal;

uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT elapseMs, void*)
{
    {
        Lock lock;
        Core& core = Ready(lock);
        DWORD thread = ThisThread();
        if (hwnd) {
            WindowRec* w = Find(core, hwnd);
            if (!w)
                return 0;
            // A window's timer goes to the queue of the thread that owns the window, whichever
            // thread calls.
            thread = w->thread;
        } else {
            // Without a window the caller's id is ignored and a new one is returned.
            id = core.nextTimer++;
        }
        UINT elapse = std::max(elapseMs, kMinTimerMs);
        auto& timers = QueueOf(core, thread).timers;
        auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
        Timer timer{hwnd, id, elapse, NowMs() + elapse};
        // Setting the same window and id again replaces the timer and restarts its period.
        if (it != timers.end())
            *it = timer;
        else
            timers.push_back(timer);
    }
    Wake();
    return hwnd ? 1 : id;
}

BOOL KillTimer(HWND hwnd, uintptr_t id)
{
    Lock lock;
    Core& core = Ready(lock);
    // Searches the queues of all threads, so a timer can be ended from another thread than its
    // own.
    for (auto& [thread, queue] : core.queues) {
        auto& timers = queue->timers;
        auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
        if (it != timers.end()) {
            timers.erase(it);
            return TRUE;
        }
    }
    return FALSE;
}
