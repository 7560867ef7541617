#include "QZMViewerDlg.h"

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
    // Until styles can be opened the window is shown at once, so there is something to use.
    Show(SW_SHOW);
    return GetHwnd() != nullptr;
}

void CQZMViewerDlg::OnMouseMove(unsigned, int, int)
{
    // Outside the 3D view (all of the client area while there is none) the cursor is the arrow.
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
}
