/*
 * Extends the common light with a cone, described by a factor and a value, and three attenuation
 * coefficients. Save and LoadInUniverse must keep the same field order, since the record carries
 * no tags; Render sends the values to the device under the light's id and enables it last.
 */
#include "MSpotLight.h"

#include "RenderState.h"

#include "ArchiveString.h"
#include "RenderDevice.h"

bool CMSpotLight::Save(ArchiveStreams& archive)
{
    bool ok = CMLight::Save(archive);
    ok = WriteValue(archive.output, m_spotFactor) && ok;
    ok = WriteValue(archive.output, m_spotValue) && ok;
    return WriteValue(archive.output, m_coefficients) && ok;
}

bool CMSpotLight::LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context)
{
    if (!CMLight::LoadInUniverse(universe, archive, context))
        return false;
    float spotFactor = 0.0f;
    float spotValue = 0.0f;
    CVect3D coefficients;
    ReadValue(archive, spotFactor);
    ReadValue(archive, spotValue);
    ReadValue(archive, coefficients);
    // One check covers the three reads above. The members change only below it, so a record cut
    // short never leaves a mix of old and new cone values.
    if (archive.failed)
        return false;
    m_spotFactor = spotFactor;
    m_spotValue = spotValue;
    m_coefficients = coefficients;
    return true;
}

void CMSpotLight::Render(CRenderState& state)
{
    CMLight::Render(state);
    CRenderDevice* device = state.device;
    const int32_t id = GetLightId();
    // The direction is a constant because the cone points along the light's own +Z axis; turning
    // the light means turning its node.
    device->SetLightDirection(id, CVect3D{0.0f, 0.0f, 1.0f});
    device->SetSpotValue(id, m_spotValue);
    device->SetSpotFactor(id, m_spotFactor);
    device->SetLightCoefficient0(id, m_coefficients.x);
    device->SetLightCoefficient1(id, m_coefficients.y);
    device->SetLightCoefficient2(id, m_coefficients.z);
    device->EnableLight(id);
}

CMNode* CMSpotLight::Clone(CMNode* parent)
{
    auto* copy = new CMSpotLight();
    copy->CopyLightFrom(*this);
    copy->m_spotFactor = m_spotFactor;
    copy->m_spotValue = m_spotValue;
    copy->m_coefficients = m_coefficients;
    // Without a parent the copy belongs to no tree, and the caller has to keep the returned
    // pointer.
    if (parent)
        parent->AddChild(copy);
    return copy;
}

int CMSpotLight::GetLightKind()
{
    return 2;
}
