// NURBS geometry: the .nrb file and the scene record, stitching of patch borders, bounds
// over the control points, the opacity order and the two-pass draw of the patch sections.
#include "NurbsGeom.h"

#include "GenTextureManager.h"
#include "MUniverse.h"
#include "MashManager.h"
#include "MatTable.h"
#include "SceneReadContext.h"
#include "PolySection.h"
#include "SeqRange.h"
#include "RenderState.h"

#include "ArchiveString.h"
#include "BusyTurn.h"
#include "FileSZ.h"
#include "GenTextureInfo.h"
#include "IOUtils.h"
#include "MemFileSZ.h"
#include "RenderDevice.h"
#include "TextConv.h"
#include "TextFormat.h"

#include "QzLog.h"
#include "QzUnicode.h"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <utility>
#include <cfloat>
#include <cmath>
#include <limits>
#include <list>
#include <new>
#include <stdexcept>

namespace {

// Versions at which the .nrb layout or its handling changes; ReadNrb compares the file's leading
// number with them.
constexpr float kV10 = 1.0f;
constexpr float kV15 = 1.5f;
constexpr float kV19 = 1.9f;
constexpr float kV20 = 2.0f;
// Moves and scale changes below this squared size are ignored.
constexpr float kMinChange = 1.6e-5f;
// SetScale raises each axis to at least this, so the stored scale cannot reach zero and flatten
// the geometry.
constexpr float kMinScale = 0.004f;
// Summed normals with a smaller squared length have no usable direction; PrepareAll turns them
// into zero vectors.
constexpr float kMinNormalLength2 = 1e-7f;
// The smallest .nrb patch record: an empty name, material, texture, sides, four sizes,
// two knot counts, a point count and the corners.
constexpr int64_t kMinPatchBytes = 1 + 4 + 1 + 4 + 16 + 4 + 4 + 4 + 12;
// The same lower bound for a patch in the scene record. Both sums are 50, so 500 bytes left admit
// at most 10 patches.
constexpr int64_t kMinRecordBytes = 4 + 4 + 1 + 4 + 16 + 1 + 4 + 4 + 12;

// Zero without an input stream, so that every check of a count against the bytes left allows
// nothing but zero.
int64_t BytesLeft(ArchiveStreams& in)
{
    return in.input ? in.input->BytesLeft() : 0;
}

// Gives the section's vertex, or a zeroed stand-by when the section is absent or the index is out
// of range, so that the weld can write without testing each end. The reference is valid only as
// long as the section's vertices or the caller's scratch.
PolyVertex& VertexOrScratch(CPolySection* section, int index, PolyVertex& scratch)
{
    if (section && index >= 0 && static_cast<std::size_t>(index) < section->Geo().vertices.size())
        return section->EditGeo().vertices[static_cast<std::size_t>(index)];
    scratch = PolyVertex{};
    return scratch;
}

} // namespace

CNurbsGeom::CNurbsGeom(CMUniverse* owner) : CGeomMash(owner)
{
    autoTransparency = 1;
}

CNurbsGeom::~CNurbsGeom()
{
    Clear();
}

// Drops the patches together with what refers to them: drawList holds plain pointers into patches,
// and the stitching lists, pairs and flags go by patch index. The state flags return to false so
// that later work starts over.
void CNurbsGeom::Clear()
{
    patches.clear();
    drawList.clear();
    patchNames.clear();
    stitchLists.clear();
    stitchPairs.clear();
    m_refresh.clear();
    m_opaque.clear();
    drawable = true;
    prepared = stitched = allTessellated = boundsValid = false;
    CGeomMash::Clear();
}

bool CNurbsGeom::LoadFile(const wchar_t* path, const wchar_t* materialPath, const wchar_t* texturePath, bool flag)
{
    if (!path)
        return false;
    CFileSZ file;
    if (!file.Open(wide2utf(path).c_str(), CFileSZ::kRead))
        return false;
    geometryPath = path;
    // Without a material path the table is looked for beside the geometry: D:\a\hull.nrb gives
    // D:\a\hull.mat. A path that is given is loaded by ReadNrb instead.
    if ((!materialPath || !*materialPath) && universe) {
        const SplitPathParts parts = SplitPath(wide2utf(path));
        const std::wstring table = FormatW(L"%s%s%s.mat", parts.drive, parts.directory, parts.name);
        materialTable = universe->materialManager.LoadTable(table.c_str());
    }
    ArchiveStreams archive(&file, nullptr);
    return LoadNrb(archive, materialPath, texturePath, flag);
}

bool CNurbsGeom::LoadNrb(ArchiveStreams& in, const wchar_t* materialPath, const wchar_t* texturePath, bool flag)
{
    // Patch and sample counts are bounded by the input; a valid file that still asks for
    // more memory than there is fails its load, not the program.
    try {
        return ReadNrb(in, materialPath, texturePath, flag);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Patches read before the memory ran out are dropped, so a failed load leaves no partial
    // geometry.
    Clear();
    return false;
}

// Reads in file order: version, stitching byte, transform, patch count, patches, then the border
// lists. The version decides which of these are present. Once patches have been read, a failure
// clears the geometry before returning false.
bool CNurbsGeom::ReadNrb(ArchiveStreams& in, const wchar_t* materialPath, const wchar_t* texturePath, bool flag)
{
    if (materialPath && *materialPath) {
        this->materialPath = materialPath;
        if (universe)
            materialTable = universe->materialManager.LoadTable(materialPath);
    }
    float v = 0.0f;
    // Written as a negated comparison so that a NaN is refused as well.
    if (!ReadValue(in, v) || !(v <= kNewestVersion))
        return false;
    uint8_t stitchByte = 0;
    // A file of exactly 1.5 has no such byte; stitchByte then stays 0 and the border lists are not
    // read.
    if (v > kV15)
        ReadValue(in, stitchByte);
    if (v >= kV20) {
        ReadValue(in, transformPresent);
        if (transformPresent > 0) {
            ReadBytes(in, position, sizeof(position));
            ReadBytes(in, rotation, sizeof(rotation));
        }
    }
    // Accepts 1.0 and everything from 1.5 up to the newest; 1.2, for example, is refused.
    if (!(v == kV10 || v >= kV15))
        return false;
    ReadValue(in, patchCount);
    // Each patch takes at least kMinPatchBytes, so a larger count cannot be true. The check comes
    // before keptIndex is sized by the count.
    if (in.failed || patchCount < 0 || patchCount > BytesLeft(in) / kMinPatchBytes)
        return false;
    version = v;
    stitching = stitchByte != 0;

    CGenTextureManager* textures = universe ? universe->GetTextureManager() : nullptr;
    // Remembered here and put back after the loop, so that reading the patches leaves the
    // manager's setting as it was.
    const bool loadAtOnce = textures && textures->GetLoadAtOnce();
    // The position of each file patch among those kept, for the stitching lists; -1 for a
    // patch that was dropped.
    std::vector<int32_t> keptIndex(static_cast<std::size_t>(patchCount), -1);
    // What the kept patches count against the vertex budget (CNurbsSurface::Load).
    int64_t vertices = 0;
    for (int32_t i = 0; i < patchCount && !in.failed; ++i) {
        GiveBusyTurn();
        auto patch = std::make_unique<CNurbsSurface>();
        // The index is the position among the patches kept, not in the file, so patches[index] is
        // the patch itself. Draw and UpdateTransparency use it to address m_opaque.
        patch->index = static_cast<int32_t>(patches.size());
        // What the patches kept so far leave of the budget, held at zero so that a patch is never
        // given a negative allowance.
        const int64_t left = std::max<int64_t>(0, NurbsVertexReservation::BudgetVertices() - vertices);
        // A patch that is refused leaves its keptIndex at -1 and reading goes on; if the stream
        // failed, the loop condition ends it.
        if (!patch->Read(textures, in, flag, v, std::wstring(), left))
            continue;
        vertices += patch->Load();
        keptIndex[static_cast<std::size_t>(i)] = patch->index;
        // When names repeat, the last patch of that name is the one found.
        patchNames[patch->name] = patch->index;
        patches.push_back(std::move(patch));
    }
    if (textures)
        textures->SetLoadAtOnce(loadAtOnce);
    if (in.failed) {
        Clear();
        return false;
    }
    drawList.clear();
    for (auto& patch : patches)
        drawList.push_back(patch.get());
    // Only files older than 1.9 take the caller's texture, and then every patch gets the same one.
    if (v < kV19 && !flag && texturePath && *texturePath && textures)
        SetTexture(textures->LoadTexture(texturePath));
    if (v >= kV15 && stitching && !ReadStitching(in, keptIndex)) {
        Clear();
        return false;
    }
    UpdateBounds();
    UpdateTransparency();
    // Stitching comes last because it tessellates the patches and needs the complete list of them.
    if (stitching)
        RebuildStitching();
    return true;
}

// Reads four neighbour lists per file patch and turns file positions into positions among the kept
// patches. If patch 1 of three was dropped, keptIndex is {0, -1, 1}: a list naming 2 stores 1, and
// one naming 1 stores nothing.
bool CNurbsGeom::ReadStitching(ArchiveStreams& in, const std::vector<int32_t>& keptIndex)
{
    int32_t count = 0;
    // Each patch has at least four list lengths of 4 bytes, hence 16.
    if (!ReadValue(in, count) || count < 0 || count > BytesLeft(in) / 16)
        return false;
    const int32_t kept = static_cast<int32_t>(patches.size());
    const auto keptOf = [&](int32_t filePatch) {
        return filePatch >= 0 && static_cast<std::size_t>(filePatch) < keptIndex.size()
                   ? keptIndex[static_cast<std::size_t>(filePatch)]
                   : -1;
    };
    // One flat table: the list for an edge of a patch is at patch * 4 + edge, so edge 2 of patch 3
    // is list 14.
    stitchLists.assign(static_cast<std::size_t>(kept) * 4, {});
    for (int32_t i = 0; i < count; ++i) {
        const int32_t patch = keptOf(i);
        for (int edge = 0; edge < 4; ++edge) {
            int32_t entries = 0;
            // Checked before the list is allocated, so a bad length cannot ask for more than the
            // input holds.
            if (!ReadValue(in, entries) || entries < 0 || entries > BytesLeft(in) / 4)
                return false;
            std::vector<int32_t> list(static_cast<std::size_t>(entries));
            if (entries > 0 && !ReadBytes(in, list.data(), list.size() * sizeof(int32_t)))
                return false;
            // The lists of a dropped patch are still read, since the stream must advance past them
            // to the next patch.
            if (patch < 0)
                continue;
            // Names of missing or dropped patches give nothing; a neighbour named twice is
            // welded once.
            std::vector<int32_t>& target =
                stitchLists[static_cast<std::size_t>(patch) * 4 + static_cast<std::size_t>(edge)];
            for (int32_t named : list) {
                const int32_t neighbour = keptOf(named);
                if (neighbour < 0 || neighbour == patch)
                    continue;
                if (std::find(target.begin(), target.end(), neighbour) == target.end())
                    target.push_back(neighbour);
            }
        }
    }
    // New lists make the old pairs and welded borders out of date; clearing stitched lets
    // RebuildStitching run.
    prepared = false;
    boundsValid = false;
    stitched = false;
    return true;
}

void CNurbsGeom::WriteStitching(ArchiveStreams& archive)
{
    BasicQzStream* out = archive.output;
    WriteValue(out, static_cast<int32_t>(patches.size()));
    if (stitchLists.empty())
        return;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        for (std::size_t edge = 0; edge < 4; ++edge) {
            // An edge beyond the lists held is written as an empty one, which keeps four lengths
            // per patch.
            const std::vector<int32_t>* list =
                i * 4 + edge < stitchLists.size() ? &stitchLists[i * 4 + edge] : nullptr;
            WriteValue(out, static_cast<int32_t>(list ? list->size() : 0));
            if (list)
                for (int32_t neighbour : *list)
                    WriteValue(out, neighbour);
        }
    }
}

void CNurbsGeom::SaveFile(const wchar_t* path)
{
    if (!path)
        return;
    CFileSZ file;
    if (!file.Open(wide2utf(path).c_str(), CFileSZ::kWrite | CFileSZ::kCreate))
        return;
    ArchiveStreams archive(nullptr, &file);
    WriteValue(&file, version);
    WriteValue(&file, static_cast<int32_t>(patches.size()));
    for (auto& patch : patches)
        patch->Write(archive);
    WriteStitching(archive);
    file.Close();
}

// Writes the fields in the order ReadPatches takes them, so the two must change together. The
// stitching lists, version and material table are not part of this record; Clone copies them
// separately.
void CNurbsGeom::WritePatches(ArchiveStreams& archive)
{
    BasicQzStream* out = archive.output;
    WriteValue(out, pickMode);
    WriteSharedFields(out);
    WriteValue(out, static_cast<int32_t>(patches.size()));
    for (auto& patch : patches)
        patch->WriteRecord(archive);
}

void CNurbsGeom::WriteToStream(BasicQzStream* stream)
{
    ArchiveStreams archive(nullptr, stream);
    WritePatches(archive);
}

bool CNurbsGeom::ReadPatches(ArchiveStreams& in, const SceneReadContext& context)
{
    ReadValue(in, pickMode);
    ReadSharedFields(in, context);
    int32_t count = 0;
    ReadValue(in, count);
    // The count is held against the bytes left before any patch is read, as in ReadNrb.
    if (in.failed || count < 0 || count > BytesLeft(in) / kMinRecordBytes)
        return false;
    CGenTextureManager* textures = context.textures;
    int64_t vertices = 0;
    for (int32_t i = 0; i < count; ++i) {
        auto patch = std::make_unique<CNurbsSurface>();
        patch->index = static_cast<int32_t>(patches.size());
        // A patch that cannot be evaluated is dropped; one cut short ends the record.
        const int64_t left = std::max<int64_t>(0, NurbsVertexReservation::BudgetVertices() - vertices);
        if (!patch->ReadRecord(textures, in, left)) {
            if (in.failed)
                return false;
            continue;
        }
        vertices += patch->Load();
        patchNames[patch->name] = patch->index;
        patches.push_back(std::move(patch));
    }
    // The count the record declares; patches.size() is lower when patches were dropped.
    patchCount = count;
    drawList.clear();
    for (auto& patch : patches)
        drawList.push_back(patch.get());
    UpdateBounds();
    UpdateTransparency();
    return true;
}

bool CNurbsGeom::ReadFromStream(BasicQzStream* stream, const SceneReadContext& context)
{
    ArchiveStreams archive(stream, nullptr);
    try {
        if (ReadPatches(archive, context))
            return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Reached both when the record is refused and when memory runs out, so either way no partial
    // geometry remains.
    Clear();
    return false;
}

// Stores only the control points, as weighted x, y, z, w, with a count per patch that
// ReadPositions checks. They fit only geometry with the same patches and point counts.
bool CNurbsGeom::WritePositions(ArchiveStreams& archive)
{
    BasicQzStream* out = archive.output;
    WriteValue(out, static_cast<int32_t>(patches.size()));
    for (auto& patch : patches) {
        WriteValue(out, static_cast<int32_t>(patch->controlPoints.size()));
        if (!patch->controlPoints.empty())
            WriteBytes(out, patch->controlPoints.data(), patch->controlPoints.size() * sizeof(CVect4D));
    }
    return true;
}

bool CNurbsGeom::ReadPositions(ArchiveStreams& in)
{
    int32_t count = 0;
    // The number of patches must match exactly, since the points are assigned by position.
    if (!ReadValue(in, count) || count != static_cast<int32_t>(patches.size()))
        return false;
    for (auto& patch : patches) {
        int32_t points = 0;
        if (!ReadValue(in, points) || points != static_cast<int32_t>(patch->controlPoints.size()))
            return false;
        // Read into a copy, so that a short stream leaves the patch as it was.
        std::vector<CVect4D> read(patch->controlPoints.size());
        if (!read.empty() && !ReadBytes(in, read.data(), read.size() * sizeof(CVect4D)))
            return false;
        patch->controlPoints = std::move(read);
        patch->InvalidatePoints();
    }
    // The surfaces moved, so tessellation, border pairs and bounds are all worked out again: the
    // bounds now, the others by the next draw.
    prepared = stitched = allTessellated = false;
    UpdateBounds();
    return true;
}

void CNurbsGeom::SetTexture(const std::shared_ptr<CGenTextureInfo>& texture)
{
    for (auto& patch : patches)
        patch->SetTexture(texture);
}

void CNurbsGeom::ReleaseGpuBuffers()
{
    for (auto& patch : patches)
        if (patch->section)
            patch->section->ReleaseBuffers();
}

// Adds to the set without clearing it, so several geometries can be gathered into one; a texture
// shared by patches appears once.
void CNurbsGeom::CollectTextures(std::set<std::shared_ptr<CGenTextureInfo>>& out)
{
    for (auto& patch : patches) {
        if (!patch->section)
            continue;
        for (const auto& material : patch->section->materials)
            for (const auto& channel : material.second.textures)
                if (channel.second.texture)
                    out.insert(channel.second.texture);
    }
}

// Copies the patches by writing the scene record to memory and reading it back, then adds by hand
// what the record does not carry.
std::shared_ptr<CGeomMash> CNurbsGeom::Clone()
{
    auto copy = std::make_shared<CNurbsGeom>(universe);
    CopyBaseTo(*copy);
    CMemFileSZ buffer;
    WriteToStream(&buffer);
    buffer.SeekToBegin();
    // The record was written with its spare byte, as a scene of the current version has it.
    copy->ReadFromStream(&buffer, MakeReadContext(universe, kSceneVersionAfterOpen));
    // Set after the read, which has already worked out opacity flags; the source's own flags
    // replace them on the next line.
    copy->materialTable = materialTable;
    copy->m_opaque = m_opaque;
    copy->stitching = stitching;
    copy->stitchLists = stitchLists;
    copy->version = version;
    // The pairs are not copied but rebuilt from the lists, on the copy's own patches.
    if (copy->stitching)
        copy->RebuildStitching();
    return copy;
}

namespace {

// A count below 0 keeps each patch's own; the cap lowers both directions together.
int CountOf(const CNurbsSurface& patch, int direction, int n, int cap)
{
    // With n = -1, an own count of 8 and a cap of 5 this gives 5; without a cap it gives 8.
    return std::min(n < 0 ? patch.Tessellation(direction) : n, cap);
}

} // namespace

// Tests counts for all patches without changing any. Never means that some patch alone is refused
// at the uncapped counts, Short that the sum does not fit, Fits that it does. total returns the
// vertices of all patches at these counts, for the log.
CNurbsGeom::BudgetFit CNurbsGeom::FitVertexBudget(int nu, int nv, int cap, int64_t& total) const
{
    total = 0;
    int64_t load = 0;
    int64_t present = 0;
    bool never = false;
    bool refused = false;
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
    for (const auto& patch : patches) {
        // Asked only without a cap, so the search for a lower cap gets only Short or Fits.
        if (cap == kNoCap && (patch->RefusesAlone(0, nu) || patch->RefusesAlone(1, nv)))
            never = true;
        int64_t vertices = 0;
        const int64_t patchLoad =
            patch->LoadFor(CountOf(*patch, 0, nu, cap), CountOf(*patch, 1, nv, cap), vertices);
        // Stops at the largest value instead of overflowing, which would be undefined for a signed
        // sum.
        total = vertices > kMost - total ? kMost : total + vertices;
        // What the patches hold now. With 1000 present and 1500 wanted, only the further 500 must
        // still be available.
        present += int64_t{patch->SamplesU()} * patch->SamplesV();
        // Past any budget already; also keeps the sum defined.
        if (patchLoad < 0 || patchLoad > NurbsVertexReservation::BudgetVertices() - load)
            refused = true;
        else
            load += patchLoad;
    }
    if (never)
        return BudgetFit::Never;
    // The patches' present shares are part of what is in use.
    if (refused || total - present > NurbsVertexReservation::VerticesAvailable())
        return BudgetFit::Short;
    return BudgetFit::Fits;
}

// Describes the geometry for the log by the first thing known: its name, its file, its number in
// the scene with the marker bit removed, or none of these.
std::string CNurbsGeom::LogName() const
{
    if (!Name().empty())
        return "'" + qz::Printable(WideName()) + "'";
    if (!geometryPath.empty())
        return "'" + qz::Printable(geometryPath.str()) + "'";
    if (sceneId & CMashManager::kNurbsBit)
        return FormatA("number %d of the scene file", sceneId & ~CMashManager::kNurbsBit);
    return "without a name";
}

// Changes the counts of all patches together, a negative count keeping each patch's own. If the
// budget does not allow them, it searches for the highest cap that fits, logs the outcome, and
// either applies the capped counts or leaves everything as it is.
void CNurbsGeom::ApplyTessellation(int nu, int nv, const std::wstring& node)
{
    int64_t total = 0;
    int cap = kNoCap;
    const BudgetFit fit = FitVertexBudget(nu, nv, cap, total);
    if (fit != BudgetFit::Fits) {
        std::string what = "NURBS geometry " + LogName() +
                           (node.empty() ? std::string() : " (node '" + qz::Printable(node) + "')");
        if (nu >= 0 && nv >= 0)
            what += FormatA(" at counts of %d (u) and %d (v)", nu, nv);
        else
            what += nu >= 0 ? FormatA(" at a count of %d (u)", nu) : FormatA(" at a count of %d (v)", nv);
        // Refused as a whole, so that the patches keep one sampling.
        if (fit == BudgetFit::Never) {
            NurbsVertexReservation::LogRefusal(what, total,
                                               "a patch alone would pass the budget; the present tessellation is kept");
            return;
        }
        // Both directions come down together, so neither is left with what the other spared.
        int highest = std::max(nu, nv);
        // The largest count any patch would get. A cap of that size lowers nothing and was just
        // refused, so the search ends one below it.
        for (const auto& patch : patches)
            highest = std::max({highest, CountOf(*patch, 0, nu, kNoCap), CountOf(*patch, 1, nv, kNoCap)});
        // Counts 0 and 1 both mean one step; more steps never take fewer vertices.
        int best = -1;
        // Halves the range each time. With highest at 100 the range is 1 to 99 and 50 is tried
        // first; if it fits, 75 is next, otherwise 25. best holds the largest cap found to fit.
        for (int low = 1, high = highest - 1; low <= high;) {
            const int middle = low + (high - low) / 2;
            int64_t ignored = 0;
            if (FitVertexBudget(nu, nv, middle, ignored) == BudgetFit::Fits) {
                best = middle;
                low = middle + 1;
            } else {
                high = middle - 1;
            }
        }
        std::string outcome = "the present tessellation is kept";
        if (best >= 0 && !patches.empty()) {
            // The message quotes the first patch; with a negative count the others may have
            // different ones.
            const CNurbsSurface& first = *patches.front();
            outcome = FormatA("tessellated at counts of %d (u) and %d (v) instead", CountOf(first, 0, nu, best),
                              CountOf(first, 1, nv, best));
        }
        NurbsVertexReservation::LogRefusal(what, total, outcome);
        // Not even one step per direction fits, so no patch is touched.
        if (best < 0)
            return;
        cap = best;
    }
    // Patches that shrink go first, so that their shares are back before others grow; within
    // a patch the direction that shrinks goes first, so that no step passes the final grid.
    for (const bool growing : {false, true}) {
        for (auto& patch : patches) {
            const int u = CountOf(*patch, 0, nu, cap);
            const int v = CountOf(*patch, 1, nv, cap);
            int64_t vertices = 0;
            patch->LoadFor(u, v, vertices);
            const int64_t present = int64_t{patch->SamplesU()} * patch->SamplesV();
            // The first pass takes patches that shrink or keep their size, the second those that
            // grow.
            if ((vertices > present) != growing)
                continue;
            // Shows whether u can go first. From 10 by 40 samples to 20 by 10, u first would pass
            // through 20 by 40 = 800, above the present 400; v first goes through 10 by 10
            // instead.
            int64_t withNewU = 0;
            patch->LoadFor(u, -1, withNewU);
            if (withNewU <= present) {
                patch->SetTessellationU(u);
                patch->SetTessellationV(v);
            } else {
                patch->SetTessellationV(v);
                patch->SetTessellationU(u);
            }
        }
    }
    // RebuildStitching returns at once while stitched is set, so it is cleared first. The pairs
    // name vertices by index, and those change with the sampling.
    stitched = allTessellated = prepared = false;
    RebuildStitching();
}

void CNurbsGeom::SetTessellation(int nu, int nv, const std::wstring& node)
{
    ApplyTessellation(nu, nv, node);
}

// The -1 leaves every patch its own v count, except where the budget forces a cap, which lowers
// both directions.
void CNurbsGeom::SetTessellationU(int n, const std::wstring& node)
{
    ApplyTessellation(n, -1, node);
}

void CNurbsGeom::SetTessellationV(int n, const std::wstring& node)
{
    ApplyTessellation(-1, n, node);
}

// Finds which border vertices of neighbouring patches belong together and records them as pairs;
// PrepareAll does the actual welding. Does nothing without lists or when the pairs are up to date.
void CNurbsGeom::RebuildStitching()
{
    if (stitchLists.empty() || stitched)
        return;
    sectionById.reset();
    stitchPairs.clear();
    for (auto& patch : patches) {
        GiveBusyTurn();
        // All patches are sampled before any border is compared, since the pairs refer to the
        // sampled vertices.
        patch->Tessellate();
    }
    // Each neighbour's border is indexed once, when it is first named.
    std::vector<std::unique_ptr<NurbsBorderIndex>> borders(patches.size());
    for (std::size_t i = 0; i < patches.size(); ++i) {
        GiveBusyTurn();
        for (int edge = 0; edge < 4; ++edge) {
            const std::size_t slot = i * 4 + static_cast<std::size_t>(edge);
            if (slot >= stitchLists.size())
                continue;
            for (int32_t neighbour : stitchLists[slot]) {
                const auto n = static_cast<std::size_t>(neighbour);
                if (!borders[n])
                    borders[n] = std::make_unique<NurbsBorderIndex>(*patches[n]);
                patches[i]->CollectEdgePairs(edge, *patches[n], *borders[n], stitchPairs);
            }
        }
    }
    stitched = true;
    // The new pairs have not been applied yet, so the next draw must run PrepareAll.
    prepared = false;
}

// Samples every patch and then welds the borders pair by pair. Each patch touched by a pair is
// marked in m_refresh, for TessellatePending to go over afterwards.
void CNurbsGeom::PrepareAll()
{
    sectionById.reset();
    for (auto& patch : patches) {
        GiveBusyTurn();
        patch->Tessellate();
    }
    m_refresh.assign(patches.size(), 0);
    for (const NurbsStitchPair& pair : stitchPairs) {
        CNurbsSurface* a = patches[static_cast<std::size_t>(pair.patch)].get();
        CNurbsSurface* b = patches[static_cast<std::size_t>(pair.neighbour)].get();
        PolyVertex scratchA;
        PolyVertex scratchB;
        PolyVertex& va = VertexOrScratch(a->section.get(), pair.vertex, scratchA);
        PolyVertex& vb = VertexOrScratch(b->section.get(), pair.neighbourVertex, scratchB);
        // The position goes one way, from patch to neighbour, so the result for a vertex in
        // several pairs depends on their order.
        std::copy(va.position, va.position + 3, vb.position);
        if (pair.average) {
            // Both sides get the normalised sum, so shading runs smoothly across the seam. (0, 0,
            // 1) and (0, 1, 0) add up to squared length 2 and give about (0, 0.707, 0.707);
            // opposite normals cancel and give zero.
            float n[3] = {va.normal[0] + vb.normal[0], va.normal[1] + vb.normal[1], va.normal[2] + vb.normal[2]};
            const float length2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
            const float inverse = length2 > kMinNormalLength2 ? 1.0f / std::sqrt(length2) : 0.0f;
            for (int k = 0; k < 3; ++k)
                va.normal[k] = vb.normal[k] = n[k] * inverse;
        }
        a->InvalidateNormals();
        b->InvalidateNormals();
        if (a->section)
            a->section->dirty = 1;
        if (b->section)
            b->section->dirty = 1;
        m_refresh[static_cast<std::size_t>(pair.patch)] = 1;
        m_refresh[static_cast<std::size_t>(pair.neighbour)] = 1;
    }
    prepared = true;
    // Makes Draw call TessellatePending for the patches just marked.
    allTessellated = false;
}

// Tessellates again only the patches marked by the weld and clears their marks, so a second call
// without a new weld finds none.
void CNurbsGeom::TessellatePending()
{
    if (!prepared)
        PrepareAll();
    for (std::size_t i = 0; i < patches.size(); ++i) {
        if (i < m_refresh.size() && m_refresh[i]) {
            GiveBusyTurn();
            patches[i]->Tessellate();
            m_refresh[i] = 0;
        }
    }
    allTessellated = true;
    // Makes the next draw compare against no earlier view and cull the sections again.
    ForgetCachedPlanes();
}

// Sorts the draw list from most to least opaque and records for each patch which pass it belongs
// to. It must run again when the material table or an opacity in it changes.
void CNurbsGeom::UpdateTransparency()
{
    auto opacity = [this](const CNurbsSurface* patch) {
        return materialTable ? materialTable->GetEntryOpacity(patch->materialId) : 1.0f;
    };
    // Opacities 0.3, 1 and 0.6 are drawn as 1, 0.6, 0.3; patches of equal opacity keep their
    // order. A patch without a table counts as 1.
    std::stable_sort(drawList.begin(), drawList.end(),
                     [&](const CNurbsSurface* a, const CNurbsSurface* b) { return opacity(a) > opacity(b); });
    m_opaque.assign(patches.size(), 1);
    for (auto& patch : patches) {
        const bool hasEntry = materialTable && materialTable->GetEntry(patch->materialId);
        const bool opaque = !hasEntry || opacity(patch.get()) == 1.0f;
        // Addressed by patch index, because drawList has just been reordered.
        m_opaque[static_cast<std::size_t>(patch->index)] = opaque ? 1 : 0;
        if (patch->section)
            patch->section->opaque = opaque ? 1 : 0;
    }
}

bool CNurbsGeom::HasTransparency()
{
    return std::find(m_opaque.begin(), m_opaque.end(), 0) != m_opaque.end();
}

// Called once per pass: the first draws opaque patches, the transparent pass the rest, and with
// singlePass the first draws everything. Outdated stitching, tessellation and bounds are brought
// up to date along the way.
bool CNurbsGeom::Draw(CRenderState& state)
{
    if (!drawable)
        return true;
    const bool deferred = state.transparentPass;
    if (singlePass && deferred)
        return true;
    // Must precede the prepared test, because a rebuild clears prepared.
    if (!stitched)
        RebuildStitching();
    if (!prepared)
        PrepareAll();
    // Culling is done in the first pass only, and only if the view planes changed; the transparent
    // pass reuses its result. The planes are read through the const overload, and the writable one
    // is requested only for a change.
    if (!deferred && PlanesDiffer(state.planes, std::as_const(*this).CachedPlanes())) {
        float (&cachedPlanes)[6][4] = CachedPlanes();
        const std::vector<CNurbsSurface*>& list = drawList;
        const CRenderState& view = state;
        // Each patch has its own section, so the tasks work on different sections; view is only
        // read.
        tbb::parallel_for(
            SeqRange(0, static_cast<int>(list.size())),
            [&](const SeqRange& range) {
                for (int i = range.begin(); i < range.end(); ++i)
                    if (CPolySection* section = list[static_cast<std::size_t>(i)]->section.get())
                        section->CullForView(view);
            },
            tbb::simple_partitioner());
        std::copy(&state.planes[0][0], &state.planes[0][0] + 24, &cachedPlanes[0][0]);
    }
    CRenderDevice* device = state.device;
    for (CNurbsSurface* patch : drawList) {
        const std::size_t i = static_cast<std::size_t>(patch->index);
        // A patch without a flag counts as opaque.
        const bool opaque = i >= m_opaque.size() || m_opaque[i];
        // Skips opaque patches in the transparent pass and transparent ones in the first.
        if (!singlePass && opaque == deferred)
            continue;
        CPolySection* section = patch->section.get();
        if (!section || !section->visible || !device)
            continue;
        // A patch that is not visible is still handled when its control net or border is to be
        // shown.
        if (!patch->IsVisible() && !showControlNet && !patch->showBorder)
            continue;
        BindSectionMaterial(device, section, state.universe, 0);
        // The last argument scales with the geometry: a radius of 50 gives 0.5.
        patch->DrawPatch(device, showControlNet, patch->index == selectedPatch, radius * 0.01f);
    }
    // Done after the patches are drawn, so what it changes shows from the next draw on.
    if (!allTessellated)
        TessellatePending();
    if (!boundsValid)
        UpdateBounds();
    return true;
}

// Finds the box around the projected control points, without needing a tessellation, and derives
// centre, half size and radius from it.
void CNurbsGeom::UpdateBounds()
{
    CVect3D low{FLT_MAX, FLT_MAX, FLT_MAX};
    CVect3D high{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    bool any = false;
    for (auto& patch : patches) {
        for (const CVect4D& p : patch->controlPoints) {
            // The stored points are weighted; the surface lies in the hull of the projected
            // ones (for weights of one sign), not of the stored ones.
            const float w = p.w != 0.0f ? p.w : 1.0f;
            // A stored x of 4 with weight 2 lies at 2. A weight of zero has no projection, so the
            // point is taken as stored.
            const CVect3D q{p.x / w, p.y / w, p.z / w};
            low = {std::min(low.x, q.x), std::min(low.y, q.y), std::min(low.z, q.z)};
            high = {std::max(high.x, q.x), std::max(high.y, q.y), std::max(high.z, q.z)};
            any = true;
        }
    }
    // Without points the limits are still at their opposite extremes; the box becomes a point at
    // the origin instead.
    if (!any)
        low = high = CVect3D{0.0f, 0.0f, 0.0f};
    center = {(low.x + high.x) * 0.5f, (low.y + high.y) * 0.5f, (low.z + high.z) * 0.5f};
    halfSize = {(high.x - low.x) * 0.5f, (high.y - low.y) * 0.5f, (high.z - low.z) * 0.5f};
    // Half the box diagonal: half sizes 3, 4 and 0 give 5.
    radius = std::sqrt(halfSize.x * halfSize.x + halfSize.y * halfSize.y + halfSize.z * halfSize.z);
    boundsValid = true;
    ForgetCachedPlanes();
}

void CNurbsGeom::Translate(const CVect3D& offset)
{
    // The squared limit corresponds to a distance of about 0.004.
    if (offset.x * offset.x + offset.y * offset.y + offset.z * offset.z <= kMinChange)
        return;
    for (auto& patch : patches) {
        for (CVect4D& p : patch->controlPoints) {
            // The points are stored multiplied by their weight, so the offset is too. With x = 4,
            // w = 2 and offset 3 the result is 10, which projects to 5 = 2 + 3.
            p.x += offset.x * p.w;
            p.y += offset.y * p.w;
            p.z += offset.z * p.w;
        }
        patch->InvalidatePoints();
    }
    UpdateBounds();
    // stitched stays set: the pairs name vertices by index, and a move does not change the
    // sampling.
    prepared = allTessellated = false;
}

// Takes the new absolute scale, not a step, and changes the points by the factor from the stored
// scale. Returns the radius, unchanged if the difference is too small to apply.
float CNurbsGeom::SetScale(const CVect3D& newScale, const CVect3D* centre)
{
    const CVect3D d{newScale.x - scale.x, newScale.y - scale.y, newScale.z - scale.z};
    if (d.x * d.x + d.y * d.y + d.z * d.z <= kMinChange)
        return radius;
    const CVect3D clamped{std::max(newScale.x, kMinScale), std::max(newScale.y, kMinScale),
                          std::max(newScale.z, kMinScale)};
    const CVect3D factor{AppliedScaleFactor(clamped.x, scale.x), AppliedScaleFactor(clamped.y, scale.y),
                         AppliedScaleFactor(clamped.z, scale.z)};
    const CVect3D about = centre ? *centre : center;
    // (x / w - c) f + c, times w, without the division, so a weight of zero or below scales too.
    for (auto& patch : patches) {
        for (CVect4D& p : patch->controlPoints) {
            // With x = 4, w = 2, factor 3 and centre 1 this gives 12 - 4 = 8, which projects to 4
            // = (2 - 1) * 3 + 1.
            p.x = p.x * factor.x + about.x * (1.0f - factor.x) * p.w;
            p.y = p.y * factor.y + about.y * (1.0f - factor.y) * p.w;
            p.z = p.z * factor.z + about.z * (1.0f - factor.z) * p.w;
        }
        patch->InvalidatePoints();
    }
    // The clamped value is stored, as it is what the points now have; the next call's factor
    // starts from it.
    scale = clamped;
    UpdateBounds();
    prepared = allTessellated = false;
    return radius;
}

void CNurbsGeom::GetPointPositions(std::vector<CVect3D>& out)
{
    GetPointPositions(out, false, 0);
}

// The index is the patch's position, not its place in the draw order. Null for an index out of
// range or a patch without a section.
CPolySection* CNurbsGeom::GetSection(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= patches.size())
        return nullptr;
    return patches[static_cast<std::size_t>(index)]->section.get();
}

// Replaces the contents of out. Hidden patches and those without a section are left out, so a
// position here need not be the patch index.
void CNurbsGeom::GetSections(std::vector<CPolySection*>& out)
{
    out.clear();
    for (auto& patch : patches)
        if (patch->section && !(patch->flags & CNurbsSurface::kHidden))
            out.push_back(patch->section.get());
}

CClassesListEnum<CPolySection*>* CNurbsGeom::CreateSectionEnum()
{
    std::vector<CPolySection*> list;
    GetSections(list);
    // The enumerator gets its own list of the sections present now, so later hiding does not alter
    // it. It is not kept here, so the caller takes it over.
    return new CListEnum<CPolySection*>(std::list<CPolySection*>(list.begin(), list.end()));
}

int CNurbsGeom::GetTriangleCount(bool)
{
    int count = 0;
    for (auto& patch : patches)
        count += 2 * patch->SamplesU() * patch->SamplesV();
    return count;
}

int CNurbsGeom::GetVertexCount()
{
    int count = 0;
    // Patches without a section add nothing.
    for (auto& patch : patches)
        if (patch->section)
            count += patch->section->vertexCount;
    return count;
}

void CNurbsGeom::SetSectionsBufferFlag(bool keep)
{
    // Reaches only sections that exist at the time of the call.
    for (auto& patch : patches)
        if (patch->section)
            patch->section->keepBuffers = keep ? 1 : 0;
}
