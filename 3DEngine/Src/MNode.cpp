// Scene nodes: the tree, transforms, show state, copies and the node record.
#include "MNode.h"

#include "EffectBase.h"
#include "EffectServer.h"
#include "EmptyMeshes.h"
#include "MRootNode.h"
#include "ObjectCreator.h"
#include "SceneHost.h"

#include "ArchiveString.h"
#include "TextFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// The least a child can take in a record: a one-byte class name and a node record with an
// empty name and no properties, children or effects.
constexpr int64_t kSmallestChildBytes = 1 + (1 + 4) + 4 + 12 + 16 + 4 + 1 + 4;
// A one-byte class name and an object record with an empty name and no properties.
constexpr int64_t kSmallestEffectBytes = 1 + (1 + 4);

// For a unit quaternion the conjugate is the inverse, so multiplying by it or rotating with it
// undoes the rotation. A quaternion of another length would bring a scale error into the result.
CVect4D Conjugate(const CVect4D& q)
{
    return {-q.x, -q.y, -q.z, q.w};
}

CVect3D Add(const CVect3D& a, const CVect3D& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

CVect3D Subtract(const CVect3D& a, const CVect3D& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// False, with the record marked failed, when count records of at least smallest bytes
// cannot all be in what is left.
bool CountFits(ArchiveStreams& archive, int32_t count, int64_t smallest)
{
    // A zero or negative count passes: the callers' loops then run no times and the record goes on
    // with its next field.
    if (count <= 0)
        return true;
    // Dividing what is left, instead of multiplying the count, cannot overflow. A child takes at
    // least 47 bytes, so with 100 bytes left the limit is 100 / 47 = 2 and a count of 3 is refused
    // before anything is created.
    if (archive.input && count <= archive.input->BytesLeft() / smallest)
        return true;
    archive.failed = true;
    return false;
}

} // namespace

CMNode::CMNode() = default;

CMNode::~CMNode()
{
    // Looked up before leaving the parent, which cuts the way to the root.
    CSceneHost* universe = GetRootUniverse();
    // The children go first, while this node is still linked to its parent, because their own
    // destructors climb through it to reach the universe.
    DeleteChildren();
    // A parent that is deleting its children is walking its list at this moment; erasing from it
    // here would break that walk. It clears the whole list afterwards.
    if (m_parent && !m_parent->m_deletingChildren)
        m_parent->Detach(this);
    // Each effect leaves this node's list as it is released; the list is taken first.
    std::vector<CEffectBase*> effects;
    // After the swap, a RemoveEffect that arrives during a Release finds an empty list and
    // returns, so the loop below runs over a vector nobody changes.
    if (m_effectLists)
        effects.swap(m_effectLists->effects);
    for (CEffectBase* effect : effects)
        effect->Release();
    // The pointer was taken at the top; by now the parent link may be cut and a new search would
    // find no universe.
    if (universe) {
        universe->UnregisterNode(this);
        // The last pick may name this node.
        universe->ForgetPick();
    }
}

void CMNode::DeleteChildren()
{
    // The children keep their parent link while they go, so they still find the root.
    m_deletingChildren = true;
    for (CMNode* child : m_children)
        delete child;
    // The pointers dangle from the end of the loop until this clear, since the children did not
    // take themselves out of the list.
    m_children.clear();
    m_deletingChildren = false;
}

CMNode* CMNode::GetTop()
{
    CMNode* top = this;
    while (top->m_parent)
        top = top->m_parent;
    return top;
}

// Climbs to the top on each call and caches nothing, so moving a subtree leaves no stale pointer
// behind. The result is null when the top node is not a CMRootNode, as in a detached subtree.
CSceneHost* CMNode::GetRootUniverse() const
{
    const CMNode* top = this;
    while (top->m_parent)
        top = top->m_parent;
    const auto* root = dynamic_cast<const CMRootNode*>(top);
    return root ? root->GetUniverse() : nullptr;
}

// Counts the parent links: the top of the tree is at 0, its children at 1.
int CMNode::Depth() const
{
    int depth = 0;
    for (const CMNode* n = m_parent; n; n = n->m_parent)
        ++depth;
    return depth;
}

// The registry works by name, so the node leaves it while it still has the old name and enters
// again under the new one. Outside a universe's tree this is a plain rename.
void CMNode::SetName(const wchar_t* name)
{
    CSceneHost* universe = GetRootUniverse();
    if (universe)
        universe->UnregisterNode(this);
    CMObject::SetName(name);
    if (universe)
        universe->RegisterNode(this);
}

// Must run before the name changes, while the node still carries the name it is registered under.
// Does nothing for a node outside a universe's tree.
void CMNode::KeepRegisteredName()
{
    if (CSceneHost* universe = GetRootUniverse())
        universe->KeepNodeName(this);
}

// Reads just the object record; the children, transform and effects are read by LoadInUniverse,
// which calls this first.
bool CMNode::Load(ArchiveStreams& archive)
{
    KeepRegisteredName();
    return CMObject::Load(archive);
}

bool CMNode::AssignName(const std::string& utf8)
{
    KeepRegisteredName();
    return CMObject::AssignName(utf8);
}

// The early stop relies on a rule: above an invalid node the ancestors are invalid too.
// UpdateBounds keeps it by marking a node valid only when its children are, and AddChildAt by
// invalidating the new parent.
void CMNode::InvalidateBounds(CMNode* node)
{
    while (node && node->m_boundsValid) {
        node->m_boundsValid = false;
        node = node->m_parent;
    }
}

void CMNode::InvalidateOwnBounds()
{
    if (m_boundsValid) {
        m_boundsValid = false;
        InvalidateBounds(m_parent);
    }
}

// The node's own box is in its own frame and does not change with the rotation, but the parent's
// box contains it turned. Clearing the flag here starts the walk that reaches the parent.
void CMNode::SetRotation(const CVect4D& rotation)
{
    m_rotation = rotation;
    InvalidateOwnBounds();
}

void CMNode::SetPosition(const CVect3D& position)
{
    m_position = position;
    InvalidateOwnBounds();
}

// Starts in the parent's frame and moves out one ancestor at a time, turning the point before
// adding that ancestor's position. With position (1, 0, 0) under a parent at (5, 0, 0) turned half
// round about Y, the result is (4, 0, 0). Scale plays no part.
void CMNode::GetWorldPosition(CVect3D& out) const
{
    CVect3D p = m_position;
    for (const CMNode* a = m_parent; a; a = a->m_parent)
        p = Add(a->m_position, QuatRotate(a->m_rotation, p));
    out = p;
}

// QuatMultiply changes its first argument in place. The node's own rotation comes first and the
// ancestors follow from the nearest outwards; another order would give another rotation.
void CMNode::GetWorldRotation(CVect4D& out) const
{
    CVect4D q = m_rotation;
    for (const CMNode* a = m_parent; a; a = a->m_parent)
        QuatMultiply(q, a->m_rotation);
    out = q;
}

// m_position is measured in the parent's frame, so the parent does the conversion, not this node.
void CMNode::SetWorldPosition(const CVect3D& world)
{
    if (m_parent)
        m_parent->WorldToLocalPoint(world, m_position);
}

void CMNode::SetWorldRotation(const CVect4D& world)
{
    if (m_parent)
        m_parent->WorldToLocalRotation(world, m_rotation);
}

// A world rotation is the local one followed by this node's world rotation. Multiplying by the
// conjugate on the same side cancels that second part and leaves the local one.
void CMNode::WorldToLocalRotation(const CVect4D& world, CVect4D& out) const
{
    CVect4D worldRotation;
    GetWorldRotation(worldRotation);
    CVect4D q = world;
    QuatMultiply(q, Conjugate(worldRotation));
    out = q;
}

// Undoes LocalToWorldPoint in reverse order: first the offset is taken away, then the rotation is
// turned back. For an unrotated node at (5, 0, 0), the world point (6, 0, 0) becomes (1, 0, 0).
void CMNode::WorldToLocalPoint(const CVect3D& world, CVect3D& out) const
{
    CVect3D worldPosition;
    CVect4D worldRotation;
    GetWorldPosition(worldPosition);
    GetWorldRotation(worldRotation);
    out = QuatRotate(Conjugate(worldRotation), Subtract(world, worldPosition));
}

// The walk starts at this node, so its own transform counts; GetWorldPosition starts at the parent
// because the node's position is already in that frame.
void CMNode::LocalToWorldPoint(const CVect3D& local, CVect3D& out) const
{
    CVect3D p = local;
    for (const CMNode* n = this; n; n = n->m_parent)
        p = Add(n->m_position, QuatRotate(n->m_rotation, p));
    out = p;
}

void CMNode::LocalToWorldRotation(const CVect4D& local, CVect4D& out) const
{
    CVect4D q = local;
    for (const CMNode* n = this; n; n = n->m_parent)
        QuatMultiply(q, n->m_rotation);
    out = q;
}

void CMNode::Destroy()
{
    delete this;
}

// A quaternion holds half the angle. The minus sign in the sine sets the sense of the turn: for pi
// / 2, y is about -0.707 and w about 0.707. The turn stands first in the product, so it is about
// the node's own Y axis, before its existing rotation.
void CMNode::RotateY(float radians)
{
    CVect4D turn{0.0f, std::sin(-radians / 2.0f), 0.0f, std::cos(radians / 2.0f)};
    QuatMultiply(turn, m_rotation);
    m_rotation = turn;
}

void CMNode::Translate(const CVect3D& offset)
{
    m_position = Add(m_position, offset);
}

float CMNode::GetScale()
{
    return m_scale;
}

// A plain node ignores the request and keeps the scale it has, which CopyFrom may have taken from
// another node.
void CMNode::SetScale(float) {}

void CMNode::SetPivot(const CVect3D&) {}

void CMNode::GetPivot(CVect3D&) {}

void CMNode::PickGeometry(PickInfo&) {}

// True makes the parent's UpdateBounds include this node's box; a plain node without children adds
// a single point at its position.
bool CMNode::HasBounds()
{
    return true;
}

int CMNode::GetNodeType()
{
    return 6;
}

void CMNode::ReservedNodeHook1() {}

void CMNode::ReservedNodeHook2() {}

void CMNode::RenderHidden(CRenderState&) {}

// Does not go down to the children: each node's Render makes this call for its own children.
void CMNode::RenderDeferred(CRenderState&) {}

// The other children keep their order. The child's link is cleared only if it still points here.
bool CMNode::Detach(CMNode* child)
{
    const auto found = std::find(m_children.begin(), m_children.end(), child);
    if (found == m_children.end())
        return false;
    m_children.erase(found);
    if (child->m_parent == this)
        child->m_parent = nullptr;
    return true;
}

void CMNode::UnregisterSubtree(CMNode* top, CSceneHost* universe)
{
    // Once out of the tree the node is destroyed without a way to the root: the last pick
    // may name it or a node below it.
    universe->ForgetPick();
    // An explicit stack in place of recursion, so the depth of the subtree does not use up the
    // call stack.
    std::vector<CMNode*> pending{top};
    while (!pending.empty()) {
        CMNode* node = pending.back();
        pending.pop_back();
        node->LeaveRegistry(*universe);
        pending.insert(pending.end(), node->m_children.begin(), node->m_children.end());
    }
}

void CMNode::RegisterSubtree(CMNode* top, CSceneHost* universe)
{
    // A load adds each child before it has a name or children of its own.
    if (top->m_children.empty()) {
        top->EnterRegistry(*universe);
        return;
    }
    // Node first, then its children last to first, gives the reverse of the load's order.
    std::vector<CMNode*> order;
    std::vector<CMNode*> pending{top};
    while (!pending.empty()) {
        CMNode* node = pending.back();
        pending.pop_back();
        order.push_back(node);
        pending.insert(pending.end(), node->m_children.begin(), node->m_children.end());
    }
    // For a top T with children A and B the stack gives T, B, A, and the reverse walk registers A,
    // B, T.
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        (*it)->EnterRegistry(*universe);
}

void CMNode::EnterRegistry(CSceneHost& universe)
{
    universe.RegisterNode(this);
}

void CMNode::LeaveRegistry(CSceneHost& universe)
{
    // Only an entry that points here: a node elsewhere may hold the same name.
    if (universe.FindRegisteredNode(GetName()) == this)
        universe.UnregisterNode(this);
}

bool CMNode::AddChildAt(CMNode* child, std::size_t index)
{
    if (!child)
        return false;
    // A node cannot hold itself or one of its ancestors.
    for (const CMNode* n = this; n; n = n->m_parent) {
        if (n == child)
            return false;
    }
    // Both universes are looked up before the child is detached, since the old one can no longer
    // be reached from it afterwards.
    CSceneHost* oldUniverse = child->GetRootUniverse();
    CSceneHost* newUniverse = GetRootUniverse();
    if (child->m_parent)
        child->m_parent->Detach(child);
    // A move inside one universe's tree keeps the names registered.
    if (oldUniverse && oldUniverse != newUniverse)
        UnregisterSubtree(child, oldUniverse);
    child->m_parent = this;
    // The child has already left its old place, so index counts the list without it: moving A to
    // index 2 in A, B, C gives B, C, A. SIZE_MAX from AddChild is cut to the list's size and
    // appends.
    m_children.insert(m_children.begin() + static_cast<std::ptrdiff_t>(std::min(index, m_children.size())), child);
    if (newUniverse && newUniverse != oldUniverse)
        RegisterSubtree(child, newUniverse);
    if (child->m_boundsValid) {
        child->m_boundsValid = false;
        InvalidateBounds(this);
    }
    child->m_active = true;
    // Needed when the child came with invalid bounds and the branch above was skipped; otherwise
    // this node is already invalid and nothing happens. Without it a valid parent could hold an
    // invalid child, and the upward walks would stop too early.
    InvalidateOwnBounds();
    return true;
}

// A node that is not a child here is left alone, registry entries included. The universe is passed
// on because the detached child has no way to the root.
void CMNode::RemoveChild(CMNode* child)
{
    CSceneHost* universe = GetRootUniverse();
    if (Detach(child) && universe)
        UnregisterSubtree(child, universe);
}

// Drops a shown count of any height to 0 in one step. The descendants are told but their own
// counts stay, so the notice is about this branch, not about their state.
void CMNode::Hide()
{
    if (m_shown < 1)
        return;
    if (m_group)
        OnHideAll();
    else
        OnShownChanged(false);
    m_shown = 0;
}

// State 1 stays 1 only where the node's own count is positive, and state 0 stays 0 below a hidden
// parent. For -1 the node uses its own count and hands its children 0 or 1: with a count of 2 they
// get 1.
void CMNode::PropagateShown(int state)
{
    int effective = state;
    if (state == -1 || m_shown < 1)
        effective = m_shown > 0 ? 1 : 0;
    // A hidden group tells its whole branch through OnHideAll and ends the walk here; other nodes
    // carry the 0 further down.
    if (m_group && effective == 0) {
        OnHideAll();
        return;
    }
    for (std::size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->PropagateShown(effective);
}

void CMNode::AttachEffects()
{
    for (std::size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->AttachEffects();
    const std::vector<CEffectBase*>& effects = GetEffects();
    for (std::size_t i = 0; i < effects.size(); ++i)
        effects[i]->SetTarget(this);
}

void CMNode::OnHideAll()
{
    for (std::size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->OnHideAll();
}

void CMNode::OnShowAll()
{
    for (std::size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->OnShowAll();
}

void CMNode::OnShownChanged(bool shown)
{
    for (std::size_t i = 0; i < m_children.size(); ++i) {
        CMNode* child = m_children[i];
        // Below a group the children get the show-all or hide-all call; below other nodes the same
        // notice is passed on unchanged.
        if (!m_group)
            child->OnShownChanged(shown);
        else if (shown)
            child->OnShowAll();
        else
            child->OnHideAll();
    }
}

// The target is not set here; AttachEffects does that for the whole subtree.
CEffectBase* CMNode::AddEffect(const wchar_t* className)
{
    CEffectBase* effect = CEffectServer::CreateEffect(className);
    if (effect)
        OwnEffectLists().effects.push_back(effect);
    return effect;
}

CMNode::EffectLists& CMNode::OwnEffectLists()
{
    if (!m_effectLists)
        m_effectLists = std::make_unique<EffectLists>();
    return *m_effectLists;
}

// Nodes without effects share one empty list, so reading does not create theirs. A reference taken
// before the first AddEffect keeps pointing at that empty list.
const std::vector<CEffectBase*>& CMNode::GetEffects() const
{
    static const std::vector<CEffectBase*> kNone;
    return m_effectLists ? m_effectLists->effects : kNone;
}

void CMNode::RemoveEffect(CEffectBase* effect)
{
    if (!m_effectLists)
        return;
    std::vector<CEffectBase*>& effects = m_effectLists->effects;
    const auto found = std::find(effects.begin(), effects.end(), effect);
    if (found == effects.end())
        return;
    effects.erase(found);
    // Otherwise the effect would keep a node it no longer belongs to, which may go first.
    if (effect->GetTarget() == this)
        effect->SetTarget(nullptr);
}

void CMNode::ApplyEffects(CRenderState& state)
{
    const std::vector<CEffectBase*>& effects = GetEffects();
    for (std::size_t i = 0; i < effects.size(); ++i)
        effects[i]->Apply(state);
}

void CMNode::CopyFrom(const CMNode& source)
{
    // The base copy changes the name, so the registry is told first.
    KeepRegisteredName();
    CMObject::CopyFrom(source);
    m_position = source.m_position;
    m_rotation = source.m_rotation;
    m_scale = source.m_scale;
    m_boundingRadius = source.m_boundingRadius;
    m_showBounds = source.m_showBounds;
    m_boundsHalfSize = source.m_boundsHalfSize;
    m_boundsCenter = source.m_boundsCenter;
    m_shown = source.m_shown;
    m_group = source.m_group;
    // The copied box was measured around the source's children, which the copy does not have.
    m_boundsValid = false;
}

CMNode* CMNode::Clone(CMNode* parent)
{
    auto* copy = new CMNode();
    // Copied before it is added, so that it enters the parent's registry under its final name.
    // Without a parent the caller owns the copy.
    copy->CopyFrom(*this);
    if (parent)
        parent->AddChild(copy);
    return copy;
}

CMNode* CMNode::CloneShared(CMNode* parent)
{
    // The qualified call skips overrides of Clone, so this makes a plain CMNode.
    return CMNode::Clone(parent);
}

bool CMNode::Save(ArchiveStreams& archive)
{
    BasicQzStream* out = archive.output;
    bool ok = CMObject::Save(archive);
    // Meshes held as records are written as the nodes they stand for, in their place.
    int32_t written = 0;
    // The size is read again on each pass, so the loop copes with MakeAll changing the list.
    for (std::size_t i = 0; i < m_children.size(); ++i) {
        if (auto* group = dynamic_cast<CMEmptyMeshes*>(m_children[i]))
            group->MakeAll();
        else
            ++written;
    }
    // The count must match what the next loop writes, so both leave out the CMEmptyMeshes. In
    // these lines the call stands before ok, so later fields are still written after a failure.
    ok = WriteValue(out, written) && ok;
    for (CMNode* child : m_children) {
        if (dynamic_cast<CMEmptyMeshes*>(child))
            continue;
        ok = WriteString(out, child->GetClassName()) && ok;
        ok = child->Save(archive) && ok;
    }
    ok = WriteValue(out, m_position) && ok;
    ok = WriteValue(out, m_rotation) && ok;
    ok = WriteValue(out, m_shown) && ok;
    ok = WriteValue(out, static_cast<uint8_t>(m_group ? 1 : 0)) && ok;
    const std::vector<CEffectBase*>& effects = GetEffects();
    ok = WriteValue(out, static_cast<int32_t>(effects.size())) && ok;
    for (CEffectBase* effect : effects) {
        ok = WriteString(out, effect->GetClassName()) && ok;
        ok = effect->Save(archive) && ok;
    }
    return ok;
}

bool CMNode::LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context)
{
    if (!CMNode::Load(archive))
        return false;

    int32_t childCount = 0;
    if (!ReadValue(archive, childCount) || !CountFits(archive, childCount, kSmallestChildBytes))
        return false;
    // Depth() + 1 is where the children would be. With a limit of 256, a node at depth 254 may
    // have children and one at 255 may not.
    if (childCount > 0 && Depth() + 1 >= kMaxLoadDepth) {
        archive.failed = true;
        return false;
    }
    for (int32_t i = 0; i < childCount; ++i) {
        // A class that makes nothing, or no node, fails the record: it has no length, so
        // what follows cannot be found.
        std::unique_ptr<CMNode> child = ReadObjectOfClass<CMNode>(archive);
        if (!child)
            return false;
        CMNode* added = child.release();
        // Added before its record is read: the child then knows its depth and its root, and the
        // tree owns it if the read fails.
        AddChild(added);
        if (!added->LoadInUniverse(universe, archive, context))
            return false;
    }

    CVect3D position;
    CVect4D rotation;
    int32_t shown = 0;
    uint8_t group = 0;
    // Read into locals and checked once, so a record that ends here leaves the transform and show
    // state as they were.
    ReadValue(archive, position);
    ReadValue(archive, rotation);
    ReadValue(archive, shown);
    ReadValue(archive, group);
    if (archive.failed)
        return false;
    m_position = position;
    m_rotation = rotation;
    m_shown = shown;
    m_group = group != 0;
    InvalidateOwnBounds();

    if (universe && universe->IsMerging()) {
        // Ends: every pass makes the name longer, and the registry is finite.
        while (universe->FindNode(GetName())) {
            KeepRegisteredName();
            // A name taken by an earlier node grows until it is free: Door, Door_1, Door_1_1. The
            // base SetName skips the registry, which the node enters once, below.
            CMObject::SetName(FormatW(L"%s_1", GetName()).c_str());
        }
    }
    if (universe)
        universe->RegisterNode(this);

    int32_t effectCount = 0;
    if (!ReadValue(archive, effectCount) || !CountFits(archive, effectCount, kSmallestEffectBytes))
        return false;
    for (int32_t i = 0; i < effectCount; ++i) {
        std::wstring className;
        ReadString(archive, className);
        if (archive.failed)
            return false;
        // The effect belongs to the node before its record is read, so a failed read does not leak
        // it.
        CEffectBase* effect = AddEffect(className.c_str());
        if (!effect) {
            archive.failed = true;
            return false;
        }
        if (!effect->Load(archive))
            return false;
    }
    return true;
}
