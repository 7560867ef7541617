#include "WinMain.h"

#include "QZMViewerDlg.h"
#include "ViewerApp.h"

#include "GlContext.h"
#include "QzApp.h"
#include "ShowMessage.h"

#include "QzGL.h"

namespace {
const wchar_t* const kNoOpenGlMessage =
    L"Failed to create OpenGL render device, please update your graphic card driver and try again";
} // namespace

int wWinMain(HINSTANCE instance, HINSTANCE, wchar_t* commandLine, int)
{
    TheQzApp->instance = instance;
    HDC callerDc = qz::gl::GetCurrentDC();
    HGLRC callerContext = qz::gl::GetCurrentContext();
    int result = 0;
    if (!GetSharedGLContext()) {
        ShowMessage(kNoOpenGlMessage);
    } else {
        CQZMViewerDlg window;
        CurrentUniverse = &window.universe;
        window.CreateAndOpen(commandLine);
        QzMessageLoop(&window);
        result = 1;
    }
    if (callerContext)
        qz::gl::MakeCurrent(callerDc, callerContext);
    return result;
}
