/*
 * Checks where windows are put and how sizes are computed: keeping a rectangle on a monitor,
 * centring, scaling by DPI and passing size limits from a child to its parents. The headless
 * desktop supplies the screen, the monitors and the DPI, so the expected numbers follow from the
 * set-up at the top of each test. Rectangles and sizes are changed in place by the calls under
 * test, so the tables keep the input and the expected result apart. The nominal frame of a
 * top-level window, 8 pixels left, right and below and 31 above, enters several of the sums.
 */
#include "FrameworkTestSupport.h"

#include "QzWnd.h"

#include "QzDesktop.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

class QzWndGeometryTest : public FrameworkTest {};

// Spells out the four sides, both to name the table row in a trace and to show the actual result
// when a comparison fails.
testing::Message Describe(const RECT& r)
{
    return testing::Message() << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

TEST(KeepRectInAreaTest, MovesWithoutResizing)
{
    struct Case {
        RECT area;
        RECT rect;
        RECT expected;
    };
    const RECT screen{0, 0, 1920, 1080};
    // At least 100 pixels must stay inside at the left, right and top, and the top edge must lie
    // at least 200 above the bottom. In the first row the right edge -450 has to reach 100, so the
    // rectangle moves by 550 to 50..100. In the fourth the bottom -50 first moves down to 100,
    // which leaves the top at -150; the top test then moves it to 0 and the bottom to 250.
    static const Case kCases[] = {
        {screen, {-500, 50, -450, 150}, {50, 50, 100, 150}},
        {screen, {1850, 1000, 2250, 1300}, {1820, 880, 2220, 1180}},
        {screen, {100, 100, 500, 400}, {100, 100, 500, 400}},
        {screen, {100, -300, 500, -50}, {100, 0, 500, 250}},
        {screen, {100, -50, 500, 300}, {100, 0, 500, 350}},
        // The top test sees the move down that the bottom test made.
        {screen, {100, -50, 500, 20}, {100, 30, 500, 100}},
        // Exactly at the limits: 100 pixels inside, the top 200 above the bottom.
        {screen, {-300, 200, 100, 400}, {-300, 200, 100, 400}},
        {screen, {1820, 880, 2300, 1200}, {1820, 880, 2300, 1200}},
        {screen, {1821, 881, 2301, 1201}, {1820, 880, 2300, 1200}},
        // A second monitor to the right.
        {{1920, 0, 3840, 1080}, {0, 0, 400, 300}, {1620, 0, 2020, 300}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(Describe(c.rect));
        RECT r = c.rect;
        bool changed = QzWnd::KeepRectInArea(c.area, r);
        EXPECT_EQ(r, c.expected) << Describe(r);
        // The return value tells whether the rectangle was moved, so it must be false in the rows
        // where input and expected result are equal.
        EXPECT_EQ(changed, !(c.rect == c.expected));
    }
}

TEST_F(QzWndGeometryTest, KeepRectOnMonitorUsesTheWholeMonitor)
{
    // Panels take 200 pixels on the left and 40 at the bottom: the rule ignores them.
    qz::headless::SetMonitors({{RECT{0, 0, 1920, 1080}, true, RECT{200, 0, 1920, 1040}}});
    MONITORINFO info;
    // Guards the test itself: if the work area equalled the monitor, the checks below would pass
    // whichever of the two the rule used.
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{500, 500}, MONITOR_DEFAULTTONULL), &info));
    ASSERT_EQ(info.rcWork, (RECT{200, 0, 1920, 1040})) << "the work area must differ from the monitor";
    // Measured from the monitor's left edge, the right side must reach 100. Measured from the work
    // area, which begins at 200, it would have to reach 300 and the left side would end up at 250.
    RECT r{-500, 50, -450, 150};
    EXPECT_TRUE(QzWnd::KeepRectOnMonitor(r));
    EXPECT_EQ(r, (RECT{50, 50, 100, 150})) << Describe(r);
    // The lowest top is 1080 - 200 = 880; the work area's bottom of 1040 would give 840.
    RECT low{100, 900, 500, 1000};
    EXPECT_TRUE(QzWnd::KeepRectOnMonitor(low));
    EXPECT_EQ(low, (RECT{100, 880, 500, 980})) << Describe(low);
    RECT inside{10, 10, 200, 200};
    EXPECT_FALSE(QzWnd::KeepRectOnMonitor(inside));
}

TEST_F(QzWndGeometryTest, CenterOnTheScreenAndKeepOnIt)
{
    struct Case {
        int width;
        int height;
        POINT expected;
    };
    // An odd remainder is halved downwards: (1920 - 601) / 2 gives 659. A window larger than the
    // screen is not centred but lined up with the right or bottom edge, so a width of 2000 starts
    // at 1920 - 2000 = -80 and not at -40.
    static const Case kCases[] = {
        {600, 400, {660, 340}},
        {601, 401, {659, 339}},
        {2000, 400, {-80, 340}},
        {600, 1200, {660, -120}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        TestWnd wnd;
        ASSERT_TRUE(wnd.MakeTop(5, 5, c.width, c.height));
        wnd.Center();
        RECT r;
        wnd.GetWindowRect(r);
        EXPECT_EQ(r, (RECT{c.expected.x, c.expected.y, c.expected.x + c.width, c.expected.y + c.height})) << Describe(r);
    }
}

TEST_F(QzWndGeometryTest, PlacementStaysOnOneMonitor)
{
    // A 1920 x 1080 monitor with a 1280 x 720 one to its right, top edges aligned.
    const RECT left{0, 0, 1920, 1080};
    // Below y = 720 this monitor has ended while the left one goes on, so a point such as (2200,
    // 750) is on the screen but on neither monitor. Some rows depend on that gap.
    const RECT right{1920, 0, 3200, 720};
    const std::vector<qz::MonitorArea> leftPrimary = {{left, true}, {right, false}};
    const std::vector<qz::MonitorArea> rightPrimary = {{left, false}, {right, true}};
    enum class Op { Center, Keep };
    struct Row {
        const char* name;
        std::vector<qz::MonitorArea> monitors;
        Op op;
        RECT start;
        RECT expected;
    };
    // The second row has its centre at (2300, 300), on the right monitor: 1920 + (1280 - 600) / 2
    // = 2260 across and (720 - 400) / 2 = 160 down. The fifth has its centre at (1940, 715), just
    // on that monitor, so the top may be no lower than 720 - 200 = 520. The seventh has its centre
    // at (2200, 750), on neither, and the primary decides.
    const Row rows[] = {
        {"CentredOnTheFirst", leftPrimary, Op::Center, {5, 5, 605, 405}, {660, 340, 1260, 740}},
        {"CentredOnTheSecond", leftPrimary, Op::Center, {2000, 100, 2600, 500}, {2260, 160, 2860, 560}},
        // Wider than its monitor: the right-edge rule wins, as on a single screen.
        {"TooWideForTheSecond", leftPrimary, Op::Center, {2000, 100, 3400, 300}, {1800, 260, 3200, 460}},
        {"OffEveryMonitorCentredOnThePrimary", rightPrimary, Op::Center, {-2000, -900, -1400, -500},
         {2260, 160, 2860, 560}},
        // The monitor is the one under the centre, however much of the rectangle another holds.
        {"MostlyOnTheFirstKeptOnTheSecondUnderItsCentre", leftPrimary, Op::Keep, {1800, 530, 2080, 900},
         {1800, 520, 2080, 890}},
        {"MostlyOnTheSecondCentreOnNeitherKeptOnThePrimary", leftPrimary, Op::Keep, {1800, 600, 2600, 900},
         {1800, 600, 2600, 900}},
        {"CentreOnNeitherKeptOnTheSecondAsPrimary", rightPrimary, Op::Keep, {1800, 600, 2600, 900},
         {1800, 520, 2600, 820}},
        {"OffEveryMonitorKeptOnThePrimary", rightPrimary, Op::Keep, {-900, 100, -500, 400}, {1620, 100, 2020, 400}},
        // Without monitors the whole screen is the one monitor.
        {"NoMonitorsCentredOnTheScreen", {}, Op::Center, {2000, 100, 2600, 500}, {1300, 340, 1900, 740}},
        {"NoMonitorsKeptOnTheScreen", {}, Op::Keep, {1800, 600, 2600, 900}, {1800, 600, 2600, 900}},
    };
    // The screen spans both monitors; the rows without monitors are measured against it, so 600
    // pixels centre at (3200 - 600) / 2 = 1300.
    qz::headless::SetScreen(3200, 1080, 96);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qz::headless::SetMonitors(row.monitors);
        RECT r = row.start;
        if (row.op == Op::Keep) {
            EXPECT_EQ(QzWnd::KeepRectOnMonitor(r), !(row.start == row.expected));
        } else {
            TestWnd wnd;
            // The window is created at the start rectangle because Center picks the monitor from
            // where the window stands.
            ASSERT_TRUE(wnd.MakeTop(row.start.left, row.start.top, row.start.right - row.start.left,
                                    row.start.bottom - row.start.top));
            wnd.Center();
            wnd.GetWindowRect(r);
        }
        EXPECT_EQ(r, row.expected) << Describe(r);
    }
}

TEST_F(QzWndGeometryTest, CenterOverTheParent)
{
    TestWnd owner;
    ASSERT_TRUE(owner.MakeTop(100, 100, 616, 439)); // client 600 x 400
    TestWnd child;
    ASSERT_TRUE(child.MakeChild(owner, 0, 0, 200, 100));
    child.Center();
    RECT r;
    child.GetWindowRect(r);
    // GetWindowRect gives screen coordinates, so the rectangle is brought into the owner's client
    // area before it is compared: (600 - 200) / 2 = 200 and (400 - 100) / 2 = 150.
    owner.ScreenToClientRect(r);
    EXPECT_EQ(r, (RECT{200, 150, 400, 250})) << "a child centres in the parent's client area";

    TestWnd owned;
    // A popup's parent argument names its owner, not a parent. It is centred over the whole frame
    // of 616 x 439: 100 + (616 - 216) / 2 = 300 and 100 + (439 - 139) / 2 = 250.
    ASSERT_TRUE(owned.Create(0, WS_POPUP, "owned", 0, 0, 216, 139, owner.GetHwnd()));
    owned.Center();
    owned.GetWindowRect(r);
    EXPECT_EQ(r, (RECT{300, 250, 516, 389})) << "an owned window centres over the owner's frame";
}

TEST_F(QzWndGeometryTest, ScalingFollowsTheTopLevelDpi)
{
    // Against the nominal 96 DPI this is a factor of 1.5.
    qz::headless::SetScreen(1920, 1080, 144);
    TestWnd top, child;
    ASSERT_TRUE(top.MakeTop(0, 0, 400, 300));
    ASSERT_TRUE(child.MakeChild(top, 0, 0, 100, 100));
    EXPECT_EQ(top.Dpi(), 144);
    EXPECT_EQ(child.Dpi(), 96) << "the DPI is kept by the top-level window";

    const LONG big = std::numeric_limits<LONG>::max();
    struct Case {
        LONG value;
        LONG scaled;
        LONG unscaled;
    };
    // Results are cut towards zero: 1 scales to 1, -1 to -1 and not to -2, and 100 unscales to 66.
    // The largest LONG stays at the limit when scaled instead of wrapping round. Unscaling it fits
    // in the result, but the product with 96 on the way needs more than 32 bits.
    static const Case kCases[] = {
        {100, 150, 66}, {150, 225, 100}, {0, 0, 0}, {1, 1, 0}, {-1, -1, 0}, {-100, -150, -66}, {big, big, 1431655764},
    };
    // The child's own DPI is 96, yet it must give the same numbers as its parent, because scaling
    // asks the top-level window.
    for (TestWnd* w : {&top, &child}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << (w == &top ? "top " : "child ") << c.value);
            RECT r{c.value, c.value, c.value, c.value};
            w->ScaleRectForDpi(r);
            EXPECT_EQ(r, (RECT{c.scaled, c.scaled, c.scaled, c.scaled}));
            SIZE s{c.value, c.value};
            w->UnscaleSizeForDpi(s);
            EXPECT_EQ(s.cx, c.unscaled);
            EXPECT_EQ(s.cy, c.unscaled);
        }
    }
    // The two sides differ here, so a mix-up of width and height would show, which the equal
    // values of the table cannot reveal.
    SIZE s{100, 150};
    top.ScaleSizeForDpi(s);
    EXPECT_EQ(s.cx, 150);
    EXPECT_EQ(s.cy, 225);
    RECT r{150, 300, 450, 600};
    child.UnscaleRectForDpi(r);
    EXPECT_EQ(r, (RECT{100, 200, 300, 400}));
}

TEST_F(QzWndGeometryTest, AnUnmeasurableDpiLeavesValuesAsTheyAre)
{
    // A DPI of 0 stands for a failed measurement. The window keeps the 0 and scaling does nothing,
    // while GetTopLevelDpi answers 96, so a caller that calculates with it never meets a zero.
    qz::headless::SetScreen(1920, 1080, 0);
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 400, 300));
    EXPECT_EQ(wnd.Dpi(), 0);
    RECT r{100, 150, -7, 33};
    wnd.ScaleRectForDpi(r);
    EXPECT_EQ(r, (RECT{100, 150, -7, 33}));
    wnd.UnscaleRectForDpi(r);
    EXPECT_EQ(r, (RECT{100, 150, -7, 33}));
    EXPECT_EQ(QzWnd::GetTopLevelDpi(&wnd), 96);
}

TEST_F(QzWndGeometryTest, TrackSizesOfAChildClimbToItsParents)
{
    TestWnd top, middle, inner;
    ASSERT_TRUE(top.MakeTop(0, 0, 800, 600));
    ASSERT_TRUE(middle.MakeChild(top, 0, 0, 600, 400));
    ASSERT_TRUE(inner.MakeChild(middle, 0, 0, 300, 200));

    // The limit set on the innermost window passes through the middle one to the top. As the width
    // is zero, the height arrives there as 300, without the 39 pixels of the frame.
    inner.SetMinClientSize(SIZE{0, 300});
    EXPECT_EQ(middle.GetMinTrackSize().cx, 0);
    EXPECT_EQ(middle.GetMinTrackSize().cy, 300) << "no frame is added to a size with a zero side";
    EXPECT_EQ(top.GetMinTrackSize().cy, 300);

    // The middle child has no frame; the top-level one adds 8 + 8 across and 31 + 8 down.
    inner.SetMinClientSize(SIZE{200, 100});
    EXPECT_EQ(inner.GetMinTrackSize().cx, 200);
    EXPECT_EQ(middle.GetMinTrackSize().cx, 200);
    // 200 + 16 = 216 across and 100 + 39 = 139 down: the frame is added where the size passes from
    // the middle child to the top-level window.
    EXPECT_EQ(top.GetMinTrackSize().cx, 216);
    EXPECT_EQ(top.GetMinTrackSize().cy, 139);

    inner.SetMaxClientSize(SIZE{1000, 700});
    EXPECT_EQ(top.GetMaxTrackSize().cx, 1016);
    EXPECT_EQ(top.GetMaxTrackSize().cy, 739);
    EXPECT_EQ(top.GetMinTrackSize().cx, 216) << "the minimum is left alone";

    // The client rectangle grows outwards by the frame, so the result begins at negative
    // coordinates: 300 + 8 = 308 and 200 + 8 = 208 on the far sides.
    RECT window = top.CalcWindowSize(RECT{0, 0, 300, 200});
    EXPECT_EQ(window, (RECT{-8, -31, 308, 208}));
}

} // namespace
