// A node that places one shared geometry in the tree: it draws it with the node's
// transform and scale, answers the bounds questions from it and lets the pick ray test it.
#pragma once

#include "CompactText.h"
#include "MNode.h"

#include <cstdint>
#include <memory>
#include <string>

class CGeomMash;

class CMGeometry : public CMNode {
public:
    CMGeometry();
    ~CMGeometry() override;

    // The node record, then the geometry fields; the extra-flag byte is read only from
    // files newer than version 2.0. The geometry is taken by its id from the geometry table
    // of the root's universe.
    bool Save(ArchiveStreams& archive) override;
    bool LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context) override;
    // Draws the geometry only, never the children. A geometry with transparent parts is
    // queued to be drawn again in the transparent pass.
    void Render(CRenderState& state) override;
    // Also resolves the linked geometry by name.
    void PropagateShown(int state) override;
    // A copy with a copy of the geometry, or sharing it; without a parent the copy goes
    // under the root of this node's tree.
    CMNode* Clone(CMNode* parent) override;
    CMNode* CloneShared(CMNode* parent) override;
    // Moves the geometry's vertices, not the node.
    void Translate(const CVect3D& offset) override;
    void SetScale(float scale) override;
    // The geometry's bounds times the node's scale; without a geometry, the last stored.
    float GetBoundingRadius() override;
    void GetBoundsHalfSize(CVect3D& out) override;
    void GetBoundsCenter(CVect3D& out) override;
    // Moves the geometry so that pivot becomes its centre and the node so that nothing
    // moves in the world (rotation and scale aside).
    void SetPivot(const CVect3D& pivot) override;
    void GetPivot(CVect3D& out) override;
    void PickGeometry(PickInfo& info) override;
    int GetNodeType() override;
    // Binds the geometry of a file through the root universe's geometry cache; false
    // without a universe or when nothing could be bound.
    virtual bool LoadGeometry(const wchar_t* path, const wchar_t* materialPath);

    const std::shared_ptr<CGeomMash>& GetGeometry() const { return m_geometry; }
    void SetGeometry(std::shared_ptr<CGeomMash> geometry);
    void SetGeometryScale(const CVect3D& scale);

    int32_t GetPickMode() const { return m_pickMode; }
    bool IsWireframe() const { return m_wireframe; }
    bool GetExtraFlag() const { return m_extraFlag; }
    // The node of that name becomes the linked geometry at the next PropagateShown.
    void SetLinkedGeometryName(const wchar_t* name);
    CMGeometry* GetLinkedGeometry() const { return m_linkedGeometry; }

protected:
    // The copy of a node of this kind, without a parent yet.
    void CopyGeometryNodeTo(CMGeometry& copy) const;
    // Adds a copy under parent, or under the root of this tree when parent is null.
    void AttachCopy(CMNode* copy, CMNode* parent);

private:

    CompactWString m_geometryPath;
    int32_t m_pickMode = 0;
    bool m_wireframe = false;
    bool m_extraFlag = true;
    std::shared_ptr<CGeomMash> m_geometry;
    CMGeometry* m_linkedGeometry = nullptr;
    CompactWString m_linkedGeometryName;
};
