// The X11 backend: each window is an X window (top-level windows at their client area), X
// events become the core's input, GL draws through GLX, and drops from other programs arrive
// through XDND. One class over several files, one topic each.
#pragma once

#include "QzDragDrop.h"
#include "internal/WinBackend.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qz::internal {

constexpr long kEventMask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                            ButtonReleaseMask | PointerMotionMask | FocusChangeMask;
constexpr long kXdndVersion = 5;

class X11Backend;

// While one lives, X errors are counted instead of logged, for a caller that checks its
// requests: the display is synchronised when it is made and when Failed is asked.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;
    // Whether a request since the trap was made failed; the first error's text in *why.
    bool Failed(std::string* why = nullptr);

private:
    Display* m_display;
    int m_start;
};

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
    explicit X11Backend(Display* display);
    ~X11Backend() override;

    const char* Name() const override;
    void ScreenInfo(int& width, int& height, int& dpi) override;
    std::vector<MonitorArea> Monitors() override;

    bool CreateNative(HWND hwnd, HWND parent, const RECT& client, const std::wstring& title, bool popup) override;
    void DestroyNative(HWND hwnd) override;
    void ShowNative(HWND hwnd, bool visible) override;
    void MoveNative(HWND hwnd, const RECT& client) override;
    void SetTitleNative(HWND hwnd, const std::wstring& title) override;
    void ReparentNative(HWND hwnd, HWND parent, const RECT& client) override;
    void RaiseNative(HWND hwnd) override;
    void FocusNative(HWND hwnd) override;
    void SetCursorNative(HWND under, uintptr_t cursorId, const CursorImage* image) override;
    void WarpPointer(int x, int y) override;

    void SetDropTargetNative(HWND hwnd, bool registered) override;
    // Under the core's lock; false when the source delivered nothing usable in time.
    bool FetchDropData(XdndDrag& drag, Atom type, std::string& bytes);

    void Pump() override;
    void Wait(int wakeFd, int timeoutMs) override;

    bool GlExtension(HWND, const char* name) override;
    int GlChooseConfigs(HWND, const qz::gl::ConfigRequest& request, int* ids, int capacity) override;
    bool GlDescribeConfig(HWND, int id, qz::gl::ConfigInfo& info) override;
    bool GlSetWindowConfig(HWND hwnd, int id) override;
    int GlWindowConfig(HWND hwnd) override;
    HGLRC GlCreateContext(HWND hwnd, HGLRC share, int major, int minor, bool core, bool legacy) override;
    bool GlDeleteContext(HGLRC context) override;
    bool GlMakeCurrent(HWND hwnd, HGLRC context) override;
    void NoteGlResize(HWND hwnd);
    void BindElsewhere(::Window window, GLXContext context);
    bool GlSwap(HWND hwnd) override;
    void* GlProc(const char* name) override;

private:
    // Native windows and cursors.
    bool IsTopLevel(::Window window);
    void PlaceHints(::Window window, const RECT& client);
    void ForgetTree(::Window window);
    Cursor MakeCursor(const CursorImage& image);
    ::Window TopOf(::Window window);

    // Windows gone without our asking, seen by their DestroyNotify or by errors of requests
    // made on them.
    void NativeWindowGone(::Window window);
    void CheckVanishedWindows();

    // GLX.
    GLXFBConfig ConfigById(int id);
    bool RecreateWindow(HWND hwnd, const XVisualInfo& visual);

    // Drops from other programs.
    void RefreshDropAware();
    template <typename Match>
    bool WaitForEvent(XEvent& event, int64_t deadline, Match match);
    bool ReadProperty(::Window window, Atom property, std::string& bytes, Atom& actual);
    bool ReadIncremental(::Window requestor, std::string& bytes, int64_t deadline);
    DWORD EffectOfAction(Atom action) const;
    Atom ActionOfEffect(DWORD effect) const;
    DWORD PointerKeys();
    void SendXdnd(const XdndDrag& drag, Atom type, long l1, long l2, long l3, long l4);
    // Under the core's lock, from Pump.
    void HandleXdnd(HWND top, const XClientMessageEvent& message);
    std::vector<Atom> TypeList(::Window source);

    // The event pump.
    HWND HandleOf(::Window window);
    void Handle(XEvent& event);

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

} // namespace qz::internal
