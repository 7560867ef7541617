// The interface of an HDR cube map: six square faces of floating-point RGBA.
#pragma once

#include <opencv2/core/mat.hpp>

#include <vector>

class CubeTextureInfo {
public:
    CubeTextureInfo() = default;
    CubeTextureInfo(const CubeTextureInfo&) = delete;
    CubeTextureInfo& operator=(const CubeTextureInfo&) = delete;

    // The virtual operations keep the order of the interface.
    virtual unsigned int GetTextureId() = 0;
    virtual void DeleteTexture() = 0;
    // Takes the other record's ready flag.
    virtual void CopyReadyFrom(const CubeTextureInfo& other) = 0;
    // Faces in the order +X, -X, +Y, -Y, +Z, -Z, each n by n CV_32FC4; they are released.
    virtual bool Upload(std::vector<cv::Mat> faces) = 0;
    virtual ~CubeTextureInfo() = default;

    bool IsReady() const { return m_ready; }

protected:
    bool m_ready = false;
};
