// A render device that draws nothing: every operation is accepted and ignored, and the
// matrix setters store their matrices so that the helpers and the frustum see them.
// Headless tests and benchmarks drive the scene engine through it.
#pragma once

#include "RenderDevice.h"

#include <memory>
#include <string>
#include <vector>

// Gives the scene engine a render device with no graphics context behind it. It remembers the
// size, three matrices and the camera position: the size comes back through GetViewport, the
// camera through GetCameraPosition, and the matrices stay in members inherited from CRenderDevice.
// The other queries answer with constants, and the creation calls return null, 0 or false. No
// method checks for an earlier call, so any order works. Derived devices override what they want
// to observe and call the stored setters here to keep that state.
class CGenTextureInfo;
class CGenTextureInfoTarget;
class CMUniverse;
class CubeTextureInfo;
class OglCubeTextureInfo;
class OglTextureInfo;

// Written without override: the device interface gains operations as its Parts are built,
// and this class must compile against each stage of it.
class NullRenderDevice : public CRenderDevice {
public:
    virtual bool Attach(HWND, HGLRC) { return true; }
    // Takes the size as given, without a check for zero or negative values, and ignores the
    // window. GetViewport reports what is stored here.
    virtual bool SetSize(int w, int h, HWND)
    {
        width = w;
        height = h;
        return true;
    }
    virtual void Release() {}
    virtual void Destroy() {}
    // Goes through the virtual SetSize, so a derived class that overrides SetSize also sees
    // resizes.
    virtual bool Resize(int w, int h) { return SetSize(w, h, nullptr); }
    // Refuses the target, which agrees with IsOffscreen below: a caller is always told that it
    // draws to the ordinary surface.
    virtual bool CreateOffscreenTarget(bool, int, int) { return false; }
    virtual bool IsOffscreen() { return false; }
    virtual bool RestoreAmbient(bool) { return true; }
    virtual int QueryIntA() { return 3; }
    virtual int QueryIntB() { return 3; }
    // Null is the normal answer here, so code driven by this device has to cope with having no
    // texture. RecordingDevice can supply records through its textureFactory.
    virtual std::shared_ptr<OglTextureInfo> CreateTexture(CGenTextureInfoTarget*, CMUniverse*) { return nullptr; }
    virtual OglCubeTextureInfo* CreateCubeTexture() { return nullptr; }
    virtual void OnTexturesLoaded(CGenTextureInfoTarget*) {}
    virtual void OnResized() {}
    virtual void BeginFrame() {}
    virtual void EndFrame() {}
    virtual void* QueryHandleA() { return nullptr; }
    // The counters stay at 0 however many frames are begun and ended, so nothing that waits for
    // them to advance can finish on this device.
    virtual int GetFrameCounterA() { return 0; }
    virtual int GetFrameCounterB() { return 0; }
    virtual int GetFrameCounterC() { return 0; }
    virtual int QueryIntC() { return 4; }
    virtual void* QueryHandleB() { return nullptr; }
    virtual bool QueryFlagA() { return true; }
    virtual int GetMaxRenderbufferSize() { return 0; }
    virtual int GetMaxOffscreenSize() { return 0; }
    // Fills in origin and size, not two corners: after SetSize(400, 300) the four values are 0, 0,
    // 400, 300. The caller provides room for four ints.
    virtual void GetViewport(int rect[4])
    {
        rect[0] = rect[1] = 0;
        rect[2] = width;
        rect[3] = height;
    }
    virtual void* QueryHandleC() { return nullptr; }
    // Returns the position last passed to SetCameraPosition; it is not derived from the view
    // matrix, so setting only that matrix leaves it unchanged.
    virtual void GetCameraPosition(CVect3D& position) { position = m_camera; }
    virtual void SetCameraPosition(const CVect3D& position) { m_camera = position; }
    virtual void DrawPrimitive(const VertexFormat&, const std::vector<int>&, int, int, int, int) {}
    virtual void DrawLines(const CVect3D*, const CVect2D*, int, bool, float) {}
    virtual void DrawLineColored(const CVect3D&, const CVect3D&, const CVect4D&) {}
    virtual void DrawLine(const CVect3D&, const CVect3D&) {}
    virtual void DrawCross(const CVect3D&, float) {}
    virtual void DrawWireSphere(const CVect3D&, float) {}
    virtual void DrawText(const char*, int, int, const char*, int, int, float) {}
    // The four create calls all return 0, so buffers cannot be told apart by name. A test that
    // needs distinct names uses RecordingDevice with bufferNames set.
    virtual int CreateVertexBuffer(const void*, int, int, int) { return 0; }
    virtual int CreateMeshVertexBuffer(const void*, int, int, int) { return 0; }
    virtual int CreateIndexBuffer32(const std::uint32_t*, int, int) { return 0; }
    virtual int CreateIndexBuffer16(const std::uint16_t*, int, int) { return 0; }
    // No list of buffers is kept, so deleting 0, an unknown name or the same name twice has no
    // effect.
    virtual void DeleteVertexBuffer(int) {}
    virtual void DeleteIndexBuffer(int) {}
    virtual void SetWireframe(bool) {}
    virtual void EnableLight(int) {}
    virtual void DisableLight(int) {}
    virtual void SetCulling(bool, bool) {}
    virtual void SetLightType(int, float) {}
    virtual void SetLightValue(int, float) {}
    virtual void SetLightCoefficient0(int, float) {}
    virtual void SetLightCoefficient1(int, float) {}
    virtual void SetLightCoefficient2(int, float) {}
    virtual void SetSpotFactor(int, float) {}
    virtual void SetSpotValue(int, float) {}
    virtual void SetLightColor(int, const CVect3D&, float) {}
    virtual void SetLightDirection(int, const CVect3D&) {}
    virtual void SetLightPosition(int, const CVect3D&) {}
    virtual void SetTextureUnits(const std::vector<int>&) {}
    virtual void BindTexture(CGenTextureInfo*, int) {}
    virtual void SetTextureWrap(int, int) {}
    virtual void ClearTextureUnits() {}
    virtual void SetDepthTest(bool) {}
    virtual void SetDepthWrite(bool) {}
    virtual void SetMaterial(const CEntryTable&) {}
    virtual void SetColor(unsigned char, unsigned char, unsigned char) {}
    virtual void SetColorF(float, float, float, float, float) {}
    virtual void SetGlobalAmbient(const CVect3D&) {}
    virtual void SetWhiteAlpha(float, float) {}
    // The three matrix setters are the ones that must not be left empty: an override that only
    // logs has to call them as well, or code reading the stored matrices sees old values.
    virtual void SetViewMatrix(const CMatrix4& matrix) { m_viewMatrix = matrix; }
    virtual void SetWorldMatrix(const CMatrix4& matrix) { m_worldMatrix = matrix; }
    virtual void SetProjectionMatrix(const CMatrix4& matrix) { m_projectionMatrix = matrix; }
    virtual void SetTextureMatrix(const CMatrix3&, int) {}
    virtual void Clear(bool, int) {}
    virtual void SetColorBlend(int) {}
    virtual void SetNormalMapFactor(float) {}
    virtual bool QueryFlagB() { return true; }
    virtual bool QueryFlagC() { return false; }
    virtual bool QueryFlagD() { return true; }
    virtual int GetIntSettingA() { return 4; }
    virtual int GetIntSettingB() { return 4; }
    virtual bool QueryFlagE() { return true; }
    virtual int QueryIntD() { return 1; }
    virtual bool SetShaderPath(const std::wstring&) { return true; }
    // Locking is refused, and the answers of UnlockProgram and IsProgramLocked agree with that: no
    // program ever counts as locked.
    virtual bool LockProgram(const std::string&, const std::string&) { return false; }
    virtual bool UnlockProgram() { return false; }
    virtual void SetProgram(const std::string&, const std::string&) {}
    virtual bool IsProgramLocked() { return false; }
    // Stays empty after SetProgram too, because the names given there are dropped.
    virtual std::string GetProgramName() { return std::string(); }
    // The uniform setters report success for any name, so a misspelt uniform goes unnoticed here;
    // SetCubeTexture is the exception and reports failure.
    virtual bool SetUniformMat4(const std::string&, const CMatrix4&) { return true; }
    virtual bool SetUniformMat3(const std::string&, const CMatrix3&) { return true; }
    virtual bool SetUniformVec4(const std::string&, const CVect4D&) { return true; }
    virtual bool SetUniformVec3(const std::string&, const CVect3D&) { return true; }
    virtual bool SetUniformFloat(const std::string&, float) { return true; }
    virtual bool SetUniformInt(const std::string&, int) { return true; }
    virtual bool SetCubeTexture(const std::string&, const std::shared_ptr<CubeTextureInfo>&) { return false; }
    virtual bool QueryFlagF() { return false; }
    // Both reads give an empty Mat, without rows or columns, so a caller has to test empty()
    // before it looks at a pixel.
    virtual cv::Mat ReadPixels() { return cv::Mat(); }
    virtual cv::Mat ReadDepth() { return cv::Mat(); }

private:
    // Private, so derived devices can change it only by calling SetCameraPosition of this class,
    // as RecordingDevice does.
    CVect3D m_camera;
};
