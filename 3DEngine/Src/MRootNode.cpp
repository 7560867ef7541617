#include "MRootNode.h"

#include "EmptyMeshes.h"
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
    // The children skip their own unregistering once the universe is cleared, so their
    // entries go first: a later lookup by name must not find a node of this tree.
    if (m_universe) {
        UnregisterSubtree(this, m_universe);
        m_universe->ForgetPick();
    }
    m_universe = nullptr;
    DeleteChildren();
    delete this;
}

void CMRootNode::SetUniverse(CSceneHost* universe)
{
    // The old universe hears of no later rename or end of these nodes.
    if (m_universe && m_universe != universe) {
        // Records are entered by address, which the old universe would keep: they become
        // nodes first, whose names it keeps below.
        std::vector<CMNode*> pending{this};
        std::vector<CMEmptyMeshes*> groups;
        while (!pending.empty()) {
            CMNode* node = pending.back();
            pending.pop_back();
            if (auto* group = dynamic_cast<CMEmptyMeshes*>(node))
                groups.push_back(group);
            pending.insert(pending.end(), node->GetChildren().begin(), node->GetChildren().end());
        }
        for (CMEmptyMeshes* group : groups)
            group->MakeAll();
        pending = {this};
        while (!pending.empty()) {
            CMNode* node = pending.back();
            pending.pop_back();
            m_universe->KeepNodeName(node);
            pending.insert(pending.end(), node->GetChildren().begin(), node->GetChildren().end());
        }
    }
    m_universe = universe;
}

void CMRootNode::PropagateShown(int state)
{
    CMNode::PropagateShown(state);
    AttachEffects();
}
