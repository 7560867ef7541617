/*
 * Checks the window procedure and the bookkeeping around it: which messages reach a window's
 * handlers, which go on to the default procedure, and how the lists of windows, views and the
 * popup follow a window's life. Tests send messages to real handles on the headless desktop and
 * then look at what TestWnd recorded and at m_defaults, which an observer fills with the messages
 * that reached the default procedure. Both records also collect messages from creating windows, so
 * they are cleared just before the message that matters. The last tests cover message boxes asked
 * for by worker threads and shown by the main one.
 */
#include "FrameworkTestSupport.h"

#include "QzWnd.h"
#include "ShowMessage.h"

#include "QzDesktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

class QzWndTest : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        // The default procedure often answers 0, just as a handler may, so the return value alone
        // cannot show which of them dealt with a message. The observer can.
        qz::SetDefWindowProcObserver([this](HWND hwnd, UINT message, WPARAM, LPARAM) {
            m_defaults.push_back({hwnd, message});
        });
    }

    // Looks for the window and message together, since other windows may have passed on the same
    // message. It does not tell how often it came.
    bool ReachedDefault(HWND hwnd, UINT message) const
    {
        return std::find(m_defaults.begin(), m_defaults.end(), std::pair<HWND, UINT>{hwnd, message}) !=
               m_defaults.end();
    }

    // Asks from a second thread because the question is whether others are kept out while the
    // calling thread may be inside a handler. A lock that is won is released at once, so the probe
    // leaves things as they were, and the join makes the result ready to read.
    static bool TryLockFromAnotherThread()
    {
        bool locked = false;
        std::thread other([&] {
            locked = QzWndLock()->TryLock();
            if (locked)
                QzWndLock()->Unlock();
        });
        other.join();
        return locked;
    }

    std::vector<std::pair<HWND, UINT>> m_defaults;
};

TEST_F(QzWndTest, CreateEntersTheWindowAndStandsInForTheCreationMessages)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(10, 20, 316, 239));
    HWND h = wnd.GetHwnd();
    EXPECT_EQ(FindQzWnd(h), &wnd);
    EXPECT_FALSE(wnd.ChildFlag());
    EXPECT_EQ(wnd.Title(), "test");
    // Client 300 x 200 inside the nominal frame.
    ASSERT_GE(wnd.events.size(), 2u);
    EXPECT_EQ(wnd.events[0], "created");
    EXPECT_EQ(wnd.events[1], "size 300x200");
    for (UINT message : {WM_NCCREATE, WM_CREATE, WM_GETMINMAXINFO})
        EXPECT_TRUE(ReachedDefault(h, message)) << message;
    // The result is compared with the whole mask, since a test for non-zero would pass with just
    // one of the two styles.
    EXPECT_EQ(GetWindowLongW(h, GWL_STYLE) & (WS_CLIPSIBLINGS | WS_CLIPCHILDREN),
              static_cast<LONG>(WS_CLIPSIBLINGS | WS_CLIPCHILDREN));

    EXPECT_FALSE(wnd.MakeTop(0, 0, 10, 10)) << "a second window would orphan the first";
    EXPECT_EQ(wnd.GetHwnd(), h);

    TestWnd child;
    ASSERT_TRUE(child.MakeChild(wnd, 0, 0, 50, 50));
    EXPECT_TRUE(child.ChildFlag());
    EXPECT_EQ(child.GetParentWnd(), &wnd);

    TestWnd orphan;
    // A child without a parent cannot be created. The object must then look untouched: no handle
    // and no "created" event.
    EXPECT_FALSE(orphan.Create(0, WS_CHILD, nullptr, 0, 0, 10, 10, nullptr));
    EXPECT_EQ(orphan.GetHwnd(), nullptr);
    EXPECT_TRUE(orphan.events.empty());
}

TEST_F(QzWndTest, HandlersRunUnderTheWindowLockWhichIsReleasedOnEveryWayOut)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 200, 200));
    HWND h = wnd.GetHwnd();
    // Starts as true, so the check below also fails if the handler never runs.
    bool lockedInside = true;
    wnd.onTimer = [&](UINT) { lockedInside = TryLockFromAnotherThread(); };
    // Sending to a window of the same thread calls the procedure directly, so the handler has
    // finished when this returns.
    SendMessageW(h, WM_TIMER, 1, 0);
    EXPECT_FALSE(lockedInside);
    EXPECT_TRUE(TryLockFromAnotherThread());

    wnd.onTimer = [](UINT) { throw std::runtime_error("handler failed"); };
    // The procedure is called directly so that the exception comes straight to the test. The lock
    // must be given back while the stack unwinds, or the other threads would wait for it for good.
    EXPECT_THROW(QzWndProc(h, WM_TIMER, 2, 0), std::runtime_error);
    EXPECT_TRUE(TryLockFromAnotherThread());
}

TEST_F(QzWndTest, UnknownWindowsAndShutdownGoToTheDefaultProcedure)
{
    // Of the class, but not made through QzWnd::Create.
    TestWnd made;
    ASSERT_TRUE(made.MakeTop(0, 0, 100, 100));
    // It has the class and therefore the same window procedure, but no QzWnd object belongs to the
    // handle, so the procedure finds nobody to hand the message to.
    HWND stray = CreateWindowExW(0, QzWndClassName, L"stray", WS_CAPTION, 0, 0, 50, 50, nullptr, nullptr, nullptr,
                                 nullptr);
    ASSERT_NE(stray, nullptr);
    m_defaults.clear();
    // The 0 comes from the default procedure; a window with a QzWnd object answers 1 to this
    // message.
    EXPECT_EQ(SendMessageW(stray, WM_ERASEBKGND, 0, 0), 0);
    EXPECT_TRUE(ReachedDefault(stray, WM_ERASEBKGND));

    // While this flag is set even a known window is passed over: its handlers stay silent and
    // erasing the background gives 0 instead of 1. The flag is global, so it is cleared again
    // before the checks.
    AppShuttingDown.store(true);
    m_defaults.clear();
    made.events.clear();
    SendMessageW(made.GetHwnd(), WM_TIMER, 3, 0);
    EXPECT_EQ(SendMessageW(made.GetHwnd(), WM_ERASEBKGND, 0, 0), 0);
    AppShuttingDown.store(false);
    EXPECT_TRUE(made.events.empty());
    EXPECT_TRUE(ReachedDefault(made.GetHwnd(), WM_TIMER));
    EXPECT_TRUE(ReachedDefault(made.GetHwnd(), WM_ERASEBKGND));
    // No QzWnd object owns this handle, so no destructor would destroy it.
    DestroyWindow(stray);
}

TEST_F(QzWndTest, EraseBackgroundIsAnsweredWithoutPainting)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 100, 100));
    m_defaults.clear();
    wnd.events.clear();
    // A non-zero answer tells the system that the background is dealt with, so it does not paint
    // one of its own.
    EXPECT_EQ(SendMessageW(wnd.GetHwnd(), WM_ERASEBKGND, 0, 0), 1);
    EXPECT_FALSE(ReachedDefault(wnd.GetHwnd(), WM_ERASEBKGND));
    EXPECT_TRUE(wnd.events.empty());
}

TEST_F(QzWndTest, CtrlWheelSteps)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(100, 100, 300, 300));
    struct Case {
        int delta;
        int keys;
        float expected;
    };
    // With Ctrl, steps smaller than 60 are enlarged; the values fit delta * (1 + |delta| / 4). So
    // 10 gives 35, and 40 would give 440 but is held at 120, while -40 stays at -440. Steps of 60
    // and more, and those without Ctrl, pass unchanged; other keys held along with Ctrl make no
    // difference.
    static const Case kCases[] = {
        {120, MK_CONTROL, 120.0f}, {-120, MK_CONTROL, -120.0f}, {60, MK_CONTROL, 60.0f},
        {40, MK_CONTROL, 120.0f},  {10, MK_CONTROL, 35.0f},     {-40, MK_CONTROL, -440.0f},
        {40, 0, 40.0f},            {-40, MK_SHIFT, -40.0f},     {-59, MK_CONTROL | MK_LBUTTON, -929.25f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "delta " << c.delta << " keys " << c.keys);
        wnd.wheels.clear();
        // Screen coordinates over no window.
        EXPECT_EQ(SendMessageW(wnd.GetHwnd(), WM_MOUSEWHEEL, MAKEWPARAM(c.keys, c.delta), MAKELPARAM(5, -7)), 0);
        ASSERT_EQ(wnd.wheels.size(), 1u);
        EXPECT_FLOAT_EQ(wnd.wheels[0].delta, c.expected);
        EXPECT_EQ(wnd.wheels[0].x, 5);
        // The coordinates travel as 16-bit halves of one parameter, so the sign has to be
        // restored; read as unsigned, -7 would become 65529.
        EXPECT_EQ(wnd.wheels[0].y, -7);
    }
}

TEST_F(QzWndTest, WheelGoesToTheViewWindowUnderThePointInScreenCoordinates)
{
    TestWnd main, childView, otherView, plainChild;
    ASSERT_TRUE(main.MakeTop(100, 100, 600, 400));
    ASSERT_TRUE(childView.MakeChild(main, 10, 10, 200, 150));
    ASSERT_TRUE(plainChild.MakeChild(main, 300, 10, 100, 100));
    ASSERT_TRUE(otherView.MakeTop(900, 100, 300, 300));
    // Being in this list is what makes a window a target for the wheel. The plain child is left
    // out on purpose.
    ASSERT_TRUE(AddViewWindow(&childView));
    ASSERT_TRUE(AddViewWindow(&otherView));
    POINT inChildView{20, 20}, inPlainChild{310, 20}, inMain{250, 300};
    // The wheel message carries screen coordinates, unlike the other mouse messages, so the points
    // inside the main window are converted first.
    main.ClientToScreen(inChildView);
    main.ClientToScreen(inPlainChild);
    main.ClientToScreen(inMain);
    struct Case {
        const char* what;
        POINT at;
        TestWnd* receiver;
    };
    const Case cases[] = {
        {"over the child view", inChildView, &childView},
        {"over another top-level view", POINT{1000, 200}, &otherView},
        {"over a child that is no view", inPlainChild, &main},
        {"over the window itself", inMain, &main},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (TestWnd* w : {&main, &childView, &otherView, &plainChild})
            w->wheels.clear();
        // The message goes to the main window in each case; the point alone decides who receives
        // it. If no view lies under it, the main window keeps the step, even over one of its
        // children.
        SendMessageW(main.GetHwnd(), WM_MOUSEWHEEL, MAKEWPARAM(0, -120), MAKELPARAM(c.at.x, c.at.y));
        for (TestWnd* w : {&main, &childView, &otherView, &plainChild}) {
            if (w != c.receiver) {
                EXPECT_TRUE(w->wheels.empty());
                continue;
            }
            ASSERT_EQ(w->wheels.size(), 1u);
            EXPECT_FLOAT_EQ(w->wheels[0].delta, -120.0f);
            // The receiver gets the point as it was sent, still in screen coordinates and not
            // relative to its own corner.
            EXPECT_EQ(w->wheels[0].x, c.at.x);
            EXPECT_EQ(w->wheels[0].y, c.at.y);
        }
    }
}

TEST_F(QzWndTest, ViewWindowListKeepsOrderAndRefusesDuplicates)
{
    // None of these has a handle: the list holds the objects themselves. Taking out the middle one
    // shows that the others keep their order.
    TestWnd a, b, c;
    EXPECT_TRUE(AddViewWindow(&a));
    EXPECT_TRUE(AddViewWindow(&b));
    EXPECT_TRUE(AddViewWindow(&c));
    EXPECT_FALSE(AddViewWindow(&b));
    EXPECT_TRUE(RemoveViewWindow(&b));
    EXPECT_FALSE(RemoveViewWindow(&b));
    EXPECT_EQ(ViewWindowList(), (std::vector<QzWnd*>{&a, &c}));
    {
        TestWnd gone;
        AddViewWindow(&gone);
    }
    EXPECT_EQ(ViewWindowList(), (std::vector<QzWnd*>{&a, &c})) << "a destroyed window leaves the list";
}

TEST_F(QzWndTest, TheDestructorReachesOnlyTheBaseOnDestroy)
{
    std::vector<std::string> log;
    // Made with new so that the test decides when the destructor runs and can look at the log
    // right afterwards.
    auto* wnd = new TestWnd;
    wnd->destroyLog = &log;
    ASSERT_TRUE(wnd->MakeTop(0, 0, 100, 100));
    // Taken now, because the object cannot be asked after the delete.
    HWND h = wnd->GetHwnd();
    delete wnd;
    // When the base destructor runs, the derived part is gone and a virtual call reaches only the
    // base version. Cleaning up that needs the derived OnDestroy therefore requires a call to
    // Destroy while the object is whole, as below.
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(FindQzWnd(h), nullptr);

    TestWnd kept;
    kept.destroyLog = &log;
    ASSERT_TRUE(kept.MakeTop(0, 0, 100, 100));
    h = kept.GetHwnd();
    kept.Destroy();
    EXPECT_EQ(log, (std::vector<std::string>{"derived OnDestroy"}));
    EXPECT_FALSE(kept.IsAlive());
    EXPECT_EQ(FindQzWnd(h), nullptr);
}

// Stands for a derived window whose handler forgets to call the base, so that the clean-up kept
// there is not run.
class SkipsBaseOnDestroy : public TestWnd {
public:
    void OnDestroy() override {}
};

TEST_F(QzWndTest, AnOnDestroyThatSkipsTheBaseLeavesNoStaleHandle)
{
    SkipsBaseOnDestroy wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 100, 100));
    HWND h = wnd.GetHwnd();
    // Destroyed by handle, behind the object's back. The handle must still leave the table and the
    // object, since the system may give the same value to a new window.
    DestroyWindow(h);
    EXPECT_EQ(FindQzWnd(h), nullptr);
    EXPECT_FALSE(wnd.IsAlive());
}

TEST_F(QzWndTest, AltAloneDoesNotOpenTheSystemMenu)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 100, 100));
    struct Case {
        const char* what;
        WPARAM command;
        LPARAM lParam;
        bool swallowed;
    };
    // The system uses the low four bits of the command itself, so they must be masked off before
    // comparing. A key menu is swallowed when the high word of lParam, read as signed, is zero or
    // negative: 'f' and -3 are, the point (5, 7) is not. For the mouse command lParam does not
    // matter, not even when it is 0.
    static const Case kCases[] = {
        {"Alt alone", SC_KEYMENU, 0, true},
        {"Alt with a character", SC_KEYMENU, 'f', true},
        {"low bits of the command", SC_KEYMENU | 0x3, 0, true},
        {"negative high word", SC_KEYMENU, MAKELPARAM(5, -3), true},
        {"key menu from a point", SC_KEYMENU, MAKELPARAM(5, 7), false},
        {"system menu click", SC_MOUSEMENU, MAKELPARAM(10, 20), false},
        {"system menu click at the origin", SC_MOUSEMENU, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        m_defaults.clear();
        EXPECT_EQ(SendMessageW(wnd.GetHwnd(), WM_SYSCOMMAND, c.command, c.lParam), 0);
        // Both ways out return 0, so the record of the default procedure is what tells them apart.
        EXPECT_EQ(ReachedDefault(wnd.GetHwnd(), WM_SYSCOMMAND), !c.swallowed);
    }
}

TEST_F(QzWndTest, MinMaxInfoReportsTheMaximumOnlyWhenBothSidesAreSet)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 100, 100));
    struct Case {
        SIZE min;
        SIZE max;
        POINT expectedMax;
    };
    const POINT systemMax{1944, 1104};
    // Sizes set on the window itself are reported as given, with no frame added: 120 x 80 stays
    // 120 x 80. The minimum is written even where a side is zero. The maximum is written only if
    // both sides are positive; otherwise the system's value stays in place.
    const Case cases[] = {
        {SIZE{0, 0}, SIZE{0, 0}, systemMax},
        {SIZE{200, 150}, SIZE{0, 500}, systemMax},
        {SIZE{0, 300}, SIZE{500, 0}, systemMax},
        {SIZE{0, 0}, SIZE{-5, 500}, systemMax},
        {SIZE{120, 80}, SIZE{800, 600}, POINT{800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.max.cx << " x " << c.max.cy);
        wnd.SetMinClientSize(c.min);
        wnd.SetMaxClientSize(c.max);
        MINMAXINFO info;
        // No row expects a minimum of 1, so a side that was not written would be noticed.
        info.ptMinTrackSize = POINT{1, 1};
        info.ptMaxTrackSize = systemMax;
        m_defaults.clear();
        EXPECT_EQ(SendMessageW(wnd.GetHwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info)), 0);
        EXPECT_EQ(info.ptMinTrackSize.x, c.min.cx);
        EXPECT_EQ(info.ptMinTrackSize.y, c.min.cy);
        EXPECT_EQ(info.ptMaxTrackSize.x, c.expectedMax.x);
        EXPECT_EQ(info.ptMaxTrackSize.y, c.expectedMax.y);
        EXPECT_FALSE(ReachedDefault(wnd.GetHwnd(), WM_GETMINMAXINFO));
    }
}

TEST_F(QzWndTest, APopupIsAskedToGoOnlyForActivityElsewhere)
{
    struct Case {
        const char* what;
        bool onPopup;
        UINT message;
        WPARAM wParam;
        bool hidePopup;
        bool answer;
        bool asked;
        bool cleared;
    };
    // Only a left click or an activation elsewhere asks a visible popup to go. Being asked and
    // being cleared are separate: in the last row the popup is asked, answers no and stays
    // tracked.
    static const Case kCases[] = {
        {"click in another window", false, WM_LBUTTONDOWN, 0, false, true, true, true},
        {"click inside the popup", true, WM_LBUTTONDOWN, 0, false, true, false, false},
        {"another window activated", false, WM_ACTIVATE, WA_ACTIVE, false, true, true, true},
        {"another window deactivated", false, WM_ACTIVATE, WA_INACTIVE, false, true, false, false},
        {"right click elsewhere", false, WM_RBUTTONDOWN, 0, false, true, false, false},
        {"popup hidden", false, WM_LBUTTONDOWN, 0, true, true, false, false},
        {"popup stays when it says so", false, WM_LBUTTONDOWN, 0, false, false, true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TestWnd popup, other;
        ASSERT_TRUE(popup.MakeTop(0, 0, 100, 100));
        ASSERT_TRUE(other.MakeTop(300, 0, 100, 100));
        popup.SetPopup(true);
        popup.deactivateAnswer = c.answer;
        if (c.hidePopup)
            popup.Show(SW_HIDE);
        // Setting up the row may already have asked the popup, so the count starts here.
        popup.deactivations.clear();
        HWND target = c.onPopup ? popup.GetHwnd() : other.GetHwnd();
        SendMessageW(target, c.message, c.wParam, MAKELPARAM(5, 5));
        if (c.asked) {
            ASSERT_EQ(popup.deactivations.size(), 1u);
            // The popup is told which window the activity was in, not its own handle.
            EXPECT_EQ(popup.deactivations[0], other.GetHwnd());
        } else {
            EXPECT_TRUE(popup.deactivations.empty());
        }
        EXPECT_EQ(PopupQzWnd, c.cleared ? nullptr : &popup);
    }
    // The last row leaves its popup tracked, so it is the popup's destruction at the end of that
    // round that clears the pointer.
    EXPECT_EQ(PopupQzWnd, nullptr) << "a destroyed popup is no longer tracked";
}

TEST_F(QzWndTest, ANewPopupDisplacesTheOldOne)
{
    TestWnd first, second;
    ASSERT_TRUE(first.MakeTop(0, 0, 100, 100));
    ASSERT_TRUE(second.MakeTop(200, 0, 100, 100));
    first.SetPopup(true);
    first.deactivations.clear(); // the activation of the second window
    second.SetPopup(true);
    // The old popup is asked to go just as if the user had turned to the new window, and is given
    // that window's handle.
    EXPECT_EQ(first.deactivations, (std::vector<HWND>{second.GetHwnd()}));
    EXPECT_EQ(PopupQzWnd, &second);
    first.SetPopup(false);
    EXPECT_EQ(PopupQzWnd, &second) << "only the tracked popup can take itself off";
    second.SetPopup(false);
    EXPECT_EQ(PopupQzWnd, nullptr);
}

TEST_F(QzWndTest, DpiChangeStoresTheDpiAndTakesTheSuggestedRectangle)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 200, 200));
    RECT suggested{50, 60, 350, 460};
    m_defaults.clear();
    // The new DPI stands in both halves of wParam and lParam points to the suggested rectangle. A
    // local one will do, because the message has been handled when SendMessageW returns.
    SendMessageW(wnd.GetHwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(wnd.Dpi(), 144);
    RECT now;
    wnd.GetWindowRect(now);
    EXPECT_EQ(now, suggested);
    EXPECT_TRUE(ReachedDefault(wnd.GetHwnd(), WM_DPICHANGED));
}

TEST_F(QzWndTest, ShowFromAnotherThreadHappensOnTheWindowsThread)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 200, 200, false));
    // The worker must hand the request over without waiting for it. This thread is blocked in join
    // and handles no messages, so a worker that waited for the window would never end.
    std::thread worker([&] { wnd.Show(SW_SHOW); });
    worker.join();
    EXPECT_FALSE(wnd.IsVisible());
    // The window becomes visible only here, where its own thread works through its queue.
    Drain();
    EXPECT_TRUE(wnd.IsVisible());
}

TEST_F(QzWndTest, NonClientHandlersDecideAboutTheDefaultProcedure)
{
    class HandlesNcClicks : public TestWnd {
    public:
        bool OnNcLButtonDown(int x, int y) override
        {
            at = POINT{x, y};
            // True means handled and keeps the message from the default procedure. The right
            // button's handler is not overridden, and its message goes on to the default.
            return true;
        }
        POINT at;
    };
    HandlesNcClicks wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 200, 200));
    m_defaults.clear();
    // A point left of the screen, as on a monitor to the left of the main one, must keep its
    // negative sign.
    EXPECT_EQ(SendMessageW(wnd.GetHwnd(), WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(-20, 30)), 0);
    EXPECT_EQ(wnd.at.x, -20);
    EXPECT_EQ(wnd.at.y, 30);
    SendMessageW(wnd.GetHwnd(), WM_NCRBUTTONDOWN, HTCAPTION, MAKELPARAM(1, 1));
    EXPECT_FALSE(ReachedDefault(wnd.GetHwnd(), WM_NCLBUTTONDOWN));
    EXPECT_TRUE(ReachedDefault(wnd.GetHwnd(), WM_NCRBUTTONDOWN));
}

// ---- the asynchronous message box ----

TEST_F(QzWndTest, TheAsyncMessageCarriesNothingInItsParameters)
{
    ScriptDesktop();
    TestWnd main;
    ASSERT_TRUE(main.MakeTop(0, 0, 200, 200));
    MainQzWnd = &main;
    m_defaults.clear();
    // A pointer-looking wParam must never be followed.
    SendMessageW(main.GetHwnd(), AsyncMessageBoxMessage(), static_cast<WPARAM>(0xDEADBEEF), 0x1234);
    // The message is no more than a prompt to look for waiting texts. None has been posted, so
    // nothing is shown and the message goes on to the default procedure.
    EXPECT_TRUE(m_requests.empty());
    EXPECT_TRUE(ReachedDefault(main.GetHwnd(), AsyncMessageBoxMessage()));
}

TEST_F(QzWndTest, TextsPostedFromAWorkerAreShownOnTheMainThreadInOrder)
{
    ScriptDesktop();
    TestWnd main;
    ASSERT_TRUE(main.MakeTop(0, 0, 200, 200));
    MainQzWnd = &main;
    SendMessageW(main.GetHwnd(), WM_NULL, 0, 0); // the window procedure notes where workers post to
    std::thread worker([] {
        PostAsyncMessageBox(L"first");
        PostAsyncMessageBox(L"second");
    });
    // Both texts are waiting before the main thread handles a message, so the check below shows
    // that posting alone opens no box.
    worker.join();
    EXPECT_TRUE(m_requests.empty()) << "nothing is shown on the worker";
    // The boxes are opened here, on the thread that owns the main window, in the order of the
    // posts.
    Drain();
    ASSERT_EQ(m_requests.size(), 2u);
    EXPECT_EQ(m_requests[0].text, L"first");
    EXPECT_EQ(m_requests[1].text, L"second");
    for (const qz::DesktopRequest& r : m_requests) {
        EXPECT_EQ(r.caption, L"QzmViewer");
        EXPECT_EQ(r.owner, main.GetHwnd());
    }
}

TEST_F(QzWndTest, WithoutAMainWindowTheLoopShowsThePostedText)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 200, 200));
    // Handles what creating the window left in the queue, so that the loop below starts with the
    // posted text.
    Drain();
    HWND h = wnd.GetHwnd();
    ScriptDesktop();
    // Called while the box is being asked for. Closing the window from here ends the loop after
    // the text was shown; without it QzMessageLoop would not return. The handle is copied into the
    // lambda.
    m_whileAsked = [h](const qz::DesktopRequest&) { PostMessageW(h, WM_CLOSE, 0, 0); };
    std::thread worker([] { PostAsyncMessageBox(L"from a worker"); });
    worker.join();
    QzMessageLoop(&wnd);
    ASSERT_EQ(m_requests.size(), 1u);
    EXPECT_EQ(m_requests[0].text, L"from a worker");
    // There is no main window in this test, so the loop shows the text itself and the box has no
    // owner.
    EXPECT_EQ(m_requests[0].owner, nullptr);
}

} // namespace
