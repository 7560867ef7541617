// A light shining along its own +Z axis.
#pragma once

#include "MLight.h"

class CMDirectedLight : public CMLight {
public:
    void Render(CRenderState& state) override;
    CMNode* Clone(CMNode* parent) override;
    int GetLightKind() override;
};
