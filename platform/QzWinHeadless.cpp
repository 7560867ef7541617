// The headless backend: windows exist only in the core; input comes from tests.
#include "QzDesktop.h"

#include "internal/DropTargets.h"
#include "internal/WinBackend.h"
#include "internal/WinCore.h"

#include <poll.h>

#include <mutex>
#include <utility>
#include <vector>

namespace qz::internal {
namespace {

// Simulates a desktop in memory, so the core can run with no display server: the native window
// calls succeed or do nothing, and one shared Screen holds the size, DPI, monitors and pointer.
// The functions in qz::headless play the user and the window system, changing that Screen or
// passing events to the core's Input and Deliver calls; the screen and input ones do so inside
// WithCoreLocked. Buttons and the wheel act at the pointer position last stored, so a caller moves
// the mouse first.
struct Screen {
    int width = 1920;
    int height = 1080;
    int dpi = 96;
    POINT pointer;
    std::vector<MonitorArea> monitors;
};

Screen& TheScreen()
{
    static Screen screen;
    return screen;
}

class HeadlessBackend : public WinBackend {
public:
    const char* Name() const override { return "headless"; }
    void ScreenInfo(int& width, int& height, int& dpi) override
    {
        width = TheScreen().width;
        height = TheScreen().height;
        dpi = TheScreen().dpi;
    }
    std::vector<MonitorArea> Monitors() override { return TheScreen().monitors; }
    bool CreateNative(HWND, HWND, const RECT&, const std::wstring&, bool) override { return true; }
    void DestroyNative(HWND) override {}
    void ShowNative(HWND, bool) override {}
    void MoveNative(HWND, const RECT&) override {}
    void SetTitleNative(HWND, const std::wstring&) override {}
    void ReparentNative(HWND, HWND, const RECT&) override {}
    void RaiseNative(HWND) override {}
    void FocusNative(HWND) override {}
    void SetCursorNative(HWND, uintptr_t, const CursorImage*) override {}
    // Only the stored position changes; unlike MoveMouse, no InputMouseMove follows, so the core
    // hears of no motion from here.
    void WarpPointer(int x, int y) override { TheScreen().pointer = POINT{x, y}; }
    void Pump() override {}
    void Wait(int wakeFd, int timeoutMs) override
    {
        // With a negative wakeFd the count is 0, so poll watches nothing and just sleeps for
        // timeoutMs; otherwise it returns early once the descriptor is readable. Nothing is read
        // from it here.
        pollfd fd{wakeFd, POLLIN, 0};
        poll(&fd, wakeFd >= 0 ? 1 : 0, timeoutMs);
    }
};

} // namespace

WinBackend* CreateHeadlessBackend() { return new HeadlessBackend; }

} // namespace qz::internal

namespace qz::headless {

using namespace qz::internal;

void SetScreen(int width, int height, int dpi)
{
    WithCoreLocked([&] {
        TheScreen().width = width;
        TheScreen().height = height;
        TheScreen().dpi = dpi;
    });
}

void SetMonitors(std::vector<MonitorArea> monitors)
{
    WithCoreLocked([&] { TheScreen().monitors = std::move(monitors); });
}

void MoveMouse(int x, int y)
{
    WithCoreLocked([&] {
        TheScreen().pointer = POINT{x, y};
        InputMouseMove(HitTest(x, y), x, y);
    });
}

void PressButton(int button, bool down)
{
    WithCoreLocked([&] {
        POINT p = TheScreen().pointer;
        InputButton(HitTest(p.x, p.y), static_cast<MouseButton>(button), down, p.x, p.y);
    });
}

void TurnWheel(int delta)
{
    WithCoreLocked([&] {
        POINT p = TheScreen().pointer;
        InputWheel(delta, p.x, p.y);
    });
}

void PressKey(int virtualKey, bool down, uint32_t character)
{
    static bool held[256] = {};
    WithCoreLocked([&] {
        int vk = virtualKey & 0xFF;
        // The mask keeps the index inside held's 256 entries. held is read before it is updated,
        // so press, press, release gives repeat false, true, false.
        bool repeat = down && held[vk];
        held[vk] = down;
        InputKey(vk, down, repeat, character);
    });
}

void RequestClose(HWND hwnd)
{
    WithCoreLocked([&] { InputCloseRequest(hwnd); });
}

void DestroyFromOutside(HWND hwnd)
{
    WithCoreLocked([&] { InputNativeDestroyed(hwnd); });
}

void MoveFromOutside(HWND hwnd, const RECT& clientScreen)
{
    WithCoreLocked([&] { InputClientMoved(hwnd, clientScreen); });
}

HRESULT DragEnter(IDragData* data, DWORD keyState, int x, int y, DWORD* effect)
{
    return DeliverDragEnter(nullptr, data, keyState, POINT{x, y}, effect);
}

HRESULT DragOver(DWORD keyState, int x, int y, DWORD* effect)
{
    return DeliverDragOver(nullptr, keyState, POINT{x, y}, effect);
}

void DragLeave() { DeliverDragLeave(); }

HRESULT Drop(DWORD keyState, int x, int y, DWORD* effect)
{
    return DeliverDrop(nullptr, keyState, POINT{x, y}, effect);
}

} // namespace qz::headless
