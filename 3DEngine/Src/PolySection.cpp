/*
 * Sizes, copies, edits and measures a section's triangle list and derives its face and vertex
 * normals. Storage is made lazily: readers go through Geo(), which allocates nothing, and writers
 * through EditGeo(). Face normals are a cache over positions and indices: a bounds update may only
 * mark them pending, and the first reader computes them, in groups of four where SSE is available.
 * Translating, mirroring and reversing settle pending normals before they touch the data. Index
 * width follows the size of the vertex array, so vertices are sized before indices are allocated.
 */
#include "PolySection.h"

#include "GenTextureManager.h"
#include "MatTable.h"

#include "ArchiveString.h"
#include "BusyTurn.h"
#include "GenTextureInfo.h"
#include "QzHugePages.h"
#include "QzUnicode.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
// Without this symbol ComputeTriangleNormals hands its whole range to the scalar routine.
#define QZ_SECTION_SSE 1
#endif

namespace {

// Face normals shorter than this are treated as degenerate.
constexpr float kMinFaceNormal2 = 1e-12f;
// GetTriangleNormal and the shared-vertex normals use the coarser limit.
constexpr float kMinNormal2 = 1e-7f;
// Triangle groups of four per task.
constexpr int kNormalGrain = 200;
// Triangles between two looks at the clock in a serial normal pass.
constexpr std::size_t kTrianglesPerTurn = 16384;

const PolyVertex kZeroVertex{};

// Grows a box to take in one point. The box must start either inverted (min at FLT_MAX, max at
// -FLT_MAX) or as a real box to extend.
void Widen(CVect3D& min, CVect3D& max, const float* p)
{
    min.x = std::min(min.x, p[0]);
    min.y = std::min(min.y, p[1]);
    min.z = std::min(min.z, p[2]);
    max.x = std::max(max.x, p[0]);
    max.y = std::max(max.y, p[1]);
    max.z = std::max(max.z, p[2]);
}

// The normal is (p1 - p0) x (p2 - p0), so the corner order decides its facing: (0,0,0), (1,0,0),
// (0,1,0) gives (0,0,1), and swapping two corners gives (0,0,-1).
void ScalarTriangleNormal(const float* points, const int32_t* record, float* out)
{
    const float* p0 = points + 3 * record[0];
    const float* p1 = points + 3 * record[1];
    const float* p2 = points + 3 * record[2];
    const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const float l2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // Written as a negated comparison so that a NaN length also takes the zero branch.
    if (!(l2 >= kMinFaceNormal2)) {
        out[0] = out[1] = out[2] = 0.0f;
        return;
    }
    const float s = 1.0f / std::sqrt(l2);
    out[0] = n[0] * s;
    out[1] = n[1] * s;
    out[2] = n[2] * s;
}

#ifdef QZ_SECTION_SSE
// Four triangles: the 12 points are loaded as whole lanes (the w lane is the next point's x,
// or the spare bytes after the last point) and turned into one register per coordinate.
void FourTriangleNormals(const float* points, const int32_t* records, float* out)
{
    // p[k][t] is corner k of triangle t. Records are four integers apart, and the fourth is
    // stepped over.
    __m128 p[3][4];
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < 3; ++k)
            p[k][t] = _mm_loadu_ps(points + 3 * records[4 * t + k]);
    __m128 x[3], y[3], z[3];
    for (int k = 0; k < 3; ++k) {
        __m128 r0 = p[k][0], r1 = p[k][1], r2 = p[k][2], r3 = p[k][3];
        // Turns four xyz? points into one register per coordinate; the fourth row holds the stray
        // lanes and is dropped.
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        x[k] = r0;
        y[k] = r1;
        z[k] = r2;
    }
    const __m128 e1x = _mm_sub_ps(x[1], x[0]), e1y = _mm_sub_ps(y[1], y[0]), e1z = _mm_sub_ps(z[1], z[0]);
    const __m128 e2x = _mm_sub_ps(x[2], x[0]), e2y = _mm_sub_ps(y[2], y[0]), e2z = _mm_sub_ps(z[2], z[0]);
    __m128 nx = _mm_sub_ps(_mm_mul_ps(e1y, e2z), _mm_mul_ps(e1z, e2y));
    __m128 ny = _mm_sub_ps(_mm_mul_ps(e1z, e2x), _mm_mul_ps(e1x, e2z));
    __m128 nz = _mm_sub_ps(_mm_mul_ps(e1x, e2y), _mm_mul_ps(e1y, e2x));
    const __m128 l2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(nx, nx), _mm_mul_ps(ny, ny)), _mm_mul_ps(nz, nz));
    // One Newton step: r' = 0.5 r (3 - l r r).
    const __m128 r = _mm_rsqrt_ps(l2);
    // The hardware estimate is coarse, and the step pulls it towards the true value: for l = 4 and
    // r = 0.49, 0.5 * 0.49 * (3 - 4 * 0.2401) is about 0.4997, against an exact 0.5.
    const __m128 refined = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.5f), r),
                                      _mm_sub_ps(_mm_set1_ps(3.0f), _mm_mul_ps(_mm_mul_ps(l2, r), r)));
    // The comparison is false for NaN, so such a triangle gets a zero normal here as in the scalar
    // routine.
    const __m128 keep = _mm_cmpge_ps(l2, _mm_set1_ps(kMinFaceNormal2));
    const __m128 s = _mm_and_ps(refined, keep);
    // A zero length makes r infinite and the factor NaN; masking the products, not only the
    // factor, keeps NaN out of the result.
    nx = _mm_and_ps(_mm_mul_ps(nx, s), keep);
    ny = _mm_and_ps(_mm_mul_ps(ny, s), keep);
    nz = _mm_and_ps(_mm_mul_ps(nz, s), keep);
    __m128 w = _mm_setzero_ps();
    // With w zero, this gives one (x, y, z, 0) register per triangle: nx now holds triangle 0 and
    // w holds triangle 3.
    _MM_TRANSPOSE4_PS(nx, ny, nz, w);
    // Triangles 0-2 are stored as 16 bytes whose last float the next store overwrites; the
    // last stays inside this group's 12 floats.
    _mm_storeu_ps(out, nx);
    _mm_storeu_ps(out + 3, ny);
    _mm_storeu_ps(out + 6, nz);
    // Triangle 3 is written as two floats and then one. A full 16-byte store would reach out[12],
    // which belongs to the next group and may be in use by another worker, or lies past the end.
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 9), w);
    _mm_store_ss(out + 11, _mm_movehl_ps(w, w));
}
#endif

} // namespace

CPolySection::CPolySection() = default;

CPolySection::~CPolySection()
{
    ReleaseBuffers();
}

void CPolySection::AllocateIndices(int capacity, bool zeroed)
{
    // The entry width comes from the current vertex array, so that array must already have its
    // final size.
    const std::size_t bytes = static_cast<std::size_t>(capacity) * 3 * IndexSize();
    // A section without triangles holds no block at all.
    if (bytes == 0) {
        if (m_geom)
            m_geom->indices.reset();
        return;
    }
    std::unique_ptr<uint8_t[]>& indices = EditGeo().indices;
    indices.reset(new uint8_t[bytes]);
    // Advised before the first write touches the pages.
    qz::AdviseHugePages(indices.get(), bytes);
    if (zeroed)
        ZeroGivingTurns(indices.get(), bytes);
}

// Order matters: the vertex array is resized first because AllocateIndices derives the entry width
// from it.
bool CPolySection::Allocate(int newVertexCount, int newTriangleCapacity)
{
    if (newVertexCount < 0 || newTriangleCapacity < 0)
        return false;
    // A request for zero vertices must still shrink an existing array, but it does not create a
    // block just to hold nothing.
    if (newVertexCount > 0 || m_geom)
        EditGeo().vertices.resize(static_cast<std::size_t>(newVertexCount));
    triangleCapacity = newTriangleCapacity;
    if (m_geom)
        m_geom->faceNormals.reset();
    if (newTriangleCapacity > 0)
        MadeFaceNormals().resize(static_cast<std::size_t>(newTriangleCapacity) * 3);
    // The counts below become 0, so no triangle is left whose normal could be pending.
    m_faceNormalsPending = 0;
    AllocateIndices(newTriangleCapacity);
    vertexCount = 0;
    triangleCount = 0;
    tag = -1;
    if (m_rare)
        m_rare->properties.clear();
    return true;
}

const CPolySection::Geometry& CPolySection::NoGeometry()
{
    static const Geometry none;
    return none;
}

PolyVertex* CPolySection::VerticesToEdit()
{
    return vertexCount > 0 ? EditGeo().vertices.data() : nullptr;
}

const CPolySection::RareMembers& CPolySection::Rare() const
{
    static const RareMembers none;
    return m_rare ? *m_rare : none;
}

CPolySection::RareMembers& CPolySection::EditRare()
{
    if (!m_rare)
        m_rare = std::make_unique<RareMembers>();
    return *m_rare;
}

// The caller owns the returned section. m_draw is not copied, so the copy starts without device
// buffers.
CPolySection* CPolySection::Copy() const
{
    auto* copy = new CPolySection();
    copy->opaque = opaque;
    copy->vertexCount = vertexCount;
    copy->triangleCount = triangleCount;
    copy->triangleCapacity = triangleCapacity;
    copy->tag = tag;
    copy->materials = materials;
    copy->materialTable = materialTable;
    copy->flags = flags;
    copy->smoothNormals = smoothNormals;
    copy->id = id;
    copy->collidable = collidable;
    copy->parentId = parentId;
    copy->childOrder = childOrder;
    copy->drawOrder = drawOrder;
    copy->auxFlags = auxFlags;
    copy->keepBuffers = keepBuffers;
    copy->wantsTangents = wantsTangents;
    copy->materialTableName = materialTableName;
    // The import map, the vertex colours and the processed texture stay with the original.
    if (m_rare && (!m_rare->properties.empty() || !m_rare->hiddenTriangles.empty())) {
        RareMembers& rare = copy->EditRare();
        rare.properties = m_rare->properties;
        rare.hiddenTriangles = m_rare->hiddenTriangles;
    }
    // The boxes and the shared vertices stay with the original.
    const Geometry& g = Geo();
    if (m_geom) {
        Geometry& to = copy->EditGeo();
        to.cullMin = g.cullMin;
        to.cullMax = g.cullMax;
        to.vertices = g.vertices;
        // Pending normals stay pending: the copy's geometry gives the same ones.
        if (g.faceNormals)
            to.faceNormals = std::make_unique<AlignedArray<float>>(*g.faceNormals);
    }
    copy->m_faceNormalsPending = m_faceNormalsPending;
    // Comes after the vertices are copied, so both sections use the same index width. Zeroing
    // matters because only the used entries are copied: with capacity 10, 6 triangles and 2-byte
    // indices, 60 bytes are allocated and 36 copied.
    copy->AllocateIndices(triangleCapacity);
    if (g.indices)
        std::memcpy(copy->EditGeo().indices.get(), g.indices.get(),
                    static_cast<std::size_t>(triangleCount) * 3 * IndexSize());
    const auto arraySize = g.vertices.size();
    if (g.vertexMarks) {
        ZeroedArray<uint8_t>& marks = copy->EditGeo().vertexMarks;
        marks = ZeroedArray<uint8_t>(arraySize);
        // The smaller size bounds the copy on both sides: a short source is not read past its end,
        // and a long one does not overrun the new array.
        std::memcpy(marks.get(), g.vertexMarks.get(), std::min(arraySize, g.vertexMarks.size()));
    }
    if (g.vertexValues) {
        ZeroedArray<int32_t>& values = copy->EditGeo().vertexValues;
        values = ZeroedArray<int32_t>(arraySize);
        std::memcpy(values.get(), g.vertexValues.get(), std::min(arraySize, g.vertexValues.size()) * sizeof(int32_t));
    }
    return copy;
}

const PolyVertex* CPolySection::GetVertex(int i) const
{
    // The limit is vertexCount, not the array's size, so entries allocated but not yet counted are
    // out of range too.
    if (i < 0 || i >= vertexCount)
        return &kZeroVertex;
    return &Geo().vertices[static_cast<std::size_t>(i)];
}

bool CPolySection::GetTriangleVertices(int t, CVect3D& a, CVect3D& b, CVect3D& c) const
{
    if (t < 0 || t >= triangleCount)
        return false;
    const std::size_t base = static_cast<std::size_t>(t) * 3;
    // An index past the vertices yields the zero vertex instead of a failure, so the result can be
    // true with a corner at the origin. A 32-bit index too large for int turns negative in the
    // cast and is caught the same way.
    a = PositionOf(*GetVertex(static_cast<int>(GetIndex(base))));
    b = PositionOf(*GetVertex(static_cast<int>(GetIndex(base + 1))));
    c = PositionOf(*GetVertex(static_cast<int>(GetIndex(base + 2))));
    return true;
}

// Works from the positions directly, so it neither needs nor settles the cached face normals.
void CPolySection::GetTriangleNormal(int t, CVect3D& out) const
{
    CVect3D a, b, c;
    out = {};
    if (!GetTriangleVertices(t, a, b, c))
        return;
    CVect3D n = Vect3Cross(Vect3Sub(b, a), Vect3Sub(c, a));
    const float l2 = Vect3Length2(n);
    // The limit applies to the squared cross product. A right triangle with legs of 0.01 gives
    // 1e-4 squared, or 1e-8, and is answered with zero here, although the face normal pass, with
    // its limit of 1e-12, still gives it a unit normal.
    if (!(l2 > kMinNormal2))
        return;
    Vect3Scale(n, 1.0f / std::sqrt(l2));
    out = n;
}

MaterialSlot& CPolySection::GetMaterialSlot(int materialId)
{
    return materials[materialId];
}

// Goes through GetMaterialSlot, so asking for an unknown id adds a default slot to materials.
std::string CPolySection::GetShaderName(int materialId)
{
    return GetMaterialSlot(materialId).ShaderName();
}

std::string CPolySection::GetProgramName(int materialId)
{
    return GetMaterialSlot(materialId).ProgramName();
}

int CPolySection::GetMaterialIndex(int materialId) const
{
    auto it = materials.find(materialId);
    // An existing slot may hold 0 as well, so the answer does not tell a missing material from
    // index 0.
    return it == materials.end() ? 0 : it->second.materialIndex;
}

std::shared_ptr<CGenTextureInfo> CPolySection::GetTexture(int channel, int materialId) const
{
    auto material = materials.find(materialId);
    if (material == materials.end())
        return nullptr;
    auto slot = material->second.textures.find(channel);
    return slot == material->second.textures.end() ? nullptr : slot->second.texture;
}

void CPolySection::SetTexture(const std::shared_ptr<CGenTextureInfo>& texture, int channel)
{
    TextureSlot& slot = GetMaterialSlot(0).textures[channel];
    slot.texture = texture;
    // The name has to follow the texture because LoadTextures fetches by name; a null texture
    // clears it.
    slot.fileName = texture ? texture->GetFileNameUtf8() : std::string_view();
}

void CPolySection::LoadTextures(CGenTextureManager* textures)
{
    if (!textures)
        return;
    for (auto& material : materials) {
        // The result replaces whatever texture the channel held before.
        for (auto& channel : material.second.textures)
            channel.second.texture = textures->LoadTexture(qz::PathToWide(channel.second.fileName.str()).c_str());
    }
}

void CPolySection::SetMaterialTable(const std::shared_ptr<CMatTable>& table)
{
    materialTable = table;
    const wchar_t* name = table ? table->GetName() : nullptr;
    // A null table and a table without a name both leave the stored name empty.
    materialTableName = name ? name : L"";
}

// Without vertices the box stays inverted, min above max, which still works as a starting point
// for widening.
void CPolySection::ComputeBox(CVect3D& min, CVect3D& max) const
{
    min = {FLT_MAX, FLT_MAX, FLT_MAX};
    max = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    const AlignedArray<PolyVertex>& vertices = Geo().vertices;
    for (int i = 0; i < vertexCount; ++i)
        Widen(min, max, vertices[static_cast<std::size_t>(i)].position);
}

void CPolySection::TranslateVertices(const CVect3D& offset, CVect3D* runningMax, CVect3D* runningMin)
{
    // Moving does not turn the faces, so normals taken from the unmoved positions stay valid;
    // computing them later would use coordinates rounded by the addition. The cull box keeps its
    // old values until a bounds update.
    ComputePendingFaceNormals();
    PolyVertex* vertices = VerticesToEdit();
    for (int i = 0; i < vertexCount; ++i) {
        float* p = vertices[i].position;
        p[0] += offset.x;
        p[1] += offset.y;
        p[2] += offset.z;
        // The running box is widened only when both corners are given; one alone is ignored.
        if (runningMax && runningMin)
            Widen(*runningMin, *runningMax, p);
    }
    dirty = 1;
}

void CPolySection::ScaleAbout(const CVect3D& f, const CVect3D& c, CVect3D& runningMax, CVect3D& runningMin)
{
    // A zero factor would divide the normals by zero, and a negative one would mirror the section
    // without reversing its winding. Refusal leaves the section and the running box untouched.
    if (f.x <= 0.0f || f.y <= 0.0f || f.z <= 0.0f)
        return;
    PolyVertex* vertices = VerticesToEdit();
    for (int i = 0; i < vertexCount; ++i) {
        PolyVertex& v = vertices[i];
        v.position[0] = c.x + (v.position[0] - c.x) * f.x;
        v.position[1] = c.y + (v.position[1] - c.y) * f.y;
        v.position[2] = c.z + (v.position[2] - c.z) * f.z;
        Widen(runningMin, runningMax, v.position);
        const CVect3D n{v.normal[0], v.normal[1], v.normal[2]};
        const float length = Vect3Length(n);
        // A zero normal has no direction to correct; the position has already been scaled by now.
        if (length == 0.0f)
            continue;
        // Normals take the inverse factors to stay perpendicular. With factor (2,1,1), the surface
        // direction (1,-1,0) becomes (2,-1,0) and the normal (1,1,0) becomes (0.5,1,0), whose dot
        // product is still 0.
        CVect3D m{n.x / f.x, n.y / f.y, n.z / f.z};
        const float scaled = Vect3Length(m);
        if (scaled > 0.0f)
            Vect3Scale(m, length / scaled);
        v.normal[0] = m.x;
        v.normal[1] = m.y;
        v.normal[2] = m.z;
    }
    dirty = 1;
    // Pending normals need no settling before the scaling, as they are made anew here from the
    // scaled positions.
    UpdateFaceNormalsAndBounds();
}

void CPolySection::MirrorVertices(int axis, const CVect3D& centre)
{
    if (axis < 0 || axis > 2)
        return;
    ComputePendingFaceNormals();
    const float c = axis == 0 ? centre.x : axis == 1 ? centre.y : centre.z;
    PolyVertex* vertices = VerticesToEdit();
    for (int i = 0; i < vertexCount; ++i) {
        PolyVertex& v = vertices[i];
        // Reflects about the plane through c: with c = 2, a coordinate of 5 becomes 2 - (5 - 2) =
        // -1.
        v.position[axis] = c - (v.position[axis] - c);
        v.normal[axis] = -v.normal[axis];
    }
    // Reflection alone turns the triangles inside out. Reversing the corner order makes their
    // cross products agree again with vertex normals negated on this axis.
    ReverseWinding();
}

void CPolySection::ReverseWinding()
{
    // Settled before the swap, because the corner order decides the sign. After a call from
    // MirrorVertices nothing is pending any more, so the mirrored positions are not used. The
    // cached normals keep their earlier facing until the next update.
    ComputePendingFaceNormals();
    for (int t = 0; t < triangleCount; ++t) {
        const std::size_t base = static_cast<std::size_t>(t) * 3;
        const uint32_t first = GetIndex(base);
        SetIndex(base, GetIndex(base + 2));
        SetIndex(base + 2, first);
    }
    dirty = 1;
}

void CPolySection::UpdateFaceNormalsAndBounds()
{
    if (triangleCount <= 0 || vertexCount <= 0)
        return;
    // Marks the normals pending, and the next call clears that mark at once by computing them.
    UpdateBoundsDeferringFaceNormals();
    ComputeFaceNormals();
}

void CPolySection::UpdateBoundsDeferringFaceNormals()
{
    if (triangleCount <= 0 || vertexCount <= 0)
        return;
    CVect3D min, max;
    // The box covers the vertices up to vertexCount, whether or not a triangle uses them.
    ComputeBox(min, max);
    Geometry& g = EditGeo();
    g.cullMin = {min.x, min.y, min.z, 0.0f};
    g.cullMax = {max.x, max.y, max.z, 0.0f};
    boundsValid = 1;
    m_faceNormalsPending = 1;
}

AlignedArray<float>& CPolySection::MadeFaceNormals() const
{
    // Derived data, like the pending flag: the block may be made for it.
    if (!m_geom)
        m_geom = std::make_unique<Geometry>();
    std::unique_ptr<AlignedArray<float>>& normals = m_geom->faceNormals;
    if (!normals)
        normals = std::make_unique<AlignedArray<float>>();
    return *normals;
}

const AlignedArray<float>& CPolySection::FaceNormals() const
{
    // Must run before Geo() is read: computing may create the geometry block, and a reference
    // taken earlier would still point at the shared empty one.
    ComputePendingFaceNormals();
    static const AlignedArray<float> none;
    const std::unique_ptr<AlignedArray<float>>& normals = Geo().faceNormals;
    return normals ? *normals : none;
}

void CPolySection::ComputeFaceNormals() const
{
    // Cleared before the early return, so a section without triangles counts as settled and is not
    // tried again by later readers.
    m_faceNormalsPending = 0;
    // Sized for the whole capacity, not just the triangles in use, so the array can be longer than
    // three floats per counted triangle.
    if (IndexCapacity() > 0 && MadeFaceNormals().size() < IndexCapacity())
        MadeFaceNormals().resize(IndexCapacity());
    if (triangleCount <= 0 || vertexCount <= 0)
        return;
    const auto points = static_cast<std::size_t>(vertexCount);
    // One spare float so the lane load of the last point stays inside the block.
    AlignedArray<float> scratch;
    // Positions are packed from 32-byte vertices to the 12-byte stride the normal routines expect.
    // With 8 points the block has 25 floats, and the four-float load of the last point reads
    // floats 21 to 24.
    scratch.resize_for_overwrite(points * 3 + 1);
    scratch[points * 3] = 0.0f;
    const AlignedArray<PolyVertex>& vertices = Geo().vertices;
    for (std::size_t i = 0; i < points; ++i)
        std::memcpy(&scratch[3 * i], vertices[i].position, 3 * sizeof(float));
    const auto triangles = static_cast<std::size_t>(triangleCount);
    AlignedArray<int32_t> records;
    records.resize_for_overwrite(triangles * 4);
    // Generic over the entry type, so the index width is tested once and not for each triangle.
    // The tasks need no locking because triangle t writes only record t.
    auto fill = [&](const auto* entries) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, triangles, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t t = r.begin(); t != r.end(); ++t) {
                uint32_t i[3] = {entries[3 * t], entries[3 * t + 1], entries[3 * t + 2]};
                // A triangle naming a vertex past the array becomes degenerate: zero normal.
                if (i[0] >= points || i[1] >= points || i[2] >= points)
                    i[0] = i[1] = i[2] = 0;
                int32_t* record = &records[4 * t];
                record[0] = static_cast<int32_t>(i[0]);
                record[1] = static_cast<int32_t>(i[1]);
                record[2] = static_cast<int32_t>(i[2]);
                record[3] = 1;
            }
        });
    };
    if (HasWideIndices())
        fill(Indices32());
    else
        fill(Indices16());
    AlignedArray<float>& normals = MadeFaceNormals();
    // Covers a triangle count above the capacity, for which the resize at the top is too small.
    if (normals.size() < triangles * 3)
        normals.resize(triangles * 3);
    ComputeTriangleNormals(scratch.data(), records.data(), normals.data(), triangleCount);
}

void CPolySection::ComputeTriangleNormalsScalar(const float* points, const int32_t* records, float* normals, int count)
{
    for (int t = 0; t < count; ++t)
        ScalarTriangleNormal(points, records + 4 * t, normals + 3 * t);
}

void CPolySection::ComputeTriangleNormals(const float* points, const int32_t* records, float* normals, int count)
{
    if (count <= 0)
        return;
    int done = 0;
#ifdef QZ_SECTION_SSE
    // With 10 triangles, 2 groups cover the first 8, and the scalar call takes the last 2,
    // starting at records + 32 and normals + 24.
    const int groups = count / 4;
    if (groups > 0) {
        // Groups can run in parallel because group g writes only its own 12 floats from normals +
        // 12 * g.
        tbb::parallel_for(
            tbb::blocked_range<int>(0, groups, kNormalGrain),
            [=](const tbb::blocked_range<int>& range) {
                for (int g = range.begin(); g != range.end(); ++g)
                    FourTriangleNormals(points, records + 16 * g, normals + 12 * g);
            },
            tbb::auto_partitioner());
    }
    done = groups * 4;
#endif
    // Finishes the one to three triangles left over, or the whole range when there is no SSE path.
    ComputeTriangleNormalsScalar(points, records + 4 * done, normals + 3 * done, count - done);
}

// Adds the unit face normals at each vertex, so a large triangle weighs no more than a small one.
// With smoothing, the sums are normalised and then shared between vertices at the same position.
void CPolySection::ComputeVertexNormals(bool smooth)
{
    const AlignedArray<float>& faceNormals = FaceNormals();
    const auto points = static_cast<std::size_t>(std::max(vertexCount, 0));
    PolyVertex* vertices = VerticesToEdit();
    for (std::size_t i = 0; i < points; ++i)
        std::memset(vertices[i].normal, 0, sizeof(vertices[i].normal));
    const auto triangles = static_cast<std::size_t>(std::max(triangleCount, 0));
    auto accumulate = [&](const auto* entries) {
        // Runs serially because triangles share vertices, and two workers adding to the same
        // normal would lose updates.
        for (std::size_t t = 0; t < triangles; ++t) {
            // Millions of triangles take a good part of a second.
            if (t % kTrianglesPerTurn == 0)
                GiveBusyTurn();
            const float* n = &faceNormals[3 * t];
            for (std::size_t k = 0; k < 3; ++k) {
                const uint32_t v = entries[3 * t + k];
                if (v >= points)
                    continue;
                float* out = vertices[v].normal;
                out[0] += n[0];
                out[1] += n[1];
                out[2] += n[2];
            }
        }
    };
    // FaceNormals may answer with an empty array; the vertex normals then stay zero instead of
    // reading past its end.
    if (faceNormals.size() >= triangles * 3 && triangles > 0) {
        if (HasWideIndices())
            accumulate(Indices32());
        else
            accumulate(Indices16());
    }
    // The plain sums remain: a vertex used by one triangle has that triangle's unit normal, while
    // a shared one may be longer than 1.
    if (!smooth)
        return;
    // Each vertex on its own: safe to spread over the workers.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points, 8192), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            float* n = vertices[i].normal;
            const float l2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
            // Opposite faces can cancel, as (0,0,1) and (0,0,-1) do. The factor 0 then leaves a
            // zero normal instead of dividing by zero.
            const float s = l2 < kMinFaceNormal2 ? 0.0f : 1.0f / std::sqrt(l2);
            n[0] *= s;
            n[1] *= s;
            n[2] *= s;
        }
    });
    // Has to follow the normalising pass, so that each vertex of a run enters the sum with the
    // same weight however many triangles touch it. It stays serial because one entry writes the
    // normals of other vertices.
    const CSharedVertexTable& sharedVertices = Geo().sharedVertices;
    for (const CSharedVertexTable::Entry& entry : sharedVertices.Entries()) {
        if (entry.vertex < 0 || static_cast<std::size_t>(entry.vertex) >= points)
            continue;
        const CSharedVertexTable::Run others = sharedVertices.Others(entry);
        float sum[3];
        std::memcpy(sum, vertices[static_cast<std::size_t>(entry.vertex)].normal, sizeof(sum));
        for (int other : others) {
            if (other < 0 || static_cast<std::size_t>(other) >= points)
                continue;
            const float* n = vertices[static_cast<std::size_t>(other)].normal;
            sum[0] += n[0];
            sum[1] += n[1];
            sum[2] += n[2];
        }
        // For (1,0,0) and (0,1,0) the sum is (1,1,0) with squared length 2, and both vertices
        // receive about (0.707, 0.707, 0). Normals that cancel leave the whole run at zero.
        const float l2 = sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2];
        const float s = l2 > kMinNormal2 ? 1.0f / std::sqrt(l2) : 0.0f;
        for (float& c : sum)
            c *= s;
        // Written only after the run has been read. If another member's entry names the same run,
        // its normals already agree and keep their direction.
        std::memcpy(vertices[static_cast<std::size_t>(entry.vertex)].normal, sum, sizeof(sum));
        for (int other : others) {
            if (other >= 0 && static_cast<std::size_t>(other) < points)
                std::memcpy(vertices[static_cast<std::size_t>(other)].normal, sum, sizeof(sum));
        }
    }
}

// Besides the flag, a slot with counterClockwise 0 that spans the whole list, first triangle 0 and
// count -1, makes a section two-sided, but only beside another material. A slot over part of the
// list does not count.
bool CPolySection::IsTwoSided() const
{
    if (flags & kTwoSided)
        return true;
    if (materials.size() < 2)
        return false;
    for (const auto& material : materials) {
        const MaterialSlot& slot = material.second;
        if (slot.counterClockwise == 0 && slot.firstTriangle == 0 && slot.triangleCount == -1)
            return true;
    }
    return false;
}

void CPolySection::CopyFromTemplate(const CPolySection& source, const NffVertexRecord* records, int recordCount)
{
    const int count = std::max(source.vertexCount, 0);
    // Settled while the old positions and triangle count are still in place.
    ComputePendingFaceNormals();
    if (count > 0 || m_geom) {
        AlignedArray<PolyVertex>& vertices = EditGeo().vertices;
        // Clearing first keeps old vertices from surviving in the entries that a bare resize would
        // retain.
        vertices.clear();
        vertices.resize(static_cast<std::size_t>(count));
    }
    triangleCount = 0;
    vertexCount = count;
    smoothNormals = source.smoothNormals;
    const std::vector<int32_t>& map = source.Rare().sourceVertexMap;
    if (!map.empty() && records && recordCount > 0) {
        auto place = [&](int vertex, int record) {
            // Rejects the -1 of an unmapped vertex as well as bad indices on either side; a vertex
            // that is not placed stays zero.
            if (vertex < 0 || vertex >= count || record < 0 || record >= recordCount)
                return;
            const NffVertexRecord& r = records[record];
            PolyVertex& v = EditGeo().vertices[static_cast<std::size_t>(vertex)];
            std::memcpy(v.position, r.position, sizeof(v.position));
            if (r.hasNormal)
                std::memcpy(v.normal, r.normal, sizeof(v.normal));
            else
                std::memset(v.normal, 0, sizeof(v.normal));
            std::memcpy(v.uv, r.uv, sizeof(v.uv));
        };
        // Smooth shapes map records to vertices; faceted ones map vertices to records. A map
        // shorter than the records or vertices covers only its own entries.
        const int mapped = static_cast<int>(std::min<std::size_t>(map.size(), INT32_MAX));
        // With the map {2, 0, -1}, a smooth section puts record 0 into vertex 2 and record 1 into
        // vertex 0, and drops record 2. A faceted one fills vertex 0 from record 2 and vertex 1
        // from record 0, and leaves vertex 2 zero. In the smooth case the last record mapped to a
        // vertex wins.
        if (smoothNormals) {
            for (int r = 0; r < std::min(recordCount, mapped); ++r) {
                if (map[static_cast<std::size_t>(r)] != -1)
                    place(map[static_cast<std::size_t>(r)], r);
            }
        } else {
            for (int v = 0; v < std::min(count, mapped); ++v)
                place(v, map[static_cast<std::size_t>(v)]);
        }
    }
    // Clears this section's own map; the template keeps its map for further copies.
    if (m_rare)
        m_rare->sourceVertexMap.clear();
    dirty = 1;
}

bool CPolySection::WritePositions(ArchiveStreams& archive) const
{
    BasicQzStream* out = archive.output;
    bool ok = WriteValue(out, vertexCount);
    const AlignedArray<PolyVertex>& vertices = Geo().vertices;
    for (int i = 0; i < vertexCount; ++i)
        ok = WriteBytes(out, vertices[static_cast<std::size_t>(i)].position, 12) && ok;
    return ok;
}

bool CPolySection::ReadPositions(ArchiveStreams& archive)
{
    int32_t count = 0;
    // The stored count must equal the section's own; a mismatch is refused without marking the
    // archive as failed.
    if (!ReadValue(archive, count) || count != vertexCount)
        return false;
    // Checked before the buffer is allocated, and by division so that the product cannot overflow:
    // with 100 bytes left, 100 / 12 = 8, so a count of 9 fails.
    if (archive.input->BytesLeft() / 12 < count) {
        archive.failed = true;
        return false;
    }
    // Read whole before any position changes, so a cut record leaves the section as it was.
    std::vector<float> positions(static_cast<std::size_t>(count) * 3);
    if (!ReadBytes(archive, positions.data(), positions.size() * sizeof(float)))
        return false;
    // Placed after the last possible failure and before the first overwrite, so pending normals
    // come from the old positions.
    ComputePendingFaceNormals();
    PolyVertex* vertices = VerticesToEdit();
    for (int i = 0; i < vertexCount; ++i)
        std::memcpy(vertices[i].position, &positions[3 * static_cast<std::size_t>(i)], 12);
    dirty = 1;
    return true;
}
