// What the windowing core asks of a backend (X11 or headless), and what a backend may call
// back into the core. The core owns every window's state; a backend only mirrors it natively
// and turns native events into calls of the Input* functions below.
#pragma once

#include "QzDesktop.h"
#include "QzGL.h"
#include "QzWin.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CursorImage;

namespace qz::internal {

class WinBackend {
public:
    virtual ~WinBackend() = default;

    virtual const char* Name() const = 0;
    virtual void ScreenInfo(int& width, int& height, int& dpi) = 0;
    // The monitors in screen coordinates; empty when the backend cannot tell, and the core
    // then takes the whole screen for one monitor.
    virtual std::vector<MonitorArea> Monitors() { return {}; }

    // Native mirror of one window. clientScreen is the client area in screen coordinates
    // (top-level) or relative to the parent's client area (child). False when the desktop
    // refused the window (the reason is logged); the window then is not made.
    virtual bool CreateNative(HWND hwnd, HWND parent, const RECT& client, const std::wstring& title, bool popup) = 0;
    virtual void DestroyNative(HWND hwnd) = 0;
    virtual void ShowNative(HWND hwnd, bool visible) = 0;
    virtual void MoveNative(HWND hwnd, const RECT& client) = 0;
    virtual void SetTitleNative(HWND hwnd, const std::wstring& title) = 0;
    virtual void ReparentNative(HWND hwnd, HWND parent, const RECT& client) = 0;
    virtual void RaiseNative(HWND hwnd) = 0;
    virtual void FocusNative(HWND hwnd) = 0;

    // Cursors: an image to make native (the core keeps the handle); 0 means the arrow.
    virtual void SetCursorNative(HWND under, uintptr_t cursorId, const CursorImage* image) = 0;
    virtual void WarpPointer(int x, int y) = 0;

    // Drops from other programs: whether hwnd has a registered drop target now.
    virtual void SetDropTargetNative(HWND, bool) {}

    // OpenGL on a window's drawable; a backend without GL keeps these answers.
    virtual bool GlExtension(HWND, const char*) { return false; }
    virtual int GlChooseConfigs(HWND, const qz::gl::ConfigRequest&, int*, int) { return 0; }
    virtual bool GlDescribeConfig(HWND, int, qz::gl::ConfigInfo&) { return false; }
    virtual bool GlSetWindowConfig(HWND, int) { return false; }
    virtual int GlWindowConfig(HWND) { return 0; }
    virtual HGLRC GlCreateContext(HWND, HGLRC, int, int, bool, bool) { return nullptr; }
    virtual bool GlDeleteContext(HGLRC) { return false; }
    virtual bool GlMakeCurrent(HWND, HGLRC) { return false; }
    virtual bool GlSwap(HWND) { return false; }
    virtual void* GlProc(const char*) { return nullptr; }

    // Reads pending native events without blocking and feeds them to the core.
    virtual void Pump() = 0;
    // Blocks until a native event arrives, wakeFd is readable, or timeoutMs passes (-1: no limit).
    virtual void Wait(int wakeFd, int timeoutMs) = 0;
};

WinBackend* CreateHeadlessBackend();
// Null when no display can be opened; the reason is logged.
WinBackend* CreateX11Backend();

// Input from a backend, in screen coordinates unless said otherwise. They queue input
// messages for the window's thread; safe only on the thread that runs the backend.
enum class MouseButton { Left = 0, Right = 1, Middle = 2 };
void InputMouseMove(HWND target, int screenX, int screenY);
void InputButton(HWND target, MouseButton button, bool down, int screenX, int screenY);
void InputWheel(int delta, int screenX, int screenY);
// modifiersDown: which of Shift, Control and Alt are down, as MK_SHIFT | MK_CONTROL and 0x20 for Alt.
void InputKey(int virtualKey, bool down, bool repeat, uint32_t character);
void InputCloseRequest(HWND hwnd);
// The native window went away without the core asking (another program destroyed it, or the
// desktop that held it ended): a top-level window is destroyed as its close would.
void InputNativeDestroyed(HWND hwnd);
// The native window moved or was resized by the desktop: the new client area.
void InputClientMoved(HWND hwnd, const RECT& clientScreen);
void InputExpose(HWND hwnd, const RECT& clientDirty);
void InputActivated(HWND hwnd, bool active);
// Point-in-window routing for backends without native hit testing (headless).
HWND HitTest(int screenX, int screenY);
// Queues a task for the thread that owns hwnd (dropped when there is no such window).
void QueueTaskLocked(HWND hwnd, std::function<void()> task);

} // namespace qz::internal
