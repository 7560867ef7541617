// Input from the backends, routed to the window under the pointer, the capture or the focus,
// and the key state it leaves behind.
#include "QzWin.h"

#include "internal/WinBackend.h"
#include "internal/WinCoreState.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>

namespace qz::internal {
namespace {

// Both limits are inclusive, and the distance is measured on each axis separately, in pixels.
constexpr int64_t kDoubleClickMs = 500;
constexpr int kDoubleClickDistance = 4;

// Reads the state as it is now, so InputButton records its button first: a left press carries
// MK_LBUTTON and its release does not.
WPARAM KeyFlags(Core& core)
{
    WPARAM flags = 0;
    if (core.asyncKeys[VK_LBUTTON] & 0x80) flags |= MK_LBUTTON;
    if (core.asyncKeys[VK_RBUTTON] & 0x80) flags |= MK_RBUTTON;
    if (core.asyncKeys[VK_MBUTTON] & 0x80) flags |= MK_MBUTTON;
    if (core.asyncKeys[VK_SHIFT] & 0x80) flags |= MK_SHIFT;
    if (core.asyncKeys[VK_CONTROL] & 0x80) flags |= MK_CONTROL;
    return flags;
}

} // namespace

// Like the Input functions below, this takes no lock of its own; the caller holds the core's lock.
HWND HitTest(int screenX, int screenY)
{
    Core& core = TheCore();
    return HitTestLocked(core, POINT{screenX, screenY});
}

void InputMouseMove(HWND target, int screenX, int screenY)
{
    Core& core = TheCore();
    // Recorded before the window is looked up, so the position stays current even when no window
    // takes the move.
    core.cursorPos = POINT{screenX, screenY};
    HWND to = core.capture ? core.capture : target;
    WindowRec* w = Find(core, to);
    // A capturing window gets its input even when it or a parent is disabled; without a capture a
    // disabled chain drops the move.
    if (!w || (!core.capture && !IsEnabledChain(core, to)))
        return;
    POINT origin = ClientOrigin(core, to);
    RECT client = ClientSize(*w);
    int x = screenX - origin.x, y = screenY - origin.y;
    // The right and bottom edges are outside: a client area 100 wide takes x from 0 to 99.
    bool inClient = x >= 0 && y >= 0 && x < client.right && y < client.bottom;
    // With a capture the message stays a client one even outside the window, so coordinates can be
    // negative: origin 200 and pointer 190 give x = -10. The other branch sends screen coordinates
    // instead.
    if (inClient || core.capture)
        PostLocked(core, w->thread, MakeMsg(to, WM_MOUSEMOVE, KeyFlags(core), MAKELPARAM(x, y)), true);
    else
        PostLocked(core, w->thread, MakeMsg(to, WM_NCMOUSEMOVE, HTCAPTION, MAKELPARAM(screenX, screenY)), true);
}

void InputButton(HWND target, MouseButton button, bool down, int screenX, int screenY)
{
    Core& core = TheCore();
    core.cursorPos = POINT{screenX, screenY};
    // The button's value indexes this table and the three message tables below, so all four must
    // keep the same order.
    static const int kVk[] = {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON};
    int index = static_cast<int>(button);
    // Set before the early return, so a release that no window receives still clears the button.
    core.asyncKeys[kVk[index]] = down ? 0x80 : 0;
    HWND to = core.capture ? core.capture : target;
    WindowRec* w = Find(core, to);
    if (!w || (!core.capture && !IsEnabledChain(core, to)))
        return;
    POINT origin = ClientOrigin(core, to);
    RECT client = ClientSize(*w);
    int x = screenX - origin.x, y = screenY - origin.y;
    bool inClient = (x >= 0 && y >= 0 && x < client.right && y < client.bottom) || core.capture;
    static const UINT kDown[] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
    static const UINT kUp[] = {WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP};
    static const UINT kDbl[] = {WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK, WM_MBUTTONDBLCLK};
    UINT message = down ? kDown[index] : kUp[index];
    if (down) {
        // A double click needs the class style, the same window and button, and both limits. A
        // press at 1000 ms on (10, 10) and one at 1400 ms on (13, 8) qualify: 400 ms apart, 3 and
        // 2 pixels away.
        int64_t now = NowMs();
        auto cls = core.classes.find(w->atom);
        bool dblClass = cls != core.classes.end() && (cls->second.style & CS_DBLCLKS);
        bool near = std::abs(screenX - core.lastClickPos.x) <= kDoubleClickDistance &&
                    std::abs(screenY - core.lastClickPos.y) <= kDoubleClickDistance;
        if (dblClass && core.lastClickWindow == to && core.lastClickButton == index &&
            now - core.lastClickMs <= kDoubleClickMs && near) {
            message = kDbl[index];
            core.lastClickWindow = nullptr; // a third click starts again
        } else {
            // Any press that does not complete a double click becomes the first click of a
            // possible next one.
            core.lastClickWindow = to;
            core.lastClickButton = index;
            core.lastClickMs = now;
            core.lastClickPos = POINT{screenX, screenY};
        }
    }
    // Client and non-client button messages follow the same order, so one fixed offset converts
    // them all: 0x0204 for a right press becomes 0x00A4. The offset is negative and relies on
    // unsigned wrap-around.
    if (!inClient)
        message += WM_NCLBUTTONDOWN - WM_LBUTTONDOWN;
    LPARAM where = inClient ? MAKELPARAM(x, y) : MAKELPARAM(screenX, screenY);
    // Non-client messages carry a hit code here in place of the key flags.
    WPARAM wParam = inClient ? KeyFlags(core) : static_cast<WPARAM>(HTCAPTION);
    PostLocked(core, w->thread, MakeMsg(to, message, wParam, where), true);
    if (down) {
        // Only a press activates. The button message is already posted, and Activate checks again
        // when the task runs, in case the window has become active or gone by then.
        HWND top = TopLevelOf(core, to);
        if (top && top != core.active) {
            // Activation is sent from the owner's queue, outside the lock.
            QueueOf(core, w->thread).tasks.push_back([top] { Activate(top); });
        }
    }
}

void InputWheel(int delta, int screenX, int screenY)
{
    Core& core = TheCore();
    // The wheel goes to the focus, or to the active window without one, not to the window under
    // the pointer. The coordinates stay in screen terms.
    HWND to = core.focus ? core.focus : core.active;
    WindowRec* w = Find(core, to);
    if (!w || !IsEnabledChain(core, to))
        return;
    WPARAM wParam = MAKEWPARAM(static_cast<int>(KeyFlags(core)), delta);
    PostLocked(core, w->thread, MakeMsg(to, WM_MOUSEWHEEL, wParam, MAKELPARAM(screenX, screenY)), true);
}

void InputKey(int virtualKey, bool down, bool repeat, uint32_t character)
{
    Core& core = TheCore();
    virtualKey &= 0xFF;
    // Stored before Alt is tested below, so pressing Alt itself already counts as a system key.
    core.asyncKeys[virtualKey] = down ? 0x80 : 0;
    HWND to = core.focus ? core.focus : core.active;
    WindowRec* w = Find(core, to);
    if (!w || !IsEnabledChain(core, to))
        return;
    bool alt = (core.asyncKeys[VK_MENU] & 0x80) != 0;
    bool system = alt || virtualKey == 0x79 /* F10 */;
    UINT message = down ? (system ? WM_SYSKEYDOWN : WM_KEYDOWN) : (system ? WM_SYSKEYUP : WM_KEYUP);
    // The low bits hold a repeat count of 1, bit 29 tells that Alt is down, bit 30 that the key
    // was down before, and bit 31 that it is being released. Releasing a plain key gives
    // 0xC0000001 in the low 32 bits.
    LPARAM lParam = 1;
    if (alt)
        lParam |= 1 << 29;
    if (repeat || !down)
        lParam |= 1 << 30;
    if (!down)
        lParam |= static_cast<LPARAM>(static_cast<int32_t>(0x80000000u));
    MSG msg = MakeMsg(to, message, static_cast<WPARAM>(virtualKey), lParam);
    // The character travels with the press alone, so a release cannot produce text.
    msg.character = down ? character : 0;
    PostLocked(core, w->thread, msg, true);
}

void InputCloseRequest(HWND hwnd)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return;
    // Only asks: the window's procedure receives the command and decides, and nothing is destroyed
    // here.
    PostLocked(core, w->thread, MakeMsg(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0), true);
}

void InputNativeDestroyed(HWND hwnd)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    // A child goes with its top-level window, whose native window goes too.
    if (!w || (w->style & WS_CHILD))
        return;
    // Marked at once, while DestroyWindow waits in the queue of the window's own thread because it
    // cannot run under the lock held here.
    w->nativeGone = true;
    QueueOf(core, w->thread).tasks.push_back([hwnd] { DestroyWindow(hwnd); });
    // A message after it, so that a loop waiting in GetMessage sees the window gone.
    PostLocked(core, w->thread, MakeMsg(nullptr, WM_NULL, 0, 0), false);
}

void InputClientMoved(HWND hwnd, const RECT& clientScreen)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return;
    // The backend reports the client area, while w->rect is the whole window, so the frame is
    // added outward: a client top of 100 with a top inset of 20 gives 80.
    RECT in = Insets(w->style);
    RECT rect{clientScreen.left - in.left, clientScreen.top - in.top, clientScreen.right + in.right,
              clientScreen.bottom + in.bottom};
    // A report of the place the window already has queues nothing, which keeps the program's own
    // moves from echoing back.
    if (rect == w->rect)
        return;
    QueueOf(core, w->thread).tasks.push_back([hwnd, rect] { ApplyRect(hwnd, rect, true); });
}

void InputExpose(HWND hwnd, const RECT& dirty)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    if (!w)
        return;
    // Keeps one rectangle around everything dirty: (0, 0, 10, 10) and (50, 50, 60, 60) become (0,
    // 0, 60, 60). No message is posted here.
    if (w->invalid) {
        RECT& r = *w->invalid;
        r = RECT{std::min(r.left, dirty.left), std::min(r.top, dirty.top), std::max(r.right, dirty.right),
                 std::max(r.bottom, dirty.bottom)};
    } else {
        w->invalid = dirty;
    }
}

void InputActivated(HWND hwnd, bool active)
{
    Core& core = TheCore();
    WindowRec* w = Find(core, hwnd);
    // Losing activation is ignored; the old window hears of it when Activate runs for another one.
    if (!w || !active || core.active == hwnd)
        return;
    QueueOf(core, w->thread).tasks.push_back([hwnd] { Activate(hwnd); });
}

} // namespace qz::internal

using namespace qz::internal;

int16_t GetKeyState(int virtualKey)
{
    Lock lock;
    // Reads the key table of the calling thread's queue, while GetAsyncKeyState reads the one the
    // input functions write directly. The mask keeps any argument inside the table.
    BYTE state = QueueOf(Ready(lock), ThisThread()).keys[virtualKey & 0xFF];
    // A key that is down gives a negative result and the lowest bit is kept: 0x81 becomes 0xFF81,
    // which is -127.
    return static_cast<int16_t>(((state & 0x80) ? 0xFF80 : 0) | (state & 1));
}

int16_t GetAsyncKeyState(int virtualKey)
{
    Lock lock;
    return (Ready(lock).asyncKeys[virtualKey & 0xFF] & 0x80) ? static_cast<int16_t>(0x8000) : 0;
}
