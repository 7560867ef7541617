// The program's start-up, run by the static initialisers of this file in the order written,
// before main; the exit-time destructors undo it in reverse order.
#include "ViewerApp.h"

#include "QzApp.h"
#include "QzWnd.h"
#include "ShowMessage.h"

#include "ColorProfileCache.h"
#include "ColorTables.h"
#include "MImage.h"
#include "RenderDevice_Ogl.h"

#include "FpuCheck.h"
#include "QzVariant.h"
#include "XMLHandler.h"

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
// Modified XML documents are written back at the start of every idle pass.
const StartUp g_xmlFlush([] { SetIdleFlushRoutine(FlushModifiedXmlDocuments); });
// The shared empties that values of other kinds hand out, built before any value asks.
const StartUp g_valueStatics([] {
    QzEmptyElements();
    QzEmptyMembers();
});
const StartUp g_colorTables([] { InitColorTables(); });
// The image library and the matrices' allocator; reads "empty.tif" from the resources folder
// the application object found.
const StartUp g_imageLibrary([] { InitImageLibrary(); });
// Shader build errors reach the user through the one message box helper.
const StartUp g_shaderErrors([] { SetShaderErrorReporter([](const std::wstring& text) { ShowMessage(text.c_str()); }); });
// Ends the program here, before main, when the build relaxed floating-point rules.
const StartUp g_floatingPoint([] { FpuCheck(); });
// Built here so that it is destroyed, releasing the cached profiles, in this place at exit.
const StartUp g_colorProfiles([] { InitColorProfileCache(); });

} // namespace
