/*
 * Tests a CMWindow inside an opened scene: mouse and keyboard input, navigation of the viewpoint,
 * cursor regions, conversion between screen and view, resizing, repainting and destruction.
 * Simulated input is queued by qz::headless and reaches the window's handlers through Drain; some
 * tests call a handler directly instead. The handlers collect mouse input in universe->mouse, and
 * Go1 uses it for the next frame and then clears the bits and the wheel total. Arrow keys move the
 * viewpoint at once, dragging moves it during Go1.
 */
#include "MvrFixtures.h"

#include "MViewpoint.h"

#include "AppFolders.h"

#include <cmath>

namespace {

// Position and turn of two viewpoints agree.
void ExpectSamePose(CMViewpoint& actual, CMViewpoint& expected)
{
    CVect3D p, q;
    CVect4D r, s;
    actual.GetPosition(p);
    expected.GetPosition(q);
    actual.GetRotation(r);
    expected.GetRotation(s);
    EXPECT_NEAR(p.x, q.x, 1e-5f);
    EXPECT_NEAR(p.y, q.y, 1e-5f);
    EXPECT_NEAR(p.z, q.z, 1e-5f);
    // The components are compared with their signs, although q and -q would be the same rotation.
    // Both poses must therefore be reached by the same turns from the same start, as the callers
    // here do.
    EXPECT_NEAR(r.x, s.x, 1e-5f);
    EXPECT_NEAR(r.y, s.y, 1e-5f);
    EXPECT_NEAR(r.z, s.z, 1e-5f);
    EXPECT_NEAR(r.w, s.w, 1e-5f);
}

// Opens a fresh scene for each test. `device` and `window` are plain pointers into what the
// universe holds, so they must not be used once it is shut down or reset.
class WindowTest : public UniverseTestBase {
protected:
    void SetUp() override
    {
        UniverseTestBase::SetUp();
        universe = OpenScene(MvrFile(), &device);
        ASSERT_NE(universe->GetWindow(), nullptr);
        window = universe->GetWindow();
    }
    void TearDown() override
    {
        // A test may stop early with Ctrl or Shift still down, so both are let go here before the
        // next one starts.
        qz::headless::PressKey(VK_CONTROL, false);
        qz::headless::PressKey(VK_SHIFT, false);
        universe.reset();
        UniverseTestBase::TearDown();
    }
    // Takes a point of the view's client area to screen coordinates, which is what MoveMouse and
    // the mouse's stored position work with.
    POINT Screen(int x, int y)
    {
        POINT p{x, y};
        window->ClientToScreen(p);
        return p;
    }

    FrameDevice* device = nullptr;
    std::unique_ptr<CMUniverse> universe;
    CMWindow* window = nullptr;
};

TEST_F(WindowTest, ButtonsSetTheirBitsAndCaptureTheMouse)
{
    const POINT p = Screen(30, 40);
    qz::headless::MoveMouse(p.x, p.y);
    qz::headless::PressButton(0, true);
    Drain();
    // The mask looks at the low twelve bits only while the button is down; once it is up again the
    // whole value is compared.
    EXPECT_EQ(universe->mouse.flags & 0xFFF, CMMouse::kLeftPressed);
    EXPECT_EQ(GetCapture(), window->GetHwnd());
    qz::headless::PressButton(0, false);
    Drain();
    // Pressed and released within one frame: both bits for that frame, then nothing.
    EXPECT_EQ(universe->mouse.flags, CMMouse::kLeftPressed | CMMouse::kLeftReleased);
    EXPECT_EQ(GetCapture(), nullptr);
    // The pressed and released bits last for one frame, and Go1 clears them at its end.
    universe->Go1();
    EXPECT_EQ(universe->mouse.flags, 0);

    qz::headless::PressButton(1, true);
    qz::headless::PressButton(1, false);
    qz::headless::PressButton(2, true);
    qz::headless::PressButton(2, false);
    Drain();
    // Bits of different buttons gather in the same flags until the next frame, and a release does
    // not wipe out its press.
    EXPECT_EQ(universe->mouse.flags, CMMouse::kRightPressed | CMMouse::kRightReleased | CMMouse::kMiddlePressed |
                                         CMMouse::kMiddleReleased);
}

TEST_F(WindowTest, WheelNotchesAddUp)
{
    window->OnMouseWheel(-120.0f, 0, 0);
    window->OnMouseWheel(-120.0f, 0, 0);
    EXPECT_EQ(universe->mouse.wheelTotal, -240);
    EXPECT_TRUE(universe->mouse.flags & CMMouse::kWheel);
    // A forged delta saturates instead of overflowing.
    window->OnMouseWheel(1e30f, 0, 0);
    // Two calls are needed to test the sum. If only the delta were limited, -240 + 2147483647
    // would still fit, and the second call would then overflow the total.
    window->OnMouseWheel(1e30f, 0, 0);
    EXPECT_EQ(universe->mouse.wheelTotal, 2147483647);
    universe->Go1();
    EXPECT_EQ(universe->mouse.wheelTotal, 0);
}

TEST_F(WindowTest, InputIsForwardedToTheParentOnlyWhenAsked)
{
    struct Parent : HostWnd {
        int chars = 0;
        int downs = 0;
        void OnChar(UINT, UINT) override { ++chars; }
        void OnLButtonDown(int, int) override { ++downs; }
    };
    Parent parent;
    ASSERT_TRUE(parent.Make());
    CMWindow child(universe.get());
    child.Create(CMWindow::kRecordWindowStyle, 0, 0, 50, 50, parent.GetHwnd());
    child.OnChar('a', 1);
    EXPECT_EQ(parent.chars, 0);
    // The same call as before now reaches the parent too, so the counter stands at 1 and not at 2.
    child.forwardInput = true;
    child.OnChar('b', 1);
    child.OnLButtonDown(1, 1);
    EXPECT_EQ(parent.chars, 1);
    EXPECT_EQ(parent.downs, 1);
    EXPECT_EQ(child.lastKey, 'b');
    // OnLButtonDown captured the mouse and no button release follows in this test, so the capture
    // is given back by hand.
    ReleaseCapture();
}

TEST_F(WindowTest, ArrowKeysFollowTheTableWithCtrlBeforeShift)
{
    struct Row {
        const char* name;
        UINT key;
        bool ctrl;
        bool shift;
        bool turn;
        CVect3D v;
    };
    // `turn` decides how `v` is read: as turns about the view's three axes or as a move along
    // them. The last row holds both keys down and expects the turn that belongs to Ctrl.
    const Row rows[] = {
        {"left", VK_LEFT, false, false, true, {0, -1, 0}},
        {"up", VK_UP, false, false, false, {0, 0, 1}},
        {"right", VK_RIGHT, false, false, true, {0, 1, 0}},
        {"down", VK_DOWN, false, false, false, {0, 0, -1}},
        {"shift left", VK_LEFT, false, true, false, {-1, 0, 0}},
        {"shift up", VK_UP, false, true, false, {0, -1, 0}},
        {"shift down", VK_DOWN, false, true, false, {0, 1, 0}},
        {"ctrl left", VK_LEFT, true, false, true, {0, 0, -1}},
        {"ctrl up", VK_UP, true, false, true, {1, 0, 0}},
        {"ctrl down", VK_DOWN, true, false, true, {-1, 0, 0}},
        {"ctrl and shift right", VK_RIGHT, true, true, true, {0, 0, 1}},
    };
    universe->mouse.moveSpeed = 4.0f;
    universe->mouse.rotateSpeed = 0.5f;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMViewpoint* viewpoint = window->GetViewpoint();
        viewpoint->SetPosition({1, 2, 3});
        viewpoint->SetRotation({0, 0, 0, 1});
        CMViewpoint expected;
        expected.SetPosition({1, 2, 3});
        if (row.turn) {
            // One key press turns by an eighth of a full turn times the rotate speed: 0.7853982 *
            // 0.5 is about 0.393 radians, or 22.5 degrees.
            const float k = 0.7853982f * 0.5f;
            expected.RotateAboutAxis(0, row.v.x * k);
            expected.RotateAboutAxis(1, row.v.y * k);
            expected.RotateAboutAxis(2, row.v.z * k);
        } else {
            // A step is half the move speed, here 4 * 0.5 = 2 units.
            expected.MoveLocal({row.v.x * 2.0f, row.v.y * 2.0f, row.v.z * 2.0f});
        }
        qz::headless::PressKey(VK_CONTROL, row.ctrl);
        qz::headless::PressKey(VK_SHIFT, row.shift);
        // The changed key states have to be delivered before the handler runs, because OnKeyDown
        // is given only the arrow key and must look up Ctrl and Shift itself.
        Drain();
        window->OnKeyDown(row.key, 1);
        EXPECT_EQ(window->lastKey, static_cast<int32_t>(row.key));
        ExpectSamePose(*viewpoint, expected);
        CVect3D p;
        CVect4D r;
        viewpoint->GetPosition(p);
        viewpoint->GetRotation(r);
        // A row whose key does nothing could still match an expected pose that did not change
        // either. This demands that the position or the rotation has left its start.
        EXPECT_FALSE(p.x == 1 && p.y == 2 && p.z == 3 && r.w == 1.0f);
    }
    // Without keyboard navigation the key is kept but nothing moves.
    window->keyboardNavigation = false;
    window->GetViewpoint()->SetPosition({1, 2, 3});
    qz::headless::PressKey(VK_CONTROL, false);
    qz::headless::PressKey(VK_SHIFT, false);
    window->OnKeyDown(VK_UP, 1);
    CVect3D p;
    window->GetViewpoint()->GetPosition(p);
    EXPECT_EQ(p.z, 3.0f);
}

// The test above builds its expected pose with RotateAboutAxis and would not notice a wrong sense
// of turning inside it. Here the results are plain directions worked out without it.
TEST_F(WindowTest, ArrowKeyTurnsGoTheWayWorkedByHand)
{
    struct Row {
        const char* name;
        UINT key;
        bool ctrl;
        CVect3D local;
        CVect3D world;  // where the local point ends up, seen from the viewpoint
    };
    // A rotate speed of 2 makes every turn a quarter turn.
    const Row rows[] = {
        {"right looks along +X", VK_RIGHT, false, {0, 0, 1}, {1, 0, 0}},
        {"left looks along -X", VK_LEFT, false, {0, 0, 1}, {-1, 0, 0}},
        {"ctrl up looks down", VK_UP, true, {0, 0, 1}, {0, -1, 0}},
        {"ctrl down looks up", VK_DOWN, true, {0, 0, 1}, {0, 1, 0}},
        {"ctrl right rolls +X up", VK_RIGHT, true, {1, 0, 0}, {0, 1, 0}},
        {"ctrl left rolls +X down", VK_LEFT, true, {1, 0, 0}, {0, -1, 0}},
    };
    universe->mouse.rotateSpeed = 2.0f;
    qz::headless::PressKey(VK_SHIFT, false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMViewpoint* viewpoint = window->GetViewpoint();
        viewpoint->SetPosition({1, 2, 3});
        viewpoint->SetRotation({0, 0, 0, 1});
        qz::headless::PressKey(VK_CONTROL, row.ctrl);
        Drain();
        window->OnKeyDown(row.key, 1);
        CVect3D tip;
        viewpoint->LocalToWorldPoint(row.local, tip);
        // The viewpoint stands at (1, 2, 3), so its position is taken off to leave the direction
        // alone.
        EXPECT_NEAR(tip.x - 1.0f, row.world.x, 1e-5f);
        EXPECT_NEAR(tip.y - 2.0f, row.world.y, 1e-5f);
        EXPECT_NEAR(tip.z - 3.0f, row.world.z, 1e-5f);
    }
    qz::headless::PressKey(VK_CONTROL, false);
}

TEST_F(WindowTest, DraggingMovesTheViewpointOnlyWithMouseNavigation)
{
    // Bit n stands for button n of PressButton, which lets the loops below test 1 << button.
    enum Buttons { kNone = 0, kLeft = 1, kRight = 2, kMiddle = 4 };
    struct Row {
        const char* name;
        int buttons;
        bool mouseNavigation;
        bool dragNavigation;
        int32_t countdown;
        int32_t storedFlags;
        CVect3D move;  // in units of the half move speed
        CVect3D turn;  // in units of a quarter turn times the rotate speed
    };
    // The pointer sits at (170, 30) of the 200 x 100 view: lx = 0.35, ly = -0.2.
    const float lx = 0.35f, ly = -0.2f;
    // lx is 170 / 200 - 0.5 and ly is 30 / 100 - 0.5. In the first row the move is 0.2 * 2 = 0.4
    // units forward, and the turn about Y is 0.35 * 0.393, about 0.137 radians.
    const Row rows[] = {
        {"left drag moves along the view and turns about its vertical", kLeft, true, true, 0, 0, {0, 0, -ly},
         {0, lx, 0}},
        {"right drag moves across the view", kRight, true, true, 0, 0, {lx, ly, 0}, {}},
        {"both buttons turn about the view's x and z", kLeft | kRight, true, true, 0, 0, {}, {-ly, 0, lx}},
        {"middle drag does nothing", kMiddle, true, true, 0, 0, {}, {}},
        {"no mouse navigation", kLeft, false, true, 0, 0, {}, {}},
        {"no drag navigation", kLeft, true, false, 0, 0, {}, {}},
        {"no button, no countdown", kNone, true, true, 0, 0, {}, {}},
        // The frame counts 2 down to 1 before the poll: the stored flags and position drive it.
        {"countdown with stored right button", kNone, true, true, 2, CMMouse::kRightHeld, {lx, ly, 0}, {}},
    };
    CMMouse& mouse = universe->mouse;
    mouse.moveSpeed = 4.0f;
    mouse.rotateSpeed = 0.5f;
    const float moveUnit = 0.5f * 4.0f;
    const float turnUnit = 0.7853982f * 0.5f;
    const POINT pointer = Screen(170, 30);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMViewpoint* viewpoint = window->GetViewpoint();
        viewpoint->SetPosition({1, 2, 3});
        viewpoint->SetRotation({0, 0, 0, 1});
        CMViewpoint expected;
        expected.SetPosition({1, 2, 3});
        // The move comes before the turns because MoveLocal follows the current rotation; after a
        // turn the same move would lead elsewhere. The turns keep the order X, Y, Z, which matters
        // in the row with both buttons, where two of them are not zero.
        expected.MoveLocal({row.move.x * moveUnit, row.move.y * moveUnit, row.move.z * moveUnit});
        expected.RotateAboutAxis(0, row.turn.x * turnUnit);
        expected.RotateAboutAxis(1, row.turn.y * turnUnit);
        expected.RotateAboutAxis(2, row.turn.z * turnUnit);

        window->mouseNavigation = row.mouseNavigation;
        mouse.dragNavigation = row.dragNavigation;
        mouse.redrawCountdown = row.countdown;
        mouse.storedFlags = row.storedFlags;
        mouse.storedPosition = CVect2D{static_cast<float>(pointer.x), static_cast<float>(pointer.y)};
        // With a countdown the pointer itself is elsewhere: only the stored position counts.
        const POINT current = row.countdown ? Screen(20, 90) : pointer;
        qz::headless::MoveMouse(current.x, current.y);
        for (int button = 0; button < 3; ++button) {
            if (row.buttons & (1 << button))
                qz::headless::PressButton(button, true);
        }
        // The presses must have arrived before Go1, since the viewpoint is moved by the frame and
        // not by the button message.
        Drain();
        universe->Go1();
        for (int button = 0; button < 3; ++button) {
            if (row.buttons & (1 << button))
                qz::headless::PressButton(button, false);
        }
        Drain();
        mouse.redrawCountdown = 0;

        ExpectSamePose(*viewpoint, expected);
    }
}

TEST_F(WindowTest, CursorRegionsSplitAt46And54Percent)
{
    struct Row {
        float fx, fy;
        int row, column;
    };
    // The limits themselves belong to the centre: 0.46 and 0.54 give 0, while 0.4599 gives -1 and
    // 0.5401 gives 1. The horizontal fraction chooses the column and the vertical one the row.
    const Row rows[] = {
        {0.46f, 0.46f, 0, 0}, {0.54f, 0.54f, 0, 0}, {0.4599f, 0.5f, 0, -1}, {0.5401f, 0.5f, 0, 1},
        {0.5f, 0.4599f, -1, 0}, {0.5f, 0.5401f, 1, 0}, {0.0f, 0.0f, -1, -1}, {1.0f, 1.0f, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fx * 10000 + r.fy);
        // 9 is no valid region, so a result that was never written shows up.
        int row = 9, column = 9;
        RegionOfPoint(r.fx, r.fy, row, column);
        EXPECT_EQ(row, r.row);
        EXPECT_EQ(column, r.column);
    }
    // The corner file cursor differs from the arrow of the centre.
    RECT rect;
    window->GetWindowRect(rect);
    qz::headless::MoveMouse(rect.left + 1, rect.top + 1);
    HCURSOR corner = window->GetRegionCursor();
    qz::headless::MoveMouse((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    HCURSOR centre = window->GetRegionCursor();
    EXPECT_EQ(centre, LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_NE(corner, nullptr);
    EXPECT_NE(corner, centre);
    window->regionCursors = false;
    // The pointer goes back to the corner first. At the centre the arrow would appear anyway and
    // prove nothing about the switch.
    qz::headless::MoveMouse(rect.left + 1, rect.top + 1);
    EXPECT_EQ(window->GetRegionCursor(), centre);
}

TEST_F(WindowTest, ScreenToViewAndProjection)
{
    // The device's viewport is the 200 x 100 client area.
    const POINT centre = Screen(100, 50);
    float v[2] = {static_cast<float>(centre.x), static_cast<float>(centre.y)};
    window->ScreenToView(v);
    EXPECT_FLOAT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[1], 0.0f);
    const POINT corner = Screen(200, 100);
    float w[2] = {static_cast<float>(corner.x), static_cast<float>(corner.y)};
    window->ScreenToView(w);
    // Both axes are divided by the width, which keeps the scale equal: (200 - 100) / 200 is 0.5
    // and (100 - 50) / 200 is 0.25.
    EXPECT_FLOAT_EQ(w[0], 0.5f);
    EXPECT_FLOAT_EQ(w[1], 0.25f);

    // The viewpoint is at (0, 0, -200) looking along +Z.
    float s[2];
    EXPECT_FALSE(window->ProjectToScreen({0, 0, -300}, s));
    // This point lies in front of the viewpoint, but by only 0.001, and is refused like the one
    // behind it.
    EXPECT_FALSE(window->ProjectToScreen({0, 0, -199.999f}, s));
    ASSERT_TRUE(window->ProjectToScreen({0, 0, 0}, s));
    // The origin lies straight ahead, so it lands in the middle of the view. The result is in
    // pixels of the client area, not of the screen.
    EXPECT_NEAR(s[0], 100.0f, 1e-3f);
    EXPECT_NEAR(s[1], 50.0f, 1e-3f);
    // A point on the near plane's ray comes back to where it was cast.
    CVect3D point;
    ASSERT_TRUE(window->ViewToRay(150.0f, 20.0f, point, true));
    ASSERT_TRUE(window->ProjectToScreen(point, s));
    EXPECT_NEAR(s[0], 150.0f, 1e-2f);
    EXPECT_NEAR(s[1], 20.0f, 1e-2f);
}

TEST_F(WindowTest, ResizingSizesTheDeviceAndWakesTheLoop)
{
    MSG msg;
    // Messages left over from opening the scene are thrown away, so that an old timer message
    // cannot be taken for the one expected below.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    IdleWakeFlag = false;
    window->Move(0, 0, 320, 240);
    Drain();
    RECT client;
    window->GetClientRect(client);
    EXPECT_EQ(device->GetWidth(), client.right - client.left);
    EXPECT_EQ(device->GetHeight(), client.bottom - client.top);
    EXPECT_EQ(device->GetWidth(), 320);
    EXPECT_TRUE(IdleWakeFlag);
    IdleWakeFlag = false;
    // OnSize is called directly and the queue is then searched without dispatching, to catch the
    // wake-up itself: a WM_TIMER that belongs to no window.
    window->OnSize(10, 10);
    bool timer = false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        timer = timer || (msg.message == WM_TIMER && msg.hwnd == nullptr);
    EXPECT_TRUE(timer);
    EXPECT_TRUE(IdleWakeFlag);
}

TEST_F(WindowTest, AnExposeAsksForOneFrame)
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    // This uses up any frame still asked for since the scene was opened. False means that the loop
    // has nothing more to draw, so the count taken next is a steady base.
    ASSERT_FALSE(universe->Go1());
    const int framesBefore = device->Count("BeginFrame");
    IdleWakeFlag = false;

    // A burst of exposes, some of them after the view's paint was dispatched: one wake.
    int paints = 0;
    int wakes = 0;
    auto dispatch = [&] {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            paints += msg.message == WM_PAINT && msg.hwnd == window->GetHwnd();
            wakes += msg.message == WM_TIMER && !msg.hwnd;
            // Dispatching is what ends this loop: in Win32 a WM_PAINT comes back from PeekMessageW
            // until the window has been painted.
            DispatchMessageW(&msg);
        }
    };
    const RECT parts[] = {{0, 0, 10, 10}, {50, 20, 90, 60}, {5, 5, 200, 100}};
    for (const RECT& part : parts)
        InvalidateRect(window->GetHwnd(), &part, FALSE);
    dispatch();
    InvalidateRect(window->GetHwnd(), nullptr, FALSE);
    dispatch();
    // The three parts merge into one paint and the later expose makes the second. The second
    // causes no wake, because a frame is already asked for and has not been drawn yet.
    EXPECT_EQ(paints, 2);
    EXPECT_EQ(wakes, 1);
    // A paint by itself starts no idle phase; the flag makes the loop draw.
    EXPECT_TRUE(IdleWakeFlag);
    EXPECT_TRUE(universe->IsFrameRequested());

    // One frame, and none after it.
    IdleWakeFlag = false;
    // Drawing the frame also clears the request, which is what allows the next expose to wake the
    // loop again.
    EXPECT_FALSE(universe->Go1());
    EXPECT_EQ(device->Count("BeginFrame"), framesBefore + 1);
    EXPECT_FALSE(universe->IsFrameRequested());

    // The next expose asks again.
    InvalidateRect(window->GetHwnd(), nullptr, FALSE);
    dispatch();
    EXPECT_TRUE(IdleWakeFlag);
    // `wakes` has been counting since the start of the test, so 2 means one more than after the
    // burst.
    EXPECT_EQ(wakes, 2);
}

TEST_F(WindowTest, StatisticsKeepTwoDecimals)
{
    window->SetStatistic("FPS", 59.996);
    window->SetStatistic("FPS", 12.345);
    // The second value replaces the first under the same name, and it is rounded rather than cut
    // off: 12.345 becomes 12.35.
    EXPECT_EQ(window->Statistics().at("FPS"), "12.35");
    EXPECT_EQ(window->Statistics().size(), 1u);
}

TEST_F(WindowTest, DestroyingTheWindowShutsTheUniverseDown)
{
    // The window is destroyed from outside, without a call to Shutdown. From here on the fixture's
    // `window` must not be used, so the checks ask the universe instead.
    DestroyWindow(window->GetHwnd());
    EXPECT_FALSE(universe->IsInitialised());
    EXPECT_EQ(universe->GetWindow(), nullptr);
}

} // namespace
