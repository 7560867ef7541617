/*
 * Turns six square float images into one GL cube map of half floats. Upload checks the faces,
 * replaces any earlier texture, converts each face into a shared staging image and hands that to
 * GL. Only when all six are handed over does m_ready become true, and DeleteTexture clears it
 * again.
 */
#include "OglCubeTextureInfo.h"

#include "GlFunctionTable.h"
#include "RenderDevice_Ogl.h"
#include "internal/GlFunctions.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kFaces = 6;
const GLenum kFaceTargets[kFaces] = {
    GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_X, GL_TEXTURE_CUBE_MAP_POSITIVE_Y,
    GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, GL_TEXTURE_CUBE_MAP_POSITIVE_Z, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z,
};

} // namespace

// Rebuilds the number in the half layout: sign, 5 exponent bits, 10 mantissa bits. 1.0f is
// 0x3F800000, so its exponent field 127 becomes 0, then 15, and the result is 15 << 10 = 0x3C00.
uint16_t FloatToHalf(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t exponentBits = (bits >> 23) & 0xFFu;
    const uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponentBits == 0xFFu) {
        if (mantissa == 0)
            return sign | 0x7C00u;
        // Keep the top mantissa bits and the quiet bit, so the result is a NaN whatever was dropped.
        return static_cast<uint16_t>(sign | 0x7C00u | 0x0200u | (mantissa >> 13));
    }
    const int exponent = static_cast<int>(exponentBits) - 127;
    if (exponent > 15)
        return sign | 0x7C00u;
    // The smallest normal half is 2^-14; from here down the value becomes a zero that keeps its
    // sign.
    if (exponent <= -15)
        return sign;
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(exponent + 15) << 10 | (mantissa >> 13));
}

OglCubeTextureInfo::OglCubeTextureInfo(CRenderDevice_Ogl* device, std::shared_ptr<const GlFunctionTable> gl)
    : m_device(device), m_gl(std::move(gl))
{
}

OglCubeTextureInfo::~OglCubeTextureInfo()
{
    OglCubeTextureInfo::DeleteTexture();
}

void OglCubeTextureInfo::DeleteTexture()
{
    // May be called repeatedly: the name is zeroed at the end, so a second call makes no GL call.
    m_ready = false;
    if (m_name && m_gl) {
        m_gl->BindTexture(GL_TEXTURE_CUBE_MAP, 0);
        m_gl->DeleteTextures(1, &m_name);
    }
    m_name = 0;
}

void OglCubeTextureInfo::CopyReadyFrom(const CubeTextureInfo& other)
{
    // Takes over the flag alone; this object's texture name stays as it is.
    m_ready = other.IsReady();
}

bool OglCubeTextureInfo::Upload(std::vector<cv::Mat> faces)
{
    if (!m_device) {
        faces.clear();
        return false;
    }
    m_gl = m_device->GetFunctionTable();
    if (!m_gl || faces.size() < kFaces || faces[0].empty())
        return false;
    // Every face is read as n rows of 4n floats; anything else would be read out of bounds.
    const int n = faces[0].rows;
    for (std::size_t i = 0; i < kFaces; ++i)
        if (faces[i].type() != CV_32FC4 || faces[i].rows != n || faces[i].cols != n)
            return false;
    // A second upload replaces the first texture instead of leaking it.
    DeleteTexture();
    const GlFunctionTable& gl = *m_gl;
    gl.GenTextures(1, &m_name);
    gl.BindTexture(GL_TEXTURE_CUBE_MAP, m_name);
    gl.TexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR);

    cv::Mat staging(n, n, CV_16UC4);
    // GL counts the row length in pixels, and a pixel of four half floats has 8 bytes.
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(staging.step[0] / 8));
    for (std::size_t i = 0; i < kFaces; ++i) {
        const cv::Mat& face = faces[i];
        // parallel_for returns only when all rows are converted, and TexImage2D has read its
        // client memory when it returns, so one staging image serves the six faces in turn.
        tbb::parallel_for(tbb::blocked_range<int>(0, n), [&](const tbb::blocked_range<int>& rows) {
            for (int y = rows.begin(); y != rows.end(); ++y) {
                const float* src = face.ptr<float>(y);
                uint16_t* dst = staging.ptr<uint16_t>(y);
                for (int k = 0; k < 4 * n; ++k)
                    dst[k] = FloatToHalf(src[k]);
            }
        });
        gl.TexImage2D(kFaceTargets[i], 0, GL_RGBA16F, n, n, 0, GL_RGBA, GL_HALF_FLOAT, staging.data);
    }
    // The row length is context state: left set, it would skew later uploads that expect packed
    // rows.
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    m_ready = true;
    faces.clear();
    return true;
}
