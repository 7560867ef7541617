// NURBS geometry against rays, screen points and the collision store, and the per-triangle
// questions, all answered from the patch sections and control points.
#include "NurbsGeom.h"

#include "MWindow.h"
#include "PickInfo.h"
#include "PolySection.h"

#include <cfloat>
#include <cmath>

namespace {

// Answers questions about a NURBS geometry by walking its patches in vector order and passing the
// work to the section or the control points of the patch concerned. Two triangle numberings are in
// play: PickRay returns, and the normal and vertex lookups take, an index with 2 x samples u x
// samples v slots per patch, while FindSectionOfTriangle counts the triangles that the sections
// hold. Picking and the collision build first tessellate what is pending. The screen search and
// the point lists read the control points and need no tessellation.
int PatchTriangles(const CNurbsSurface& patch)
{
    // More slots than triangles: a 5 x 9 patch takes 90 slots but has at most 2 x 4 x 8 = 64
    // triangles.
    return 2 * patch.SamplesU() * patch.SamplesV();
}

bool Selected(const CNurbsSurface& patch, bool all, int32_t mask)
{
    return (all || patch.IsVisible()) && (patch.flags & mask) == 0;
}

} // namespace

// Counts triangle down in place. With two 5 x 9 patches, 100 becomes 10 in the second, while 70
// falls into the spare slots of the first and gives null.
CPolySection* CNurbsGeom::PatchSectionOfTriangle(int& triangle)
{
    if (triangle < 0)
        return nullptr;
    for (auto& patch : patches) {
        const int count = PatchTriangles(*patch);
        if (triangle < count)
            return patch->section && triangle < patch->section->triangleCount ? patch->section.get() : nullptr;
        triangle -= count;
    }
    return nullptr;
}

bool CNurbsGeom::GetTriangleNormal(int triangle, CVect3D& out)
{
    CPolySection* section = PatchSectionOfTriangle(triangle);
    if (!section)
        return false;
    section->GetTriangleNormal(triangle, out);
    return true;
}

bool CNurbsGeom::GetTriangleVertices(int triangle, CVect3D& a, CVect3D& b, CVect3D& c)
{
    CPolySection* section = PatchSectionOfTriangle(triangle);
    return section && section->GetTriangleVertices(triangle, a, b, c);
}

// Counts stored vertices, so a patch without a section is stepped over; the result is a patch
// index.
int CNurbsGeom::FindSectionOfVertex(int vertex)
{
    if (vertex < 0)
        return -1;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        const int count = patches[i]->section ? patches[i]->section->vertexCount : 0;
        if (vertex < count)
            return static_cast<int>(i);
        vertex -= count;
    }
    return -1;
}

int CNurbsGeom::FindSectionOfTriangle(int triangle)
{
    if (triangle < 0)
        return -1;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        const int count = patches[i]->section ? patches[i]->section->triangleCount : 0;
        if (triangle < count)
            return static_cast<int>(i);
        triangle -= count;
    }
    return -1;
}

int CNurbsGeom::PickRay(PickInfo& info, float& distance, CVect3D& hitPoint)
{
    if (!allTessellated)
        TessellatePending();
    // A pick that masks hidden sections out also leaves out patches that are not visible.
    const bool visibleOnly = (info.filterFlags & 0xFFFF) == 0 && (info.flagMask & CPolySection::kHidden);
    int answer = -1;
    int base = 0;
    for (auto& patch : patches) {
        CPolySection* section = patch->section.get();
        if (section && !(patch->flags & CNurbsSurface::kHidden) && (!visibleOnly || patch->IsVisible())) {
            // distance is handed on from patch to patch, and the last patch to report a hit gives
            // the answer.
            const int t = section->RayHit(info.rayOrigin, info.rayDirection, distance, hitPoint);
            if (t >= 0)
                answer = base + t;
        }
        // Skipped patches advance the base too, or the answer would not fit
        // PatchSectionOfTriangle.
        base += PatchTriangles(*patch);
    }
    // In this mode a hit reports distance 0; a miss leaves distance alone.
    if (answer >= 0 && pickMode == 101)
        distance = 0.0f;
    return answer;
}

float CNurbsGeom::FindNearestScreenVertex(CMWindow* window, const CVect2D& point, int& sectionIndex, int& vertexIndex,
                                          bool includeHidden)
{
    // sectionIndex therefore comes back as the patch index + 1, and the 0 switches the tolerance
    // off.
    return FindNearestScreenVertex(window, point, sectionIndex, vertexIndex, includeHidden, 0.0f);
}

float CNurbsGeom::FindNearestScreenVertex(CMWindow* window, const CVect2D& point, int& patchNumber, int& pointIndex,
                                          bool all, float tolerance)
{
    // Comes back unchanged when no point qualifies; the two output indices are then left as they
    // were.
    float best = FLT_MAX;
    if (!window)
        return best;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        const CNurbsSurface& patch = *patches[i];
        if (!all && !patch.IsVisible())
            continue;
        for (std::size_t k = 0; k < patch.controlPoints.size(); ++k) {
            const CVect4D& p = patch.controlPoints[k];
            if (!(p.w != 0.0f))
                continue;
            float screen[2] = {0.0f, 0.0f};
            window->ProjectToScreen({p.x / p.w, p.y / p.w, p.z / p.w}, screen);
            const float dx = point.x - screen[0];
            const float dy = point.y - screen[1];
            if (tolerance > 0.0f && (std::fabs(dx) > tolerance || std::fabs(dy) > tolerance))
                continue;
            const float d = std::sqrt(dx * dx + dy * dy);
            // The strict comparison keeps the first of several equally near points.
            if (d < best) {
                best = d;
                patchNumber = static_cast<int>(i) + 1;
                pointIndex = static_cast<int>(k);
            }
        }
    }
    return best;
}

void CNurbsGeom::BuildCollision(int flip, const std::list<std::shared_ptr<std::vector<CPolySection*>>>& extra,
                                bool withoutSections)
{
    if (!allTessellated)
        TessellatePending();
    // Filled in patch order, so position i holds the section of patch i.
    std::vector<CPolySection*> own;
    for (auto& patch : patches)
        own.push_back(patch->section.get());
    BuildCollisionFrom(own, flip, extra, withoutSections);
}

// The pointers lead into the patches' own vectors, so they hold until a patch is removed or its
// control points are resized.
void CNurbsGeom::GetControlPoints(std::vector<CVect4D*>& out, bool all, int32_t mask)
{
    out.clear();
    for (auto& patch : patches) {
        if (!Selected(*patch, all, mask))
            continue;
        for (CVect4D& p : patch->controlPoints)
            out.push_back(&p);
    }
}

void CNurbsGeom::GetPointPositions(std::vector<CVect3D>& out, bool all, int32_t mask)
{
    out.clear();
    for (auto& patch : patches) {
        if (!Selected(*patch, all, mask))
            continue;
        for (const CVect4D& p : patch->controlPoints)
            out.push_back({p.x / p.w, p.y / p.w, p.z / p.w});
    }
}
