#include "ViewerApp.h"

#include "QZMViewerDlg.h"

#include "QzWnd.h"

#include "QzLog.h"

#include <cstdlib>

namespace {
constexpr const char* kLogSource = "viewer\\ViewerApp";
constexpr int kClosedWhileBusyLogLine = 24;
constexpr int kClosedWhileBusyLogLevel = 3;
} // namespace

void ViewerApp::Quit()
{
    if (MainQzWnd && MainQzWnd->GetHwnd())
        SendMessageW(MainQzWnd->GetHwnd(), WM_CLOSE, 0, 0);
}

bool ViewerApp::OnIdle(int64_t previousIdleMs)
{
    const bool sceneBusy = CurrentUniverse ? CurrentUniverse->Go1() : false;
    bool frameworkBusy = QzApp::OnIdle(previousIdleMs);
    return sceneBusy || frameworkBusy;
}

void ViewerApp::OnBusyWait()
{
    if (!MainQzWnd || !IsCloseRequestQueued(MainQzWnd->GetHwnd()))
        return;
    if (qz::GetLogLevel() >= kClosedWhileBusyLogLevel)
        qz::WriteLogRaw("closed while loading", kLogSource, kClosedWhileBusyLogLine, kClosedWhileBusyLogLevel);
    // The loads in flight hold no state the user keeps; the exit-time clean-up is registered
    // for a quick exit too.
    std::quick_exit(0);
}
