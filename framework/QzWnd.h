// The window base: one QzWnd object per window of the class "QzBasicClass", all served by
// QzWndProc, which turns each message into a call of a virtual operation under QzWndLock.
#pragma once

#include "QzDragDrop.h"
#include "QzMutex.h"
#include "QzWin.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class QzDropTargetHandler;

class QzWnd {
public:
    QzWnd();
    QzWnd(const QzWnd&) = delete;
    QzWnd& operator=(const QzWnd&) = delete;
    virtual ~QzWnd();

    virtual void SetMinClientSize(SIZE size);
    virtual void SetMaxClientSize(SIZE size);
    virtual SIZE GetMinTrackSize();
    virtual SIZE GetMaxTrackSize();
    virtual std::wstring SavePlacement();
    virtual bool RestorePlacement(const std::wstring& text, bool activate, int* showCmdOut);
    virtual void ClientToScreenRect(RECT& rect);
    virtual void ClientToScreen(POINT& point);
    virtual HWND GetHwnd();
    virtual bool IsAlive();
    virtual void Destroy();
    virtual void GetWindowRect(RECT& rect);
    virtual RECT CalcWindowSize(const RECT& client);
    virtual void ScreenToClientRect(RECT& rect);
    virtual void ScreenToClient(POINT& point);
    virtual void GetClientRect(RECT& rect);
    virtual void MoveToRect(const RECT& rect);
    virtual void Move(int x, int y, int width, int height);
    virtual void Center();
    virtual void Enable(bool enable);
    virtual bool IsEnabled();
    virtual void Invalidate(const RECT* rect);
    virtual void InvalidateAll();
    virtual void Update();
    virtual void Minimize();
    virtual bool IsMinimized();
    virtual void ScaleRectForDpi(RECT& rect);
    virtual void ScaleSizeForDpi(SIZE& size);
    virtual void UnscaleRectForDpi(RECT& rect);
    virtual void UnscaleSizeForDpi(SIZE& size);
    virtual void BringToTop();
    virtual void Show(int showCmd);
    virtual bool IsVisible();
    virtual bool SetPos(QzWnd* insertAfter, int x, int y, int cx, int cy, UINT flags);
    virtual void SetForeground();
    virtual HWND GetParentHwnd();
    virtual QzWnd* GetParentWnd();
    virtual void SetParent(QzWnd* parent);
    virtual void SetTimer(UINT id, UINT ms);
    virtual bool KillTimer(UINT id);
    // Binds a new drop target for handler (not owned) to the window; the window layer holds
    // the target from then on. The answer of RegisterDragDrop, or E_INVALIDARG for no handler.
    virtual HRESULT RegisterDropTarget(QzDropTargetHandler* handler);
    virtual int MessageBox(const wchar_t* text, const wchar_t* caption, UINT type);
    virtual void SetPopup(bool on);

    virtual void OnCreated();
    virtual void OnSize(int width, int height);
    virtual bool OnNcMouseMove(UINT hitTest, int x, int y);
    virtual bool OnNcLButtonDown(int x, int y);
    virtual bool OnNcLButtonUp(int x, int y);
    virtual bool OnNcRButtonDown(int x, int y);
    virtual bool OnNcRButtonUp(int x, int y);
    virtual bool OnNcMButtonDown(int x, int y);
    virtual bool OnNcMButtonUp(int x, int y);
    virtual bool OnNcLButtonDblClk(int x, int y);
    virtual bool OnNcRButtonDblClk(int x, int y);
    virtual bool OnNcMButtonDblClk(int x, int y);
    virtual void OnMouseMove(UINT keyFlags, int x, int y);
    virtual void OnLButtonDown(int x, int y);
    virtual void OnLButtonUp(int x, int y);
    virtual void OnRButtonDown(int x, int y);
    virtual void OnRButtonUp(int x, int y);
    virtual void OnMButtonDown(int x, int y);
    virtual void OnMButtonUp(int x, int y);
    virtual void OnLButtonDblClk(int x, int y);
    virtual void OnRButtonDblClk(int x, int y);
    virtual void OnMButtonDblClk(int x, int y);
    virtual void OnMouseWheel(float delta, int x, int y);
    virtual void OnScaledWheel(float factor, int x, int y);
    virtual void OnTwoValueInput(int a, int b);
    virtual void OnFourValueInput(int a, int b, int c, int d);
    virtual void OnKeyUp(UINT virtualKey, UINT repeatCount);
    virtual void OnKeyDown(UINT virtualKey, UINT repeatCount);
    virtual void OnChar(UINT character, UINT repeatCount);
    virtual bool OnShortcut(UINT modifiers, UINT virtualKey);
    virtual void OnTimer(UINT timerId);
    virtual void OnPaint(const RECT& dirty);
    virtual void OnActivate();
    virtual bool OnDeactivate(HWND other);
    virtual void OnClose();
    virtual void OnDestroy();
    virtual void OnShow(bool visible);
    virtual void ResizeDevice();

    bool Create(UINT exStyle, UINT style, const char* utf8Title, int x, int y, int width, int height, HWND parent);
    void UpdateDpi();
    static int GetTopLevelDpi(QzWnd* wnd);
    // Moves rect (never resizes it) so that enough of it stays on the monitor under its centre.
    static bool KeepRectOnMonitor(RECT& rect);
    static bool KeepRectInArea(const RECT& area, RECT& rect);

protected:
    HWND hwnd = nullptr;
    bool isChild = false;
    SIZE minTrackSize;
    SIZE maxTrackSize;
    int32_t dpi = 96;
    std::string title;

private:
    int DpiForScaling();

    friend LRESULT QzWndProc(HWND, UINT, WPARAM, LPARAM);
};

LRESULT QzWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
ATOM RegisterQzWndClass(HINSTANCE instance);

// Every window made by QzWnd::Create. Main thread only.
std::map<HWND, QzWnd*>& QzWndMap();
// The QzWnd of a window, or null.
QzWnd* FindQzWnd(HWND hwnd);
// Re-entrant: handlers send messages that come back into QzWndProc. Made on first use, never freed.
QzMutex* QzWndLock();

extern QzWnd* PopupQzWnd;
extern QzWnd* MainQzWnd;
extern QzWnd* ModalQzWnd;
// Set at exit (RegisterFrameworkShutdownMarker, and when QzWndMap goes): from then on nothing
// is dispatched and QzWndMap is left alone.
extern std::atomic<bool> AppShuttingDown;
// Registers the exit-time routine that sets AppShuttingDown; once per process.
void RegisterFrameworkShutdownMarker();

extern const wchar_t* const QzWndClassName;
// The small icon of the window class; the entry point sets it before the first window.
extern HICON QzWndClassSmallIcon;

// The 3D view windows, which route the mouse wheel. Their class lives above the framework,
// so the list holds them as QzWnd*.
bool AddViewWindow(QzWnd* view);
bool RemoveViewWindow(QzWnd* view);
const std::vector<QzWnd*>& ViewWindowList();
bool RouteWheelToViewWindow(float delta, int x, int y);
