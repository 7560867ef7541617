/*
 * Checks how CGeomMash orders its sections for drawing and how its mesh-wide operations behave:
 * scaling, moving, global indices, lookup by id, cloning, mirroring and taking over a template's
 * shape. The order tests build bare sections, let UpdateTransparency work out opacity from the
 * material table and sort, then compare the ids. The mesh tests use sections with real vertices
 * and read back positions and bounds, calling UpdateBounds first where they depend on them.
 * Sections are raw pointers handed over to the mesh, so no test deletes them.
 */
#include "MeshFixtures.h"

#include "GeomMash.h"
#include "MatTable.h"
#include "PolySection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// Appends a bare section, so the order of the calls is the order before sorting. A child needs
// both flag 0x10 and a parentId in these tests, and materialIndex picks an entry of the table made
// by TableOf. The returned pointer stays with the mesh.
CPolySection* AddSection(CGeomMash& mesh, int id, uint32_t flags = 0, int drawOrder = 0, int parentId = -1,
                         float childOrder = 0.0f, int materialIndex = 0)
{
    auto* section = new CPolySection();
    section->id = id;
    section->flags = flags;
    section->drawOrder = drawOrder;
    section->parentId = parentId;
    section->childOrder = childOrder;
    section->GetMaterialSlot(0).materialIndex = materialIndex;
    mesh.sections.push_back(section);
    return section;
}

std::vector<int> Ids(const CGeomMash& mesh)
{
    std::vector<int> ids;
    for (const CPolySection* s : mesh.sections)
        ids.push_back(s->id);
    return ids;
}

// A table whose entry i has opacity opacities[i].
std::shared_ptr<CMatTable> TableOf(std::initializer_list<float> opacities)
{
    auto table = std::make_shared<CMatTable>();
    for (float opacity : opacities)
        table->AddEntry()->opacity = opacity;
    return table;
}

TEST(DrawOrderTest, SectionsSortAsTheRulesSay)
{
    CGeomMash mesh(nullptr);
    mesh.materialTable = TableOf({1.0f, 0.5f});
    AddSection(mesh, 1, 0x1000, 0);       // late: after every plain section
    AddSection(mesh, 2, 0, 5);            // plain, drawOrder 5
    AddSection(mesh, 3, 0x10, 9, 4, 2.0f);  // child of 4
    AddSection(mesh, 4, 0, 1);            // parent, drawOrder 1
    AddSection(mesh, 5, 0x10, 0, 4, 1.0f);  // child of 4, earlier childOrder
    AddSection(mesh, 6, 0, 1, -1, 0, 1);  // drawOrder 1, half opaque: after 4 and its children
    AddSection(mesh, 7, 0x10, 0, 99);     // child of a missing parent: last of its group
    AddSection(mesh, 8, 0, 1);            // like 4, larger id
    // One call both sets each section's opaque field and sorts the list, so the indices used below
    // are positions after the sort.
    mesh.UpdateTransparency();
    // DrawOrder 1 comes first: opaque 4 and 8 by id, then half-opaque 6. Children 5 and 3 stay
    // directly behind 4 whatever their own drawOrder, with 5 ahead on both drawOrder and
    // childOrder. Then come 2 with drawOrder 5, the orphan 7, and last 1, whose flag 0x1000
    // outweighs its drawOrder of 0.
    EXPECT_EQ(Ids(mesh), (std::vector<int>{4, 5, 3, 8, 6, 2, 7, 1}));
    EXPECT_EQ(mesh.sections[4]->opaque, 0);
    EXPECT_EQ(mesh.sections[0]->opaque, 1);
}

TEST(DrawOrderTest, SiblingsKeepTheirOwnOrderWhetherOrNotTheirParentExists)
{
    struct Row {
        const char* name;
        bool parentPresent;
        std::vector<int> ids;
    };
    // The children of 50 sort by drawOrder, then childOrder, then id, the half-opaque one
    // included; those of the missing 77 likewise. A family without its parent goes after the
    // other sections and sorts among such families by its most opaque member and its
    // smallest id.
    const Row rows[] = {
        {"parent present", true, {50, 3, 4, 2, 1, 60, 9, 0}},
        {"parent missing", false, {60, 9, 0, 3, 4, 2, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CGeomMash mesh(nullptr);
        mesh.materialTable = TableOf({1.0f, 0.5f});
        AddSection(mesh, 1, 0x10, 3, 50);
        AddSection(mesh, 2, 0x10, 1, 50, 5.0f);
        // Half opaque, yet ahead of the opaque 4: both have drawOrder 1 and childOrder 2.0, so
        // among siblings the smaller id decides.
        AddSection(mesh, 3, 0x10, 1, 50, 2.0f, 1);
        AddSection(mesh, 4, 0x10, 1, 50, 2.0f);
        AddSection(mesh, 60, 0, 9);
        AddSection(mesh, 0, 0x10, 5, 77);
        AddSection(mesh, 9, 0x10, 0, 77);
        // Added last on purpose, so the sort has to lift the parent in front of children that were
        // already in the list.
        if (row.parentPresent)
            AddSection(mesh, 50, 0, 0);
        // When 50 is missing, both families contain an opaque member, so the smallest id decides
        // between them: 0 in the family of 77 beats 1 in the family of 50. That gives 9, 0 and
        // then 3, 4, 2, 1.
        mesh.UpdateTransparency();
        EXPECT_EQ(row.ids, Ids(mesh));
    }
}

TEST(DrawOrderTest, WithoutATableEverySectionIsOpaqueAndNothingMoves)
{
    CGeomMash mesh(nullptr);
    AddSection(mesh, 2, 0, 5);
    AddSection(mesh, 1, 0, 1);
    mesh.UpdateTransparency();
    // The drawOrders 5 and 1 would swap these two if a sort took place.
    EXPECT_EQ(Ids(mesh), (std::vector<int>{2, 1}));
    EXPECT_EQ(mesh.sections[0]->opaque, 1);
    mesh.autoTransparency = 0;
    // Recomputing would set this back to 1, so the 0 that survives shows that UpdateTransparency
    // leaves the field alone while autoTransparency is 0.
    mesh.sections[0]->opaque = 0;
    mesh.UpdateTransparency();
    EXPECT_EQ(mesh.sections[0]->opaque, 0);
}

TEST(DrawOrderTest, RandomFlagMixesGiveAStrictWeakOrderingAndOneResult)
{
    // The fixed seed makes a failing round repeat in the same build.
    std::mt19937 random(11);
    for (int round = 0; round < 10; ++round) {
        CGeomMash mesh(nullptr);
        mesh.materialTable = TableOf({1.0f, 0.25f, 0.75f});
        const int count = 30;
        const uint32_t flagChoices[] = {0, 0x10, 0x1000, 0x4000, 0x5000, 0x1010, 0x4010};
        // The ranges are chosen to produce awkward cases. Thirty sections share 24 ids, so 0 to 5
        // occur twice; parent ids run from -2 to 32, so some name no section; and material index 3
        // lies past the table's three entries.
        for (int i = 0; i < count; ++i) {
            AddSection(mesh, i % 24, flagChoices[random() % 7], static_cast<int>(random() % 4),
                       static_cast<int>(random() % 35) - 2, static_cast<float>(random() % 3),
                       static_cast<int>(random() % 4));
        }
        // A copy, because the sort below reorders mesh.sections.
        const std::vector<CPolySection*> all = mesh.sections;
        auto less = [&](CPolySection* a, CPolySection* b) { return mesh.CompareSectionsForDraw(a, b); };
        for (CPolySection* a : all) {
            // Standard sorting needs a comparison that is irreflexive, asymmetric and transitive;
            // breaking any of these makes the sort's behaviour undefined. All 27,000 triples of a
            // round are tried.
            EXPECT_FALSE(less(a, a));
            for (CPolySection* b : all) {
                if (less(a, b)) {
                    EXPECT_FALSE(less(b, a));
                }
                for (CPolySection* c : all) {
                    if (less(a, b) && less(b, c)) {
                        EXPECT_TRUE(less(a, c));
                    }
                    // Incomparability is transitive too.
                    if (!less(a, b) && !less(b, a) && !less(b, c) && !less(c, b)) {
                        EXPECT_TRUE(!less(a, c) && !less(c, a));
                    }
                }
            }
        }
        mesh.UpdateTransparency();
        const std::vector<CPolySection*> first = mesh.sections;
        EXPECT_TRUE(std::is_sorted(first.begin(), first.end(), less));
        // Any starting order sorts into an order that is equivalent element by element.
        std::shuffle(mesh.sections.begin(), mesh.sections.end(), random);
        mesh.UpdateTransparency();
        for (std::size_t i = 0; i < first.size(); ++i) {
            // The pointers themselves may differ, since sections with duplicate ids can tie. What
            // must hold is that neither one sorts before the other.
            EXPECT_FALSE(less(first[i], mesh.sections[i]));
            EXPECT_FALSE(less(mesh.sections[i], first[i]));
        }
        mesh.UpdateTransparency();
    }
}

TEST(MeshTest, ScaleAndTranslateThresholds)
{
    CGeomMash mesh(nullptr);
    // A grid of side 2 around the origin: half size 1, first vertex at x = -1.
    mesh.sections.push_back(MakeGridSection(1, 2.0f).release());
    mesh.UpdateBounds();
    EXPECT_FLOAT_EQ(mesh.halfSize.x, 1.0f);

    const float before = mesh.radius;
    // SetScale returns the radius, and asking for the scale already in force changes neither it
    // nor the vertices.
    EXPECT_FLOAT_EQ(mesh.SetScale({1, 1, 1}, nullptr), before);
    EXPECT_FLOAT_EQ(mesh.sections[0]->Geo().vertices[0].position[0], -1.0f);

    // A component at or below zero becomes 0.004.
    mesh.SetScale({2, 0, 1}, nullptr);
    CVect3D scale;
    mesh.GetScale(scale);
    EXPECT_FLOAT_EQ(scale.x, 2.0f);
    EXPECT_FLOAT_EQ(scale.y, 0.004f);
    EXPECT_FLOAT_EQ(mesh.halfSize.x, 2.0f);
    EXPECT_FLOAT_EQ(mesh.sections[0]->Geo().vertices[0].position[0], -2.0f);

    mesh.Translate({0.004f, 0, 0});
    EXPECT_FLOAT_EQ(mesh.center.x, 0.0f);
    // The move of 0.004 was dropped and not saved up: the centre ends at 0.005, not 0.009.
    mesh.Translate({0.005f, 0, 0});
    EXPECT_NEAR(mesh.center.x, 0.005f, 1e-6f);
    EXPECT_EQ(mesh.sections[0]->dirty, 1);
}

TEST(MeshTest, AStoredScaleThatCannotHaveBeenAppliedCountsAsUnscaled)
{
    struct Row {
        const char* name;
        float stored;
    };
    const Row rows[] = {
        {"zero", 0.0f},
        {"negative", -2.0f},
        {"not a number", std::nanf("")},
        {"infinite", INFINITY},
        {"so small the factor overflows", 1e-42f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CGeomMash mesh(nullptr);
        mesh.sections.push_back(MakeGridSection(1, 2.0f).release());
        mesh.UpdateBounds();
        // Writes the field without touching the vertices. SetScale applies the ratio of new to
        // stored scale, and for 1e-42 that would be 2e42, beyond the largest float. Such a
        // component counts as 1, so the corner goes from -1 to -2.
        mesh.scale = {row.stored, 1.0f, row.stored};
        mesh.SetScale({2, 2, 2}, nullptr);
        CVect3D scale;
        mesh.GetScale(scale);
        EXPECT_FLOAT_EQ(scale.x, 2.0f);
        // x and z count as unscaled and double; y goes from 1 to 2.
        const PolyVertex& corner = mesh.sections[0]->Geo().vertices[0];
        EXPECT_FLOAT_EQ(corner.position[0], -2.0f);
        EXPECT_FLOAT_EQ(corner.position[2], -2.0f);
        EXPECT_FLOAT_EQ(mesh.halfSize.x, 2.0f);
        EXPECT_TRUE(std::isfinite(mesh.radius));
        // An infinite or NaN factor could spoil the normals as well as the positions, so they are
        // checked too.
        for (float n : corner.normal)
            EXPECT_TRUE(std::isfinite(n));
    }
}

TEST(MeshTest, GlobalIndicesCountThroughTheSections)
{
    CGeomMash mesh(nullptr);
    mesh.sections.push_back(MakeGridSection(1, 2.0f).release());  // 2 triangles, 4 vertices
    mesh.sections.push_back(MakeRandomSection(5, 3).release());   // 3 triangles, 5 vertices
    mesh.sections[1]->GetMaterialSlot(0).materialIndex = 7;
    EXPECT_EQ(mesh.GetTriangleCount(true), 5);
    EXPECT_EQ(mesh.GetTriangleCount(false), 2);
    // Triangles 0 and 1 belong to the first section and 2 to 4 to the second; vertices 0 to 3 and
    // 4 to 8 likewise. An index outside the range gives -1.
    EXPECT_EQ(mesh.FindSectionOfTriangle(1), 0);
    EXPECT_EQ(mesh.FindSectionOfTriangle(2), 1);
    EXPECT_EQ(mesh.FindSectionOfTriangle(5), -1);
    EXPECT_EQ(mesh.FindSectionOfTriangle(-1), -1);
    EXPECT_EQ(mesh.FindSectionOfVertex(4), 1);
    EXPECT_EQ(mesh.GetMaterialIdOfTriangle(4), 7);
    EXPECT_EQ(mesh.GetMaterialIdOfTriangle(0), 0);
    EXPECT_EQ(mesh.GetMaterialIdOfTriangle(9), -1);
    CVect3D n;
    EXPECT_TRUE(mesh.GetTriangleNormal(1, n));
    EXPECT_FLOAT_EQ(n.y, 1.0f);
    // Index 5 is one past the last triangle and is refused.
    EXPECT_FALSE(mesh.GetTriangleNormal(5, n));
    CVect3D a, b, c;
    EXPECT_TRUE(mesh.GetTriangleVertices(2, a, b, c));
    // Global triangle 2 is triangle 0 of the second section, so its first corner is the vertex
    // named by that section's index 0.
    EXPECT_FLOAT_EQ(a.x, mesh.sections[1]->GetVertex(static_cast<int>(mesh.sections[1]->GetIndex(0)))->position[0]);
    std::vector<CVect3D> points;
    mesh.GetPointPositions(points);
    EXPECT_EQ(points.size(), 9u);

    // The enumerator is created for the caller, who has to delete it.
    std::unique_ptr<CClassesListEnum<CPolySection*>> sections(mesh.CreateSectionEnum());
    EXPECT_EQ(sections->GetCount(), 2);
    CPolySection* s = nullptr;
    ASSERT_TRUE(sections->Next(s));
    EXPECT_EQ(s, mesh.sections[0]);
    ASSERT_TRUE(sections->Next(s));
    EXPECT_FALSE(sections->Next(s));
}

TEST(MeshTest, SectionByIdCachesOnlyHits)
{
    CGeomMash mesh(nullptr);
    AddSection(mesh, 4);
    EXPECT_EQ(mesh.GetSectionById(9), nullptr);
    // A miss leaves no cache behind. If it were remembered, the section with id 9 added next would
    // stay hidden.
    EXPECT_EQ(mesh.sectionById, nullptr);
    CPolySection* later = AddSection(mesh, 9);
    EXPECT_EQ(mesh.GetSectionById(9), later);
    ASSERT_NE(mesh.sectionById, nullptr);
    // Holds only the id that was asked for; section 4 was never looked up.
    EXPECT_EQ(mesh.sectionById->size(), 1u);
    // The cache goes with the sections.
    mesh.Clear();
    EXPECT_EQ(mesh.sectionById, nullptr);
    // An entry kept past Clear would still answer with the old section's pointer.
    EXPECT_EQ(mesh.GetSectionById(9), nullptr);
}

TEST(MeshTest, CloneIsDeepAndMirrorRebuilds)
{
    CGeomMash mesh(nullptr);
    mesh.SetName(L"shirt");
    mesh.sceneId = 3;
    mesh.drawFlags = 13;
    mesh.materialTable = TableOf({1.0f});
    mesh.sections.push_back(MakeGridSection(2, 2.0f).release());
    mesh.UpdateBounds();
    auto copy = mesh.Clone();
    EXPECT_EQ(copy->WideName(), L"shirt");
    EXPECT_EQ(copy->sceneId, 3);
    EXPECT_EQ(copy->drawFlags, 13);
    // The table is shared by pointer, while the sections are separate objects.
    EXPECT_EQ(copy->materialTable, mesh.materialTable);
    ASSERT_EQ(copy->sections.size(), 1u);
    EXPECT_NE(copy->sections[0], mesh.sections[0]);

    // Axis 1 is y, so the upward normals of the flat grid turn to -1. The original's normal
    // staying at 1 proves that the clone has its own data.
    copy->Mirror(1, nullptr);
    EXPECT_FLOAT_EQ(copy->sections[0]->FaceNormals()[1], -1.0f);
    EXPECT_FLOAT_EQ(copy->sections[0]->Geo().vertices[4].normal[1], -1.0f);
    EXPECT_FLOAT_EQ(mesh.sections[0]->FaceNormals()[1], 1.0f);
}

TEST(MeshTest, TemplateShapeKeepsCentreAndScale)
{
    CGeomMash target(nullptr);
    target.sections.push_back(MakeGridSection(1, 2.0f).release());
    target.UpdateBounds();
    target.Translate({5, 0, 0});
    CGeomMash shape(nullptr);
    auto* section = new CPolySection();
    section->Allocate(2, 0);
    section->vertexCount = 2;
    section->smoothNormals = 0;
    // Vertex 0 of the section takes its position from record 0 and vertex 1 from record 1.
    section->EditRare().sourceVertexMap = {0, 1};
    shape.sections.push_back(section);
    const NffVertexRecord records[] = {{{0, 0, 0}, {}, {}, false}, {{2, 4, 0}, {}, {}, false}};
    target.ApplyTemplateShape(shape, records, 2);
    // The template's section replaces the grid instead of joining it.
    ASSERT_EQ(target.sections.size(), 1u);
    EXPECT_FLOAT_EQ(target.center.x, 5.0f);
    // The records span (0, 0, 0) to (2, 4, 0), so their centre is (1, 2, 0). Moved to the old
    // centre (5, 0, 0), the second vertex lands at 2 - 1 + 5 = 6 and 4 - 2 + 0 = 2.
    EXPECT_FLOAT_EQ(target.sections[0]->Geo().vertices[1].position[0], 6.0f);
    EXPECT_FLOAT_EQ(target.sections[0]->Geo().vertices[1].position[1], 2.0f);
}

} // namespace
