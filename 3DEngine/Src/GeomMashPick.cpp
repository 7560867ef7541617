// Rays and screen points against a mesh's triangles and vertices, and texture coordinates
// from the reflected eye direction.
#include "GeomMash.h"

#include "GenTextureInfo.h"
#include "MViewpoint.h"
#include "MWindow.h"
#include "PickInfo.h"
#include "PolySection.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// Narrows [near, far] to the ray's passage through one slab of a box. A ray parallel to the
// slab passes everywhere or nowhere (the reciprocal would give 0 x inf).
bool ClipSlab(float origin, float direction, float lo, float hi, float& nearT, float& farT)
{
    if (direction == 0.0f)
        return origin >= lo && origin <= hi;
    // A negative direction turns the order round: origin 5, direction -1 and slab 0..2 give a = 5
    // and b = 3, hence the swap to 3..5.
    const float inv = 1.0f / direction;
    float a = (lo - origin) * inv;
    float b = (hi - origin) * inv;
    if (a > b)
        std::swap(a, b);
    // Each slab cuts the interval left by the ones before it. An empty result still returns true
    // and shows only as nearT > farT, which the caller has to test.
    nearT = std::max(nearT, a);
    farT = std::min(farT, b);
    return true;
}

// Whether the section passes the filter word and flag mask of a pick record.
bool PassesPickFilter(uint32_t flags, int filterWord, int32_t flagMask)
{
    // This clears a bit in the local copy only, so the mask test below no longer sees such a
    // section as hidden.
    if (flags & CPolySection::kHiddenPickable)
        flags &= ~CPolySection::kHidden;
    // The mask counts only when the filter word is zero; one shared bit then rejects the section.
    if (filterWord == 0)
        return (flags & static_cast<uint32_t>(flagMask)) == 0;
    if ((filterWord & 2) && (flags & CPolySection::kChild))
        return false;
    if ((filterWord & 4) && (flags & 0x100u))
        return false;
    if ((filterWord & 0x20) && (flags & (CPolySection::kSortLate | CPolySection::kSortLast)))
        return false;
    // Unlike the other bits, this one demands a flag instead of refusing it.
    if ((filterWord & 8) && !(flags & 0x400u))
        return false;
    return true;
}

} // namespace

// On entry distance is the farthest hit accepted, in lengths of direction; a hit lowers it.
// Without a hit the answer is -1, and distance and hitPoint keep their values.
int CPolySection::RayHit(const CVect3D& origin, const CVect3D& direction, float& distance, CVect3D& hitPoint)
{
    // The face normals are derived data; a pick before the first draw computes them.
    if (!boundsValid)
        UpdateFaceNormalsAndBounds();
    const AlignedArray<float>& normals = FaceNormals();
    const bool twoSided = IsTwoSided();
    int answer = -1;
    for (int i = 0; i < triangleCount; ++i) {
        const std::size_t base = static_cast<std::size_t>(i) * 3;
        const CVect3D p[3] = {PositionOf(*GetVertex(static_cast<int>(GetIndex(base)))),
                              PositionOf(*GetVertex(static_cast<int>(GetIndex(base + 1)))),
                              PositionOf(*GetVertex(static_cast<int>(GetIndex(base + 2))))};
        float nearT = -FLT_MAX;
        float farT = FLT_MAX;
        const bool inSlabs =
            ClipSlab(origin.x, direction.x, std::min({p[0].x, p[1].x, p[2].x}), std::max({p[0].x, p[1].x, p[2].x}),
                     nearT, farT) &&
            ClipSlab(origin.y, direction.y, std::min({p[0].y, p[1].y, p[2].y}), std::max({p[0].y, p[1].y, p[2].y}),
                     nearT, farT) &&
            ClipSlab(origin.z, direction.z, std::min({p[0].z, p[1].z, p[2].z}), std::max({p[0].z, p[1].z, p[2].z}),
                     nearT, farT);
        // An axis-aligned triangle has a box of no thickness, so nearT == farT must pass. A
        // negative farT puts the whole box behind the origin.
        if (!inSlabs || nearT > farT || farT < 0.0f)
            continue;

        const CVect3D n{normals[base], normals[base + 1], normals[base + 2]};
        const float a = Vect3Dot(n, Vect3Sub(origin, p[0]));
        if (!twoSided && a < 0.0f)
            continue;
        // a is the origin's height over the plane and k the rate at which the ray sinks towards
        // it. Height 5 and rate 1 give t = 5; from the back of a two-sided face both are negative
        // and t is again 5. Requiring a positive product drops planes behind the ray and keeps k
        // from being zero in the division.
        const float k = -Vect3Dot(n, direction);
        if (k * a < 1e-4f)
            continue;
        const float t = a / k;
        if (t > distance)
            continue;
        const CVect3D q{origin.x + t * direction.x, origin.y + t * direction.y, origin.z + t * direction.z};
        bool inside = true;
        for (int j = 0; j < 3 && inside; ++j) {
            const CVect3D edge = Vect3Sub(p[(j + 1) % 3], p[j]);
            // Cross(n, edge) points into the triangle when its corners run counter-clockwise about
            // n, so a negative dot means the point lies outside that edge. Points exactly on an
            // edge count as inside.
            inside = Vect3Dot(Vect3Sub(q, p[j]), Vect3Cross(n, edge)) >= 0.0f;
        }
        if (inside) {
            distance = t;
            hitPoint = q;
            answer = i;
        }
    }
    return answer;
}

bool CPolySection::GetBarycentric(int t, const CVect3D& point, float& u, float& v) const
{
    // For an index without a triangle all three corners become vertex 0, so that vertex has to
    // exist.
    CVect3D p0, p1, p2;
    if (!GetTriangleVertices(t, p0, p1, p2))
        p0 = p1 = p2 = PositionOf(*GetVertex(0));
    return Barycentric(point, p0, p1, p2, u, v);
}

void CPolySection::GetUVAt(float uv[2], int t, float u, float v) const
{
    const PolyVertex* corner[3];
    if (t >= 0 && t < triangleCount) {
        const std::size_t base = static_cast<std::size_t>(t) * 3;
        for (int j = 0; j < 3; ++j)
            corner[j] = GetVertex(static_cast<int>(GetIndex(base + j)));
    } else {
        corner[0] = corner[1] = corner[2] = GetVertex(0);
    }
    // u weighs the second corner and v the third: 0.25 and 0.25 leave 0.5 for the first. The
    // weights sum to 1, so a bad index yields the coordinates of vertex 0.
    const float w = 1.0f - u - v;
    for (int k = 0; k < 2; ++k)
        uv[k] = corner[0]->uv[k] * w + corner[1]->uv[k] * u + corner[2]->uv[k] * v;
}

float CPolySection::NearestScreenVertex(CMWindow* window, const CVect2D& point, int& vertexIndex) const
{
    float best = FLT_MAX;
    for (int i = 0; i < vertexCount; ++i) {
        float screen[2] = {0.0f, 0.0f};
        // Behind the eye or not, every vertex is measured where it projects.
        window->ProjectToScreen(PositionOf(Geo().vertices[static_cast<std::size_t>(i)]), screen);
        const float dx = point.x - screen[0];
        const float dy = point.y - screen[1];
        // The limit is a square, so a vertex 10 off on both axes still counts, at about 14.1. With
        // none inside, the result is FLT_MAX and vertexIndex stays untouched.
        if (std::fabs(dx) > 10.0f || std::fabs(dy) > 10.0f)
            continue;
        const float d = std::sqrt(dx * dx + dy * dy);
        if (d < best) {
            best = d;
            vertexIndex = i;
        }
    }
    return best;
}

void CPolySection::ComputeReflectionUV(CMViewpoint* viewpoint, const ReflectionParams& params)
{
    if (!GetMaterialSlot(0).textures[0].texture)
        return;
    CVect3D eye;
    CVect4D rotation;
    viewpoint->GetPosition(eye);
    viewpoint->GetRotation(rotation);
    const float halfU = params.uScale * 0.5f;
    PolyVertex* vertices = VerticesToEdit();
    for (int i = 0; i < vertexCount; ++i) {
        PolyVertex& vertex = vertices[i];
        const CVect3D n{vertex.normal[0], vertex.normal[1], vertex.normal[2]};
        const CVect3D toEye = Vect3Sub(eye, PositionOf(vertex));
        // Mirrors the eye direction about the normal, which must have unit length: normal (0,0,1)
        // and toEye (3,0,4) give twoNV = 8 and r = (-3,0,4), scaled below to (-0.6,0,0.8).
        const float twoNV = 2.0f * Vect3Dot(n, toEye);
        CVect3D r{twoNV * n.x - toEye.x, twoNV * n.y - toEye.y, twoNV * n.z - toEye.z};
        const float length2 = Vect3Dot(r, r);
        if (length2 > 1e-7f) {
            const float s = 1.0f / std::sqrt(length2);
            r = {r.x * s, r.y * s, r.z * s};
        } else {
            r = {};
        }
        const CVect3D turned = QuatRotate(rotation, r);
        const float v = -(params.vScale * 0.5f * (turned.y + 1.0f) + params.vOffset);
        float u = (std::atan2(turned.z, turned.x) / 3.1415927f + 1.0f) * halfU + params.uOffset;
        // The angle spans 0..uScale and its upper half is folded back: with scale 1 and no offset,
        // 0.75 becomes 0.25. Both ends of the atan2 range then meet at 0, where triangles would
        // otherwise sweep across the whole texture.
        if (u > halfU)
            u = params.uScale - u;
        vertex.uv[0] = u;
        vertex.uv[1] = v;
    }
}

int CGeomMash::PickRay(PickInfo& info, float& distance, CVect3D& hitPoint)
{
    const int filterWord = info.filterFlags & 0xFFFF;
    int answer = -1;
    int base = 0;
    for (CPolySection* section : sections) {
        if (PassesPickFilter(section->flags, filterWord, info.flagMask)) {
            // distance carries over from section to section, so a later hit replaces the answer
            // only if it is no farther.
            const int t = section->RayHit(info.rayOrigin, info.rayDirection, distance, hitPoint);
            if (t >= 0)
                answer = base + t;
        }
        // Skipped sections are counted too, which keeps the numbering mesh-wide: triangle 4 of a
        // second section after one of 10 is 14.
        base += section->triangleCount;
    }
    // Zeroing has to wait until the loop ends, or it would shut out nearer hits in later sections.
    // hitPoint keeps the real place.
    if (answer >= 0 && pickMode == 101)
        distance = 0.0f;
    return answer;
}

float CGeomMash::FindNearestScreenVertex(CMWindow* window, const CVect2D& point, int& sectionIndex, int& vertexIndex,
                                         bool includeHidden)
{
    float best = FLT_MAX;
    if (!window)
        return best;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const CPolySection* section = sections[i];
        if ((section->flags & CPolySection::kHidden) && !includeHidden)
            continue;
        // A local index keeps a farther section from overwriting the best vertex. The output
        // indices are set only when the result is below FLT_MAX.
        int vertex = -1;
        const float d = section->NearestScreenVertex(window, point, vertex);
        if (d < best) {
            best = d;
            sectionIndex = static_cast<int>(i);
            vertexIndex = vertex;
        }
    }
    return best;
}

void CGeomMash::ComputeReflectionUV(CMViewpoint* viewpoint, const ReflectionParams& params)
{
    if (!viewpoint)
        return;
    for (CPolySection* section : sections) {
        // A null texture in params selects every section.
        if (!params.texture || section->GetTexture(0, 0).get() == params.texture)
            section->ComputeReflectionUV(viewpoint, params);
    }
}
