// A group node that draws only the child at its selected index.
#pragma once

#include "MNode.h"

#include <cstdint>

class CMSwitcher : public CMNode {
public:
    // The node record, then the selected index.
    bool Save(ArchiveStreams& archive) override;
    bool LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context) override;
    // Only the selected child stays active; an index outside the list leaves none.
    void Render(CRenderState& state) override;
    CMNode* Clone(CMNode* parent) override;
    int GetNodeType() override;

    int32_t GetIndex() const { return m_index; }

private:
    int32_t m_index = 0;
};
