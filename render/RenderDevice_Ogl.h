// The OpenGL render device: one GL context on one window (or an offscreen framebuffer),
// every GL call through its function table. A device without a table does no GL work.
#pragma once

#include "RenderDevice.h"

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>

struct GlFunctionTable;

// Set once an initialisation met the vendor "ATI Technologies Inc."; never cleared. The
// texture code builds sRGB mip levels on the CPU while it is set.
extern unsigned char ATIWorkaroundFlag;

class CRenderDevice_Ogl : public CRenderDevice {
public:
    CRenderDevice_Ogl();
    ~CRenderDevice_Ogl() override;

    bool Attach(HWND window, HGLRC shareContext) override;
    bool SetSize(int width, int height, HWND window) override;
    void Release() override;
    void Destroy() override;
    // Main thread only; a size of 0 counts as 1.
    bool Resize(int width, int height) override;
    bool CreateOffscreenTarget(bool offscreen, int width, int height) override;
    bool IsOffscreen() override;
    float GetDeviceLevel() override { return -1.0f; }
    int QueryIntA() override { return 3; }
    int QueryIntB() override { return 3; }
    HGLRC GetContext() override;
    bool MakeCurrent() override;
    void OnResized() override {}
    // Makes the device's context current and leaves it so for the frame.
    void BeginFrame() override;
    void EndFrame() override;
    void* QueryHandleA() override { return nullptr; }
    int GetFrameCounterA() override { return m_frameCounterA; }
    int GetFrameCounterB() override { return static_cast<int>(m_frameSet.size()); }
    int GetFrameCounterC() override { return m_frameCounterC; }
    int QueryIntC() override { return 4; }
    void* QueryHandleB() override { return nullptr; }
    bool QueryFlagA() override { return true; }
    int GetMaxRenderbufferSize() override;
    int GetMaxOffscreenSize() override;
    void GetViewport(int rect[4]) override;
    void* QueryHandleC() override { return nullptr; }
    void SetViewMatrix(const CMatrix4& matrix) override;
    void SetWorldMatrix(const CMatrix4& matrix) override;
    void SetProjectionMatrix(const CMatrix4& matrix) override;
    // Clears colour (alpha 0), depth and stencil; rgb holds red in bits 0-7, blue in 16-23.
    void Clear(bool unused, int rgb) override;
    bool QueryFlagB() override { return true; }
    bool QueryFlagC() override { return false; }
    bool QueryFlagD() override { return true; }
    int GetIntSettingA() override { return m_intSettingA; }
    int GetIntSettingB() override { return m_intSettingB; }
    bool QueryFlagE() override { return true; }
    float GetDpiScale() override;
    int QueryIntD() override { return 1; }
    bool QueryFlagF() override { return false; }
    // Empty without a GL function table or with a zero size.
    cv::Mat ReadPixels() override;
    cv::Mat ReadDepth() override;

    // The table of the device's context; null while the device has none.
    const std::shared_ptr<const GlFunctionTable>& GetFunctionTable() const { return m_gl; }

private:
    enum State { kNotReady = 0, kReady = 1 };

    bool BindWindow(HWND window, HGLRC shareContext);
    bool InitContext(int newWidth, int newHeight);
    void SetDefaultState();
    void Present();
    void DeleteVertexArray();
    void ReleaseFramebuffer();
    // Deletes the objects tied to the context: for now the offscreen framebuffer.
    void ReleasePrograms();
    // Draws and forgets the queued segments; with none queued there is nothing to do.
    void FlushLines();
    // Names the framebuffer the 2D overlay draws into (0: the window).
    void CreateOverlayContext(unsigned int framebuffer);
    void ClearUniformValues();
    void StoreUniformInt(const std::string& name, int value);

    int m_intSettingA = 4;
    int m_intSettingB = 4;
    int m_frameCounterC = 0;
    // The line batch: its array buffer and the number of queued segments.
    unsigned int m_lineBuffer = 0;
    int m_lineCount = 0;
    HWND m_window = nullptr;
    HDC m_dc = nullptr;
    HGLRC m_context = nullptr;
    State m_state = kNotReady;
    std::shared_ptr<const GlFunctionTable> m_gl;
    unsigned int m_overlayFramebuffer = 0;
    unsigned int m_vertexArray = 0;
    int m_sampleCount = 0;
    int m_stencilBits = 0;
    unsigned int m_framebuffer = 0;
    unsigned int m_depthStencilBuffer = 0;
    unsigned int m_colorTexture = 0;
    // Desired uniform values by name; they reach the program at the next draw.
    std::map<std::string, int> m_uniformInts;
    std::map<std::string, float> m_uniformFloats;
    std::map<std::string, CVect3D> m_uniformVec3s;
    std::map<std::string, CVect4D> m_uniformVec4s;
    std::map<std::string, std::array<float, 9>> m_uniformMat3s;
    std::map<std::string, std::array<float, 16>> m_uniformMat4s;
    int m_shaderLightCount = 0;
    std::string m_programName;
    bool m_programLocked = false;
    float m_scaleX = 1.0f;
    float m_scaleY = 1.0f;
    int m_dpi = 96;
    // Emptied each frame; nothing fills them.
    std::set<std::string> m_frameSet;
    int m_frameCounterA = 0;
};
