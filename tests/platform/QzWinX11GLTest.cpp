// Real X windows under the display the test command provides (Xvfb), driven with xdotool.
#include "QzDesktop.h"
#include "QzGL.h"
#include "QzWin.h"

#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Shared by every window of the test class, in arrival order. Creating a window adds entries too,
// so a test clears the list right before the action it wants to judge.
std::vector<Seen> g_seen;

// Logs the message before DefWindowProcW handles it, so messages sent by that default handling
// come after their cause in g_seen.
LRESULT RecordProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    g_seen.push_back(Seen{hwnd, message, wParam, lParam});
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Runs a command through the shell and returns what it prints on standard output. The exit status
// is dropped, and a pipe that cannot be opened gives an empty string, so callers have to tell a
// failure by the text: an empty window id, or a geometry that is not found in it.
std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    // The ids go into the middle of later commands; a newline left at the end would cut " 30 40
    // click 1" off into a command of its own.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

class QzWinX11GLTest : public testing::Test {
protected:
    // Runs once before the first test. An early return leaves s_ready false, which makes SetUp
    // skip the tests instead of failing them. The window class is registered only here, so it has
    // to outlive the reset that TearDown does between tests.
    static void SetUpTestSuite()
    {
        if (!std::getenv("DISPLAY") || std::system("command -v xdotool >/dev/null 2>&1") != 0)
            return;
        s_ready = qz::InitWindowing(qz::WindowingBackend::X11) && qz::IsWindowingAvailable();
        WNDCLASSEXW wc;
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = RecordProc;
        wc.lpszClassName = L"X11Test";
        RegisterClassExW(&wc);
    }

    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown still runs, which is why it
        // checks s_ready again.
        if (!s_ready)
            GTEST_SKIP() << "needs an X display and xdotool";
        g_seen.clear();
    }

    void TearDown() override
    {
        if (s_ready)
            qz::ResetWindowingForTests();
    }

    // Pumps messages for a while, dispatching them.
    void Pump(int ms)
    {
        // The full time is spent even when the queue is empty at first, since input from xdotool
        // comes by way of the X server and may arrive late. A change of the system time does not
        // affect the steady clock.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        MSG msg;
        while (std::chrono::steady_clock::now() < end) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                // Makes WM_CHAR out of a key press; without it the key test would see only
                // WM_KEYDOWN and WM_KEYUP.
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits, through --sync, until a visible window has exactly this title; the anchors keep a
    // longer title from matching. Nothing is pumped during the wait, so callers pump first to let
    // the window appear, and a hidden window cannot be looked up this way.
    std::string WindowId(const std::string& title)
    {
        return Shell("xdotool search --sync --onlyvisible --name '^" + title + "$' | head -n 1");
    }

    // Searches from the newest entry back and returns null when none fits. The pointer leads into
    // g_seen, so it is valid only until the next message is recorded or the list is cleared.
    const Seen* Last(UINT message, HWND hwnd)
    {
        for (auto it = g_seen.rbegin(); it != g_seen.rend(); ++it) {
            if (it->message == message && it->hwnd == hwnd)
                return &*it;
        }
        return nullptr;
    }

    static bool s_ready;
};

bool QzWinX11GLTest::s_ready = false;

TEST_F(QzWinX11GLTest, MouseAndKeysArriveInClientCoordinates)
{
    HWND top = CreateWindowExW(0, L"X11Test", L"qz-x11-input", WS_CAPTION | WS_THICKFRAME | WS_VISIBLE, 100, 100, 416,
                               339, nullptr, nullptr, nullptr, nullptr);
    // Covers x 200 to 299 and y 100 to 179 of the parent's client area, so the click at (30, 40)
    // misses it and the one at (210, 115) hits it.
    HWND child = CreateWindowExW(0, L"X11Test", L"", WS_CHILD | WS_VISIBLE, 200, 100, 100, 80, top, nullptr, nullptr,
                                 nullptr);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(child, nullptr);
    Pump(200);
    std::string id = WindowId("qz-x11-input");
    ASSERT_FALSE(id.empty());

    g_seen.clear();
    Shell("xdotool mousemove --window " + id + " 30 40 click 1");
    Pump(300);
    const Seen* down = Last(WM_LBUTTONDOWN, top);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(GET_X_LPARAM(down->lParam), 30);
    EXPECT_EQ(GET_Y_LPARAM(down->lParam), 40);
    EXPECT_NE(Last(WM_LBUTTONUP, top), nullptr);

    // The child sits at (200, 100) of the client area.
    g_seen.clear();
    // X button 3 is the right one. The position is relative to the parent, and the child must see
    // it less its own offset: 210 - 200 = 10 and 115 - 100 = 15.
    Shell("xdotool mousemove --window " + id + " 210 115 click 3");
    Pump(300);
    const Seen* right = Last(WM_RBUTTONDOWN, child);
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(GET_X_LPARAM(right->lParam), 10);
    EXPECT_EQ(GET_Y_LPARAM(right->lParam), 15);

    // A drag with the button held: moves carry MK_LBUTTON.
    g_seen.clear();
    Shell("xdotool mousemove --window " + id + " 20 20 mousedown 1 mousemove --window " + id +
        " 60 70 mouseup 1");
    Pump(300);
    bool dragged = false;
    for (const Seen& s : g_seen)
        dragged = dragged || (s.message == WM_MOUSEMOVE && (s.wParam & MK_LBUTTON) && GET_X_LPARAM(s.lParam) == 60 &&
                              GET_Y_LPARAM(s.lParam) == 70);
    EXPECT_TRUE(dragged);

    // Wheel: buttons 4 and 5, to the focus window, in screen coordinates.
    SetFocus(top);
    g_seen.clear();
    Shell("xdotool mousemove --window " + id + " 50 60 click 4 click 5");
    Pump(300);
    std::vector<int> deltas;
    // Wheel messages of all windows are counted, so one delivered twice, or to the child as well,
    // would make the list longer than two.
    for (const Seen& s : g_seen) {
        if (s.message == WM_MOUSEWHEEL)
            deltas.push_back(GET_WHEEL_DELTA_WPARAM(s.wParam));
    }
    EXPECT_EQ(deltas, (std::vector<int>{120, -120}));
    POINT origin{0, 0};
    ClientToScreen(top, &origin);
    const Seen* wheel = Last(WM_MOUSEWHEEL, top);
    ASSERT_NE(wheel, nullptr);
    EXPECT_EQ(GET_X_LPARAM(wheel->lParam), origin.x + 50);
    EXPECT_EQ(GET_Y_LPARAM(wheel->lParam), origin.y + 60);

    g_seen.clear();
    Shell("xdotool key --window " + id + " a Left");
    Pump(300);
    std::vector<std::pair<UINT, WPARAM>> keys;
    // Compared as one ordered list: the letter gives the virtual key 'A' in the key messages but
    // the typed 'a' in WM_CHAR between them, while Left has no character and gives only down and
    // up.
    for (const Seen& s : g_seen) {
        if (s.message == WM_KEYDOWN || s.message == WM_CHAR || s.message == WM_KEYUP)
            keys.push_back({s.message, s.wParam});
    }
    EXPECT_EQ(keys, (std::vector<std::pair<UINT, WPARAM>>{{WM_KEYDOWN, 'A'},
                                                          {WM_CHAR, 'a'},
                                                          {WM_KEYUP, 'A'},
                                                          {WM_KEYDOWN, VK_LEFT},
                                                          {WM_KEYUP, VK_LEFT}}));
}

TEST_F(QzWinX11GLTest, MovingAndResizingFollowTheCore)
{
    // The caption frame takes 1 pixel at the left, right and bottom and 24 at the top. The client
    // area thus starts at (300 + 1, 200 + 24) and measures 202 - 2 by 125 - 25, which is 200x100.
    HWND top = CreateWindowExW(0, L"X11Test", L"qz-x11-geometry", WS_CAPTION | WS_VISIBLE, 300, 200, 202, 125,
                               nullptr, nullptr, nullptr, nullptr);
    Pump(200);
    std::string id = WindowId("qz-x11-geometry");
    ASSERT_FALSE(id.empty());
    // Without a window manager the client area lands exactly where it was asked for.
    std::string geometry = Shell("xdotool getwindowgeometry " + id);
    EXPECT_NE(geometry.find("Position: 301,224"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 200x100"), std::string::npos) << geometry;

    MoveWindow(top, 50, 60, 402, 325, TRUE);
    Pump(200);
    geometry = Shell("xdotool getwindowgeometry " + id);
    EXPECT_NE(geometry.find("Position: 51,84"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 400x300"), std::string::npos) << geometry;

    // Resized from outside (as a user would through the window manager).
    g_seen.clear();
    // Acts on the X window, so the size is that of the client area: WM_SIZE and GetClientRect must
    // both report 320x240 with no frame taken off.
    Shell("xdotool windowsize " + id + " 320 240");
    Pump(300);
    const Seen* size = Last(WM_SIZE, top);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->lParam, MAKELPARAM(320, 240));
    RECT client;
    GetClientRect(top, &client);
    EXPECT_EQ(client, (RECT{0, 0, 320, 240}));
}

// Another client destroys the window, as a tool or a window manager that goes away would.
void DestroyFromAnotherClient(const std::string& id)
{
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XDestroyWindow(other, static_cast<::Window>(std::stoul(id)));
    XSync(other, False);
    XCloseDisplay(other);
}

TEST_F(QzWinX11GLTest, AWindowDestroyedByAnotherClientIsDestroyed)
{
    HWND top = CreateWindowExW(0, L"X11Test", L"qz-x11-destroyed", WS_CAPTION | WS_VISIBLE, 100, 100, 216, 139,
                               nullptr, nullptr, nullptr, nullptr);
    HWND child = CreateWindowExW(0, L"X11Test", L"", WS_CHILD | WS_VISIBLE, 10, 10, 50, 40, top, nullptr, nullptr,
                                 nullptr);
    HWND other = CreateWindowExW(0, L"X11Test", L"qz-x11-kept", WS_CAPTION | WS_VISIBLE, 400, 100, 216, 139, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(child, nullptr);
    Pump(200);
    const std::string id = WindowId("qz-x11-destroyed");
    ASSERT_FALSE(id.empty());
    g_seen.clear();
    DestroyFromAnotherClient(id);
    Pump(300);
    EXPECT_NE(Last(WM_DESTROY, top), nullptr) << "the window lives on without its X window";
    EXPECT_NE(Last(WM_DESTROY, child), nullptr);
    EXPECT_FALSE(IsWindow(top));
    EXPECT_FALSE(IsWindow(child));
    // A window of its own X window is not touched.
    EXPECT_TRUE(IsWindow(other));
    EXPECT_EQ(Last(WM_DESTROY, other), nullptr);
}

// Long work looks at the queue in the middle of what it builds: a resize or a destroy by
// another client is seen there, but nothing of it runs until the loop takes it.
TEST_F(QzWinX11GLTest, ALookAtTheQueueRunsNothingAnotherClientAsked)
{
    // Created without WS_VISIBLE, so WindowId would not find it; the search below leaves out
    // --sync and --onlyvisible.
    HWND top = CreateWindowExW(0, L"X11Test", L"qz-x11-looked", WS_CAPTION, 100, 100, 216, 139, nullptr, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(top, nullptr);
    Pump(200);
    // Hidden, as the main window is while the scene loads.
    const std::string id = Shell("xdotool search --name '^qz-x11-looked$' | head -n 1");
    ASSERT_FALSE(id.empty());
    const ::Window native = static_cast<::Window>(std::stoul(id));
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    g_seen.clear();

    XResizeWindow(other, native, 300, 220);
    XSync(other, False);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Looks with IsWindowEndQueued instead of pumping, for 300 ms so that the resize has time to
    // arrive. A resize is not the end of the window, so each look must answer false.
    while (std::chrono::steady_clock::now() < end) {
        EXPECT_FALSE(IsWindowEndQueued(top));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Last(WM_SIZE, top), nullptr) << "the resize ran inside a look";

    XDestroyWindow(other, native);
    XSync(other, False);
    XCloseDisplay(other);
    bool seen = false;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!seen && std::chrono::steady_clock::now() < end) {
        seen = IsWindowEndQueued(top);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << "the destroy was not seen";
    EXPECT_EQ(Last(WM_DESTROY, top), nullptr) << "the destroy ran inside a look";
    EXPECT_TRUE(IsWindow(top));

    // Only now are both requests delivered. The window must still get its WM_SIZE of 300x220,
    // although its X window was already gone when the pumping began.
    Pump(300);
    const Seen* size = Last(WM_SIZE, top);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->lParam, MAKELPARAM(300, 220));
    EXPECT_NE(Last(WM_DESTROY, top), nullptr);
    EXPECT_FALSE(IsWindow(top));
}

TEST_F(QzWinX11GLTest, AHugeWindowIsCutToWhatXTakes)
{
    // Sizes of 2^31 - 1 went to the server cut to 16 bits and were refused; the window had no
    // X window, and a GL config for it found no visual.
    HWND top = CreateWindowExW(0, L"X11Test", L"qz-x11-huge", WS_VISIBLE, 0, 0, INT32_MAX, INT32_MAX, nullptr,
                               nullptr, nullptr, nullptr);
    ASSERT_NE(top, nullptr);
    HWND child = CreateWindowExW(0, L"X11Test", L"", WS_CHILD | WS_VISIBLE, INT32_MAX, INT32_MAX, INT32_MAX,
                                 INT32_MAX, top, nullptr, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    RECT r;
    // Read before any message is pumped: the cut to 32767, the largest signed 16-bit value, has to
    // be done by the time CreateWindowExW returns.
    GetWindowRect(top, &r);
    EXPECT_EQ(r, (RECT{0, 0, 32767, 32767}));
    GetClientRect(child, &r);
    EXPECT_EQ(r, (RECT{0, 0, 32767, 32767}));
    HDC dc = GetDC(child);
    qz::gl::ConfigRequest request;
    int ids[8] = {};
    ASSERT_GT(qz::gl::ChooseConfigs(dc, request, ids, 8), 0);
    EXPECT_TRUE(qz::gl::SetWindowConfig(dc, ids[0])) << "the GL view has no X window";
    ReleaseDC(child, dc);
    Pump(100);
    std::string id = WindowId("qz-x11-huge");
    ASSERT_FALSE(id.empty());
    const std::string geometry = Shell("xdotool getwindowgeometry " + id);
    EXPECT_NE(geometry.find("Geometry: 32767x32767"), std::string::npos) << geometry;
    // The position is held between -32768 and 32767 but the size is kept, so the far edges are
    // -32768 + 300 = -32468 and 32767 + 200 = 32967, the latter beyond that range.
    MoveWindow(top, -100000, 100000, 300, 200, TRUE);
    GetWindowRect(top, &r);
    EXPECT_EQ(r, (RECT{-32768, 32767, -32468, 32967}));
    Pump(100);
    EXPECT_TRUE(IsWindow(top)) << "the X window was refused";
}

// Splits the display into two monitors side by side, the right one primary, as the desktop
// does for a wide screen; the automatic monitor comes back when they are deleted.
class SplitMonitors {
public:
    // An early return leaves ready false with no names stored; the destructor then deletes no
    // monitor and only closes the display, if it was opened.
    SplitMonitors() : m_display(XOpenDisplay(nullptr))
    {
        int eventBase, errorBase, major = 0, minor = 0;
        if (!m_display || !XRRQueryExtension(m_display, &eventBase, &errorBase) ||
            !XRRQueryVersion(m_display, &major, &minor) || (major == 1 && minor < 5))
            return;
        const ::Window root = DefaultRootWindow(m_display);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(m_display, root);
        if (!resources)
            return;
        if (resources->noutput > 0) {
            // Rounded down, so an odd width leaves one column outside both monitors: 1281 gives
            // two of 640.
            half = DisplayWidth(m_display, DefaultScreen(m_display)) / 2;
            height = DisplayHeight(m_display, DefaultScreen(m_display));
            // The left one takes the output, so the automatic monitor over the whole screen goes away.
            Add("QZ-TEST-LEFT", 0, false, resources->outputs[0]);
            Add("QZ-TEST-RIGHT", half, true, None);
            XSync(m_display, False);
            ready = true;
        }
        XRRFreeScreenResources(resources);
    }
    ~SplitMonitors()
    {
        if (!m_display)
            return;
        // Has to come before the display is closed. Closing also sends the requests still waiting,
        // so no XSync is needed here.
        for (::Atom name : m_names)
            XRRDeleteMonitor(m_display, DefaultRootWindow(m_display), name);
        XCloseDisplay(m_display);
    }
    bool ready = false;
    int half = 0;
    int height = 0;

private:
    void Add(const char* name, int x, bool primary, RROutput output)
    {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(m_display, output != None ? 1 : 0);
        monitor->name = XInternAtom(m_display, name, False);
        monitor->primary = primary;
        monitor->x = x;
        monitor->y = 0;
        monitor->width = half;
        monitor->height = height;
        // The size in millimetres, at 4 pixels each: 640 pixels give 160 mm, about 102 dpi.
        monitor->mwidth = half / 4;
        monitor->mheight = height / 4;
        if (output != None)
            monitor->outputs[0] = output;
        XRRSetMonitor(m_display, DefaultRootWindow(m_display), monitor);
        m_names.push_back(monitor->name);
        XRRFreeMonitors(monitor);
    }
    Display* m_display;
    std::vector<::Atom> m_names;
};

TEST_F(QzWinX11GLTest, MonitorsComeFromXRandR)
{
    RECT whole{};
    MONITORINFO info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
    whole = info.rcMonitor;
    {
        // The inner block ends the life of the two monitors before the last check, and they are
        // deleted as well when the skip returns early.
        SplitMonitors split;
        if (!split.ready)
            GTEST_SKIP() << "the display cannot be given monitors";
        const RECT left{0, 0, split.half, split.height};
        const RECT right{split.half, 0, 2 * split.half, split.height};
        ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONULL), &info));
        EXPECT_EQ(info.rcMonitor, left);
        EXPECT_EQ(info.dwFlags, 0u);
        ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{split.half + 10, 10}, MONITOR_DEFAULTTONULL), &info));
        EXPECT_EQ(info.rcMonitor, right);
        EXPECT_EQ(info.dwFlags, static_cast<DWORD>(MONITORINFOF_PRIMARY));
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), split.half) << "the screen is the primary monitor";
    }
    // No messages are pumped after the deletion: the lookup itself has to notice the change.
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONULL), &info));
    EXPECT_EQ(info.rcMonitor, whole) << "seen again as soon as the monitors are deleted";
}

} // namespace
