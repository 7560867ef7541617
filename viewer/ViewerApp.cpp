#include "ViewerApp.h"

#include "QzWnd.h"

void ViewerApp::Quit()
{
    if (MainQzWnd && MainQzWnd->GetHwnd())
        SendMessageW(MainQzWnd->GetHwnd(), WM_CLOSE, 0, 0);
}

bool ViewerApp::OnIdle(int64_t previousIdleMs)
{
    // The scene's frame step joins here with the universe.
    bool sceneBusy = false;
    bool frameworkBusy = QzApp::OnIdle(previousIdleMs);
    return sceneBusy || frameworkBusy;
}
