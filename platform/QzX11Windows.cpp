// The X11 backend: each window is an X window (top-level windows at their client area),
// X events become the core's input. Drops from other programs arrive through XDND.
#include "CursorFile.h"
#include "QzDragDrop.h"
#include "QzLog.h"
#include "QzUnicode.h"
#include "internal/DropTargets.h"
#include "internal/WinBackend.h"
#include "internal/WinCore.h"

#include <GL/glx.h>
#include <GL/glxext.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qz::internal {
namespace {

constexpr const char* kLogSource = "platform/QzWinX11";
constexpr int kWheelStep = 120;
constexpr long kEventMask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                            ButtonReleaseMask | PointerMotionMask | FocusChangeMask;
constexpr long kXdndVersion = 5;
// Version 3 is the oldest whose messages carry what we read.
constexpr long kXdndOldestVersion = 3;
// A source that does not deliver its data within this is given up: the drop carries nothing.
constexpr int64_t kDropFetchTimeoutMs = 2000;
constexpr std::size_t kMaxDropBytes = 64u << 20;
constexpr long kMaxDropTypes = 1024;

// X errors while making a context are the driver's refusal, not the end of the process.
int g_trappedErrors = 0;
int TrapError(Display*, XErrorEvent*)
{
    ++g_trappedErrors;
    return 0;
}

// Real time, never the tests' manual clock: a wait on another program must end.
int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Any other X error is logged; Xlib's own handler would end the process.
int LogError(Display* display, XErrorEvent* error)
{
    char text[128] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    if (qz::GetLogLevel() >= 3)
        qz::WriteLogRaw(std::string("X error: ") + text + " (request " + std::to_string(error->request_code) + ")",
                        kLogSource, __LINE__, 3);
    return 0;
}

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

class X11Backend;

// One drag from another program, from XdndEnter to XdndLeave or XdndDrop. Its data are
// fetched from the source when a target first asks, once per format.
class XdndDrag final : public IDragData {
public:
    XdndDrag(X11Backend& backend, ::Window source, ::Window target) : source(source), target(target), m_backend(backend)
    {
    }

    HRESULT QueryGetData(UINT format) override
    {
        bool offered = (format == CF_TEXT && !textTypes.empty()) || (format == CF_HDROP && uriListType != None);
        return offered ? S_OK : DV_E_FORMATETC;
    }

    HRESULT GetData(UINT format, DragMedium& medium) override;

    // Set at XdndEnter.
    ::Window source;
    ::Window target; // our top-level X window the source talks to
    long version = kXdndVersion;
    std::vector<Atom> textTypes; // offered text types, best first
    Atom uriListType = None;
    // Under the core's lock.
    Time time = CurrentTime;
    // On the window's thread.
    bool entered = false;
    bool finished = false;
    POINT lastPoint;
    DWORD lastAllowed = DROPEFFECT_COPY;

private:
    struct Fetched {
        bool done = false;
        bool ok = false;
        std::string bytes;
    };
    X11Backend& m_backend;
    Fetched m_text;
    Fetched m_uris;
};

class X11Backend : public WinBackend {
public:
    explicit X11Backend(Display* display) : m_display(display)
    {
        m_screen = DefaultScreen(display);
        m_root = RootWindow(display, m_screen);
        m_deleteAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
        m_protocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
        m_utf8Atom = XInternAtom(display, "UTF8_STRING", False);
        m_netNameAtom = XInternAtom(display, "_NET_WM_NAME", False);
        // Held keys repeat as presses without releases in between, so repeats are detectable.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        XVisualInfo info{};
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
        m_hasMonitors = XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor) &&
                        (major > 1 || (major == 1 && minor >= 5));
    }

    ~X11Backend() override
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

    const char* Name() const override { return "x11"; }

    void ScreenInfo(int& width, int& height, int& dpi) override
    {
        width = DisplayWidth(m_display, m_screen);
        height = DisplayHeight(m_display, m_screen);
        dpi = 96;
        if (const char* value = XGetDefault(m_display, "Xft", "dpi")) {
            int parsed = std::atoi(value);
            if (parsed >= 48 && parsed <= 960)
                dpi = parsed;
        }
    }

    // Asked each time, so that monitors plugged in or rearranged are seen at once.
    std::vector<MonitorArea> Monitors() override
    {
        std::vector<MonitorArea> monitors;
        if (!m_hasMonitors)
            return monitors;
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(m_display, m_root, True, &count);
        if (!list)
            return monitors;
        for (int i = 0; i < count; ++i) {
            const XRRMonitorInfo& m = list[i];
            monitors.push_back(MonitorArea{RECT{m.x, m.y, m.x + m.width, m.y + m.height}, m.primary != 0});
        }
        XRRFreeMonitors(list);
        return monitors;
    }

    void CreateNative(HWND hwnd, HWND parent, const RECT& client, const std::wstring& title, bool popup) override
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
        int width = std::max(1, static_cast<int>(client.right - client.left));
        int height = std::max(1, static_cast<int>(client.bottom - client.top));
        ::Window window = XCreateWindow(m_display, parentWindow, client.left, client.top, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, m_depth, InputOutput, m_visual,
                                        CWColormap | (parent ? CWBackPixmap : CWBackPixel) | CWBorderPixel | CWEventMask,
                                        &attributes);
        m_windows[hwnd] = window;
        m_handles[window] = hwnd;
        if (parentWindow == m_root) {
            XSetWMProtocols(m_display, window, &m_deleteAtom, 1);
            PlaceHints(window, client);
            if (popup) {
                Atom type = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE", False);
                Atom dialog = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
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
        XDestroyWindow(m_display, window);
        XFlush(m_display);
    }

    void ShowNative(HWND hwnd, bool visible) override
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
        NoteGlResize(hwnd);
    }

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
        XReparentWindow(m_display, it->second, to, client.left, client.top);
        RefreshDropAware();
        XFlush(m_display);
    }

    void RaiseNative(HWND hwnd) override
    {
        auto it = m_windows.find(hwnd);
        if (it != m_windows.end())
            XRaiseWindow(m_display, it->second);
    }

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

    void WarpPointer(int x, int y) override
    {
        XWarpPointer(m_display, None, m_root, 0, 0, 0, 0, x, y);
        XFlush(m_display);
    }

    void SetDropTargetNative(HWND hwnd, bool registered) override
    {
        if (registered)
            m_dropWindows.insert(hwnd);
        else
            m_dropWindows.erase(hwnd);
        RefreshDropAware();
    }

    // Under the core's lock. Asks the drag's source for its data as type and waits, bounded,
    // for the answer; false when none came or it was unusable.
    bool FetchDropData(XdndDrag& drag, Atom type, std::string& bytes)
    {
        bytes.clear();
        int64_t deadline = SteadyMs() + kDropFetchTimeoutMs;
        ::Window requestor = drag.target;
        // INCR transfers arrive as property changes.
        XSelectInput(m_display, requestor, kEventMask | PropertyChangeMask);
        XDeleteProperty(m_display, requestor, m_dropDataAtom);
        XConvertSelection(m_display, m_xdndSelection, type, m_dropDataAtom, requestor, drag.time);
        bool ok = false;
        XEvent event;
        if (WaitForEvent(event, deadline, [&](const XEvent& e) {
                // The target too: a late answer to an earlier request is not this one.
                return e.type == SelectionNotify && e.xselection.requestor == requestor &&
                       e.xselection.selection == m_xdndSelection && e.xselection.target == type;
            })) {
            if (event.xselection.property != None) {
                Atom actual = None;
                ok = ReadProperty(requestor, m_dropDataAtom, bytes, actual);
                if (ok && actual == m_incrAtom)
                    ok = ReadIncremental(requestor, bytes, deadline);
            }
        } else if (qz::GetLogLevel() >= 3) {
            qz::WriteLogRaw("the drag source did not deliver its data in time", kLogSource, __LINE__, 3);
        }
        XDeleteProperty(m_display, requestor, m_dropDataAtom);
        XSelectInput(m_display, requestor, kEventMask);
        XFlush(m_display);
        if (!ok)
            bytes.clear();
        return ok;
    }

    void Pump() override
    {
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            Handle(event);
        }
    }

    void Wait(int wakeFd, int timeoutMs) override
    {
        XFlush(m_display);
        if (XPending(m_display) > 0)
            return;
        pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    }

    bool GlExtension(HWND, const char* name) override
    {
        const char* all = glXQueryExtensionsString(m_display, m_screen);
        if (!all || !name || !*name)
            return false;
        std::string list = std::string(" ") + all + " ";
        return list.find(std::string(" ") + name + " ") != std::string::npos;
    }

    int GlChooseConfigs(HWND, const qz::gl::ConfigRequest& request, int* ids, int capacity) override
    {
        int channel = request.colorBits / 3;
        std::vector<int> attributes = {GLX_X_RENDERABLE, True, GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_X_VISUAL_TYPE,
                                       GLX_TRUE_COLOR, GLX_RED_SIZE, channel, GLX_GREEN_SIZE, channel, GLX_BLUE_SIZE,
                                       channel, GLX_ALPHA_SIZE, request.alphaBits, GLX_STENCIL_SIZE,
                                       request.stencilBits, GLX_DOUBLEBUFFER, request.doubleBuffer ? True : False};
        if (request.drawToWindow)
            attributes.insert(attributes.end(), {GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT});
        if (request.srgbCapable && GlExtension(nullptr, "GLX_ARB_framebuffer_sRGB"))
            attributes.insert(attributes.end(), {GLX_FRAMEBUFFER_SRGB_CAPABLE_ARB, True});
        if (request.sampleBuffers > 0)
            attributes.insert(attributes.end(), {GLX_SAMPLE_BUFFERS, request.sampleBuffers, GLX_SAMPLES, request.samples});
        attributes.push_back(None);
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(m_display, m_screen, attributes.data(), &count);
        int written = 0;
        for (int i = 0; i < count && written < capacity; ++i) {
            int id = 0;
            if (glXGetFBConfigAttrib(m_display, configs[i], GLX_FBCONFIG_ID, &id) == Success && id > 0)
                ids[written++] = id;
        }
        if (configs)
            XFree(configs);
        return written;
    }

    bool GlDescribeConfig(HWND, int id, qz::gl::ConfigInfo& info) override
    {
        GLXFBConfig config = ConfigById(id);
        if (!config)
            return false;
        auto get = [&](int attribute) {
            int value = 0;
            glXGetFBConfigAttrib(m_display, config, attribute, &value);
            return value;
        };
        info.id = id;
        info.samples = get(GLX_SAMPLES);
        info.depthBits = get(GLX_DEPTH_SIZE);
        info.stencilBits = get(GLX_STENCIL_SIZE);
        info.colorBits = get(GLX_RED_SIZE) + get(GLX_GREEN_SIZE) + get(GLX_BLUE_SIZE);
        info.alphaBits = get(GLX_ALPHA_SIZE);
        info.srgbCapable = GlExtension(nullptr, "GLX_ARB_framebuffer_sRGB") && get(GLX_FRAMEBUFFER_SRGB_CAPABLE_ARB);
        return true;
    }

    bool GlSetWindowConfig(HWND hwnd, int id) override
    {
        auto it = m_windows.find(hwnd);
        GLXFBConfig config = ConfigById(id);
        if (it == m_windows.end() || !config || m_configs.count(hwnd))
            return false;
        XVisualInfo* visual = glXGetVisualFromFBConfig(m_display, config);
        if (!visual)
            return false;
        XWindowAttributes current{};
        XGetWindowAttributes(m_display, it->second, &current);
        if (current.visual->visualid != visual->visualid)
            RecreateWindow(hwnd, *visual);
        XFree(visual);
        m_configs[hwnd] = id;
        return true;
    }

    int GlWindowConfig(HWND hwnd) override
    {
        auto it = m_configs.find(hwnd);
        return it == m_configs.end() ? 0 : it->second;
    }

    HGLRC GlCreateContext(HWND hwnd, HGLRC share, int major, int minor, bool core, bool legacy) override
    {
        GLXFBConfig config = ConfigById(GlWindowConfig(hwnd));
        if (!config)
            return nullptr;
        auto shareContext = reinterpret_cast<GLXContext>(share);
        XSync(m_display, False);
        g_trappedErrors = 0;
        int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(TrapError);
        GLXContext context = nullptr;
        if (legacy) {
            context = glXCreateNewContext(m_display, config, GLX_RGBA_TYPE, shareContext, True);
        } else {
            auto create = reinterpret_cast<PFNGLXCREATECONTEXTATTRIBSARBPROC>(
                glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
            if (create) {
                int attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, major, GLX_CONTEXT_MINOR_VERSION_ARB, minor,
                                    GLX_CONTEXT_PROFILE_MASK_ARB,
                                    core ? GLX_CONTEXT_CORE_PROFILE_BIT_ARB : GLX_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB,
                                    None};
                context = create(m_display, config, shareContext, True, attributes);
            }
        }
        XSync(m_display, False);
        XSetErrorHandler(previous);
        if (g_trappedErrors && context) {
            glXDestroyContext(m_display, context);
            context = nullptr;
        }
        return reinterpret_cast<HGLRC>(context);
    }

    bool GlDeleteContext(HGLRC context) override
    {
        if (!context)
            return false;
        glXDestroyContext(m_display, reinterpret_cast<GLXContext>(context));
        return true;
    }

    bool GlMakeCurrent(HWND hwnd, HGLRC context) override
    {
        if (!context)
            return glXMakeCurrent(m_display, None, nullptr) == True;
        auto it = m_windows.find(hwnd);
        if (it == m_windows.end())
            return false;
        if (m_glResized.erase(hwnd))
            BindElsewhere(it->second, reinterpret_cast<GLXContext>(context));
        return glXMakeCurrent(m_display, it->second, reinterpret_cast<GLXContext>(context)) == True;
    }

    // Mesa's software GLX reads a window's size when a context is bound to it from another
    // drawable, or after a swap; until then it draws into buffers of the old size. A GL
    // window that changed size is therefore bound through a stand-in first: at once when it
    // is current, else at its next binding.
    void NoteGlResize(HWND hwnd)
    {
        auto it = m_windows.find(hwnd);
        if (it == m_windows.end() || !m_configs.count(hwnd))
            return;
        GLXContext current = glXGetCurrentContext();
        if (current && glXGetCurrentDrawable() == it->second) {
            BindElsewhere(it->second, current);
            glXMakeCurrent(m_display, it->second, current);
        } else {
            m_glResized.insert(hwnd);
        }
    }

    // Binds the context to an unmapped 1x1 window of the same visual as window.
    void BindElsewhere(::Window window, GLXContext context)
    {
        XWindowAttributes current{};
        if (!XGetWindowAttributes(m_display, window, &current) || !current.visual)
            return;
        const VisualID id = current.visual->visualid;
        auto found = m_rebindWindows.find(id);
        if (found == m_rebindWindows.end()) {
            XSetWindowAttributes attributes{};
            attributes.colormap = XCreateColormap(m_display, m_root, current.visual, AllocNone);
            attributes.border_pixel = 0;
            m_colormaps.push_back(attributes.colormap);
            ::Window standIn = XCreateWindow(m_display, m_root, 0, 0, 1, 1, 0, current.depth, InputOutput,
                                             current.visual, CWColormap | CWBorderPixel, &attributes);
            found = m_rebindWindows.emplace(id, standIn).first;
        }
        glXMakeCurrent(m_display, found->second, context);
    }

    bool GlSwap(HWND hwnd) override
    {
        auto it = m_windows.find(hwnd);
        if (it == m_windows.end())
            return false;
        glXSwapBuffers(m_display, it->second);
        return true;
    }

    void* GlProc(const char* name) override
    {
        return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
    }

private:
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
        hints.flags = USPosition | PPosition;
        hints.x = client.left;
        hints.y = client.top;
        XSetWMNormalHints(m_display, window, &hints);
    }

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
            m_configs.erase(it->second);
            m_glResized.erase(it->second);
            m_dropWindows.erase(it->second);
            m_handles.erase(it);
        }
        m_awareTops.erase(window);
    }

    Cursor MakeCursor(const CursorImage& image)
    {
        XcursorImage* native = XcursorImageCreate(image.width, image.height);
        if (!native)
            return 0;
        native->xhot = static_cast<XcursorDim>(image.hotX);
        native->yhot = static_cast<XcursorDim>(image.hotY);
        for (std::size_t i = 0; i < image.argb.size(); ++i) {
            // Xcursor wants premultiplied ARGB.
            uint32_t p = image.argb[i], a = p >> 24;
            uint32_t r = ((p >> 16) & 0xFF) * a / 255, g = ((p >> 8) & 0xFF) * a / 255, b = (p & 0xFF) * a / 255;
            native->pixels[i] = (a << 24) | (r << 16) | (g << 8) | b;
        }
        Cursor cursor = XcursorImageLoadCursor(m_display, native);
        XcursorImageDestroy(native);
        return cursor;
    }

    GLXFBConfig ConfigById(int id)
    {
        if (id <= 0)
            return nullptr;
        int attributes[] = {GLX_FBCONFIG_ID, id, None};
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(m_display, m_screen, attributes, &count);
        GLXFBConfig config = count > 0 ? configs[0] : nullptr;
        if (configs)
            XFree(configs);
        return config;
    }

    // A window takes a visual only when it is made: give the HWND a new X window with the
    // config's visual, in the old one's place, and move its children over.
    void RecreateWindow(HWND hwnd, const XVisualInfo& visual)
    {
        ::Window old = m_windows[hwnd];
        XWindowAttributes current{};
        XGetWindowAttributes(m_display, old, &current);
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(m_display, old, &root, &parent, &children, &count);
        XSetWindowAttributes attributes{};
        attributes.colormap = XCreateColormap(m_display, m_root, visual.visual, AllocNone);
        attributes.background_pixmap = None;
        attributes.border_pixel = 0;
        attributes.event_mask = kEventMask;
        ::Window window = XCreateWindow(m_display, parent, current.x, current.y,
                                        static_cast<unsigned>(current.width), static_cast<unsigned>(current.height), 0,
                                        visual.depth, InputOutput, visual.visual,
                                        CWColormap | CWBackPixmap | CWBorderPixel | CWEventMask, &attributes);
        m_colormaps.push_back(attributes.colormap);
        for (unsigned i = 0; i < count; ++i)
            XReparentWindow(m_display, children[i], window, 0, 0);
        if (children)
            XFree(children);
        char* name = nullptr;
        if (XFetchName(m_display, old, &name) && name) {
            XStoreName(m_display, window, name);
            XFree(name);
        }
        if (parent == m_root)
            XSetWMProtocols(m_display, window, &m_deleteAtom, 1);
        m_handles.erase(old);
        m_windows[hwnd] = window;
        m_handles[window] = hwnd;
        if (current.map_state != IsUnmapped)
            XMapWindow(m_display, window);
        m_awareTops.erase(old);
        RefreshDropAware();
        XDestroyWindow(m_display, old);
        XFlush(m_display);
    }

    ::Window TopOf(::Window window)
    {
        for (;;) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_display, window, &root, &parent, &children, &count))
                return 0;
            if (children)
                XFree(children);
            if (parent == m_root || parent == 0)
                return window;
            window = parent;
        }
    }

    // XdndAware goes on the top-level X window: sources look no deeper. A top-level carries it
    // while any window inside it has a registered target.
    void RefreshDropAware()
    {
        std::set<::Window> wanted;
        for (HWND hwnd : m_dropWindows) {
            auto it = m_windows.find(hwnd);
            if (it != m_windows.end()) {
                if (::Window top = TopOf(it->second))
                    wanted.insert(top);
            }
        }
        for (::Window top : m_awareTops) {
            if (!wanted.count(top) && m_handles.count(top))
                XDeleteProperty(m_display, top, m_xdndAware);
        }
        Atom version = kXdndVersion;
        for (::Window top : wanted) {
            if (!m_awareTops.count(top))
                XChangeProperty(m_display, top, m_xdndAware, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&version), 1);
        }
        m_awareTops = std::move(wanted);
        XFlush(m_display);
    }

    template <typename Match>
    bool WaitForEvent(XEvent& event, int64_t deadline, Match match)
    {
        struct Predicate {
            static Bool Test(Display*, XEvent* e, XPointer arg) { return (*reinterpret_cast<Match*>(arg))(*e); }
        };
        XFlush(m_display);
        for (;;) {
            if (XCheckIfEvent(m_display, &event, &Predicate::Test, reinterpret_cast<XPointer>(&match)))
                return true;
            int64_t remaining = deadline - SteadyMs();
            if (remaining <= 0)
                return false;
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(remaining));
        }
    }

    // The whole of an 8-bit property. actual: its type (INCR announces a transfer in parts).
    bool ReadProperty(::Window window, Atom property, std::string& bytes, Atom& actual)
    {
        long offset = 0;
        for (;;) {
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(m_display, window, property, offset, 1 << 16, False, AnyPropertyType, &actual,
                                   &format, &count, &after, &data) != Success)
                return false;
            bool usable = actual == m_incrAtom || (format == 8 && bytes.size() + count <= kMaxDropBytes);
            if (usable && format == 8 && data)
                bytes.append(reinterpret_cast<const char*>(data), count);
            if (data)
                XFree(data);
            if (!usable || actual == None)
                return false;
            if (actual == m_incrAtom)
                return true;
            if (after == 0)
                return true;
            offset += static_cast<long>(count / 4);
        }
    }

    bool ReadIncremental(::Window requestor, std::string& bytes, int64_t deadline)
    {
        bytes.clear();
        auto newPart = [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == m_dropDataAtom &&
                   e.xproperty.state == PropertyNewValue;
        };
        // The source writing INCR itself was a new value too; it is not a part.
        XEvent stale;
        while (WaitForEvent(stale, 0, newPart)) {
        }
        // Deleting the INCR property asks the source for the first part.
        XDeleteProperty(m_display, requestor, m_dropDataAtom);
        for (;;) {
            XEvent event;
            if (!WaitForEvent(event, deadline, newPart)) {
                if (qz::GetLogLevel() >= 3)
                    qz::WriteLogRaw("the drag source did not deliver its data in time", kLogSource, __LINE__, 3);
                return false;
            }
            std::string part;
            Atom actual = None;
            if (!ReadProperty(requestor, m_dropDataAtom, part, actual) || actual == m_incrAtom ||
                bytes.size() + part.size() > kMaxDropBytes)
                return false;
            XDeleteProperty(m_display, requestor, m_dropDataAtom);
            XFlush(m_display);
            if (part.empty())
                return true;
            bytes += part;
        }
    }

    DWORD EffectOfAction(Atom action) const
    {
        if (action == m_xdndActionMove)
            return DROPEFFECT_MOVE;
        if (action == m_xdndActionLink)
            return DROPEFFECT_LINK;
        return DROPEFFECT_COPY; // copy, ask, private: copying is what every source offers
    }

    Atom ActionOfEffect(DWORD effect) const
    {
        if (effect & DROPEFFECT_MOVE)
            return m_xdndActionMove;
        if (effect & DROPEFFECT_COPY)
            return m_xdndActionCopy;
        if (effect & DROPEFFECT_LINK)
            return m_xdndActionLink;
        return None;
    }

    DWORD PointerKeys()
    {
        ::Window root = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(m_display, m_root, &root, &child, &rootX, &rootY, &x, &y, &mask))
            return 0;
        DWORD keys = 0;
        if (mask & Button1Mask) keys |= MK_LBUTTON;
        if (mask & Button2Mask) keys |= MK_MBUTTON;
        if (mask & Button3Mask) keys |= MK_RBUTTON;
        if (mask & ShiftMask) keys |= MK_SHIFT;
        if (mask & ControlMask) keys |= MK_CONTROL;
        return keys;
    }

    void SendXdnd(const XdndDrag& drag, Atom type, long l1, long l2, long l3, long l4)
    {
        XEvent reply{};
        reply.xclient.type = ClientMessage;
        reply.xclient.display = m_display;
        reply.xclient.window = drag.source;
        reply.xclient.message_type = type;
        reply.xclient.format = 32;
        reply.xclient.data.l[0] = static_cast<long>(drag.target);
        reply.xclient.data.l[1] = l1;
        reply.xclient.data.l[2] = l2;
        reply.xclient.data.l[3] = l3;
        reply.xclient.data.l[4] = l4;
        XSendEvent(m_display, drag.source, False, NoEventMask, &reply);
        XFlush(m_display);
    }

    // Under the core's lock, from Pump. The targets run later, from the window's thread.
    void HandleXdnd(HWND top, const XClientMessageEvent& message)
    {
        const long* l = message.data.l;
        auto source = static_cast<::Window>(l[0]);
        Atom type = message.message_type;
        if (type == m_xdndEnter) {
            long version = (l[1] >> 24) & 0xFF;
            if (!m_awareTops.count(message.window) || version < kXdndOldestVersion || version > kXdndVersion)
                return;
            auto drag = std::make_shared<XdndDrag>(*this, source, message.window);
            drag->version = version;
            std::vector<Atom> types;
            if (l[1] & 1)
                types = TypeList(source);
            // The message's three types stand in when the list cannot be read.
            if (types.empty()) {
                for (int i = 2; i < 5; ++i) {
                    if (l[i])
                        types.push_back(static_cast<Atom>(l[i]));
                }
            }
            bool utf8 = std::count(types.begin(), types.end(), m_utf8Atom) > 0;
            bool plain = std::count(types.begin(), types.end(), m_plainUtf8Atom) > 0;
            if (utf8)
                drag->textTypes.push_back(m_utf8Atom);
            if (plain)
                drag->textTypes.push_back(m_plainUtf8Atom);
            if (std::count(types.begin(), types.end(), m_uriListAtom))
                drag->uriListType = m_uriListAtom;
            m_drag = drag;
            return;
        }
        // A drag already under way is finished even if the window stopped taking drops.
        if (!m_drag || m_drag->source != source || m_drag->target != message.window)
            return;
        std::shared_ptr<XdndDrag> drag = m_drag;
        if (type == m_xdndPosition) {
            POINT screen{static_cast<int16_t>((l[2] >> 16) & 0xFFFF), static_cast<int16_t>(l[2] & 0xFFFF)};
            drag->time = static_cast<Time>(l[3]);
            DWORD allowed = EffectOfAction(static_cast<Atom>(l[4]));
            DWORD keys = PointerKeys();
            QueueTaskLocked(top, [this, drag, top, screen, allowed, keys] {
                if (drag->finished)
                    return;
                DWORD effect = allowed;
                drag->lastPoint = screen;
                drag->lastAllowed = allowed;
                HRESULT result;
                if (!drag->entered) {
                    drag->entered = true;
                    m_deliveredDrag = drag;
                    result = DeliverDragEnter(top, drag.get(), keys, screen, &effect);
                } else {
                    result = DeliverDragOver(top, keys, screen, &effect);
                }
                bool accept = result == S_OK && effect != DROPEFFECT_NONE;
                // Every move is asked for: the handler decides point by point.
                WithCoreLocked([&] { SendXdnd(*drag, m_xdndStatus, accept ? 3 : 2, 0, 0, accept ? ActionOfEffect(effect) : None); });
            });
        } else if (type == m_xdndLeave) {
            m_drag.reset();
            QueueTaskLocked(top, [this, drag] {
                if (drag->entered && !drag->finished)
                    DeliverDragLeave();
                drag->finished = true;
                if (m_deliveredDrag == drag)
                    m_deliveredDrag.reset();
            });
        } else if (type == m_xdndDrop) {
            m_drag.reset();
            drag->time = static_cast<Time>(l[2]);
            DWORD keys = PointerKeys();
            QueueTaskLocked(top, [this, drag, top, keys] {
                bool accepted = false;
                DWORD effect = drag->lastAllowed;
                // A drop never preceded by a position was never over a target.
                if (drag->entered && !drag->finished)
                    accepted = DeliverDrop(top, keys, drag->lastPoint, &effect) == S_OK && effect != DROPEFFECT_NONE;
                drag->finished = true;
                if (m_deliveredDrag == drag)
                    m_deliveredDrag.reset();
                WithCoreLocked([&] {
                    SendXdnd(*drag, m_xdndFinished, accepted ? 1 : 0, accepted ? ActionOfEffect(effect) : None, 0, 0);
                });
            });
        }
    }

    std::vector<Atom> TypeList(::Window source)
    {
        std::vector<Atom> types;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, source, m_xdndTypeList, 0, kMaxDropTypes, False, XA_ATOM, &actual, &format,
                               &count, &after, &data) == Success &&
            actual == XA_ATOM && format == 32 && data) {
            const auto* atoms = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i)
                types.push_back(static_cast<Atom>(atoms[i]));
        }
        if (data)
            XFree(data);
        return types;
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
            InputMouseMove(hwnd, event.xmotion.x_root, event.xmotion.y_root);
            break;
        case ButtonPress:
        case ButtonRelease: {
            bool down = event.type == ButtonPress;
            unsigned button = event.xbutton.button;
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
            if (button > Button3)
                break;
            InputButton(hwnd, which, down, event.xbutton.x_root, event.xbutton.y_root);
            break;
        }
        case KeyPress:
        case KeyRelease: {
            bool down = event.type == KeyPress;
            KeySym plain = XLookupKeysym(&event.xkey, 0);
            int vk = VirtualKeyOf(plain);
            uint32_t character = 0;
            if (down) {
                char text[16] = {};
                KeySym sym = 0;
                int length = XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
                if ((sym & 0xFF000000) == 0x01000000)
                    character = static_cast<uint32_t>(sym & 0x00FFFFFF);
                else if (length == 1)
                    character = static_cast<unsigned char>(text[0]);
            }
            if (!vk)
                break;
            unsigned key = event.xkey.keycode & 0xFF;
            bool repeat = down && m_keyDown[key];
            m_keyDown[key] = down;
            InputKey(vk, down, repeat, character);
            break;
        }
        case Expose:
            InputExpose(hwnd, RECT{event.xexpose.x, event.xexpose.y, event.xexpose.x + event.xexpose.width,
                                   event.xexpose.y + event.xexpose.height});
            break;
        case ConfigureNotify: {
            if (!IsTopLevel(event.xconfigure.window) && !event.xconfigure.send_event)
                break;
            int x = 0, y = 0;
            ::Window child = 0;
            XTranslateCoordinates(m_display, event.xconfigure.window, m_root, 0, 0, &x, &y, &child);
            NoteGlResize(hwnd);
            InputClientMoved(hwnd, RECT{x, y, x + event.xconfigure.width, y + event.xconfigure.height});
            break;
        }
        case FocusIn:
            InputActivated(hwnd, true);
            break;
        case ClientMessage:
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

    Display* m_display;
    int m_screen = 0;
    ::Window m_root = 0;
    bool m_hasMonitors = false;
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
    std::map<uintptr_t, Cursor> m_cursors;
    std::map<HWND, int> m_configs;
    // GL windows whose size changed since a context was last bound to them.
    std::set<HWND> m_glResized;
    std::map<VisualID, ::Window> m_rebindWindows;
    std::vector<Colormap> m_colormaps;
    bool m_keyDown[256] = {};
    Atom m_xdndAware = 0;
    Atom m_xdndEnter = 0;
    Atom m_xdndPosition = 0;
    Atom m_xdndStatus = 0;
    Atom m_xdndLeave = 0;
    Atom m_xdndDrop = 0;
    Atom m_xdndFinished = 0;
    Atom m_xdndSelection = 0;
    Atom m_xdndTypeList = 0;
    Atom m_xdndActionCopy = 0;
    Atom m_xdndActionMove = 0;
    Atom m_xdndActionLink = 0;
    Atom m_uriListAtom = 0;
    Atom m_plainUtf8Atom = 0;
    Atom m_incrAtom = 0;
    Atom m_dropDataAtom = 0;
    std::set<HWND> m_dropWindows;
    std::set<::Window> m_awareTops;
    // The drag the source is running now (core's lock), and the one handed to the targets
    // (window thread), which must outlive the targets' use of it.
    std::shared_ptr<XdndDrag> m_drag;
    std::shared_ptr<XdndDrag> m_deliveredDrag;
};

HRESULT XdndDrag::GetData(UINT format, DragMedium& medium)
{
    if (QueryGetData(format) != S_OK)
        return DV_E_FORMATETC;
    Fetched& fetched = format == CF_TEXT ? m_text : m_uris;
    // A source that failed once is not asked again: every move would wait for it.
    if (!fetched.done) {
        fetched.done = true;
        WithCoreLocked([&] {
            if (format == CF_TEXT) {
                for (Atom type : textTypes) {
                    if ((fetched.ok = m_backend.FetchDropData(*this, type, fetched.bytes)))
                        break;
                }
            } else {
                fetched.ok = m_backend.FetchDropData(*this, uriListType, fetched.bytes);
            }
        });
    }
    if (!fetched.ok)
        return E_FAIL;
    medium = DragMedium{};
    if (format == CF_TEXT)
        medium.bytes = fetched.bytes;
    else
        medium.files = qz::FilePathsFromUriList(fetched.bytes);
    return S_OK;
}

} // namespace

WinBackend* CreateX11Backend()
{
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        if (qz::GetLogLevel() >= 3)
            qz::WriteLogRaw("cannot open the X display", kLogSource, __LINE__, 3);
        return nullptr;
    }
    XSetErrorHandler(LogError);
    return new X11Backend(display);
}

} // namespace qz::internal
