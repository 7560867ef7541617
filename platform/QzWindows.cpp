// Window records: classes, creation and destruction, showing and hiding, geometry, parents
// and painting. Backends mirror each window natively.
#include "QzWin.h"

#include "internal/DropTargets.h"
#include "internal/WinBackend.h"
#include "internal/WinCore.h"
#include "internal/WinCoreState.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace qz::internal {
namespace {

// Frame sizes of the nominal window frame around a client area.
constexpr int kThickFrame = 8;
constexpr int kThinFrame = 1;
constexpr int kCaption = 23;
// Window positions and sizes are kept within what X takes (16-bit signed positions, sizes up
// to 32767), which also keeps frame and origin arithmetic from overflowing.
constexpr LONG kMinPosition = -32768;
constexpr LONG kMaxPosition = 32767;
constexpr LONG kMaxSize = 32767;

// Client rectangle for the backend: screen coordinates for a top-level, parent-client ones for a child.
RECT NativeClient(const WindowRec& w) { return ClientOfRect(w.rect, w.style); }

// Copies the geometry under the lock and sends after releasing it. WM_MOVE carries the client
// origin, not the window corner, and goes out before WM_SIZE.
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

// The position is kept within range, the size cut; a negative size is none.
RECT SizedRect(int64_t x, int64_t y, int64_t width, int64_t height)
{
    // The arguments are 64-bit so that callers can pass differences that were never cut. For x =
    // 40000 and width = -5, left and right both become 32767, an empty rectangle.
    const auto left = static_cast<LONG>(std::clamp<int64_t>(x, kMinPosition, kMaxPosition));
    const auto top = static_cast<LONG>(std::clamp<int64_t>(y, kMinPosition, kMaxPosition));
    return RECT{left, top, static_cast<LONG>(left + std::clamp<int64_t>(width, 0, kMaxSize)),
                static_cast<LONG>(top + std::clamp<int64_t>(height, 0, kMaxSize))};
}

RECT ClampRect(const RECT& r)
{
    // Widened before subtracting so the width can't overflow. The size is kept rather than the
    // right edge: left -40000 and right 100 are 40100 wide, which becomes left -32768 and right
    // -1.
    return SizedRect(r.left, r.top, int64_t{r.right} - r.left, int64_t{r.bottom} - r.top);
}

bool WindowExistsOnThisThread(Core& core, HWND hwnd)
{
    WindowRec* w = Find(core, hwnd);
    return w && w->thread == ThisThread();
}

HWND DeepestAt(Core& core, HWND hwnd, POINT screen)
{
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return nullptr;
    POINT origin = ClientOrigin(core, hwnd);
    // Later children lie on top, so the search runs backwards. Hidden and disabled children are
    // passed over, and the point falls to a sibling below or to the parent.
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
        WindowRec* c = Find(core, *it);
        if (!c || !(c->style & WS_VISIBLE) || (c->style & WS_DISABLED))
            continue;
        RECT r = c->rect;
        // Child rectangles are relative to the parent's client area. With the origin at 100, a
        // child from 10 to 50 takes screen x 110 to 149; the right and bottom edges are outside.
        if (screen.x >= origin.x + r.left && screen.x < origin.x + r.right && screen.y >= origin.y + r.top &&
            screen.y < origin.y + r.bottom)
            return DeepestAt(core, *it, screen);
    }
    return hwnd;
}

} // namespace

// Gives the frame width on each side. A thick frame with a caption has 8 left, right and bottom
// and 8 + 23 = 31 on top; a thin one with a caption has 1 and 24.
RECT Insets(DWORD style)
{
    RECT r;
    if (style & WS_CHILD && !(style & (WS_BORDER | WS_DLGFRAME | WS_THICKFRAME)))
        return r;
    int frame = (style & WS_THICKFRAME) ? kThickFrame : (style & (WS_BORDER | WS_DLGFRAME)) ? kThinFrame : 0;
    r.left = r.right = r.bottom = frame;
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be set. A plain border
    // shares one of them and must not get a caption.
    r.top = frame + ((style & WS_CAPTION) == WS_CAPTION ? kCaption : 0);
    return r;
}

// Takes the insets off a window rectangle and stays in the same coordinates. With a thick frame
// and caption, {100, 100, 500, 400} becomes {108, 131, 492, 392}.
RECT ClientOfRect(const RECT& window, DWORD style)
{
    RECT in = Insets(style);
    RECT c{window.left + in.left, window.top + in.top, window.right - in.right, window.bottom - in.bottom};
    // A window smaller than its frame gets an empty client area instead of an inverted one: a
    // width of 10 with a thick frame gives left 8 and right 2, so right becomes 8.
    if (c.right < c.left)
        c.right = c.left;
    if (c.bottom < c.top)
        c.bottom = c.top;
    return c;
}

// Adds up client offsets from the window to its top-level. A frameless child at (10, 20) in a
// top-level whose client starts at (108, 131) has its origin at (118, 151). An unknown window
// gives (0, 0), so callers that must tell the difference check with Find first.
POINT ClientOrigin(Core& core, HWND hwnd)
{
    POINT origin;
    for (WindowRec* w = Find(core, hwnd); w; w = w->parent ? Find(core, w->parent) : nullptr) {
        RECT c = ClientOfRect(w->rect, w->style);
        origin.x += c.left;
        origin.y += c.top;
        // The rectangle of a window without WS_CHILD is already in screen coordinates. Its parent,
        // if it has one, is not its container and must not be added.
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

// True only if the window and its ancestors up to the first one without WS_CHILD are shown and not
// minimized. A child whose chain breaks off before that counts as not visible.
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
    // Climbs only while the parent can still be found, so a child with no living parent is
    // returned as its own top-level.
    while (w && (w->style & WS_CHILD) && w->parent && Find(core, w->parent))
        w = Find(core, w->parent);
    return w ? w->hwnd : nullptr;
}

// The common path for geometry changes: it stores the rectangle, tells the backend, marks the area
// for painting and sends the messages. fromNative means the change came from the backend, so it is
// not sent back there.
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
        // normalRect is what a restore goes back to, so a maximized or minimized size must not
        // overwrite it.
        if (!w->maximized && !w->minimized)
            w->normalRect = rect;
        moved = old.left != rect.left || old.top != rect.top;
        sized = (old.right - old.left) != (rect.right - rect.left) || (old.bottom - old.top) != (rect.bottom - rect.top);
        if (!fromNative && (moved || sized))
            core.backend->MoveNative(hwnd, NativeClient(*w));
        // A new size makes the whole client area dirty; a mere move leaves the contents valid.
        if (sized) {
            RECT size = ClientSize(*w);
            w->invalid = RECT{0, 0, size.right, size.bottom};
        }
    }
    if (moved || sized)
        SendSizeAndMove(hwnd);
}

// Sends WM_DESTROY to the parent before its children and WM_NCDESTROY after them, so a parent can
// still reach its children in the first and has none left in the second. The record goes last.
void DestroyRecursive(HWND hwnd)
{
    std::vector<HWND> children;
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w)
            return;
        // A copy, because each destroyed child takes itself out of the parent's own list.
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
    // Looked up afresh, as the handlers ran without the lock and may have removed the record
    // already.
    auto it = core.windows.find(hwnd);
    if (it == core.windows.end())
        return;
    if (WindowRec* parent = Find(core, it->second.parent)) {
        auto& list = parent->children;
        list.erase(std::remove(list.begin(), list.end(), hwnd), list.end());
    }
    auto& tops = core.topLevels;
    tops.erase(std::remove(tops.begin(), tops.end(), hwnd), tops.end());
    // Timers are cleared from the queues of all threads, so none can fire for a handle that no
    // longer exists.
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

// The end of topLevels is the front, so the search runs backwards. The whole window rectangle
// counts, frame included: a point on the frame gives the top-level itself. A disabled top-level is
// still hit, unlike a disabled child.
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

} // namespace qz::internal

using namespace qz::internal;

// Returns 0 when the procedure or name is missing, and also for a name already in use, whose first
// registration stays as it was.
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

// Records the window, makes its native twin, then lets the procedure accept or refuse it. The lock
// is held until both halves exist, and released before the first message.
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
        // A child must be made on its parent's thread, so one queue serves the whole tree. A
        // top-level may name a parent from another thread, as long as it exists.
        if ((style & WS_CHILD) && !WindowExistsOnThisThread(core, parent))
            return nullptr;
        if (parent && !Find(core, parent))
            return nullptr;
        hwnd = reinterpret_cast<HWND>(core.nextId++);
        WindowRec w;
        w.hwnd = hwnd;
        w.atom = atom;
        // The record starts hidden even if WS_VISIBLE was asked for. Otherwise the ShowWindow call
        // at the end would see no change and would not show the native window.
        w.style = style & ~WS_VISIBLE;
        w.exStyle = exStyle;
        w.title = title ? title : L"";
        w.parent = parent;
        // CW_USEDEFAULT in x or width decides for the pair: y or height is then ignored and both
        // become 0.
        if (x == CW_USEDEFAULT)
            x = y = 0;
        if (width == CW_USEDEFAULT)
            width = height = 0;
        w.rect = SizedRect(x, y, width, height);
        w.normalRect = w.rect;
        w.thread = ThisThread();
        core.windows[hwnd] = w;
        if (style & WS_CHILD)
            Find(core, parent)->children.push_back(hwnd);
        else
            core.topLevels.push_back(hwnd);
        WindowRec& made = core.windows[hwnd];
        if (!core.backend->CreateNative(hwnd, (style & WS_CHILD) ? parent : nullptr, NativeClient(made), made.title,
                                        (style & WS_POPUP) != 0)) {
            // No window procedure has seen it yet: it is simply forgotten.
            if (style & WS_CHILD) {
                auto& list = Find(core, parent)->children;
                list.erase(std::remove(list.begin(), list.end(), hwnd), list.end());
            } else {
                // The handle is still the last entry, because the lock has been held since it was
                // added.
                core.topLevels.pop_back();
            }
            core.windows.erase(hwnd);
            return nullptr;
        }
    }
    // A zero from WM_NCCREATE or -1 from WM_CREATE refuses the window. By now the procedure has
    // seen it, so it is taken down with the full destroy messages.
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

// Only the thread that owns the window may destroy it; other threads get FALSE and nothing
// happens.
BOOL DestroyWindow(HWND hwnd)
{
    {
        Lock lock;
        Core& core = Ready(lock);
        WindowRec* w = Find(core, hwnd);
        if (!w || w->thread != ThisThread())
            return FALSE;
    }
    // Hiding comes first, while the record still exists, so that focus and capture are given up
    // and another window can be activated.
    ShowWindow(hwnd, SW_HIDE);
    DestroyRecursive(hwnd);
    return TRUE;
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::function<void(HWND, UINT, WPARAM, LPARAM)> observer;
    {
        Lock lock;
        // Copied out so that the observer runs without the lock and may call windowing functions
        // or replace itself.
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
        // Beginning a paint clears the dirty area. Without it, a window that ignores WM_PAINT
        // would stay dirty.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_SYSCOMMAND:
        // The low four bits of the command are not part of it, so they are masked off: 0xF063 is
        // compared as 0xF060.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            SendMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
    // An unhandled wheel message climbs from parent to parent until a procedure handles it or
    // there is no parent left.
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

// Works in stages: state and target rectangle are settled under the lock, then come the native
// show or hide, the resize and the activation. Messages go out between the locked parts, so later
// stages look records up again. The result tells whether the window was visible before, not
// whether the call worked.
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
            // Maximizing twice must not replace the restore rectangle with the maximized one.
            if (!w->maximized)
                w->normalRect = w->rect;
            w->maximized = true;
            w->minimized = false;
            int sw, sh, dpi;
            core.backend->ScreenInfo(sw, sh, dpi);
            RECT in = Insets(w->style);
            // The frame is pushed off screen so that the client area fills it. On a 1920 by 1080
            // screen, a thick frame with a caption gives {-8, -31, 1928, 1088}.
            target = RECT{-in.left, -in.top, sw + in.right, sh + in.bottom};
            break;
        }
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
            // Only the flag changes. The rectangle stays, so no move or size message follows, and
            // a maximized window remembers that it was one.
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
        // Children are never activated here, nor are windows shown with a minimizing or
        // no-activate command.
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
                    // The front-most other window that is visible and enabled takes over. The
                    // active field is cleared before that, and the old window hears of its loss
                    // before the next one is activated.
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
        // Focus already inside the window is kept, for instance when an activation handler has put
        // it on a child.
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
            // The lock is let go before the direct call, which sends messages. On another thread's
            // window, TRUE means only that the request was queued.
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

// Returns whether the window was disabled before, so FALSE can also mean that it was not found.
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
        // Nothing changes, so no WM_ENABLE is sent: a disabled window with enable FALSE compares
        // true with true and returns at once.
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

// Looks at the window's own flag only; IsEnabledChain is the one that takes the ancestors into
// account.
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
    ApplyRect(hwnd, SizedRect(x, y, width, height), false);
    // Needed for a pure move or an unchanged rectangle, as ApplyRect marks the area dirty only
    // when the size changes.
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
    // Whatever a flag excludes is filled in from the present rectangle, so ApplyRect sees no
    // change there. For a child, these are coordinates in the parent's client area.
    const int64_t left = (flags & SWP_NOMOVE) ? rect.left : x;
    const int64_t top = (flags & SWP_NOMOVE) ? rect.top : y;
    const int64_t width = (flags & SWP_NOSIZE) ? int64_t{rect.right} - rect.left : cx;
    const int64_t height = (flags & SWP_NOSIZE) ? int64_t{rect.bottom} - rect.top : cy;
    ApplyRect(hwnd, SizedRect(left, top, width, height), false);
    // Shown only after the new geometry is in place. SW_SHOWNA is not among the commands that make
    // ShowWindow activate.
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
    // A child's stored rectangle is relative to its parent. With the parent's client at (108,
    // 131), a child at (10, 20) is reported at (118, 151).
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

// Adds what ClientOfRect takes off: a client of {0, 0, 640, 480} with a thick frame and caption
// needs {-8, -31, 648, 488}.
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
        // These two states are kept as flags beside the style, so their bits are merged in only
        // when it is read.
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

// Returns the former parent, so null means either a refusal or that there was none. The stored
// rectangle is not converted: its numbers now count from the new parent.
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
    // Without WS_CHILD the window stays in the top-level list even when it has a parent. Either
    // way it is added at the end, which puts it in front.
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
    // Both flags can be set when a maximized window was minimized; maximized is then the state
    // reported.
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
        // Cleared before ApplyRect so that the rectangle counts as the normal one. If showCmd then
        // maximizes, ShowWindow saves it for the later restore.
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
        // A null rectangle stands for the whole client area.
        InputExpose(hwnd, rect ? *rect : all);
        // A request to erase sticks until the next BeginPaint, even if later calls don't ask for
        // it.
        w->erase = w->erase || erase;
    }
    Wake();
    return TRUE;
}

// Paints at once by calling the procedure directly instead of going through the queue. A hidden
// window is not painted and keeps its dirty area for later.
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
        // Reset before the caller draws, so an InvalidateRect made during painting is kept for the
        // next round instead of being lost.
        w->invalid.reset();
        w->erase = false;
    }
    paint->rcPaint = dirty;
    paint->fErase = erase ? FALSE : TRUE;
    if (erase)
        paint->fErase = CallProc(hwnd, WM_ERASEBKGND, 0, 0) ? FALSE : TRUE;
    // The returned handle is the window itself, so nothing is allocated that EndPaint would have
    // to release.
    return reinterpret_cast<void*>(hwnd);
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }
