/*
 * Releasing an effect runs OnRelease while the target is still set, then unlists and deletes it.
 */
#include "EffectBase.h"

#include "MNode.h"

CEffectBase::~CEffectBase()
{
    m_target = nullptr;
}

void CEffectBase::Release()
{
    OnRelease();
    if (m_target)
        m_target->RemoveEffect(this);
    delete this;
}

void CEffectBase::SetTarget(CMNode* node)
{
    m_target = node;
}

void CEffectBase::OnRelease() {}
