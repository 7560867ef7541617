// Activation of top-level windows, keyboard focus and mouse capture.
#include "QzWin.h"

#include "internal/WinBackend.h"
#include "internal/WinCoreState.h"

#include <algorithm>

namespace qz::internal {

// Tells the old window first, then the new one, each naming the other in lParam; either may be
// null. The calls run window procedures directly, so Activate lets go of the core's lock before
// coming here.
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
        // Stops for an unknown window and for one that is already active, so a repeated call sends
        // no second set of messages.
        if (!hwnd || core.active == hwnd)
            return;
        previous = core.active;
        core.active = hwnd;
        auto& tops = core.topLevels;
        // Moves the window to the end of the list without leaving a duplicate: activating A in [A,
        // B, C] gives [B, C, A].
        tops.erase(std::remove(tops.begin(), tops.end(), hwnd), tops.end());
        tops.push_back(hwnd);
        core.backend->RaiseNative(hwnd);
    }
    SendActivation(previous, hwnd);
}

} // namespace qz::internal

using namespace qz::internal;

HWND GetFocus()
{
    Lock lock;
    Core& core = Ready(lock);
    WindowRec* w = Find(core, core.focus);
    // The focus is shown only to the thread that owns the focused window; to any other thread it
    // is null.
    return w && w->thread == ThisThread() ? core.focus : nullptr;
}

HWND SetFocus(HWND hwnd)
{
    HWND old;
    {
        Lock lock;
        Core& core = Ready(lock);
        // A null hwnd passes and clears the focus. An unknown or disabled window leaves the focus
        // as it was, before any message is sent.
        if (hwnd && (!Find(core, hwnd) || !IsEnabledChain(core, hwnd)))
            return nullptr;
        old = core.focus;
        if (old == hwnd)
            return old;
        core.focus = hwnd;
        if (hwnd)
            core.backend->FocusNative(hwnd);
    }
    // Sent after the lock's block has ended, with core.focus already changed, so a handler that
    // calls GetFocus sees the new state.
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
    // A window that captures again while it holds the capture gets no message about losing it.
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
    // The capture is cleared before this call, so a handler that asks GetCapture no longer finds
    // the old window.
    if (old)
        CallProc(old, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}
