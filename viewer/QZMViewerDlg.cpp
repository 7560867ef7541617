#include "QZMViewerDlg.h"

#include "MWindow.h"

#include "AppFolders.h"
#include "IOUtils.h"
#include "TextFormat.h"

#include "QzUnicode.h"

CMUniverse* CurrentUniverse = nullptr;

namespace {
constexpr DWORD kMainWindowStyle = 0x02CD0000; // clip children, caption, system menu, sizing frame, maximise box
constexpr int kMainWindowWidth = 500;
constexpr int kMainWindowHeight = 400;
constexpr const char* kMainWindowTitle = "QZM Viewer";
} // namespace

CQZMViewerDlg::~CQZMViewerDlg() = default;

bool CQZMViewerDlg::CreateAndOpen(const wchar_t*)
{
    Create(0, kMainWindowStyle, kMainWindowTitle, 0, 0, kMainWindowWidth, kMainWindowHeight, nullptr);
    MainQzWnd = this;
    Center();
    const std::wstring environmentFile = FormatW(L"%sDefEnv.mvr", ResourcesFolder());
    if (FileExists(wide2utf(environmentFile)))
        universe.environment.SetEnvironmentFile(environmentFile.c_str());
    universe.hostWindow = GetHwnd();
    universe.Open();
    if (CMWindow* view = universe.GetWindow()) {
        view->forwardInput = true;
        RECT client{};
        GetClientRect(client);
        view->MoveToRect(client);
    }
    // Until styles can be opened the window is shown as soon as the environment is open.
    Show(SW_SHOW);
    return GetHwnd() != nullptr;
}

void CQZMViewerDlg::OnSize(int width, int height)
{
    if (CMWindow* view = universe.GetWindow()) {
        view->MoveToRect(RECT{0, 0, width, height});
        universe.Go1();
    }
}

void CQZMViewerDlg::OnMouseMove(unsigned, int x, int y)
{
    CMWindow* view = universe.GetWindow();
    if (view && view->GetHwnd() && GetCapture() == view->GetHwnd())
        return;
    RECT rect{};
    if (view)
        view->GetClientRect(rect);
    // Outside the 3D view (all of the client area while there is none) the cursor is the arrow.
    if (!view || x < rect.left || x > rect.right || y < rect.top || y > rect.bottom)
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));
}

void CQZMViewerDlg::OnDestroy()
{
    universe.Shutdown();
    QzWnd::OnDestroy();
}
