/*
 * Tests the application object on the headless desktop: the choice of its folders, its idle
 * handlers, the keyboard hook that turns key presses into shortcuts, and the message loop with its
 * idle phases, close requests and end signals. Most tests queue messages, let Drain or
 * QzMessageLoop take them out, and then compare the records of TestWnd and ScriptedApp. For the
 * loop tests a timer destroys the window if nothing else ends the loop, so a failure shows as a
 * flag and not as a hang. The resources folder, flush routine, idle handlers and signal actions
 * are not reset by FrameworkTest, so tests that replace them undo it at their end.
 */
#include "FrameworkTestSupport.h"

#include "AppFolders.h"
#include "QzApp.h"
#include "QzWnd.h"
#include "TempDir.h"

#include "QzClock.h"
#include "QzDesktop.h"
#include "QzUnicode.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Widens byte by byte, which is right for ASCII only; paths with other bytes go through
// qz::PathToWide, as in ResourcesFolderChoice.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// ---- folders ----

TEST(QzAppPathsTest, WithoutTheDevelopmentRootTheResourcesAreBesideTheExecutable)
{
    QzApp::InitPaths();
    fs::path exe = fs::read_symlink("/proc/self/exe");
    std::string exeFolder = exe.parent_path().string() + "/";
    // A development root two levels above the test binary would be chosen instead of the
    // executable's folder, and the next check would then fail for a reason outside the code under
    // test.
    ASSERT_FALSE(fs::exists(exeFolder + "../../Drapeline/Rootdir/Resources/HtmlUx"));
    EXPECT_EQ(ResourcesFolder(), Wide(exeFolder));

    const char* dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataHome, nullptr);
    EXPECT_EQ(AppDataFolder(), Wide(std::string(dataHome) + "/Quazel/QzmViewer/"));
    EXPECT_TRUE(fs::is_directory(std::string(dataHome) + "/Quazel/QzmViewer"));

    // Once per process: a second call changes nothing.
    std::wstring before = ResourcesFolder();
    EXPECT_TRUE(QzApp::InitPaths());
    EXPECT_EQ(ResourcesFolder(), before);
}

// Each case lays out a tree and passes base + "bin/x/" as the executable's folder. Two levels up
// from there is base, so the root is taken only if base + "Drapeline/Rootdir/Resources/HtmlUx"
// exists and is a directory.
TEST(QzAppPathsTest, ResourcesFolderChoice)
{
    TempDir outer;
    struct Case {
        const char* what;
        const char* makeDir;  // under the temporary folder, or null
        const char* makeFile; // likewise
        bool takesRoot;
    };
    static const Case kCases[] = {
        {"root with Resources/HtmlUx", "Drapeline/Rootdir/Resources/HtmlUx", nullptr, true},
        {"root without HtmlUx", "Drapeline/Rootdir/Resources", nullptr, false},
        {"HtmlUx is a file", "Drapeline/Rootdir/Resources", "Drapeline/Rootdir/Resources/HtmlUx", false},
        {"no root at all", nullptr, nullptr, false},
    };
    // An installation folder's name need not be UTF-8: its bytes are kept.
    for (const std::string install : {"plain/", "vi\xE9wer/"}) {
        SCOPED_TRACE(install);
        const std::string base = outer.File(install);
        fs::create_directories(base + "bin/x");
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            // Without this the HtmlUx folder of the first case would still be there and turn the
            // later ones into "root with HtmlUx".
            fs::remove_all(base + "Drapeline");
            if (c.makeDir)
                fs::create_directories(base + c.makeDir);
            // Comes after the folders, as the file is put inside one of them. Opening for writing
            // and closing at once leaves an empty file, which is enough to take the name HtmlUx.
            if (c.makeFile)
                std::fclose(std::fopen((base + c.makeFile).c_str(), "w"));
            const std::wstring chosen = ChooseResourcesFolder(qz::PathToWide(base + "bin/x/"));
            // Compares bytes, so the way through wide characters and back must lose nothing: the
            // lone 0xE9 before "wer" is not valid UTF-8 and still has to come out as it went in.
            EXPECT_EQ(wide2utf(chosen), base + (c.takesRoot ? "Drapeline/Rootdir/" : "bin/x/"));
        }
    }
    EXPECT_EQ(ChooseResourcesFolder(L""), L"");
}

// A 1 x 1 cursor at 32 bits per pixel.
std::vector<unsigned char> TinyCursor()
{
    // The 6-byte directory and one 16-byte entry make up the offset 22. The size 48 is a 40-byte
    // bitmap header, 4 bytes of pixel and 4 of mask. The header gives height 2 for a cursor one
    // pixel high, because colour rows and mask rows are counted together.
    std::vector<unsigned char> b = {0, 0, 2, 0, 1, 0,                // directory: cursor, one entry
                                    1, 1, 0, 0, 0, 0, 0, 0,          // 1 x 1, hot spot 0,0
                                    48, 0, 0, 0, 22, 0, 0, 0,        // size, offset
                                    40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0};
    // Fills the remaining 24 bytes of the bitmap header with zeros; only its first 16 are written
    // out above.
    b.resize(22 + 40, 0);
    b.insert(b.end(), {0x10, 0x20, 0x30, 0xFF, 0, 0, 0, 0}); // pixel, mask row
    return b;
}

TEST(QzAppPathsTest, CursorsComeFromTheResourcesFolder)
{
    TempDir temp;
    fs::create_directories(temp.File("Resources/gfx/cursors"));
    std::vector<unsigned char> bytes = TinyCursor();
    FILE* f = std::fopen(temp.File("Resources/gfx/cursors/tiny.cur").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);

    // The folder is global to the process. It is swapped only after the last ASSERT, which could
    // leave the test early; the EXPECTs below go on after a failure, so the old value is always
    // put back.
    std::wstring saved = ResourcesFolder();
    SetResourcesFolder(Wide(temp.Path()));
    EXPECT_NE(LoadCursorFromResources(L"tiny.cur"), nullptr);
    EXPECT_EQ(LoadCursorFromResources(L"missing.cur"), nullptr);
    EXPECT_EQ(LoadCursorFromResources(L""), nullptr);
    SetResourcesFolder(saved);
}

// ---- the application object ----

class CountingHandler : public QzIdleHandler {
public:
    // Keeps a reference to the log, so the log has to outlive the handler.
    explicit CountingHandler(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    void OnIdle(int64_t lastIdleMs) override
    {
        // Written before the action runs, so the log keeps the order of the calls even when an
        // action changes the handler list.
        m_log.push_back(m_name + " " + std::to_string(lastIdleMs));
        if (action)
            action();
    }
    std::function<void()> action;

private:
    std::vector<std::string>& m_log;
    std::string m_name;
};

// The flush routine is a plain function with no argument, so it finds its log through this global,
// which has to be set before the routine can run.
std::vector<std::string>* g_flushLog = nullptr;
void RecordFlush() { g_flushLog->push_back("flush"); }

class QzAppTest : public FrameworkTest {};

TEST_F(QzAppTest, OnIdleFlushesThenRunsTheHandlersThatAreThereWhenReached)
{
    QzApp app;
    EXPECT_EQ(TheQzApp, &app);
    std::vector<std::string> log;
    g_flushLog = &log;
    SetIdleFlushRoutine(RecordFlush);
    CountingHandler first(log, "first"), second(log, "second"), late(log, "late");
    auto& handlers = IdleHandlers();
    handlers = {&first, nullptr, &second};
    // The first handler removes itself; the one after it moves into its place and is passed
    // over, as the bounds are read again but the index goes on.
    first.action = [&] { handlers.erase(handlers.begin()); };
    // After the first handler's erase the list is null, second. The index goes on to 1, so it is
    // the null entry, now at 0, that is passed over, and second runs. Its push_back creates index
    // 2, which the same pass still reaches, so late runs too.
    second.action = [&] { handlers.push_back(&late); };

    EXPECT_FALSE(app.OnIdle(42));
    EXPECT_EQ(log, (std::vector<std::string>{"flush", "first 42", "second 42", "late 42"}));
    // The list is global and holds pointers to handlers on this test's stack, so it must be
    // emptied before they go out of scope.
    handlers.clear();
    SetIdleFlushRoutine(nullptr);
}

TEST_F(QzAppTest, DestructionRemovesTheHookAndTheGlobal)
{
    TestWnd main;
    ASSERT_TRUE(main.MakeTop(0, 0, 300, 200));
    MainQzWnd = &main;
    {
        QzApp app;
        PostMessageW(main.GetHwnd(), WM_KEYDOWN, 'K', 1);
        Drain();
        EXPECT_EQ(main.shortcuts.size(), 1u);
    }
    EXPECT_EQ(TheQzApp, nullptr);
    // A different key from the first: K was answered as handled, and a second K could be held back
    // as a repeat even with the hook still in place.
    PostMessageW(main.GetHwnd(), WM_KEYDOWN, 'L', 1);
    Drain();
    EXPECT_EQ(main.shortcuts.size(), 1u) << "no hook after the application is gone";
}

// ---- the keyboard hook ----

class ShortcutHookTest : public FrameworkTest {
protected:
    // Messages left from creating the window are drained first. The clock is then made manual, so
    // that times such as 500 and 501 ms are exact and do not depend on the machine;
    // FrameworkTest::TearDown sets it back.
    void SetUp() override
    {
        FrameworkTest::SetUp();
        ASSERT_TRUE(m_main.MakeTop(0, 0, 400, 300));
        MainQzWnd = &m_main;
        Drain();
        qz::SetManualClock(true);
    }

    // Declared before m_main, so the window is destroyed while the application object still
    // exists.
    ScriptedApp m_app;
    TestWnd m_main;
};

TEST_F(ShortcutHookTest, HeldKeyRepeatsAShortcutOnlyAfter500Ms)
{
    struct Step {
        const char* what;
        bool down;
        int advanceMs;
        bool calls;
    };
    // The steps happen at 0, 100, 500, 501, 511, 511, 511 and 531 ms. The wait counts from the
    // press at 0 and must be longer than 500 ms, so 501 passes, and 511 passes too because the
    // repeat at 501 starts no new wait. The release ends the wait: the press at 511 counts at
    // once, and its own repeat 20 ms later does not.
    static const Step kSteps[] = {
        {"first press", true, 0, true},
        {"repeat at once", true, 100, false},
        {"repeat 500 ms after", true, 400, false},
        {"repeat 501 ms after", true, 1, true},
        {"the time is not renewed by repeats", true, 10, true},
        {"release", false, 0, false},
        {"press again at once", true, 0, true},
        {"repeat of that press", true, 20, false},
    };
    std::size_t calls = 0;
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.what);
        qz::AdvanceManualClock(s.advanceMs);
        qz::headless::PressKey('A', s.down);
        Drain();
        if (s.calls)
            ++calls;
        // Stops at the first wrong step, as the running count would make the ones after it fail as
        // well.
        ASSERT_EQ(m_main.shortcuts.size(), calls);
        if (s.calls) {
            EXPECT_EQ(m_main.shortcuts.back(), (std::pair<UINT, UINT>{0, 'A'}));
        }
    }
}

TEST_F(ShortcutHookTest, UnhandledShortcutsStartNoRepeatWindow)
{
    // The window now says it did not handle the shortcut. Both presses fall on the same manual
    // clock time, where a handled shortcut would have its second press held back, so two calls
    // show that no wait was started.
    m_main.shortcutAnswer = false;
    qz::headless::PressKey('B', true);
    qz::headless::PressKey('B', true);
    Drain();
    EXPECT_EQ(m_main.shortcuts.size(), 2u);
}

TEST_F(ShortcutHookTest, ModifiersComeFromTheKeyState)
{
    m_main.shortcutAnswer = false;
    struct Case {
        const char* what;
        std::vector<int> held;
        UINT modifiers;
    };
    // Alt is 0x10, Ctrl 0x08 and Shift 0x04, and held keys are combined bit by bit: Ctrl+Shift is
    // 0x08 | 0x04 = 0x0C.
    const Case cases[] = {
        {"none", {}, 0},
        {"Alt", {VK_MENU}, 0x10},
        {"Ctrl", {VK_CONTROL}, 0x08},
        {"Shift", {VK_SHIFT}, 0x04},
        {"Ctrl+Shift", {VK_CONTROL, VK_SHIFT}, 0x0C},
        {"Alt+Ctrl+Shift", {VK_MENU, VK_CONTROL, VK_SHIFT}, 0x1C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int key : c.held)
            qz::headless::PressKey(key, true);
        // Nothing is dispatched until every key has been released again. The modifiers must
        // therefore be those that held when S was pressed, as the key state follows the messages
        // taken from the queue, and not those of the moment Drain runs.
        qz::headless::PressKey('S', true);
        qz::headless::PressKey('S', false);
        for (int key : c.held)
            qz::headless::PressKey(key, false);
        m_main.shortcuts.clear();
        Drain();
        std::pair<UINT, UINT> pressS{c.modifiers, 'S'};
        // Searches the list and does not compare it whole, since the presses of the modifier keys
        // are queued as well and may be reported as shortcuts of their own.
        EXPECT_NE(std::find(m_main.shortcuts.begin(), m_main.shortcuts.end(), pressS), m_main.shortcuts.end());
    }
}

TEST_F(ShortcutHookTest, OnlyRemovedKeyMessagesOfAnEnabledMainWindowCount)
{
    HWND h = m_main.GetHwnd();
    MSG msg;
    PostMessageW(h, WM_KEYDOWN, 'P', 1);
    // The hook is called for a peek with PM_NOREMOVE too. If such looks counted, one key press
    // would give a shortcut for every look at it and another for its removal.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(m_main.shortcuts.empty()) << "a look without removing";
    Drain();
    EXPECT_EQ(m_main.shortcuts.size(), 1u);
    PostMessageW(h, WM_KEYUP, 'P', 1);

    PostMessageW(h, WM_CHAR, 'p', 1);
    PostMessageW(h, WM_MOUSEMOVE, 0, 0);
    Drain();
    EXPECT_EQ(m_main.shortcuts.size(), 1u) << "not key presses";

    m_main.Enable(false);
    PostMessageW(h, WM_KEYDOWN, 'Q', 1);
    Drain();
    EXPECT_EQ(m_main.shortcuts.size(), 1u) << "disabled, as under a modal box";
    m_main.Enable(true);
    // Alt combinations arrive as WM_SYSKEYDOWN and not WM_KEYDOWN, so the hook has to accept both.
    PostMessageW(h, WM_SYSKEYDOWN, 'Q', 1);
    Drain();
    EXPECT_EQ(m_main.shortcuts.size(), 2u) << "system key presses count";
}

// ---- the message loop ----

constexpr UINT kEndTimer = 77;
// Long enough that it cannot be due before the loop looks at its queue again.
constexpr UINT kEndTimerMs = 250;

class MessageLoopTest : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        ASSERT_TRUE(m_wnd.MakeTop(100, 100, 400, 300));
        SetFocus(m_wnd.GetHwnd());
        Drain();
        m_wnd.onTimer = [this](UINT id) {
            // Other timer numbers are let through without effect: the "window timer" case posts
            // number 5, which must not end the loop.
            if (id == kEndTimer) {
                m_endedByTimer = true;
                m_wnd.Destroy();
            }
        };
    }

    ScriptedApp m_app;
    TestWnd m_wnd;
    bool m_endedByTimer = false;
};

// The loop's first idle call posts the message under test and starts the end timer. If the message
// starts an idle phase, the second call posts WM_CLOSE and the count is 2. If not, the loop sleeps
// until the timer destroys the window after 250 ms, and the count stays 1. The quit case is
// expected to end by the timer too, so WM_QUIT must not end this loop.
TEST_F(MessageLoopTest, WhichMessagesStartAnIdlePhase)
{
    struct Case {
        const char* what;
        void (*post)(HWND);
        bool startsIdle;
    };
    static const Case kCases[] = {
        {"mouse move", [](HWND h) { PostMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5)); }, true},
        {"mouse input", [](HWND) { qz::headless::MoveMouse(250, 250); }, true},
        {"key press", [](HWND h) { PostMessageW(h, WM_KEYDOWN, 'A', 1); }, true},
        {"thread timer", [](HWND) { PostThreadMessageW(GetCurrentThreadId(), WM_TIMER, 0, 0); }, true},
        {"wake flag with a user message",
         [](HWND h) {
             IdleWakeFlag = true;
             PostMessageW(h, WM_USER + 1, 0, 0);
         },
         true},
        {"paint", [](HWND h) { PostMessageW(h, WM_PAINT, 0, 0); }, false},
        {"system timer", [](HWND h) { PostMessageW(h, WM_SYSTIMER, 0, 0); }, false},
        {"window timer", [](HWND h) { PostMessageW(h, WM_TIMER, 5, 0); }, false},
        {"WM_USER", [](HWND h) { PostMessageW(h, WM_USER, 0, 0); }, false},
        {"registered message", [](HWND h) { PostMessageW(h, RegisterWindowMessageW(L"LoopTest"), 0, 0); }, false},
        {"quit", [](HWND) { PostQuitMessage(0); }, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Every case ends with the window destroyed, so the next one needs a new window, and with
        // it a new handle and the focus again.
        if (!m_wnd.GetHwnd()) {
            ASSERT_TRUE(m_wnd.MakeTop(100, 100, 400, 300));
            SetFocus(m_wnd.GetHwnd());
            Drain();
        }
        m_app.calls = 0;
        m_endedByTimer = false;
        HWND h = m_wnd.GetHwnd();
        m_app.steps = {
            [&] {
                c.post(h);
                m_wnd.SetTimer(kEndTimer, kEndTimerMs);
                return false;
            },
            [&] {
                PostMessageW(h, WM_CLOSE, 0, 0);
                return false;
            },
        };
        QzMessageLoop(&m_wnd);
        EXPECT_EQ(m_app.calls, c.startsIdle ? 2 : 1);
        EXPECT_EQ(m_endedByTimer, !c.startsIdle);
        // The wake flag case sets this global, and the loop has to clear it; left set, it could
        // start an idle phase in the cases that must have none.
        EXPECT_FALSE(IdleWakeFlag);
        EXPECT_FALSE(IsWindow(h));
    }
}

TEST_F(MessageLoopTest, ACloseRequestIsSeenInTheQueueWithoutBeingTaken)
{
    TestWnd other;
    ASSERT_TRUE(other.MakeTop(600, 100, 200, 200));
    Drain();
    struct Case {
        const char* what;
        void (*post)(HWND self, HWND another);
        bool seen;
    };
    static const Case kCases[] = {
        {"nothing queued", [](HWND, HWND) {}, false},
        {"input and other commands",
         [](HWND self, HWND) {
             // WM_SYSCOMMAND carries many commands, so the message number alone does not make a
             // close request.
             PostMessageW(self, WM_KEYDOWN, 'A', 1);
             PostMessageW(self, WM_SYSCOMMAND, 0xF020, 0); // minimise
         },
         false},
        {"a close request for another window", [](HWND, HWND another) { qz::headless::RequestClose(another); }, false},
        {"the close button", [](HWND self, HWND) { qz::headless::RequestClose(self); }, true},
        {"a posted WM_CLOSE behind input",
         [](HWND self, HWND) {
             PostMessageW(self, WM_MOUSEMOVE, 0, 0);
             PostMessageW(self, WM_CLOSE, 0, 0);
         },
         true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        c.post(m_wnd.GetHwnd(), other.GetHwnd());
        EXPECT_EQ(c.seen, IsCloseRequestQueued(m_wnd.GetHwnd()));
        // Still there for the loop to dispatch.
        EXPECT_EQ(c.seen, IsCloseRequestQueued(m_wnd.GetHwnd()));
        // Throws the messages away without dispatching them. A dispatched close would destroy the
        // window, and a leftover one would be seen by the next case. The filter names one window
        // at a time, hence two loops.
        MSG msg;
        while (PeekMessageW(&msg, m_wnd.GetHwnd(), 0, 0, PM_REMOVE)) {
        }
        while (PeekMessageW(&msg, other.GetHwnd(), 0, 0, PM_REMOVE)) {
        }
    }
    EXPECT_FALSE(IsCloseRequestQueued(nullptr));
}

// Long work asks in its busy turns while what it builds is half done: what the desktop asked
// of the window waits, unrun, for the loop.
TEST_F(MessageLoopTest, ALookAtTheQueueRunsNoWindowWork)
{
    TestWnd other;
    ASSERT_TRUE(other.MakeTop(600, 100, 200, 200));
    // Makes the other window the active one: 650,150 lies inside its area from 600,100 to 800,300.
    // Only then can the first case's click at 250,250, inside m_wnd, take the activation away and
    // reach other's OnDeactivate.
    qz::headless::MoveMouse(650, 150);
    qz::headless::PressButton(0, true);
    qz::headless::PressButton(0, false);
    Drain();
    auto has = [this](const char* event) {
        return std::find(m_wnd.events.begin(), m_wnd.events.end(), event) != m_wnd.events.end();
    };
    struct Case {
        const char* what;
        void (*act)(HWND self);
        bool seen;
        std::function<bool()> ran;
    };
    // Each ran looks for the trace its event leaves once it is dispatched. The rectangle from
    // 120,130 to 420,330 is 300 wide and 200 high, unlike the 400 x 300 the window was made with,
    // so the size event can only come from this move.
    const Case kCases[] = {
        {"a click, which activates the window",
         [](HWND) {
             qz::headless::MoveMouse(250, 250);
             qz::headless::PressButton(0, true);
             qz::headless::PressButton(0, false);
         },
         false, [&] { return !other.deactivations.empty(); }},
        {"resized by the desktop",
         [](HWND self) { qz::headless::MoveFromOutside(self, RECT{120, 130, 420, 330}); }, false,
         [&] { return has("size 300x200"); }},
        {"destroyed by another client", [](HWND self) { qz::headless::DestroyFromOutside(self); }, true,
         [&] { return has("destroy"); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        HWND h = m_wnd.GetHwnd();
        // The case that destroys the window has to stay last, because no new window is made
        // between cases.
        ASSERT_TRUE(IsWindow(h));
        m_wnd.events.clear();
        other.deactivations.clear();
        c.act(h);
        EXPECT_EQ(c.seen, IsCloseRequestQueued(h));
        EXPECT_EQ(c.seen, IsCloseRequestQueued(h));
        // The heart of the test: two looks have been taken, yet no handler may have run. Only the
        // Drain below may deliver the work, and it must not have been lost either.
        EXPECT_FALSE(c.ran()) << "window work ran inside the look";
        EXPECT_TRUE(IsWindow(h));
        Drain();
        EXPECT_TRUE(c.ran()) << "the loop did not get what was asked";
    }
}

// SIGINT, SIGTERM and SIGHUP press the close button of the window named for them: a busy
// turn sees it, and a loop blocked for its next message wakes and closes.
TEST_F(MessageLoopTest, AnEndSignalIsACloseRequest)
{
    const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved[3];
    // Signal actions belong to the whole process, so the old ones are read before CatchEndSignals
    // and put back after the last signal.
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], nullptr, &saved[i]);
    ASSERT_TRUE(qz::CatchEndSignals());
    for (int sig : kSignals) {
        SCOPED_TRACE(sig);
        if (!m_wnd.GetHwnd()) {
            ASSERT_TRUE(m_wnd.MakeTop(100, 100, 400, 300));
            Drain();
        }
        HWND h = m_wnd.GetHwnd();
        // Caught while no window is named: it waits for one.
        qz::SetEndSignalWindow(nullptr);
        // raise returns only after the handler has run in this thread, so the check below needs no
        // waiting.
        raise(sig);
        EXPECT_FALSE(IsCloseRequestQueued(h));
        qz::SetEndSignalWindow(h);
        // Naming the window is what turns the signal caught earlier into a close request; no
        // second signal is sent.
        EXPECT_TRUE(IsCloseRequestQueued(h));
        EXPECT_TRUE(IsWindow(h));
        Drain();
        EXPECT_FALSE(IsWindow(h)) << "the close request did not close the window";

        // The loop waits in GetMessageW when the signal comes from another thread.
        ASSERT_TRUE(m_wnd.MakeTop(100, 100, 400, 300));
        Drain();
        h = m_wnd.GetHwnd();
        qz::SetEndSignalWindow(h);
        m_endedByTimer = false;
        m_app.steps = {[] { return false; }};
        // The way out if the signal does not wake the loop. At 3000 ms it lies far behind the
        // signal at about 100 ms, so a slow machine is not taken for a failure.
        m_wnd.SetTimer(kEndTimer, 3000);
        // The pause gives the loop time to run its one idle call and block. kill addresses the
        // process and not a thread, so the handler may run on either thread, and the loop has to
        // wake in both cases.
        std::thread sender([sig] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(getpid(), sig);
        });
        QzMessageLoop(&m_wnd);
        sender.join();
        EXPECT_FALSE(m_endedByTimer) << "the loop did not wake for the signal";
        EXPECT_FALSE(IsWindow(h));
    }
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &saved[i], nullptr);
}

TEST_F(MessageLoopTest, APostedDestroyEndsTheLoop)
{
    HWND h = m_wnd.GetHwnd();
    m_app.steps = {[&] {
        // Only the message is posted; nothing destroys the window first. The loop has to end on
        // seeing it, or the timer would end it 250 ms later and set m_endedByTimer.
        PostMessageW(h, WM_DESTROY, 0, 0);
        m_wnd.SetTimer(kEndTimer, kEndTimerMs);
        return false;
    }};
    QzMessageLoop(&m_wnd);
    EXPECT_FALSE(m_endedByTimer);
    EXPECT_EQ(m_app.calls, 1);
}

// The first idle call queues three keys and asks for more. All three must be dispatched before the
// second call, or steady idle work would starve input. The second call asks for more with nothing
// queued, which brings the third at once; that one posts WM_CLOSE and still asks for more, and the
// close must get through all the same.
TEST_F(MessageLoopTest, AnIdleThatWantsMoreStillLetsEveryQueuedMessageThrough)
{
    std::vector<std::string> log;
    HWND h = m_wnd.GetHwnd();
    m_wnd.onKeyDown = [&](UINT key) { log.push_back(std::string("key ") + static_cast<char>(key)); };
    m_app.steps = {
        [&] {
            log.push_back("idle");
            for (char key : {'1', '2', '3'})
                PostMessageW(h, WM_KEYDOWN, static_cast<WPARAM>(key), 1);
            return true;
        },
        [&] {
            log.push_back("idle");
            return true;
        },
        [&] {
            log.push_back("idle");
            PostMessageW(h, WM_CLOSE, 0, 0);
            return true;
        },
    };
    QzMessageLoop(&m_wnd);
    EXPECT_EQ(log, (std::vector<std::string>{"idle", "key 1", "key 2", "key 3", "idle", "idle"}));
    // The flag must be up while OnIdle runs and down again once the loop has returned.
    EXPECT_TRUE(m_app.sawInIdle);
    EXPECT_FALSE(m_app.inIdle);
}

// The first step runs a whole second loop from within OnIdle. The mouse move would start an idle
// phase there, but as the application is already in one, OnIdle must not be entered again. If it
// were, the second step would answer false and the counts would show 2 calls at depth 2.
TEST_F(MessageLoopTest, ANestedLoopInsideOnIdleDoesNotEnterItAgain)
{
    TestWnd inner;
    ASSERT_TRUE(inner.MakeTop(600, 100, 200, 200));
    Drain();
    HWND outerHwnd = m_wnd.GetHwnd(), innerHwnd = inner.GetHwnd();
    m_app.steps = {
        [&] {
            PostMessageW(innerHwnd, WM_MOUSEMOVE, 0, 0); // starts an idle phase in the nested loop
            // This thread is held inside the nested loop, so the close has to come from another
            // one. The 50 ms let the nested loop deal with the mouse move first.
            std::thread closer([innerHwnd] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                PostMessageW(innerHwnd, WM_CLOSE, 0, 0);
            });
            QzMessageLoop(&inner);
            closer.join();
            // Posted after the nested loop has returned, so that it is left for the outer loop to
            // take.
            PostMessageW(outerHwnd, WM_CLOSE, 0, 0);
            return false;
        },
        [] { return false; },
    };
    QzMessageLoop(&m_wnd);
    EXPECT_EQ(m_app.calls, 1);
    EXPECT_EQ(m_app.maxDepth, 1);
    EXPECT_FALSE(inner.IsAlive());
}

} // namespace
