// Everything with a position and a rotation: scene nodes and the viewpoint. Rotations are
// unit quaternions (x, y, z, w).
#pragma once

#include "MObject.h"
#include "VectMath.h"

class CMMovable : public CMObject {
public:
    // The virtual operations keep the order of the interface.
    virtual void GetRotation(CVect4D& out) const = 0;
    virtual void SetRotation(const CVect4D& rotation) = 0;
    virtual void GetPosition(CVect3D& out) const = 0;
    virtual void SetPosition(const CVect3D& position) = 0;
    virtual void GetWorldPosition(CVect3D& out) const = 0;
    virtual void GetWorldRotation(CVect4D& out) const = 0;
    virtual void SetWorldPosition(const CVect3D& world) = 0;
    virtual void SetWorldRotation(const CVect4D& world) = 0;
    virtual void WorldToLocalRotation(const CVect4D& world, CVect4D& out) const = 0;
    virtual void WorldToLocalPoint(const CVect3D& world, CVect3D& out) const = 0;
    virtual void LocalToWorldPoint(const CVect3D& local, CVect3D& out) const = 0;
    virtual void Destroy() {}
};
