#include "WinMain.h"

#include "QZMViewerDlg.h"
#include "ViewerApp.h"

#include "QzApp.h"

int wWinMain(HINSTANCE instance, HINSTANCE, wchar_t* commandLine, int)
{
    TheQzApp->instance = instance;
    int result;
    {
        CQZMViewerDlg window;
        window.CreateAndOpen(commandLine);
        QzMessageLoop(&window);
        result = 1;
    }
    return result;
}
