// GLX for the X11 backend: framebuffer configs, a window's visual, contexts, binding and swap.
#include "internal/X11Backend.h"

#include <GL/glx.h>
#include <GL/glxext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

namespace qz::internal {
namespace {

// X errors while making a context are the driver's refusal, not the end of the process.
int g_trappedErrors = 0;
// Counts the error and returns, where Xlib's default handler would exit. It is installed only
// while GlCreateContext makes a context, and that method reads the count afterwards.
int TrapError(Display*, XErrorEvent*)
{
    ++g_trappedErrors;
    return 0;
}

} // namespace

// Spaces around both the list and the name force a whole-word match. Without them
// GLX_EXT_swap_control would also be found inside GLX_EXT_swap_control_tear. A missing list, or a
// null or empty name, gives false.
bool X11Backend::GlExtension(HWND, const char* name)
{
    const char* all = glXQueryExtensionsString(m_display, m_screen);
    if (!all || !name || !*name)
        return false;
    std::string list = std::string(" ") + all + " ";
    return list.find(std::string(" ") + name + " ") != std::string::npos;
}

// Writes at most capacity config ids, in the order GLX returns them, best match first. Returns how
// many were written, 0 when nothing matches.
int X11Backend::GlChooseConfigs(HWND, const qz::gl::ConfigRequest& request, int* ids, int capacity)
{
    // The request gives total colour bits while GLX asks per channel: 24 becomes 8 each for red,
    // green and blue.
    int channel = request.colorBits / 3;
    std::vector<int> attributes = {GLX_X_RENDERABLE, True, GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_X_VISUAL_TYPE,
                                   GLX_TRUE_COLOR, GLX_RED_SIZE, channel, GLX_GREEN_SIZE, channel, GLX_BLUE_SIZE,
                                   channel, GLX_ALPHA_SIZE, request.alphaBits, GLX_STENCIL_SIZE,
                                   request.stencilBits, GLX_DOUBLEBUFFER, request.doubleBuffer ? True : False};
    if (request.drawToWindow)
        attributes.insert(attributes.end(), {GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT});
    // GLX rejects a whole request that contains an attribute it does not know, so this one is
    // added only when the extension is there.
    if (request.srgbCapable && GlExtension(nullptr, "GLX_ARB_framebuffer_sRGB"))
        attributes.insert(attributes.end(), {GLX_FRAMEBUFFER_SRGB_CAPABLE_ARB, True});
    if (request.sampleBuffers > 0)
        attributes.insert(attributes.end(), {GLX_SAMPLE_BUFFERS, request.sampleBuffers, GLX_SAMPLES, request.samples});
    // The attribute list has no length, so None must stay its last entry.
    attributes.push_back(None);
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(m_display, m_screen, attributes.data(), &count);
    if (!configs)
        return 0;
    int written = 0;
    for (int i = 0; i < count && written < capacity; ++i) {
        int id = 0;
        // Ids must be positive, because ConfigById refuses the rest and 0 stands for no config.
        if (glXGetFBConfigAttrib(m_display, configs[i], GLX_FBCONFIG_ID, &id) == Success && id > 0)
            ids[written++] = id;
    }
    XFree(configs);
    return written;
}

// Returns false and leaves info untouched when the id names no config.
bool X11Backend::GlDescribeConfig(HWND, int id, qz::gl::ConfigInfo& info)
{
    GLXFBConfig config = ConfigById(id);
    if (!config)
        return false;
    // A query that fails leaves the value at 0, so an attribute the driver does not know reads as
    // absent.
    auto get = [&](int attribute) {
        int value = 0;
        glXGetFBConfigAttrib(m_display, config, attribute, &value);
        return value;
    };
    info.id = id;
    info.samples = get(GLX_SAMPLES);
    info.depthBits = get(GLX_DEPTH_SIZE);
    info.stencilBits = get(GLX_STENCIL_SIZE);
    // Alpha is reported apart and not added here: 8 + 8 + 8 gives 24 even when the config has 8
    // alpha bits.
    info.colorBits = get(GLX_RED_SIZE) + get(GLX_GREEN_SIZE) + get(GLX_BLUE_SIZE);
    info.alphaBits = get(GLX_ALPHA_SIZE);
    info.srgbCapable = GlExtension(nullptr, "GLX_ARB_framebuffer_sRGB") && get(GLX_FRAMEBUFFER_SRGB_CAPABLE_ARB);
    return true;
}

// A window takes a config once; a second call returns false, even with the same id. The id is
// recorded only on success, and that record is what GlCreateContext and NoteGlResize rely on.
bool X11Backend::GlSetWindowConfig(HWND hwnd, int id)
{
    auto it = m_windows.find(hwnd);
    GLXFBConfig config = ConfigById(id);
    if (it == m_windows.end() || !config || m_configs.count(hwnd))
        return false;
    XVisualInfo* visual = glXGetVisualFromFBConfig(m_display, config);
    if (!visual)
        return false;
    XWindowAttributes current{};
    bool ok = XGetWindowAttributes(m_display, it->second, &current) && current.visual;
    // A window whose visual already matches is kept. Otherwise the HWND gets a new X window, so an
    // X id read before this call may be stale after it.
    if (ok && current.visual->visualid != visual->visualid)
        ok = RecreateWindow(hwnd, *visual);
    XFree(visual);
    if (ok)
        m_configs[hwnd] = id;
    return ok;
}

// Returns 0 for a window without a config. ConfigById turns that into null, so GlCreateContext
// fails for such a window.
int X11Backend::GlWindowConfig(HWND hwnd)
{
    auto it = m_configs.find(hwnd);
    return it == m_configs.end() ? 0 : it->second;
}

// Returns null on failure. With legacy set, the version and core arguments are not used; otherwise
// a context exists only if the driver offers glXCreateContextAttribsARB.
HGLRC X11Backend::GlCreateContext(HWND hwnd, HGLRC share, int major, int minor, bool core, bool legacy)
{
    GLXFBConfig config = ConfigById(GlWindowConfig(hwnd));
    if (!config)
        return nullptr;
    auto shareContext = reinterpret_cast<GLXContext>(share);
    // X errors arrive late. This sync delivers those of earlier requests to the normal handler, so
    // that they are not blamed on the context.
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
    // Waits for errors from the creation itself while TrapError is still installed. Restoring the
    // handler first would send them to the wrong place.
    XSync(m_display, False);
    XSetErrorHandler(previous);
    // The client library can return a context although the server refused the request, so any
    // error counts as failure and the context is discarded.
    if (g_trappedErrors && context) {
        glXDestroyContext(m_display, context);
        context = nullptr;
    }
    return reinterpret_cast<HGLRC>(context);
}

// GLX puts off the destruction of a context that is still current in a thread until it is released
// there.
bool X11Backend::GlDeleteContext(HGLRC context)
{
    if (!context)
        return false;
    glXDestroyContext(m_display, reinterpret_cast<GLXContext>(context));
    return true;
}

// A null context releases the current one, whatever hwnd is. Otherwise the window must be known.
bool X11Backend::GlMakeCurrent(HWND hwnd, HGLRC context)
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
void X11Backend::NoteGlResize(HWND hwnd)
{
    auto it = m_windows.find(hwnd);
    if (it == m_windows.end() || !m_configs.count(hwnd))
        return;
    // Only the calling thread's current context is seen here. A window current in another thread
    // takes the else branch and waits for its next GlMakeCurrent.
    GLXContext current = glXGetCurrentContext();
    if (current && glXGetCurrentDrawable() == it->second) {
        BindElsewhere(it->second, current);
        glXMakeCurrent(m_display, it->second, current);
    } else {
        m_glResized.insert(hwnd);
    }
}

// Binds the context to an unmapped 1x1 window of the same visual as window.
void X11Backend::BindElsewhere(::Window window, GLXContext context)
{
    XWindowAttributes current{};
    if (!XGetWindowAttributes(m_display, window, &current) || !current.visual)
        return;
    const VisualID id = current.visual->visualid;
    auto found = m_rebindWindows.find(id);
    if (found == m_rebindWindows.end()) {
        XSetWindowAttributes attributes{};
        // A window whose visual may differ from its parent's needs its own colormap and border
        // pixel. With the inherited defaults the server answers with a match error.
        attributes.colormap = XCreateColormap(m_display, m_root, current.visual, AllocNone);
        attributes.border_pixel = 0;
        m_colormaps.push_back(attributes.colormap);
        XErrorTrap trap(m_display);
        ::Window standIn = XCreateWindow(m_display, m_root, 0, 0, 1, 1, 0, current.depth, InputOutput,
                                         current.visual, CWColormap | CWBorderPixel, &attributes);
        if (!standIn || trap.Failed())
            return;
        found = m_rebindWindows.emplace(id, standIn).first;
    }
    glXMakeCurrent(m_display, found->second, context);
}

// True means the swap was issued for a known window; glXSwapBuffers itself reports nothing back.
bool X11Backend::GlSwap(HWND hwnd)
{
    auto it = m_windows.find(hwnd);
    if (it == m_windows.end())
        return false;
    glXSwapBuffers(m_display, it->second);
    return true;
}

void* X11Backend::GlProc(const char* name)
{
    return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
}

// Returns null for an id that is zero, negative or unknown. Naming GLX_FBCONFIG_ID makes GLX
// ignore other criteria, so at most one config comes back.
GLXFBConfig X11Backend::ConfigById(int id)
{
    if (id <= 0)
        return nullptr;
    int attributes[] = {GLX_FBCONFIG_ID, id, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(m_display, m_screen, attributes, &count);
    if (!configs)
        return nullptr;
    GLXFBConfig config = count > 0 ? configs[0] : nullptr;
    // This frees only the array. The config handle copied from it belongs to the display and stays
    // valid.
    XFree(configs);
    return config;
}

// A window takes a visual only when it is made: give the HWND a new X window with the
// config's visual, in the old one's place, and move its children over. False, with the old
// window kept, when the server refuses.
bool X11Backend::RecreateWindow(HWND hwnd, const XVisualInfo& visual)
{
    ::Window old = m_windows[hwnd];
    XWindowAttributes current{};
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XGetWindowAttributes(m_display, old, &current) || !XQueryTree(m_display, old, &root, &parent, &children, &count))
        return false;
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(m_display, m_root, visual.visual, AllocNone);
    attributes.background_pixmap = None;
    attributes.border_pixel = 0;
    attributes.event_mask = kEventMask;
    // Recorded before the window is attempted, so the destructor frees the colormap even if
    // creation fails.
    m_colormaps.push_back(attributes.colormap);
    ::Window window = 0;
    {
        XErrorTrap trap(m_display);
        window = XCreateWindow(m_display, parent, current.x, current.y, static_cast<unsigned>(current.width),
                               static_cast<unsigned>(current.height), 0, visual.depth, InputOutput, visual.visual,
                               CWColormap | CWBackPixmap | CWBorderPixel | CWEventMask, &attributes);
        // XCreateWindow hands out an id before the server has answered, so a nonzero id proves
        // nothing; the trap decides.
        if (trap.Failed())
            window = 0;
    }
    if (!window) {
        if (children)
            XFree(children);
        return false;
    }
    // Children must leave before the old window is destroyed, since the server destroys subwindows
    // along with their parent.
    for (unsigned i = 0; i < count; ++i)
        XReparentWindow(m_display, children[i], window, 0, 0);
    if (children)
        XFree(children);
    char* name = nullptr;
    if (XFetchName(m_display, old, &name) && name) {
        XStoreName(m_display, window, name);
        XFree(name);
    }
    // WM_PROTOCOLS is a property of the X window, not of the HWND. Without setting it again, the
    // window manager would not send close requests as messages to the new window.
    if (parent == m_root)
        XSetWMProtocols(m_display, window, &m_deleteAtom, 1);
    // The maps are switched before the old window is destroyed. Its DestroyNotify then finds no
    // handle and is dropped, instead of being reported to the core as the loss of this HWND.
    m_handles.erase(old);
    m_windows[hwnd] = window;
    m_handles[window] = hwnd;
    if (current.map_state != IsUnmapped)
        XMapWindow(m_display, window);
    // The drop-aware record is kept by X id, so the old id goes and the refresh runs once the maps
    // name the new window.
    m_awareTops.erase(old);
    RefreshDropAware();
    XDestroyWindow(m_display, old);
    XFlush(m_display);
    return true;
}

} // namespace qz::internal
