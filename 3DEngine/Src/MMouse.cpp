/*
 * Keeps the pointer's state and turns its position into a pick against the scene tree. Pick clears
 * the last result, has BuildPickRay make a ray from the viewpoint through the pointer, and passes
 * the record to the window's root node, which fills in the hit. The ray is given in the root's
 * frame, and picking needs a universe whose window has both a viewpoint and a root.
 */
#include "MMouse.h"

#include "MRootNode.h"
#include "MUniverse.h"
#include "MViewpoint.h"
#include "MWindow.h"

#include "ArchiveStreams.h"
#include "ArchiveString.h"

#include <cfloat>
#include <cmath>

namespace {
constexpr int32_t kPickFilter = 0x10;
constexpr int32_t kPickFilterExtra = 0x1;
constexpr float kSmallestDirection2 = 1e-7f;
} // namespace

CVect3D WorldToLocalPoint(const CVect3D& point, const CVect3D& position, const CVect4D& orientation)
{
    // The conjugate undoes the rotation only for a unit quaternion. With position (1,0,0) and
    // orientation (0,0,1,0), a half turn about z, the point (3,0,0) becomes (2,0,0) and then
    // (-2,0,0).
    const CVect4D conjugate{-orientation.x, -orientation.y, -orientation.z, orientation.w};
    return QuatRotate(conjugate, CVect3D{point.x - position.x, point.y - position.y, point.z - position.z});
}

CMMouse::CMMouse(CMUniverse* owner)
{
    SetName(L"Mouse");
    Reset(owner);
}

void CMMouse::Release() {}

bool CMMouse::Save(ArchiveStreams& archive)
{
    bool ok = CMObject::Save(archive);
    ok = WriteValue(archive.output, moveSpeed) && ok;
    ok = WriteValue(archive.output, rotateSpeed) && ok;
    return ok;
}

bool CMMouse::Load(ArchiveStreams& archive)
{
    if (!CMObject::Load(archive))
        return false;
    // Locals keep both speeds unchanged when either read fails.
    float move = 0.0f, rotate = 0.0f;
    ReadValue(archive, move);
    ReadValue(archive, rotate);
    if (archive.failed)
        return false;
    moveSpeed = move;
    rotateSpeed = rotate;
    return true;
}

void CMMouse::ClearPick()
{
    // A null node and index -1 stand for no hit. The ray fields are not reset here; BuildPickRay
    // overwrites them when it succeeds.
    pickInfo.hitNode = nullptr;
    pickInfo.hitIndex = -1;
    pickInfo.sectionId = -1;
    pickInfo.hitDistance = FLT_MAX;
    pickInfo.hitPoint = CVect3D{};
    pickInfo.textureCoords = CVect2D{};
    pickInfo.filterFlags = 0;
    pickInfo.flagMask = 0;
}

void CMMouse::Reset(CMUniverse* owner)
{
    universe = owner;
    ClearPick();
}

CVect2D CMMouse::GetEffectivePosition() const
{
    // While the countdown runs the stored position stands in for the live one; BuildPickRay reads
    // currentPosition directly.
    return redrawCountdown != 0 ? storedPosition : currentPosition;
}

bool CMMouse::BuildPickRay(CVect3D& origin, CVect3D& direction)
{
    // On each false return the outputs are left untouched.
    CMWindow* window = universe ? universe->GetWindow() : nullptr;
    if (!window || !window->GetViewpoint() || !window->GetRoot())
        return false;
    CVect3D point;
    if (!window->ViewToRay(currentPosition.x, currentPosition.y, point, false))
        return false;
    CVect3D eye;
    window->GetViewpoint()->GetPosition(eye);
    CVect3D d{point.x - eye.x, point.y - eye.y, point.z - eye.z};
    const float length2 = Vect3Length2(d);
    // Avoids dividing by a length near 0; the direction is then zero, yet the call still succeeds.
    // Otherwise a difference of (0,0,5) has length2 25 and is scaled by 0.2 to (0,0,1).
    if (length2 <= kSmallestDirection2) {
        d = CVect3D{};
    } else {
        Vect3Scale(d, 1.0f / std::sqrt(length2));
    }
    CVect3D rootPosition;
    CVect4D rootRotation;
    window->GetRoot()->GetPosition(rootPosition);
    window->GetRoot()->GetRotation(rootRotation);
    // Origin and direction both go into the root's frame, where the tree is picked.
    origin = WorldToLocalPoint(eye, rootPosition, rootRotation);
    // A direction is only rotated; subtracting the root's position would bend it.
    direction = QuatRotate(CVect4D{-rootRotation.x, -rootRotation.y, -rootRotation.z, rootRotation.w}, d);
    return true;
}

void CMMouse::Pick()
{
    ClearPick();
    // Set after ClearPick, which zeroes the flags: 0x10 alone, or 0x11 with pickFilterFlag.
    pickInfo.filterFlags = kPickFilter | (pickFilterFlag ? kPickFilterExtra : 0);
    if (!BuildPickRay(pickInfo.rayOrigin, pickInfo.rayDirection))
        return;
    pickInfo.hitDistance = FLT_MAX;
    // BuildPickRay has already checked that the universe, window and root exist.
    universe->GetWindow()->GetRoot()->Pick(pickInfo);
}
