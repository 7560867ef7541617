#include "StartUp.h"

#include "ViewerApp.h"

#include "QzApp.h"
#include "QzWnd.h"
#include "ShowMessage.h"

#include "ColorProfileCache.h"
#include "ColorTables.h"
#include "ImageLibraryMessages.h"
#include "MImage.h"
#include "RenderDevice_Ogl.h"

#include "FpuCheck.h"
#include "IOUtils.h"
#include "QzTime.h"
#include "QzVariant.h"
#include "XMLHandler.h"

#include <memory>
#include <string>

namespace {

std::unique_ptr<ViewerApp>& Application()
{
    static std::unique_ptr<ViewerApp> application;
    return application;
}

std::vector<StartUpStep> MakeSteps()
{
    std::vector<StartUpStep> steps = {
        // Folders, TheQzApp and the keyboard hook of the main thread.
        {"application object", [] { Application() = std::make_unique<ViewerApp>(); }, [] { Application().reset(); }},
        // Its tear-down marks the shutdown: windows destroyed after it leave the window map alone.
        {"shutdown marker", [] { RegisterFrameworkShutdownMarker(); }, [] { AppShuttingDown.store(true); }},
        {"window message", [] { AsyncMessageBoxMessage(); }, nullptr},
        {"folders", [] { QzApp::InitPaths(); }, nullptr},
        // This viewer's temporary folder, before any thread needs it; what viewers that were
        // killed or crashed left there goes now. The folder itself goes at exit.
        {"temporary folders", [] { GetTempFolder(true); }, nullptr},
        {"idle handlers", [] { IdleHandlers(); }, [] { IdleHandlers().clear(); }},
        {"window lock", [] { QzWndLock(); }, nullptr},
        {"view windows", [] { ViewWindowList(); }, nullptr},
        // Modified XML documents are written back at the start of every idle pass.
        {"XML flush", [] { SetIdleFlushRoutine(FlushModifiedXmlDocuments); }, [] { SetIdleFlushRoutine(nullptr); }},
        {"clock", [] { InitClock(); }, nullptr},
        // The shared empties that values of other kinds hand out, built before any value asks.
        {"value statics",
         [] {
             QzEmptyElements();
             QzEmptyMembers();
         },
         nullptr},
        {"colour tables", [] { InitColorTables(); }, nullptr},
        // Before the first image is read: the libraries' complaints go to the log.
        {"image library messages", [] { RouteImageLibraryMessages(); }, nullptr},
        // Reads "empty.tif" from the resources folder the application object found.
        {"image library", [] { InitImageLibrary(); }, nullptr},
        // Shader build errors reach the user through the one message box helper.
        {"shader errors",
         [] { SetShaderErrorReporter([](const std::wstring& text) { ShowMessage(text.c_str()); }); },
         [] { SetShaderErrorReporter(nullptr); }},
        // Throws when the build relaxed floating-point rules; the program must not run then.
        {"floating-point check", [] { FpuCheck(); }, nullptr},
        {"colour profiles", [] { InitColorProfileCache(); }, [] { ClearColorProfileCache(); }},
    };
    const std::vector<StartUpStep>& sceneClasses = SceneClassSteps();
    steps.insert(steps.end(), sceneClasses.begin(), sceneClasses.end());
    return steps;
}

} // namespace

StartUpSequence::StartUpSequence(const std::vector<StartUpStep>& steps) : m_steps(steps)
{
    try {
        for (; m_done < m_steps.size(); ++m_done)
            m_steps[m_done].setUp();
    } catch (...) {
        TearDown();
        throw;
    }
}

StartUpSequence::~StartUpSequence() { TearDown(); }

void StartUpSequence::TearDown()
{
    while (m_done > 0) {
        --m_done;
        if (m_steps[m_done].tearDown)
            m_steps[m_done].tearDown();
    }
}

const std::vector<StartUpStep>& ViewerStartUpSteps()
{
    static const std::vector<StartUpStep> steps = MakeSteps();
    return steps;
}
