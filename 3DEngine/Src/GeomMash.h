// The geometry a geometry node shows, shared between nodes. Only the operations the nodes
// and the geometry table call are declared here, in their interface order. A plain
// CGeomMash holds no sections yet: it draws nothing and is hit by no ray; the mesh and NURBS
// kinds override the operations that depend on their vertices.
#pragma once

#include "ObjListMaintainer.h"
#include "VectMath.h"

#include <cstdint>
#include <memory>
#include <string>

class CMatTable;
class CMUniverse;
class CRenderState;
struct PickInfo;

class CGeomMash : public CObjListMaintainer<CGeomMash> {
public:
    explicit CGeomMash(CMUniverse* owner) : universe(owner) {}
    CGeomMash(const CGeomMash&) = delete;
    CGeomMash& operator=(const CGeomMash&) = delete;
    ~CGeomMash() override = default;

    // A deep copy with the same owner.
    virtual std::shared_ptr<CGeomMash> Clone();
    // Opaque sections in the tree pass, transparent ones while the queue is drawn.
    virtual bool Draw(CRenderState& state);
    virtual bool HasTransparency() { return false; }
    // centre null: about the box centre. Answers the new radius.
    virtual float SetScale(const CVect3D& newScale, const CVect3D* centre);
    virtual void GetScale(CVect3D& out) { out = scale; }
    // Moves the vertices; the box follows.
    virtual void Translate(const CVect3D& offset);
    virtual void SetSelectable(bool value) { selectable = value; }
    virtual bool IsSelectable() { return selectable; }
    virtual void GetCenter(CVect3D& out) { out = center; }
    virtual float GetRadius() { return radius; }
    virtual void GetHalfSize(CVect3D& out) { out = halfSize; }
    // The global index of the nearest triangle the ray hits, or -1; distance and hitPoint
    // describe that hit.
    virtual int PickRay(PickInfo& info, float& distance, CVect3D& hitPoint);
    // Called when the material table changed.
    virtual void UpdateTransparency() {}

    int16_t pickMode = 0;
    int32_t texturedColorMode = 2;
    int32_t sceneId = 0;
    std::wstring materialPath;
    std::shared_ptr<CMatTable> materialTable;

protected:
    // The fields of this base, for the Clone of a kind.
    void CopyBaseTo(CGeomMash& copy) const;

    CVect3D center;
    CVect3D halfSize;
    float radius = 0.0f;
    CVect3D scale{1.0f, 1.0f, 1.0f};
    bool selectable = false;
    CMUniverse* universe;
};
