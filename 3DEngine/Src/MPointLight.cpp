/*
 * Adds three attenuation coefficients to the common light: they are stored after the light's own
 * record, read back in the same order, and sent to the device under the light's id when it
 * renders.
 */
#include "MPointLight.h"

#include "RenderState.h"

#include "ArchiveString.h"
#include "RenderDevice.h"

bool CMPointLight::Save(ArchiveStreams& archive)
{
    bool ok = CMLight::Save(archive);
    // The write comes first in the expression, so it happens even after the base record failed;
    // the result still reports that failure.
    return WriteValue(archive.output, m_coefficients) && ok;
}

bool CMPointLight::LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context)
{
    if (!CMLight::LoadInUniverse(universe, archive, context))
        return false;
    CVect3D coefficients;
    if (!ReadValue(archive, coefficients))
        return false;
    // Taken over only after a complete read, so a short record leaves the earlier coefficients.
    m_coefficients = coefficients;
    return true;
}

void CMPointLight::Render(CRenderState& state)
{
    CMLight::Render(state);
    CRenderDevice* device = state.device;
    device->SetLightCoefficient0(GetLightId(), m_coefficients.x);
    device->SetLightCoefficient1(GetLightId(), m_coefficients.y);
    device->SetLightCoefficient2(GetLightId(), m_coefficients.z);
    device->EnableLight(GetLightId());
}

CMNode* CMPointLight::Clone(CMNode* parent)
{
    auto* copy = new CMPointLight();
    copy->CopyLightFrom(*this);
    copy->m_coefficients = m_coefficients;
    if (parent)
        parent->AddChild(copy);
    return copy;
}

int CMPointLight::GetLightKind()
{
    return 1;
}
