/*
 * Checks how a window's place is saved as a JSON text and restored from it. SavePlacement writes
 * the normal rectangle and the maximised flag; RestorePlacement reads such a text, corrects the
 * rectangle, places the window and picks a show command. A caller that passes a pointer for the
 * command gets it back and shows the window itself; with a null pointer the window is shown at
 * once.
 */
#include "FrameworkTestSupport.h"

#include <climits>
#include <cwchar>
#include <string>

namespace {

using QzWndPlacementTest = FrameworkTest;

// The rectangle the window returns to when it is neither maximised nor minimised, which
// GetWindowRect would not give for a maximised window.
RECT NormalRect(HWND hwnd)
{
    WINDOWPLACEMENT placement;
    GetWindowPlacement(hwnd, &placement);
    return placement.rcNormalPosition;
}

TEST_F(QzWndPlacementTest, SavedTextHoldsTheNormalRectangleAndTheMaximisedFlag)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(10, 20, 300, 200));
    // The sides are edges, not sizes: 10 + 300 = 310 and 20 + 200 = 220. The whole text is
    // compared, so the order of the keys counts here, though not when restoring.
    EXPECT_EQ(wnd.SavePlacement(), L"{\"dims\":{\"b\":220,\"l\":10,\"r\":310,\"t\":20},\"maximized\":false}");
    ShowWindow(wnd.GetHwnd(), SW_SHOWMAXIMIZED);
    // Maximised, the text still holds the rectangle the window comes back to.
    EXPECT_EQ(wnd.SavePlacement(), L"{\"dims\":{\"b\":220,\"l\":10,\"r\":310,\"t\":20},\"maximized\":true}");
}

TEST_F(QzWndPlacementTest, RestoringRefusesTextsWithoutARectangle)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(10, 20, 300, 200, false));
    for (const wchar_t* text : {L"", L"{}", L"[]", L"not json", L"{\"dims\":{}}", L"{\"dims\":5}"}) {
        SCOPED_TRACE(std::string(text, text + std::wcslen(text)));
        // No show command is -1, so finding it again proves that a refused text leaves the
        // caller's variable untouched.
        int showCmd = -1;
        EXPECT_FALSE(wnd.RestorePlacement(text, true, &showCmd));
        EXPECT_EQ(showCmd, -1);
        EXPECT_EQ(NormalRect(wnd.GetHwnd()), (RECT{10, 20, 310, 220}));
    }
}

TEST_F(QzWndPlacementTest, RestoringWidensSmallRectanglesAndChoosesTheShowCommand)
{
    struct Case {
        const char* name;
        const wchar_t* text;
        bool activate;
        RECT expected;
        int showCmd;
    };
    // A side under 100 grows to the right or downwards: 10..20 becomes 10..110. In the last row
    // -500..-450 first becomes -500..-400 and then moves by 500 to 0..100. The maximised flag
    // decides the command before the activate argument, which chooses between SW_SHOW and
    // SW_SHOWNA.
    const Case cases[] = {
        {"small_widened_no_activation", L"{\"dims\":{\"l\":10,\"t\":10,\"r\":20,\"b\":20}}", false, {10, 10, 110, 110},
         SW_SHOWNA},
        {"activated", L"{\"dims\":{\"l\":10,\"t\":10,\"r\":20,\"b\":20}}", true, {10, 10, 110, 110}, SW_SHOW},
        {"maximised_keys_in_any_order", L"{\"maximized\":true,\"dims\":{\"b\":700,\"r\":900,\"t\":100,\"l\":200}}",
         false, {200, 100, 900, 700}, SW_SHOWMAXIMIZED},
        // Off the monitor: widened to 100, then moved back until 100 pixels show.
        {"kept_on_the_monitor", L"{\"dims\":{\"l\":-500,\"t\":50,\"r\":-450,\"b\":150}}", false, {0, 50, 100, 150},
         SW_SHOWNA},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TestWnd wnd;
        ASSERT_TRUE(wnd.MakeTop(0, 0, 300, 200, false));
        int showCmd = -1;
        ASSERT_TRUE(wnd.RestorePlacement(row.text, row.activate, &showCmd));
        EXPECT_EQ(showCmd, row.showCmd);
        RECT rect;
        GetWindowRect(wnd.GetHwnd(), &rect);
        EXPECT_EQ(rect, row.expected);
        EXPECT_FALSE(IsWindowVisible(wnd.GetHwnd())) << "the caller shows it";
    }
}

TEST_F(QzWndPlacementTest, RestoringWithoutAnOutShowsTheWindow)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 300, 200, false));
    ASSERT_TRUE(wnd.RestorePlacement(L"{\"dims\":{\"l\":100,\"t\":100,\"r\":500,\"b\":400}}", true, nullptr));
    EXPECT_TRUE(IsWindowVisible(wnd.GetHwnd()));
}

TEST_F(QzWndPlacementTest, HugeNumbersDoNotOverflow)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(0, 0, 300, 200, false));
    // The left and top edges are at the upper limit and the right edge at the lower one, so both
    // right - left and left + 100 would overflow in 32 bits.
    std::wstring text = L"{\"dims\":{\"l\":" + std::to_wstring(INT_MAX) + L",\"t\":" + std::to_wstring(INT_MAX) +
                        L",\"r\":" + std::to_wstring(INT_MIN) + L",\"b\":0}}";
    int showCmd = -1;
    EXPECT_TRUE(wnd.RestorePlacement(text, false, &showCmd));
    RECT rect;
    GetWindowRect(wnd.GetHwnd(), &rect);
    // Widened without wrapping round, then brought back onto the monitor.
    EXPECT_LE(rect.left, rect.right);
    EXPECT_LE(rect.top, rect.bottom);
    // The exact place is left open; the rectangle has only to be in order and to begin before the
    // far edges of the monitor.
    EXPECT_LT(rect.left, 1920);
    EXPECT_LT(rect.top, 1080);
}

} // namespace
