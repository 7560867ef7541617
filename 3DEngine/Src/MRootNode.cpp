#include "MRootNode.h"

#include "SceneHost.h"

CMRootNode::~CMRootNode()
{
    DeleteChildren();
    if (m_universe) {
        m_universe->UnregisterNode(this);
        m_universe->ForgetPick();
    }
}

void CMRootNode::Destroy()
{
    m_universe = nullptr;
    DeleteChildren();
    delete this;
}

void CMRootNode::PropagateShown(int state)
{
    CMNode::PropagateShown(state);
    AttachEffects();
}
