#include "ViewerApp.h"

#include "QZMViewerDlg.h"

#include "QzWnd.h"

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
