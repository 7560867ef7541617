#include "QzApp.h"

#include "QzWnd.h"
#include "ShowMessage.h"

#include "AppFolders.h"
#include "IOUtils.h"
#include "QzTime.h"
#include "TextConv.h"
#include "TextFormat.h"

#include <atomic>
#include <mutex>

QzApp* TheQzApp = nullptr;
bool IdleWakeFlag = false;

namespace {

constexpr int64_t kShortcutRepeatMs = 500;
constexpr UINT kModAlt = 0x10;
constexpr UINT kModCtrl = 0x08;
constexpr UINT kModShift = 0x04;

HHOOK g_keyboardHook = nullptr;
// A separate flag, as 0 is a valid clock reading.
bool g_shortcutPending = false;
int64_t g_lastShortcutMs = 0;
std::atomic<void (*)()> g_idleFlush{nullptr};

bool KeyDown(int virtualKey) { return GetKeyState(virtualKey) < 0; }

} // namespace

std::vector<QzIdleHandler*>& IdleHandlers()
{
    static std::vector<QzIdleHandler*> handlers;
    return handlers;
}

void SetIdleFlushRoutine(void (*flush)()) { g_idleFlush.store(flush); }

QzApp::QzApp()
{
    InitPaths();
    TheQzApp = this;
    g_shortcutPending = false;
    // instance is still null here, which suits a hook for this thread alone.
    g_keyboardHook = SetWindowsHookExW(WH_GETMESSAGE, KeyboardHookProc, instance, GetCurrentThreadId());
}

QzApp::~QzApp()
{
    delete splash;
    splash = nullptr;
    if (g_keyboardHook) {
        UnhookWindowsHookEx(g_keyboardHook);
        g_keyboardHook = nullptr;
    }
    if (TheQzApp == this)
        TheQzApp = nullptr;
}

void QzApp::Quit() {}

void QzApp::OnBusyWait() {}

bool IsCloseRequestQueued(HWND hwnd) { return IsWindowEndQueued(hwnd) != FALSE; }

bool QzApp::OnIdle(int64_t lastIdleMs)
{
    if (auto flush = g_idleFlush.load())
        flush();
    auto& handlers = IdleHandlers();
    // By index, re-reading the size: a handler may add or remove entries.
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        if (QzIdleHandler* handler = handlers[i])
            handler->OnIdle(lastIdleMs);
    }
    return false;
}

bool QzApp::InitPaths()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The platform reads the path from the system; a short buffer would cut deep paths.
        std::wstring exePath(4096, L'\0');
        DWORD length = GetModuleFileNameW(nullptr, exePath.data(), static_cast<DWORD>(exePath.size()));
        exePath.resize(length);
        std::wstring exeFolder;
        if (length > 0) {
            std::string utf8;
            WideToUtf8(utf8, exePath);
            exeFolder = SplitPath(utf8).Folder();
        }
        SetResourcesFolder(ChooseResourcesFolder(exeFolder));

        std::wstring userData = GetAppDataFolder();
        // Without a user folder the name would land in the file-system root.
        if (!userData.empty()) {
            std::wstring folder = FormatW(L"%s/Quazel/%s/", userData, L"QzmViewer");
            std::string utf8;
            WideToUtf8(utf8, folder);
            CreateDirectories(utf8);
            SetAppDataFolder(folder);
        }
    });
    return true;
}

LRESULT KeyboardHookProc(int code, WPARAM removeFlag, LPARAM msgParam)
{
    LRESULT result = CallNextHookEx(g_keyboardHook, code, removeFlag, msgParam);
    const auto* msg = reinterpret_cast<const MSG*>(msgParam);
    if (removeFlag != PM_REMOVE || !msg)
        return result;
    const UINT message = msg->message;
    if (message != WM_KEYDOWN && message != WM_KEYUP && message != WM_SYSKEYDOWN && message != WM_SYSKEYUP)
        return result;
    if (MainQzWnd && !MainQzWnd->IsEnabled())
        return result;
    if (message == WM_KEYUP || message == WM_SYSKEYUP) {
        g_shortcutPending = false;
        return result;
    }
    UINT modifiers = 0;
    if (KeyDown(VK_MENU))
        modifiers |= kModAlt;
    if (KeyDown(VK_CONTROL))
        modifiers |= kModCtrl;
    if (KeyDown(VK_SHIFT))
        modifiers |= kModShift;
    const int64_t now = GetTimeMs();
    // Auto-repeat does not repeat a shortcut within 500 ms of the one handled.
    if (g_shortcutPending && now - g_lastShortcutMs <= kShortcutRepeatMs)
        return result;
    // A main window with the default handler answers false, so nothing is stored for it.
    if (!MainQzWnd)
        return result;
    if (MainQzWnd->OnShortcut(modifiers, static_cast<UINT>(msg->wParam)) && !g_shortcutPending) {
        g_shortcutPending = true;
        g_lastShortcutMs = now;
    }
    return result;
}

// ---- the message loop ----

namespace {

int64_t g_lastIdleMs = 0;

// Input and window messages start an idle phase; paint, window timers and the program's
// own messages from WM_USER on do not.
bool StartsIdle(const MSG& msg)
{
    if (msg.message >= WM_USER)
        return false;
    if (msg.message == WM_PAINT || msg.message == WM_SYSTIMER)
        return false;
    if (msg.message == WM_TIMER && msg.hwnd)
        return false;
    return true;
}

// False when no more idle calls are wanted before the next message.
bool RunIdle()
{
    QzApp* app = TheQzApp;
    if (!app)
        return false;
    if (app->inIdle)
        return true; // a nested loop inside OnIdle: the outer call is still drawing
    struct InIdle {
        explicit InIdle(QzApp& a) : app(a) { app.inIdle = true; }
        ~InIdle() { app.inIdle = false; } // also when OnIdle throws
        QzApp& app;
    } marker(*app);
    return app->OnIdle(g_lastIdleMs);
}

} // namespace

void QzMessageLoop(QzWnd* wnd)
{
    if (!wnd)
        return;
    const HWND loopHwnd = wnd->GetHwnd();
    bool idle = true;
    bool alive = true;
    MSG msg;
    for (;;) {
        while (idle) {
            if (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE))
                break;
            if (!RunIdle())
                idle = false;
            g_lastIdleMs = GetTimeMs();
        }
        do {
            // WM_QUIT is neither dispatched nor an end: only the window's end stops the loop.
            if (GetMessageW(&msg, nullptr, 0, 0)) {
                if (!msg.hwnd && msg.message == AsyncMessageBoxMessage()) {
                    ShowPendingAsyncMessages(); // posted to the thread when there was no main window
                } else {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
                if (msg.message == WM_DESTROY && msg.hwnd == loopHwnd) {
                    alive = false;
                } else {
                    if (IdleWakeFlag) {
                        IdleWakeFlag = false;
                        idle = true;
                    } else if (StartsIdle(msg)) {
                        IdleWakeFlag = false;
                        idle = true;
                    }
                    if (!wnd->IsAlive())
                        alive = false;
                }
            }
            if (!alive)
                return;
        } while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    }
}
