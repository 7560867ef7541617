// Scene nodes: the bounds cache, culling, the drawing traversal and the pick ray.
#include "MNode.h"

#include "MLight.h"
#include "PickInfo.h"
#include "RenderState.h"

#include "RenderDevice.h"

#include <cmath>
#include <cstddef>

namespace {

CVect4D Conjugate(const CVect4D& q)
{
    return {-q.x, -q.y, -q.z, q.w};
}

// Saves the state's transform and puts it back when it goes.
class TransformScope {
public:
    // Copies the transform at construction. The state is held by reference and must outlive the
    // scope.
    explicit TransformScope(CRenderState& state)
        : m_state(state), m_position(state.position), m_orientation(state.orientation)
    {
    }
    ~TransformScope() { Restore(); }
    TransformScope(const TransformScope&) = delete;
    TransformScope& operator=(const TransformScope&) = delete;

    // May be called before the scope ends; the destructor then writes the same values again, which
    // undoes later changes to the state's transform too.
    void Restore()
    {
        m_state.position = m_position;
        m_state.orientation = m_orientation;
    }

private:
    CRenderState& m_state;
    CVect3D m_position;
    CVect4D m_orientation;
};

} // namespace

bool CMNode::UpdateBounds(CRenderState& state)
{
    // A valid node has a valid subtree, so the whole branch is skipped.
    if (m_boundsValid)
        return true;
    m_active = true;
    TransformScope scope(state);
    // Gives the children this node's world transform in the state; the box itself is built in the
    // node's own frame.
    state.Compose(m_position, m_rotation);

    // Every child is brought up to date, even after one that could not be.
    bool valid = true;
    for (std::size_t i = 0; i < m_children.size(); ++i) {
        if (!m_children[i]->UpdateBounds(state))
            valid = false;
    }

    if (m_children.empty()) {
        m_boundsHalfSize = CVect3D{};
        m_boundsCenter = CVect3D{};
    } else {
        // Inverted limits, so that the first corner replaces both min and max.
        CVect3D min{1e8f, 1e8f, 1e8f};
        CVect3D max{-1e8f, -1e8f, -1e8f};
        for (std::size_t i = 0; i < m_children.size(); ++i) {
            CMNode* child = m_children[i];
            if (child->HasBounds())
                ExpandBounds(child, min, max);
        }
        // Half the span and the midpoint: x from -1 to 3 gives a half size of 2 and a centre of 1.
        m_boundsHalfSize = {(max.x - min.x) * 0.5f, (max.y - min.y) * 0.5f, (max.z - min.z) * 0.5f};
        m_boundsCenter = {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f, (min.z + max.z) * 0.5f};
    }
    // The radius reaches from the centre to a corner: a half size of (1, 2, 2) gives 3.
    m_boundingRadius = Vect3Length(m_boundsHalfSize);
    // The box is stored even when a child could not be brought up to date; the flag stays false,
    // so the next call measures again.
    m_boundsValid = valid;
    return valid;
}

// Starts from the parent's world transform because UpdateBounds composes this node's own on top.
// The state has no device set here, so an UpdateBounds override reached this way cannot count on
// one.
void CMNode::ComputeBoundsOnDemand()
{
    CRenderState state;
    if (m_parent) {
        m_parent->GetWorldPosition(state.position);
        m_parent->GetWorldRotation(state.orientation);
    }
    UpdateBounds(state);
}

float CMNode::GetBoundingRadius()
{
    if (!m_boundsValid)
        ComputeBoundsOnDemand();
    return m_boundingRadius;
}

void CMNode::GetBoundsHalfSize(CVect3D& out)
{
    if (!m_boundsValid)
        ComputeBoundsOnDemand();
    out = m_boundsHalfSize;
}

void CMNode::GetBoundsCenter(CVect3D& out)
{
    if (!m_boundsValid)
        ComputeBoundsOnDemand();
    out = m_boundsCenter;
}

void CMNode::ExpandBounds(CMNode* child, CVect3D& min, CVect3D& max)
{
    CVect3D half, centre;
    child->GetBoundsHalfSize(half);
    child->GetBoundsCenter(centre);
    const CVect4D& rotation = child->m_rotation;
    // The centre turns about the child's origin before the child's position is added, as for any
    // point in its frame.
    const CVect3D turned = QuatRotate(rotation, centre);
    const CVect3D middle{child->m_position.x + turned.x, child->m_position.y + turned.y,
                         child->m_position.z + turned.z};
    for (int corner = 0; corner < 8; ++corner) {
        // Bits 0, 1 and 2 of the corner number pick the sign on x, y and z: corner 5 is (+x, -y,
        // +z). Once turned, any of the eight may be the furthest out, so two opposite corners
        // would not do.
        const CVect3D offset{corner & 1 ? half.x : -half.x, corner & 2 ? half.y : -half.y,
                             corner & 4 ? half.z : -half.z};
        const CVect3D r = QuatRotate(rotation, offset);
        const CVect3D p{middle.x + r.x, middle.y + r.y, middle.z + r.z};
        min = {std::fmin(min.x, p.x), std::fmin(min.y, p.y), std::fmin(min.z, p.z)};
        max = {std::fmax(max.x, p.x), std::fmax(max.y, p.y), std::fmax(max.z, p.z)};
    }
}

bool CMNode::IsInFrustum(CRenderState& state)
{
    CVect3D centre, half;
    GetBoundsCenter(centre);
    GetBoundsHalfSize(half);
    // The planes must follow the current world matrix before the box, which is in the node's
    // frame, is tested. Render sets that matrix just before it calls this.
    state.UpdateFrustum();
    return state.IsBoxVisible({centre.x - half.x, centre.y - half.y, centre.z - half.z},
                              {centre.x + half.x, centre.y + half.y, centre.z + half.z});
}

void CMNode::DrawBounds(CRenderState& state)
{
    CVect3D centre, half;
    GetBoundsCenter(centre);
    GetBoundsHalfSize(half);
    CRenderDevice* device = state.device;
    device->SetColorF(1.0f, 1.0f, 1.0f, 1.0f, 0.0f);
    CVect3D corner[8];
    for (int i = 0; i < 8; ++i)
        corner[i] = {centre.x + ((i & 1) ? half.x : -half.x), centre.y + ((i & 2) ? half.y : -half.y),
                     centre.z + ((i & 4) ? half.z : -half.z)};
    // The twelve edges join the corners that differ in one axis.
    for (int i = 0; i < 8; ++i)
        for (int axis = 1; axis < 8; axis <<= 1)
            if (!(i & axis))
                device->DrawLine(corner[i], corner[i | axis]);
}

void CMNode::Render(CRenderState& state)
{
    TransformScope scope(state);
    state.Compose(m_position, m_rotation);
    // The scale goes to the device's matrix alone; it is not composed into the state, so the
    // children do not inherit it.
    state.device->SetWorldTransform(state.position, state.orientation, m_scale);
    // A culled node costs this one test; nothing below it runs.
    if (!IsInFrustum(state))
        return;
    if (m_showBounds)
        DrawBounds(state);

    // By index throughout: a child's drawing may not change this list, but must not be
    // able to invalidate the loop either.
    for (std::size_t i = 0; i < m_children.size(); ++i) {
        CMNode* child = m_children[i];
        if (child->m_active && child->m_shown > 0) {
            // Runs before the child's Render composes the child's transform, so its effects see
            // this node's transform in the state.
            child->ApplyEffects(state);
            child->Render(state);
        } else {
            child->RenderHidden(state);
        }
    }
    // The second pass runs with the transform this Render was called with, not with this node's
    // own. An early return above gets the same restore from the scope's destructor.
    scope.Restore();

    for (std::size_t i = 0; i < m_children.size(); ++i) {
        CMNode* child = m_children[i];
        if (child->m_active && child->m_shown > 0)
            child->RenderDeferred(state);
    }

    // Lights whose scope ends here, reached in the second pass above or below it.
    if (m_effectLists) {
        std::vector<CMLight*>& lights = m_effectLists->switchOffList;
        for (std::size_t i = 0; i < lights.size(); ++i) {
            CMLight* light = lights[i];
            if (!state.transparentPass)
                state.Enqueue(light, true);
            state.device->DisableLight(light->GetLightId());
        }
        // The list serves one Render; a light has to be added again to be switched off by the next
        // one.
        lights.clear();
    }
}

void CMNode::Pick(PickInfo& info)
{
    // A hidden or inactive node takes its whole subtree out of the pick.
    if (!m_active || m_shown <= 0)
        return;
    CVect3D centre;
    GetBoundsCenter(centre);
    const CVect3D toCentre{centre.x - info.rayOrigin.x, centre.y - info.rayOrigin.y, centre.z - info.rayOrigin.z};
    const float distance = Vect3Length(toCentre);
    const float radius = GetBoundingRadius();
    // From inside the sphere every direction may hit something.
    if (distance >= radius) {
        // With a unit direction this is how far along the ray the point nearest the centre lies.
        // From outside the sphere, a value near zero or below means the sphere is beside or behind
        // the origin.
        const float along = Vect3Dot(info.rayDirection, toCentre);
        if (along < 0.004f)
            return;
        const CVect3D miss{info.rayDirection.x * along - toCentre.x, info.rayDirection.y * along - toCentre.y,
                           info.rayDirection.z * along - toCentre.z};
        // The miss vector runs from the centre to that nearest point. For a ray from the origin
        // along z, a centre at (3, 0, 10) gives along = 10 and a miss of 3: a radius of 2 is
        // rejected, one of 3.5 goes on.
        if (Vect3Length(miss) - radius > 0.008f)
            return;
    }

    const CVect3D origin = info.rayOrigin;
    const CVect3D direction = info.rayDirection;
    for (std::size_t i = 0; i < m_children.size(); ++i) {
        CMNode* child = m_children[i];
        const CVect4D inverse = Conjugate(child->m_rotation);
        // Each child expects the ray in its own frame: the origin is shifted and then turned back,
        // while the direction is only turned, as a position does not affect it.
        info.rayOrigin = QuatRotate(inverse, {origin.x - child->m_position.x, origin.y - child->m_position.y,
                                              origin.z - child->m_position.z});
        info.rayDirection = QuatRotate(inverse, direction);
        child->Pick(info);
        // Put back from the saved copies, so rounding does not build up from child to child and
        // PickGeometry gets the ray in this node's frame.
        info.rayOrigin = origin;
        info.rayDirection = direction;
    }
    PickGeometry(info);
}
