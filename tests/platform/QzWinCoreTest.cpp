/*
 * Tests the window layer on its headless backend, with input injected by calls and a clock that
 * moves only when told to. RecordProc notes each message in g_seen and passes it to the default
 * procedure. Sent messages appear there at once, while queued ones appear only when Drain
 * dispatches them, so tests usually drain or clear after creating windows. The fixture registers
 * the classes once and resets screen, monitors, clock and record for each test.
 */
#include "QzClock.h"
#include "QzDesktop.h"
#include "QzWin.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Shared by all windows of both classes, so entries must be told apart by hwnd.
std::vector<Seen> g_seen;

LRESULT RecordProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    g_seen.push_back(Seen{hwnd, message, wParam, lParam});
    // The tests rely on the default handling too, for example to turn a close request into the
    // destruction of the window.
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

ATOM Class(const wchar_t* name, UINT style)
{
    WNDCLASSEXW wc;
    wc.style = style;
    wc.lpfnWndProc = RecordProc;
    wc.lpszClassName = name;
    RegisterClassExW(&wc);
    return 1;
}

class QzWinCoreTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The backend is chosen before any class is registered. The two classes share a procedure
        // and differ only in whether they ask for double clicks.
        qz::InitWindowing(qz::WindowingBackend::Headless);
        Class(L"CoreTest", 0);
        Class(L"CoreTestDbl", CS_DBLCLKS);
    }
    void SetUp() override
    {
        // At 96 dpi the frame sizes in the tests hold as plain pixels. The empty monitor list
        // makes the screen the one monitor, and the manual clock makes timers and double clicks
        // repeatable.
        qz::headless::SetScreen(1920, 1080, 96);
        qz::headless::SetMonitors({});
        qz::SetManualClock(true);
        g_seen.clear();
    }
    void TearDown() override
    {
        qz::ResetWindowingForTests();
        qz::SetManualClock(false);
    }

    HWND Top(int x, int y, int w, int h, const wchar_t* cls = L"CoreTest")
    {
        // Created visible, so the window is shown and activated during the call. Its frame takes 8
        // pixels at the left, right and bottom and 31 at the top, which the tests subtract to find
        // the client area.
        return CreateWindowExW(0, cls, L"top", WS_CAPTION | WS_THICKFRAME | WS_VISIBLE, x, y, w, h, nullptr,
                               nullptr, nullptr, nullptr);
    }
    HWND Child(HWND parent, int x, int y, int w, int h)
    {
        return CreateWindowExW(0, L"CoreTest", L"child", WS_CHILD | WS_VISIBLE, x, y, w, h, parent, nullptr, nullptr,
                               nullptr);
    }

    // Dispatches everything queued; returns the messages the procedure saw.
    std::vector<Seen> Drain()
    {
        // The record is emptied first, so the result holds only what this call brought about,
        // including messages that handlers sent or posted meanwhile.
        g_seen.clear();
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        return g_seen;
    }

    static std::vector<UINT> Messages(const std::vector<Seen>& seen, HWND only = nullptr)
    {
        std::vector<UINT> out;
        for (const Seen& s : seen) {
            // Without a window given, messages of all windows are kept.
            if (!only || s.hwnd == only)
                out.push_back(s.message);
        }
        return out;
    }

    static std::vector<UINT> MouseMessages(const std::vector<Seen>& seen, HWND only)
    {
        std::vector<UINT> out;
        for (UINT m : Messages(seen, only)) {
            // The range covers moves and the three buttons. It leaves out the wheel and the
            // activation and focus messages that a click can also cause.
            if (m >= WM_MOUSEMOVE && m <= WM_MBUTTONDBLCLK)
                out.push_back(m);
        }
        return out;
    }
};

TEST_F(QzWinCoreTest, CreationSendsItsMessagesBeforeReturning)
{
    HWND hwnd = CreateWindowExW(0, L"CoreTest", L"t", WS_CAPTION, 10, 20, 300, 200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    // The window is not created visible, so no show or activation messages belong in this list.
    EXPECT_EQ(Messages(g_seen), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_GETMINMAXINFO, WM_MOVE, WM_SIZE}));
    // WM_SIZE carries the client size. A caption without a sizing frame has a border of 1 pixel on
    // each side and 23 for the title: 300 - 2 = 298 and 200 - 2 - 23 = 175.
    EXPECT_EQ(g_seen.back().lParam, MAKELPARAM(300 - 2, 200 - 2 - 23));
    RECT client;
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client, (RECT{0, 0, 298, 175}));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_EQ(CreateWindowExW(0, L"NoSuchClass", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(QzWinCoreTest, DestroySendsDestroyToTheWindowThenItsChildren)
{
    HWND top = Top(0, 0, 400, 300);
    HWND child = Child(top, 0, 0, 50, 50);
    g_seen.clear();
    EXPECT_TRUE(DestroyWindow(top));
    std::vector<UINT> destroys;
    std::vector<HWND> order;
    // The parent hears of its end before its children do, so its handler can still use them.
    for (const Seen& s : g_seen) {
        if (s.message == WM_DESTROY)
            order.push_back(s.hwnd);
    }
    EXPECT_EQ(order, (std::vector<HWND>{top, child}));
    EXPECT_FALSE(IsWindow(top));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(DestroyWindow(top));
}

TEST_F(QzWinCoreTest, QueueOrderAndQuit)
{
    HWND hwnd = Top(0, 0, 200, 200);
    Drain();
    // The sources are filled in nearly the reverse of the order in which they must come out, so
    // the result cannot stem from the order of the calls.
    SetTimer(hwnd, 7, 100, nullptr);
    // Two periods of 100 ms pass, yet only one WM_TIMER is expected: missed ticks are merged, not
    // queued up.
    qz::AdvanceManualClock(200);
    InvalidateRect(hwnd, nullptr, FALSE);
    qz::headless::MoveMouse(50, 50);
    PostMessageW(hwnd, WM_USER + 1, 0, 0);
    PostQuitMessage(3);

    std::vector<UINT> order;
    MSG msg;
    for (int i = 0; i < 5; ++i) {
        BOOL more = GetMessageW(&msg, nullptr, 0, 0);
        order.push_back(msg.message);
        // GetMessageW returns 0 only for WM_QUIT, whose wParam is the exit code. The loop goes on
        // regardless, to show that paint and timer messages still follow.
        if (!more) {
            EXPECT_EQ(msg.wParam, 3u);
        }
        DispatchMessageW(&msg);
    }
    // Posted, then input, then quit once no posted message is left, then paint, then timers.
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_MOUSEMOVE, WM_QUIT, WM_PAINT, WM_TIMER}));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "the timer is not due again yet";
    qz::AdvanceManualClock(100);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_TRUE(KillTimer(hwnd, 7));
    // Five periods pass after KillTimer and nothing may arrive.
    qz::AdvanceManualClock(500);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(QzWinCoreTest, PostsFromAnotherThreadWakeABlockedGetMessage)
{
    GetCurrentThreadId();
    std::thread worker([] {
        // The pause gives the main thread time to block in GetMessageW. The outcome is the same if
        // the post happens to come first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PostThreadMessageW(GetMainThreadQueueId(), WM_TIMER, 0, 0);
    });
    MSG msg;
    EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, WM_TIMER);
    // The message was posted to the thread and not to a window.
    EXPECT_EQ(msg.hwnd, nullptr);
    worker.join();
}

TEST_F(QzWinCoreTest, SendFromAnotherThreadRunsOnTheOwner)
{
    HWND hwnd = Top(0, 0, 100, 100);
    Drain();
    std::thread::id ranOn;
    std::thread worker([&] { SendMessageW(hwnd, WM_USER + 5, 1, 2); });
    MSG msg;
    // SendMessageW holds the worker until the owner has handled the message, so the owner has to
    // keep pumping here. Joining the worker first would leave both waiting.
    while (Messages(g_seen).empty() || g_seen.back().message != WM_USER + 5) {
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        ranOn = std::this_thread::get_id();
    }
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(QzWinCoreTest, MouseInputReachesTheWindowUnderThePointer)
{
    HWND top = Top(100, 100, 416, 339); // client 400 x 300 at (108, 131)
    HWND child = Child(top, 10, 20, 100, 100);
    Drain();
    // The child's corner is at (108 + 10, 131 + 20) = (118, 151) on screen, so the pointer at
    // (123, 156) is at (5, 5) inside it.
    qz::headless::MoveMouse(108 + 15, 131 + 25);
    auto seen = Drain();
    ASSERT_EQ(Messages(seen), (std::vector<UINT>{WM_MOUSEMOVE}));
    EXPECT_EQ(seen[0].hwnd, child);
    EXPECT_EQ(seen[0].lParam, MAKELPARAM(5, 5));

    // Captured: the child gets the move even outside it, in its own coordinates.
    SetCapture(child);
    qz::headless::MoveMouse(50, 60);
    seen = Drain();
    ASSERT_EQ(Messages(seen), (std::vector<UINT>{WM_MOUSEMOVE}));
    EXPECT_EQ(seen[0].hwnd, child);
    // The captured position lies left of and above the child, at (-68, -91), so the coordinates
    // must be read as signed.
    EXPECT_EQ(GET_X_LPARAM(seen[0].lParam), 50 - 118);
    EXPECT_EQ(GET_Y_LPARAM(seen[0].lParam), 60 - 151);
    ReleaseCapture();
    Drain();

    EnableWindow(top, FALSE);
    qz::headless::MoveMouse(108 + 200, 131 + 200);
    qz::headless::PressButton(0, true);
    EXPECT_TRUE(Drain().empty()) << "a disabled window gets no input";
    // The button is released while the window is still disabled, so that no stray release reaches
    // it once it is enabled.
    qz::headless::PressButton(0, false);
    EnableWindow(top, TRUE);
    Drain();

    // The child covers 118 to 218 across and 151 to 251 down. The first point, (158, 181), is
    // inside it, the second lies only in the parent and the third is left of both.
    POINT inChild{108 + 50, 131 + 50};
    EXPECT_EQ(WindowFromPoint(inChild), child);
    EXPECT_EQ(WindowFromPoint(POINT{108 + 300, 131 + 50}), top);
    EXPECT_EQ(WindowFromPoint(POINT{5, 5}), nullptr);
}

TEST_F(QzWinCoreTest, DoubleClicksNeedTheClassStyleAndTheTime)
{
    HWND plain = Top(0, 0, 300, 300);
    HWND dbl = Top(400, 0, 300, 300, L"CoreTestDbl");
    Drain();
    auto click = [&](int x, int y) {
        qz::headless::MoveMouse(x, y);
        qz::headless::PressButton(0, true);
        qz::headless::PressButton(0, false);
    };
    // No time passes between these clicks and they hit the same spot, yet the second stays a plain
    // button press because the class did not ask for double clicks.
    click(100, 100);
    click(100, 100);
    EXPECT_EQ(MouseMessages(Drain(), plain),
              (std::vector<UINT>{WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP}));
    click(500, 100);
    qz::AdvanceManualClock(100);
    // 100 ms later and 2 pixels aside still counts as the same place and makes a double click. The
    // next click comes 600 ms later, past the time allowed, and is a single one.
    click(502, 101);
    qz::AdvanceManualClock(600);
    click(502, 101);
    std::vector<UINT> downs;
    for (UINT m : Messages(Drain(), dbl)) {
        if (m == WM_LBUTTONDOWN || m == WM_LBUTTONDBLCLK)
            downs.push_back(m);
    }
    EXPECT_EQ(downs, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_LBUTTONDOWN}));
}

TEST_F(QzWinCoreTest, KeysGoToTheFocusAndTranslateIntoCharacters)
{
    HWND top = Top(0, 0, 300, 300);
    HWND child = Child(top, 0, 0, 10, 10);
    // Focus is set before draining, so that the messages it causes are thrown away.
    SetFocus(child);
    Drain();
    // Two presses without a release are how a held key repeats. The WM_CHAR after each comes from
    // TranslateMessage in Drain.
    qz::headless::PressKey('A', true, 'a');
    qz::headless::PressKey('A', true, 'a');
    auto seen = Drain();
    ASSERT_EQ(Messages(seen), (std::vector<UINT>{WM_KEYDOWN, WM_CHAR, WM_KEYDOWN, WM_CHAR}));
    EXPECT_EQ(seen[0].hwnd, child);
    EXPECT_EQ(seen[1].wParam, WPARAM('a'));
    EXPECT_EQ(seen[0].lParam & (1 << 30), 0) << "first press";
    EXPECT_NE(seen[2].lParam & (1 << 30), 0) << "a held key repeats with the previous-state bit";
    // GetKeyState sets its top bit while a key is down, which makes the result negative.
    EXPECT_LT(GetKeyState('A'), 0);
    qz::headless::PressKey('A', false);
    Drain();
    EXPECT_GE(GetKeyState('A'), 0);

    // With Alt held, keys arrive as their system variants. Alt itself yields no character, so two
    // key messages are followed by a single WM_SYSCHAR.
    qz::headless::PressKey(VK_MENU, true);
    qz::headless::PressKey('X', true, 'x');
    auto alt = Messages(Drain());
    EXPECT_EQ(alt, (std::vector<UINT>{WM_SYSKEYDOWN, WM_SYSKEYDOWN, WM_SYSCHAR}));
    qz::headless::PressKey(VK_MENU, false);
}

TEST_F(QzWinCoreTest, WheelGoesToTheFocusInScreenCoordinates)
{
    HWND top = Top(0, 0, 300, 300);
    SetFocus(top);
    Drain();
    qz::headless::MoveMouse(40, 50);
    qz::headless::PressKey(VK_CONTROL, true);
    qz::headless::TurnWheel(-120);
    auto seen = Drain();
    const Seen* wheel = nullptr;
    for (const Seen& s : seen) {
        if (s.message == WM_MOUSEWHEEL)
            wheel = &s;
    }
    ASSERT_NE(wheel, nullptr);
    // The low word holds the keys and the high word the signed turn, so -120 must survive being
    // packed beside MK_CONTROL.
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel->wParam), -120);
    EXPECT_TRUE(LOWORD(wheel->wParam) & MK_CONTROL);
    // Mouse moves carry client coordinates but the wheel carries screen ones. In client
    // coordinates the same point would be (32, 19).
    EXPECT_EQ(wheel->lParam, MAKELPARAM(40, 50));
    qz::headless::PressKey(VK_CONTROL, false);
}

// Holds the remove flag and the message for each hook call, in the order of the calls.
std::vector<std::pair<WPARAM, UINT>> g_hooked;
HHOOK g_first = nullptr, g_second = nullptr;

LRESULT FirstHook(int code, WPARAM wParam, LPARAM lParam)
{
    // Message numbers fit in 16 bits, so the added 0x10000 tells this hook's entries from those of
    // SecondHook.
    g_hooked.push_back({wParam, reinterpret_cast<MSG*>(lParam)->message | 0x10000});
    return CallNextHookEx(g_first, code, wParam, lParam);
}

LRESULT SecondHook(int code, WPARAM wParam, LPARAM lParam)
{
    g_hooked.push_back({wParam, reinterpret_cast<MSG*>(lParam)->message});
    // Without passing the call on, the hook installed earlier would never run.
    return CallNextHookEx(g_second, code, wParam, lParam);
}

TEST_F(QzWinCoreTest, MessageHooksSeeEveryRetrievalInChainOrder)
{
    g_hooked.clear();
    g_first = SetWindowsHookExW(WH_GETMESSAGE, FirstHook, nullptr, GetCurrentThreadId());
    // The hook installed last is called first, so SecondHook leads each pair in the expected list.
    g_second = SetWindowsHookExW(WH_GETMESSAGE, SecondHook, nullptr, GetCurrentThreadId());
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    MSG msg;
    // Peeking leaves the message in the queue, so GetMessageW fetches the same one again and each
    // hook sees it twice, with a different flag.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    GetMessageW(&msg, nullptr, 0, 0);
    EXPECT_EQ(g_hooked, (std::vector<std::pair<WPARAM, UINT>>{
                            {PM_NOREMOVE, WM_USER}, {PM_NOREMOVE, WM_USER | 0x10000},
                            {PM_REMOVE, WM_USER}, {PM_REMOVE, WM_USER | 0x10000}}));
    // Hooks belong to the thread, not to a window, and left in place they would also record the
    // messages of later tests.
    UnhookWindowsHookEx(g_first);
    UnhookWindowsHookEx(g_second);
}

TEST_F(QzWinCoreTest, CloseRequestEndsInDestroyThroughTheDefaultProcedure)
{
    HWND hwnd = Top(0, 0, 100, 100);
    Drain();
    qz::headless::RequestClose(hwnd);
    // Each step comes from the default procedure handling the one before: the system command leads
    // to WM_CLOSE, and that destroys the window. Only the first two positions are fixed, since
    // destruction sends several messages.
    auto seen = Messages(Drain());
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], WM_SYSCOMMAND);
    EXPECT_EQ(seen[1], WM_CLOSE);
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(QzWinCoreTest, ShowingActivatesAndHidingHandsActivationOn)
{
    HWND a = Top(0, 0, 100, 100);
    // The window shown last is the active one, so hiding b has to hand activation back to a.
    HWND b = Top(200, 0, 100, 100);
    g_seen.clear();
    ShowWindow(b, SW_HIDE);
    std::vector<std::pair<HWND, UINT>> activation;
    for (const Seen& s : g_seen) {
        if (s.message == WM_NCACTIVATE)
            activation.push_back({s.hwnd, static_cast<UINT>(s.wParam)});
    }
    // The window losing activation is told first, with FALSE, and then the one gaining it, with
    // TRUE.
    EXPECT_EQ(activation, (std::vector<std::pair<HWND, UINT>>{{b, FALSE}, {a, TRUE}}));
    EXPECT_FALSE(IsWindowVisible(b));
    g_seen.clear();
    ShowWindow(b, SW_SHOWNA);
    for (const Seen& s : g_seen)
        EXPECT_NE(s.message, static_cast<UINT>(WM_NCACTIVATE)) << "SW_SHOWNA does not activate";
}

TEST_F(QzWinCoreTest, GeometryOfFramesAndChildren)
{
    RECT r{0, 0, 500, 400};
    AdjustWindowRect(&r, 0x02CD0000, FALSE);
    // The rectangle passed in is the wanted client area, and it grows by 8 at the left, right and
    // bottom and by 31 at the top.
    EXPECT_EQ(r, (RECT{-8, -31, 508, 408}));
    // 516 x 439 is a client area of 500 x 400 plus the frame. Its corner is at (100 + 8, 50 + 31)
    // = (108, 81), where the child begins.
    HWND top = Top(100, 50, 516, 439);
    HWND child = Child(top, 0, 0, 500, 400);
    POINT p{0, 0};
    ClientToScreen(child, &p);
    EXPECT_EQ(p.x, 108);
    EXPECT_EQ(p.y, 81);
    RECT wr;
    GetWindowRect(child, &wr);
    EXPECT_EQ(wr, (RECT{108, 81, 608, 481}));
    // A child is placed in its parent's client coordinates: 108 + 5 = 113 and 81 + 6 = 87, and
    // adding the size 50 x 60 gives the far corner (163, 147).
    MoveWindow(child, 5, 6, 50, 60, TRUE);
    GetWindowRect(child, &wr);
    EXPECT_EQ(wr, (RECT{113, 87, 163, 147}));
    EXPECT_EQ(GetParent(child), top);
    EXPECT_EQ(GetWindowLongW(child, GWL_STYLE) & WS_CHILD, static_cast<LONG>(WS_CHILD));
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    MONITORINFO info;
    GetMonitorInfoW(MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTOPRIMARY), &info);
    EXPECT_EQ(info.rcMonitor, (RECT{0, 0, 1920, 1080}));
    EXPECT_EQ(MonitorFromPoint(POINT{-10, 10}, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_EQ(GetDpiForWindow(top), 96u);
}

// A 1920 x 1080 monitor with a smaller primary one to its right, top edges aligned.
const std::vector<qz::MonitorArea> kTwoMonitors = {{RECT{0, 0, 1920, 1080}, false}, {RECT{1920, 0, 3200, 720}, true}};

TEST_F(QzWinCoreTest, MonitorsAreChosenFromTheDesktopList)
{
    // The screen is set to the box around both monitors. The space below the smaller one belongs
    // to neither.
    qz::headless::SetScreen(3200, 1080, 96);
    qz::headless::SetMonitors(kTwoMonitors);
    struct Row {
        const char* name;
        RECT rect;
        DWORD flags;
        int expected; // index into kTwoMonitors, -1 for none
    };
    // The monitor sharing the largest area wins. In MoreAreaWinsOverTheCentre the first holds 120
    // x 1080 = 129600 pixels and the second 160 x 720 = 115200, although the centre, x = 1940, is
    // on the second. A rectangle without area is treated as a point.
    const Row rows[] = {
        {"InsideTheFirst", {10, 10, 500, 500}, MONITOR_DEFAULTTONULL, 0},
        {"InsideTheSecond", {2000, 10, 2500, 500}, MONITOR_DEFAULTTONULL, 1},
        {"AcrossTheSeamMostlyOnTheSecond", {1800, 100, 2600, 300}, MONITOR_DEFAULTTONULL, 1},
        {"AcrossTheSeamMostlyOnTheFirst", {1000, 100, 2000, 300}, MONITOR_DEFAULTTONULL, 0},
        // Taller than the second monitor: the first holds more of it although its centre is on the second.
        {"MoreAreaWinsOverTheCentre", {1800, 0, 2080, 1080}, MONITOR_DEFAULTTONULL, 0},
        {"APointOnTheSeamBelongsToTheRight", {1920, 0, 1920, 0}, MONITOR_DEFAULTTONULL, 1},
        {"BelowTheSecondNone", {2600, 900, 3000, 1000}, MONITOR_DEFAULTTONULL, -1},
        {"BelowTheSecondNearest", {2600, 900, 3000, 1000}, MONITOR_DEFAULTTONEAREST, 1},
        // 80 pixels right of the first, 180 below the second.
        {"BelowTheSecondNearerTheFirst", {2000, 900, 2500, 1000}, MONITOR_DEFAULTTONEAREST, 0},
        {"LeftOfEverythingNearest", {-900, 100, -500, 300}, MONITOR_DEFAULTTONEAREST, 0},
        {"LeftOfEverythingPrimary", {-900, 100, -500, 300}, MONITOR_DEFAULTTOPRIMARY, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MONITORINFO info;
        const HMONITOR monitor = MonitorFromRect(&row.rect, row.flags);
        if (row.expected < 0) {
            EXPECT_EQ(monitor, nullptr);
            continue;
        }
        ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
        const qz::MonitorArea& expected = kTwoMonitors[static_cast<std::size_t>(row.expected)];
        EXPECT_EQ(info.rcMonitor, expected.rect);
        // No taskbar takes space in this backend, so the work area is the whole monitor.
        EXPECT_EQ(info.rcWork, expected.rect);
        EXPECT_EQ(info.dwFlags, expected.primary ? MONITORINFOF_PRIMARY : 0u);
    }
    // Right and bottom edges are exclusive: x = 1919 is the first monitor's last column and 1920
    // the second's first, and y = 719 is the second's last row.
    EXPECT_EQ(MonitorFromPoint(POINT{1919, 719}, MONITOR_DEFAULTTONULL),
              MonitorFromRect(&rows[0].rect, MONITOR_DEFAULTTONULL));
    EXPECT_EQ(MonitorFromPoint(POINT{1920, 719}, MONITOR_DEFAULTTONULL),
              MonitorFromRect(&rows[1].rect, MONITOR_DEFAULTTONULL));
    // The window runs from 1700 to 2500, with 220 columns on the first monitor and 580 on the
    // second.
    HWND window = Top(1700, 100, 800, 200);
    EXPECT_EQ(MonitorFromWindow(window, MONITOR_DEFAULTTONULL), MonitorFromRect(&rows[1].rect, MONITOR_DEFAULTTONULL));
    // The width is 3200 - 1920 = 1280, not the 3200 given to SetScreen.
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280) << "the screen is the primary monitor";
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 720);
}

TEST_F(QzWinCoreTest, WithoutMonitorsTheScreenIsTheOneMonitor)
{
    struct Row {
        const char* name;
        std::vector<qz::MonitorArea> monitors;
        RECT primary;
    };
    // A monitor with no width or no height is ignored even when flagged primary, and if none is
    // left the screen takes its place. If none is flagged, the first in the list is primary,
    // wherever it lies.
    const Row rows[] = {
        {"NoneReported", {}, {0, 0, 3840, 1080}},
        {"OnlyEmptyOnesReported", {{RECT{0, 0, 0, 1080}, true}, {RECT{10, 10, 500, 10}, false}}, {0, 0, 3840, 1080}},
        {"NoneFlaggedTheFirstIsPrimary",
         {{RECT{1920, 0, 3840, 1080}, false}, {RECT{0, 0, 1920, 1080}, false}},
         {1920, 0, 3840, 1080}},
    };
    qz::headless::SetScreen(3840, 1080, 96);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qz::headless::SetMonitors(row.monitors);
        MONITORINFO info;
        // The point lies outside every monitor, so the answer can only come from the fallback to
        // the primary one.
        ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{-50, -50}, MONITOR_DEFAULTTOPRIMARY), &info));
        EXPECT_EQ(info.rcMonitor, row.primary);
        EXPECT_EQ(info.dwFlags, static_cast<DWORD>(MONITORINFOF_PRIMARY));
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), row.primary.right - row.primary.left);
    }
    qz::headless::SetMonitors({});
    // With the list emptied there is a single monitor, so this handle names none. The call must
    // then fail whether or not it is given somewhere to put the result.
    EXPECT_FALSE(GetMonitorInfoW(reinterpret_cast<HMONITOR>(2), nullptr));
    MONITORINFO info;
    EXPECT_FALSE(GetMonitorInfoW(reinterpret_cast<HMONITOR>(2), &info)) << "a monitor that is gone";
}

TEST_F(QzWinCoreTest, RegisteredMessagesAreStablePerName)
{
    UINT a = RegisterWindowMessageW(L"QzAyscMessageBox");
    // Registered messages start at 0xC000, above the numbers programs choose for themselves from
    // WM_USER on, so the two cannot collide.
    EXPECT_GE(a, 0xC000u);
    EXPECT_EQ(RegisterWindowMessageW(L"QzAyscMessageBox"), a);
    EXPECT_NE(RegisterWindowMessageW(L"Other"), a);
}

} // namespace
