// The application object (one per process, TheQzApp), its idle protocol and the keyboard
// hook that turns key presses into shortcut calls on the main window. Main thread only.
#pragma once

#include "QzWin.h"

#include <cstdint>
#include <vector>

class QzWnd;

class QzApp {
public:
    QzApp();
    QzApp(const QzApp&) = delete;
    QzApp& operator=(const QzApp&) = delete;
    virtual ~QzApp();

    virtual void Quit();
    // The framework's idle work, given the time of the previous idle call (ms); answers
    // whether more idle calls are wanted before the next message.
    virtual bool OnIdle(int64_t lastIdleMs);
    // Called every few milliseconds while the main thread is busy with long work (loads)
    // instead of running the message loop: the user's turn. It may end the process on a close
    // request, but must run no window work, as the work in flight is half done. The default
    // does nothing.
    virtual void OnBusyWait();

    // Fixes the resources and application-data folders; does its work once per process.
    static bool InitPaths();

    HINSTANCE instance = nullptr;
    bool inIdle = false;
    // Hidden while a message box is open; owned.
    QzWnd* splash = nullptr;
};

extern QzApp* TheQzApp;

// Work done on every idle call of the application, after the framework's own.
class QzIdleHandler {
public:
    virtual ~QzIdleHandler() = default;
    virtual void OnIdle(int64_t lastIdleMs) = 0;
};

std::vector<QzIdleHandler*>& IdleHandlers();

// Forces the next idle phase of the message loop (the 3D window sets it on resize).
extern bool IdleWakeFlag;

// The routine that writes modified XML documents back, run first on every idle call. Its
// layer sits above this one, so it registers itself here.
void SetIdleFlushRoutine(void (*flush)());

// Whether a close request for hwnd waits in the queue (the window manager's close button, a
// posted WM_CLOSE, an end signal) or another client destroyed its native window. It only
// looks: nothing is removed, dispatched or run, so a busy wait may ask in the middle of work
// that a window procedure must not see half done. Main thread.
bool IsCloseRequestQueued(HWND hwnd);

LRESULT KeyboardHookProc(int code, WPARAM removeFlag, LPARAM msg);

// The program's one message loop, for the main window and every modal dialog: it draws
// (the application's OnIdle) while the queue is empty and returns once wnd's window is gone.
void QzMessageLoop(QzWnd* wnd);
