// The state a frame's traversal hands down the node tree and into the geometry: device,
// eye, the transform composed so far, the view-frustum planes and the queue of nodes drawn
// again in the transparent pass.
#pragma once

#include "Matrix4.h"

#include "VectMath.h"

#include <vector>

class CMNode;
class CMUniverse;
class CRenderDevice;

class CRenderState {
public:
    // Order of the planes.
    enum Plane { kLeft, kRight, kBottom, kTop, kNear, kFar, kPlaneCount };

    struct QueueEntry {
        // Kept only for immediate entries.
        CVect3D position;
        CVect4D orientation{0.0f, 0.0f, 0.0f, 1.0f};
        CMNode* node = nullptr;
        bool deferred = false;
    };

    CRenderState() = default;
    virtual ~CRenderState();
    CRenderState(const CRenderState&) = delete;
    CRenderState& operator=(const CRenderState&) = delete;

    // Planes from the device's current projection, view and world matrices, so they hold
    // in the frame of whatever the world matrix was last set for. Needs a device.
    void UpdateFrustum();
    // False only when all eight corners lie outside one plane.
    bool IsBoxVisible(const CVect3D& min, const CVect3D& max) const;
    // An immediate entry remembers the current transform.
    void Enqueue(CMNode* node, bool deferred);
    // Replays the queue once when it holds geometry, then empties it either way.
    void DrawQueue();

    // The transform of a child at (position, rotation) in the current frame.
    void Compose(const CVect3D& localPosition, const CVect4D& localRotation);

    CVect3D eyePosition;
    CVect4D eyeOrientation{0.0f, 0.0f, 0.0f, 1.0f};
    CVect3D position;
    CVect4D orientation{0.0f, 0.0f, 0.0f, 1.0f};
    bool transparentPass = false;
    bool queueHasGeometry = false;
    CRenderDevice* device = nullptr;
    CMUniverse* universe = nullptr;
    // (a, b, c, d): a point is inside when a x + b y + c z + d >= 0.
    float planes[kPlaneCount][4] = {};
    std::vector<QueueEntry> queue;

private:
    // View times projection, reused while the device's view and projection stay the same.
    CMatrix4 m_cachedView;
    CMatrix4 m_cachedProjection;
    CMatrix4 m_viewProjection;
    bool m_viewProjectionValid = false;
};

// out = a · b for the device's row-major matrices; read column-major, the same floats give
// out = B x A, so the product has the same meaning in either reading. out may alias a or b.
void MultiplyMatrix4(CMatrix4& out, const CMatrix4& a, const CMatrix4& b);
CVect4D MakeHomogeneous(const CVect3D& v);
void ElementMax6(float out[6], const float a[6], const float b[6]);
