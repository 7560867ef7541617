// The camera of a 3D window: a position and a rotation in world space. It has no parent, so
// its local and world frames are one, and it is not registered by name.
#pragma once

#include "MMovable.h"
#include "VectMath.h"

#include <cstdint>

struct ArchiveStreams;

class CMViewpoint : public CMMovable {
public:
    CMViewpoint() = default;

    // The object record, then the position and the rotation.
    bool Save(ArchiveStreams& archive) override;

    void GetRotation(CVect4D& out) const override { out = m_rotation; }
    void SetRotation(const CVect4D& rotation) override { m_rotation = rotation; }
    void GetPosition(CVect3D& out) const override { out = m_position; }
    void SetPosition(const CVect3D& position) override { m_position = position; }
    void GetWorldPosition(CVect3D& out) const override { out = m_position; }
    void GetWorldRotation(CVect4D& out) const override { out = m_rotation; }
    void SetWorldPosition(const CVect3D& world) override { m_position = world; }
    void SetWorldRotation(const CVect4D& world) override { m_rotation = world; }
    void WorldToLocalRotation(const CVect4D& world, CVect4D& out) const override;
    void WorldToLocalPoint(const CVect3D& world, CVect3D& out) const override;
    void LocalToWorldPoint(const CVect3D& local, CVect3D& out) const override;
    // A viewpoint belongs to its window, which deletes it.
    void Destroy() override {}
    // Name and properties are always taken; with discard the camera stays where it is but
    // the whole record is read. False when the record is cut short.
    virtual bool LoadView(ArchiveStreams& archive, bool discard);

    // Turns +Z toward direction (identity for a near-zero direction).
    void SetDirection(const CVect3D& direction);
    // axis 0 x, 1 y, 2 z; any other axis turns nothing.
    void RotateAboutAxis(int16_t axis, float radians);
    // A move along the viewpoint's own axes.
    void MoveLocal(const CVect3D& offset);

private:
    CVect3D m_position;
    CVect4D m_rotation{0.0f, 0.0f, 0.0f, 1.0f};
};
