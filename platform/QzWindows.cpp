// The windowing core: window records, the per-thread message queues, timers, hooks,
// focus, capture and activation, and the routing of input. Backends mirror windows natively.
#include "QzWin.h"

#include "QzClock.h"
#include "QzDesktop.h"
#include "QzLog.h"
#include "QzThread.h"
#include "QzUnicode.h"
#include "internal/DesktopDialogs.h"
#include "internal/DropTargets.h"
#include "internal/WinBackend.h"
#include "internal/WinCore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qz::internal {
namespace {

constexpr const char* kLogSource = "platform/QzWinCore";
constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr DWORD kMainThreadQueue = 1;
constexpr int kTraceLevel = 9;
constexpr UINT kMinTimerMs = 10;
constexpr int64_t kDoubleClickMs = 500;
constexpr int kDoubleClickDistance = 4;
// Frame sizes of the nominal window frame around a client area.
constexpr int kThickFrame = 8;
constexpr int kThinFrame = 1;
constexpr int kCaption = 23;
// Window coordinates are kept within this, so frame and origin arithmetic cannot overflow.
constexpr LONG kMaxCoordinate = 1 << 20;

struct ClassRec {
    std::wstring name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    HCURSOR cursor = nullptr;
};

struct WindowRec {
    HWND hwnd = nullptr;
    ATOM atom = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::wstring title;
    HWND parent = nullptr;
    std::vector<HWND> children;
    // The window rectangle: screen coordinates for top-level windows, parent-client ones for children.
    RECT rect;
    RECT normalRect;
    bool minimized = false;
    bool maximized = false;
    std::optional<RECT> invalid;
    bool erase = false;
    bool destroying = false;
    DWORD thread = 0;
};

struct Timer {
    HWND hwnd;
    uintptr_t id;
    UINT elapseMs;
    int64_t dueMs;
};

struct Hook {
    HHOOK handle;
    HOOKPROC proc;
};

struct ThreadQueue {
    std::deque<MSG> posted;
    std::deque<MSG> input;
    std::deque<std::function<void()>> tasks;
    std::vector<Timer> timers;
    std::vector<Hook> hooks;
    bool quit = false;
    int quitCode = 0;
    BYTE keys[256] = {};
    DWORD lastError = 0;
    DWORD lastMessageTime = 0;
};

struct Core {
    std::mutex mutex;
    std::map<ATOM, ClassRec> classes;
    std::map<HWND, WindowRec> windows;
    std::vector<HWND> topLevels; // front last
    std::map<DWORD, std::unique_ptr<ThreadQueue>> queues;
    std::map<std::wstring, UINT> registered;
    std::map<uintptr_t, std::shared_ptr<CursorImage>> cursors;
    uintptr_t nextId = 0x100;
    UINT nextMessage = kFirstRegisteredMessage;
    uintptr_t nextTimer = 1;
    ATOM nextAtom = 0xC000;
    HWND focus = nullptr;
    HWND active = nullptr;
    HWND capture = nullptr;
    POINT cursorPos;
    HCURSOR cursor = nullptr;
    BYTE asyncKeys[256] = {};
    // Double clicks.
    HWND lastClickWindow = nullptr;
    int lastClickButton = -1;
    int64_t lastClickMs = -1000000;
    POINT lastClickPos;
    // Wakes a thread blocked in GetMessageW.
    int wakeRead = -1;
    int wakeWrite = -1;
    std::unique_ptr<WinBackend> backend;
    WindowingBackend kind = WindowingBackend::Headless;
    bool chosen = false;
    bool available = true;
    std::function<void(HWND, UINT, WPARAM, LPARAM)> defObserver;
};

Core& TheCore()
{
    static Core* core = new Core; // outlives exit-time window destructors
    return *core;
}

using Lock = std::unique_lock<std::mutex>;

DWORD ThisThread();

int64_t NowMs()
{
    int64_t ticks = 0;
    QueryPerformanceCounter(&ticks);
    return ticks / 1000000;
}

void Wake()
{
    Core& core = TheCore();
    if (core.wakeWrite >= 0) {
        char byte = 1;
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

void ChooseBackendLocked(Core& core, WindowingBackend kind)
{
    core.chosen = true;
    core.kind = kind;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        core.wakeRead = fds[0];
        core.wakeWrite = fds[1];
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

// The core with a backend chosen; takes the lock.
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

// Frame widths around the client area for a style: left, top, right, bottom.
RECT Insets(DWORD style)
{
    RECT r;
    if (style & WS_CHILD && !(style & (WS_BORDER | WS_DLGFRAME | WS_THICKFRAME)))
        return r;
    int frame = (style & WS_THICKFRAME) ? kThickFrame : (style & (WS_BORDER | WS_DLGFRAME)) ? kThinFrame : 0;
    r.left = r.right = r.bottom = frame;
    r.top = frame + ((style & WS_CAPTION) == WS_CAPTION ? kCaption : 0);
    return r;
}

RECT ClientOfRect(const RECT& window, DWORD style)
{
    RECT in = Insets(style);
    RECT c{window.left + in.left, window.top + in.top, window.right - in.right, window.bottom - in.bottom};
    if (c.right < c.left)
        c.right = c.left;
    if (c.bottom < c.top)
        c.bottom = c.top;
    return c;
}

// Screen position of the origin of hwnd's client area.
POINT ClientOrigin(Core& core, HWND hwnd)
{
    POINT origin;
    for (WindowRec* w = Find(core, hwnd); w; w = w->parent ? Find(core, w->parent) : nullptr) {
        RECT c = ClientOfRect(w->rect, w->style);
        origin.x += c.left;
        origin.y += c.top;
        if (!(w->style & WS_CHILD))
            break;
    }
    return origin;
}

RECT ClientSize(const WindowRec& w)
{
    RECT c = ClientOfRect(w.rect, w.style);
    return RECT{0, 0, c.right - c.left, c.bottom - c.top};
}

// Client rectangle for the backend: screen coordinates for a top-level, parent-client ones for a child.
RECT NativeClient(const WindowRec& w) { return ClientOfRect(w.rect, w.style); }

bool IsVisibleChain(Core& core, HWND hwnd)
{
    for (WindowRec* w = Find(core, hwnd); w; w = w->parent ? Find(core, w->parent) : nullptr) {
        if (!(w->style & WS_VISIBLE) || w->minimized)
            return false;
        if (!(w->style & WS_CHILD))
            return true;
    }
    return false;
}

bool IsEnabledChain(Core& core, HWND hwnd)
{
    for (WindowRec* w = Find(core, hwnd); w; w = w->parent ? Find(core, w->parent) : nullptr) {
        if (w->style & WS_DISABLED)
            return false;
        if (!(w->style & WS_CHILD))
            return true;
    }
    return false;
}

HWND TopLevelOf(Core& core, HWND hwnd)
{
    WindowRec* w = Find(core, hwnd);
    while (w && (w->style & WS_CHILD) && w->parent && Find(core, w->parent))
        w = Find(core, w->parent);
    return w ? w->hwnd : nullptr;
}

WNDPROC ProcOf(Core& core, HWND hwnd)
{
    auto it = core.windows.find(hwnd);
    if (it == core.windows.end())
        return nullptr;
    auto cls = core.classes.find(it->second.atom);
    return cls == core.classes.end() ? nullptr : cls->second.proc;
}

DWORD ThisThread()
{
    // The main thread is always 1, so other threads can post to it before it asked.
    static std::atomic<DWORD> next{2};
    thread_local DWORD id = IsMainThread() ? kMainThreadQueue : next++;
    return id;
}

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

bool Matches(const MSG& msg, HWND hwnd, UINT lo, UINT hi)
{
    if (hwnd && msg.hwnd != hwnd)
        return false;
    if (lo == 0 && hi == 0)
        return true;
    return msg.message >= lo && msg.message <= hi;
}

void SendActivation(HWND previous, HWND next)
{
    if (previous == next)
        return;
    if (previous) {
        CallProc(previous, WM_NCACTIVATE, FALSE, 0);
        CallProc(previous, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(next));
    }
    if (next) {
        CallProc(next, WM_NCACTIVATE, TRUE, 0);
        CallProc(next, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(previous));
    }
}

void Activate(HWND hwnd)
{
    HWND previous;
    {
        Lock lock;
        Core& core = Ready(lock);
        hwnd = TopLevelOf(core, hwnd);
        if (!hwnd || core.active == hwnd)
            return;
        previous = core.active;
        core.active = hwnd;
        auto& tops = core.topLevels;
        tops.erase(std::remove(tops.begin(), tops.end(), hwnd), tops.end());
        tops.push_back(hwnd);
        core.backend->RaiseNative(hwnd);
    }
    SendActivation(previous, hwnd);
}

void SendSizeAndMove(HWND hwnd)
{
    RECT client;
    POINT origin;
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return;
        client = ClientSize(*w);
        RECT c = ClientOfRect(w->rect, w->style);
        origin.x = c.left;
        origin.y = c.top;
    }
    CallProc(hwnd, WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
    CallProc(hwnd, WM_SIZE, 0, MAKELPARAM(client.right, client.bottom));
}

LONG ClampCoordinate(int64_t v) { return static_cast<LONG>(std::clamp<int64_t>(v, -kMaxCoordinate, kMaxCoordinate)); }

RECT ClampRect(const RECT& r)
{
    RECT c{ClampCoordinate(r.left), ClampCoordinate(r.top), ClampCoordinate(r.right), ClampCoordinate(r.bottom)};
    c.right = std::max(c.right, c.left);
    c.bottom = std::max(c.bottom, c.top);
    return c;
}

// Applies a new window rectangle; sends WM_MOVE/WM_SIZE for what changed.
void ApplyRect(HWND hwnd, const RECT& requested, bool fromNative)
{
    const RECT rect = ClampRect(requested);
    bool moved, sized;
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return;
        RECT old = w->rect;
        w->rect = rect;
        if (!w->maximized && !w->minimized)
            w->normalRect = rect;
        moved = old.left != rect.left || old.top != rect.top;
        sized = (old.right - old.left) != (rect.right - rect.left) || (old.bottom - old.top) != (rect.bottom - rect.top);
        if (!fromNative && (moved || sized))
            core.backend->MoveNative(hwnd, NativeClient(*w));
        if (sized) {
            RECT size = ClientSize(*w);
            w->invalid = RECT{0, 0, size.right, size.bottom};
        }
    }
    if (moved || sized)
        SendSizeAndMove(hwnd);
}

void DestroyRecursive(HWND hwnd);

bool WindowExistsOnThisThread(Core& core, HWND hwnd)
{
    WindowRec* w = Find(core, hwnd);
    return w && w->thread == ThisThread();
}

void UpdateKeyState(ThreadQueue& queue, const MSG& msg)
{
    auto set = [&](int vk, bool down) {
        if (down)
            queue.keys[vk] = static_cast<BYTE>(0x80 | ((queue.keys[vk] & 1) ^ 1));
        else
            queue.keys[vk] &= 0x01;
    };
    switch (msg.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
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
    for (;;) {
        std::function<void()> task;
        {
            Lock lock;
            Core& core = Ready(lock);
            core.backend->Pump();
            ThreadQueue& queue = QueueOf(core, ThisThread());
            if (!queue.tasks.empty()) {
                task = std::move(queue.tasks.front());
                queue.tasks.pop_front();
            } else {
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
                if (take(queue.posted, false) || take(queue.input, true)) {
                    queue.lastMessageTime = msg->time;
                    return true;
                }
                if (queue.quit && (!hwnd && lo == 0 && hi == 0)) {
                    *msg = MakeMsg(nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0);
                    if (remove)
                        queue.quit = false;
                    return true;
                }
                // Paint: any window of this thread with something to draw.
                if (Matches(MakeMsg(hwnd, WM_PAINT, 0, 0), hwnd, lo, hi)) {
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

int MsToNextTimer()
{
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
    return static_cast<int>(std::clamp<int64_t>(next - now, 0, 1000000));
}

void RunHooks(MSG* msg, bool remove)
{
    std::vector<Hook> hooks;
    {
        Lock lock;
        Core& core = Ready(lock);
        hooks = QueueOf(core, ThisThread()).hooks;
    }
    if (!hooks.empty())
        hooks.back().proc(HC_ACTION, remove ? PM_REMOVE : PM_NOREMOVE, reinterpret_cast<LPARAM>(msg));
}

void DestroyRecursive(HWND hwnd)
{
    std::vector<HWND> children;
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return;
        children = w->children;
    }
    // Before any handler runs: a drag must not reach a window that is half gone.
    ForgetDropTarget(hwnd);
    CallProc(hwnd, WM_DESTROY, 0, 0);
    for (HWND child : children)
        DestroyRecursive(child);
    CallProc(hwnd, WM_NCDESTROY, 0, 0);
    Lock lock;
    Core& core = Ready(lock);
    auto it = core.windows.find(hwnd);
    if (it == core.windows.end())
        return;
    if (WindowRec* parent = Find(core, it->second.parent)) {
        auto& list = parent->children;
        list.erase(std::remove(list.begin(), list.end(), hwnd), list.end());
    }
    auto& tops = core.topLevels;
    tops.erase(std::remove(tops.begin(), tops.end(), hwnd), tops.end());
    for (auto& [thread, queue] : core.queues) {
        auto& timers = queue->timers;
        timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                     timers.end());
    }
    if (core.focus == hwnd)
        core.focus = nullptr;
    if (core.active == hwnd)
        core.active = nullptr;
    if (core.capture == hwnd)
        core.capture = nullptr;
    if (core.lastClickWindow == hwnd)
        core.lastClickWindow = nullptr;
    core.backend->DestroyNative(hwnd);
    core.windows.erase(it);
}

HWND DeepestAt(Core& core, HWND hwnd, POINT screen)
{
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return nullptr;
    POINT origin = ClientOrigin(core, hwnd);
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
        WindowRec* c = Find(core, *it);
        if (!c || !(c->style & WS_VISIBLE) || (c->style & WS_DISABLED))
            continue;
        RECT r = c->rect;
        if (screen.x >= origin.x + r.left && screen.x < origin.x + r.right && screen.y >= origin.y + r.top &&
            screen.y < origin.y + r.bottom)
            return DeepestAt(core, *it, screen);
    }
    return hwnd;
}

HWND HitTestLocked(Core& core, POINT p)
{
    for (auto it = core.topLevels.rbegin(); it != core.topLevels.rend(); ++it) {
        WindowRec* w = Find(core, *it);
        if (!w || !(w->style & WS_VISIBLE) || w->minimized)
            continue;
        RECT r = w->rect;
        if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom)
            return DeepestAt(core, *it, p);
    }
    return nullptr;
}

WPARAM KeyFlags(Core& core)
{
    WPARAM flags = 0;
    if (core.asyncKeys[VK_LBUTTON] & 0x80) flags |= MK_LBUTTON;
    if (core.asyncKeys[VK_RBUTTON] & 0x80) flags |= MK_RBUTTON;
    if (core.asyncKeys[VK_MBUTTON] & 0x80) flags |= MK_MBUTTON;
    if (core.asyncKeys[VK_SHIFT] & 0x80) flags |= MK_SHIFT;
    if (core.asyncKeys[VK_CONTROL] & 0x80) flags |= MK_CONTROL;
    return flags;
}

} // namespace

// ---- backend input ----

HWND HitTest(int screenX, int screenY)
{
    Core& core = TheCore();
    return HitTestLocked(core, POINT{screenX, screenY});
}

void InputMouseMove(HWND target, int screenX, int screenY)
{
    Core& core = TheCore();
    core.cursorPos = POINT{screenX, screenY};
    HWND to = core.capture ? core.capture : target;
    WindowRec* w = Find(core, to);
    if (!w || (!core.capture && !IsEnabledChain(core, to)))
        return;
    POINT origin = ClientOrigin(core, to);
    RECT client = ClientSize(*w);
    int x = screenX - origin.x, y = screenY - origin.y;
    bool inClient = x >= 0 && y >= 0 && x < client.right && y < client.bottom;
    if (inClient || core.capture)
        PostLocked(core, w->thread, MakeMsg(to, WM_MOUSEMOVE, KeyFlags(core), MAKELPARAM(x, y)), true);
    else
        PostLocked(core, w->thread, MakeMsg(to, WM_NCMOUSEMOVE, HTCAPTION, MAKELPARAM(screenX, screenY)), true);
}

void InputButton(HWND target, MouseButton button, bool down, int screenX, int screenY)
{
    Core& core = TheCore();
    core.cursorPos = POINT{screenX, screenY};
    static const int kVk[] = {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON};
    int index = static_cast<int>(button);
    core.asyncKeys[kVk[index]] = down ? 0x80 : 0;
    HWND to = core.capture ? core.capture : target;
    WindowRec* w = Find(core, to);
    if (!w || (!core.capture && !IsEnabledChain(core, to)))
        return;
    POINT origin = ClientOrigin(core, to);
    RECT client = ClientSize(*w);
    int x = screenX - origin.x, y = screenY - origin.y;
    bool inClient = (x >= 0 && y >= 0 && x < client.right && y < client.bottom) || core.capture;
    static const UINT kDown[] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
    static const UINT kUp[] = {WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP};
    static const UINT kDbl[] = {WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK, WM_MBUTTONDBLCLK};
    UINT message = down ? kDown[index] : kUp[index];
    if (down) {
        int64_t now = NowMs();
        auto cls = core.classes.find(w->atom);
        bool dblClass = cls != core.classes.end() && (cls->second.style & CS_DBLCLKS);
        bool near = std::abs(screenX - core.lastClickPos.x) <= kDoubleClickDistance &&
                    std::abs(screenY - core.lastClickPos.y) <= kDoubleClickDistance;
        if (dblClass && core.lastClickWindow == to && core.lastClickButton == index &&
            now - core.lastClickMs <= kDoubleClickMs && near) {
            message = kDbl[index];
            core.lastClickWindow = nullptr; // a third click starts again
        } else {
            core.lastClickWindow = to;
            core.lastClickButton = index;
            core.lastClickMs = now;
            core.lastClickPos = POINT{screenX, screenY};
        }
    }
    if (!inClient)
        message += WM_NCLBUTTONDOWN - WM_LBUTTONDOWN;
    LPARAM where = inClient ? MAKELPARAM(x, y) : MAKELPARAM(screenX, screenY);
    WPARAM wParam = inClient ? KeyFlags(core) : static_cast<WPARAM>(HTCAPTION);
    PostLocked(core, w->thread, MakeMsg(to, message, wParam, where), true);
    if (down) {
        HWND top = TopLevelOf(core, to);
        if (top && top != core.active) {
            // Activation is sent from the owner's queue, outside the lock.
            QueueOf(core, w->thread).tasks.push_back([top] { Activate(top); });
        }
    }
}

void InputWheel(int delta, int screenX, int screenY)
{
    Core& core = TheCore();
    HWND to = core.focus ? core.focus : core.active;
    WindowRec* w = Find(core, to);
    if (!w || !IsEnabledChain(core, to))
        return;
    WPARAM wParam = MAKEWPARAM(static_cast<int>(KeyFlags(core)), delta);
    PostLocked(core, w->thread, MakeMsg(to, WM_MOUSEWHEEL, wParam, MAKELPARAM(screenX, screenY)), true);
}

void InputKey(int virtualKey, bool down, bool repeat, uint32_t character)
{
    Core& core = TheCore();
    virtualKey &= 0xFF;
    core.asyncKeys[virtualKey] = down ? 0x80 : 0;
    HWND to = core.focus ? core.focus : core.active;
    WindowRec* w = Find(core, to);
    if (!w || !IsEnabledChain(core, to))
        return;
    bool alt = (core.asyncKeys[VK_MENU] & 0x80) != 0;
    bool system = alt || virtualKey == 0x79 /* F10 */;
    UINT message = down ? (system ? WM_SYSKEYDOWN : WM_KEYDOWN) : (system ? WM_SYSKEYUP : WM_KEYUP);
    LPARAM lParam = 1;
    if (alt)
        lParam |= 1 << 29;
    if (repeat || !down)
        lParam |= 1 << 30;
    if (!down)
        lParam |= static_cast<LPARAM>(static_cast<int32_t>(0x80000000u));
    MSG msg = MakeMsg(to, message, static_cast<WPARAM>(virtualKey), lParam);
    msg.character = down ? character : 0;
    PostLocked(core, w->thread, msg, true);
}

void InputCloseRequest(HWND hwnd)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return;
    PostLocked(core, w->thread, MakeMsg(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0), true);
}

void InputClientMoved(HWND hwnd, const RECT& clientScreen)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return;
    RECT in = Insets(w->style);
    RECT rect{clientScreen.left - in.left, clientScreen.top - in.top, clientScreen.right + in.right,
              clientScreen.bottom + in.bottom};
    if (rect == w->rect)
        return;
    QueueOf(core, w->thread).tasks.push_back([hwnd, rect] { ApplyRect(hwnd, rect, true); });
}

void InputExpose(HWND hwnd, const RECT& dirty)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return;
    if (w->invalid) {
        RECT& r = *w->invalid;
        r = RECT{std::min(r.left, dirty.left), std::min(r.top, dirty.top), std::max(r.right, dirty.right),
                 std::max(r.bottom, dirty.bottom)};
    } else {
        w->invalid = dirty;
    }
}

void QueueTaskLocked(HWND hwnd, std::function<void()> task)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return;
    QueueOf(core, w->thread).tasks.push_back(std::move(task));
    if (w->thread != ThisThread())
        Wake();
}

void InputActivated(HWND hwnd, bool active)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    if (!w || !active || core.active == hwnd)
        return;
    QueueOf(core, w->thread).tasks.push_back([hwnd] { Activate(hwnd); });
}

WinBackend& Backend()
{
    Lock lock;
    return *Ready(lock).backend;
}

WinBackend& BackendLocked() { return *TheCore().backend; }

std::shared_ptr<CursorImage> CursorImageOf(HCURSOR cursor)
{
    Lock lock;
    Core& core = Ready(lock);
    auto it = core.cursors.find(reinterpret_cast<uintptr_t>(cursor));
    return it == core.cursors.end() ? nullptr : it->second;
}

HCURSOR RegisterCursorImage(std::shared_ptr<CursorImage> image)
{
    Lock lock;
    Core& core = Ready(lock);
    uintptr_t id = core.nextId++;
    core.cursors[id] = std::move(image);
    return reinterpret_cast<HCURSOR>(id);
}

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
    core.windows.clear();
    core.topLevels.clear();
    core.queues.clear();
    core.focus = core.active = core.capture = nullptr;
    core.lastClickWindow = nullptr;
    std::memset(core.asyncKeys, 0, sizeof core.asyncKeys);
    core.cursorPos = POINT{};
    DrainWake();
}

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

// ---- classes and windows ----

ATOM RegisterClassExW(const WNDCLASSEXW* wc)
{
    if (!wc || !wc->lpfnWndProc || !wc->lpszClassName)
        return 0;
    Lock lock;
    Core& core = Ready(lock);
    for (auto& [atom, cls] : core.classes) {
        if (cls.name == wc->lpszClassName)
            return 0; // already registered
    }
    ATOM atom = core.nextAtom++;
    core.classes[atom] = ClassRec{wc->lpszClassName, wc->style, wc->lpfnWndProc, wc->hCursor};
    return atom;
}

HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y,
                     int width, int height, HWND parent, void*, HINSTANCE, void*)
{
    HWND hwnd;
    {
        Lock lock;
        Core& core = Ready(lock);
        ATOM atom = 0;
        for (auto& [a, cls] : core.classes) {
            if (className && cls.name == className)
                atom = a;
        }
        if (!atom)
            return nullptr;
        if ((style & WS_CHILD) && !WindowExistsOnThisThread(core, parent))
            return nullptr;
        if (parent && !Find(core, parent))
            return nullptr;
        hwnd = reinterpret_cast<HWND>(core.nextId++);
        WindowRec w;
        w.hwnd = hwnd;
        w.atom = atom;
        w.style = style & ~WS_VISIBLE;
        w.exStyle = exStyle;
        w.title = title ? title : L"";
        w.parent = parent;
        if (x == CW_USEDEFAULT)
            x = y = 0;
        if (width == CW_USEDEFAULT)
            width = height = 0;
        w.rect = ClampRect(RECT{x, y, static_cast<LONG>(ClampCoordinate(static_cast<int64_t>(x) + std::max(width, 0))),
                                static_cast<LONG>(ClampCoordinate(static_cast<int64_t>(y) + std::max(height, 0)))});
        w.normalRect = w.rect;
        w.thread = ThisThread();
        core.windows[hwnd] = w;
        if (style & WS_CHILD)
            Find(core, parent)->children.push_back(hwnd);
        else
            core.topLevels.push_back(hwnd);
        WindowRec& made = core.windows[hwnd];
        core.backend->CreateNative(hwnd, (style & WS_CHILD) ? parent : nullptr, NativeClient(made), made.title,
                                   (style & WS_POPUP) != 0);
    }
    if (!CallProc(hwnd, WM_NCCREATE, 0, 0)) {
        DestroyRecursive(hwnd);
        return nullptr;
    }
    if (CallProc(hwnd, WM_CREATE, 0, 0) == -1) {
        DestroyRecursive(hwnd);
        return nullptr;
    }
    MINMAXINFO info;
    CallProc(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    SendSizeAndMove(hwnd);
    if (style & WS_VISIBLE)
        ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

BOOL DestroyWindow(HWND hwnd)
{
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w || w->thread != ThisThread())
            return FALSE;
    }
    ShowWindow(hwnd, SW_HIDE);
    DestroyRecursive(hwnd);
    return TRUE;
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::function<void(HWND, UINT, WPARAM, LPARAM)> observer;
    {
        Lock lock;
        observer = Ready(lock).defObserver;
    }
    if (observer)
        observer(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_NCCREATE:
    case WM_NCACTIVATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_CLOSE)
            SendMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_MOUSEWHEEL: {
        HWND parent = GetParent(hwnd);
        return parent ? SendMessageW(parent, message, wParam, lParam) : 0;
    }
    default:
        return 0;
    }
}

BOOL IsWindow(HWND hwnd)
{
    Lock lock;
    return Find(Ready(lock), hwnd) != nullptr;
}

BOOL ShowWindow(HWND hwnd, int showCmd)
{
    bool wasVisible, activate = false, sizeChanged = false;
    RECT target;
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return FALSE;
        wasVisible = (w->style & WS_VISIBLE) != 0;
        bool show = showCmd != SW_HIDE;
        target = w->rect;
        switch (showCmd) {
        case SW_SHOWMAXIMIZED: {
            if (!w->maximized)
                w->normalRect = w->rect;
            w->maximized = true;
            w->minimized = false;
            int sw, sh, dpi;
            core.backend->ScreenInfo(sw, sh, dpi);
            RECT in = Insets(w->style);
            target = RECT{-in.left, -in.top, sw + in.right, sh + in.bottom};
            break;
        }
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
            w->minimized = true;
            break;
        case SW_RESTORE:
        case SW_SHOWNORMAL:
            if (w->maximized || w->minimized)
                target = w->normalRect;
            w->maximized = w->minimized = false;
            break;
        default:
            break;
        }
        activate = show && !(w->style & WS_CHILD) &&
                   (showCmd == SW_SHOW || showCmd == SW_SHOWNORMAL || showCmd == SW_SHOWMAXIMIZED ||
                    showCmd == SW_RESTORE);
        sizeChanged = target != w->rect;
        if (show != wasVisible) {
            if (show)
                w->style |= WS_VISIBLE;
            else
                w->style &= ~WS_VISIBLE;
        }
    }
    bool show = showCmd != SW_HIDE;
    if (show != wasVisible) {
        {
            Lock lock;
            Core& core = Ready(lock);
            core.backend->ShowNative(hwnd, show);
            if (!show) {
                // A hidden window gives up focus, capture and activation.
                if (core.focus && (core.focus == hwnd || TopLevelOf(core, core.focus) == hwnd))
                    core.focus = nullptr;
                if (core.capture == hwnd)
                    core.capture = nullptr;
            }
        }
        CallProc(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
        if (!show) {
            HWND next = nullptr;
            bool wasActive;
            {
                Lock lock;
                Core& core = Ready(lock);
                wasActive = core.active == hwnd;
                if (wasActive) {
                    core.active = nullptr;
                    for (auto it = core.topLevels.rbegin(); it != core.topLevels.rend() && !next; ++it) {
                        WindowRec* other = Find(core, *it);
                        if (other && *it != hwnd && (other->style & WS_VISIBLE) && !(other->style & WS_DISABLED))
                            next = *it;
                    }
                }
            }
            if (wasActive) {
                SendActivation(hwnd, nullptr);
                if (next)
                    Activate(next);
            }
        }
    }
    if (sizeChanged)
        ApplyRect(hwnd, target, false);
    if (activate) {
        Activate(hwnd);
        Lock lock;
        Core& core = Ready(lock);
        if (!core.focus || TopLevelOf(core, core.focus) != hwnd)
            core.focus = hwnd;
    }
    return wasVisible ? TRUE : FALSE;
}

BOOL ShowWindowAsync(HWND hwnd, int showCmd)
{
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return FALSE;
        if (w->thread == ThisThread()) {
            lock.unlock();
            ShowWindow(hwnd, showCmd);
            return TRUE;
        }
    }
    RunOnWindowThread(hwnd, [hwnd, showCmd] { ShowWindow(hwnd, showCmd); });
    return TRUE;
}

BOOL IsWindowVisible(HWND hwnd)
{
    Lock lock;
    return IsVisibleChain(Ready(lock), hwnd) ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd)
{
    Lock lock;
    WindowRec* w = Find(Ready(lock), hwnd);
    return w && w->minimized;
}

BOOL IsZoomed(HWND hwnd)
{
    Lock lock;
    WindowRec* w = Find(Ready(lock), hwnd);
    return w && w->maximized;
}

BOOL EnableWindow(HWND hwnd, BOOL enable)
{
    bool wasDisabled;
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return FALSE;
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (wasDisabled == !enable)
            return wasDisabled;
        if (enable)
            w->style &= ~WS_DISABLED;
        else {
            w->style |= WS_DISABLED;
            if (core.focus == hwnd)
                core.focus = nullptr;
            if (core.capture == hwnd)
                core.capture = nullptr;
        }
    }
    CallProc(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd)
{
    Lock lock;
    WindowRec* w = Find(Ready(lock), hwnd);
    return w && !(w->style & WS_DISABLED);
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint)
{
    if (!IsWindow(hwnd))
        return FALSE;
    ApplyRect(hwnd,
              RECT{x, y, ClampCoordinate(static_cast<int64_t>(x) + std::max(width, 0)),
                   ClampCoordinate(static_cast<int64_t>(y) + std::max(height, 0))},
              false);
    if (repaint)
        InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int cx, int cy, UINT flags)
{
    RECT rect;
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return FALSE;
        rect = w->rect;
    }
    if (!(flags & SWP_NOMOVE)) {
        int64_t width = static_cast<int64_t>(rect.right) - rect.left, height = static_cast<int64_t>(rect.bottom) - rect.top;
        rect = RECT{x, y, ClampCoordinate(x + width), ClampCoordinate(y + height)};
    }
    if (!(flags & SWP_NOSIZE)) {
        rect.right = ClampCoordinate(static_cast<int64_t>(rect.left) + std::max(cx, 0));
        rect.bottom = ClampCoordinate(static_cast<int64_t>(rect.top) + std::max(cy, 0));
    }
    ApplyRect(hwnd, rect, false);
    if (flags & SWP_SHOWWINDOW)
        ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    if (flags & SWP_HIDEWINDOW)
        ShowWindow(hwnd, SW_HIDE);
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect)
{
    if (!rect)
        return FALSE;
    Lock lock;
    Core& core = Ready(lock);
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return FALSE;
    *rect = w->rect;
    if ((w->style & WS_CHILD) && w->parent) {
        POINT origin = ClientOrigin(core, w->parent);
        rect->left += origin.x;
        rect->right += origin.x;
        rect->top += origin.y;
        rect->bottom += origin.y;
    }
    return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect)
{
    if (!rect)
        return FALSE;
    Lock lock;
    WindowRec* w = Find(Ready(lock), hwnd);
    if (!w)
        return FALSE;
    *rect = ClientSize(*w);
    return TRUE;
}

namespace {
// Moves point by the screen position of hwnd's client origin, forwards (+1) or back (-1).
BOOL OffsetByClientOrigin(HWND hwnd, POINT* point, int direction)
{
    if (!point)
        return FALSE;
    Lock lock;
    Core& core = Ready(lock);
    if (!Find(core, hwnd))
        return FALSE;
    POINT origin = ClientOrigin(core, hwnd);
    point->x += direction * origin.x;
    point->y += direction * origin.y;
    return TRUE;
}
} // namespace

BOOL ClientToScreen(HWND hwnd, POINT* point) { return OffsetByClientOrigin(hwnd, point, 1); }

BOOL ScreenToClient(HWND hwnd, POINT* point) { return OffsetByClientOrigin(hwnd, point, -1); }

BOOL AdjustWindowRect(RECT* rect, DWORD style, BOOL)
{
    if (!rect)
        return FALSE;
    RECT in = Insets(style);
    rect->left -= in.left;
    rect->top -= in.top;
    rect->right += in.right;
    rect->bottom += in.bottom;
    return TRUE;
}

LONG GetWindowLongW(HWND hwnd, int index)
{
    Lock lock;
    WindowRec* w = Find(Ready(lock), hwnd);
    if (!w)
        return 0;
    if (index == GWL_STYLE) {
        DWORD style = w->style;
        if (w->minimized)
            style |= WS_MINIMIZE;
        if (w->maximized)
            style |= WS_MAXIMIZE;
        return static_cast<LONG>(style);
    }
    if (index == GWL_EXSTYLE)
        return static_cast<LONG>(w->exStyle);
    return 0;
}

HWND GetParent(HWND hwnd)
{
    Lock lock;
    WindowRec* w = Find(Ready(lock), hwnd);
    return w ? w->parent : nullptr;
}

HWND SetParent(HWND hwnd, HWND parent)
{
    Lock lock;
    Core& core = Ready(lock);
    WindowRec* w = Find(core, hwnd);
    if (!w || (parent && !Find(core, parent)) || parent == hwnd)
        return nullptr;
    HWND old = w->parent;
    if (WindowRec* o = Find(core, old)) {
        auto& list = o->children;
        list.erase(std::remove(list.begin(), list.end(), hwnd), list.end());
    }
    auto& tops = core.topLevels;
    tops.erase(std::remove(tops.begin(), tops.end(), hwnd), tops.end());
    w->parent = parent;
    if (parent && (w->style & WS_CHILD))
        Find(core, parent)->children.push_back(hwnd);
    else
        tops.push_back(hwnd);
    core.backend->ReparentNative(hwnd, (w->style & WS_CHILD) ? parent : nullptr, NativeClient(*w));
    return old;
}

HWND WindowFromPoint(POINT point)
{
    Lock lock;
    return HitTestLocked(Ready(lock), point);
}

BOOL BringWindowToTop(HWND hwnd)
{
    if (!IsWindow(hwnd))
        return FALSE;
    Activate(hwnd);
    return TRUE;
}

BOOL SetForegroundWindow(HWND hwnd) { return BringWindowToTop(hwnd); }

BOOL SetWindowTextW(HWND hwnd, const wchar_t* text)
{
    Lock lock;
    Core& core = Ready(lock);
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return FALSE;
    w->title = text ? text : L"";
    core.backend->SetTitleNative(hwnd, w->title);
    return TRUE;
}

BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* placement)
{
    if (!placement)
        return FALSE;
    Lock lock;
    WindowRec* w = Find(Ready(lock), hwnd);
    if (!w)
        return FALSE;
    placement->flags = 0;
    placement->showCmd = w->maximized ? SW_SHOWMAXIMIZED : w->minimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL;
    placement->rcNormalPosition = (w->maximized || w->minimized) ? w->normalRect : w->rect;
    return TRUE;
}

BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* placement)
{
    if (!placement || !IsWindow(hwnd))
        return FALSE;
    {
        Lock lock;
        WindowRec* w = Find(Ready(lock), hwnd);
        w->normalRect = ClampRect(placement->rcNormalPosition);
        w->maximized = w->minimized = false;
    }
    ApplyRect(hwnd, placement->rcNormalPosition, false);
    ShowWindow(hwnd, static_cast<int>(placement->showCmd));
    return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase)
{
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return FALSE;
        RECT all = ClientSize(*w);
        InputExpose(hwnd, rect ? *rect : all);
        w->erase = w->erase || erase;
    }
    Wake();
    return TRUE;
}

BOOL UpdateWindow(HWND hwnd)
{
    bool dirty;
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return FALSE;
        dirty = w->invalid.has_value() && IsVisibleChain(core, hwnd);
    }
    if (dirty)
        CallProc(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

void* BeginPaint(HWND hwnd, PAINTSTRUCT* paint)
{
    bool erase;
    RECT dirty;
    {
        Lock lock;
        WindowRec* w = Find(Ready(lock), hwnd);
        if (!w || !paint)
            return nullptr;
        dirty = w->invalid.value_or(RECT{});
        erase = w->erase;
        w->invalid.reset();
        w->erase = false;
    }
    paint->rcPaint = dirty;
    paint->fErase = erase ? FALSE : TRUE;
    if (erase)
        paint->fErase = CallProc(hwnd, WM_ERASEBKGND, 0, 0) ? FALSE : TRUE;
    return reinterpret_cast<void*>(hwnd);
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }

HWND GetFocus()
{
    Lock lock;
    Core& core = Ready(lock);
    WindowRec* w = Find(core, core.focus);
    return w && w->thread == ThisThread() ? core.focus : nullptr;
}

HWND SetFocus(HWND hwnd)
{
    HWND old;
    {
        Lock lock;
        Core& core = Ready(lock);
        if (hwnd && (!Find(core, hwnd) || !IsEnabledChain(core, hwnd)))
            return nullptr;
        old = core.focus;
        if (old == hwnd)
            return old;
        core.focus = hwnd;
        if (hwnd)
            core.backend->FocusNative(hwnd);
    }
    if (old && IsWindow(old))
        CallProc(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    if (hwnd)
        CallProc(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND GetCapture()
{
    Lock lock;
    return Ready(lock).capture;
}

HWND SetCapture(HWND hwnd)
{
    HWND old;
    {
        Lock lock;
        Core& core = Ready(lock);
        if (!Find(core, hwnd))
            return nullptr;
        old = core.capture;
        core.capture = hwnd;
    }
    if (old && old != hwnd)
        CallProc(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
    return old;
}

BOOL ReleaseCapture()
{
    HWND old;
    {
        Lock lock;
        Core& core = Ready(lock);
        old = core.capture;
        core.capture = nullptr;
    }
    if (old)
        CallProc(old, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

// ---- the queue ----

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

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax)
{
    if (!msg)
        return -1;
    while (!TakeMessage(msg, hwnd, filterMin, filterMax, true)) {
        int timeout = MsToNextTimer();
        int wakeFd;
        {
            Lock lock;
            wakeFd = Ready(lock).wakeRead;
        }
        Backend().Wait(wakeFd, timeout);
        DrainWake();
    }
    RunHooks(msg, true);
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL TranslateMessage(const MSG* msg)
{
    if (!msg || !msg->character)
        return FALSE;
    if (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)
        return FALSE;
    Lock lock;
    Core& core = Ready(lock);
    MSG ch = MakeMsg(msg->hwnd, msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, msg->character, msg->lParam);
    // Ahead of later input, as the character belongs to this key press.
    QueueOf(core, ThisThread()).posted.push_front(ch);
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg)
{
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
            thread = ThisThread();
        } else {
            WindowRec* w = Find(core, hwnd);
            if (!w)
                return FALSE;
            thread = w->thread;
        }
        PostLocked(core, thread, MakeMsg(hwnd, message, wParam, lParam), false);
    }
    Wake();
    return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        Lock lock;
        Core& core = Ready(lock);
        if (threadId == 0)
            return FALSE;
        PostLocked(core, threadId, MakeMsg(nullptr, message, wParam, lParam), false);
    }
    Wake();
    return TRUE;
}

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
    auto call = std::make_shared<Call>();
    RunOnWindowThread(hwnd, [=] {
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
    return QueueOf(Ready(lock), ThisThread()).lastMessageTime;
}

HHOOK SetWindowsHookExW(int kind, HOOKPROC proc, HINSTANCE, DWORD threadId)
{
    if (kind != WH_GETMESSAGE || !proc)
        return nullptr;
    Lock lock;
    Core& core = Ready(lock);
    if (threadId == 0)
        threadId = ThisThread();
    HHOOK handle = reinterpret_cast<HHOOK>(core.nextId++);
    QueueOf(core, threadId).hooks.push_back(Hook{handle, proc});
    return handle;
}

BOOL UnhookWindowsHookEx(HHOOK hook)
{
    Lock lock;
    Core& core = Ready(lock);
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
            if (hooks[i].handle == hook && i > 0)
                next = hooks[i - 1].proc;
        }
    }
    return next ? next(code, wParam, lParam) : 0;
}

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
            thread = w->thread;
        } else {
            id = core.nextTimer++;
        }
        UINT elapse = std::max(elapseMs, kMinTimerMs);
        auto& timers = QueueOf(core, thread).timers;
        auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
        Timer timer{hwnd, id, elapse, NowMs() + elapse};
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

int16_t GetKeyState(int virtualKey)
{
    Lock lock;
    BYTE state = QueueOf(Ready(lock), ThisThread()).keys[virtualKey & 0xFF];
    return static_cast<int16_t>(((state & 0x80) ? 0xFF80 : 0) | (state & 1));
}

int16_t GetAsyncKeyState(int virtualKey)
{
    Lock lock;
    return (Ready(lock).asyncKeys[virtualKey & 0xFF] & 0x80) ? static_cast<int16_t>(0x8000) : 0;
}

// ---- cursors, screen ----

HCURSOR LoadCursorW(HINSTANCE, const wchar_t* name)
{
    // Only the arrow is predefined here; it is the cursor with id 1.
    return name == IDC_ARROW ? reinterpret_cast<HCURSOR>(1) : nullptr;
}

HCURSOR SetCursor(HCURSOR cursor)
{
    HCURSOR old;
    std::shared_ptr<CursorImage> image = CursorImageOf(cursor);
    Lock lock;
    Core& core = Ready(lock);
    old = core.cursor;
    if (old == cursor)
        return old;
    core.cursor = cursor;
    HWND under = core.capture ? core.capture : HitTestLocked(core, core.cursorPos);
    core.backend->SetCursorNative(under, reinterpret_cast<uintptr_t>(cursor), image.get());
    return old;
}

HCURSOR GetCursor()
{
    Lock lock;
    return Ready(lock).cursor;
}

BOOL GetCursorPos(POINT* point)
{
    if (!point)
        return FALSE;
    Lock lock;
    *point = Ready(lock).cursorPos;
    return TRUE;
}

BOOL SetCursorPos(int x, int y)
{
    Lock lock;
    Core& core = Ready(lock);
    core.cursorPos = POINT{x, y};
    core.backend->WarpPointer(x, y);
    return TRUE;
}

namespace {

// The desktop's monitors, the primary one flagged; the whole screen as the one monitor when
// the backend reports none.
std::vector<qz::MonitorArea> DesktopMonitors()
{
    Lock lock;
    WinBackend& backend = *Ready(lock).backend;
    std::vector<qz::MonitorArea> monitors;
    for (const qz::MonitorArea& m : backend.Monitors())
        if (m.rect.right > m.rect.left && m.rect.bottom > m.rect.top)
            monitors.push_back(m);
    if (monitors.empty()) {
        int width, height, dpi;
        backend.ScreenInfo(width, height, dpi);
        monitors.push_back(qz::MonitorArea{RECT{0, 0, width, height}, true});
    }
    // Exactly one primary: the first flagged, else the first listed.
    auto primary = std::find_if(monitors.begin(), monitors.end(), [](const qz::MonitorArea& m) { return m.primary; });
    if (primary == monitors.end())
        primary = monitors.begin();
    for (qz::MonitorArea& m : monitors)
        m.primary = &m == &*primary;
    return monitors;
}

HMONITOR MonitorHandle(std::size_t index) { return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(index + 1)); }

HMONITOR PrimaryMonitor(const std::vector<qz::MonitorArea>& monitors)
{
    for (std::size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].primary)
            return MonitorHandle(i);
    return MonitorHandle(0);
}

// Half-open, in 64 bits so that a point at the edge of the range still has a width.
struct Area64 {
    int64_t left, top, right, bottom;
};

int64_t Overlap(int64_t aFrom, int64_t aTo, int64_t bFrom, int64_t bTo)
{
    return std::max<int64_t>(0, std::min(aTo, bTo) - std::max(aFrom, bFrom));
}

// Gap between two half-open ranges, 0 when they meet or overlap.
int64_t Gap(int64_t aFrom, int64_t aTo, int64_t bFrom, int64_t bTo)
{
    return std::max<int64_t>({0, bFrom - aTo, aFrom - bTo});
}

// The monitor holding the largest part of rect (a rect without area stands for its top-left
// point); without one, per flags: none, the primary, or the nearest.
HMONITOR ChooseMonitor(const std::vector<qz::MonitorArea>& monitors, const RECT& given, DWORD flags)
{
    Area64 rect{given.left, given.top, given.right, given.bottom};
    if (rect.right <= rect.left || rect.bottom <= rect.top)
        rect = Area64{rect.left, rect.top, rect.left + 1, rect.top + 1};
    std::size_t best = 0;
    int64_t bestArea = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const RECT& m = monitors[i].rect;
        const int64_t area = Overlap(m.left, m.right, rect.left, rect.right) * Overlap(m.top, m.bottom, rect.top, rect.bottom);
        if (area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    if (bestArea > 0)
        return MonitorHandle(best);
    if (flags == MONITOR_DEFAULTTONULL)
        return nullptr;
    if (flags == MONITOR_DEFAULTTONEAREST) {
        int64_t bestDistance = std::numeric_limits<int64_t>::max();
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const RECT& m = monitors[i].rect;
            const int64_t dx = Gap(m.left, m.right, rect.left, rect.right);
            const int64_t dy = Gap(m.top, m.bottom, rect.top, rect.bottom);
            const int64_t distance = dx * dx + dy * dy;
            if (distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        return MonitorHandle(best);
    }
    return PrimaryMonitor(monitors);
}

} // namespace

int GetSystemMetrics(int index)
{
    // As on other desktops, the screen size is the primary monitor's.
    for (const qz::MonitorArea& m : DesktopMonitors()) {
        if (!m.primary)
            continue;
        return index == SM_CXSCREEN ? m.rect.right - m.rect.left : index == SM_CYSCREEN ? m.rect.bottom - m.rect.top : 0;
    }
    return 0;
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags)
{
    return ChooseMonitor(DesktopMonitors(), RECT{point.x, point.y, point.x, point.y}, flags);
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags)
{
    if (!rect)
        return nullptr;
    return ChooseMonitor(DesktopMonitors(), *rect, flags);
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags)
{
    RECT r;
    if (!GetWindowRect(hwnd, &r))
        return flags == MONITOR_DEFAULTTONULL ? nullptr : PrimaryMonitor(DesktopMonitors());
    return MonitorFromRect(&r, flags);
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info)
{
    if (!monitor || !info)
        return FALSE;
    const std::vector<qz::MonitorArea> monitors = DesktopMonitors();
    const uintptr_t index = reinterpret_cast<uintptr_t>(monitor) - 1;
    // A handle from before the monitors changed may name none now.
    if (index >= monitors.size())
        return FALSE;
    info->rcMonitor = monitors[index].rect;
    // The desktop tells no work area per monitor.
    info->rcWork = info->rcMonitor;
    info->dwFlags = monitors[index].primary ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}

UINT GetDpiForWindow(HWND hwnd)
{
    if (!IsWindow(hwnd))
        return 0;
    Lock lock;
    int width, height, dpi;
    Ready(lock).backend->ScreenInfo(width, height, dpi);
    return static_cast<UINT>(dpi);
}
