// The geometry a geometry node shows, shared between nodes. Only the operations the nodes
// call are declared here, in their interface order; the mesh and NURBS kinds implement the
// ones that depend on their vertices.
#pragma once

#include "ObjListMaintainer.h"
#include "VectMath.h"

#include <cstdint>
#include <memory>
#include <string>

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
    virtual std::shared_ptr<CGeomMash> Clone() = 0;
    // Opaque sections in the tree pass, transparent ones while the queue is drawn.
    virtual bool Draw(CRenderState& state) = 0;
    virtual bool HasTransparency() = 0;
    // centre null: about the box centre. Answers the new radius.
    virtual float SetScale(const CVect3D& newScale, const CVect3D* centre) = 0;
    virtual void GetScale(CVect3D& out) { out = scale; }
    // Moves the vertices; the box follows.
    virtual void Translate(const CVect3D& offset) = 0;
    virtual void SetSelectable(bool value) { selectable = value; }
    virtual bool IsSelectable() { return selectable; }
    virtual void GetCenter(CVect3D& out) { out = center; }
    virtual float GetRadius() { return radius; }
    virtual void GetHalfSize(CVect3D& out) { out = halfSize; }
    // The global index of the nearest triangle the ray hits, or -1; distance and hitPoint
    // describe that hit.
    virtual int PickRay(PickInfo& info, float& distance, CVect3D& hitPoint) = 0;

    int16_t pickMode = 0;
    int32_t texturedColorMode = 2;
    int32_t sceneId = 0;
    std::wstring materialPath;

protected:
    CVect3D center;
    CVect3D halfSize;
    float radius = 0.0f;
    CVect3D scale{1.0f, 1.0f, 1.0f};
    bool selectable = false;
    CMUniverse* universe;
};
