// A cone of light along its own +Z axis.
#pragma once

#include "MLight.h"

class CMSpotLight : public CMLight {
public:
    // The light record, then spot factor, spot value and the three coefficients.
    bool Save(ArchiveStreams& archive) override;
    bool LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context) override;
    void Render(CRenderState& state) override;
    CMNode* Clone(CMNode* parent) override;
    int GetLightKind() override;

    float GetSpotFactor() const { return m_spotFactor; }
    float GetSpotValue() const { return m_spotValue; }
    const CVect3D& GetCoefficients() const { return m_coefficients; }

private:
    float m_spotFactor = 1.0f;
    float m_spotValue = 0.4f;
    CVect3D m_coefficients{1.0f, 0.0f, 0.0f};
};
