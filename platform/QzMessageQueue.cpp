// The per-thread message queues: posting and sending, retrieval in order of priority,
// dispatch, and the hooks that see every retrieval.
#include "QzWin.h"

#include "QzLog.h"
#include "internal/WinBackend.h"
#include "internal/WinCore.h"
#include "internal/WinCoreState.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qz::internal {
namespace {

constexpr const char* kLogSource = "platform/QzMessageQueue";
constexpr int kTraceLevel = 9;

// A null hwnd matches every window and a range of 0 to 0 every message. Otherwise both ends are
// inclusive, so 0x100 to 0x108 takes 0x108 as well.
bool Matches(const MSG& msg, HWND hwnd, UINT lo, UINT hi)
{
    if (hwnd && msg.hwnd != hwnd)
        return false;
    if (lo == 0 && hi == 0)
        return true;
    return msg.message >= lo && msg.message <= hi;
}

// Runs when input is taken from the queue, not when it arrives, so the key table agrees with the
// message the thread is handling.
void UpdateKeyState(ThreadQueue& queue, const MSG& msg)
{
    auto set = [&](int vk, bool down) {
        // Bit 0x80 means down and bit 0x01 is the toggle, which flips on each press. From 0x00 a
        // key goes to 0x81, on release to 0x01, on the next press to 0x80 and then back to 0x00.
        if (down)
            queue.keys[vk] = static_cast<BYTE>(0x80 | ((queue.keys[vk] & 1) ^ 1));
        else
            queue.keys[vk] &= 0x01;
    };
    switch (msg.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        // Bit 30 is set when the key was already down. Auto-repeat must not flip the toggle again.
        if (!(msg.lParam & (1 << 30)))
            set(static_cast<int>(msg.wParam & 0xFF), true);
        break;
    case WM_KEYUP:
    case WM_SYSKEYUP:
        set(static_cast<int>(msg.wParam & 0xFF), false);
        break;
    case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: set(VK_LBUTTON, true); break;
    case WM_LBUTTONUP: set(VK_LBUTTON, false); break;
    case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK: set(VK_RBUTTON, true); break;
    case WM_RBUTTONUP: set(VK_RBUTTON, false); break;
    case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: set(VK_MBUTTON, true); break;
    case WM_MBUTTONUP: set(VK_MBUTTON, false); break;
    default: break;
    }
}

// One pass over this thread's sources in their order of priority. True when msg was filled.
bool TakeMessage(MSG* msg, HWND hwnd, UINT lo, UINT hi, bool remove)
{
    // Goes round again after each task, since a task may have changed the queues. Tasks come
    // before messages, ignore the filter and run even when the caller only peeks.
    for (;;) {
        std::function<void()> task;
        {
            Lock lock;
            Core& core = Ready(lock);
            // This and the next call come before the queues are read, so whatever they queue can
            // be returned by this same pass.
            core.backend->Pump();
            DeliverEndSignalLocked(core);
            ThreadQueue& queue = QueueOf(core, ThisThread());
            if (!queue.tasks.empty()) {
                // Moved out under the lock but run after the lock's scope ends, because a task can
                // run a whole window procedure.
                task = std::move(queue.tasks.front());
                queue.tasks.pop_front();
            } else {
                // Returns the first match in arrival order and leaves messages that do not match
                // in place. The erase invalidates the iterator, so the lambda must return without
                // advancing it.
                auto take = [&](std::deque<MSG>& from, bool input) {
                    for (auto it = from.begin(); it != from.end(); ++it) {
                        if (!Matches(*it, hwnd, lo, hi))
                            continue;
                        *msg = *it;
                        if (remove) {
                            from.erase(it);
                            if (input)
                                UpdateKeyState(queue, *msg);
                        }
                        return true;
                    }
                    return false;
                };
                // Posted messages go before input; TranslateMessage relies on this to deliver a
                // character ahead of the next key. The message time is recorded just for these two
                // queues, so quit, paint and timer messages leave it as it was.
                if (take(queue.posted, false) || take(queue.input, true)) {
                    queue.lastMessageTime = msg->time;
                    return true;
                }
                // Quit is a flag, not a queued message. It is reported once no posted or input
                // message is left, and only to a call without a filter, so a loop that filters by
                // window does not see it.
                if (queue.quit && (!hwnd && lo == 0 && hi == 0)) {
                    *msg = MakeMsg(nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0);
                    if (remove)
                        queue.quit = false;
                    return true;
                }
                // Paint: any window of this thread with something to draw.
                if (Matches(MakeMsg(hwnd, WM_PAINT, 0, 0), hwnd, lo, hi)) {
                    // The remove flag plays no part here: WM_PAINT stands for an invalid area and
                    // comes back until that area is reset, which DispatchMessageW does after the
                    // handler.
                    for (auto& [handle, w] : core.windows) {
                        if (w.destroying || w.thread != ThisThread() || !w.invalid || (hwnd && handle != hwnd))
                            continue;
                        if (!IsVisibleChain(core, handle))
                            continue;
                        *msg = MakeMsg(handle, WM_PAINT, 0, 0);
                        return true;
                    }
                }
                // Timers, lowest priority.
                int64_t now = NowMs();
                for (Timer& timer : queue.timers) {
                    if (timer.dueMs > now)
                        continue;
                    MSG candidate = MakeMsg(timer.hwnd, WM_TIMER, timer.id, 0);
                    if (!Matches(candidate, hwnd, lo, hi))
                        continue;
                    *msg = candidate;
                    // Counts from now, not from the missed due time, so late ticks merge into one:
                    // a 100 ms timer due at 1000 and taken at 1350 is next due at 1450.
                    if (remove)
                        timer.dueMs = now + timer.elapseMs;
                    return true;
                }
                return false;
            }
        }
        task();
    }
}

void RunHooks(MSG* msg, bool remove)
{
    std::vector<Hook> hooks;
    {
        Lock lock;
        Core& core = Ready(lock);
        // Copied so that the hook runs without the lock and may add or remove hooks while it runs.
        hooks = QueueOf(core, ThisThread()).hooks;
    }
    if (!hooks.empty())
        hooks.back().proc(HC_ACTION, remove ? PM_REMOVE : PM_NOREMOVE, reinterpret_cast<LPARAM>(msg));
}

} // namespace
} // namespace qz::internal

using namespace qz::internal;

// Does not wait. When nothing matches, msg is left untouched, though tasks queued for this thread
// have still been run.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    if (!msg)
        return FALSE;
    bool remove = (removeFlags & PM_REMOVE) != 0;
    if (!TakeMessage(msg, hwnd, filterMin, filterMax, remove))
        return FALSE;
    RunHooks(msg, remove);
    return TRUE;
}

// Tells whether a window is about to end, without taking anything from a queue. A window already
// being destroyed counts as unknown and gives FALSE.
BOOL IsWindowEndQueued(HWND hwnd)
{
    if (!hwnd)
        return FALSE;
    Lock lock;
    Core& core = Ready(lock);
    core.backend->Pump();
    DeliverEndSignalLocked(core);
    auto it = core.windows.find(hwnd);
    if (it == core.windows.end() || it->second.destroying)
        return FALSE;
    if (it->second.nativeGone)
        return TRUE;
    auto asksToClose = [hwnd](const MSG& m) {
        // The low four bits of a WM_SYSCOMMAND wParam are reserved for the system, so they are
        // masked off: 0xF063 still counts as SC_CLOSE.
        return m.hwnd == hwnd &&
               (m.message == WM_CLOSE || (m.message == WM_SYSCOMMAND && (m.wParam & 0xFFF0) == SC_CLOSE));
    };
    // Looks in the queue of the thread that owns the window, so another thread can ask too.
    ThreadQueue& queue = QueueOf(core, it->second.thread);
    return std::any_of(queue.posted.begin(), queue.posted.end(), asksToClose) ||
                   std::any_of(queue.input.begin(), queue.input.end(), asksToClose)
               ? TRUE
               : FALSE;
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax)
{
    if (!msg)
        return -1;
    // Each wake-up leads to a fresh pass over the queues, so waking without a message does no
    // harm.
    while (!TakeMessage(msg, hwnd, filterMin, filterMax, true)) {
        // Bounds the wait by the next timer, since a timer coming due posts nothing that would
        // wake the thread.
        int timeout = MsToNextTimer();
        int wakeFd;
        {
            Lock lock;
            wakeFd = Ready(lock).wakeRead;
        }
        // Waits outside the lock; otherwise no other thread could post the message being waited
        // for.
        Backend().Wait(wakeFd, timeout);
        // Must come before the next look at the queues: a post that lands after the drain signals
        // again, while draining after the look could swallow the signal of a message just missed.
        DrainWake();
    }
    RunHooks(msg, true);
    // Tested after the hook has run, so a message the hook rewrote decides the result.
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL TranslateMessage(const MSG* msg)
{
    // The key message itself carries its character; a key that yields none has 0 here and produces
    // no character message.
    if (!msg || !msg->character)
        return FALSE;
    if (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)
        return FALSE;
    Lock lock;
    Core& core = Ready(lock);
    MSG ch = MakeMsg(msg->hwnd, msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, msg->character, msg->lParam);
    // Ahead of later input, as the character belongs to this key press.
    QueueOf(core, ThisThread()).posted.push_front(ch);
    // Needs no Wake, as the message went to the calling thread's own queue and that thread is not
    // waiting now.
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg)
{
    // Messages posted to a thread have no window and go nowhere from here, so the loop must handle
    // them before dispatching.
    if (!msg || !msg->hwnd)
        return 0;
    // The finest log level traces every message, which is how display tests see input.
    if (qz::GetLogLevel() >= kTraceLevel) {
        char line[160];
        std::snprintf(line, sizeof line, "dispatch hwnd=%p message=0x%04x wParam=0x%llx lParam=0x%llx",
                      static_cast<void*>(msg->hwnd), msg->message, static_cast<unsigned long long>(msg->wParam),
                      static_cast<unsigned long long>(static_cast<uint64_t>(msg->lParam)));
        qz::WriteLogRaw(line, kLogSource, __LINE__, kTraceLevel);
    }
    if (msg->message == WM_PAINT) {
        // A window that does not validate in its handler would be painted forever.
        LRESULT result = CallProc(msg->hwnd, WM_PAINT, msg->wParam, msg->lParam);
        Lock lock;
        // Looked up again by handle, because the handler may have destroyed the window.
        if (WindowRec* w = Find(Ready(lock), msg->hwnd))
            w->invalid.reset();
        return result;
    }
    return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        Lock lock;
        Core& core = Ready(lock);
        DWORD thread;
        if (!hwnd) {
            // Without a window the message goes to the calling thread's own queue.
            thread = ThisThread();
        } else {
            WindowRec* w = Find(core, hwnd);
            if (!w)
                return FALSE;
            thread = w->thread;
        }
        PostLocked(core, thread, MakeMsg(hwnd, message, wParam, lParam), false);
    }
    // Comes after the lock's scope, so the woken thread can take the lock at once.
    Wake();
    return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        Lock lock;
        Core& core = Ready(lock);
        // Id 0 is refused here, whereas SetWindowsHookExW takes it to mean the calling thread.
        if (threadId == 0)
            return FALSE;
        PostLocked(core, threadId, MakeMsg(nullptr, message, wParam, lParam), false);
    }
    Wake();
    return TRUE;
}

// Returns the window procedure's result. The owning thread calls the procedure directly; for
// another caller the call becomes a task, which TakeMessage runs ahead of the owner's messages. An
// unknown window gives 0.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD thread;
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return 0;
        thread = w->thread;
    }
    if (thread == ThisThread())
        return CallProc(hwnd, message, wParam, lParam);
    // Another thread owns the window: it runs the call from its queue and we wait for it.
    struct Call {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        LRESULT result = 0;
    };
    // Shared by the task and the waiter, since the wait may end because the window is gone while
    // the task still holds the record. The result then stays 0.
    auto call = std::make_shared<Call>();
    RunOnWindowThread(hwnd, [=] {
        // Runs before the record's mutex is taken, so that mutex is held just long enough to store
        // the result.
        LRESULT r = CallProc(hwnd, message, wParam, lParam);
        std::lock_guard<std::mutex> guard(call->mutex);
        call->result = r;
        call->finished = true;
        call->done.notify_all();
    });
    std::unique_lock<std::mutex> wait(call->mutex);
    call->done.wait(wait, [&] { return call->finished || !IsWindow(hwnd); });
    return call->result;
}

void PostQuitMessage(int exitCode)
{
    {
        Lock lock;
        ThreadQueue& queue = QueueOf(Ready(lock), ThisThread());
        // A second call before the quit is retrieved replaces the exit code and still yields a
        // single WM_QUIT.
        queue.quit = true;
        queue.quitCode = exitCode;
    }
    Wake();
}

UINT RegisterWindowMessageW(const wchar_t* name)
{
    if (!name || !*name)
        return 0;
    Lock lock;
    Core& core = Ready(lock);
    // The table is shared by all threads, so a name registered twice gets the same number both
    // times.
    auto it = core.registered.find(name);
    if (it != core.registered.end())
        return it->second;
    UINT id = core.nextMessage++;
    core.registered[name] = id;
    return id;
}

DWORD GetCurrentThreadId()
{
    Lock lock;
    QueueOf(Ready(lock), ThisThread()); // a thread that asks can be posted to
    return ThisThread();
}

DWORD GetMainThreadQueueId() { return kMainThreadQueue; }

DWORD GetMessageTime()
{
    Lock lock;
    // The time of the last posted or input message found for this thread, including one that was
    // peeked and left in the queue.
    return QueueOf(Ready(lock), ThisThread()).lastMessageTime;
}

HHOOK SetWindowsHookExW(int kind, HOOKPROC proc, HINSTANCE, DWORD threadId)
{
    // Just the message-retrieval kind is supported; other kinds get a null handle.
    if (kind != WH_GETMESSAGE || !proc)
        return nullptr;
    Lock lock;
    Core& core = Ready(lock);
    if (threadId == 0)
        threadId = ThisThread();
    // The handle is a counter value, not an address, and must not be dereferenced.
    HHOOK handle = reinterpret_cast<HHOOK>(core.nextId++);
    QueueOf(core, threadId).hooks.push_back(Hook{handle, proc});
    return handle;
}

BOOL UnhookWindowsHookEx(HHOOK hook)
{
    Lock lock;
    Core& core = Ready(lock);
    // Searches the queues of all threads, so a hook can be removed from a thread other than its
    // own.
    for (auto& [thread, queue] : core.queues) {
        auto& hooks = queue->hooks;
        auto it = std::find_if(hooks.begin(), hooks.end(), [&](const Hook& h) { return h.handle == hook; });
        if (it != hooks.end()) {
            hooks.erase(it);
            return TRUE;
        }
    }
    return FALSE;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam)
{
    HOOKPROC next = nullptr;
    {
        Lock lock;
        auto& hooks = QueueOf(Ready(lock), ThisThread()).hooks;
        // Later hooks run first; the next one is the one installed before this.
        for (std::size_t i = 0; i < hooks.size(); ++i) {
            // With A, B and C installed in that order, RunHooks calls C, C's handle leads to B and
            // B's to A. A sits at index 0 and has no predecessor, so its call returns 0, as does
            // one with an unknown handle.
            if (hooks[i].handle == hook && i > 0)
                next = hooks[i - 1].proc;
        }
    }
    // Called after the lock is released, so the next hook can use the message functions itself.
    return next ? next(code, wParam, lParam) : 0;
}
