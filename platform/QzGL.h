// OpenGL contexts on windows of the windowing layer. A device context (HDC) names a window's
// drawable; framebuffer configs stand where pixel formats stood: a window takes one config
// once (SetWindowConfig) and every context made for it draws with that config. Backed by GLX
// on the X11 backend; the headless backend offers no configs, so no context can be made there.
// No GL or GLX header is included here.
#pragma once

#include "QzWin.h"

struct QzHdc_;
struct QzHglrc_;
using HDC = QzHdc_*;
using HGLRC = QzHglrc_*;

HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);

namespace qz::gl {

// What ChooseConfigs must match; the attributes of the context bootstrap.
struct ConfigRequest {
    bool drawToWindow = true;
    bool doubleBuffer = true;
    int colorBits = 24;
    int alphaBits = 8;
    int stencilBits = 8;
    bool srgbCapable = true;
    // Multisampling: 0 sample buffers asks for none.
    int sampleBuffers = 0;
    int samples = 0;
};

struct ConfigInfo {
    int id = 0;
    int samples = 0;
    int depthBits = 0;
    int stencilBits = 0;
    int colorBits = 0;
    int alphaBits = 0;
    bool srgbCapable = false;
};

// Whether the display's GL offers an extension ("GLX_ARB_create_context", "GLX_ARB_multisample", ...).
bool IsExtensionSupported(HDC dc, const char* name);
// Configs matching request, in the driver's order of preference; returns the count written
// (at most capacity), 0 when there is no GL.
int ChooseConfigs(HDC dc, const ConfigRequest& request, int* ids, int capacity);
bool DescribeConfig(HDC dc, int id, ConfigInfo& info);
// Gives the window its config; false when it already has one or the config is unknown.
// The native window may be re-created with the config's visual; the HWND stays the same.
bool SetWindowConfig(HDC dc, int id);
// The window's config, 0 when it has none.
int GetWindowConfig(HDC dc);

// A context for the window's config (SetWindowConfig first). share: a context whose objects the
// new one shares (null for none). Null when the driver refuses the version or profile; the
// refusal never ends the process.
HGLRC CreateContext(HDC dc, HGLRC share, int major, int minor, bool coreProfile);
// A context of whatever version the driver gives by default.
HGLRC CreateLegacyContext(HDC dc, HGLRC share);
bool DeleteContext(HGLRC context);
// Null context: nothing current on this thread.
bool MakeCurrent(HDC dc, HGLRC context);
HGLRC GetCurrentContext();
HDC GetCurrentDC();
bool SwapBuffers(HDC dc);
// Entry points for the GL function table.
void* GetProcAddress(const char* name);

} // namespace qz::gl
