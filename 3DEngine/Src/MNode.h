// A node of the scene tree: a position and rotation relative to its parent, a uniform
// scale, owned children and effects, a cache of its bounds and its show state. Nodes with a
// name in a tree under a root that belongs to a universe are registered there by name.
// Main thread only.
#pragma once

#include "MMovable.h"
#include "VectMath.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CEffectBase;
class CMLight;
class CSceneHost;
class CRenderState;
struct ArchiveStreams;
struct SceneReadContext;
struct PickInfo;

class CMNode : public CMMovable {
public:
    // Deeper trees are refused when loaded, so that the recursive walks stay within the stack.
    static constexpr int kMaxLoadDepth = 256;

    CMNode();
    // Deletes the children, leaves the parent, releases the effects and unregisters.
    ~CMNode() override;
    CMNode(const CMNode&) = delete;
    CMNode& operator=(const CMNode&) = delete;

    // CMObject: a rename goes through the universe's registry; Save writes the node record.
    void SetName(const wchar_t* name) override;
    bool Save(ArchiveStreams& archive) override;
    // These rename the node without moving its registry entry: it stays under the old name.
    bool Load(ArchiveStreams& archive) override;
    bool AssignName(const std::string& utf8) override;

    // CMMovable. Setting the local position or rotation invalidates the bounds up the tree.
    void GetRotation(CVect4D& out) const override { out = m_rotation; }
    void SetRotation(const CVect4D& rotation) override;
    void GetPosition(CVect3D& out) const override { out = m_position; }
    void SetPosition(const CVect3D& position) override;
    void GetWorldPosition(CVect3D& out) const override;
    void GetWorldRotation(CVect4D& out) const override;
    // Without a parent these two do nothing.
    void SetWorldPosition(const CVect3D& world) override;
    void SetWorldRotation(const CVect4D& world) override;
    void WorldToLocalRotation(const CVect4D& world, CVect4D& out) const override;
    void WorldToLocalPoint(const CVect3D& world, CVect3D& out) const override;
    void LocalToWorldPoint(const CVect3D& local, CVect3D& out) const override;
    // Deletes the node.
    void Destroy() override;

    // Reads the node record (children, then the transform and show state, then the
    // effects) and registers the node in universe (may be null). False, with the record
    // marked failed, when the record is cut short, announces more than it holds, nests
    // deeper than kMaxLoadDepth, or names a class that makes no node or effect; what was
    // read before stays attached.
    virtual bool LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context);

    // The Reserved hooks hold their places in the interface; nothing calls them.
    virtual void ReservedNodeHook1();
    // Needs state.device.
    virtual void Render(CRenderState& state);
    // The bounds box in white lines, in the node's frame.
    void DrawBounds(CRenderState& state);
    // Called in place of Render for a child that is not drawn.
    virtual void RenderHidden(CRenderState& state);
    // The second pass over the children; only lights switch themselves off here.
    virtual void RenderDeferred(CRenderState& state);
    virtual void Pick(PickInfo& info);
    // True when the bounds of this node and of every descendant are valid.
    virtual bool UpdateBounds(CRenderState& state);
    virtual int GetNodeType();
    // -1 re-applies each node's own shown count.
    virtual void PropagateShown(int state);
    // Gives every effect of this subtree its node as target.
    virtual void AttachEffects();
    virtual void OnHideAll();
    virtual void OnShowAll();
    virtual void OnShownChanged(bool shown);
    // A copy without children, added under parent when one is given.
    virtual CMNode* Clone(CMNode* parent);
    virtual CMNode* CloneShared(CMNode* parent);
    virtual void Translate(const CVect3D& offset);
    virtual float GetScale();
    virtual void SetScale(float scale);
    virtual void ReservedNodeHook2();
    // The bounds getters compute the bounds first when they are not valid.
    virtual float GetBoundingRadius();
    virtual void GetBoundsHalfSize(CVect3D& out);
    virtual void GetBoundsCenter(CVect3D& out);
    virtual void LocalToWorldRotation(const CVect4D& local, CVect4D& out) const;
    virtual void SetPivot(const CVect3D& pivot);
    virtual void GetPivot(CVect3D& out);
    // Tests the bounds box in the frame of the world matrix the device holds now.
    virtual bool IsInFrustum(CRenderState& state);
    virtual void PickGeometry(PickInfo& info);
    virtual bool HasBounds();
    // Enter and leave universe's registry of names as the node's tree enters and leaves the
    // universe's; a node that stands for others enters theirs.
    virtual void EnterRegistry(CSceneHost& universe);
    virtual void LeaveRegistry(CSceneHost& universe);

    // Takes the child from its old parent. False for null, for this node itself and for
    // one of its ancestors, which would close a loop. A child that enters the tree of a
    // universe registers the named nodes of its subtree there.
    bool AddChild(CMNode* child) { return AddChildAt(child, SIZE_MAX); }
    // As AddChild, at that place among the children (past the end: last).
    bool AddChildAt(CMNode* child, std::size_t index);
    // Room for that many more children, for a caller about to add them.
    void ReserveChildren(std::size_t more) { m_children.reserve(m_children.size() + more); }
    // Only detaches: the child is not deleted and its parent becomes null. A child that
    // leaves a tree of a universe takes its registry entries with it.
    void RemoveChild(CMNode* child);
    // Marks the node and its ancestors invalid, up to the first one that already is.
    static void InvalidateBounds(CMNode* node);
    void Hide();
    void RotateY(float radians);
    // The new effect, owned by this node, or null for an unknown effect class.
    CEffectBase* AddEffect(const wchar_t* className);
    // Only detaches; the effect loses its target when it is this node.
    void RemoveEffect(CEffectBase* effect);
    void ApplyEffects(CRenderState& state);
    // Name "<source>-new", properties, transform, bounds and show state; not the children,
    // effects, active flag or parent. The bounds become invalid.
    void CopyFrom(const CMNode& source);
    // Grows min and max by the child's box in this node's frame (the child's scale aside).
    void ExpandBounds(CMNode* child, CVect3D& min, CVect3D& max);

    CMNode* GetParent() const { return m_parent; }
    const std::vector<CMNode*>& GetChildren() const { return m_children; }
    const std::vector<CEffectBase*>& GetEffects() const;
    bool IsActive() const { return m_active; }
    void SetActive(bool active) { m_active = active; }
    int32_t GetShown() const { return m_shown; }
    bool IsGroup() const { return m_group; }
    bool AreBoundsValid() const { return m_boundsValid; }
    // The universe of the root at the top of this node's tree, or null.
    CSceneHost* GetRootUniverse() const;
    // Lights that the end of this node's Render switches off.
    void AddToSwitchOffList(CMLight* light) { OwnEffectLists().switchOffList.push_back(light); }

protected:
    // Marks this node invalid and, when it was valid, its ancestors.
    void InvalidateOwnBounds();
    // UpdateBounds with the parent's world transform, for a getter that found the bounds
    // invalid.
    void ComputeBoundsOnDemand();
    void DeleteChildren();
    CMNode* GetTop();

    CVect3D m_position;
    CVect4D m_rotation{0.0f, 0.0f, 0.0f, 1.0f};
    float m_scale = 1.0f;
    float m_boundingRadius = 0.0f;
    CVect3D m_boundsHalfSize;
    CVect3D m_boundsCenter;
    int32_t m_shown = 1;
    // The flags together, with the private one below, take one word.
    bool m_showBounds = false;
    bool m_boundsValid = false;
    bool m_active = true;
    bool m_group = false;

    // Drops the registry entries that point at nodes of the subtree.
    static void UnregisterSubtree(CMNode* top, CSceneHost* universe);
    // Registers the named nodes of the subtree in the order a load does: children before
    // their parent, so with a repeated name the node nearest the top wins.
    static void RegisterSubtree(CMNode* top, CSceneHost* universe);

    // Before a rename that leaves the registry entry where it is.
    void KeepRegisteredName();

private:
    // Takes child out of the list without deleting it; false when it is not a child.
    bool Detach(CMNode* child);
    // Depth of this node below the top of its tree.
    int Depth() const;
    // Set while the destructor deletes the children, which then need not leave the list.
    bool m_deletingChildren = false;
    CMNode* m_parent = nullptr;
    std::vector<CMNode*> m_children;
    // Most nodes have no effects and switch off no lights: made when first needed.
    struct EffectLists {
        std::vector<CEffectBase*> effects;
        std::vector<CMLight*> switchOffList;
    };
    EffectLists& OwnEffectLists();
    std::unique_ptr<EffectLists> m_effectLists;
};
