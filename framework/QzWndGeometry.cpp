// The QzWnd operations that size, measure, scale, centre and place a window.
#include "QzWnd.h"

#include "JsonVariant.h"
#include "QzVariant.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr int kDefaultDpi = 96;
// Shorter texts cannot hold a placement; smaller rectangles are widened to this size.
constexpr std::size_t kMinPlacementText = 3;
constexpr int kMinPlacementSize = 100;

// In 64 bits, so that large values cannot overflow on the way; the result is kept in range.
LONG MulDivClamped(LONG value, int multiplier, int divisor)
{
    int64_t result = static_cast<int64_t>(value) * multiplier / divisor;
    result = std::clamp<int64_t>(result, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max());
    return static_cast<LONG>(result);
}

LONG Clamped(int64_t value)
{
    return static_cast<LONG>(
        std::clamp<int64_t>(value, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()));
}

// For a child, the size handed up is the parent's window size for that client size.
SIZE ParentTrackSize(QzWnd& parent, SIZE size)
{
    RECT r{0, 0, size.cx, size.cy};
    if (size.cx > 0 && size.cy > 0)
        AdjustWindowRect(&r, static_cast<DWORD>(GetWindowLongW(parent.GetHwnd(), GWL_STYLE)), FALSE);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

} // namespace

void QzWnd::SetMinClientSize(SIZE size)
{
    minTrackSize = size;
    QzWnd* parent = isChild ? GetParentWnd() : nullptr;
    if (parent && parent->GetHwnd())
        parent->SetMinClientSize(ParentTrackSize(*parent, size));
}

void QzWnd::SetMaxClientSize(SIZE size)
{
    maxTrackSize = size;
    QzWnd* parent = isChild ? GetParentWnd() : nullptr;
    if (parent && parent->GetHwnd())
        parent->SetMaxClientSize(ParentTrackSize(*parent, size));
}

std::wstring QzWnd::SavePlacement()
{
    WINDOWPLACEMENT placement;
    ::GetWindowPlacement(hwnd, &placement);
    const RECT& normal = placement.rcNormalPosition;
    QzVariantPtr dims = MakeObject();
    dims->SetMember("l", MakeInt(normal.left));
    dims->SetMember("t", MakeInt(normal.top));
    dims->SetMember("r", MakeInt(normal.right));
    dims->SetMember("b", MakeInt(normal.bottom));
    QzVariantPtr top = MakeObject();
    top->SetMember("dims", dims);
    top->SetMember("maximized", MakeBool(placement.showCmd == static_cast<UINT>(SW_SHOWMAXIMIZED)));
    JsonValue json;
    QzVariantToJson(json, top);
    return json.ToText();
}

bool QzWnd::RestorePlacement(const std::wstring& text, bool activate, int* showCmdOut)
{
    if (text.size() < kMinPlacementText)
        return false;
    QzVariantPtr top = QzVariantFromJson(JsonFromText(text));
    QzVariantPtr dims = top ? top->GetMember("dims") : nullptr;
    if (!dims || dims->IsEmpty())
        return false;
    int left = dims->GetMemberInt("l", 0), topEdge = dims->GetMemberInt("t", 0);
    int right = dims->GetMemberInt("r", 0), bottom = dims->GetMemberInt("b", 0);
    // The numbers come from outside: widen them without overflowing.
    if (static_cast<int64_t>(right) - left < kMinPlacementSize)
        right = Clamped(static_cast<int64_t>(left) + kMinPlacementSize);
    if (static_cast<int64_t>(bottom) - topEdge < kMinPlacementSize)
        bottom = Clamped(static_cast<int64_t>(topEdge) + kMinPlacementSize);
    bool maximized = top->GetMemberBool("maximized");

    WINDOWPLACEMENT placement;
    placement.flags = 0;
    placement.showCmd = SW_HIDE;
    placement.rcNormalPosition = RECT{left, topEdge, right, bottom};
    ::SetWindowPlacement(hwnd, &placement);
    ::SetWindowPlacement(hwnd, &placement);
    RECT current;
    GetWindowRect(current);
    KeepRectOnMonitor(current);
    MoveToRect(current);

    int showCmd = maximized ? SW_SHOWMAXIMIZED : activate ? SW_SHOW : SW_SHOWNA;
    if (showCmdOut)
        *showCmdOut = showCmd;
    else
        Show(showCmd);
    return true;
}

RECT QzWnd::CalcWindowSize(const RECT& client)
{
    RECT r{0, 0, client.right - client.left, client.bottom - client.top};
    AdjustWindowRect(&r, static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)), FALSE);
    return r;
}

void QzWnd::UpdateDpi()
{
    QzWnd* w = this;
    while (w->hwnd && w->isChild) {
        QzWnd* parent = w->GetParentWnd();
        if (!parent)
            break;
        w = parent;
    }
    if (!w->hwnd)
        return;
    // The platform always answers per window; the monitor and device-context fallbacks of
    // other systems are not needed here.
    w->dpi = static_cast<int32_t>(GetDpiForWindow(w->hwnd));
}

int QzWnd::GetTopLevelDpi(QzWnd* wnd)
{
    if (!wnd)
        return kDefaultDpi;
    while (wnd->isChild) {
        QzWnd* parent = wnd->GetParentWnd();
        if (!parent)
            break;
        wnd = parent;
    }
    wnd->UpdateDpi();
    return wnd->dpi == 0 ? kDefaultDpi : wnd->dpi;
}

int QzWnd::DpiForScaling()
{
    QzWnd* parent = isChild ? GetParentWnd() : nullptr;
    if (parent)
        return GetTopLevelDpi(parent);
    UpdateDpi();
    return dpi == 0 ? kDefaultDpi : dpi;
}

namespace {

void ScaleRect(RECT& rect, int numerator, int denominator)
{
    rect.left = MulDivClamped(rect.left, numerator, denominator);
    rect.top = MulDivClamped(rect.top, numerator, denominator);
    rect.right = MulDivClamped(rect.right, numerator, denominator);
    rect.bottom = MulDivClamped(rect.bottom, numerator, denominator);
}

void ScaleSize(SIZE& size, int numerator, int denominator)
{
    size.cx = MulDivClamped(size.cx, numerator, denominator);
    size.cy = MulDivClamped(size.cy, numerator, denominator);
}

} // namespace

void QzWnd::ScaleRectForDpi(RECT& rect) { ScaleRect(rect, DpiForScaling(), kDefaultDpi); }

void QzWnd::ScaleSizeForDpi(SIZE& size) { ScaleSize(size, DpiForScaling(), kDefaultDpi); }

void QzWnd::UnscaleRectForDpi(RECT& rect) { ScaleRect(rect, kDefaultDpi, DpiForScaling()); }

void QzWnd::UnscaleSizeForDpi(SIZE& size) { ScaleSize(size, kDefaultDpi, DpiForScaling()); }

void QzWnd::Center()
{
    QzWnd* parent = GetParentWnd();
    RECT w;
    GetWindowRect(w);
    const int width = w.right - w.left;
    const int height = w.bottom - w.top;
    RECT ref{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    // A child stays in its parent's client coordinates, where only the screen's size applies.
    RECT bounds = ref;
    if (parent && isChild) {
        parent->GetClientRect(ref);
    } else {
        // On a desktop of several monitors, centre on one monitor rather than across them:
        // the parent's, or the one the window is on.
        if (parent)
            parent->GetWindowRect(ref);
        MONITORINFO info;
        if (GetMonitorInfoW(MonitorFromRect(parent ? &ref : &w, MONITOR_DEFAULTTOPRIMARY), &info))
            bounds = info.rcMonitor;
        if (!parent)
            ref = bounds;
    }
    int x = ref.left + ((ref.right - ref.left) - width) / 2;
    int y = ref.top + ((ref.bottom - ref.top) - height) / 2;
    if (x < bounds.left)
        x = bounds.left;
    if (y < bounds.top)
        y = bounds.top;
    if (x + width > bounds.right)
        x = bounds.right - width;
    if (y + height > bounds.bottom)
        y = bounds.bottom - height;
    Move(x, y, width, height);
}

bool QzWnd::KeepRectOnMonitor(RECT& rect)
{
    // The monitor under the rectangle's centre; the whole monitor, panels included.
    const POINT centre{Clamped(rect.left + (int64_t{rect.right} - rect.left) / 2),
                       Clamped(rect.top + (int64_t{rect.bottom} - rect.top) / 2)};
    MONITORINFO info;
    if (!GetMonitorInfoW(MonitorFromPoint(centre, MONITOR_DEFAULTTOPRIMARY), &info))
        return false;
    return KeepRectInArea(info.rcMonitor, rect);
}

bool QzWnd::KeepRectInArea(const RECT& area, RECT& rect)
{
    // Every test reads rect as given, except the top test, which sees the move just made.
    int64_t dx = 0;
    int64_t dy = 0;
    if (rect.right < int64_t{area.left} + 100)
        dx += int64_t{area.left} + 100 - rect.right;
    if (rect.left > int64_t{area.right} - 100)
        dx -= rect.left - (int64_t{area.right} - 100);
    if (rect.bottom < int64_t{area.top} + 100)
        dy += int64_t{area.top} + 100 - rect.bottom;
    if (rect.top + dy < area.top)
        dy += area.top - (rect.top + dy);
    if (rect.top > int64_t{area.bottom} - 200)
        dy -= rect.top - (int64_t{area.bottom} - 200);
    RECT moved{Clamped(rect.left + dx), Clamped(rect.top + dy), Clamped(rect.right + dx), Clamped(rect.bottom + dy)};
    if (moved == rect)
        return false;
    rect = moved;
    return true;
}
