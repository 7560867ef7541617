/*
 * Shows one child of a group at a time by setting the active state of the children on each render,
 * before the base class draws them; the index is stored after the node record.
 */
#include "MSwitcher.h"

#include "ArchiveString.h"

bool CMSwitcher::Save(ArchiveStreams& archive)
{
    bool ok = CMNode::Save(archive);
    return WriteValue(archive.output, m_index) && ok;
}

bool CMSwitcher::LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context)
{
    if (!CMNode::LoadInUniverse(universe, archive, context))
        return false;
    int32_t index = 0;
    if (!ReadValue(archive, index))
        return false;
    m_index = index;
    return true;
}

void CMSwitcher::Render(CRenderState& state)
{
    const std::vector<CMNode*>& children = GetChildren();
    // The index is compared as a signed 64-bit value, so -1 matches no child instead of wrapping
    // to a huge position. With three children and index 1, only the second is active.
    for (std::size_t i = 0; i < children.size(); ++i)
        children[i]->SetActive(static_cast<int64_t>(i) == m_index);
    CMNode::Render(state);
}

CMNode* CMSwitcher::Clone(CMNode* parent)
{
    auto* copy = new CMSwitcher();
    copy->CopyFrom(*this);
    copy->m_index = m_index;
    if (parent)
        parent->AddChild(copy);
    return copy;
}

int CMSwitcher::GetNodeType()
{
    return 3;
}
