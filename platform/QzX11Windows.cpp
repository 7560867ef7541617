// The X11 backend's display, native windows, screen and monitors, and cursors.
#include "internal/X11Backend.h"

#include "CursorFile.h"
#include "QzLog.h"
#include "QzUnicode.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qz::internal {
namespace {

constexpr const char* kLogSource = "platform/QzX11Windows";

// X takes 16-bit signed positions and sizes from 1 to 32767.
constexpr LONG kMinPosition = -32768;
constexpr LONG kMaxPosition = 32767;
constexpr int64_t kMaxSize = 32767;

struct Geometry {
    int x;
    int y;
    unsigned width;
    unsigned height;
};

// Clamps a client rectangle to what X accepts. Sizes are measured from the unclamped edges in 64
// bits, so the subtraction cannot overflow. For left -40000 and right 100, x becomes -32768 and
// the width 40100 becomes 32767. An empty or inverted rectangle gives size 1, because X refuses 0.
Geometry GeometryOf(const RECT& client)
{
    auto position = [](LONG v) { return static_cast<int>(std::clamp(v, kMinPosition, kMaxPosition)); };
    auto size = [](int64_t v) { return static_cast<unsigned>(std::clamp<int64_t>(v, 1, kMaxSize)); };
    return Geometry{position(client.left), position(client.top), size(int64_t{client.right} - client.left),
                    size(int64_t{client.bottom} - client.top)};
}

// GLX's error numbers, after its error base, that name a drawable that is not there.
constexpr int kGlxBadDrawable = 2;
constexpr int kGlxBadCurrentWindow = 5;
constexpr int kGlxBadWindow = 12;

// Stays -1 when the server has no GLX. Atomic because the error handler reads it on whichever
// thread is talking to X.
std::atomic<int> g_glxErrorBase{-1};

// Errors met while a trap lives: their count, and the text of the first.
std::mutex g_errorMutex;
// Traps can nest; errors are swallowed while this is above zero. g_errorMutex guards it along with
// the counters and the error list below.
int g_trapDepth = 0;
int g_trappedErrors = 0;
std::string g_firstTrapped;

// Errors on a window that may have gone without our asking, for the pump to look at.
struct WindowError {
    XID resource;
    std::string line;
};
std::vector<WindowError> g_windowErrors;
constexpr std::size_t kMaxWindowErrors = 64;

// Extension error codes start at a base the server assigns. With a base of 150, code 155 gives 5,
// the bad current window.
bool NamesAMissingWindow(const XErrorEvent& error)
{
    if (error.error_code == BadWindow || error.error_code == BadDrawable)
        return true;
    const int base = g_glxErrorBase.load();
    const int glx = error.error_code - base;
    // The check on base matters: with base -1, core error 1 would give 1 - (-1) = 2 and pass for a
    // bad GLX drawable.
    return base >= 0 && (glx == kGlxBadDrawable || glx == kGlxBadCurrentWindow || glx == kGlxBadWindow);
}

void LogLine(const std::string& line, int sourceLine)
{
    if (qz::GetLogLevel() >= 3)
        qz::WriteLogRaw(line, kLogSource, sourceLine, 3);
}

// Any other X error is logged; Xlib's own handler would end the process.
int LogError(Display* display, XErrorEvent* error)
{
    char text[128] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::string line = std::string("X error: ") + text + " (request " + std::to_string(error->request_code) + ")";
    {
        // Xlib may call this on any thread that reads from the connection. The lock ends before
        // the logging below, and no X request may be made from inside an error handler.
        std::lock_guard<std::mutex> lock(g_errorMutex);
        // An open trap comes first, so errors under it neither reach the log nor queue for
        // CheckVanishedWindows. Only the first text is kept, as later errors often follow from it.
        if (g_trapDepth > 0) {
            if (g_trappedErrors++ == 0)
                g_firstTrapped = text;
            return 0;
        }
        // An error on one of our windows may only mean that it is gone: told when it is not.
        if (NamesAMissingWindow(*error)) {
            // A window drawn to each frame after it went gives one a frame: a few tell it.
            if (g_windowErrors.size() < kMaxWindowErrors)
                g_windowErrors.push_back(WindowError{error->resourceid, std::move(line)});
            return 0;
        }
    }
    LogLine(line, __LINE__);
    return 0;
}

} // namespace

// The sync comes before the trap opens, so errors from earlier requests are handled as they would
// have been without it.
XErrorTrap::XErrorTrap(Display* display) : m_display(display)
{
    XSync(display, False);
    std::lock_guard<std::mutex> lock(g_errorMutex);
    if (g_trapDepth++ == 0) {
        g_trappedErrors = 0;
        g_firstTrapped.clear();
    }
    // Only the outermost trap resets the count; inner ones compare against where they began. If
    // one error came before an inner trap, it starts at 1 and has failed only once the count moves
    // past 1.
    m_start = g_trappedErrors;
}

// Syncs while the trap is still counted, so that late errors from the guarded requests are
// swallowed rather than handled as untrapped.
XErrorTrap::~XErrorTrap()
{
    XSync(m_display, False);
    std::lock_guard<std::mutex> lock(g_errorMutex);
    --g_trapDepth;
}

// Waits for the server, so each call costs a round trip but covers all requests made so far. It
// may be called more than once; the trap stays open until it is destroyed.
bool XErrorTrap::Failed(std::string* why)
{
    XSync(m_display, False);
    std::lock_guard<std::mutex> lock(g_errorMutex);
    if (why)
        *why = g_firstTrapped;
    return g_trappedErrors != m_start;
}

// Takes over the display connection, which the destructor closes.
X11Backend::X11Backend(Display* display) : m_display(display)
{
    m_screen = DefaultScreen(display);
    m_root = RootWindow(display, m_screen);
    // False asks the server to create an atom that does not exist yet, so these do not come back
    // as None merely because nobody used the name before.
    m_deleteAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    m_protocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
    m_utf8Atom = XInternAtom(display, "UTF8_STRING", False);
    m_netNameAtom = XInternAtom(display, "_NET_WM_NAME", False);
    // Held keys repeat as presses without releases in between, so repeats are detectable.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    XVisualInfo info{};
    // Prefers a 24-bit TrueColor visual and falls back to the screen's default. Visual, depth and
    // colormap must agree, or window creation fails with a match error.
    if (XMatchVisualInfo(display, m_screen, 24, TrueColor, &info)) {
        m_visual = info.visual;
        m_depth = info.depth;
    } else {
        m_visual = DefaultVisual(display, m_screen);
        m_depth = DefaultDepth(display, m_screen);
    }
    m_colormap = XCreateColormap(display, m_root, m_visual, AllocNone);
    m_arrow = XCreateFontCursor(display, XC_left_ptr);
    m_xdndAware = XInternAtom(display, "XdndAware", False);
    m_xdndEnter = XInternAtom(display, "XdndEnter", False);
    m_xdndPosition = XInternAtom(display, "XdndPosition", False);
    m_xdndStatus = XInternAtom(display, "XdndStatus", False);
    m_xdndLeave = XInternAtom(display, "XdndLeave", False);
    m_xdndDrop = XInternAtom(display, "XdndDrop", False);
    m_xdndFinished = XInternAtom(display, "XdndFinished", False);
    m_xdndSelection = XInternAtom(display, "XdndSelection", False);
    m_xdndTypeList = XInternAtom(display, "XdndTypeList", False);
    m_xdndActionCopy = XInternAtom(display, "XdndActionCopy", False);
    m_xdndActionMove = XInternAtom(display, "XdndActionMove", False);
    m_xdndActionLink = XInternAtom(display, "XdndActionLink", False);
    m_uriListAtom = XInternAtom(display, "text/uri-list", False);
    m_plainUtf8Atom = XInternAtom(display, "text/plain;charset=utf-8", False);
    m_incrAtom = XInternAtom(display, "INCR", False);
    m_dropDataAtom = XInternAtom(display, "QZ_DROP_DATA", False);
    // Monitors came with RandR 1.5; asking an older server would raise an X error.
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // The order of the tests matters: the version is asked only when the extension exists. Version
    // 1.4 fails, 1.5 and 2.0 pass.
    m_hasMonitors = XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor) &&
                    (major > 1 || (major == 1 && minor >= 5));
    // NamesAMissingWindow needs the error base to recognise GLX's own codes.
    int glxOpcode = 0, glxEvents = 0, glxErrors = 0;
    if (XQueryExtension(display, "GLX", &glxOpcode, &glxEvents, &glxErrors))
        g_glxErrorBase = glxErrors;
}

// Server resources are freed while the connection is still open, so XCloseDisplay must stay last.
// The windows in m_windows are not destroyed one by one; closing the connection ends them.
X11Backend::~X11Backend()
{
    for (auto& [id, cursor] : m_cursors)
        XFreeCursor(m_display, cursor);
    for (auto& [visual, window] : m_rebindWindows)
        XDestroyWindow(m_display, window);
    for (Colormap colormap : m_colormaps)
        XFreeColormap(m_display, colormap);
    XFreeCursor(m_display, m_arrow);
    XFreeColormap(m_display, m_colormap);
    XCloseDisplay(m_display);
}

const char* X11Backend::Name() const { return "x11"; }

namespace {

// Returns 0 for anything unusable: null, text that does not start with a number, or a value
// outside 48 to 960. "143.6" rounds to 144, while "20" gives 0.
int DpiOf(const char* value)
{
    const double parsed = value ? std::strtod(value, nullptr) : 0.0;
    return parsed >= 48.0 && parsed <= 960.0 ? static_cast<int>(std::lround(parsed)) : 0;
}

// Xft.dpi from the resources on the root window as they are now, so that a changed setting
// is seen at once; -1 when the root window carries none.
int RootResourceDpi(Display* display, ::Window root)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so this reads up to 4 MiB. A missing property still
    // returns Success but leaves data null, hence both tests.
    if (XGetWindowProperty(display, root, XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type, &format, &count,
                           &after, &data) != Success ||
        !data) {
        return -1;
    }
    int dpi = -1;
    if (type == XA_STRING && format == 8) {
        XrmInitialize();
        // From here 0 means that resources exist but hold no usable Xft.dpi, which ScreenInfo
        // treats differently from -1.
        dpi = 0;
        if (XrmDatabase database = XrmGetStringDatabase(reinterpret_cast<const char*>(data))) {
            char* kind = nullptr;
            XrmValue value{};
            // value.addr points into the database, so it has to be parsed before the database is
            // destroyed.
            if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &kind, &value) && value.addr)
                dpi = DpiOf(value.addr);
            XrmDestroyDatabase(database);
        }
    }
    XFree(data);
    return dpi;
}

} // namespace

void X11Backend::ScreenInfo(int& width, int& height, int& dpi)
{
    width = DisplayWidth(m_display, m_screen);
    height = DisplayHeight(m_display, m_screen);
    dpi = RootResourceDpi(m_display, m_root);
    // Without resources on the server, the user's resource files may still say.
    if (dpi < 0)
        dpi = DpiOf(XGetDefault(m_display, "Xft", "dpi"));
    // Catches both the 0 from a resource string without a usable entry and a failed lookup in the
    // user's files.
    if (dpi <= 0)
        dpi = 96;
}

// Asked each time, so that monitors plugged in or rearranged are seen at once.
std::vector<MonitorArea> X11Backend::Monitors()
{
    std::vector<MonitorArea> monitors;
    // An empty list means the monitors are unknown, either because RandR is too old or because the
    // query failed.
    if (!m_hasMonitors)
        return monitors;
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(m_display, m_root, True, &count);
    if (!list)
        return monitors;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = list[i];
        // Right and bottom are one past the last pixel: a monitor at x 1920 with width 1920 covers
        // 1920 to 3840.
        monitors.push_back(MonitorArea{RECT{m.x, m.y, m.x + m.width, m.y + m.height}, m.primary != 0});
    }
    XRRFreeMonitors(list);
    return monitors;
}

// Returns false with nothing registered when the server refuses. A parent that has no X window of
// its own puts the new window on the root.
bool X11Backend::CreateNative(HWND hwnd, HWND parent, const RECT& client, const std::wstring& title, bool popup)
{
    ::Window parentWindow = parent && m_windows.count(parent) ? m_windows[parent] : m_root;
    XSetWindowAttributes attributes{};
    attributes.colormap = m_colormap;
    // Top-level windows show the window colour until something draws; children (GL views)
    // keep no background, so the server never paints over what was drawn.
    attributes.background_pixmap = None;
    attributes.background_pixel = 0xFFFFFF;
    attributes.border_pixel = 0;
    attributes.event_mask = kEventMask;
    const Geometry g = GeometryOf(client);
    ::Window window = 0;
    std::string why;
    {
        // The id comes back before the server has judged the request, so only Failed, which syncs,
        // tells whether the window exists. The scope closes the trap before anything else is sent.
        XErrorTrap trap(m_display);
        window = XCreateWindow(m_display, parentWindow, g.x, g.y, g.width, g.height, 0, m_depth, InputOutput, m_visual,
                               CWColormap | (parent ? CWBackPixmap : CWBackPixel) | CWBorderPixel | CWEventMask,
                               &attributes);
        if (trap.Failed(&why))
            window = 0;
    }
    if (!window) {
        LogLine("cannot make an X window of " + std::to_string(g.width) + " x " + std::to_string(g.height) + " at (" +
                    std::to_string(g.x) + ", " + std::to_string(g.y) + "): " + (why.empty() ? "refused" : why),
                __LINE__);
        return false;
    }
    // The two maps mirror each other: one leads from HWND to X window, the other back for incoming
    // events. They must change together.
    m_windows[hwnd] = window;
    m_handles[window] = hwnd;
    // Close messages, position hints and the window type are meant for a window manager, which
    // manages only children of the root.
    if (parentWindow == m_root) {
        XSetWMProtocols(m_display, window, &m_deleteAtom, 1);
        PlaceHints(window, client);
        if (popup) {
            Atom type = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE", False);
            Atom dialog = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
            // For format 32 Xlib reads an array of long, not of 32-bit integers. Atom is an
            // unsigned long, so its address can be passed as it is.
            XChangeProperty(m_display, window, type, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&dialog), 1);
        }
    }
    // Must follow the registration above, because SetTitleNative finds the window through
    // m_windows.
    SetTitleNative(hwnd, title);
    XFlush(m_display);
    return true;
}

// The tree is forgotten first, while the server can still list the children. The DestroyNotify
// events that follow then find no handle, so a destruction we asked for is not reported to the
// core as a loss.
void X11Backend::DestroyNative(HWND hwnd)
{
    auto it = m_windows.find(hwnd);
    if (it == m_windows.end())
        return;
    ::Window window = it->second;
    // Children go with their parent; forget them too.
    ForgetTree(window);
    XDestroyWindow(m_display, window);
    XFlush(m_display);
}

// Showing a window also raises it above its siblings. An unknown hwnd is ignored, as in the
// methods that follow.
void X11Backend::ShowNative(HWND hwnd, bool visible)
{
    auto it = m_windows.find(hwnd);
    if (it == m_windows.end())
        return;
    if (visible)
        XMapRaised(m_display, it->second);
    else
        XUnmapWindow(m_display, it->second);
    XFlush(m_display);
}

void X11Backend::MoveNative(HWND hwnd, const RECT& client)
{
    auto it = m_windows.find(hwnd);
    if (it == m_windows.end())
        return;
    const Geometry g = GeometryOf(client);
    XMoveResizeWindow(m_display, it->second, g.x, g.y, g.width, g.height);
    if (IsTopLevel(it->second))
        PlaceHints(it->second, client);
    XFlush(m_display);
    // Called on plain moves too, as the old size is not compared. It has an effect only for
    // windows with a GL config, and it comes after the resize request so that the rebinding sees
    // the new size.
    NoteGlResize(hwnd);
}

// Sets the title twice: XStoreName writes the old WM_NAME property, while _NET_WM_NAME carries the
// text marked as UTF-8 for window managers that read it. The length excludes the terminating zero.
void X11Backend::SetTitleNative(HWND hwnd, const std::wstring& title)
{
    auto it = m_windows.find(hwnd);
    if (it == m_windows.end())
        return;
    std::string utf8 = wide2utf(title);
    XStoreName(m_display, it->second, utf8.c_str());
    XChangeProperty(m_display, it->second, m_netNameAtom, m_utf8Atom, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
}

// With no parent, or one without an X window, the window moves to the root. That can change which
// windows are top-level, so the drop-aware set is refreshed.
void X11Backend::ReparentNative(HWND hwnd, HWND parent, const RECT& client)
{
    auto it = m_windows.find(hwnd);
    if (it == m_windows.end())
        return;
    ::Window to = parent && m_windows.count(parent) ? m_windows[parent] : m_root;
    const Geometry g = GeometryOf(client);
    XReparentWindow(m_display, it->second, to, g.x, g.y);
    RefreshDropAware();
    XFlush(m_display);
}

// Does not flush; the request goes out with the next flush, at the latest when Wait runs.
void X11Backend::RaiseNative(HWND hwnd)
{
    auto it = m_windows.find(hwnd);
    if (it != m_windows.end())
        XRaiseWindow(m_display, it->second);
}

void X11Backend::FocusNative(HWND hwnd)
{
    auto it = m_windows.find(hwnd);
    if (it == m_windows.end())
        return;
    XWindowAttributes attributes{};
    // Focusing a window that is not viewable is an X error.
    if (XGetWindowAttributes(m_display, it->second, &attributes) && attributes.map_state == IsViewable)
        XSetInputFocus(m_display, it->second, RevertToParent, CurrentTime);
}

// Each image is converted once and kept under cursorId until the destructor, so an id must go on
// meaning the same picture. A failed conversion is stored as 0 and not retried; the arrow is shown
// instead, as it is when there is no image or id.
void X11Backend::SetCursorNative(HWND under, uintptr_t cursorId, const CursorImage* image)
{
    Cursor cursor = m_arrow;
    if (image && cursorId) {
        auto found = m_cursors.find(cursorId);
        if (found == m_cursors.end())
            found = m_cursors.emplace(cursorId, MakeCursor(*image)).first;
        if (found->second)
            cursor = found->second;
    }
    auto it = m_windows.find(under);
    if (it != m_windows.end()) {
        XDefineCursor(m_display, it->second, cursor);
        XFlush(m_display);
    }
}

void X11Backend::WarpPointer(int x, int y)
{
    // No source window is given, so the pointer moves from wherever it is, to a position relative
    // to the root.
    XWarpPointer(m_display, None, m_root, 0, 0, 0, 0, x, y);
    XFlush(m_display);
}

// Asks the server each time, at the cost of a round trip. Once a window manager has wrapped the
// window in a frame, its parent is the frame and the answer is false.
bool X11Backend::IsTopLevel(::Window window)
{
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_display, window, &root, &parent, &children, &count))
        return false;
    if (children)
        XFree(children);
    return parent == m_root;
}

void X11Backend::PlaceHints(::Window window, const RECT& client)
{
    const Geometry g = GeometryOf(client);
    XSizeHints hints{};
    // Marks the position as chosen, by both user and program, so that window managers tend to keep
    // it instead of placing the window themselves.
    hints.flags = USPosition | PPosition;
    hints.x = g.x;
    hints.y = g.y;
    XSetWMNormalHints(m_display, window, &hints);
}

// Drops the records of a window and everything below it, children first, without destroying
// anything. Windows without a handle are still searched, since ours may lie beneath them. If the
// query fails, the window's own records are removed all the same.
void X11Backend::ForgetTree(::Window window)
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
        m_configs.erase(it->second);
        m_glResized.erase(it->second);
        m_dropWindows.erase(it->second);
        // Comes last because the erasures above still read the HWND through this iterator.
        m_handles.erase(it);
    }
    m_awareTops.erase(window);
}

// May be reached twice for one window, from DestroyNotify and from a recorded error. The second
// call finds no handle and does nothing.
void X11Backend::NativeWindowGone(::Window window)
{
    HWND hwnd = HandleOf(window);
    if (!hwnd)
        return;
    // Nothing may be asked of it any more; its children went first and were forgotten then.
    {
        // ForgetTree queries a window that no longer exists. The trap swallows the resulting
        // error, which would otherwise be queued as another missing window.
        XErrorTrap trap(m_display);
        ForgetTree(window);
    }
    // The HWND was read before the records went, and the core is told only after they are gone, so
    // its calls back into this class find no stale X window.
    InputNativeDestroyed(hwnd);
}

void X11Backend::CheckVanishedWindows()
{
    std::vector<WindowError> errors;
    {
        std::lock_guard<std::mutex> lock(g_errorMutex);
        // Swapping the list out keeps the lock short. The mutex is not recursive, and the traps
        // below lock it again, so handling the errors under the lock would deadlock.
        errors.swap(g_windowErrors);
    }
    for (const WindowError& error : errors) {
        bool gone = false;
        if (HandleOf(error.resource)) {
            XErrorTrap trap(m_display);
            XWindowAttributes attributes{};
            // The error is only a hint; the window counts as gone when asking for its attributes
            // fails as well. If several errors name one lost window, the first removes it and the
            // rest find no handle and are logged.
            gone = !XGetWindowAttributes(m_display, error.resource, &attributes) || trap.Failed();
        }
        if (gone)
            NativeWindowGone(error.resource);
        else
            LogLine(error.line, __LINE__);
    }
}

// Returns 0 when the image cannot be made, which SetCursorNative takes as a sign to use the arrow.
// The argb vector must hold no more than width times height pixels, as the loop follows its size.
Cursor X11Backend::MakeCursor(const CursorImage& image)
{
    XcursorImage* native = XcursorImageCreate(image.width, image.height);
    if (!native)
        return 0;
    native->xhot = static_cast<XcursorDim>(image.hotX);
    native->yhot = static_cast<XcursorDim>(image.hotY);
    for (std::size_t i = 0; i < image.argb.size(); ++i) {
        // Xcursor wants premultiplied ARGB.
        uint32_t p = image.argb[i], a = p >> 24;
        // Each channel is scaled by alpha: 200 at alpha 128 becomes 200 * 128 / 255 = 100. Full
        // alpha leaves it unchanged and zero alpha clears it.
        uint32_t r = ((p >> 16) & 0xFF) * a / 255, g = ((p >> 8) & 0xFF) * a / 255, b = (p & 0xFF) * a / 255;
        native->pixels[i] = (a << 24) | (r << 16) | (g << 8) | b;
    }
    Cursor cursor = XcursorImageLoadCursor(m_display, native);
    XcursorImageDestroy(native);
    return cursor;
}

::Window X11Backend::TopOf(::Window window)
{
    // Climbs until the parent is the root. For a window inside a window manager's frame the result
    // is therefore the frame, not the window. Each step is a round trip, and 0 means that a query
    // failed.
    for (;;) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, window, &root, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        // A parent of 0 occurs only for the root itself, which is then returned.
        if (parent == m_root || parent == 0)
            return window;
        window = parent;
    }
}

// Returns null when no display can be opened. Otherwise the caller receives a new backend that
// owns the connection.
WinBackend* CreateX11Backend()
{
    // Has to come before any other Xlib call, or the library's locks are not set up for use from
    // several threads.
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        if (qz::GetLogLevel() >= 3)
            qz::WriteLogRaw("cannot open the X display", kLogSource, __LINE__, 3);
        return nullptr;
    }
    // The handler applies to the whole process, not to one display. It is in place before the
    // constructor sends its first requests, so an error there does not end the program.
    XSetErrorHandler(LogError);
    return new X11Backend(display);
}

} // namespace qz::internal
