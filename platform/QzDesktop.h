// Control of the windowing layer: which backend runs, the headless backend's screen, input
// and clock, and the script that answers desktop dialogs in tests.
#pragma once

#include "QzDragDrop.h"
#include "QzWin.h"

#include <functional>
#include <string>
#include <vector>

namespace qz {

enum class WindowingBackend { Headless, X11 };

// Chooses the backend before the first window call; later calls fail. Without a call the
// backend is chosen on first use: QZ_PLATFORM=headless|x11, else X11 when DISPLAY is set.
bool InitWindowing(WindowingBackend backend);
WindowingBackend GetWindowingBackend();
// False when X11 was chosen and no display could be opened (the reason is logged).
bool IsWindowingAvailable();

// A dialog the program asks the desktop for.
struct DesktopRequest {
    enum class Kind { MessageBox, OpenFile, SaveFile, PickFolder };
    Kind kind = Kind::MessageBox;
    HWND owner = nullptr;
    std::wstring text;    // message box text
    std::wstring caption; // message box caption or dialog title
    UINT type = MB_OK;
    std::vector<std::pair<std::wstring, std::wstring>> filters; // description, patterns
    int filterIndex = 0;                                        // 1-based, as asked
    std::wstring initialFolder;
    std::wstring initialName;
    std::wstring defaultExtension;
};

struct DesktopAnswer {
    int button = IDOK;      // message boxes
    bool confirmed = false; // file and folder dialogs
    std::wstring path;
    int filterIndex = 1;
};

// Tests answer dialogs with a script; an empty function restores the real dialogs.
using DesktopScript = std::function<DesktopAnswer(const DesktopRequest&)>;
void SetDesktopScript(DesktopScript script);

// Tests: sees every message that reaches DefWindowProcW; an empty function removes it.
void SetDefWindowProcObserver(std::function<void(HWND, UINT, WPARAM, LPARAM)> observer);
// SIGINT, SIGTERM and SIGHUP from now on press the close button of the end-signal window,
// at the next retrieval from the queue or IsWindowEndQueued; the handler itself only notes
// the signal and wakes a blocked GetMessageW. False when a handler could not be set.
bool CatchEndSignals();
// The window an end signal closes; a signal caught while there is none waits for one.
void SetEndSignalWindow(HWND hwnd);
// True once an end signal was caught. A dialog open then is ended and answers a cancel.
bool EndSignalCaught();

// Tests: destroys every window and empties every queue.
void ResetWindowingForTests();

// One monitor of the desktop, in screen coordinates.
struct MonitorArea {
    RECT rect;
    bool primary = false;
    // What windows may cover, without panels and docks; empty for the whole monitor.
    RECT work{};
};

namespace headless {

void SetScreen(int width, int height, int dpi);
// The monitors the desktop reports; empty (the default) reports none, so the whole screen
// counts as one monitor.
void SetMonitors(std::vector<MonitorArea> monitors);
// Screen coordinates; the layer routes them to the window under the point (or the capture).
void MoveMouse(int x, int y);
// button: 0 left, 1 right, 2 middle.
void PressButton(int button, bool down);
void TurnWheel(int delta);
// character: what the key types, 0 for none.
void PressKey(int virtualKey, bool down, uint32_t character = 0);
// What the window manager's close button would send.
void RequestClose(HWND hwnd);
// What the desktop reports when another program destroys the native window of hwnd, or
// moves or resizes it (the new client area in screen coordinates).
void DestroyFromOutside(HWND hwnd);
void MoveFromOutside(HWND hwnd, const RECT& clientScreen);

// A drag from another program over the screen point (x, y), delivered to the registered
// window there as the desktop would. data must live until the drag leaves or drops.
// effect: in, what the source allows; out, the answer. Each gives the target's answer, or
// S_FALSE and DROPEFFECT_NONE when no registered window is under the point.
HRESULT DragEnter(IDragData* data, DWORD keyState, int x, int y, DWORD* effect);
HRESULT DragOver(DWORD keyState, int x, int y, DWORD* effect);
void DragLeave();
HRESULT Drop(DWORD keyState, int x, int y, DWORD* effect);

} // namespace headless

} // namespace qz
