// A section on the GPU: its buffers, their layout, the triangle range of one material, the
// textures of a material's channels, and the view test run before a frame's first pass.
#include "PolySection.h"

#include "RenderState.h"

#include "GenTextureInfo.h"
#include "RenderDevice.h"

#include "QzPhaseTimes.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Makes a section's vertex, index, colour and tangent buffers when they are first needed and
// issues the draw of one material's triangle range. Draw drives the rest: it drops buffers of
// another device, brings the bounds up to date, uploads what is missing, adds tangents if wanted,
// then cuts the material's range to the triangles held. The GPU side lives in a DrawState made on
// first use, and a set dirty flag makes the next upload rebuild it. The view test reads only the
// CPU geometry, so it needs no buffers. Texture binding is a separate call that walks the
// material's channels.
constexpr int kStaticUsage = 0;
constexpr int kColourStride = 16;
constexpr int kTangentStride = 24;
// Smallest uv determinant (twice the triangle's signed uv area) that BuildTangentBuffer will
// divide by.
constexpr float kDegenerateUv = 1e-10f;
// Compared with a squared length, so the shortest vector that keeps a direction is 1e-6 long.
constexpr float kZeroLength2 = 1e-12f;

void AddScaled(float* out, const CVect3D& a, float sa, const CVect3D& b, float sb)
{
    out[0] += a.x * sa + b.x * sb;
    out[1] += a.y * sa + b.y * sb;
    out[2] += a.z * sa + b.z * sb;
}

// In place; zero for a vector too short (or not finite) to have a direction.
void Normalise(float* v)
{
    const float length2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // Written as a negated >= so that NaN, which fails every comparison, also ends up as zero.
    if (!(length2 >= kZeroLength2) || !std::isfinite(length2)) {
        v[0] = v[1] = v[2] = 0.0f;
        return;
    }
    const float inverse = 1.0f / std::sqrt(length2);
    v[0] *= inverse;
    v[1] *= inverse;
    v[2] *= inverse;
}

// a x + b y + c z + d of each plane at p.
void PlaneDistances(const float (&planes)[CRenderState::kPlaneCount][4], const CVect3D& p, float out[6])
{
    const CVect4D h = MakeHomogeneous(p);
    for (int i = 0; i < 6; ++i)
        out[i] = planes[i][0] * h.x + planes[i][1] * h.y + planes[i][2] * h.z + planes[i][3] * h.w;
}

} // namespace

// Hidden numbers outside 0..triangleCount-1 are not subtracted: with 10 triangles and 2, 7 and 40
// hidden, the answer is 8. The index upload and the range cut in Draw both use this count, so they
// must keep agreeing on it.
int CPolySection::DrawnTriangleCount() const
{
    int hidden = 0;
    for (int t : Rare().hiddenTriangles)
        if (t >= 0 && t < triangleCount)
            ++hidden;
    return std::max(0, triangleCount - hidden);
}

// Creates the state on demand, so a section that is never drawn carries none. Code that uses
// m_draw directly relies on this having run before it.
CPolySection::DrawState& CPolySection::Drawn()
{
    if (!m_draw)
        m_draw = std::make_unique<DrawState>();
    return *m_draw;
}

namespace {
// Lets the const accessors below return a reference without creating a DrawState.
const GlName kNoBuffer;
} // namespace

const GlName& CPolySection::VertexBuffer() const { return m_draw ? m_draw->vertexBuffer : kNoBuffer; }
const GlName& CPolySection::IndexBuffer() const { return m_draw ? m_draw->indexBuffer : kNoBuffer; }
const GlName& CPolySection::TangentBuffer() const { return m_draw ? m_draw->tangentBuffer : kNoBuffer; }
const GlName& CPolySection::ColorBuffer() const { return m_draw ? m_draw->colorBuffer : kNoBuffer; }

// The DrawState itself stays, and so do the packed indices and their valid flag. A caller whose
// indices have changed must clear that flag itself, as UploadBuffers does.
void CPolySection::ReleaseBuffers()
{
    if (m_draw) {
        m_draw->vertexBuffer.Reset();
        m_draw->tangentBuffer.Reset();
        m_draw->colorBuffer.Reset();
        m_draw->indexBuffer.Reset();
    }
    dirty = 0;
}

// Depends on the colour flag and on whether a tangent buffer exists, so it has to run again when
// that buffer appears. The first number of each entry is a place in the buffer list that Draw
// fills: 0 for the vertices, 1 for colours or tangents.
void CPolySection::BuildVertexFormat()
{
    VertexFormat& vertexFormat = Drawn().vertexFormat;
    const GlName& tangentBuffer = m_draw->tangentBuffer;
    vertexFormat.clear();
    vertexFormat.push_back({0, 3, 0});
    vertexFormat.push_back({0, 3, 3});
    vertexFormat.push_back({0, 2, 5});
    // Colours and tangents compete for place 1 and colours win. Draw makes the same choice, and
    // the two must change together.
    if (flags & kVertexColors) {
        vertexFormat.push_back({1, 4, 10});
    } else if (tangentBuffer) {
        vertexFormat.push_back({1, 3, 6});
        vertexFormat.push_back({1, 3, 7});
    }
}

void CPolySection::UploadBuffers(CRenderDevice* device, bool enabled)
{
    // Recorded before the early return as well. Draw compares it with its own device to decide
    // whether the buffers can be kept, and the call makes sure m_draw exists for everything below.
    Drawn().bufferDevice = DeviceRef(device);
    if (!enabled || !device) {
        ReleaseBuffers();
        return;
    }
    if (dirty) {
        ReleaseBuffers();
        // Changed vertex data may come with changed indices (a mirror reverses the winding).
        m_draw->drawIndicesValid = false;
    }
    GlName& vertexBuffer = m_draw->vertexBuffer;
    GlName& indexBuffer = m_draw->indexBuffer;
    GlName& colorBuffer = m_draw->colorBuffer;
    const AlignedArray<PolyVertex>& vertices = Geo().vertices;
    const int usedVertices = std::min(vertexCount, static_cast<int>(vertices.size()));
    // Has to be taken before the buffers are made, since afterwards both names are set and the
    // upload phase would not be marked.
    const bool uploading = !vertexBuffer || !indexBuffer;
    if (!vertexBuffer) {
        vertexBuffer = OwnVertexBuffer(
            device, device->CreateMeshVertexBuffer(vertices.data(), std::max(0, usedVertices), 1, kStaticUsage));
        BuildVertexFormat();
    }
    if (!indexBuffer) {
        // Comes before GetDrawIndices because it reorders the index array; the packed copy and the
        // material ranges would otherwise describe different orders.
        GroupTrianglesByMaterial();
        const uint8_t* entries = GetDrawIndices();
        const int count = DrawnTriangleCount() * 3;
        const int name =
            HasWideIndices()
                ? device->CreateIndexBuffer32(reinterpret_cast<const uint32_t*>(entries), count, kStaticUsage)
                : device->CreateIndexBuffer16(reinterpret_cast<const uint16_t*>(entries), count, kStaticUsage);
        indexBuffer = OwnIndexBuffer(device, name);
    }
    // Fewer colours than vertices would let the draw read past the buffer.
    if ((flags & kVertexColors) && !colorBuffer && usedVertices > 0 &&
        Rare().vertexColors.size() >= static_cast<std::size_t>(usedVertices))
        colorBuffer = OwnVertexBuffer(device, device->CreateVertexBuffer(Rare().vertexColors.data(),
                                                                         static_cast<int>(Rare().vertexColors.size()),
                                                                         kColourStride, kStaticUsage));
    if (uploading && qz::PhaseReportArmed())
        qz::MarkPhase(qz::Phase::Upload);
}

// For each triangle, solves how position changes along u and along v, adds both vectors to its
// three corners and normalises the sums at the end, so shared vertices get a blend. Does nothing
// if the buffer exists already.
void CPolySection::BuildTangentBuffer(CRenderDevice* device)
{
    if ((m_draw && m_draw->tangentBuffer) || !device)
        return;
    CMatrix3 uvMatrix{{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}};
    const auto slot = materials.find(0);
    if (slot != materials.end()) {
        const auto channel = slot->second.textures.find(1);
        if (channel != slot->second.textures.end()) {
            const float* m = channel->second.Matrix().m;
            // Swaps rows and columns but puts zeros where m[2] and m[5] would go, so an identity
            // matrix stays identity.
            uvMatrix = CMatrix3{{m[0], m[3], m[6], m[1], m[4], m[7], 0.0f, 0.0f, m[8]}};
        }
    }
    const AlignedArray<PolyVertex>& vertices = Geo().vertices;
    const int count = std::max(0, std::min(vertexCount, static_cast<int>(vertices.size())));
    // Six floats a vertex, the u direction then the v direction, which gives the 24-byte stride.
    // They start at zero because triangles add to them; a vertex that no usable triangle reaches
    // stays zero.
    std::vector<float> frames(static_cast<std::size_t>(count) * 6, 0.0f);
    const int triangles = std::min(triangleCount, triangleCapacity);
    for (int t = 0; t < triangles; ++t) {
        const uint32_t i[3] = {GetIndex(t * 3u), GetIndex(t * 3u + 1), GetIndex(t * 3u + 2)};
        if (i[0] >= static_cast<uint32_t>(count) || i[1] >= static_cast<uint32_t>(count) ||
            i[2] >= static_cast<uint32_t>(count))
            continue;
        const PolyVertex& va = vertices[i[0]];
        const PolyVertex& vb = vertices[i[1]];
        const PolyVertex& vc = vertices[i[2]];
        const CVect2D ta = ProjectPoint2D(uvMatrix, {va.uv[0], va.uv[1]});
        const CVect2D tb = ProjectPoint2D(uvMatrix, {vb.uv[0], vb.uv[1]});
        const CVect2D tc = ProjectPoint2D(uvMatrix, {vc.uv[0], vc.uv[1]});
        // With uv corners (0,0), (2,0) and (0,1) this is 1 * 2 - 0 * 0 = 2. The u direction then
        // becomes ab / 2, since ab spans two units of u, and the v direction becomes ac.
        const float det = (tc.y - ta.y) * (tb.x - ta.x) - (tc.x - ta.x) * (tb.y - ta.y);
        if (!(std::fabs(det) >= kDegenerateUv))
            continue;
        const CVect3D a = PositionOf(va);
        const CVect3D ab = Vect3Sub(PositionOf(vb), a);
        const CVect3D ac = Vect3Sub(PositionOf(vc), a);
        const float inv = 1.0f / det;
        for (uint32_t v : i) {
            float* frame = &frames[static_cast<std::size_t>(v) * 6];
            AddScaled(frame, ab, (tc.y - ta.y) * inv, ac, -(tb.y - ta.y) * inv);
            AddScaled(frame + 3, ac, (tb.x - ta.x) * inv, ab, -(tc.x - ta.x) * inv);
        }
    }
    for (std::size_t v = 0; v < static_cast<std::size_t>(count); ++v) {
        Normalise(&frames[v * 6]);
        Normalise(&frames[v * 6 + 3]);
    }
    Drawn().tangentBuffer =
        OwnVertexBuffer(device, device->CreateVertexBuffer(frames.data(), count, kTangentStride, kStaticUsage));
    // The format made with the vertex buffer had no tangent entries, because the tangent buffer
    // did not exist then.
    BuildVertexFormat();
}

// Reorders the index array so that each material's triangles lie in one run that a single draw can
// cover. The lists are emptied on the way, so a repeated call returns at the first test and leaves
// the ranges alone.
void CPolySection::GroupTrianglesByMaterial()
{
    if (!(flags & kGroupByMaterial) || materials.size() < 2 || materials.begin()->second.triangles.empty() ||
        !Geo().indices)
        return;
    std::unique_ptr<uint8_t[]>& indices = EditGeo().indices;
    const int triangles = std::min(triangleCount, triangleCapacity);
    std::vector<std::pair<int, int>> pairs;
    for (auto& material : materials) {
        for (int t : material.second.triangles)
            pairs.emplace_back(material.first, t);
        material.second.triangles.clear();
    }
    // Only material ids are compared and the sort is not stable, so the order of triangles within
    // one material is not guaranteed.
    std::sort(pairs.begin(), pairs.end(),
              [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.first < b.first; });

    const std::size_t entrySize = IndexSize();
    ComputePendingFaceNormals();
    std::unique_ptr<uint8_t[]> grouped(new uint8_t[IndexCapacity() * entrySize]());
    auto copyTriangle = [&](int to, int from) {
        std::memcpy(grouped.get() + static_cast<std::size_t>(to) * 3 * entrySize,
                    indices.get() + static_cast<std::size_t>(from) * 3 * entrySize, 3 * entrySize);
    };
    // A listed triangle that does not exist, or is listed twice, is left out of the ranges;
    // triangles no list names keep their indices after the grouped ones.
    std::vector<bool> taken(static_cast<std::size_t>(std::max(0, triangles)), false);
    // A material left without a valid triangle keeps a count of 0. It must not be -1, which Draw
    // takes as the whole section.
    for (auto& material : materials) {
        material.second.firstTriangle = 0;
        material.second.triangleCount = 0;
    }
    int next = 0;
    int previous = 0;
    bool first = true;
    // Say there are 4 triangles, material 1 lists 0 and 2, and material 3 lists 2, 1 and 9.
    // Material 1 gets first 0, count 2; material 3 gets first 2, count 1, as 2 is taken and 9 does
    // not exist. Triangle 3 follows in the last place.
    for (const auto& pair : pairs) {
        const int t = pair.second;
        if (t < 0 || t >= triangles || taken[static_cast<std::size_t>(t)])
            continue;
        taken[static_cast<std::size_t>(t)] = true;
        MaterialSlot& slot = GetMaterialSlot(pair.first);
        // The separate first flag is needed because previous starts at 0, which can be a real
        // material id.
        if (first || pair.first != previous) {
            slot.firstTriangle = next;
            slot.triangleCount = 0;
            previous = pair.first;
            first = false;
        }
        ++slot.triangleCount;
        copyTriangle(next++, t);
    }
    for (int t = 0; t < triangles; ++t)
        if (!taken[static_cast<std::size_t>(t)])
            copyTriangle(next++, t);
    indices = std::move(grouped);
}

// Returns the geometry's own array when nothing is hidden, otherwise a copy with the hidden
// triangles closed up: hiding 1 of 0..3 leaves 0, 2, 3. The section owns the memory in both cases.
// A changed hidden set goes unnoticed while the valid flag is set.
const uint8_t* CPolySection::GetDrawIndices()
{
    if (m_draw && m_draw->drawIndicesValid)
        return m_draw->drawIndices.get();
    const std::unique_ptr<uint8_t[]>& indices = Geo().indices;
    if (Rare().hiddenTriangles.empty() || !indices)
        return indices.get();
    std::unique_ptr<uint8_t[]>& drawIndices = Drawn().drawIndices;
    const std::size_t entrySize = IndexSize();
    drawIndices.reset(new uint8_t[IndexCapacity() * entrySize]());
    const int triangles = std::min(triangleCount, triangleCapacity);
    std::size_t kept = 0;
    for (int t = 0; t < triangles; ++t) {
        if (Rare().hiddenTriangles.count(t))
            continue;
        std::memcpy(drawIndices.get() + kept * 3 * entrySize,
                    indices.get() + static_cast<std::size_t>(t) * 3 * entrySize, 3 * entrySize);
        ++kept;
    }
    m_draw->drawIndicesValid = true;
    return drawIndices.get();
}

void CPolySection::Draw(CRenderDevice* device, int materialId)
{
    if (!device)
        return;
    if (!m_draw || !m_draw->bufferDevice.Is(device))
        ReleaseBuffers();
    if (!boundsValid)
        UpdateFaceNormalsAndBounds();
    UploadBuffers(device, keepBuffers || device->GetContext());
    // Follows the upload, which drops the old tangent buffer when the section is dirty and writes
    // a format without tangents when it makes a new vertex buffer.
    if (wantsTangents && !TangentBuffer())
        BuildTangentBuffer(device);
    const DrawState& made = Drawn();
    const GlName& colorBuffer = made.colorBuffer;
    const GlName& tangentBuffer = made.tangentBuffer;

    MaterialSlot& slot = GetMaterialSlot(materialId);
    device->SetCulling(!(flags & kTwoSided), slot.counterClockwise != 0);

    std::vector<int> buffers{static_cast<int>(made.vertexBuffer.Get())};
    if (flags & kVertexColors) {
        if (colorBuffer) {
            device->SetProgram(std::string(), "color_channel");
            buffers.push_back(static_cast<int>(colorBuffer.Get()));
        }
    } else if (tangentBuffer) {
        buffers.push_back(static_cast<int>(tangentBuffer.Get()));
    }

    // Ranges are cut to the triangles the index buffer holds, so hidden triangles never
    // make the draw read past its end. Stored ranges are arbitrary, so the cut is done in 64
    // bits.
    const int64_t drawn = DrawnTriangleCount();
    // With 100 triangles drawn, first 90 and count 30 are cut to 10, and first 40 with count -1
    // gives 60. First 120 leaves -20, which counts as an empty range.
    int64_t first = slot.firstTriangle;
    int64_t count = slot.triangleCount == -1 ? drawn : slot.triangleCount;
    count = std::min(count, drawn - first);
    if (count < 1 || first < 0) {
        first = -1;
        count = -1;
    }
    device->DrawPrimitive(made.vertexFormat, buffers, static_cast<int>(made.indexBuffer.Get()),
                          static_cast<int>(Geo().vertices.size()),
                          static_cast<int>(first * 3), static_cast<int>(count * 3));
}

// Tests the bounding box first and looks at triangles only if it passes. pixelSize is updated only
// past the box test; a section rejected there keeps its earlier value.
bool CPolySection::CullForView(const CRenderState& state)
{
    CRenderDevice* device = state.device;
    if (!device) {
        visible = 0;
        return false;
    }
    CVect3D eye;
    device->GetCameraPosition(eye);
    const CVect4D& cullMin = Geo().cullMin;
    const CVect4D& cullMax = Geo().cullMax;
    const CVect3D boxMin{cullMin.x, cullMin.y, cullMin.z};
    const CVect3D boxMax{cullMax.x, cullMax.y, cullMax.z};
    if (!state.IsBoxVisible(boxMin, boxMax)) {
        visible = 0;
        return false;
    }
    const CVect3D centre{(boxMin.x + boxMax.x) * 0.5f, (boxMin.y + boxMax.y) * 0.5f, (boxMin.z + boxMax.z) * 0.5f};
    // Distance to the sphere around the box, not to its centre: for a box from -1 to 1 on each
    // axis and an eye 10 away, 10 - 1.732 = 8.268. It is negative inside the sphere, which is why
    // the near plane serves as the lower limit below.
    const float distance = Vect3Length(Vect3Sub(eye, centre)) - Vect3Length(Vect3Sub(boxMax, boxMin)) * 0.5f;
    // A device that has no size yet counts as one pixel wide.
    const int width = std::max(1, device->GetWidth());
    pixelSize = std::max(distance, device->GetNearPlane()) * 2.0f * std::tan(device->GetFieldOfView()) /
                static_cast<float>(width);

    visible = 0;
    const bool twoSided = IsTwoSided();
    const int triangles = std::min(triangleCount, triangleCapacity);
    for (int t = 0; t < triangles; ++t) {
        const CVect3D p0 = PositionOf(*GetVertex(static_cast<int>(GetIndex(t * 3u))));
        const CVect3D p1 = PositionOf(*GetVertex(static_cast<int>(GetIndex(t * 3u + 1))));
        const CVect3D p2 = PositionOf(*GetVertex(static_cast<int>(GetIndex(t * 3u + 2))));
        // Negative means the triangle faces away from the eye. One seen exactly edge-on gives 0
        // and is still tested.
        if (!twoSided && Vect3Dot(Vect3Cross(Vect3Sub(p1, p0), Vect3Sub(p2, p0)), Vect3Sub(eye, p0)) < 0.0f)
            continue;
        float d0[6];
        float d1[6];
        float d2[6];
        PlaneDistances(state.planes, p0, d0);
        PlaneDistances(state.planes, p1, d1);
        PlaneDistances(state.planes, p2, d2);
        ElementMax6(d0, d0, d1);
        ElementMax6(d0, d0, d2);
        // d0 now holds, for each plane, the largest distance among the three corners. A triangle
        // is rejected only when all its corners lie behind the same plane, so one that crosses a
        // plane passes, and so may one just outside a corner of the view. The first hit ends the
        // loop.
        if (*std::min_element(d0, d0 + 6) >= 0.0f) {
            visible = 1;
            break;
        }
    }
    return visible != 0;
}

void CPolySection::BindTextures(CRenderDevice* device, CMUniverse* universe, int materialId)
{
    if (!device)
        return;
    std::vector<int> units;
    const auto slot = materials.find(materialId);
    if (slot != materials.end()) {
        for (const auto& channel : slot->second.textures) {
            const int unit = channel.first;
            CGenTextureInfo* texture = channel.second.texture.get();
            // Only the image is replaced; wrap mode and matrix still come from the material's own
            // channel.
            if (unit == 0 && Rare().processedTexture && Rare().processedTexture->HasImage())
                texture = Rare().processedTexture.get();
            if (texture && texture->GetTextureId() != 0) {
                texture->SetSRGB(unit == 0 || unit == 2);
                texture->SetUniverse(universe);
                device->BindTexture(texture, unit);
                device->SetTextureWrap(channel.second.WrapMode(), unit);
                device->SetTextureMatrix(channel.second.Matrix(), unit);
                units.push_back(unit);
            } else {
                // Clears the unit so that a texture bound for an earlier material does not stay on
                // it. The unit is also left out of the list handed over at the end.
                device->BindTexture(nullptr, unit);
            }
        }
    }
    device->SetTextureUnits(units);
}
