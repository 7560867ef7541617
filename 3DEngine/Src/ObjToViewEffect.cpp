/*
 * Turns a target node to face away from the eye and stores the settings for that in the object's
 * archive record. Apply works in the frame of the node's parent: eye to node gives a direction,
 * the direction a rotation, and smoothing may blend that with the node's current one. Save and
 * Load must keep the same field order.
 */
#include "ObjToViewEffect.h"

#include "MNode.h"
#include "RenderState.h"

#include "ArchiveString.h"

#include <cmath>
#include <cstdint>

namespace {

// Below this fraction a smoothed turn would not move the node at all.
constexpr float kSlerpThreshold = 0.0004f;

} // namespace

bool CObjToViewEffect::Save(ArchiveStreams& archive)
{
    bool ok = CMObject::Save(archive);
    // The write stands left of && so that it still runs after an earlier failure.
    ok = WriteValue(archive.output, static_cast<uint8_t>(m_smoothing ? 1 : 0)) && ok;
    ok = WriteValue(archive.output, m_smoothingFactor) && ok;
    ok = WriteValue(archive.output, static_cast<uint8_t>(m_keepPitch ? 1 : 0)) && ok;
    return ok;
}

bool CObjToViewEffect::Load(ArchiveStreams& archive)
{
    if (!CMObject::Load(archive))
        return false;
    // Locals hold the values until all three reads succeed, so a short record leaves these members
    // unchanged.
    uint8_t smoothing = 0;
    float factor = 0.0f;
    uint8_t keepPitch = 0;
    ReadValue(archive, smoothing);
    ReadValue(archive, factor);
    ReadValue(archive, keepPitch);
    if (archive.failed)
        return false;
    m_smoothing = smoothing != 0;
    m_smoothingFactor = factor;
    m_keepPitch = keepPitch != 0;
    return true;
}

void CObjToViewEffect::Apply(CRenderState& state)
{
    CMNode* target = GetTarget();
    if (!target || !m_enabled)
        return;
    CVect3D position;
    target->GetPosition(position);
    // The eye in the frame of the target's parent, which is the state's frame now.
    const CVect4D inverse{-state.orientation.x, -state.orientation.y, -state.orientation.z, state.orientation.w};
    // Translation comes off before rotation: with state position (10,0,0), no rotation and eye
    // (10,0,-5), the result is (0,0,-5).
    const CVect3D eye = QuatRotate(inverse, {state.eyePosition.x - state.position.x,
                                             state.eyePosition.y - state.position.y,
                                             state.eyePosition.z - state.position.z});
    CVect3D direction{position.x - eye.x, position.y - eye.y, position.z - eye.z};
    const float length2 = Vect3Length2(direction);
    if (length2 > 1e-7f)
        Vect3Scale(direction, 1.0f / std::sqrt(length2));
    else
        Vect3Clear(direction);

    CVect4D current;
    target->GetRotation(current);
    // Replacing y after normalizing leaves x and z as they were, so the direction may no longer
    // have unit length.
    if (m_keepPitch)
        direction.y = QuatZAxis(current).y;
    CVect4D turn = QuatFromDirection(direction);

    if (m_smoothing) {
        const CVect4D diff{current.x - turn.x, current.y - turn.y, current.z - turn.z, current.w - turn.w};
        if (QuatNorm2(diff) > 1e-6f) {
            if (m_smoothingFactor < kSlerpThreshold) {
                turn = current;
            } else {
                CVect4D step;
                QuatSlerp(step, current, turn, m_smoothingFactor, kSlerpThreshold);
                turn = step;
            }
        }
    }
    target->SetRotation(turn);
}
