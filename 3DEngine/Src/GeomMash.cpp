/*
 * Holds a mesh as a list of owned sections and answers for it as one whole: naming, texturing,
 * scaling, moving, mirroring, counting, importing a shape and ordering for drawing. Global vertex
 * and triangle indices count through the sections in list order, so a reorder changes what an
 * index refers to. Scale, offsets and mirroring are written into the vertices, and the box is then
 * taken afresh from them. A new material table leads to UpdateTransparency, which marks the
 * sections opaque or not and sorts them by DrawKey. The collision store and the id cache point
 * into the sections and must go when the sections go.
 */
#include "GeomMash.h"

#include "CollisionStorage.h"

#include "GenTextureManager.h"
#include "MUniverse.h"
#include "MatTable.h"
#include "NffManager.h"
#include "PickInfo.h"
#include "PolySection.h"
#include "RenderState.h"

#include "GenTextureInfo.h"
#include "RenderDevice.h"

#include "BusyTurn.h"
#include "QzUnicode.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <list>
#include <tuple>
#include <unordered_map>

namespace {

// Scale components at or below this are raised to it.
constexpr float kMinScale = 0.004f;
// Requested scales within this distance of the applied one on all three axes count as already
// applied.
constexpr float kScaleTolerance = 1e-5f;

// Offsets no longer than this are ignored.
constexpr float kMinTranslation = 0.004f;
// A template for a shape import must be at least this detailed.
constexpr int kMinTemplateVertices = 1024;

// NaN has no place in an order; it sorts as 0.
float Orderable(float value)
{
    // A comparison with NaN is false both ways, so NaN would tie with 1 and with 2 although 1 is
    // less than 2. That breaks the strict weak ordering std::sort requires.
    return std::isnan(value) ? 0.0f : value;
}

// The draw-order key of one section; sections sort by it ascending. A child is placed
// right after its parent, children of one parent by their own order; children whose parent
// is missing go after every section of their group, still together and in their own order.
struct DrawKey {
    int group;           // 0: neither 0x1000 nor 0x4000
    int orphan;          // 1: a child without its parent
    int32_t drawOrder;   // the parent's for a child
    float transparency;  // 1 - opacity (the more opaque first); the most opaque sibling's for an orphan
    int32_t id;          // the parent's for a child; the smallest sibling id for an orphan
    int isChild;
    int32_t parentId;
    int32_t childDrawOrder;
    float childOrder;
    int32_t childId;

    bool operator<(const DrawKey& o) const
    {
        // Fields are compared from left to right, so an earlier one outweighs all later ones. A
        // child of section 7 carries 7's drawOrder, transparency and id with isChild 1: it ties
        // with 7 up to isChild, follows it there, and still precedes a section 8 of equal
        // drawOrder and transparency. parentId comes before the child fields so that two families
        // that tie so far do not mix.
        return std::tie(group, orphan, drawOrder, transparency, id, isChild, parentId, childDrawOrder, childOrder,
                        childId) < std::tie(o.group, o.orphan, o.drawOrder, o.transparency, o.id, o.isChild,
                                            o.parentId, o.childDrawOrder, o.childOrder, o.childId);
    }
};

} // namespace

// Wanted 3 over applied 2 gives 1.5, while an applied 0 gives 3 itself.
float AppliedScaleFactor(float wanted, float applied)
{
    // Written as a negated comparison so that NaN, for which every comparison is false, is caught
    // together with zero and negative values.
    if (!(applied > 0.0f) || !std::isfinite(applied))
        return wanted;
    // A tiny positive applied scale can still overflow the quotient: 1 over 1e-40 is infinite as a
    // float, and the wanted scale is then used as it is.
    const float f = wanted / applied;
    return std::isfinite(f) ? f : wanted;
}

// The universe is a plain pointer, not owned, and may be null. The destructor still reaches
// through it, so a universe that is given must outlive the mesh.
CGeomMash::CGeomMash(CMUniverse* owner) : universe(owner) {}

CGeomMash::CGeomMash(CMUniverse* owner, Unlisted unlisted) : CObjListMaintainer(unlisted), universe(owner) {}

CGeomMash::~CGeomMash()
{
    // A virtual call in a destructor runs this class's version, so a derived kind has to release
    // its own data in its own destructor. The sections go before the purge is requested, so that
    // their hold on textures has ended by then.
    Clear();
    if (universe && universe->GetTextureManager())
        universe->GetTextureManager()->RequestPurge();
}

void CGeomMash::DeleteSections()
{
    for (CPolySection* section : sections)
        delete section;
    sections.clear();
    // The cache holds plain pointers to the sections just deleted; kept, it would let
    // GetSectionById return freed memory.
    sectionById.reset();
}

// Name, centre, box and radius stay as they were. The scale returns to 1 because the vertices it
// had been applied to are gone.
void CGeomMash::Clear()
{
    DeleteSections();
    collision.reset();
    materialTable.reset();
    scale = {1.0f, 1.0f, 1.0f};
}

void CGeomMash::SaveFile(const wchar_t*) {}

void CGeomMash::SetName(const wchar_t* text)
{
    // The text is copied into the by-value parameter before the stored wide name is dropped, so a
    // pointer from this mesh's own GetName may be passed in. Null becomes the empty name.
    SetWideName(text ? text : L"");
}

void CGeomMash::SetWideName(std::wstring wide)
{
    const std::string utf8 = wide2utf(wide);
    m_name = utf8;
    // Text that does not come back from UTF-8 as it was keeps its wide form.
    if (utf2Wide(utf8) == wide)
        m_wideName.reset();
    else
        m_wideName = std::make_unique<std::wstring>(std::move(wide));
}

// The pointer leads into m_wideName, so it holds until the next SetName, SetWideName or CopyBaseTo
// into this mesh, or until the mesh is destroyed.
const wchar_t* CGeomMash::GetName()
{
    if (!m_wideName)
        m_wideName = std::make_unique<std::wstring>(WideName());
    return m_wideName->c_str();
}

std::wstring CGeomMash::WideName() const
{
    if (m_wideName)
        return *m_wideName;
    const std::string_view utf8 = m_name.View();
    return utf2Wide(utf8.data(), utf8.size());
}

std::wstring CGeomMash::RecordTableName() const
{
    if (!materialTable)
        return L"NoName";
    const wchar_t* text = materialTable->GetName();
    return text ? text : L"";
}

bool CGeomMash::LoadFile(const wchar_t*, const wchar_t*, const wchar_t*, bool)
{
    // A plain mesh has no file format of its own.
    return true;
}

void CGeomMash::SetSectionTexture(const std::shared_ptr<CGenTextureInfo>& texture, int sectionIndex, int channel)
{
    if (CPolySection* section = GetSection(sectionIndex))
        section->SetTexture(texture, channel);
}

void CGeomMash::SetTexture(const std::shared_ptr<CGenTextureInfo>& texture)
{
    for (int i = 0; i < static_cast<int>(sections.size()); ++i)
        SetSectionTexture(texture, i, 0);
}

// Stops at the first section with the id, so a later section with the same id keeps its texture.
// False means that no section matched.
bool CGeomMash::SetSectionTextureById(const std::shared_ptr<CGenTextureInfo>& texture, int sectionId, int channel)
{
    for (CPolySection* section : sections) {
        if (section->id == sectionId) {
            section->SetTexture(texture, channel);
            return true;
        }
    }
    return false;
}

void CGeomMash::ReloadTextures()
{
    CGenTextureManager* textures = universe ? universe->GetTextureManager() : nullptr;
    for (CPolySection* section : sections)
        section->LoadTextures(textures);
}

void CGeomMash::InvalidateTextures()
{
    // Nothing reads the mark this would raise on the colour textures.
}

// Adds to out without emptying it. A texture used by several sections or channels enters the set
// once.
void CGeomMash::CollectTextures(std::set<std::shared_ptr<CGenTextureInfo>>& out)
{
    for (CPolySection* section : sections) {
        for (const auto& material : section->materials) {
            for (const auto& channel : material.second.textures) {
                if (channel.second.texture)
                    out.insert(channel.second.texture);
            }
        }
    }
}

void CGeomMash::CopyBaseTo(CGeomMash& copy) const
{
    // Clear comes first because it resets the scale to 1; run after the assignments below it would
    // lose the copied scale, and a later SetScale would scale the copied vertices from the wrong
    // starting value.
    copy.Clear();
    copy.m_name = m_name;
    copy.m_wideName = m_wideName ? std::make_unique<std::wstring>(*m_wideName) : nullptr;
    copy.center = center;
    copy.halfSize = halfSize;
    copy.radius = radius;
    copy.pickMode = pickMode;
    copy.userValue = userValue;
    copy.texturedColorMode = texturedColorMode;
    copy.selectable = selectable;
    copy.scale = scale;
    copy.sceneId = sceneId;
    copy.materialPath = materialPath;
    copy.geometryPath = geometryPath;
}

std::shared_ptr<CGeomMash> CGeomMash::Clone()
{
    auto copy = std::make_shared<CGeomMash>(universe);
    CopyBaseTo(*copy);
    copy->sections.reserve(sections.size());
    for (CPolySection* section : sections)
        copy->sections.push_back(section->Copy());
    // Assigned directly and not through SetMaterialTable, so no UpdateTransparency runs and the
    // copies stay in the source's order.
    copy->materialTable = materialTable;
    copy->drawFlags = drawFlags;
    // Gathering into a set makes CopyToOwnTexture run once for a texture that several sections
    // share.
    std::set<std::shared_ptr<CGenTextureInfo>> textures;
    copy->CollectTextures(textures);
    for (const auto& texture : textures)
        texture->CopyToOwnTexture();
    copy->ReloadTextures();
    if (copy->m_drawCache)
        copy->m_drawCache->textureKeepAlive.clear();
    return copy;
}

bool CGeomMash::HasTransparency()
{
    // Reads the marks as UpdateTransparency or other code last left them; nothing is worked out
    // from materials here.
    return std::any_of(sections.begin(), sections.end(), [](const CPolySection* s) { return !s->opaque; });
}

void CGeomMash::DrawFaceNormals(CRenderDevice* device)
{
    if (!device)
        return;
    for (CPolySection* section : sections) {
        const bool child = (section->flags & CPolySection::kChild) != 0;
        device->SetColor(child ? 128 : 220, child ? 0 : 220, (section->flags & CPolySection::kSortLast) ? 0 : 255);
        for (int t = 0; t < section->triangleCount; ++t) {
            CVect3D a, b, c, n;
            section->GetTriangleVertices(t, a, b, c);
            section->GetTriangleNormal(t, n);
            const CVect3D centroid{(a.x + b.x + c.x) / 3.0f, (a.y + b.y + c.y) / 3.0f, (a.z + b.z + c.z) / 3.0f};
            device->DrawLine(centroid, Vect3Add(centroid, n));
        }
    }
}

void CGeomMash::DrawNormals(CRenderDevice* device)
{
    if (!device)
        return;
    for (CPolySection* section : sections) {
        const bool child = (section->flags & CPolySection::kChild) != 0;
        device->SetColor(child ? 128 : 0, child ? 0 : 150, (section->flags & CPolySection::kSortLast) ? 0 : 255);
        for (int i = 0; i < section->vertexCount; ++i) {
            const PolyVertex* v = section->GetVertex(i);
            const CVect3D p{v->position[0], v->position[1], v->position[2]};
            device->DrawLine(p, Vect3Add(p, {v->normal[0], v->normal[1], v->normal[2]}));
        }
    }
}

bool CGeomMash::GetTriangleNormal(int triangle, CVect3D& out)
{
    // LocateTriangle rewrites the index to one local to the section, which is what the section's
    // own method expects. The parameter is a copy, so the caller's index stays global.
    CPolySection* section = LocateTriangle(triangle);
    if (!section)
        return false;
    section->GetTriangleNormal(triangle, out);
    return true;
}

bool CGeomMash::GetTriangleVertices(int triangle, CVect3D& a, CVect3D& b, CVect3D& c)
{
    CPolySection* section = LocateTriangle(triangle);
    return section && section->GetTriangleVertices(triangle, a, b, c);
}

// Appends to out, whereas GetSections replaces what its vector held. The order is that of the
// global vertex indices.
void CGeomMash::GetPointPositions(std::vector<CVect3D>& out)
{
    for (CPolySection* section : sections) {
        for (int i = 0; i < section->vertexCount; ++i) {
            const PolyVertex* v = section->GetVertex(i);
            out.push_back({v->position[0], v->position[1], v->position[2]});
        }
    }
}

// Walks the sections, taking each one's count off the index. With 10, 5 and 8 vertices, index 12
// fails against 10, becomes 2, and 2 is below 5, so the answer is section 1. Empty sections are
// passed over, and an index of 23 or more gives -1.
int CGeomMash::FindSectionOfVertex(int vertex)
{
    if (vertex < 0)
        return -1;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (vertex < sections[i]->vertexCount)
            return static_cast<int>(i);
        vertex -= sections[i]->vertexCount;
    }
    return -1;
}

int CGeomMash::FindSectionOfTriangle(int triangle)
{
    if (triangle < 0)
        return -1;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (triangle < sections[i]->triangleCount)
            return static_cast<int>(i);
        triangle -= sections[i]->triangleCount;
    }
    return -1;
}

// Same walk as FindSectionOfTriangle, but the caller's index is changed on the way. When an index
// past the end gives null, the total count has already been taken off it, so it must not be used
// again as a global index.
CPolySection* CGeomMash::LocateTriangle(int& triangle) const
{
    if (triangle < 0)
        return nullptr;
    for (CPolySection* section : sections) {
        if (triangle < section->triangleCount)
            return section;
        triangle -= section->triangleCount;
    }
    return nullptr;
}

CPolySection* CGeomMash::GetSection(int index)
{
    if (index < 0 || index >= static_cast<int>(sections.size()))
        return nullptr;
    return sections[static_cast<std::size_t>(index)];
}

CClassesListEnum<CPolySection*>* CGeomMash::CreateSectionEnum()
{
    // The list is a copy but its pointers are the mesh's own sections, so the enumeration must not
    // be used once those are deleted.
    return new CListEnum<CPolySection*>(std::list<CPolySection*>(sections.begin(), sections.end()));
}

void CGeomMash::GetSections(std::vector<CPolySection*>& out)
{
    out = sections;
}

// Works from vertex positions alone and leaves the boxes stored in the sections untouched, unlike
// UpdateBounds.
void CGeomMash::RecomputeBox()
{
    // The box starts inside out, so the first section with vertices replaces both corners whatever
    // its coordinates.
    CVect3D min{FLT_MAX, FLT_MAX, FLT_MAX}, max{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    bool any = false;
    for (CPolySection* section : sections) {
        if (section->vertexCount <= 0)
            continue;
        CVect3D lo, hi;
        section->ComputeBox(lo, hi);
        min = {std::min(min.x, lo.x), std::min(min.y, lo.y), std::min(min.z, lo.z)};
        max = {std::max(max.x, hi.x), std::max(max.y, hi.y), std::max(max.z, hi.z)};
        any = true;
    }
    // Without a vertex the corners are still at plus and minus FLT_MAX, and the arithmetic below
    // would give a meaningless box; an empty mesh gets zeros instead.
    if (!any) {
        center = {};
        halfSize = {};
        radius = 0.0f;
        return;
    }
    center = {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f, (min.z + max.z) * 0.5f};
    halfSize = {(max.x - min.x) * 0.5f, (max.y - min.y) * 0.5f, (max.z - min.z) * 0.5f};
    // The radius is half the box diagonal, so it reaches the corners: a half size of 1, 2, 2 gives
    // 3.
    radius = Vect3Length(halfSize);
}

// newScale is absolute, not relative to the present scale. The vertices already carry the old
// scale, so they are multiplied by the quotient: going from 2 to 3 multiplies by 1.5.
float CGeomMash::SetScale(const CVect3D& newScale, const CVect3D* centre)
{
    if (std::fabs(newScale.x - scale.x) <= kScaleTolerance && std::fabs(newScale.y - scale.y) <= kScaleTolerance &&
        std::fabs(newScale.z - scale.z) <= kScaleTolerance)
        return radius;
    const CVect3D s{std::max(newScale.x, kMinScale), std::max(newScale.y, kMinScale), std::max(newScale.z, kMinScale)};
    const CVect3D f{AppliedScaleFactor(s.x, scale.x), AppliedScaleFactor(s.y, scale.y),
                    AppliedScaleFactor(s.z, scale.z)};
    // Raising to the minimum can bring the request back to the present scale: asking for 0 at
    // scale 0.004 passes the first test but gives a factor of 1.
    if (f.x == 1.0f && f.y == 1.0f && f.z == 1.0f)
        return radius;
    scale = s;
    const CVect3D c = centre ? *centre : center;
    CVect3D min{FLT_MAX, FLT_MAX, FLT_MAX}, max{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (CPolySection* section : sections)
        section->ScaleAbout(f, c, max, min);
    RecomputeBox();
    return radius;
}

void CGeomMash::Translate(const CVect3D& offset)
{
    // Squared lengths are compared, which spares a square root. Each call is judged alone, so
    // repeated offsets of 0.003 move nothing; a caller with small steps has to add them up first.
    if (Vect3Length2(offset) <= kMinTranslation * kMinTranslation)
        return;
    for (CPolySection* section : sections)
        section->TranslateVertices(offset);
    RecomputeBox();
}

void CGeomMash::Mirror(int axis, const CVect3D* centre)
{
    if (axis < 0 || axis > 2)
        return;
    const CVect3D c = centre ? *centre : center;
    for (CPolySection* section : sections)
        section->MirrorVertices(axis, c);
    // UpdateBounds refreshes the boxes but puts the face normals off, so RebuildSections follows
    // to bring face and vertex normals in line with the mirrored shape.
    UpdateBounds();
    RebuildSections();
}

int CGeomMash::GetTriangleCount(bool all)
{
    int sum = 0;
    for (CPolySection* section : sections)
        sum += section->triangleCount;
    // Integer division drops an odd triangle: 7 gives 3.
    return all ? sum : sum / 2;
}

int CGeomMash::GetVertexCount()
{
    int sum = 0;
    for (CPolySection* section : sections)
        sum += section->vertexCount;
    return sum;
}

void CGeomMash::ImportNffShape(CGeomMash* templateMesh, const wchar_t* nffPath)
{
    // The mesh cannot be its own template, because ApplyTemplateShape deletes this mesh's sections
    // before it reads the template's.
    if (!nffPath || !*nffPath || !templateMesh || templateMesh == this)
        return;
    // Either measure is enough: 500 vertices in two sections are accepted, 500 in a single section
    // are not.
    if (templateMesh->GetVertexCount() < kMinTemplateVertices && templateMesh->sections.size() < 2)
        return;
    // Imported vertices reach a section only through its source-vertex map; a section without
    // one, or a file without vertices, would turn the mesh into zeros, so either leaves the
    // mesh as it is.
    for (const CPolySection* section : templateMesh->sections) {
        if (section->vertexCount > 0 && section->Rare().sourceVertexMap.empty())
            return;
    }
    CNffManager nff;
    if (!nff.Import(nffPath, false) || nff.vertices.empty())
        return;
    std::vector<NffVertexRecord> records;
    records.reserve(nff.vertices.size());
    for (const ImportedVertex& v : nff.vertices)
        records.push_back({{v.x, v.y, v.z}, {v.normalX, v.normalY, v.normalZ}, {v.u, v.v}, v.hasNormal != 0});
    ApplyTemplateShape(*templateMesh, records.data(), static_cast<int>(records.size()));
}

// Runs in a fixed order: remember centre and scale, replace the sections, move the new shape to
// the old centre, then apply the old scale. The template's sections are copied, so the template
// keeps its own.
void CGeomMash::ApplyTemplateShape(const CGeomMash& templateMesh, const NffVertexRecord* records, int recordCount)
{
    // Both are saved here because RecomputeBox and the reset of the scale overwrite them before
    // they are last needed.
    const CVect3D previousCentre = center;
    const CVect3D previousScale = scale;
    DeleteSections();
    // The store points into the vertex arrays just freed.
    collision.reset();
    for (const CPolySection* source : templateMesh.sections) {
        auto* section = new CPolySection();
        section->CopyFromTemplate(*source, records, recordCount);
        sections.push_back(section);
    }
    CVect3D min{FLT_MAX, FLT_MAX, FLT_MAX}, max{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    bool any = false;
    for (CPolySection* section : sections) {
        // An empty section keeps no box, so it makes no geometry block.
        if (section->vertexCount <= 0)
            continue;
        CPolySection::Geometry& g = section->EditGeo();
        section->ComputeBox(g.boxMin, g.boxMax);
        min = {std::min(min.x, g.boxMin.x), std::min(min.y, g.boxMin.y), std::min(min.z, g.boxMin.z)};
        max = {std::max(max.x, g.boxMax.x), std::max(max.y, g.boxMax.y), std::max(max.z, g.boxMax.z)};
        any = true;
    }
    if (any) {
        // The shape keeps the mesh's centre.
        const CVect3D offset{previousCentre.x - (min.x + max.x) * 0.5f, previousCentre.y - (min.y + max.y) * 0.5f,
                             previousCentre.z - (min.z + max.z) * 0.5f};
        // Moves the sections directly, since Translate would drop an offset of 0.004 or less. If
        // the old centre is at 10 and the new shape spans 0 to 4, its middle is 2 and the offset
        // is 8.
        for (CPolySection* section : sections)
            section->TranslateVertices(offset);
    }
    // SetScale with a null centre scales about the mesh's centre, so that must already be the new
    // shape's. When the saved scale is 1, SetScale returns at once and this is the box that
    // remains.
    RecomputeBox();
    // And its scale.
    scale = {1.0f, 1.0f, 1.0f};
    // The new vertices count as unscaled, so the saved scale is applied in full: a saved 2 gives a
    // factor of 2. With the old value left in place SetScale would see no difference and do
    // nothing.
    SetScale(previousScale, nullptr);
}

int CGeomMash::GetMaterialIdOfTriangle(int triangle)
{
    const int index = FindSectionOfTriangle(triangle);
    if (index < 0)
        return -1;
    return sections[static_cast<std::size_t>(index)]->GetMaterialIndex(0);
}

void CGeomMash::SetSectionsBufferFlag(bool keep)
{
    keepBuffers = keep ? 1 : 0;
    for (CPolySection* section : sections)
        section->keepBuffers = keepBuffers;
}

float CGeomMash::SectionOpacity(const CPolySection* section) const
{
    if (!materialTable || !section)
        return 1.0f;
    return materialTable->GetEntryOpacity(section->GetMaterialIndex(0));
}

namespace {

// What the children of one missing parent share in their keys, by the missing parent's id.
struct OrphanFamily {
    float transparency;
    int32_t id;
};
using OrphanFamilies = std::unordered_map<int32_t, OrphanFamily>;

bool IsOrphan(CGeomMash& mesh, const CPolySection* s)
{
    // A child can itself be a parent; what counts is whether some section of the mesh has the id
    // it names.
    return (s->flags & CPolySection::kChild) && !mesh.GetSectionById(s->parentId);
}

float Transparency(const CGeomMash& mesh, const CPolySection* s)
{
    return Orderable(1.0f - mesh.SectionOpacity(s));
}

// Siblings under a missing parent keep their own order among themselves, so the family
// sorts among the others as its most opaque member and its smallest id would.
OrphanFamilies FindOrphanFamilies(CGeomMash& mesh)
{
    OrphanFamilies families;
    for (const CPolySection* s : mesh.sections) {
        GiveBusyTurn();
        if (!IsOrphan(mesh, s))
            continue;
        const float transparency = Transparency(mesh, s);
        // try_emplace leaves an existing entry alone, so the first sibling founds the family and
        // later ones can just lower its two values. Siblings with opacity 0.5 and 0.75 and ids 9
        // and 4 give transparency 0.25 and id 4.
        auto [it, added] = families.try_emplace(s->parentId, OrphanFamily{transparency, s->id});
        if (!added) {
            it->second.transparency = std::min(it->second.transparency, transparency);
            it->second.id = std::min(it->second.id, s->id);
        }
    }
    return families;
}

DrawKey MakeDrawKey(CGeomMash& mesh, const OrphanFamilies& families, const CPolySection* s)
{
    DrawKey key{};
    // The group comes from the section's own flags, not its parent's, so a child marked kSortLate
    // or kSortLast goes to the later group even when its parent is in the first.
    key.group = (s->flags & (CPolySection::kSortLate | CPolySection::kSortLast)) ? 1 : 0;
    const CPolySection* anchor = s;
    if (s->flags & CPolySection::kChild) {
        key.isChild = 1;
        key.parentId = s->parentId;
        key.childDrawOrder = s->drawOrder;
        key.childOrder = Orderable(s->childOrder);
        key.childId = s->id;
        anchor = mesh.GetSectionById(s->parentId);
        if (!anchor) {
            // drawOrder stays 0 for an orphan, so it has no say among orphans; the section's own
            // value still counts through childDrawOrder, within the family.
            key.orphan = 1;
            const auto family = families.find(s->parentId);
            // The fallback serves a section that is not in the mesh's list, as
            // CompareSectionsForDraw may be given; it then stands as a family of one.
            key.transparency = family != families.end() ? family->second.transparency : Transparency(mesh, s);
            key.id = family != families.end() ? family->second.id : s->id;
            return key;
        }
    }
    // For a child the anchor is its direct parent, even when that parent is a child itself; for
    // any other section it is the section.
    key.drawOrder = anchor->drawOrder;
    key.transparency = Transparency(mesh, anchor);
    key.id = anchor->id;
    return key;
}

// std::sort, but a mesh of millions of sections is sorted in runs merged with a turn between:
// at once it takes most of a second.
template <class Item, class Less>
void SortGivingTurns(std::vector<Item>& items, Less less)
{
    constexpr std::size_t kRun = std::size_t{1} << 16;
    const std::size_t n = items.size();
    if (n <= kRun) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    // Positions past the end are cut back to n, so the last run and the last merge may be short.
    const auto at = [&](std::size_t i) { return items.begin() + static_cast<std::ptrdiff_t>(std::min(i, n)); };
    for (std::size_t start = 0; start < n; start += kRun) {
        GiveBusyTurn();
        std::sort(at(start), at(start + kRun), less);
    }
    // Sorted runs are merged in pairs of doubling width. With 200000 items the four runs of up to
    // 65536 become two, then one; a run without a partner waits for a later pass.
    for (std::size_t width = kRun; width < n; width *= 2) {
        for (std::size_t start = 0; start + width < n; start += 2 * width) {
            GiveBusyTurn();
            std::inplace_merge(at(start), at(start + width), at(start + 2 * width), less);
        }
    }
}

} // namespace

// Each call walks all sections to find the orphan families, so this suits a single question;
// UpdateTransparency sorts with prepared keys instead.
bool CGeomMash::CompareSectionsForDraw(const CPolySection* a, const CPolySection* b)
{
    const OrphanFamilies families = FindOrphanFamilies(*this);
    return MakeDrawKey(*this, families, a) < MakeDrawKey(*this, families, b);
}

// Marks the sections first, then puts them in draw order. The reorder changes section indices and
// global vertex and triangle indices, so those taken earlier must be looked up again; lookups by
// id still hold.
void CGeomMash::UpdateTransparency()
{
    if (!autoTransparency)
        return;
    if (!materialTable) {
        for (CPolySection* section : sections)
            section->opaque = 1;
        return;
    }
    // A package's mesh may have millions of sections: each gives a turn.
    for (CPolySection* section : sections) {
        GiveBusyTurn();
        const std::shared_ptr<CGenTextureInfo> colour = section->GetTexture(0, 0);
        const bool transparentTexture = colour && colour->IsTransparent();
        // A transparent texture in the first channel outweighs full material opacity. The sort
        // key, however, uses the material opacity alone.
        section->opaque = (!transparentTexture && SectionOpacity(section) >= 1.0f) ? 1 : 0;
    }
    if (sections.size() < 2)
        return;
    // One key per section, so the sort sees a strict weak ordering whatever the flags.
    const OrphanFamilies families = FindOrphanFamilies(*this);
    // Sections already in order (a package written after its sort) need no key list: with
    // millions of them the list and the merge buffer would cost more than the sections.
    bool inOrder = true;
    DrawKey previous = MakeDrawKey(*this, families, sections[0]);
    for (std::size_t i = 1; i < sections.size() && inOrder; ++i) {
        GiveBusyTurn();
        const DrawKey key = MakeDrawKey(*this, families, sections[i]);
        // Comparing neighbours is enough: the ordering is transitive, so if no key is less than
        // the one before it the whole list is sorted.
        inOrder = !(key < previous);
        previous = key;
    }
    if (inOrder)
        return;
    std::vector<DrawKey> keys;
    keys.reserve(sections.size());
    for (CPolySection* section : sections) {
        GiveBusyTurn();
        keys.push_back(MakeDrawKey(*this, families, section));
    }
    // Positions, not keyed pairs: 4 bytes an entry in the sort and its merge buffer.
    std::vector<uint32_t> order(sections.size());
    // Entry i is the old position of a section and also the index of its key, so sections must not
    // change between building the keys and applying the order.
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<uint32_t>(i);
    SortGivingTurns(order, [&keys](uint32_t x, uint32_t y) { return keys[x] < keys[y]; });
    keys = {};
    // The new order is read from a copy, since writing in place would overwrite pointers still to
    // be moved. Order 2, 0, 1 over A, B, C gives C, A, B.
    const std::vector<CPolySection*> before(sections.begin(), sections.end());
    for (std::size_t i = 0; i < order.size(); ++i)
        sections[i] = before[order[i]];
}

// Looks at drawOrder alone, without regard to parents, groups or opacity; sections with equal
// values may end in either order.
void CGeomMash::SortSections()
{
    std::sort(sections.begin(), sections.end(),
              [](const CPolySection* a, const CPolySection* b) { return a->drawOrder < b->drawOrder; });
}

void CGeomMash::UpdateBounds()
{
    CVect3D min{FLT_MAX, FLT_MAX, FLT_MAX}, max{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    bool any = false;
    for (CPolySection* section : sections) {
        // Drawing and framing need the boxes; only picking and collision the face normals.
        section->UpdateBoundsDeferringFaceNormals();
        // An empty section keeps no box, so it makes no geometry block.
        if (section->vertexCount <= 0)
            continue;
        CPolySection::Geometry& g = section->EditGeo();
        section->ComputeBox(g.boxMin, g.boxMax);
        min = {std::min(min.x, g.boxMin.x), std::min(min.y, g.boxMin.y), std::min(min.z, g.boxMin.z)};
        max = {std::max(max.x, g.boxMax.x), std::max(max.y, g.boxMax.y), std::max(max.z, g.boxMax.z)};
        any = true;
    }
    if (any) {
        center = {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f, (min.z + max.z) * 0.5f};
        halfSize = {(max.x - min.x) * 0.5f, (max.y - min.y) * 0.5f, (max.z - min.z) * 0.5f};
    } else {
        center = {};
        halfSize = {};
    }
    radius = Vect3Length(halfSize);
    // Section visibility was worked out with the old boxes. Zeroed planes say that it has not been
    // computed for any frustum.
    ForgetCachedPlanes();
}

CGeomMash::DrawCache& CGeomMash::TheDrawCache()
{
    if (!m_drawCache)
        m_drawCache = std::make_unique<DrawCache>();
    return *m_drawCache;
}

const float (&CGeomMash::CachedPlanes() const)[6][4]
{
    // A mesh without a draw cache answers with shared zeros, the same as planes never computed, so
    // a const read allocates nothing.
    static const float kNone[6][4] = {};
    return m_drawCache ? m_drawCache->planes : kNone;
}

float (&CGeomMash::CachedPlanes())[6][4]
{
    return TheDrawCache().planes;
}

void CGeomMash::ForgetCachedPlanes()
{
    if (m_drawCache)
        std::memset(m_drawCache->planes, 0, sizeof(m_drawCache->planes));
}

std::map<std::shared_ptr<CGenTextureInfo>, int32_t>& CGeomMash::TextureKeepAlive()
{
    return TheDrawCache().textureKeepAlive;
}

void CGeomMash::RebuildSections()
{
    for (CPolySection* section : sections) {
        section->dirty = 1;
        section->UpdateFaceNormalsAndBounds();
        section->ComputeVertexNormals(section->smoothNormals != 0);
    }
}

void CGeomMash::SetMaterialTable(const std::shared_ptr<CMatTable>& table)
{
    // Tables are compared by pointer, so a change inside the present table goes unnoticed here and
    // needs its own call to UpdateTransparency.
    if (table == materialTable)
        return;
    materialTable = table;
    if (autoTransparency)
        UpdateTransparency();
}

// With duplicate ids the first section in the list at the time of the first lookup is returned,
// and stays the answer while cached. Code that removes a section or changes its id must reset
// sectionById. A miss is not remembered, so looking up an absent id walks the whole list each
// time.
CPolySection* CGeomMash::GetSectionById(int sectionId)
{
    if (sectionById) {
        if (auto it = sectionById->find(sectionId); it != sectionById->end())
            return it->second;
    }
    for (CPolySection* section : sections) {
        if (section->id == sectionId) {
            if (!sectionById) {
                sectionById = std::make_unique<SectionIdCache>();
                sectionById->max_load_factor(1.0f);
            }
            (*sectionById)[sectionId] = section;
            return section;
        }
    }
    return nullptr;
}
