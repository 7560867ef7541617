// The abstract device the scene engine and the geometry draw through: the frame's matrices,
// the camera projection and the drawing vocabulary. Matrices are row-major and used with row
// vectors (p · M, translation in the fourth row).
#pragma once

#include "Matrix4.h"
#include "VertexFormat.h"

#include "QzGL.h"
#include "VectMath.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CGenTextureInfo;
class CGenTextureInfoTarget;
class CMUniverse;
class COverlayCanvas;
class CubeTextureInfo;
class OglCubeTextureInfo;
class OglTextureInfo;

struct CEntryTable;

class CRenderDevice {
public:
    CRenderDevice();
    CRenderDevice(const CRenderDevice&) = delete;
    CRenderDevice& operator=(const CRenderDevice&) = delete;

    // Expires when the device is destroyed; the GL names it made check it before freeing.
    std::weak_ptr<CRenderDevice* const> GetLifetime() const { return m_lifetime; }

    // The virtual operations keep the order of the interface.
    virtual ~CRenderDevice();
    virtual bool Attach(HWND window, HGLRC shareContext) = 0;
    virtual bool SetSize(int width, int height, HWND window) = 0;
    virtual void Release() = 0;
    virtual void Destroy() = 0;
    virtual bool Resize(int width, int height) = 0;
    virtual bool CreateOffscreenTarget(bool offscreen, int width, int height) = 0;
    virtual bool IsOffscreen() = 0;
    virtual bool RestoreAmbient(bool restore) = 0;
    virtual float GetDeviceLevel();
    virtual int QueryIntA() = 0;
    virtual int QueryIntB() = 0;
    virtual HGLRC GetContext();
    virtual bool MakeCurrent();
    virtual int GetWidth();
    virtual int GetHeight();
    // A new texture record on this device; records are many, so one allocation holds the
    // record and its count.
    virtual std::shared_ptr<OglTextureInfo> CreateTexture(CGenTextureInfoTarget* owner, CMUniverse* universe) = 0;
    // A new cube texture record without a texture, owned by the caller.
    virtual OglCubeTextureInfo* CreateCubeTexture() = 0;
    virtual void OnTexturesLoaded(CGenTextureInfoTarget* textures) = 0;
    virtual void DeviceHookA() {}
    virtual void OnResized() = 0;
    virtual void BeginFrame() = 0;
    virtual void EndFrame() = 0;
    virtual void* QueryHandleA() = 0;
    virtual int GetFrameCounterA() = 0;
    virtual int GetFrameCounterB() = 0;
    virtual int GetFrameCounterC() = 0;
    virtual int QueryIntC() = 0;
    virtual void* QueryHandleB() = 0;
    virtual void SetStateByte(unsigned char value);
    virtual bool QueryFlagA() = 0;
    virtual int GetMaxRenderbufferSize() = 0;
    virtual int GetMaxOffscreenSize() = 0;
    virtual void GetViewport(int rect[4]) = 0;
    virtual void* QueryHandleC() = 0;
    virtual void GetCameraPosition(CVect3D& position) = 0;
    virtual void SetCameraPosition(const CVect3D& position) = 0;
    virtual void DeviceHookB() {}
    virtual void DeviceHookC() {}
    // Indexed triangles; buffers holds the names the format's buffer indices select.
    virtual void DrawPrimitive(const VertexFormat& format, const std::vector<int>& buffers, int indexBuffer,
                               int vertexCount, int firstIndex, int indexCount) = 0;
    // A polyline in the material colour; uvs (one pair per point) may be null. Wider than 1
    // it is drawn as a camera-facing strip whose width on screen does not follow the field of
    // view, and loop is then not used.
    virtual void DrawLines(const CVect3D* points, const CVect2D* uvs, int count, bool loop, float width) = 0;
    // One segment into the line batch; colour is sRGB-encoded red, green, blue, alpha.
    virtual void DrawLineColored(const CVect3D& p0, const CVect3D& p1, const CVect4D& colour) = 0;
    // In the material's diffuse colour, as are the cross and the sphere.
    virtual void DrawLine(const CVect3D& p0, const CVect3D& p1) = 0;
    virtual void DrawCross(const CVect3D& centre, float halfSize) = 0;
    virtual void DrawWireSphere(const CVect3D& centre, float radius) = 0;
    virtual void DeviceHookD() {}
    // UTF-8 text whose top is at y, on the overlay canvas; colour 0xAARRGGBB is drawn opaque.
    // outline above 0 draws the glyphs' outline of that width instead of filling them.
    virtual void DrawText(const char* text, int x, int y, const char* family, int size, int colour,
                          float outline) = 0;
    virtual void BeginOverlay();
    // The 2D canvas over the frame's framebuffer, valid until the frame ends; null when the
    // device has none.
    virtual COverlayCanvas* GetOverlayCanvas();
    virtual void DeviceHookE() {}
    // A copy of the points, owned by the caller until DeletePointList.
    virtual std::vector<CVect3D>* CreatePointList(const CVect3D* points, std::size_t count);
    virtual void DeletePointList(std::vector<CVect3D>* list);
    // Buffer names; 0 when the buffer could not be made. usage 0 means GL_STATIC_DRAW.
    virtual int CreateVertexBuffer(const void* data, int count, int stride, int usage) = 0;
    // Vertices of position, normal and uvSets UV pairs: 24 + 8 * uvSets bytes each.
    virtual int CreateMeshVertexBuffer(const void* vertices, int count, int uvSets, int usage) = 0;
    virtual int CreateIndexBuffer32(const std::uint32_t* indices, int count, int usage) = 0;
    virtual int CreateIndexBuffer16(const std::uint16_t* indices, int count, int usage) = 0;
    virtual void DeleteVertexBuffer(int name) = 0;
    virtual void DeleteIndexBuffer(int name) = 0;
    // Filled polygons, or their outlines when false.
    virtual void SetWireframe(bool filled) = 0;
    virtual void EnableLight(int light) = 0;
    virtual void DisableLight(int light) = 0;
    virtual void SetCulling(bool enable, bool counterClockwise) = 0;
    // 1 point light, 2 spot light, anything else a directional light.
    virtual void SetLightType(int light, float kind) = 0;
    virtual void SetLightValue(int light, float value) = 0;
    virtual void SetLightCoefficient0(int light, float value) = 0;
    virtual void SetLightCoefficient1(int light, float value) = 0;
    virtual void SetLightCoefficient2(int light, float value) = 0;
    virtual void SetSpotFactor(int light, float value) = 0;
    virtual void SetSpotValue(int light, float value) = 0;
    virtual void SetLightColor(int light, const CVect3D& colour, float intensity) = 0;
    virtual void SetLightDirection(int light, const CVect3D& direction) = 0;
    virtual void SetLightPosition(int light, const CVect3D& position) = 0;
    // The listed 2D texture units (0..7) are marked present, the others absent.
    virtual void SetTextureUnits(const std::vector<int>& units) = 0;
    // Binds texture (uploaded first when needed) to unit and marks the unit present; a null
    // texture or one without a GL texture marks it absent.
    virtual void BindTexture(CGenTextureInfo* texture, int unit) = 0;
    // Wrap modes of the texture bound on the active unit; unit is not used.
    virtual void SetTextureWrap(int mode, int unit) = 0;
    virtual void ClearTextureUnits() = 0;
    virtual void SetDepthTest(bool enable) = 0;
    virtual void SetDepthWrite(bool enable) = 0;
    // A material-table entry, whose colours are held red, blue, green.
    virtual void SetMaterial(const CEntryTable& entry) = 0;
    virtual void SetColor(unsigned char r, unsigned char g, unsigned char b) = 0;
    virtual void SetColorF(float r, float g, float b, float a, float shininess) = 0;
    virtual void SetGlobalAmbient(const CVect3D& colour) = 0;
    virtual void SetWhiteAlpha(float alpha, float shininess) = 0;
    virtual void SetViewMatrix(const CMatrix4& matrix) = 0;
    virtual void SetWorldMatrix(const CMatrix4& matrix) = 0;
    virtual void SetProjectionMatrix(const CMatrix4& matrix) = 0;
    // M applies to the column vector (u, v, 1) after v has been flipped to 1 - v.
    virtual void SetTextureMatrix(const CMatrix3& matrix, int unit) = 0;
    virtual const CMatrix4* GetViewMatrix();
    virtual const CMatrix4* GetWorldMatrix();
    virtual const CMatrix4* GetProjectionMatrix();
    virtual void Clear(bool unused, int rgb) = 0;
    virtual void SetColorBlend(int value) = 0;
    virtual void SetNormalMapFactor(float value) = 0;
    virtual bool QueryFlagB() = 0;
    virtual bool QueryFlagC() = 0;
    virtual bool QueryFlagD() = 0;
    virtual int GetIntSettingA() = 0;
    virtual int GetIntSettingB() = 0;
    virtual bool QueryFlagE() = 0;
    virtual float GetDpiScale();
    virtual int QueryIntD() = 0;
    // The base path of the shader pair, without ".v.glsl" or ".f.glsl".
    virtual bool SetShaderPath(const std::wstring& path) = 0;
    virtual bool LockProgram(const std::string& shader, const std::string& program) = 0;
    virtual bool UnlockProgram() = 0;
    // shader names the material's shader files; only the program name is used.
    virtual void SetProgram(const std::string& shader, const std::string& program) = 0;
    virtual void DeviceHookF() {}
    virtual bool IsProgramLocked() = 0;
    virtual std::string GetProgramName() = 0;
    // Uniform values are kept by name and reach the program at the next draw.
    virtual bool SetUniformMat4(const std::string& name, const CMatrix4& value) = 0;
    virtual bool SetUniformMat3(const std::string& name, const CMatrix3& value) = 0;
    virtual bool SetUniformVec4(const std::string& name, const CVect4D& value) = 0;
    virtual bool SetUniformVec3(const std::string& name, const CVect3D& value) = 0;
    virtual bool SetUniformFloat(const std::string& name, float value) = 0;
    virtual bool SetUniformInt(const std::string& name, int value) = 0;
    // Binds the cube map to the texture unit of the sampler for the current program (units 4
    // and up, handed out on first use). False for a null texture or one without a GL texture.
    virtual bool SetCubeTexture(const std::string& sampler, const std::shared_ptr<CubeTextureInfo>& texture) = 0;
    virtual bool QueryFlagF() = 0;
    // 8-bit BGRA, height rows of width pixels, bottom row first.
    virtual cv::Mat ReadPixels() = 0;
    // One float per pixel, bottom row first.
    virtual cv::Mat ReadDepth() = 0;

    // The view matrix of a camera at position looking along its rotated Z axis.
    void SetLookAt(const CVect3D& position, const CVect4D& orientation);
    void SetWorldTransform(const CVect3D& position, const CVect4D& orientation, float scale);
    // angle goes to tanf as given; near and far must differ.
    void SetPerspective(float near, float far, float angle, float aspect);
    float GetNearPlane() const { return nearPlane; }
    // The angle last given to SetPerspective; 0 before.
    float GetFieldOfView() const { return fieldOfView; }

protected:
    unsigned char m_stateByte = 0;
    int width = 0;
    int height = 0;
    CMatrix4 m_viewMatrix;
    CMatrix4 m_worldMatrix;
    CMatrix4 m_projectionMatrix;
    // Fixed at construction; kept because the projection and the viewport are written in them.
    float xmin = -1.0f;
    float ymin = -1.0f;
    float xmax = 1.0f;
    float ymax = 1.0f;
    float nearPlane = 0.0f;
    float farPlane = 0.0f;
    float fieldOfView = 0.0f;

private:
    const std::shared_ptr<CRenderDevice* const> m_lifetime;
};

// Element 0 to bits 16-23, element 2 to bits 8-15, element 1 to bits 0-7; each rounded to
// nearest (ties to even) after scaling by 255 and clamped to 0..255.
int PackColor(const CVect3D& colour);
