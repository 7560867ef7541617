// A light at the origin of its frame, with three attenuation coefficients.
#pragma once

#include "MLight.h"

class CMPointLight : public CMLight {
public:
    // The light record, then the three coefficients.
    bool Save(ArchiveStreams& archive) override;
    bool LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context) override;
    void Render(CRenderState& state) override;
    CMNode* Clone(CMNode* parent) override;
    int GetLightKind() override;

    const CVect3D& GetCoefficients() const { return m_coefficients; }

private:
    CVect3D m_coefficients{1.0f, 0.0f, 0.0f};
};
