/*
 * Sends a scene light's parameters to the device while the tree is drawn, and turns the light off
 * again where its scope ends. Render runs first and queues an entry with the light's world
 * transform; RenderDeferred then either queues the matching end entry or hands the light to an
 * ancestor's switch-off list. With transparentPass set, the same two methods only drive the device
 * and queue nothing.
 */
#include "MLight.h"

#include "RenderState.h"

#include "ArchiveString.h"
#include "RenderDevice.h"

#include <utility>

CMLight::CMLight() : m_lightId(s_lightCount++) {}

CMLight::~CMLight()
{
    --s_lightCount;
}

void CMLight::CopyLightFrom(const CMLight& source)
{
    CMNode::CopyFrom(source);
    m_intensity = source.m_intensity;
    m_lightValue = source.m_lightValue;
    m_color = source.m_color;
    m_scope = source.m_scope;
}

bool CMLight::Save(ArchiveStreams& archive)
{
    // Each write stands left of the &&, so it still runs after an earlier one failed; the result
    // is true only if all succeeded.
    bool ok = CMNode::Save(archive);
    ok = WriteValue(archive.output, m_intensity) && ok;
    ok = WriteValue(archive.output, m_lightValue) && ok;
    ok = WriteValue(archive.output, m_color) && ok;
    ok = WriteValue(archive.output, m_scope) && ok;
    return ok;
}

bool CMLight::LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context)
{
    if (!CMNode::LoadInUniverse(universe, archive, context))
        return false;
    // Read into locals in Save's order, so a failed archive leaves the light fields as they were,
    // although the node part is already loaded.
    float intensity = 0.0f;
    float lightValue = 0.0f;
    CVect3D color;
    int32_t scope = 0;
    ReadValue(archive, intensity);
    ReadValue(archive, lightValue);
    ReadValue(archive, color);
    ReadValue(archive, scope);
    if (archive.failed)
        return false;
    m_intensity = intensity;
    m_lightValue = lightValue;
    m_color = color;
    m_scope = scope;
    return true;
}

void CMLight::Render(CRenderState& state)
{
    // In the queue pass this is already the light's own transform; composing again would apply
    // m_position and m_rotation twice.
    CVect3D position = state.position;
    CVect4D orientation = state.orientation;
    // The queue pass hands over the transform the light was queued with.
    if (!state.transparentPass) {
        state.Compose(m_position, m_rotation);
        // So that the queue pass switches it on at the same place.
        state.Enqueue(this, false);
        // Enqueue had to see the composed transform; the swap then keeps it in the locals and
        // gives the state back its incoming one.
        std::swap(position, state.position);
        std::swap(orientation, state.orientation);
    }
    CRenderDevice* device = state.device;
    device->SetWorldTransform(position, orientation, 1.0f);
    device->SetLightType(m_lightId, static_cast<float>(GetLightKind()));
    // The origin of the light's frame; the device moves it by the world matrix.
    device->SetLightPosition(m_lightId, CVect3D{});
    device->SetLightValue(m_lightId, m_lightValue);
    device->SetLightColor(m_lightId, m_color, m_intensity);
}

void CMLight::RenderDeferred(CRenderState& state)
{
    CRenderDevice* device = state.device;
    if (state.transparentPass) {
        device->DisableLight(m_lightId);
        return;
    }
    // For example, scope 2 under a parent and grandparent with nothing above: step 0 reaches the
    // grandparent, then the walk stops there.
    CMNode* scopeEnd = GetParent();
    if (m_scope > 0 && scopeEnd) {
        // Scope 1 reaches the grandparent; a tree that ends first ends the walk at its top.
        for (int32_t step = 0; step < m_scope && scopeEnd->GetParent(); ++step)
            scopeEnd = scopeEnd->GetParent();
        scopeEnd->AddToSwitchOffList(this);
        return;
    }
    state.Enqueue(this, true);
    device->DisableLight(m_lightId);
}

bool CMLight::UpdateBounds(CRenderState&)
{
    return true;
}

int CMLight::GetNodeType()
{
    return 7;
}

bool CMLight::IsInFrustum(CRenderState&)
{
    // A light is accepted whatever the view, since it can act on geometry drawn after it.
    return true;
}

bool CMLight::HasBounds()
{
    return false;
}

int CMLight::GetLightKind()
{
    return 0;
}
