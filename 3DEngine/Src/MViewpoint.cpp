/*
 * Keeps the camera pose, stores it in the scene record and converts points and rotations between
 * world and camera axes. World-to-local steps use the conjugate of the rotation, which is its
 * inverse only at unit length, and nothing here normalises it. LoadView reads into locals first,
 * so a record cut short leaves the pose as it was.
 */
#include "MViewpoint.h"

#include "ArchiveString.h"

#include <cmath>

namespace {

CVect4D Conjugate(const CVect4D& q)
{
    return {-q.x, -q.y, -q.z, q.w};
}

} // namespace

bool CMViewpoint::Save(ArchiveStreams& archive)
{
    bool ok = CMObject::Save(archive);
    ok = WriteValue(archive.output, m_position) && ok;
    ok = WriteValue(archive.output, m_rotation) && ok;
    return ok;
}

bool CMViewpoint::LoadView(ArchiveStreams& archive, bool discard)
{
    if (!CMObject::Load(archive))
        return false;
    CVect3D position;
    CVect4D rotation;
    ReadValue(archive, position);
    ReadValue(archive, rotation);
    if (archive.failed)
        return false;
    if (!discard) {
        m_position = position;
        m_rotation = rotation;
    }
    return true;
}

void CMViewpoint::WorldToLocalRotation(const CVect4D& world, CVect4D& out) const
{
    CVect4D q = world;
    QuatMultiply(q, Conjugate(m_rotation));
    out = q;
}

void CMViewpoint::WorldToLocalPoint(const CVect3D& world, CVect3D& out) const
{
    out = QuatRotate(Conjugate(m_rotation), {world.x - m_position.x, world.y - m_position.y, world.z - m_position.z});
}

void CMViewpoint::LocalToWorldPoint(const CVect3D& local, CVect3D& out) const
{
    const CVect3D turned = QuatRotate(m_rotation, local);
    out = {m_position.x + turned.x, m_position.y + turned.y, m_position.z + turned.z};
}

void CMViewpoint::SetDirection(const CVect3D& direction)
{
    m_rotation = QuatFromDirection(direction);
}

void CMViewpoint::RotateAboutAxis(int16_t axis, float radians)
{
    if (axis < 0 || axis > 2)
        return;
    CVect4D turn{0.0f, 0.0f, 0.0f, std::cos(radians / 2.0f)};
    // Only the sine needs the sign, as cosine is even: 1.5708 about y gives y = -0.7071 and w =
    // 0.7071.
    const float s = std::sin(-radians / 2.0f);
    if (axis == 0)
        turn.x = s;
    else if (axis == 1)
        turn.y = s;
    else
        turn.z = s;
    // QuatMultiply leaves the product in its first argument, so turn holds the new rotation.
    QuatMultiply(turn, m_rotation);
    m_rotation = turn;
}

void CMViewpoint::MoveLocal(const CVect3D& offset)
{
    const CVect3D turned = QuatRotate(m_rotation, offset);
    m_position = {m_position.x + turned.x, m_position.y + turned.y, m_position.z + turned.z};
}
