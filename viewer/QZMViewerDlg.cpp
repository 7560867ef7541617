#include "QZMViewerDlg.h"

#include "QZView_SceneManager.h"

#include "MWindow.h"

#include "QzFileDialog.h"

#include "AppFolders.h"
#include "IOUtils.h"
#include "TextFormat.h"

#include "QzDesktop.h"
#include "QzLog.h"
#include "QzPhaseTimes.h"
#include "QzUnicode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

CMUniverse* CurrentUniverse = nullptr;

namespace {
constexpr DWORD kMainWindowStyle = 0x02CD0000; // clip children, caption, system menu, sizing frame, maximise box
constexpr int kMainWindowWidth = 500;
constexpr int kMainWindowHeight = 400;
constexpr const char* kMainWindowTitle = "QZM Viewer";
constexpr int32_t kStyleClearColour = 0xFFFFFF;

// Empty for a regular file; else why the file cannot serve. Looked at without opening it,
// as opening a FIFO would wait for a writer.
std::string WhyNotARegularFile(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::strerror(errno);
    if (!S_ISREG(info.st_mode))
        return "not a regular file";
    return std::string();
}

// The whole command line when it names a file, else the one picked in the dialog; empty
// when the dialog was cancelled.
std::wstring StylePath(const wchar_t* commandLine)
{
    if (commandLine && FileExists(wide2utf(commandLine)))
        return commandLine;
    QzFileDialog dialog("qzm");
    dialog.open = true;
    dialog.AddFilter("QZM Files", "qzm");
    if (dialog.DoModal() != 1)
        return std::wstring();
    return qz::PathToWide(dialog.GetFileName());
}
} // namespace

CQZMViewerDlg::~CQZMViewerDlg() = default;

bool CQZMViewerDlg::CreateAndOpen(const wchar_t* commandLine)
{
    Create(0, kMainWindowStyle, kMainWindowTitle, 0, 0, kMainWindowWidth, kMainWindowHeight, nullptr);
    MainQzWnd = this;
    qz::SetEndSignalWindow(GetHwnd());
    Center();
    const std::wstring environmentFile = FormatW(L"%sDefEnv.mvr", ResourcesFolder());
    const std::string unusable = WhyNotARegularFile(wide2utf(environmentFile));
    if (unusable.empty()) {
        universe.environment.SetEnvironmentFile(environmentFile.c_str());
    } else {
        // The universe asks for another scene next; the user should know why.
        std::fprintf(stderr, "qzmviewer: cannot use the environment scene \"%s\": %s\n",
                     qz::Printable(environmentFile).c_str(), unusable.c_str());
    }
    universe.hostWindow = GetHwnd();
    universe.Open();
    qz::MarkPhase(qz::Phase::Environment);
    if (CMWindow* view = universe.GetWindow()) {
        view->forwardInput = true;
        RECT client{};
        GetClientRect(client);
        view->MoveToRect(client);
    }
    const std::wstring path = StylePath(commandLine);
    if (path.empty())
        return false;
    if (CMWindow* view = universe.GetWindow())
        view->clearColour = kStyleClearColour;
    if (!sceneManager || !sceneManager->OpenStyle(path.c_str()))
        return false;
    Show(SW_SHOW);
    return true;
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
