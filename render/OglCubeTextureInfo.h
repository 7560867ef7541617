// The OpenGL form of a cube map: faces stored as half floats, no mipmaps. Main thread, with
// the device's context current.
#pragma once

#include "CubeTextureInfo.h"

#include <cstdint>
#include <memory>

class CRenderDevice_Ogl;
struct GlFunctionTable;

class OglCubeTextureInfo : public CubeTextureInfo {
public:
    OglCubeTextureInfo(CRenderDevice_Ogl* device, std::shared_ptr<const GlFunctionTable> gl);
    ~OglCubeTextureInfo() override;

    unsigned int GetTextureId() override { return m_name; }
    void DeleteTexture() override;
    void CopyReadyFrom(const CubeTextureInfo& other) override;
    // False without a device or GL, or for faces that are not six n by n CV_32FC4 images.
    bool Upload(std::vector<cv::Mat> faces) override;

private:
    CRenderDevice_Ogl* m_device;
    unsigned int m_name = 0;
    std::shared_ptr<const GlFunctionTable> m_gl;
};

// Truncating float to half conversion: no rounding and no subnormal halves; infinities and
// values beyond the half range give infinity, NaN stays NaN.
uint16_t FloatToHalf(float value);
