// The billboard effect: each frame it turns its node's +Z axis to point from the eye to the
// node, at once or a fraction of the way per frame.
#pragma once

#include "EffectBase.h"
#include "EffectServer.h"

class CObjToViewEffect : public CEffectBase {
public:
    CObjToViewEffect() = default;

    // The object record, then smoothing (byte), smoothing factor (float), keep pitch (byte).
    bool Save(ArchiveStreams& archive) override;
    bool Load(ArchiveStreams& archive) override;

    void Apply(CRenderState& state) override;

    bool GetSmoothing() const { return m_smoothing; }
    float GetSmoothingFactor() const { return m_smoothingFactor; }
    bool IsEnabled() const { return m_enabled; }
    bool GetKeepPitch() const { return m_keepPitch; }

private:
    bool m_smoothing = false;
    float m_smoothingFactor = 0.5f;
    bool m_enabled = true;
    bool m_keepPitch = false;
};

class CEffectClassServerCObjToViewEffect : public CEffectServer {
public:
    CEffectClassServerCObjToViewEffect(const wchar_t* className, const wchar_t* displayName)
        : CEffectServer(className, displayName)
    {
    }

    CEffectBase* Create() override { return new CObjToViewEffect(); }
};
