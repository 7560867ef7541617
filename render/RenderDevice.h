// The abstract device the scene engine and the geometry draw through: the frame's matrices,
// the camera projection and the drawing vocabulary. Matrices are row-major and used with row
// vectors (p · M, translation in the fourth row).
#pragma once

#include "QzGL.h"
#include "VectMath.h"

#include <opencv2/core/mat.hpp>

struct CMatrix4 {
    float m[16] = {};
};

class CRenderDevice {
public:
    CRenderDevice();
    CRenderDevice(const CRenderDevice&) = delete;
    CRenderDevice& operator=(const CRenderDevice&) = delete;

    // The virtual operations keep the order of the interface.
    virtual ~CRenderDevice();
    virtual bool Attach(HWND window, HGLRC shareContext) = 0;
    virtual bool SetSize(int width, int height, HWND window) = 0;
    virtual void Release() = 0;
    virtual void Destroy() = 0;
    virtual bool Resize(int width, int height) = 0;
    virtual bool CreateOffscreenTarget(bool offscreen, int width, int height) = 0;
    virtual bool IsOffscreen() = 0;
    virtual float GetDeviceLevel();
    virtual int QueryIntA() = 0;
    virtual int QueryIntB() = 0;
    virtual HGLRC GetContext();
    virtual bool MakeCurrent();
    virtual int GetWidth();
    virtual int GetHeight();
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
    virtual void SetViewMatrix(const CMatrix4& matrix) = 0;
    virtual void SetWorldMatrix(const CMatrix4& matrix) = 0;
    virtual void SetProjectionMatrix(const CMatrix4& matrix) = 0;
    virtual const CMatrix4* GetViewMatrix();
    virtual const CMatrix4* GetWorldMatrix();
    virtual const CMatrix4* GetProjectionMatrix();
    virtual void Clear(bool unused, int rgb) = 0;
    virtual bool QueryFlagB() = 0;
    virtual bool QueryFlagC() = 0;
    virtual bool QueryFlagD() = 0;
    virtual int GetIntSettingA() = 0;
    virtual int GetIntSettingB() = 0;
    virtual bool QueryFlagE() = 0;
    virtual float GetDpiScale();
    virtual int QueryIntD() = 0;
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
};

// Element 0 to bits 16-23, element 2 to bits 8-15, element 1 to bits 0-7; each rounded to
// nearest (ties to even) after scaling by 255 and clamped to 0..255.
int PackColor(const CVect3D& colour);
