/*
 * Holds the parts of the device that need no graphics API: default answers for optional features,
 * the stored matrices, and the maths for camera, object and projection. The three transform
 * builders compute a matrix and pass it to the derived class's virtual setter, and do not write
 * the stored copy themselves.
 */
#include "RenderDevice.h"

#include <cmath>

namespace {

// Writes only the diagonal, so it relies on CMatrix4 starting out as zeros.
CMatrix4 Identity4()
{
    CMatrix4 m;
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

int PackChannel(float value)
{
    // Clamping happens before the conversion, since casting an out-of-range float to int is
    // undefined. 0.5 scales to 127.5 and packs as 128.
    const float scaled = std::nearbyint(value * 255.0f);
    // Written so that a NaN packs as 0.
    if (!(scaled > 0.0f))
        return 0;
    if (scaled > 255.0f)
        return 255;
    return static_cast<int>(scaled);
}

} // namespace

CRenderDevice::CRenderDevice()
    : m_viewMatrix(Identity4()), m_worldMatrix(Identity4()), m_projectionMatrix(Identity4()),
      m_lifetime(std::make_shared<CRenderDevice* const>(this))
{
}

// Members go after a derived class's destructor has run, so the lifetime handle has not yet
// expired while that destructor works.
CRenderDevice::~CRenderDevice() = default;

void CRenderDevice::BeginOverlay() {}

COverlayCanvas* CRenderDevice::GetOverlayCanvas()
{
    return nullptr;
}

float CRenderDevice::GetDeviceLevel()
{
    return 6.0f;
}

HGLRC CRenderDevice::GetContext()
{
    return nullptr;
}

bool CRenderDevice::MakeCurrent()
{
    return false;
}

int CRenderDevice::GetWidth()
{
    return width;
}

int CRenderDevice::GetHeight()
{
    return height;
}

void CRenderDevice::SetStateByte(unsigned char value)
{
    m_stateByte = value;
}

const CMatrix4* CRenderDevice::GetViewMatrix()
{
    return &m_viewMatrix;
}

const CMatrix4* CRenderDevice::GetWorldMatrix()
{
    return &m_worldMatrix;
}

const CMatrix4* CRenderDevice::GetProjectionMatrix()
{
    return &m_projectionMatrix;
}

float CRenderDevice::GetDpiScale()
{
    return 1.0f;
}

// The axes form the columns, which inverts the rotation only for a unit quaternion. Up is the
// rotated -Y and depth grows forward: unrotated at (0, 0, -5), the point (0, 1, 0) maps to (0, -1,
// 5).
void CRenderDevice::SetLookAt(const CVect3D& position, const CVect4D& orientation)
{
    const CVect3D r = QuatRotate(orientation, CVect3D{1.0f, 0.0f, 0.0f});
    const CVect3D u = QuatRotate(orientation, CVect3D{0.0f, -1.0f, 0.0f});
    const CVect3D f = QuatRotate(orientation, CVect3D{0.0f, 0.0f, 1.0f});
    const CMatrix4 view{{r.x, u.x, f.x, 0.0f,
                         r.y, u.y, f.y, 0.0f,
                         r.z, u.z, f.z, 0.0f,
                         -Vect3Dot(position, r), -Vect3Dot(position, u), -Vect3Dot(position, f), 1.0f}};
    SetViewMatrix(view);
}

// Each of the first three rows is where a local axis lands. With z = w = 0.7071 the first is (0,
// -1, 0) times scale. The quaternion is not normalised, and scale leaves the position alone.
void CRenderDevice::SetWorldTransform(const CVect3D& position, const CVect4D& orientation, float scale)
{
    const float x = orientation.x;
    const float y = orientation.y;
    const float z = orientation.z;
    const float w = orientation.w;
    const CMatrix4 world{{(1.0f - 2.0f * y * y - 2.0f * z * z) * scale, (2.0f * x * y - 2.0f * w * z) * scale,
                          (2.0f * x * z + 2.0f * w * y) * scale, 0.0f,
                          (2.0f * x * y + 2.0f * w * z) * scale, (1.0f - 2.0f * x * x - 2.0f * z * z) * scale,
                          (2.0f * y * z - 2.0f * w * x) * scale, 0.0f,
                          (2.0f * x * z - 2.0f * w * y) * scale, (2.0f * y * z + 2.0f * w * x) * scale,
                          (1.0f - 2.0f * x * x - 2.0f * y * y) * scale, 0.0f,
                          position.x, position.y, position.z, 1.0f}};
    SetWorldMatrix(world);
}

// With the fixed ±1 window, angle acts as half the horizontal field of view and aspect as height
// over width; neither tan(angle) nor aspect may be 0. Depth maps to -1..1: for near 1 and far 3,
// m[10] is 2 and m[14] is -3, so z = 1 gives -1 and z = 3 gives 1.
void CRenderDevice::SetPerspective(float near, float far, float angle, float aspect)
{
    nearPlane = near;
    farPlane = far;
    fieldOfView = angle;
    const float t = std::tan(angle);
    CMatrix4 projection;
    projection.m[0] = 2.0f / (xmax - xmin) / t;
    projection.m[5] = 2.0f / (ymax - ymin) / (t * aspect);
    projection.m[8] = -1.0f - xmin * 2.0f / (xmax - xmin);
    projection.m[9] = -1.0f - ymin * 2.0f / (ymax - ymin);
    projection.m[10] = (near + far) / (far - near);
    projection.m[11] = 1.0f;
    projection.m[14] = -2.0f * near * far / (far - near);
    SetProjectionMatrix(projection);
}

// {1, 0, 0.5} packs as 0xFF8000.
int PackColor(const CVect3D& colour)
{
    return (PackChannel(colour.x) << 16) | (PackChannel(colour.z) << 8) | PackChannel(colour.y);
}

// Empty input still yields a new, empty list, never null.
std::vector<CVect3D>* CRenderDevice::CreatePointList(const CVect3D* points, std::size_t count)
{
    if (!points || count == 0)
        return new std::vector<CVect3D>();
    return new std::vector<CVect3D>(points, points + count);
}

void CRenderDevice::DeletePointList(std::vector<CVect3D>* list)
{
    delete list;
}
