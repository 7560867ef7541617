// The X11 backend's event pump: pending X events become the core's input.
#include "internal/X11Backend.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdint>

namespace qz::internal {
namespace {

// The caller picks the sign: Button4 sends +120 and Button5 sends -120, one step per press.
constexpr int kWheelStep = 120;

// Works by range where the keysyms run in sequence and by table elsewhere. XK_a and XK_A both give
// 'A', and XK_F5 lies 4 past XK_F1, so it gives VK_F1 + 4. A result of 0 means no code exists, and
// Handle then drops the key event.
int VirtualKeyOf(KeySym sym)
{
    if (sym >= XK_a && sym <= XK_z)
        return static_cast<int>('A' + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z)
        return static_cast<int>('A' + (sym - XK_A));
    if (sym >= XK_0 && sym <= XK_9)
        return static_cast<int>('0' + (sym - XK_0));
    if (sym >= XK_F1 && sym <= XK_F12)
        return VK_F1 + static_cast<int>(sym - XK_F1);
    if (sym >= XK_KP_0 && sym <= XK_KP_9)
        return VK_NUMPAD0 + static_cast<int>(sym - XK_KP_0);
    switch (sym) {
    case XK_Left: case XK_KP_Left: return VK_LEFT;
    case XK_Right: case XK_KP_Right: return VK_RIGHT;
    case XK_Up: case XK_KP_Up: return VK_UP;
    case XK_Down: case XK_KP_Down: return VK_DOWN;
    case XK_Return: case XK_KP_Enter: return VK_RETURN;
    case XK_Escape: return VK_ESCAPE;
    case XK_space: return VK_SPACE;
    case XK_Tab: case XK_ISO_Left_Tab: return VK_TAB;
    case XK_BackSpace: return VK_BACK;
    case XK_Delete: case XK_KP_Delete: return VK_DELETE;
    case XK_Insert: case XK_KP_Insert: return VK_INSERT;
    case XK_Home: case XK_KP_Home: return VK_HOME;
    case XK_End: case XK_KP_End: return VK_END;
    case XK_Prior: case XK_KP_Prior: return VK_PRIOR;
    case XK_Next: case XK_KP_Next: return VK_NEXT;
    // Left and right modifiers share one code here. Handle still tells them apart when looking for
    // repeats, because it tracks keycodes.
    case XK_Shift_L: case XK_Shift_R: return VK_SHIFT;
    case XK_Control_L: case XK_Control_R: return VK_CONTROL;
    case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: return VK_MENU;
    case XK_semicolon: return 0xBA;
    case XK_equal: return 0xBB;
    case XK_comma: return 0xBC;
    case XK_minus: return 0xBD;
    case XK_period: return 0xBE;
    case XK_slash: return 0xBF;
    case XK_grave: return 0xC0;
    case XK_bracketleft: return 0xDB;
    case XK_backslash: return 0xDC;
    case XK_bracketright: return 0xDD;
    case XK_apostrophe: return 0xDE;
    default: return 0;
    }
}

} // namespace

// The first check deals with window errors recorded since the last pump, the second with those
// raised while the events were handled. XPending also flushes queued requests, and the loop runs
// until no event is left, including events that arrive while it works.
void X11Backend::Pump()
{
    CheckVanishedWindows();
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        Handle(event);
    }
    CheckVanishedWindows();
}

// Returns when the X connection or wakeFd becomes readable, or when the timeout ends. It handles
// no events itself, so Pump must follow.
void X11Backend::Wait(int wakeFd, int timeoutMs)
{
    XFlush(m_display);
    // Events that Xlib has already read into its own queue no longer make the socket readable.
    // Without this check poll could sleep while they wait.
    if (XPending(m_display) > 0)
        return;
    pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A negative wakeFd means there is none, so only the first entry is passed.
    poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
}

HWND X11Backend::HandleOf(::Window window)
{
    auto it = m_handles.find(window);
    return it == m_handles.end() ? nullptr : it->second;
}

// Events for windows without a handle stop at the lookup. That covers windows we forgot before
// destroying them, whose late events still arrive.
void X11Backend::Handle(XEvent& event)
{
    HWND hwnd = HandleOf(event.xany.window);
    if (!hwnd)
        return;
    switch (event.type) {
    case MotionNotify:
        InputMouseMove(hwnd, event.xmotion.x_root, event.xmotion.y_root);
        break;
    case ButtonPress:
    case ButtonRelease: {
        bool down = event.type == ButtonPress;
        unsigned button = event.xbutton.button;
        // X reports the wheel as button presses, each followed by a release. Only the press
        // counts, or every notch would scroll twice.
        if (button == Button4 || button == Button5) {
            if (down)
                InputWheel(button == Button4 ? kWheelStep : -kWheelStep, event.xbutton.x_root,
                           event.xbutton.y_root);
            break;
        }
        MouseButton which = button == Button1 ? MouseButton::Left
                            : button == Button3 ? MouseButton::Right
                            : button == Button2 ? MouseButton::Middle
                                                : MouseButton::Left;
        // Higher buttons got Left as a filler value above, so they must leave here before
        // InputButton sees it.
        if (button > Button3)
            break;
        InputButton(hwnd, which, down, event.xbutton.x_root, event.xbutton.y_root);
        break;
    }
    case KeyPress:
    case KeyRelease: {
        bool down = event.type == KeyPress;
        // Index 0 is the unshifted keysym, so the key code does not change with Shift: on a US
        // layout both 1 and ! look up XK_1 and give '1'. The typed character is found separately
        // below.
        KeySym plain = XLookupKeysym(&event.xkey, 0);
        int vk = VirtualKeyOf(plain);
        uint32_t character = 0;
        if (down) {
            char text[16] = {};
            KeySym sym = 0;
            int length = XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
            // Keysyms of the form 0x01000000 plus a code point carry Unicode directly: 0x010020AC
            // yields 0x20AC. Otherwise XLookupString's text is Latin-1, where a single byte equals
            // its code point. Releases keep character 0.
            if ((sym & 0xFF000000) == 0x01000000)
                character = static_cast<uint32_t>(sym & 0x00FFFFFF);
            else if (length == 1)
                character = static_cast<unsigned char>(text[0]);
        }
        if (!vk)
            break;
        // The mask keeps the index within 0 to 255. Tracking by keycode rather than by vk means
        // that pressing the right Shift while the left is held is a new press, not a repeat.
        unsigned key = event.xkey.keycode & 0xFF;
        // Must read the old state before the next line overwrites it. This relies on detectable
        // auto-repeat, set in the constructor: held keys then send presses with no releases
        // between them.
        bool repeat = down && m_keyDown[key];
        m_keyDown[key] = down;
        InputKey(vk, down, repeat, character);
        break;
    }
    case Expose:
        // X gives a corner and a size, RECT wants two corners: x 10 with width 30 becomes left 10,
        // right 40.
        InputExpose(hwnd, RECT{event.xexpose.x, event.xexpose.y, event.xexpose.x + event.xexpose.width,
                               event.xexpose.y + event.xexpose.height});
        break;
    case ConfigureNotify: {
        // A window that a window manager has framed is no longer a child of the root, so its
        // synthetic events are let through as well. Real events for inner windows end here.
        if (!IsTopLevel(event.xconfigure.window) && !event.xconfigure.send_event)
            break;
        int x = 0, y = 0;
        ::Window child = 0;
        // The event's own x and y are relative to the parent when real and to the root when
        // synthetic. Asking the server for the window's origin gives root coordinates in both
        // cases.
        XTranslateCoordinates(m_display, event.xconfigure.window, m_root, 0, 0, &x, &y, &child);
        NoteGlResize(hwnd);
        InputClientMoved(hwnd, RECT{x, y, x + event.xconfigure.width, y + event.xconfigure.height});
        break;
    }
    case DestroyNotify:
        // Ours are forgotten before they are destroyed: this one went without our asking.
        if (event.xdestroywindow.window == event.xdestroywindow.event)
            NativeWindowGone(event.xdestroywindow.window);
        break;
    case FocusIn:
        InputActivated(hwnd, true);
        break;
    case ClientMessage:
        // Close requests arrive as a WM_PROTOCOLS message whose first item is WM_DELETE_WINDOW.
        // The window stays open unless the core acts on the request. Other 32-bit messages are
        // offered to drag and drop.
        if (event.xclient.message_type == m_protocolsAtom &&
            static_cast<Atom>(event.xclient.data.l[0]) == m_deleteAtom)
            InputCloseRequest(hwnd);
        else if (event.xclient.format == 32)
            HandleXdnd(hwnd, event.xclient);
        break;
    default:
        break;
    }
}

} // namespace qz::internal
