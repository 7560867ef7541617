/*
 * Keeps a typed pointer to the bound NURBS geometry beside the general geometry node, and carries
 * the patch sampling through the saved record. Operations that may bind geometry let the base
 * class work first and then refresh the pointer, which is only a cast view of what the base holds.
 * Save derives the counts from the first patch; LoadInUniverse reads them back in the same order
 * and hands them to the geometry.
 */
#include "MNurbsGeometry.h"

#include "NurbsGeom.h"
#include "NurbsSurface.h"

#include "ArchiveString.h"

#include <cstdint>

namespace {

// The count that gives the patch its present sampling when it is read back: steps per span
// for per-span patches (before the doubling of 0x200), samples for grid patches.
int32_t TessellationOf(const CNurbsSurface& patch, int samples, int knotCount, int degree)
{
    if (patch.kind != CNurbsSurface::kKindPerSpan)
        return samples;
    // Ten knots of degree 3 give 10 - 6 - 1 = 3 spans; 31 samples are then 30 / 3 = 10 steps per
    // span, or 5 with the doubling flag.
    const int spans = knotCount - 2 * degree - 1;
    if (spans <= 0 || samples < 2)
        return 0;
    int steps = (samples - 1) / spans;
    if (patch.flags & CNurbsSurface::kDoubleTessellation)
        steps /= 2;
    return steps;
}

} // namespace

CMNurbsGeometry::CMNurbsGeometry() = default;

CMNurbsGeometry::~CMNurbsGeometry() = default;

void CMNurbsGeometry::RefreshNurbsView()
{
    m_nurbs = dynamic_cast<CNurbsGeom*>(GetGeometry().get());
}

bool CMNurbsGeometry::Save(ArchiveStreams& archive)
{
    bool ok = CMGeometry::Save(archive);
    RefreshNurbsView();
    int32_t tessellationV = 0, tessellationU = 0, capacityV = 0, capacityU = 0;
    if (m_nurbs) {
        if (m_nurbs->patches.empty()) {
            capacityV = capacityU = 100;
        } else {
            const CNurbsSurface& first = *m_nurbs->patches.front();
            tessellationV = TessellationOf(first, first.SamplesV(), static_cast<int>(first.knotsV.size()), first.degreeV);
            tessellationU = TessellationOf(first, first.SamplesU(), static_cast<int>(first.knotsU.size()), first.degreeU);
            capacityV = static_cast<int32_t>(first.ParametersV().size());
            capacityU = static_cast<int32_t>(first.ParametersU().size());
        }
    }
    BasicQzStream* out = archive.output;
    // The write stands left of && so that it runs even after an earlier failure.
    ok = WriteValue(out, tessellationV) && ok;
    ok = WriteValue(out, tessellationU) && ok;
    ok = WriteValue(out, capacityV) && ok;
    ok = WriteValue(out, capacityU) && ok;
    return ok;
}

bool CMNurbsGeometry::LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context)
{
    if (!CMGeometry::LoadInUniverse(universe, archive, context))
        return false;
    RefreshNurbsView();
    int32_t tessellationV = 0, tessellationU = 0, capacityV = 0, capacityU = 0;
    ReadValue(archive, tessellationV);
    ReadValue(archive, tessellationU);
    // The capacities are not used here, but reading them moves the stream to the end of this
    // record.
    ReadValue(archive, capacityV);
    ReadValue(archive, capacityU);
    if (archive.failed)
        return false;
    if (m_nurbs) {
        const std::wstring node = GetName() ? GetName() : L"";
        m_nurbs->SetTessellation(tessellationU, tessellationV, node);
        // Clearing both flags marks patches already present as not yet sampled with the new
        // counts.
        if (!m_nurbs->patches.empty())
            m_nurbs->prepared = m_nurbs->allTessellated = false;
    }
    return true;
}

bool CMNurbsGeometry::UpdateBounds(CRenderState& state)
{
    RefreshNurbsView();
    if (!m_nurbs) {
        // Without NURBS geometry there is nothing to wait for, so the bounds count as valid
        // without being computed.
        m_boundsValid = true;
        return true;
    }
    if (!m_nurbs->boundsValid)
        return false;
    return CMNode::UpdateBounds(state);
}

CMNode* CMNurbsGeometry::CloneShared(CMNode* parent)
{
    auto* copy = new CMNurbsGeometry();
    CopyGeometryNodeTo(*copy);
    // The copy starts with a null view, so it must be refreshed once the geometry is bound.
    copy->RefreshNurbsView();
    AttachCopy(copy, parent);
    return copy;
}

CMNode* CMNurbsGeometry::Clone(CMNode* parent)
{
    return CloneShared(parent);
}

bool CMNurbsGeometry::LoadGeometry(const wchar_t* path, const wchar_t* materialPath)
{
    const bool bound = CMGeometry::LoadGeometry(path, materialPath);
    RefreshNurbsView();
    return bound;
}
