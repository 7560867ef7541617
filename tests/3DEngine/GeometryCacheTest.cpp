#include "MeshFixtures.h"
#include "MvrFixtures.h"

#include "GeomMash.h"
#include "MGeometry.h"
#include "MRootNode.h"
#include "MWindow.h"
#include "NurbsGeom.h"
#include "PolySection.h"

#include "MemFileSZ.h"

#include <memory>

namespace {

RecordBytes::Bytes MeshBytes(const wchar_t* name, int gridSize)
{
    CGeomMash mesh(nullptr);
    mesh.SetName(name);
    mesh.sections.push_back(MakeGridSection(gridSize, 2.0f).release());
    CMemFileSZ out;
    mesh.WriteToStream(&out);
    return RecordBytes::Bytes(out.GetData(), out.GetData() + out.GetSize());
}

// The fields a geometry node adds to the node record, for a scene of version 2.05.
RecordBytes::Bytes GeometryTail(int32_t geometryId)
{
    return RecordBytes()
        .Floats({0, 0, 0, 1, 1, 1})
        .Int32(1)
        .Int32(0)
        .Raw8(0)
        .String("")
        .Int32(geometryId)
        .String("")
        .Raw8(1)
        .Raw8(1)
        .Data();
}

class GeometryCacheTest : public UniverseTestBase {};

TEST_F(GeometryCacheTest, TheGeometrySectionReadsEveryRecord)
{
    MvrFile file;
    RecordBytes geometry;
    // Index 5 has no place in a table of 3: its record is read and dropped, and the id after
    // it is still found.
    geometry.Int32(3).Int32(0).Append(MeshBytes(L"floor", 1)).Int32(5).Append(MeshBytes(L"lost", 1));
    geometry.Int32(2).Append(MeshBytes(L"wall", 2));
    file.sections[3] = geometry.Data();
    UniverseRecord scene = MvrFile::DefaultUniverse();
    NodeRecord node;
    node.name = "Wall";
    node.tail = GeometryTail(2);
    scene.window.root.children.push_back({"CMGeometry", node.Bytes()});
    file.sections[4] = scene.Bytes();

    auto universe = OpenScene(file);
    const auto& table = universe->meshManager.Geometries();
    ASSERT_EQ(table.size(), 3u);
    ASSERT_NE(table[0], nullptr);
    EXPECT_EQ(table[0]->WideName(), L"floor");
    EXPECT_EQ(table[1], nullptr);
    ASSERT_NE(table[2], nullptr);
    EXPECT_EQ(table[2]->WideName(), L"wall");
    EXPECT_EQ(table[2]->sceneId, 2);
    EXPECT_EQ(table[2]->GetTriangleCount(true), 8);

    auto* wall = dynamic_cast<CMGeometry*>(universe->FindNode(L"Wall"));
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(wall->GetGeometry(), table[2]);
    EXPECT_TRUE(table[2]->IsSelectable());
}

TEST_F(GeometryCacheTest, ARefusedRecordEndsTheSectionKeepingWhatWasRead)
{
    MvrFile file;
    RecordBytes::Bytes broken = MeshBytes(L"broken", 1);
    // The last index of the last triangle now names vertex 0x0909.
    broken[broken.size() - 29] = 9;
    broken[broken.size() - 28] = 9;
    RecordBytes geometry;
    geometry.Int32(2).Int32(0).Append(MeshBytes(L"floor", 1)).Int32(1).Append(broken);
    file.sections[3] = geometry.Data();
    auto universe = OpenScene(file);
    const auto& table = universe->meshManager.Geometries();
    ASSERT_EQ(table.size(), 2u);
    ASSERT_NE(table[0], nullptr);
    EXPECT_EQ(table[0]->sections.size(), 1u);
    ASSERT_NE(table[1], nullptr);
    EXPECT_TRUE(table[1]->sections.empty());
    // The universe section after it is read as ever.
    EXPECT_NE(universe->FindNode(L"PolysGroup"), nullptr);
}

TEST_F(GeometryCacheTest, GeometryFilesLoadThroughTheCache)
{
    CMUniverse universe;
    CMashManager& cache = universe.meshManager;
    auto mesh = cache.LoadGeometry(L"coat.obj", nullptr);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(dynamic_cast<CNurbsGeom*>(mesh.get()), nullptr);
    EXPECT_EQ(cache.Geometries().size(), 1u);
    // A NURBS file that does not load gives nothing and caches nothing.
    EXPECT_EQ(cache.LoadGeometry(L"missing.nrb", nullptr), nullptr);
    EXPECT_EQ(cache.Geometries().size(), 1u);
    // Found by file path, ignoring case.
    mesh->geometryPath = L"Coat.OBJ";
    EXPECT_EQ(cache.LoadGeometry(L"coat.obj", nullptr), mesh);
    EXPECT_EQ(cache.FindGeometry(L"COAT.obj"), mesh);
    EXPECT_EQ(cache.FindGeometry(L"coat.nrb"), nullptr);
    EXPECT_EQ(cache.Geometries().size(), 1u);

    // A geometry node binds through the universe of its root, and only with one.
    CMRootNode root(&universe);
    auto* node = new CMGeometry();
    root.AddChild(node);
    EXPECT_TRUE(node->LoadGeometry(L"COAT.OBJ", nullptr));
    EXPECT_EQ(node->GetGeometry(), mesh);
    CMGeometry alone;
    EXPECT_FALSE(alone.LoadGeometry(L"coat.obj", nullptr));
    EXPECT_EQ(alone.GetGeometry(), nullptr);
}

} // namespace
