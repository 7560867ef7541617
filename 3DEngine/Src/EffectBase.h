// A small per-frame behaviour of a scene node, run just before the node is drawn. Nodes own
// their effects; the target is the node an effect acts on.
#pragma once

#include "MObject.h"

class CMNode;
class CRenderState;

class CEffectBase : public CMObject {
public:
    CEffectBase() = default;
    ~CEffectBase() override;

    // Leaves the target's effect list, then deletes the effect.
    void Release() override;

    // The virtual operations keep the order of the interface.
    virtual void SetTarget(CMNode* node);
    // Runs while the state holds the transform of the target's parent.
    virtual void Apply(CRenderState& state) = 0;
    virtual void OnRelease();

    CMNode* GetTarget() const { return m_target; }

private:
    CMNode* m_target = nullptr;
};
