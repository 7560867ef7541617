/*
 * Fills and searches a universe's table of shared geometries. The two section readers empty and
 * size the table, then put each geometry in the slot its id names, while loading by file name
 * appends behind whatever is there. The kind of a new geometry comes from the id's NURBS bit or
 * from the file extension. Geometries dropped when a section is read live on only through the
 * shared pointers held elsewhere. Update passes changed material tables on to the geometries once
 * the table is filled.
 */
#include "MashManager.h"

#include "GeomMash.h"
#include "MUniverse.h"
#include "MatTable.h"
#include "NurbsGeom.h"

#include "ArchiveStreams.h"
#include "ArchiveString.h"
#include "FileSZ.h"
#include "IOUtils.h"
#include "QzUnicode.h"
#include "TextConv.h"

#include <new>

namespace {
// Takes the kind out of an id: 0x10000003 is the NURBS geometry at index 3. The sign bit stays in,
// so callers must refuse negative ids themselves.
constexpr int32_t kIndexMask = ~CMashManager::kNurbsBit;
// The least a geometry takes in the file: with 40 bytes left after the count, a count above 10 is
// refused.
constexpr int64_t kIdBytes = 4;
} // namespace

std::shared_ptr<CGeomMash> CMashManager::FindGeometry(const wchar_t* path) const
{
    if (!path)
        return nullptr;
    const std::wstring wanted = ToLowerW(path);
    for (const std::shared_ptr<CGeomMash>& geometry : m_geometries) {
        // Slots can be empty, since the table is sized before its geometries are read.
        if (geometry && ToLowerW(geometry->geometryPath) == wanted)
            return geometry;
    }
    return nullptr;
}

std::shared_ptr<CGeomMash> CMashManager::LoadGeometry(const wchar_t* path, const wchar_t* materialPath)
{
    if (!path)
        return nullptr;
    // A cached geometry is returned as it is; materialPath matters only for the call that loads
    // the file.
    if (std::shared_ptr<CGeomMash> cached = FindGeometry(path))
        return cached;
    const std::wstring extension = ToLowerW(SplitPath(wide2utf(path)).extension);
    std::shared_ptr<CGeomMash> geometry;
    if (extension == L".nrb")
        geometry = std::make_shared<CNurbsGeom>(m_universe);
    else
        geometry = std::make_shared<CGeomMash>(m_universe);
    // Appended only after a successful load, so a file that fails leaves no entry and is tried
    // again at the next call.
    if (!geometry->LoadFile(path, materialPath, nullptr, true))
        return nullptr;
    m_geometries.push_back(geometry);
    return geometry;
}

std::shared_ptr<CGeomMash> CMashManager::GetGeometryById(int32_t id) const
{
    if (id < 0)
        return nullptr;
    const auto index = static_cast<std::size_t>(id & kIndexMask);
    return index < m_geometries.size() ? m_geometries[index] : nullptr;
}

bool CMashManager::ReadTableSize(BasicQzStream* stream, int32_t& count)
{
    // Cleared before the count is checked, so a refused section leaves the table empty.
    m_geometries.clear();
    ArchiveStreams in(stream, nullptr);
    count = 0;
    // Every geometry takes at least its id, so a count past that is a cut or forged file.
    if (!ReadValue(in, count) || count < 0 || count > stream->BytesLeft() / kIdBytes)
        return false;
    // A count that fits the file can still ask for too much memory, as a table entry is larger
    // than the four bytes that vouch for it. That counts as a refused section.
    try {
        m_geometries.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::shared_ptr<CGeomMash> CMashManager::MakeGeometry(int32_t id)
{
    std::shared_ptr<CGeomMash> geometry;
    if (IsNurbsId(id))
        geometry = std::make_shared<CNurbsGeom>(m_universe);
    else
        geometry = std::make_shared<CGeomMash>(m_universe);
    geometry->sceneId = id;
    return geometry;
}

bool CMashManager::ReadGeometryBlock(CFileSZ* file, const SceneReadContext& context)
{
    int32_t count = 0;
    if (!ReadTableSize(file, count))
        return false;
    ArchiveStreams in(file, nullptr);
    for (int32_t i = 0; i < count; ++i) {
        int32_t id = 0;
        if (!ReadValue(in, id))
            return false;
        std::shared_ptr<CGeomMash> geometry = GetGeometryById(id);
        // Tells a slot not filled yet from an id outside the table, as both give an empty
        // geometry. With a count of 2, id 0 is placed, while id 5 gets a temporary geometry that
        // only takes in its record.
        const bool placed = id >= 0 && static_cast<std::size_t>(id & kIndexMask) < m_geometries.size();
        if (!geometry) {
            geometry = MakeGeometry(id);
            if (placed)
                m_geometries[static_cast<std::size_t>(id & kIndexMask)] = geometry;
        }
        // A repeated id reads its second record into the same geometry. Without a place the
        // record is still read, so that the next id is found.
        if (!geometry->ReadFromStream(file, context))
            return false;
    }
    return true;
}

bool CMashManager::ReadGeometryIds(BasicQzStream* stream)
{
    int32_t count = 0;
    if (!ReadTableSize(stream, count))
        return false;
    ArchiveStreams in(stream, nullptr);
    for (int32_t i = 0; i < count; ++i) {
        int32_t id = 0;
        if (!ReadValue(in, id))
            return false;
        if (id < 0 || static_cast<std::size_t>(id & kIndexMask) >= m_geometries.size())
            return false;
        // A repeated id replaces the earlier geometry, and a slot no id names stays empty: ids 0
        // and 0 in a table of two leave slot 1 empty.
        m_geometries[static_cast<std::size_t>(id & kIndexMask)] = MakeGeometry(id);
    }
    return true;
}

void CMashManager::Update()
{
    if (!m_universe)
        return;
    CMatTableManager& materials = m_universe->materialManager;
    if (!materials.IsChanged())
        return;
    for (const std::shared_ptr<CGeomMash>& geometry : m_geometries) {
        if (geometry && geometry->materialTable && geometry->materialTable->IsChanged())
            geometry->UpdateTransparency();
    }
    // The flags are cleared only after the whole loop, because geometries may share a material
    // table and the later ones must still see it as changed.
    materials.ClearChanged();
    for (const auto& entry : materials.Cache()) {
        if (entry.second)
            entry.second->SetChanged(false);
    }
}
