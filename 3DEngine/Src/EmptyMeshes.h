// Meshes of a package that have no sections, held as records until something asks for
// them. Such a mesh draws nothing and its node adds only its origin to the bounds, yet a
// mesh with its node and table takes several times what its record stores; millions of
// them would hold far more than the package. One group stands for a run of such meshes
// among the target's children. A record is made into its mesh and node, in its place after
// the group, when its name is looked up or the tree is written; a walk of the tree meets the
// group in their place, which adds the same origin. Main thread only.
#pragma once

#include "CompactName.h"
#include "MNode.h"
#include "VectMath.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

class CGeomMash;
class CMatTable;
class CMatTableManager;
class CMEmptyMeshes;
class CMGeometry;
class CMUniverse;

// What a sectionless mesh record leaves in its mesh besides defaults.
struct EmptyMeshRecord {
    // The mesh's name, which its node takes; UTF-8 that comes back to the same wide text.
    CompactName name;
    // Its own material table's name, likewise, for a table without entries.
    CompactName tableName;
    // A table with entries, kept as read.
    std::shared_ptr<CMatTable> table;
    CVect3D scale{1.0f, 1.0f, 1.0f};
    float userValue = 0.0f;
    int32_t drawFlags = 0;
    int32_t texturedColorMode = 0;
    int16_t pickMode = 0;
    uint8_t autoTransparency = 0;
    // Its mesh and node were made.
    bool made = false;
    CMEmptyMeshes* group = nullptr;

    // False for a mesh with sections, or names that UTF-8 does not carry as they are: those
    // stay meshes.
    static bool From(CGeomMash& mesh, const std::shared_ptr<CMatTable>& table, EmptyMeshRecord& out);
    // The mesh the record was read from, as the reader leaves it before attaching it.
    std::shared_ptr<CGeomMash> MakeMesh(CMUniverse* universe) const;
    // Its material table: the one kept, else a new one named as the record's.
    std::shared_ptr<CMatTable> MakeTable(CMatTableManager* tables) const;
};

class CMEmptyMeshes : public CMNode {
public:
    CMEmptyMeshes(CMUniverse* universe, CMatTableManager* tables) : m_universe(universe), m_tables(tables) {}
    ~CMEmptyMeshes() override;

    // Keeps the record; registers its name in the universe of this group's tree.
    EmptyMeshRecord& Add(EmptyMeshRecord&& record);
    // The record's mesh and a node for it under this group's parent, as the reader attaches a
    // mesh, after the group and the nodes made from its earlier records; null when it was
    // made already or the group has no parent.
    CMGeometry* Make(EmptyMeshRecord& record);
    // Every record still waiting, in their order.
    void MakeAll();
    std::size_t Waiting() const { return m_waiting; }

    void EnterRegistry(CSceneHost& universe) override;
    void LeaveRegistry(CSceneHost& universe) override;
    // The origin, as the meshes' nodes would give, while a record waits.
    bool HasBounds() override { return m_waiting > 0; }

private:
    // Where the group stands among its parent's children; it has a parent.
    std::size_t IndexInParent() const;
    // Make, where the group is the parent's child at groupIndex and madeBefore of the
    // earlier records are made.
    CMGeometry* MakeAt(EmptyMeshRecord& record, std::size_t groupIndex, std::size_t madeBefore);

    CMUniverse* m_universe;
    CMatTableManager* m_tables;
    // Stable addresses: the registry points at the records.
    std::deque<EmptyMeshRecord> m_records;
    std::size_t m_waiting = 0;
};
