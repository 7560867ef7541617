#include "MashManager.h"

#include "GeomMash.h"
#include "MUniverse.h"
#include "MatTable.h"
#include "NurbsGeom.h"

#include "ArchiveStreams.h"
#include "ArchiveString.h"
#include "FileSZ.h"

namespace {
constexpr int32_t kIndexMask = ~CMashManager::kNurbsBit;
constexpr int64_t kIdBytes = 4;
} // namespace

std::shared_ptr<CGeomMash> CMashManager::GetGeometryById(int32_t id) const
{
    if (id < 0)
        return nullptr;
    const auto index = static_cast<std::size_t>(id & kIndexMask);
    return index < m_geometries.size() ? m_geometries[index] : nullptr;
}

bool CMashManager::ReadTableSize(BasicQzStream* stream, int32_t& count)
{
    m_geometries.clear();
    ArchiveStreams in(stream, nullptr);
    count = 0;
    // Every geometry takes at least its id, so a count past that is a cut or forged file.
    if (!ReadValue(in, count) || count < 0 || count > stream->BytesLeft() / kIdBytes)
        return false;
    m_geometries.resize(static_cast<std::size_t>(count));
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

bool CMashManager::ReadGeometryBlock(CFileSZ* file)
{
    int32_t count = 0;
    if (!ReadTableSize(file, count))
        return false;
    if (count == 0)
        return true;
    ArchiveStreams in(file, nullptr);
    int32_t id = 0;
    // An id without a place in the table would be written out of range.
    if (!ReadValue(in, id) || id < 0 || static_cast<std::size_t>(id & kIndexMask) >= m_geometries.size())
        return false;
    if (!GetGeometryById(id))
        m_geometries[static_cast<std::size_t>(id & kIndexMask)] = MakeGeometry(id);
    // The geometry record follows, and there is no reader for it yet: the scene loader goes
    // on at the end of the section.
    return false;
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
    materials.ClearChanged();
    for (const auto& entry : materials.Cache()) {
        if (entry.second)
            entry.second->SetChanged(false);
    }
}
