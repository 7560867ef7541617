#include "WinMain.h"

#include "QZMViewerDlg.h"
#include "QZView_SceneManager.h"
#include "ViewerApp.h"

#include "GlContext.h"
#include "QzApp.h"
#include "ShowMessage.h"

#include "QzDesktop.h"
#include "QzGL.h"
#include "QzLog.h"
#include "QzPhaseTimes.h"

#include <memory>

namespace {
const wchar_t* const kNoOpenGlMessage =
    L"Failed to create OpenGL render device, please update your graphic card driver and try again";
constexpr const char* kLogSource = "viewer\\WinMain";
constexpr int kNoStyleLogLine = 40;
} // namespace

int wWinMain(HINSTANCE instance, HINSTANCE, wchar_t* commandLine, int)
{
    TheQzApp->instance = instance;
    HDC callerDc = qz::gl::GetCurrentDC();
    HGLRC callerContext = qz::gl::GetCurrentContext();
    int result = 0;
    // Reading the package needs no GL: it runs while the context and the environment come up.
    std::unique_ptr<CQZMPrefetch> prefetch =
        commandLine ? CQZMPrefetch::StartForFile(commandLine, CQZMExport::kMaxUnpackedBytes) : nullptr;
    if (!GetSharedGLContext()) {
        ShowMessage(kNoOpenGlMessage);
    } else {
        qz::MarkPhase(qz::Phase::Context);
        CQZMViewerDlg window;
        // Destroyed before the window, whose universe it joins; the buffers of the meshes its
        // reader keeps are forgotten once the device is gone.
        auto sceneManager = std::make_unique<CQZView_SceneManager>(&window.universe);
        window.sceneManager = sceneManager.get();
        sceneManager->prefetch = std::move(prefetch);
        CurrentUniverse = &window.universe;
        if (window.CreateAndOpen(commandLine)) {
            QzMessageLoop(&window);
            result = 1;
        } else if (qz::EndSignalCaught()) {
            // Asked to end while it started (a dialog open then was ended too): a normal end.
            if (window.GetHwnd())
                DestroyWindow(window.GetHwnd());
            result = 1;
        } else {
            // Nothing would ever show or close the hidden window: end instead of running on unseen.
            if (qz::GetLogLevel() >= 1)
                qz::WriteLogRaw("no style package was opened", kLogSource, kNoStyleLogLine, 1);
            if (window.GetHwnd())
                DestroyWindow(window.GetHwnd());
            result = 2;
        }
    }
    if (callerContext)
        qz::gl::MakeCurrent(callerDc, callerContext);
    return result;
}
