// The OpenGL render device: one GL context on one window (or an offscreen framebuffer),
// every GL call through its function table. A device without a table does no GL work.
#pragma once

#include "GlName.h"
#include "RenderDevice.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct GlFunctionTable;

// Set once an initialisation met the vendor "ATI Technologies Inc."; never cleared. The
// texture code builds sRGB mip levels on the CPU while it is set.
extern unsigned char ATIWorkaroundFlag;

// Receives "OpenGL shader error:\n" + link log; the viewer shows it to the user. Without one
// the text goes to the log. Process-wide; an empty function restores the default.
using ShaderErrorReporter = std::function<void(const std::wstring& message)>;
void SetShaderErrorReporter(ShaderErrorReporter reporter);

// pattern with its "%d" replaced by i: ("textures[%d]", 2) gives "textures[2]".
std::string FormatIndexedName(const char* pattern, int i);

// The factor a spot light's diffuse and specular colours are scaled by: 2 * spotFactor for
// spot factors in (0, 0.25), 0 for 0, 0.5 otherwise.
float SpotLightScale(float spotFactor);

// One linked program of the shader pair, with the uniform values it was last sent.
class ProgramEntry {
public:
    // The GL name of a program that failed to build.
    static constexpr unsigned int kFailed = 0xFFFFFFFFu;

    ProgramEntry(unsigned int program, std::shared_ptr<const GlFunctionTable> gl);
    ~ProgramEntry();
    ProgramEntry(const ProgramEntry&) = delete;
    ProgramEntry& operator=(const ProgramEntry&) = delete;

    unsigned int GetProgram() const { return m_program; }
    // A program that linked and can be drawn with.
    bool IsUsable() const { return m_gl && m_program != 0 && m_program != kFailed; }
    // Locations are looked up once per name, -1 included.
    int GetUniformLocation(const std::string& name);
    int GetAttribLocation(const std::string& name);
    // Each sends the value unless the program already has an equal one at that location.
    void SetInt(const std::string& name, int value);
    void SetFloat(const std::string& name, float value);
    void SetVec3(const std::string& name, const CVect3D& value);
    void SetVec4(const std::string& name, const CVect4D& value);
    void SetMat3(const std::string& name, const std::array<float, 9>& value);
    void SetMat4(const std::string& name, const std::array<float, 16>& value);
    // Forgets the GL program without deleting it, for when no context can be made current.
    void Abandon() { m_gl.reset(); }

private:
    unsigned int m_program;
    std::shared_ptr<const GlFunctionTable> m_gl;
    std::unordered_map<std::string, int> m_attribLocations;
    std::unordered_map<std::string, int> m_uniformLocations;
    std::unordered_map<int, int> m_ints;
    std::unordered_map<int, float> m_floats;
    std::unordered_map<int, CVect3D> m_vec3s;
    std::unordered_map<int, CVect4D> m_vec4s;
    std::unordered_map<int, std::array<float, 9>> m_mat3s;
    std::unordered_map<int, std::array<float, 16>> m_mat4s;
};

// One light index as the light nodes describe it.
struct LightRecord {
    int enabled = 0;
    // 1 point, 2 spot, 3 directional.
    int type = 0;
    CVect3D position;
    CVect3D direction;
    CVect4D diffuse;
    CVect4D ambient;
    CVect4D specular;
    float spotFactor = 0.0f;
    float spotValue = 0.0f;
};

// Colours red, green, blue, alpha, sRGB-encoded; converted to linear light when sent.
struct DeviceMaterial {
    CVect4D diffuse{0, 0, 0, 1};
    CVect4D ambient{0, 0, 0, 1};
    CVect4D specular{0, 0, 0, 1};
    CVect4D emission{0, 0, 0, 1};
    float shininess = 0.0f;
};

// One vertex of the line batch: 28 bytes.
struct LineVertex {
    CVect3D position;
    // Linear red, green and blue multiplied by alpha, then alpha.
    CVect4D colour;
};
static_assert(sizeof(LineVertex) == 28, "the line buffer holds 28-byte vertices");

// The kinds of GL object the device frees for its own holders.
enum class GlObjectKind { Buffer, VertexArray, Framebuffer, Renderbuffer, Texture, Program };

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
    bool RestoreAmbient(bool restore) override;
    float GetDeviceLevel() override { return -1.0f; }
    int QueryIntA() override { return 3; }
    int QueryIntB() override { return 3; }
    HGLRC GetContext() override;
    bool MakeCurrent() override;
    std::shared_ptr<OglTextureInfo> CreateTexture(CGenTextureInfoTarget* owner, CMUniverse* universe) override;
    OglCubeTextureInfo* CreateCubeTexture() override;
    void OnTexturesLoaded(CGenTextureInfoTarget*) override {}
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
    void GetCameraPosition(CVect3D& position) override;
    void SetCameraPosition(const CVect3D& position) override;
    // A program that failed to build draws nothing.
    void DrawPrimitive(const VertexFormat& format, const std::vector<int>& buffers, int indexBuffer,
                       int vertexCount, int firstIndex, int indexCount) override;
    // Thick lines with fewer than two points draw nothing; longer lists than one 16-bit
    // index range holds are drawn in runs that share their end points.
    void DrawLines(const CVect3D* points, const CVect2D* uvs, int count, bool loop, float width) override;
    void DrawLineColored(const CVect3D& p0, const CVect3D& p1, const CVect4D& colour) override;
    void DrawLine(const CVect3D& p0, const CVect3D& p1) override;
    void DrawCross(const CVect3D& centre, float halfSize) override;
    void DrawWireSphere(const CVect3D& centre, float radius) override;
    void DrawText(const char* text, int x, int y, const char* family, int size, int colour, float outline) override;
    void BeginOverlay() override;
    COverlayCanvas* GetOverlayCanvas() override;
    // Sizes above 2^31 - 1 bytes and negative counts are refused with 0.
    int CreateVertexBuffer(const void* data, int count, int stride, int usage) override;
    int CreateMeshVertexBuffer(const void* vertices, int count, int uvSets, int usage) override;
    int CreateIndexBuffer32(const std::uint32_t* indices, int count, int usage) override;
    int CreateIndexBuffer16(const std::uint16_t* indices, int count, int usage) override;
    void DeleteVertexBuffer(int name) override;
    void DeleteIndexBuffer(int name) override;
    void SetWireframe(bool filled) override;
    void EnableLight(int light) override;
    void DisableLight(int light) override;
    void SetCulling(bool enable, bool counterClockwise) override;
    void SetLightType(int light, float kind) override;
    void SetLightValue(int, float) override {}
    void SetLightCoefficient0(int, float) override {}
    void SetLightCoefficient1(int, float) override {}
    void SetLightCoefficient2(int, float) override {}
    void SetSpotFactor(int light, float value) override;
    void SetSpotValue(int light, float value) override;
    void SetLightColor(int light, const CVect3D& colour, float intensity) override;
    void SetLightDirection(int light, const CVect3D& direction) override;
    void SetLightPosition(int light, const CVect3D& position) override;
    // Units outside 0..7 are ignored.
    void SetTextureUnits(const std::vector<int>& units) override;
    // Units outside 0..7 are ignored.
    void BindTexture(CGenTextureInfo* texture, int unit) override;
    void SetTextureWrap(int mode, int unit) override;
    void ClearTextureUnits() override;
    void SetDepthTest(bool enable) override;
    void SetDepthWrite(bool enable) override;
    void SetMaterial(const CEntryTable& entry) override;
    void SetColor(unsigned char r, unsigned char g, unsigned char b) override;
    void SetColorF(float r, float g, float b, float a, float shininess) override;
    void SetGlobalAmbient(const CVect3D& colour) override;
    void SetWhiteAlpha(float alpha, float shininess) override;
    void SetViewMatrix(const CMatrix4& matrix) override;
    void SetWorldMatrix(const CMatrix4& matrix) override;
    void SetProjectionMatrix(const CMatrix4& matrix) override;
    // Units outside 0..7 are ignored.
    void SetTextureMatrix(const CMatrix3& matrix, int unit) override;
    // Clears colour (alpha 0), depth and stencil; rgb holds red in bits 0-7, blue in 16-23.
    void Clear(bool unused, int rgb) override;
    void SetColorBlend(int value) override;
    void SetNormalMapFactor(float value) override;
    bool QueryFlagB() override { return true; }
    bool QueryFlagC() override { return false; }
    bool QueryFlagD() override { return true; }
    int GetIntSettingA() override { return m_intSettingA; }
    int GetIntSettingB() override { return m_intSettingB; }
    bool QueryFlagE() override { return true; }
    float GetDpiScale() override;
    int QueryIntD() override { return 1; }
    bool SetShaderPath(const std::wstring& path) override;
    // Selects the program and keeps it until UnlockProgram; returns false.
    bool LockProgram(const std::string& shader, const std::string& program) override;
    bool UnlockProgram() override;
    // Ignored while locked; an empty name selects "regular".
    void SetProgram(const std::string& shader, const std::string& program) override;
    bool IsProgramLocked() override { return m_programLocked; }
    std::string GetProgramName() override { return m_programName; }
    bool SetUniformMat4(const std::string& name, const CMatrix4& value) override;
    bool SetUniformMat3(const std::string& name, const CMatrix3& value) override;
    bool SetUniformVec4(const std::string& name, const CVect4D& value) override;
    bool SetUniformVec3(const std::string& name, const CVect3D& value) override;
    bool SetUniformFloat(const std::string& name, float value) override;
    bool SetUniformInt(const std::string& name, int value) override;
    bool SetCubeTexture(const std::string& sampler, const std::shared_ptr<CubeTextureInfo>& texture) override;
    bool QueryFlagF() override { return false; }
    // Empty without a GL function table or with a zero size.
    cv::Mat ReadPixels() override;
    cv::Mat ReadDepth() override;

    // The table of the device's context; null while the device has none.
    const std::shared_ptr<const GlFunctionTable>& GetFunctionTable() const { return m_gl; }
    // GL_MAX_TEXTURE_SIZE of the context, read when it was made; 0 before. Any thread.
    int GetMaxTextureSize() const { return m_maxTextureSize; }
    // The offscreen framebuffer object, 0 while drawing goes to the window.
    unsigned int GetOffscreenFramebuffer() const { return m_framebuffer.Get(); }
    // Segments queued in the line batch and not drawn yet.
    int GetQueuedLineCount() const { return m_lineCount; }
    bool IsOverlayActive() const { return m_overlayActive; }

    // The current program, built on first use, in use when it could be built. Null without a
    // GL function table.
    ProgramEntry* UseProgram();
    // Sends the device's uniform values the program does not have yet.
    void ApplyUniforms(ProgramEntry& entry);
    // An array buffer of count * stride bytes; data may be null.
    int CreateArrayBuffer(const void* data, int count, int stride, int usage);
    // An owner of name, one of this device's objects of that kind.
    template <GlObjectKind kind>
    GlName Own(unsigned int name)
    {
        return GlName(this, name, [](CRenderDevice& device, unsigned int owned) {
            static_cast<CRenderDevice_Ogl&>(device).DeleteObject(kind, owned);
        });
    }
    // The program of the two sources, 0 when it does not build; a failure is reported as the
    // device's own programs' are.
    unsigned int BuildProgram(const std::string& vertexSource, const std::string& fragmentSource);

private:
    enum State { kNotReady = 0, kReady = 1 };

    bool BindWindow(HWND window, HGLRC shareContext);
    bool InitContext(int newWidth, int newHeight);
    void SetDefaultState();
    void Present();
    void DeleteVertexArray();
    void ReleaseFramebuffer();
    // Deletes the line buffer, the programs and the offscreen framebuffer.
    void ReleasePrograms();
    void ClearProgramCache();
    // The GL name of the program that selects function name; kFailed when it does not build.
    unsigned int CompileProgram(const std::string& name);
    unsigned int CompileShader(unsigned int type, const std::string& source, std::string& log);
    // Links the compiled stages (0 for one that failed) and deletes them; 0 when the program
    // is not complete, after reporting the missing files and the driver's log once per text.
    unsigned int LinkStages(const unsigned int (&stages)[2], const std::string& compileLog,
                            const std::string& missingFiles);
    int CreateBuffer(unsigned int target, const void* data, long long bytes, int usage);
    void DeleteBuffer(unsigned int target, int name);
    // In the device's context; nothing when it cannot be made current.
    void DeleteObject(GlObjectKind kind, unsigned int name);
    LightRecord& Light(int light);
    // Sends the material in linear light.
    void ApplyMaterial();
    // Draws and forgets the queued segments; with none queued there is nothing to do.
    void FlushLines();
    // Names the framebuffer the 2D overlay draws into (0: the window); false when the
    // overlay's GL objects cannot be made.
    bool CreateOverlayContext(unsigned int framebuffer);
    void EndOverlay();
    void ReleaseOverlay();
    void DrawThickLines(const CVect3D* points, int count, float width);
    // The material's diffuse colour in linear light, premultiplied.
    CVect4D LinearLineColour(const CVect4D& srgb) const;
    void ClearUniformValues();

    int m_intSettingA = 4;
    int m_intSettingB = 4;
    int m_frameCounterC = 0;
    CVect3D m_cameraPosition;
    // The line batch: its array buffer, its vertices and the number of queued segments.
    GlName m_lineBuffer;
    std::vector<LineVertex> m_lineVertices;
    int m_lineCount = 0;
    HWND m_window = nullptr;
    HDC m_dc = nullptr;
    HGLRC m_context = nullptr;
    State m_state = kNotReady;
    std::shared_ptr<const GlFunctionTable> m_gl;
    int m_maxTextureSize = 0;
    unsigned int m_overlayFramebuffer = 0;
    // The canvas's GL objects, made by CreateOverlayContext; the canvas is handed out once a
    // frame asks for it and ended with the frame.
    std::unique_ptr<COverlayCanvas> m_overlay;
    bool m_overlayInFrame = false;
    bool m_overlayActive = false;
    // The triangle indices of thick lines, made by the first thick polyline.
    GlName m_thickLineIndices;
    GlName m_vertexArray;
    int m_sampleCount = 0;
    int m_stencilBits = 0;
    GlName m_framebuffer;
    GlName m_depthStencilBuffer;
    GlName m_colorTexture;
    DeviceMaterial m_material;
    std::map<int, LightRecord> m_lights;
    std::map<std::string, std::unique_ptr<ProgramEntry>> m_programs;
    // Desired uniform values by name; they reach the program at the next draw.
    std::map<std::string, int> m_uniformInts;
    std::map<std::string, float> m_uniformFloats;
    std::map<std::string, CVect3D> m_uniformVec3s;
    std::map<std::string, CVect4D> m_uniformVec4s;
    std::map<std::string, std::array<float, 9>> m_uniformMat3s;
    std::map<std::string, std::array<float, 16>> m_uniformMat4s;
    int m_shaderLightCount = 0;
    std::wstring m_shaderPath;
    std::string m_programName;
    // Per program name, the texture unit of each cube-map sampler.
    std::map<std::string, std::map<std::string, int>> m_cubeSamplerUnits;
    bool m_programLocked = false;
    float m_scaleX = 1.0f;
    float m_scaleY = 1.0f;
    int m_dpi = 96;
    // Link logs already shown, so that each is shown once.
    std::set<std::string> m_shownShaderErrors;
    // Emptied each frame; nothing fills them.
    std::set<std::string> m_frameSet;
    int m_frameCounterA = 0;
};
