// The desktop's monitors and screen metrics, as the backend reports them.
#include "QzWin.h"

#include "QzDesktop.h"
#include "internal/WinBackend.h"
#include "internal/WinCoreState.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

using namespace qz::internal;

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
    const qz::MonitorArea& m = monitors[index];
    info->rcMonitor = m.rect;
    const bool hasWork = m.work.right > m.work.left && m.work.bottom > m.work.top;
    info->rcWork = hasWork ? m.work : m.rect;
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
