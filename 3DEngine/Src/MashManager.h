// The table of the geometries a universe's geometry nodes share, filled by the scene file's
// geometry section (each at the index of its scene id) and by geometry files loaded by name.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class BasicQzStream;
class CFileSZ;
class CGeomMash;
class CMUniverse;
struct SceneReadContext;

class CMashManager {
public:
    // Set in a scene id for a NURBS geometry; the rest of the id is the table index.
    static constexpr int32_t kNurbsBit = 0x10000000;

    explicit CMashManager(CMUniverse* universe = nullptr) : m_universe(universe) {}
    virtual ~CMashManager() = default;
    CMashManager(const CMashManager&) = delete;
    CMashManager& operator=(const CMashManager&) = delete;

    // The cached geometry of that file, else a new one loaded from it and appended; empty
    // when the file does not load.
    std::shared_ptr<CGeomMash> LoadGeometry(const wchar_t* path, const wchar_t* materialPath);
    // The first geometry whose file path equals path, ignoring case; empty when none.
    std::shared_ptr<CGeomMash> FindGeometry(const wchar_t* path) const;
    // Empty for a negative id and for an index past the table.
    std::shared_ptr<CGeomMash> GetGeometryById(int32_t id) const;
    // The full form of the geometry section: ids, each followed by its geometry's record. A
    // record for an id without a place in the table is read and dropped. False, with the
    // geometries read so far kept, when the section is cut short or a record is refused.
    bool ReadGeometryBlock(CFileSZ* file, const SceneReadContext& context);
    // The ids-only form: every entry becomes an empty geometry of its kind. False when the
    // section is cut short, announces more ids than it holds, or an id has no place.
    bool ReadGeometryIds(BasicQzStream* stream);
    // Re-checks transparency of geometries whose material tables changed.
    void Update();
    void Clear() { m_geometries.clear(); }

    const std::vector<std::shared_ptr<CGeomMash>>& Geometries() const { return m_geometries; }
    // Whether a geometry of the table was made as a NURBS geometry.
    static bool IsNurbsId(int32_t id) { return (id & kNurbsBit) != 0; }

private:
    // Reads the count and sizes the table; false when it does not fit the bytes left.
    bool ReadTableSize(BasicQzStream* stream, int32_t& count);
    std::shared_ptr<CGeomMash> MakeGeometry(int32_t id);

    std::vector<std::shared_ptr<CGeomMash>> m_geometries;
    CMUniverse* m_universe;
};
