/*
 * Binds native windows to QzWnd objects and carries their messages to virtual handlers. Create
 * makes the window and enters its handle in a map; QzWndProc looks the handle up there for each
 * message and calls the matching handler, or falls back to DefWindowProcW. The map, the view list
 * and the popup pointer are shared state, and the window procedure holds QzWndLock while handlers
 * run. Once AppShuttingDown is set, lookups find nothing and messages get default handling only,
 * so windows destroyed late in process exit do not reach dead objects.
 */
#include "QzWnd.h"

#include "QzApp.h"
#include "QzDropTarget.h"
#include "ShowMessage.h"

#include "TextConv.h"

#include "QzThread.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

// The window to be told through OnDeactivate when another one is activated or clicked; set by
// SetPopup.
QzWnd* PopupQzWnd = nullptr;
QzWnd* MainQzWnd = nullptr;
// The preferred parent of a new QzDialog, ahead of MainQzWnd, so that dialogs stack.
QzWnd* ModalQzWnd = nullptr;
std::atomic<bool> AppShuttingDown{false};
const wchar_t* const QzWndClassName = L"QzBasicClass";
// Read once, when the class is registered, so it has to be set before the first window is created.
HICON QzWndClassSmallIcon = nullptr;

namespace {

// 0 until the class is registered; after a failed registration it is still 0, and the next Create
// tries again.
ATOM g_classAtom = 0;

// Marks the shutdown when it goes, so that nothing reaches the map or the view list after
// they are gone, even without the exit-time routine.
struct WndRegistry {
    std::map<HWND, QzWnd*> map;
    std::vector<QzWnd*> views;
    // The destructor body runs before the members are destroyed, so the flag is up by the time the
    // map goes.
    ~WndRegistry() { AppShuttingDown.store(true); }
};

WndRegistry& Registry()
{
    // Built on first use, so windows made during static initialisation find it ready.
    static WndRegistry registry;
    return registry;
}

std::vector<QzWnd*>& ViewWindows() { return Registry().views; }

// Only while the entry still belongs to wnd: another object may have taken the handle over.
void EraseFromMap(HWND hwnd, const QzWnd* wnd)
{
    if (!hwnd || AppShuttingDown.load())
        return;
    auto& map = QzWndMap();
    auto it = map.find(hwnd);
    if (it != map.end() && it->second == wnd)
        map.erase(it);
}

float ScaleCtrlWheel(float delta, WPARAM wParam)
{
    // With Ctrl held, small steps are enlarged in proportion to their size: 4 becomes 4 * (1 + 1)
    // = 8, and 30 would become 255 but is held at 120. Steps of 60 or more, such as a full notch
    // of 120, pass unchanged.
    if ((LOWORD(wParam) & MK_CONTROL) && std::fabs(delta) < 60.0f) {
        delta = delta * (std::fabs(delta * 0.25f) + 1.0f);
        delta = std::min(delta, 120.0f); // only from above: small negative steps grow
    }
    return delta;
}

void ShutdownMarker() { AppShuttingDown.store(true); }

} // namespace

std::map<HWND, QzWnd*>& QzWndMap() { return Registry().map; }

QzWnd* FindQzWnd(HWND hwnd)
{
    // The flag is tested before the map is touched, as the map may already be destroyed.
    if (!hwnd || AppShuttingDown.load())
        return nullptr;
    auto& map = QzWndMap();
    auto it = map.find(hwnd);
    return it == map.end() ? nullptr : it->second;
}

// The lock must allow the same thread to take it again: QzWndProc holds it while handlers run, and
// RouteWheelToViewWindow, SetPopup and nested messages all take it once more.
QzMutex* QzWndLock()
{
    static QzMutex* lock = new QzMutex; // exit-time destructors still take it
    return lock;
}

void RegisterFrameworkShutdownMarker()
{
    static std::once_flag once;
    // Exit routines and static destructors run in reverse order of registration, so a call made
    // after the registry's first use raises the flag before the registry is destroyed.
    std::call_once(once, [] { std::atexit(ShutdownMarker); });
}

bool AddViewWindow(QzWnd* view)
{
    QzMutexLock guard(*QzWndLock());
    if (AppShuttingDown.load())
        return false;
    auto& views = ViewWindows();
    // A null or a view already listed is refused, so each view stands in the list once and one
    // removal is enough.
    if (!view || std::find(views.begin(), views.end(), view) != views.end())
        return false;
    views.push_back(view);
    return true;
}

bool RemoveViewWindow(QzWnd* view)
{
    QzMutexLock guard(*QzWndLock());
    if (AppShuttingDown.load())
        return false;
    auto& views = ViewWindows();
    auto it = std::find(views.begin(), views.end(), view);
    // An unlisted window is a normal case: the destructor calls this for every QzWnd, view or not.
    if (it == views.end())
        return false;
    views.erase(it);
    return true;
}

const std::vector<QzWnd*>& ViewWindowList() { return ViewWindows(); }

// Sends the wheel to the view under the pointer, whichever window has the focus. x and y are
// screen coordinates. False means that no view took it, and QzWndProc then gives it to the window
// that received the message.
bool RouteWheelToViewWindow(float delta, int x, int y)
{
    QzMutexLock guard(*QzWndLock());
    if (AppShuttingDown.load())
        return false;
    HWND under = WindowFromPoint(POINT{x, y});
    if (!under)
        return false;
    for (QzWnd* view : ViewWindows()) {
        // Only the view's own handle matches; a child window lying over the view does not count.
        if (view && view->GetHwnd() == under) {
            view->OnMouseWheel(delta, x, y);
            // Leaves right after the handler, which may have changed the list being walked.
            return true;
        }
    }
    return false;
}

ATOM RegisterQzWndClass(HINSTANCE instance)
{
    WNDCLASSEXW wc;
    // CS_DBLCLKS is what makes the double-click messages arrive at all; the redraw flags repaint
    // the whole client area on a size change.
    wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = QzWndProc;
    wc.hInstance = instance;
    // A system colour is given as its index plus 1, so that index 0 is not taken for no brush.
    wc.hbrBackground = COLOR_WINDOW + 1;
    wc.lpszClassName = QzWndClassName;
    wc.hIconSm = QzWndClassSmallIcon;
    g_classAtom = RegisterClassExW(&wc);
    return g_classAtom;
}

// ---- QzWnd ----

QzWnd::QzWnd() = default;

// Takes the object out of every place that the window procedure could reach it from: first the
// native window, then the map, the view list and the popup and main pointers.
QzWnd::~QzWnd()
{
    // Kept aside because WM_DESTROY clears hwnd during the call, and the map entry is looked up by
    // the handle afterwards.
    HWND own = hwnd;
    if (own)
        ::DestroyWindow(own); // WM_DESTROY reaches the base OnDestroy only: the derived part is gone
    EraseFromMap(own, this);
    hwnd = nullptr;
    // A view whose constructor failed after registering would otherwise stay listed.
    RemoveViewWindow(this);
    QzMutexLock guard(*QzWndLock());
    if (PopupQzWnd == this)
        PopupQzWnd = nullptr;
    if (MainQzWnd == this)
        MainQzWnd = nullptr;
}

SIZE QzWnd::GetMinTrackSize() { return minTrackSize; }

SIZE QzWnd::GetMaxTrackSize() { return maxTrackSize; }

void QzWnd::ClientToScreenRect(RECT& rect)
{
    POINT topLeft{rect.left, rect.top};
    POINT bottomRight{rect.right, rect.bottom};
    ::ClientToScreen(hwnd, &topLeft);
    ::ClientToScreen(hwnd, &bottomRight);
    rect = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

void QzWnd::ClientToScreen(POINT& point) { ::ClientToScreen(hwnd, &point); }

HWND QzWnd::GetHwnd() { return hwnd; }

bool QzWnd::IsAlive() { return hwnd != nullptr; }

void QzWnd::Destroy()
{
    // The handle is saved first, as OnDestroy sets hwnd to null while DestroyWindow is still
    // running.
    HWND own = hwnd;
    if (!own)
        return;
    ::DestroyWindow(own);
    hwnd = nullptr;
    // When the window could not be destroyed (another thread's), no entry may point here.
    EraseFromMap(own, this);
}

void QzWnd::GetWindowRect(RECT& rect) { ::GetWindowRect(hwnd, &rect); }

void QzWnd::ScreenToClientRect(RECT& rect)
{
    POINT topLeft{rect.left, rect.top};
    POINT bottomRight{rect.right, rect.bottom};
    ::ScreenToClient(hwnd, &topLeft);
    ::ScreenToClient(hwnd, &bottomRight);
    rect = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

void QzWnd::ScreenToClient(POINT& point) { ::ScreenToClient(hwnd, &point); }

void QzWnd::GetClientRect(RECT& rect) { ::GetClientRect(hwnd, &rect); }

void QzWnd::MoveToRect(const RECT& rect) { Move(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top); }

void QzWnd::Move(int x, int y, int width, int height) { ::MoveWindow(hwnd, x, y, width, height, TRUE); }

void QzWnd::Enable(bool enable) { ::EnableWindow(hwnd, enable ? TRUE : FALSE); }

bool QzWnd::IsEnabled() { return ::IsWindowEnabled(hwnd) != FALSE; }

// A null rect marks the whole client area.
void QzWnd::Invalidate(const RECT* rect) { ::InvalidateRect(hwnd, rect, TRUE); }

void QzWnd::InvalidateAll() { Invalidate(nullptr); }

// Paints at once instead of waiting for the queue: if an area is invalid, OnPaint runs before this
// returns.
void QzWnd::Update() { ::UpdateWindow(hwnd); }

void QzWnd::Minimize() { ::ShowWindow(hwnd, SW_MINIMIZE); }

bool QzWnd::IsMinimized() { return ::IsIconic(hwnd) != FALSE; }

void QzWnd::BringToTop() { ::BringWindowToTop(hwnd); }

void QzWnd::Show(int showCmd)
{
    // Off the main thread the request is only posted, so the caller does not wait for the thread
    // that owns the window.
    if (IsMainThread())
        ::ShowWindow(hwnd, showCmd);
    else
        ::ShowWindowAsync(hwnd, showCmd);
    // SW_HIDE is 0, so every other command counts as shown. OnShow runs on the calling thread.
    OnShow(showCmd != 0);
}

bool QzWnd::IsVisible() { return ::IsWindowVisible(hwnd) != FALSE; }

bool QzWnd::SetPos(QzWnd* insertAfter, int x, int y, int cx, int cy, UINT flags)
{
    // Null becomes handle 0, which is HWND_TOP: the window goes to the top unless flags contain
    // SWP_NOZORDER.
    return ::SetWindowPos(hwnd, insertAfter ? insertAfter->GetHwnd() : nullptr, x, y, cx, cy, flags) != FALSE;
}

void QzWnd::SetForeground() { ::SetForegroundWindow(hwnd); }

HWND QzWnd::GetParentHwnd() { return ::GetParent(hwnd); }

// Null also when the parent is a native window without a QzWnd object.
QzWnd* QzWnd::GetParentWnd() { return FindQzWnd(::GetParent(hwnd)); }

void QzWnd::SetParent(QzWnd* parent)
{
    // A null parent is ignored, so this cannot turn a child into a top-level window.
    if (parent)
        ::SetParent(hwnd, parent->GetHwnd());
}

// With no callback the ticks arrive as WM_TIMER and end in OnTimer with the same id.
void QzWnd::SetTimer(UINT id, UINT ms) { ::SetTimer(hwnd, id, ms, nullptr); }

bool QzWnd::KillTimer(UINT id) { return ::KillTimer(hwnd, id) != FALSE; }

HRESULT QzWnd::RegisterDropTarget(QzDropTargetHandler* handler)
{
    if (!handler)
        return E_INVALIDARG;
    // Starts with a count of 1. A successful registration makes it 2 and the Release below brings
    // it back to 1; if no reference was taken, that Release deletes the target.
    auto* target = new QzOleDropTarget(handler, this);
    HRESULT result = ::RegisterDragDrop(hwnd, target);
    // The window layer took its own reference; ours would keep the target alive for ever.
    target->Release();
    return result;
}

int QzWnd::MessageBox(const wchar_t* text, const wchar_t* caption, UINT type)
{
    return ::MessageBoxW(hwnd, text, caption, type);
}

void QzWnd::SetPopup(bool on)
{
    QzMutexLock guard(*QzWndLock());
    if (on) {
        // The previous popup is told but has no say: its answer is ignored, unlike in QzWndProc.
        if (PopupQzWnd && PopupQzWnd != this)
            PopupQzWnd->OnDeactivate(hwnd);
        PopupQzWnd = this;
    } else if (PopupQzWnd == this) {
        // Only the current popup can clear the pointer, so a late SetPopup(false) from an older
        // one does no harm to its successor.
        PopupQzWnd = nullptr;
    }
}

void QzWnd::OnCreated() {}
void QzWnd::OnSize(int, int) {}
// For the non-client handlers false means not handled: QzWndProc goes on to DefWindowProcW, which
// does the usual caption and border work. An override that answers true suppresses it.
bool QzWnd::OnNcMouseMove(UINT, int, int) { return false; }
bool QzWnd::OnNcLButtonDown(int, int) { return false; }
bool QzWnd::OnNcLButtonUp(int, int) { return false; }
bool QzWnd::OnNcRButtonDown(int, int) { return false; }
bool QzWnd::OnNcRButtonUp(int, int) { return false; }
bool QzWnd::OnNcMButtonDown(int, int) { return false; }
bool QzWnd::OnNcMButtonUp(int, int) { return false; }
bool QzWnd::OnNcLButtonDblClk(int, int) { return false; }
bool QzWnd::OnNcRButtonDblClk(int, int) { return false; }
bool QzWnd::OnNcMButtonDblClk(int, int) { return false; }
void QzWnd::OnMouseMove(UINT, int, int) {}
void QzWnd::OnLButtonDown(int, int) {}
void QzWnd::OnLButtonUp(int, int) {}
void QzWnd::OnRButtonDown(int, int) {}
void QzWnd::OnRButtonUp(int, int) {}
void QzWnd::OnMButtonDown(int, int) {}
void QzWnd::OnMButtonUp(int, int) {}
void QzWnd::OnLButtonDblClk(int, int) {}
void QzWnd::OnRButtonDblClk(int, int) {}
void QzWnd::OnMButtonDblClk(int, int) {}
void QzWnd::OnMouseWheel(float, int, int) {}
void QzWnd::OnScaledWheel(float, int, int) {}
void QzWnd::OnTwoValueInput(int, int) {}
void QzWnd::OnFourValueInput(int, int, int, int) {}
void QzWnd::OnKeyUp(UINT, UINT) {}
void QzWnd::OnKeyDown(UINT, UINT) {}
void QzWnd::OnChar(UINT, UINT) {}
bool QzWnd::OnShortcut(UINT, UINT) { return false; }
void QzWnd::OnTimer(UINT) {}
void QzWnd::OnPaint(const RECT&) {}
void QzWnd::OnActivate() {}
// True lets QzWndProc drop this window as the popup; an override that answers false stays the
// popup.
bool QzWnd::OnDeactivate(HWND) { return true; }
void QzWnd::OnClose() { Destroy(); }

void QzWnd::OnDestroy()
{
    // The entry goes first, while hwnd still holds the handle it is filed under.
    EraseFromMap(hwnd, this);
    hwnd = nullptr;
}

void QzWnd::OnShow(bool) {}
void QzWnd::ResizeDevice() {}

bool QzWnd::Create(UINT exStyle, UINT style, const char* utf8Title, int x, int y, int width, int height, HWND parent)
{
    // A second window would leave the first one mapped to this object.
    if (hwnd)
        return false;
    // The class is registered by the first window that needs it.
    if (g_classAtom == 0)
        RegisterQzWndClass(TheQzApp ? TheQzApp->instance : nullptr);
    title = utf8Title ? utf8Title : "";
    std::wstring wideTitle;
    Utf8ToWide(wideTitle, title);
    HWND made = CreateWindowExW(exStyle, QzWndClassName, wideTitle.c_str(), style | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                                x, y, width, height, parent, nullptr, TheQzApp ? TheQzApp->instance : nullptr,
                                nullptr);
    if (!made)
        return false;
    hwnd = made;
    // From here on QzWndProc finds the object, so messages caused by the calls below reach its
    // handlers.
    QzWndMap()[made] = this;
    isChild = (style & WS_CHILD) != 0;
    // The messages sent during creation found no map entry: these stand in for them.
    OnCreated();
    RECT client;
    GetClientRect(client);
    // OnSize comes after OnCreated, so an override can size what OnCreated has set up.
    OnSize(client.right - client.left, client.bottom - client.top);
    UpdateDpi();
    return true;
}

// ---- the window procedure ----

LRESULT QzWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Held for the whole message, handlers included, so another thread that needs the lock waits
    // until the handler returns.
    QzMutexLock guard(*QzWndLock());
    if (AppShuttingDown.load())
        return DefWindowProcW(hwnd, message, wParam, lParam);
    // Repeated on every message, so the target follows MainQzWnd when that is set or cleared.
    RememberAsyncMessageTarget(MainQzWnd ? MainQzWnd->hwnd : nullptr);

    // A popup gives way when another window is activated (a low word of 0 means deactivated) or
    // gets a left click. It stays the popup when it is hidden or its OnDeactivate answers false.
    // The message itself then goes on to its own window.
    if (PopupQzWnd && PopupQzWnd->GetHwnd() != hwnd &&
        ((message == WM_ACTIVATE && LOWORD(wParam) != 0) || message == WM_LBUTTONDOWN)) {
        QzWnd* popup = PopupQzWnd;
        if (IsWindow(popup->GetHwnd()) && popup->IsVisible() && popup->OnDeactivate(hwnd))
            PopupQzWnd = nullptr;
    }

    QzWnd* wnd = FindQzWnd(hwnd);
    if (!wnd)
        return DefWindowProcW(hwnd, message, wParam, lParam);

    // The halves are read as signed: 0xFFF6 is -10, as happens on a monitor left of the main one
    // or with a captured mouse. They are client coordinates for the plain mouse messages, but
    // screen coordinates for the non-client ones and the wheel.
    const int x = GET_X_LPARAM(lParam);
    const int y = GET_Y_LPARAM(lParam);
    switch (message) {
    case WM_CREATE:
        return 0;
    case WM_DESTROY: {
        wnd->OnDestroy();
        // An override that skipped the base leaves the entry, and the object, in place.
        auto& map = QzWndMap();
        // Looked up afresh because the base OnDestroy has normally erased the entry; wnd is
        // touched again only if the map still lists it.
        auto it = map.find(hwnd);
        if (it != map.end()) {
            if (it->second == wnd && wnd->hwnd == hwnd)
                wnd->hwnd = nullptr;
            map.erase(it);
        }
        return 0;
    }
    case WM_SIZE:
        // The two halves are the new client width and height.
        wnd->OnSize(LOWORD(static_cast<uintptr_t>(lParam)), HIWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint marks the area as valid; without it WM_PAINT would keep coming back.
        BeginPaint(hwnd, &paint);
        wnd->OnPaint(paint.rcPaint);
        EndPaint(hwnd, &paint);
        return 0;
    }
    case WM_CLOSE:
        wnd->OnClose();
        return 0;
    case WM_ERASEBKGND:
        // Reports the background as erased, so nothing is filled in before OnPaint and resizing
        // does not flicker.
        return 1;
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        if (!info)
            return 0;
        SIZE minSize = wnd->GetMinTrackSize();
        info->ptMinTrackSize = POINT{minSize.cx, minSize.cy};
        SIZE maxSize = wnd->GetMaxTrackSize();
        // The maximum applies only when both sides are positive; with 0 in either one the system's
        // own limit stays. The minimum is always written.
        if (maxSize.cx > 0 && maxSize.cy > 0)
            info->ptMaxTrackSize = POINT{maxSize.cx, maxSize.cy};
        return 0;
    }
    case WM_NCACTIVATE:
        // The other window is not known here, hence the null. The answer of OnDeactivate is not
        // used, and the default procedure still runs to redraw the caption.
        if (wParam)
            wnd->OnActivate();
        else
            wnd->OnDeactivate(nullptr);
        break;
    case WM_NCMOUSEMOVE:
        if (wnd->OnNcMouseMove(static_cast<UINT>(wParam), x, y))
            return 0;
        break;
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONUP:
    case WM_NCLBUTTONDBLCLK:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_NCRBUTTONDBLCLK:
    case WM_NCMBUTTONDOWN:
    case WM_NCMBUTTONUP:
    case WM_NCMBUTTONDBLCLK: {
        bool handled = false;
        switch (message) {
        case WM_NCLBUTTONDOWN: handled = wnd->OnNcLButtonDown(x, y); break;
        case WM_NCLBUTTONUP: handled = wnd->OnNcLButtonUp(x, y); break;
        case WM_NCLBUTTONDBLCLK: handled = wnd->OnNcLButtonDblClk(x, y); break;
        case WM_NCRBUTTONDOWN: handled = wnd->OnNcRButtonDown(x, y); break;
        case WM_NCRBUTTONUP: handled = wnd->OnNcRButtonUp(x, y); break;
        case WM_NCRBUTTONDBLCLK: handled = wnd->OnNcRButtonDblClk(x, y); break;
        case WM_NCMBUTTONDOWN: handled = wnd->OnNcMButtonDown(x, y); break;
        case WM_NCMBUTTONUP: handled = wnd->OnNcMButtonUp(x, y); break;
        default: handled = wnd->OnNcMButtonDblClk(x, y); break;
        }
        if (handled)
            return 0;
        break;
    }
    case WM_KEYDOWN:
        // The low word of lParam is the repeat count of a held key.
        wnd->OnKeyDown(static_cast<UINT>(wParam), LOWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    case WM_KEYUP:
        wnd->OnKeyUp(static_cast<UINT>(wParam), LOWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    case WM_CHAR:
        wnd->OnChar(static_cast<UINT>(wParam), LOWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    case WM_SYSCOMMAND:
        // A plain Alt press, or Alt with a character, would open the system menu.
        if ((wParam & 0xFFF0) == SC_KEYMENU && (lParam >> 16) <= 0)
            return 0;
        break;
    case WM_TIMER:
        wnd->OnTimer(static_cast<UINT>(wParam));
        return 0;
    case WM_MOUSEMOVE:
        wnd->OnMouseMove(static_cast<UINT>(wParam), x, y);
        return 0;
    case WM_LBUTTONDOWN: wnd->OnLButtonDown(x, y); return 0;
    case WM_LBUTTONUP: wnd->OnLButtonUp(x, y); return 0;
    case WM_LBUTTONDBLCLK: wnd->OnLButtonDblClk(x, y); return 0;
    case WM_RBUTTONDOWN: wnd->OnRButtonDown(x, y); return 0;
    case WM_RBUTTONUP: wnd->OnRButtonUp(x, y); return 0;
    case WM_RBUTTONDBLCLK: wnd->OnRButtonDblClk(x, y); return 0;
    case WM_MBUTTONDOWN: wnd->OnMButtonDown(x, y); return 0;
    case WM_MBUTTONUP: wnd->OnMButtonUp(x, y); return 0;
    case WM_MBUTTONDBLCLK: wnd->OnMButtonDblClk(x, y); return 0;
    case WM_MOUSEWHEEL: {
        // Scaled once here, so a view and the receiving window get the same step.
        float delta = ScaleCtrlWheel(static_cast<float>(GET_WHEEL_DELTA_WPARAM(wParam)), wParam);
        if (!RouteWheelToViewWindow(delta, x, y))
            wnd->OnMouseWheel(delta, x, y);
        return 0;
    }
    case WM_DPICHANGED: {
        // Stored before the window is resized, so an OnSize caused by SetWindowPos already sees
        // the new value.
        wnd->dpi = LOWORD(wParam);
        if (const auto* suggested = reinterpret_cast<const RECT*>(lParam)) {
            // The suggested rectangle keeps the window's apparent size on the new monitor;
            // stacking order and activation stay as they are.
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        }
        break;
    }
    default:
        // wParam and lParam of this message carry nothing: the texts wait in our own queue.
        if (message == AsyncMessageBoxMessage())
            ShowPendingAsyncMessages();
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}
