// The X11 backend: each window is an X window (top-level windows at their client area),
// X events become the core's input.
#include "CursorFile.h"
#include "QzLog.h"
#include "QzUnicode.h"
#include "internal/WinBackend.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

namespace qz::internal {
namespace {

// Drives real windows through one Xlib connection. Calls from the core look up the X window for a
// handle and send requests to the server; in the other direction Pump drains the X event queue,
// and Handle finds the handle for each event's window and passes the event to an Input function.
// Two maps tie handles and X windows together and must change as a pair, or events and requests
// would reach the wrong window or none. Wait sleeps until the connection or the wake descriptor
// has something to read.
constexpr const char* kLogSource = "platform/QzWinX11";
constexpr int kWheelStep = 120;

// Translates an unshifted key symbol to a virtual key, or 0 when there is none. Letters, digits
// and function keys are consecutive in both numberings, so an offset is enough: XK_F3 is XK_F1 + 2
// and gives 0x70 + 2 = 0x72. Both letter cases give the capital's code.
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
    case XK_Shift_L: case XK_Shift_R: return VK_SHIFT;
    case XK_Control_L: case XK_Control_R: return VK_CONTROL;
    case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: return VK_MENU;
    // QzWin.h has no VK_ names for the punctuation keys, so their codes are written out here.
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

// Takes ownership of the Display it is given and closes it in the destructor. Unknown handles are
// ignored by the calls that look one up, so a late request for a destroyed window does no harm.
class X11Backend : public WinBackend {
public:
    explicit X11Backend(Display* display) : m_display(display)
    {
        m_screen = DefaultScreen(display);
        m_root = RootWindow(display, m_screen);
        // Atoms are looked up once and kept, since each lookup can cost a round trip to the
        // server. False means create the atom if it does not exist yet.
        m_deleteAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
        m_protocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
        m_utf8Atom = XInternAtom(display, "UTF8_STRING", False);
        m_netNameAtom = XInternAtom(display, "_NET_WM_NAME", False);
        // Held keys repeat as presses without releases in between, so repeats are detectable.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        XVisualInfo info{};
        // The windows want 24-bit true colour, which need not be the screen's default visual. The
        // default is the fallback when no such visual exists.
        if (XMatchVisualInfo(display, m_screen, 24, TrueColor, &info)) {
            m_visual = info.visual;
            m_depth = info.depth;
        } else {
            m_visual = DefaultVisual(display, m_screen);
            m_depth = DefaultDepth(display, m_screen);
        }
        // A colormap belongs to one visual, and a window needs a colormap of its own visual, so
        // the root's cannot be relied on here.
        m_colormap = XCreateColormap(display, m_root, m_visual, AllocNone);
        m_arrow = XCreateFontCursor(display, XC_left_ptr);
    }

    ~X11Backend() override
    {
        for (auto& [id, cursor] : m_cursors)
            XFreeCursor(m_display, cursor);
        XFreeCursor(m_display, m_arrow);
        XFreeColormap(m_display, m_colormap);
        // Closed last, because the frees above are requests on this connection.
        XCloseDisplay(m_display);
    }

    const char* Name() const override { return "x11"; }

    void ScreenInfo(int& width, int& height, int& dpi) override
    {
        width = DisplayWidth(m_display, m_screen);
        height = DisplayHeight(m_display, m_screen);
        dpi = 96;
        // Reads the Xft.dpi resource. atoi gives 0 for text that is not a number, which the range
        // test rejects along with extreme values: "144" gives 144, while "abc" or "20" leaves 96.
        if (const char* value = XGetDefault(m_display, "Xft", "dpi")) {
            int parsed = std::atoi(value);
            if (parsed >= 48 && parsed <= 960)
                dpi = parsed;
        }
    }

    void CreateNative(HWND hwnd, HWND parent, const RECT& client, const std::wstring& title, bool popup) override
    {
        ::Window parentWindow = parent && m_windows.count(parent) ? m_windows[parent] : m_root;
        XSetWindowAttributes attributes{};
        attributes.colormap = m_colormap;
        // Top-level windows show the window colour until something draws; children (GL views)
        // keep no background, so the server never paints over what was drawn.
        attributes.background_pixmap = None;
        // Both background fields are filled in, but the value mask passed to XCreateWindow picks
        // one: the pixmap when a parent was given, the pixel otherwise.
        attributes.background_pixel = 0xFFFFFF;
        // The default border is copied from the parent, which is an error when the depths differ,
        // so a border pixel is set even though the border is 0 wide.
        attributes.border_pixel = 0;
        // The server sends only the kinds of event selected here, so a new case in Handle may need
        // its mask added. ClientMessage arrives without one.
        attributes.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                ButtonReleaseMask | PointerMotionMask | FocusChangeMask;
        // X rejects a window of zero width or height, so an empty or inverted rectangle becomes 1
        // pixel.
        int width = std::max(1, static_cast<int>(client.right - client.left));
        int height = std::max(1, static_cast<int>(client.bottom - client.top));
        ::Window window = XCreateWindow(m_display, parentWindow, client.left, client.top, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, m_depth, InputOutput, m_visual,
                                        CWColormap | (parent ? CWBackPixmap : CWBackPixel) | CWBorderPixel | CWEventMask,
                                        &attributes);
        m_windows[hwnd] = window;
        m_handles[window] = hwnd;
        // Also true when a parent was given but has no X window in the map, since parentWindow
        // then fell back to the root.
        if (parentWindow == m_root) {
            // Asks the window manager to send a ClientMessage when the user closes the window;
            // without it, closing could cut the whole connection. Handle turns that message into
            // InputCloseRequest.
            XSetWMProtocols(m_display, window, &m_deleteAtom, 1);
            PlaceHints(window, client);
            if (popup) {
                Atom type = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE", False);
                Atom dialog = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
                // Xlib expects format 32 data as an array of long, whatever the size of long. Atom
                // has that size, so its address can be passed directly.
                XChangeProperty(m_display, window, type, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&dialog), 1);
            }
        }
        SetTitleNative(hwnd, title);
        XFlush(m_display);
    }

    void DestroyNative(HWND hwnd) override
    {
        auto it = m_windows.find(hwnd);
        if (it == m_windows.end())
            return;
        ::Window window = it->second;
        // Children go with their parent; forget them too.
        ForgetTree(window);
        // Must come after ForgetTree, which asks the server for the children and so needs the
        // window to exist still. Events already queued for these windows find no handle and are
        // dropped.
        XDestroyWindow(m_display, window);
        XFlush(m_display);
    }

    void ShowNative(HWND hwnd, bool visible) override
    {
        auto it = m_windows.find(hwnd);
        if (it == m_windows.end())
            return;
        // Showing also raises the window above its siblings, which a plain map would not do.
        if (visible)
            XMapRaised(m_display, it->second);
        else
            XUnmapWindow(m_display, it->second);
        XFlush(m_display);
    }

    void MoveNative(HWND hwnd, const RECT& client) override
    {
        auto it = m_windows.find(hwnd);
        if (it == m_windows.end())
            return;
        unsigned width = static_cast<unsigned>(std::max<LONG>(1, client.right - client.left));
        unsigned height = static_cast<unsigned>(std::max<LONG>(1, client.bottom - client.top));
        XMoveResizeWindow(m_display, it->second, client.left, client.top, width, height);
        if (IsTopLevel(it->second))
            PlaceHints(it->second, client);
        XFlush(m_display);
    }

    // Sets the title twice: the old name property through XStoreName, and _NET_WM_NAME as UTF-8,
    // which modern window managers prefer and which carries any script. There is no flush here;
    // the requests leave with the next XFlush or XPending.
    void SetTitleNative(HWND hwnd, const std::wstring& title) override
    {
        auto it = m_windows.find(hwnd);
        if (it == m_windows.end())
            return;
        std::string utf8 = wide2utf(title);
        XStoreName(m_display, it->second, utf8.c_str());
        XChangeProperty(m_display, it->second, m_netNameAtom, m_utf8Atom, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    }

    void ReparentNative(HWND hwnd, HWND parent, const RECT& client) override
    {
        auto it = m_windows.find(hwnd);
        if (it == m_windows.end())
            return;
        ::Window to = parent && m_windows.count(parent) ? m_windows[parent] : m_root;
        // The position is relative to the new parent, not to the screen, unless the new parent is
        // the root. The window keeps its X id, so the maps need no change.
        XReparentWindow(m_display, it->second, to, client.left, client.top);
        XFlush(m_display);
    }

    void RaiseNative(HWND hwnd) override
    {
        auto it = m_windows.find(hwnd);
        if (it != m_windows.end())
            XRaiseWindow(m_display, it->second);
    }

    // A window counts as viewable only when it and all its ancestors are mapped. A request made
    // earlier than that is dropped, not remembered, so a caller has to show the window first.
    void FocusNative(HWND hwnd) override
    {
        auto it = m_windows.find(hwnd);
        if (it == m_windows.end())
            return;
        XWindowAttributes attributes{};
        // Focusing a window that is not viewable is an X error.
        if (XGetWindowAttributes(m_display, it->second, &attributes) && attributes.map_state == IsViewable)
            XSetInputFocus(m_display, it->second, RevertToParent, CurrentTime);
    }

    void SetCursorNative(HWND under, uintptr_t cursorId, const CursorImage* image) override
    {
        Cursor cursor = m_arrow;
        if (image && cursorId) {
            // Each image is converted once and cached by cursorId. Later calls with the same id
            // ignore the image passed, so an id has to keep meaning the same picture.
            auto found = m_cursors.find(cursorId);
            if (found == m_cursors.end())
                found = m_cursors.emplace(cursorId, MakeCursor(*image)).first;
            // MakeCursor gives 0 when it fails; the arrow is then used instead.
            if (found->second)
                cursor = found->second;
        }
        auto it = m_windows.find(under);
        if (it != m_windows.end()) {
            XDefineCursor(m_display, it->second, cursor);
            XFlush(m_display);
        }
    }

    void WarpPointer(int x, int y) override
    {
        // With the root as destination the coordinates are absolute screen positions. The server
        // reports the jump as ordinary motion, which comes back through Pump.
        XWarpPointer(m_display, None, m_root, 0, 0, 0, 0, x, y);
        XFlush(m_display);
    }

    void Pump() override
    {
        // XPending flushes our requests and counts the events ready to be read, so XNextEvent
        // never blocks inside this loop.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            Handle(event);
        }
    }

    void Wait(int wakeFd, int timeoutMs) override
    {
        XFlush(m_display);
        // Xlib may already have read events from the socket into its own queue. The socket then
        // looks idle, and poll would sleep with input waiting.
        if (XPending(m_display) > 0)
            return;
        // The wake descriptor is last so that a count of 1 leaves it out when it is negative.
        pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    }

private:
    // Asks the server whether the window's direct parent is the root, at the cost of a round trip.
    // The child list is unused, but Xlib allocates it and it must be freed.
    bool IsTopLevel(::Window window)
    {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, window, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        return parent == m_root;
    }

    void PlaceHints(::Window window, const RECT& client)
    {
        XSizeHints hints{};
        // These flags say that the position was chosen on purpose; without them many window
        // managers pick a place of their own.
        hints.flags = USPosition | PPosition;
        hints.x = client.left;
        hints.y = client.top;
        XSetWMNormalHints(m_display, window, &hints);
    }

    // Removes a window and everything below it from both maps, children first. Windows without a
    // handle are still walked through, since known ones may lie below them.
    void ForgetTree(::Window window)
    {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(m_display, window, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i)
                ForgetTree(children[i]);
            if (children)
                XFree(children);
        }
        auto it = m_handles.find(window);
        if (it != m_handles.end()) {
            m_windows.erase(it->second);
            m_handles.erase(it);
        }
    }

    Cursor MakeCursor(const CursorImage& image)
    {
        XcursorImage* native = XcursorImageCreate(image.width, image.height);
        if (!native)
            return 0;
        native->xhot = static_cast<XcursorDim>(image.hotX);
        native->yhot = static_cast<XcursorDim>(image.hotY);
        // argb must hold no more than width * height entries, the room that native->pixels has.
        for (std::size_t i = 0; i < image.argb.size(); ++i) {
            // Xcursor wants premultiplied ARGB.
            uint32_t p = image.argb[i], a = p >> 24;
            // For example 0x80FF4000 has alpha 128, so red is 255 * 128 / 255 = 128, green 64 *
            // 128 / 255 = 32 and blue 0, giving 0x80802000.
            uint32_t r = ((p >> 16) & 0xFF) * a / 255, g = ((p >> 8) & 0xFF) * a / 255, b = (p & 0xFF) * a / 255;
            native->pixels[i] = (a << 24) | (r << 16) | (g << 8) | b;
        }
        Cursor cursor = XcursorImageLoadCursor(m_display, native);
        XcursorImageDestroy(native);
        return cursor;
    }

    HWND HandleOf(::Window window)
    {
        auto it = m_handles.find(window);
        return it == m_handles.end() ? nullptr : it->second;
    }

    void Handle(XEvent& event)
    {
        HWND hwnd = HandleOf(event.xany.window);
        if (!hwnd)
            return;
        switch (event.type) {
        case MotionNotify:
            // Root coordinates are screen coordinates, so the core gets the same position
            // whichever window reported it.
            InputMouseMove(hwnd, event.xmotion.x_root, event.xmotion.y_root);
            break;
        case ButtonPress:
        case ButtonRelease: {
            bool down = event.type == ButtonPress;
            unsigned button = event.xbutton.button;
            // X reports the wheel as buttons 4 (up) and 5 (down), with a press and a release for
            // each notch. Only the press counts, or every notch would scroll twice.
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
            // Side buttons and horizontal wheels have higher numbers. Button 8 would come out of
            // the chain above as Left, so it has to stop here.
            if (button > Button3)
                break;
            InputButton(hwnd, which, down, event.xbutton.x_root, event.xbutton.y_root);
            break;
        }
        case KeyPress:
        case KeyRelease: {
            bool down = event.type == KeyPress;
            // Index 0 ignores modifiers, so a key has one virtual key with or without Shift: on a
            // US layout Shift+1 gives '1' here, while XLookupString below gives the character '!'.
            KeySym plain = XLookupKeysym(&event.xkey, 0);
            int vk = VirtualKeyOf(plain);
            uint32_t character = 0;
            if (down) {
                char text[16] = {};
                KeySym sym = 0;
                int length = XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
                // Key symbols of this form carry a Unicode code point in their low 24 bits:
                // 0x010020AC gives 0x20AC, the euro sign. Otherwise a single byte of text is taken
                // as Latin-1, whose values equal Unicode's.
                if ((sym & 0xFF000000) == 0x01000000)
                    character = static_cast<uint32_t>(sym & 0x00FFFFFF);
                else if (length == 1)
                    character = static_cast<unsigned char>(text[0]);
            }
            if (!vk)
                break;
            unsigned key = event.xkey.keycode & 0xFF;
            // Relies on the detectable auto-repeat requested in the constructor: a held key sends
            // no releases in between, so its entry is still true at the next press.
            bool repeat = down && m_keyDown[key];
            m_keyDown[key] = down;
            InputKey(vk, down, repeat, character);
            break;
        }
        case Expose:
            // X gives a position and a size, RECT wants edges: x 10 with width 50 becomes left 10,
            // right 60.
            InputExpose(hwnd, RECT{event.xexpose.x, event.xexpose.y, event.xexpose.x + event.xexpose.width,
                                   event.xexpose.y + event.xexpose.height});
            break;
        case ConfigureNotify: {
            if (!IsTopLevel(event.xconfigure.window) && !event.xconfigure.send_event)
                break;
            int x = 0, y = 0;
            ::Window child = 0;
            // The event's own x and y can be relative to a parent window, so the client area's
            // origin is translated to screen coordinates instead.
            XTranslateCoordinates(m_display, event.xconfigure.window, m_root, 0, 0, &x, &y, &child);
            InputClientMoved(hwnd, RECT{x, y, x + event.xconfigure.width, y + event.xconfigure.height});
            break;
        }
        case FocusIn:
            InputActivated(hwnd, true);
            break;
        case ClientMessage:
            // WM_PROTOCOLS messages serve several protocols, and the first data item names which.
            // The window is not destroyed here; only the request is passed on.
            if (event.xclient.message_type == m_protocolsAtom &&
                static_cast<Atom>(event.xclient.data.l[0]) == m_deleteAtom)
                InputCloseRequest(hwnd);
            break;
        default:
            break;
        }
    }

    Display* m_display;
    int m_screen = 0;
    ::Window m_root = 0;
    Visual* m_visual = nullptr;
    int m_depth = 24;
    Colormap m_colormap = 0;
    Cursor m_arrow = 0;
    Atom m_deleteAtom = 0;
    Atom m_protocolsAtom = 0;
    Atom m_utf8Atom = 0;
    Atom m_netNameAtom = 0;
    std::map<HWND, ::Window> m_windows;
    std::map<::Window, HWND> m_handles;
    // X cursors made from images, keyed by the cursorId given to SetCursorNative.
    std::map<uintptr_t, Cursor> m_cursors;
    // Indexed by X keycode, not virtual key, so left and right Shift are tracked apart although
    // both report VK_SHIFT.
    bool m_keyDown[256] = {};
};

} // namespace

WinBackend* CreateX11Backend()
{
    // Has to run before any other Xlib call in the process for Xlib's locking to protect a display
    // used from several threads.
    XInitThreads();
    // A null name means the display given by the DISPLAY environment variable. On failure the
    // caller gets a null backend and must check for it.
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        if (qz::GetLogLevel() >= 3)
            qz::WriteLogRaw("cannot open the X display", kLogSource, __LINE__, 3);
        return nullptr;
    }
    return new X11Backend(display);
}

} // namespace qz::internal
