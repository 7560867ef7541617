/*
 * Gives the framework tests their common ground. A global environment points XDG_DATA_HOME at a
 * temporary folder and starts headless windowing before the first test; SetUp then sets the same
 * screen for each test, and TearDown puts shared windowing state and globals back. Tests queue
 * messages, let Drain or a message loop dispatch them, and read what TestWnd's handlers and
 * ScriptedApp's idle calls recorded.
 */
#include "FrameworkTestSupport.h"

#include "QzClock.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

// One headless desktop for the whole run; the user's data folder points into a temporary one,
// so that the application object creates nothing in the real home.
class FrameworkEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so it needs a writable string.
        std::string pattern = "/tmp/qzfw-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_dataHome = pattern;
        setenv("XDG_DATA_HOME", m_dataHome.c_str(), 1);
        qz::InitWindowing(qz::WindowingBackend::Headless);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dataHome, ignored);
    }

private:
    std::string m_dataHome;
};

// Registered during static initialisation, ahead of the test run. GoogleTest owns and deletes the
// object; the variable only serves to make the call happen.
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

} // namespace

void FrameworkTest::SetUp()
{
    qz::headless::SetScreen(1920, 1080, 96);
    qz::headless::SetMonitors({});
    m_requests.clear();
}

void FrameworkTest::TearDown()
{
    qz::ResetWindowingForTests();
    qz::SetDesktopScript({});
    qz::SetDefWindowProcObserver({});
    qz::SetManualClock(false);
    MainQzWnd = nullptr;
    ModalQzWnd = nullptr;
    PopupQzWnd = nullptr;
    IdleWakeFlag = false;
    // Walks a copy, so RemoveViewWindow may change the list during the loop.
    for (QzWnd* view : std::vector<QzWnd*>(ViewWindowList()))
        RemoveViewWindow(view);
}

void FrameworkTest::Drain()
{
    // Also dispatches what handlers post meanwhile, as it stops only when the queue is found
    // empty.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void FrameworkTest::ScriptDesktop(const qz::DesktopAnswer& answer)
{
    // The script holds this, so TearDown has to remove it before the fixture dies. The request is
    // stored first, so m_whileAsked already finds it in m_requests.
    qz::SetDesktopScript([this, answer](const qz::DesktopRequest& request) {
        m_requests.push_back(request);
        if (m_whileAsked)
            m_whileAsked(request);
        return answer;
    });
}

bool TestWnd::MakeTop(int x, int y, int width, int height, bool visible, UINT exStyle)
{
    return Create(exStyle, WS_CAPTION | WS_THICKFRAME | (visible ? WS_VISIBLE : 0), "test", x, y, width, height,
                  nullptr);
}

bool TestWnd::MakeChild(QzWnd& parent, int x, int y, int width, int height)
{
    return Create(0, WS_CHILD | WS_VISIBLE, "child", x, y, width, height, parent.GetHwnd());
}

void TestWnd::OnCreated() { events.push_back("created"); }

void TestWnd::OnSize(int width, int height)
{
    events.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
}

void TestWnd::OnMouseWheel(float delta, int x, int y) { wheels.push_back(Wheel{delta, x, y}); }

void TestWnd::OnKeyDown(UINT virtualKey, UINT repeatCount)
{
    events.push_back("keydown " + std::to_string(virtualKey));
    if (onKeyDown)
        onKeyDown(virtualKey);
}

bool TestWnd::OnShortcut(UINT modifiers, UINT virtualKey)
{
    shortcuts.emplace_back(modifiers, virtualKey);
    return shortcutAnswer;
}

void TestWnd::OnTimer(UINT timerId)
{
    events.push_back("timer " + std::to_string(timerId));
    if (onTimer)
        onTimer(timerId);
}

void TestWnd::OnPaint(const RECT&) { events.push_back("paint"); }

bool TestWnd::OnDeactivate(HWND other)
{
    deactivations.push_back(other);
    return deactivateAnswer;
}

void TestWnd::OnDestroy()
{
    events.push_back("destroy");
    if (destroyLog)
        destroyLog->push_back("derived OnDestroy");
    QzWnd::OnDestroy();
}

bool ScriptedApp::OnIdle(int64_t)
{
    sawInIdle = sawInIdle || inIdle;
    if (steps.empty())
        return false;
    // With two steps, calls 0, 1, 2 run steps 0, 1, 1. An empty script returns above and is not
    // counted.
    std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(calls), steps.size() - 1);
    ++calls;
    // Raised before the step runs, so an idle call made from inside a step would show as depth 2.
    maxDepth = std::max(maxDepth, ++depth);
    bool more = steps[index]();
    --depth;
    return more;
}
