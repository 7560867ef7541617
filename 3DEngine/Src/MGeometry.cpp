/*
 * Places a geometry in the scene tree: the node holds position, rotation and a uniform scale,
 * while vertices, materials and triangle lookup stay in a CGeomMash that several nodes may share.
 * A geometry arrives through LoadGeometry or through LoadInUniverse by id, and both go through
 * SetGeometry so that the node's bounds are worked out again. Render, the bounds getters and
 * PickGeometry then forward to it, and do without it when there is none. Translate, SetPivot and
 * SetGeometryScale change the geometry itself, so each node sharing it sees the change; a node
 * from Clone has its own.
 */
#include "MGeometry.h"

#include "Environment.h"
#include "GeomMash.h"
#include "MRootNode.h"
#include "SceneReadContext.h"
#include "NurbsGeom.h"
#include "PickInfo.h"
#include "PolySection.h"
#include "RenderState.h"
#include "SceneHost.h"

#include "ArchiveString.h"
#include "RenderDevice.h"
#include "TextConv.h"

#include <cfloat>
#include <utility>

namespace {

CVect3D Scaled(const CVect3D& v, float s)
{
    return {v.x * s, v.y * s, v.z * s};
}

// Files up to this version have no extra-flag byte.
constexpr float kLastVersionWithoutExtraFlag = 2.0f;

} // namespace

CMGeometry::CMGeometry() = default;

CMGeometry::~CMGeometry() = default;

void CMGeometry::SetGeometry(std::shared_ptr<CGeomMash> geometry)
{
    m_geometry = std::move(geometry);
    InvalidateOwnBounds();
}

// The path is kept even when there is no universe. Once the universe is asked, its answer replaces
// the current geometry, so a failed load leaves the node without one.
bool CMGeometry::LoadGeometry(const wchar_t* path, const wchar_t* materialPath)
{
    m_geometryPath = path;
    CSceneHost* owner = GetRootUniverse();
    if (!owner)
        return false;
    SetGeometry(owner->LoadGeometry(path, materialPath));
    return m_geometry != nullptr;
}

void CMGeometry::SetGeometryScale(const CVect3D& scale)
{
    if (m_geometry)
        m_geometry->SetScale(scale, nullptr);
    InvalidateOwnBounds();
}

void CMGeometry::SetLinkedGeometryName(const wchar_t* name)
{
    m_linkedGeometryName = name;
}

// Writes the node record and then the geometry fields, in the order LoadInUniverse reads them; a
// field added or moved here must change there too. Without a geometry the fields are still
// written, with id -1, so the record keeps its layout.
bool CMGeometry::Save(ArchiveStreams& archive)
{
    BasicQzStream* out = archive.output;
    bool ok = CMNode::Save(archive);
    CVect3D pivot, geometryScale;
    int32_t texturedColorMode = 1;
    int32_t geometryId = -1;
    std::string materialPath;
    bool selectable = false;
    if (m_geometry) {
        GetPivot(pivot);
        m_geometry->GetScale(geometryScale);
        texturedColorMode = m_geometry->texturedColorMode;
        geometryId = m_geometry->sceneId;
        // Relative to the environment, so the scene file can move with its folder.
        std::wstring path = m_geometry->materialPath.str();
        CSceneHost* universe = GetRootUniverse();
        if (const CEnvironment* environment = universe ? universe->GetEnvironment() : nullptr)
            path = environment->MakeRelative(environment->ResolveFile(path.c_str()).c_str());
        WideToUtf8(materialPath, path);
        selectable = m_geometry->IsSelectable();
    }
    // The name the link was resolved by: the linked node itself may be gone by now.
    std::string linkedName;
    if (m_linkedGeometry)
        WideToUtf8(linkedName, m_linkedGeometryName.str());
    // The write stands left of && so that it runs even after an earlier one failed; ok only
    // remembers the failure.
    ok = WriteValue(out, pivot) && ok;
    ok = WriteValue(out, geometryScale) && ok;
    ok = WriteValue(out, texturedColorMode) && ok;
    ok = WriteValue(out, m_pickMode) && ok;
    ok = WriteValue(out, static_cast<uint8_t>(m_wireframe ? 1 : 0)) && ok;
    ok = WriteString(out, linkedName) && ok;
    ok = WriteValue(out, geometryId) && ok;
    ok = WriteString(out, materialPath) && ok;
    ok = WriteValue(out, static_cast<uint8_t>(selectable ? 1 : 0)) && ok;
    ok = WriteValue(out, static_cast<uint8_t>(m_extraFlag ? 1 : 0)) && ok;
    return ok;
}

bool CMGeometry::LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context)
{
    if (!CMNode::LoadInUniverse(universe, archive, context))
        return false;
    // Pivot, geometry scale and textured colour mode belong to the geometry's own record;
    // the linked name and material path are read past as well.
    CVect3D pivot, geometryScale;
    int32_t texturedColorMode = 0;
    int32_t pickMode = 0;
    uint8_t wireframe = 0;
    std::string linkedName;
    int32_t geometryId = -1;
    std::string materialPath;
    uint8_t selectable = 0;
    uint8_t extraFlag = 1;
    // Read in the order of Save. The failed flag is tested once after the last read, before any
    // member of this class is changed.
    ReadValue(archive, pivot);
    ReadValue(archive, geometryScale);
    ReadValue(archive, texturedColorMode);
    ReadValue(archive, pickMode);
    ReadValue(archive, wireframe);
    ReadString(archive, linkedName);
    ReadValue(archive, geometryId);
    ReadString(archive, materialPath);
    ReadValue(archive, selectable);
    const bool hasExtraFlag = context.sceneVersion > kLastVersionWithoutExtraFlag;
    if (hasExtraFlag)
        ReadValue(archive, extraFlag);
    if (archive.failed)
        return false;

    m_pickMode = pickMode;
    m_wireframe = wireframe != 0;
    if (hasExtraFlag)
        m_extraFlag = extraFlag != 0;
    // Without a root universe the node ends up with no geometry, and the load still succeeds.
    CSceneHost* owner = GetRootUniverse();
    SetGeometry(owner ? owner->GetGeometryById(geometryId) : nullptr);
    if (m_geometry) {
        // Pick mode and selectability go into the geometry, so among nodes loaded onto the same
        // one the last decides for all.
        m_geometry->pickMode = static_cast<int16_t>(m_pickMode);
        m_geometry->SetSelectable(selectable != 0);
    }
    return true;
}

void CMGeometry::Render(CRenderState& state)
{
    CGeomMash* geometry = m_geometry.get();
    if (!geometry)
        return;
    CRenderDevice* device = state.device;
    const CVect3D savedPosition = state.position;
    const CVect4D savedOrientation = state.orientation;
    // The queue pass hands over the transform the node was queued with.
    if (state.transparentPass) {
        device->SetWorldTransform(state.position, state.orientation, m_scale);
    } else {
        // In the normal pass the node's own transform is added to the one handed down. It is
        // undone on both ways out, culled or drawn, so that the next node starts from the same
        // parent transform.
        state.Compose(m_position, m_rotation);
        device->SetWorldTransform(state.position, state.orientation, m_scale);
        if (!IsInFrustum(state)) {
            state.position = savedPosition;
            state.orientation = savedOrientation;
            return;
        }
        if (geometry->HasTransparency())
            state.Enqueue(this, false);
    }

    // For a unit quaternion the conjugate is the inverse. Rotating the eye's offset from the node
    // by it gives the eye in the node's axes; the node's scale is not divided out.
    const CVect4D inverse{-state.orientation.x, -state.orientation.y, -state.orientation.z, state.orientation.w};
    device->SetCameraPosition(QuatRotate(inverse, {state.eyePosition.x - state.position.x,
                                                   state.eyePosition.y - state.position.y,
                                                   state.eyePosition.z - state.position.z}));
    if (m_wireframe) {
        device->SetWireframe(false);
        geometry->Draw(state);
        device->SetWireframe(true);
    } else {
        geometry->Draw(state);
    }

    if (!state.transparentPass) {
        state.position = savedPosition;
        state.orientation = savedOrientation;
    }
}

// The name is looked up again on each call. An unknown name, or a node that is no CMGeometry,
// clears the link; finding this very node leaves the previous link as it was.
void CMGeometry::PropagateShown(int state)
{
    CMNode::PropagateShown(state);
    if (!m_geometry || m_linkedGeometryName.empty())
        return;
    CSceneHost* universe = GetRootUniverse();
    CMNode* found = universe ? universe->FindNode(m_linkedGeometryName.c_str()) : nullptr;
    if (found != this)
        m_linkedGeometry = dynamic_cast<CMGeometry*>(found);
}

// The geometry pointer is shared here, and Clone replaces it afterwards. Only the name of the link
// is copied: the copy finds the node itself at its next PropagateShown.
void CMGeometry::CopyGeometryNodeTo(CMGeometry& copy) const
{
    copy.CopyFrom(*this);
    copy.m_geometry = m_geometry;
    copy.m_pickMode = m_pickMode;
    copy.m_wireframe = m_wireframe;
    copy.m_linkedGeometryName = m_linkedGeometryName;
    copy.m_geometryPath = m_geometryPath;
}

void CMGeometry::AttachCopy(CMNode* copy, CMNode* parent)
{
    // If the topmost node is no CMRootNode, the copy stays without a parent, and only the pointer
    // returned by the clone method leads to it.
    if (!parent) {
        CMNode* top = GetTop();
        if (dynamic_cast<CMRootNode*>(top))
            parent = top;
    }
    if (parent)
        parent->AddChild(copy);
}

CMNode* CMGeometry::CloneShared(CMNode* parent)
{
    auto* copy = new CMGeometry();
    CopyGeometryNodeTo(*copy);
    AttachCopy(copy, parent);
    return copy;
}

CMNode* CMGeometry::Clone(CMNode* parent)
{
    auto* copy = new CMGeometry();
    CopyGeometryNodeTo(*copy);
    if (m_geometry)
        copy->m_geometry = m_geometry->Clone();
    AttachCopy(copy, parent);
    return copy;
}

void CMGeometry::Translate(const CVect3D& offset)
{
    if (!m_geometry)
        return;
    m_geometry->Translate(offset);
    InvalidateOwnBounds();
}

void CMGeometry::SetScale(float scale)
{
    m_scale = scale;
    InvalidateOwnBounds();
}

// The stored radius is refreshed on each call while there is a geometry: radius 5 at scale 2 gives
// 10.
float CMGeometry::GetBoundingRadius()
{
    if (m_geometry)
        m_boundingRadius = m_geometry->GetRadius() * m_scale;
    return m_boundingRadius;
}

void CMGeometry::GetBoundsHalfSize(CVect3D& out)
{
    if (m_geometry) {
        CVect3D half;
        m_geometry->GetHalfSize(half);
        m_boundsHalfSize = Scaled(half, m_scale);
    }
    out = m_boundsHalfSize;
}

void CMGeometry::GetBoundsCenter(CVect3D& out)
{
    if (m_geometry) {
        CVect3D centre;
        m_geometry->GetCenter(centre);
        m_boundsCenter = Scaled(centre, m_scale);
    }
    out = m_boundsCenter;
}

// The vertices move by -(centre + pivot) and the node by the opposite. With centre x = 2 and pivot
// x = 1 the vertices shift by -3, the node by +3, and the centre ends at -1, from which GetPivot
// gives 1 back.
void CMGeometry::SetPivot(const CVect3D& pivot)
{
    if (!m_geometry)
        return;
    CVect3D centre;
    m_geometry->GetCenter(centre);
    m_geometry->Translate({-centre.x, -centre.y, -centre.z});
    m_geometry->Translate({-pivot.x, -pivot.y, -pivot.z});
    m_position = {m_position.x + centre.x + pivot.x, m_position.y + centre.y + pivot.y,
                  m_position.z + centre.z + pivot.z};
    InvalidateOwnBounds();
}

// The pivot is not stored but is the negated centre of the geometry. Without a geometry out is
// left untouched, so callers should set it beforehand.
void CMGeometry::GetPivot(CVect3D& out)
{
    if (!m_geometry)
        return;
    CVect3D centre;
    m_geometry->GetCenter(centre);
    out = {-centre.x, -centre.y, -centre.z};
}

// Takes part in a search over several nodes: info holds the best hit so far and is changed only
// when this geometry is hit no farther away.
void CMGeometry::PickGeometry(PickInfo& info)
{
    if (!m_geometry || !m_geometry->IsSelectable())
        return;
    float distance = FLT_MAX;
    CVect3D hitPoint;
    const int triangle = m_geometry->PickRay(info, distance, hitPoint);
    // An equal distance takes the hit over.
    if (triangle < 0 || distance > info.hitDistance)
        return;
    info.hitIndex = triangle;
    info.hitNode = this;
    info.hitDistance = distance;
    info.hitPoint = hitPoint;

    // The section holding the triangle, and the triangle's index within it: the section's
    // own operations count from its first triangle. The section is taken as found rather than
    // looked up again by id, since ids need not be unique (new sections all have -1).
    int local = triangle;
    CPolySection* section = nullptr;
    info.sectionId = -1;
    auto* nurbs = dynamic_cast<CNurbsGeom*>(m_geometry.get());
    if (nurbs) {
        // Patch triangle indices count 2 x samples u x samples v per patch.
        for (std::size_t i = 0; i < nurbs->patches.size(); ++i) {
            // Whole patches are subtracted until the index falls inside one. With two patches of 4
            // x 4 samples, 32 triangles each, triangle 40 becomes triangle 8 of patch 1, and
            // sectionId is the patch's index, not its section's id.
            const CNurbsSurface& patch = *nurbs->patches[i];
            const int count = 2 * patch.SamplesU() * patch.SamplesV();
            if (local < count) {
                section = patch.section.get();
                info.sectionId = static_cast<int32_t>(i);
                break;
            }
            local -= count;
        }
    } else {
        section = m_geometry->LocateTriangle(local);
        if (section)
            info.sectionId = section->id;
    }
    if (!section)
        return;
    // -FLT_MAX marks a hit without texture coordinates. It stays when the section has no texture
    // at (0, 0), when a section outside NURBS has a negative tag, or when no barycentric position
    // is found.
    info.textureCoords = {-FLT_MAX, -FLT_MAX};
    if (!section->GetTexture(0, 0) || (!nurbs && section->tag < 0))
        return;
    float u = 0.0f, v = 0.0f;
    if (section->GetBarycentric(local, hitPoint, u, v)) {
        float uv[2];
        section->GetUVAt(uv, local, u, v);
        info.textureCoords = {uv[0], uv[1]};
    }
}

int CMGeometry::GetNodeType()
{
    return 4;
}
