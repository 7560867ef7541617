/*
 * Turns on a device light with a fixed +Z direction once CMLight::Render has run, and clones the
 * light, under a parent only when one is given.
 */
#include "MDirectedLight.h"

#include "RenderState.h"

#include "RenderDevice.h"

void CMDirectedLight::Render(CRenderState& state)
{
    CMLight::Render(state);
    state.device->SetLightDirection(GetLightId(), CVect3D{0.0f, 0.0f, 1.0f});
    state.device->EnableLight(GetLightId());
}

CMNode* CMDirectedLight::Clone(CMNode* parent)
{
    auto* copy = new CMDirectedLight();
    copy->CopyLightFrom(*this);
    if (parent)
        parent->AddChild(copy);
    return copy;
}

int CMDirectedLight::GetLightKind()
{
    return 0;
}
