// The windowing core's records and the helpers its files share (windows, queues, timers,
// input, focus, cursors, monitors). Code outside the core goes through WinCore.h instead.
// Helpers taking a Core&, and MakeMsg, run under the core's lock. CallProc, the helpers that
// call window procedures (ApplyRect, DestroyRecursive, SendActivation, Activate) and
// MsToNextTimer take the lock themselves and must be called without it.
#pragma once

#include "QzDesktop.h"
#include "QzWin.h"
#include "internal/WinBackend.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct CursorImage;

namespace qz::internal {

constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr DWORD kMainThreadQueue = 1;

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
    // Its native window went without our asking; the destroy waits in the queue as a task.
    bool nativeGone = false;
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
    // The window an end signal (SIGINT, SIGTERM, SIGHUP) asks to close.
    HWND endSignalTarget = nullptr;
};

using Lock = std::unique_lock<std::mutex>;

Core& TheCore();
// The core with a backend chosen (chosen now when it was not yet); takes the lock.
Core& Ready(Lock& lock);
DWORD ThisThread();
int64_t NowMs();
// Wakes a thread blocked in GetMessageW; DrainWake empties the pipe after the wait.
void Wake();
void DrainWake();
ThreadQueue& QueueOf(Core& core, DWORD thread);
// Null for a window that does not exist or is being destroyed.
WindowRec* Find(Core& core, HWND hwnd);
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostLocked(Core& core, DWORD thread, const MSG& msg, bool input);
MSG MakeMsg(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// A caught end signal becomes the close button of its target window.
void DeliverEndSignalLocked(Core& core);
// The pipe an end signal's handler writes to, so that a blocked GetMessageW wakes.
void SetEndSignalWakeFd(int fd);
// Tests: as if no end signal had been caught.
void ForgetEndSignals();

// Windows.
// Frame widths around the client area for a style: left, top, right, bottom.
RECT Insets(DWORD style);
RECT ClientOfRect(const RECT& window, DWORD style);
// Screen position of the origin of hwnd's client area.
POINT ClientOrigin(Core& core, HWND hwnd);
RECT ClientSize(const WindowRec& w);
bool IsVisibleChain(Core& core, HWND hwnd);
bool IsEnabledChain(Core& core, HWND hwnd);
HWND TopLevelOf(Core& core, HWND hwnd);
// Applies a new window rectangle; sends WM_MOVE/WM_SIZE for what changed.
void ApplyRect(HWND hwnd, const RECT& requested, bool fromNative);
void DestroyRecursive(HWND hwnd);
HWND HitTestLocked(Core& core, POINT p);

// Activation.
void SendActivation(HWND previous, HWND next);
void Activate(HWND hwnd);

// Timers: milliseconds until this thread's next timer is due; -1, wait without a limit (no
// timers, or the manual clock, which only a move makes due).
int MsToNextTimer();

} // namespace qz::internal
