/*
 * Ties a GL context to a window and takes it through binding, sizing, frames and teardown. Attach
 * binds the window and makes the vertex array and line buffer for its context; SetSize attaches
 * first when the window changed, then sets viewport, default state and DPI. Two members gate the
 * work: m_state turns kReady when InitContext succeeds, and m_gl holds the function table. A frame
 * runs from BeginFrame, which makes the context current, to EndFrame, which draws queued lines,
 * ends the overlay and swaps. GL objects must go before the table and context that delete them.
 */
#include "RenderDevice_Ogl.h"

#include "ColorTables.h"
#include "GlContext.h"
#include "GlFunctionTable.h"
#include "OglCubeTextureInfo.h"
#include "OglTextureInfo.h"
#include "OverlayCanvas.h"
#include "QzLog.h"
#include "QzPhaseTimes.h"
#include "QzThread.h"
#include "TextFormat.h"
#include "internal/GlFunctions.h"

#include <cmath>
#include <cstring>

unsigned char ATIWorkaroundFlag = 0;

namespace {

constexpr const char* kLogSource = "RenderDevice_Ogl";
constexpr int kGpuLogLevel = 6;
// What the device builds, to see that nothing is built twice.
constexpr int kBuildLogLevel = 7;
// The number of samples asked for; InitContext reads back into m_sampleCount what the window's
// configuration really has.
constexpr int kSamples = 4;
constexpr int kShaderLights = 8;
constexpr int kLineVertices = 4000;

// Only the first initialisation of the process tells the log which GPU it runs on.
bool g_firstInitialisation = true;

void LogGpuString(const char* format, const GLubyte* value, int line)
{
    // glGetString may return null, so a missing string is skipped rather than formatted.
    if (value && qz::GetLogLevel() >= kGpuLogLevel)
        qz::WriteLogRaw(FormatA(format, reinterpret_cast<const char*>(value)), kLogSource, line, kGpuLogLevel);
}

} // namespace

CRenderDevice_Ogl::CRenderDevice_Ogl()
{
    m_stateByte = 1;
    // The material goes to the shaders in linear light.
    InitColorTables();
}

CRenderDevice_Ogl::~CRenderDevice_Ogl()
{
    CRenderDevice_Ogl::Release();
}

bool CRenderDevice_Ogl::Attach(HWND window, HGLRC shareContext)
{
    // Binding the window already bound changes nothing, so its objects are not made twice.
    if (m_window && window == m_window)
        return true;
    // The result says nothing about success, since BindWindow returns true even when no context
    // could be made; m_state tells, and is tested below.
    BindWindow(window, shareContext);
    if (!m_shaderPath.empty())
        SetShaderPath(m_shaderPath);
    if (m_state == kReady && m_gl) {
        // Vertex array objects are not shared between contexts, so each newly bound context needs
        // its own.
        GLuint vertexArray = 0;
        m_gl->GenVertexArrays(1, &vertexArray);
        m_vertexArray = Own<GlObjectKind::VertexArray>(vertexArray);
        m_gl->BindVertexArray(vertexArray);
    }
    // Null data only reserves the storage: 4000 vertices of 28 bytes, 112000 bytes. m_lineVertices
    // below is the copy in main memory, of the same length.
    m_lineBuffer = m_state == kReady ? OwnVertexBuffer(this, CreateArrayBuffer(nullptr, kLineVertices,
                                                                              sizeof(LineVertex), GL_DYNAMIC_DRAW))
                                     : GlName();
    m_lineVertices.assign(kLineVertices, LineVertex{});
    ClearUniformValues();
    return true;
}

bool CRenderDevice_Ogl::BindWindow(HWND window, HGLRC shareContext)
{
    if (m_window && window == m_window)
        return true;

    HWND oldWindow = nullptr;
    HDC oldDc = nullptr;
    HGLRC oldContext = nullptr;
    if (m_state == kReady) {
        // The old context has to be current, with m_gl still set, while its objects are deleted:
        // DeleteObject does nothing without the table.
        qz::gl::MakeCurrent(m_dc, m_context);
        ReleasePrograms();
        DeleteVertexArray();
        oldWindow = m_window;
        oldDc = m_dc;
        oldContext = m_context;
        // InitContext makes a context only when m_context is null. The old one lives on in
        // oldContext until the new one has been tried.
        m_context = nullptr;
        // The table belongs to the old context; InitContext takes one for the new.
        m_gl.reset();
        m_state = kNotReady;
    } else {
        // A device that is not ready may still hold a window DC, or a context that never became
        // current; both are given back here.
        Destroy();
    }

    m_window = window;
    m_dc = GetDC(window);
    // The size is not known yet, so the viewport stays 0 by 0 until SetSize calls InitContext
    // again.
    if (InitContext(0, 0))
        m_state = kReady;

    // Nothing to share here: every context is created sharing its objects with the start-up
    // context, so shareContext's objects are already visible to the new one.
    (void)shareContext;

    if (oldContext) {
        // The old context is released from this thread before it is deleted. That leaves nothing
        // current, hence the MakeCurrent for the new context afterwards.
        qz::gl::MakeCurrent(oldDc, nullptr);
        qz::gl::DeleteContext(oldContext);
        if (oldDc)
            ReleaseDC(oldWindow, oldDc);
    }
    if (m_state == kReady)
        qz::gl::MakeCurrent(m_dc, m_context);
    return true;
}

bool CRenderDevice_Ogl::InitContext(int newWidth, int newHeight)
{
    // Runs once per context. Later calls, such as those from SetSize, skip to making it current
    // and refreshing the configuration and viewport.
    if (!m_context) {
        m_context = CreateGLContext(m_dc, kSamples, false, true);
        if (!m_context)
            return false;
        if (qz::GetLogLevel() >= kBuildLogLevel)
            qz::WriteLogRaw("device GL context made", kLogSource, __LINE__, kBuildLogLevel);
        HDC previousDc = qz::gl::GetCurrentDC();
        HGLRC previousContext = qz::gl::GetCurrentContext();
        if (qz::gl::MakeCurrent(m_dc, m_context)) {
            m_gl = CreateGlFunctionTable();
            if (m_gl) {
                m_gl->ClearStencil(0);
                m_gl->ClearColor(0.0f, 0.0f, 0.0f, 0.0f);
                m_gl->StencilMask(0xFFFFFFFFu);
                m_gl->Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
                GLint maxTextureSize = 0;
                m_gl->GetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
                m_maxTextureSize = maxTextureSize;
            }
        }
        // Puts back what was current before the one-time setup, so a failure of the MakeCurrent
        // below does not leave the caller in a half-prepared context.
        qz::gl::MakeCurrent(previousDc, previousContext);
    }
    if (!qz::gl::MakeCurrent(m_dc, m_context))
        return false;

    // Read from the window's configuration on each call, because a different window can have other
    // stencil and sample counts; 0 stands for unknown.
    qz::gl::ConfigInfo config;
    const int configId = qz::gl::GetWindowConfig(m_dc);
    if (configId && qz::gl::DescribeConfig(m_dc, configId, config)) {
        m_stencilBits = config.stencilBits;
        m_sampleCount = config.samples;
    } else {
        m_stencilBits = 0;
        m_sampleCount = 0;
    }

    if (m_gl) {
        m_gl->Viewport(0, 0, newWidth, newHeight);
        if (const GLubyte* vendor = m_gl->GetString(GL_VENDOR)) {
            if (g_firstInitialisation)
                LogGpuString("GPU Vendor: %s", vendor, __LINE__);
            if (std::strcmp(reinterpret_cast<const char*>(vendor), "ATI Technologies Inc.") == 0)
                ATIWorkaroundFlag = 1;
        }
        // The flag is cleared only where a function table exists, so an initialisation without one
        // does not use up the single log entry.
        if (g_firstInitialisation) {
            LogGpuString("GL_RENDERER: %s", m_gl->GetString(GL_RENDERER), __LINE__);
            LogGpuString("GPU Version: %s", m_gl->GetString(GL_VERSION), __LINE__);
            g_firstInitialisation = false;
        }
    }
    return true;
}

bool CRenderDevice_Ogl::SetSize(int newWidth, int newHeight, HWND window)
{
    if (!window)
        return false;
    // The device's context is the share context, so its objects survive the rebinding.
    if (window != m_window)
        Attach(window, m_context);
    width = newWidth;
    height = newHeight;
    // On an existing context this sets the viewport to the new size. If it fails, m_state keeps
    // its earlier value.
    if (InitContext(newWidth, newHeight))
        m_state = kReady;
    SetDefaultState();
    CreateOverlayContext(0);
    // GetDpiForWindow returns 0 for an invalid window; the last known DPI is then kept.
    if (const UINT dpi = GetDpiForWindow(window))
        m_dpi = static_cast<int>(dpi);
    ClearUniformValues();
    return true;
}

bool CRenderDevice_Ogl::Resize(int newWidth, int newHeight)
{
    if (newWidth == width && newHeight == height)
        return true;
    // SetSize makes the context current on the calling thread, and a GL context can be current on
    // only one thread at a time.
    if (!IsMainThread())
        return false;
    width = newWidth ? newWidth : 1;
    height = newHeight ? newHeight : 1;
    return SetSize(width, height, m_window);
}

void CRenderDevice_Ogl::DeleteVertexArray()
{
    m_vertexArray.Reset();
}

void CRenderDevice_Ogl::ReleasePrograms()
{
    m_lineBuffer.Reset();
    ReleaseOverlay();
    ClearProgramCache();
    ReleaseFramebuffer();
}

void CRenderDevice_Ogl::Release()
{
    // Teardown order matters: objects first, then the table they are deleted through, then the
    // context, then the DC. Handles are nulled on the way, so a second call, as from the
    // destructor after Destroy, finds no context or DC to free.
    if (m_state == kReady)
        qz::gl::MakeCurrent(m_dc, m_context);
    ReleasePrograms();
    DeleteVertexArray();
    m_gl.reset();
    // A context that was made but never made current is deleted too.
    if (m_context) {
        qz::gl::MakeCurrent(nullptr, nullptr);
        qz::gl::DeleteContext(m_context);
        m_context = nullptr;
    }
    m_state = kNotReady;
    if (m_dc) {
        ReleaseDC(m_window, m_dc);
        m_dc = nullptr;
    }
    m_window = nullptr;
}

void CRenderDevice_Ogl::Destroy()
{
    CRenderDevice_Ogl::Release();
}

HGLRC CRenderDevice_Ogl::GetContext()
{
    return m_state == kReady ? m_context : nullptr;
}

bool CRenderDevice_Ogl::MakeCurrent()
{
    return m_state == kReady && qz::gl::MakeCurrent(m_dc, m_context);
}

void CRenderDevice_Ogl::BeginFrame()
{
    if (!m_dc || !m_context)
        return;
    HDC previousDc = qz::gl::GetCurrentDC();
    HGLRC previousContext = qz::gl::GetCurrentContext();
    // When the context cannot be made current, the previous one is restored and the per-frame
    // state below stays as it was.
    if (previousContext != m_context && !MakeCurrent()) {
        if (previousContext)
            qz::gl::MakeCurrent(previousDc, previousContext);
        return;
    }
    // Segments still queued are dropped, not drawn; EndFrame has to flush them before the next
    // frame begins.
    m_lineCount = 0;
    m_shaderLightCount = 0;
    // A locked program keeps its name across frames until UnlockProgram.
    if (!m_programLocked)
        m_programName.clear();
    SetDefaultState();
    // Lights do not carry over: lights_0.Enabled to lights_7.Enabled start each frame at 0, and a
    // light counts only once it is enabled again.
    for (int i = 0; i < kShaderLights; ++i)
        SetUniformInt(FormatIndexedName("lights_%d.Enabled", i), 0);
    m_frameCounterA = 0;
    m_frameSet.clear();
    m_frameCounterC = 0;
}

void CRenderDevice_Ogl::SetDefaultState()
{
    if (!m_gl)
        return;
    const GlFunctionTable& gl = *m_gl;
    gl.Enable(GL_DEPTH_TEST);
    gl.Enable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    // glClear leaves depth untouched while the mask is off, so a SetDepthWrite(false) from the
    // previous frame must not last.
    gl.DepthMask(GL_TRUE);
    // Colours are premultiplied.
    gl.BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl.DepthFunc(GL_LEQUAL);
    gl.BindVertexArray(m_vertexArray.Get());
    gl.DepthMask(GL_TRUE);
    gl.Enable(GL_POLYGON_OFFSET_FILL);
    gl.Enable(GL_MULTISAMPLE);
    // Shaders work in linear light; GL encodes their output to sRGB when the target is an sRGB
    // framebuffer.
    gl.Enable(GL_FRAMEBUFFER_SRGB);
}

void CRenderDevice_Ogl::EndFrame()
{
    FlushLines();
    EndOverlay();
    Present();
}

void CRenderDevice_Ogl::Present()
{
    if (m_state != kReady)
        return;
    if (m_gl)
        m_gl->Flush();
    // An offscreen target has nothing to swap, but its commands were already flushed above.
    if (IsOffscreen())
        return;
    if (HDC dc = GetDC(m_window)) {
        qz::gl::SwapBuffers(dc);
        ReleaseDC(m_window, dc);
    }
    qz::ReportPhasesAtPresent();
}

void CRenderDevice_Ogl::ClearUniformValues()
{
    m_uniformInts.clear();
    m_uniformFloats.clear();
    m_uniformVec3s.clear();
    m_uniformVec4s.clear();
    m_uniformMat3s.clear();
    m_uniformMat4s.clear();
}

void CRenderDevice_Ogl::GetViewport(int rect[4])
{
    rect[0] = 0;
    rect[1] = 0;
    // With xmin -1 and xmax 1 the last factor is 1, so a width of 800 at m_scaleX 2 gives 400. In
    // the default rounding mode halves go to the even number: 801 gives 400.5, then 400.
    rect[2] = static_cast<int>(std::nearbyint(static_cast<float>(width) / m_scaleX * 2.0f / (xmax - xmin)));
    rect[3] = static_cast<int>(std::nearbyint(static_cast<float>(height) / m_scaleY * 2.0f / (ymax - ymin)));
}

void CRenderDevice_Ogl::Clear(bool, int rgb)
{
    if (!m_gl)
        return;
    // For rgb 0x804020 red is 0x20 / 255, about 0.125, green 0x40 / 255, about 0.251, and blue
    // 0x80 / 255, about 0.502.
    const float red = static_cast<float>(rgb & 0xFF) / 255.0f;
    const float green = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
    const float blue = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
    m_gl->ClearColor(red, green, blue, 0.0f);
    m_gl->Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // Nobody looks at the error; reading it keeps it from being blamed on a later call.
    m_gl->GetError();
}

void CRenderDevice_Ogl::SetViewMatrix(const CMatrix4& matrix)
{
    // Queued segments were meant for the old transform.
    FlushLines();
    m_viewMatrix = matrix;
}

void CRenderDevice_Ogl::SetWorldMatrix(const CMatrix4& matrix)
{
    FlushLines();
    m_worldMatrix = matrix;
}

void CRenderDevice_Ogl::SetProjectionMatrix(const CMatrix4& matrix)
{
    m_projectionMatrix = matrix;
}

float CRenderDevice_Ogl::GetDpiScale()
{
    // A DPI of 144 gives 1.5. At exactly 96 the horizontal scale factor decides instead.
    return m_dpi == 96 ? m_scaleX : static_cast<float>(m_dpi) / 96.0f;
}

std::shared_ptr<OglTextureInfo> CRenderDevice_Ogl::CreateTexture(CGenTextureInfoTarget* owner, CMUniverse* universe)
{
    return std::make_shared<OglTextureInfo>(this, owner, universe);
}

OglCubeTextureInfo* CRenderDevice_Ogl::CreateCubeTexture()
{
    // Handed out as a raw pointer from new, unlike CreateTexture's shared one, so the device keeps
    // no hold on it.
    return new OglCubeTextureInfo(this, m_gl);
}
