// The top of a 3D window's node tree; it knows the universe whose registry the named nodes
// of the tree are in.
#pragma once

#include "MNode.h"

class CSceneHost;

class CMRootNode : public CMNode {
public:
    explicit CMRootNode(CSceneHost* universe = nullptr) : m_universe(universe) {}
    // The tree goes while this is still its root, so its nodes leave the registry.
    ~CMRootNode() override;

    // Deletes the tree and the root without touching the registry (the universe has
    // emptied it).
    void Destroy() override;
    // Also gives every effect of the tree its node.
    void PropagateShown(int state) override;

    CSceneHost* GetUniverse() const { return m_universe; }
    // The entries the tree has in the old universe stay as they are.
    void SetUniverse(CSceneHost* universe);

private:
    CSceneHost* m_universe;
};
