// The program's start-up, run by the static initialisers of this file in the order written,
// before main; the exit-time destructors undo it in reverse order.
#include "ViewerApp.h"

#include "QzApp.h"
#include "QzWnd.h"
#include "ShowMessage.h"

#include "RenderDevice_Ogl.h"

#include "FpuCheck.h"

#include <string>

namespace {

struct StartUp {
    explicit StartUp(void (*step)()) { step(); }
};

// The application object: folders, TheQzApp and the keyboard hook.
ViewerApp g_application;

const StartUp g_shutdownMarker([] { RegisterFrameworkShutdownMarker(); });
const StartUp g_asyncMessage([] { AsyncMessageBoxMessage(); });
const StartUp g_folders([] { QzApp::InitPaths(); });
const StartUp g_idleHandlers([] { IdleHandlers(); });
const StartUp g_windowLock([] { QzWndLock(); });
const StartUp g_viewWindows([] { ViewWindowList(); });
// Shader build errors reach the user through the one message box helper.
const StartUp g_shaderErrors([] { SetShaderErrorReporter([](const std::wstring& text) { ShowMessage(text.c_str()); }); });
// Ends the program here, before main, when the build relaxed floating-point rules.
const StartUp g_floatingPoint([] { FpuCheck(); });

} // namespace
