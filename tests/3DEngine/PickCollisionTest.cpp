/*
 * Checks the mesh queries that work on triangles: ray picking, texture coordinates at a hit,
 * reflected texture coordinates, the nearest vertex on screen and the triangle store for
 * collisions. Small sections are built by hand with known points, put into a mesh where needed and
 * queried, so the expected numbers can be worked out on paper. Face normals connect picking and
 * collision: both depend on them, and they may have to be computed at the first query and not at
 * loading.
 */
#include "MvrFixtures.h"

#include "CollisionStorage.h"
#include "FakeTexture.h"
#include "GenTextureInfo.h"
#include "GeomMash.h"
#include "MGeometry.h"
#include "MViewpoint.h"
#include "NullRenderDevice.h"
#include "PickInfo.h"
#include "PolySection.h"
#include "SceneReadContext.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace {

// Three indices into the point list given to MakeSection; their order decides which way the
// triangle faces.
struct Tri {
    int a, b, c;
};

// A section over the given points and triangles with its face normals computed.
CPolySection* MakeSection(const std::vector<CVect3D>& points, const std::vector<Tri>& triangles, uint32_t flags = 0)
{
    // The caller takes ownership: the tests either wrap the section in a unique_ptr or put it into
    // a mesh.
    auto* section = new CPolySection();
    // An ASSERT cannot be used here because it needs a function that returns void.
    EXPECT_TRUE(section->Allocate(static_cast<int>(points.size()), static_cast<int>(triangles.size())));
    for (std::size_t i = 0; i < points.size(); ++i) {
        PolyVertex& v = section->EditGeo().vertices[i];
        v.position[0] = points[i].x;
        v.position[1] = points[i].y;
        v.position[2] = points[i].z;
        // Gives each vertex its own coordinates, (i / 4, 1 - i / 4), so that an interpolated value
        // shows which vertices went into it. Vertex 1 has (0.25, 0.75), for example.
        v.uv[0] = static_cast<float>(i) * 0.25f;
        v.uv[1] = 1.0f - static_cast<float>(i) * 0.25f;
    }
    section->vertexCount = static_cast<int>(points.size());
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        section->SetIndex(3 * t, static_cast<uint32_t>(triangles[t].a));
        section->SetIndex(3 * t + 1, static_cast<uint32_t>(triangles[t].b));
        section->SetIndex(3 * t + 2, static_cast<uint32_t>(triangles[t].c));
    }
    section->triangleCount = static_cast<int>(triangles.size());
    section->flags = flags;
    // Has to come after the points, the indices and both counts are set, since normals and bounds
    // are computed from them.
    section->UpdateFaceNormalsAndBounds();
    return section;
}

// The unit right triangle in z = 0, facing +z.
CPolySection* UnitTriangle(uint32_t flags = 0)
{
    return MakeSection({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, flags);
}

TEST(PickTest, RayAgainstOneTriangle)
{
    // limit is the nearest distance found so far, passed in through the distance argument.
    // expected is the triangle index, or -1 for a miss.
    struct Case {
        const char* name;
        uint32_t flags;
        CVect3D origin;
        CVect3D direction;
        float limit;
        int expected;
        float distance;
    };
    // A hit exactly at the limit still counts; a farther one does not. In the slanted case the ray
    // falls from z = 1 at 0.8 per unit, so it lands after 1 / 0.8 = 1.25 at (0.1, 0.75), where x +
    // y = 0.85 is inside the triangle. At (0.8, 0.8) the sum is 1.6, outside it but still within
    // the box.
    const Case cases[] = {
        {"straight down onto the front", 0, {0.2f, 0.2f, 5}, {0, 0, -1}, FLT_MAX, 0, 5.0f},
        {"from behind a one-sided face", 0, {0.2f, 0.2f, -5}, {0, 0, 1}, FLT_MAX, -1, 0},
        {"from behind a two-sided face", CPolySection::kTwoSided, {0.2f, 0.2f, -5}, {0, 0, 1}, FLT_MAX, 0, 5.0f},
        {"parallel above the plane", 0, {-1, 0.2f, 5}, {1, 0, 0}, FLT_MAX, -1, 0},
        {"parallel in the plane", 0, {-1, 0.2f, 0}, {1, 0, 0}, FLT_MAX, -1, 0},
        {"inside the box, outside the triangle", 0, {0.8f, 0.8f, 5}, {0, 0, -1}, FLT_MAX, -1, 0},
        {"outside the box", 0, {2, 2, 5}, {0, 0, -1}, FLT_MAX, -1, 0},
        {"pointing away", 0, {0.2f, 0.2f, 5}, {0, 0, 1}, FLT_MAX, -1, 0},
        {"farther than the nearest so far", 0, {0.2f, 0.2f, 5}, {0, 0, -1}, 4.0f, -1, 0},
        {"exactly at the nearest so far", 0, {0.2f, 0.2f, 5}, {0, 0, -1}, 5.0f, 0, 5.0f},
        {"slanted", 0, {0.1f, 0.0f, 1}, {0.0f, 0.6f, -0.8f}, FLT_MAX, 0, 1.25f},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPolySection> section(UnitTriangle(c.flags));
        // Goes in as the limit and comes out as the hit distance.
        float distance = c.limit;
        CVect3D hit;
        EXPECT_EQ(section->RayHit(c.origin, c.direction, distance, hit), c.expected) << c.name;
        if (c.expected >= 0) {
            EXPECT_NEAR(distance, c.distance, 1e-5f) << c.name;
            EXPECT_NEAR(hit.x, c.origin.x + c.distance * c.direction.x, 1e-5f) << c.name;
            EXPECT_NEAR(hit.y, c.origin.y + c.distance * c.direction.y, 1e-5f) << c.name;
            EXPECT_NEAR(hit.z, 0.0f, 1e-5f) << c.name;
        } else {
            // A miss must leave the limit as it was, because a caller that goes through several
            // sections keeps its nearest distance in it.
            EXPECT_EQ(distance, c.limit) << c.name;
        }
    }
}

// Builds the section without the UpdateFaceNormalsAndBounds call that MakeSection makes. The hit
// test has to provide what it needs by itself, since a one-sided face cannot be judged without its
// normal.
TEST(PickTest, FaceNormalsAreComputedForASectionNeverDrawn)
{
    auto* section = new CPolySection();
    ASSERT_TRUE(section->Allocate(3, 1));
    const float p[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    for (int i = 0; i < 3; ++i)
        std::copy(p[i], p[i] + 3, section->EditGeo().vertices[static_cast<std::size_t>(i)].position);
    section->vertexCount = 3;
    for (uint32_t i = 0; i < 3; ++i)
        section->SetIndex(i, i);
    section->triangleCount = 1;
    std::unique_ptr<CPolySection> owned(section);
    float distance = FLT_MAX;
    CVect3D hit;
    EXPECT_EQ(section->RayHit({0.2f, 0.2f, 3}, {0, 0, -1}, distance, hit), 0);
}

// Holds an empty mesh for each test and a ray that looks straight down at (0.2, 0.2) from z = 5,
// so a unit triangle in z = 0 is hit at distance 5.
class MeshPickTest : public testing::Test {
protected:
    PickInfo Ray(int filterWord, int32_t mask)
    {
        PickInfo info;
        info.rayOrigin = {0.2f, 0.2f, 5};
        info.rayDirection = {0, 0, -1};
        info.filterFlags = filterWord;
        info.flagMask = mask;
        return info;
    }
    CGeomMash mesh{nullptr};
};

TEST_F(MeshPickTest, LaterSectionWinsAnEqualDistanceAndIndicesAreGlobal)
{
    mesh.sections.push_back(UnitTriangle());
    // Two triangles; the second lies over the first section's triangle.
    mesh.sections.push_back(MakeSection({{5, 5, 0}, {6, 5, 0}, {5, 6, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                        {{0, 1, 2}, {3, 4, 5}}));
    // Both sections are hit at distance 5. Triangle indices run on across sections: the first
    // section has index 0 and the second has 1 and 2, so the later hit is reported as 2.
    PickInfo info = Ray(0, 0);
    float distance = FLT_MAX;
    CVect3D hit;
    EXPECT_EQ(mesh.PickRay(info, distance, hit), 2);
    EXPECT_NEAR(distance, 5.0f, 1e-5f);

    // In this pick mode a hit reports distance 0 in place of the real one, while the triangle
    // found stays the same.
    mesh.pickMode = 101;
    // The distance is also the limit going in, so it has to be reset before another pick.
    distance = FLT_MAX;
    EXPECT_EQ(mesh.PickRay(info, distance, hit), 2);
    EXPECT_EQ(distance, 0.0f);

    // No hit leaves the distance alone, whatever the pick mode.
    info.rayOrigin = {3, 3, 5};
    distance = 7.0f;
    EXPECT_EQ(mesh.PickRay(info, distance, hit), -1);
    EXPECT_EQ(distance, 7.0f);
}

// A loaded mesh has its boxes but leaves its face normals to the first pick or collision:
// a pick before any draw, after one and the collision store all see the normals of the load.
TEST_F(MeshPickTest, ALoadedMeshPicksTheSameBeforeAndAfterItsFirstDraw)
{
    CGeomMash written(nullptr);
    written.sections.push_back(UnitTriangle());
    // The two triangles have opposite winding: the one at z = -1 faces up, the one at z = -3 faces
    // down. That way a wrong or missing normal changes the result of a pick.
    written.sections.push_back(MakeSection({{0, 0, -1}, {2, 0, -1}, {0, 2, -1}, {0, 0, -3}, {0, 2, -3}, {2, 0, -3}},
                                           {{0, 1, 2}, {3, 4, 5}}));
    CMemFileSZ bytes;
    written.WriteToStream(&bytes);
    SceneReadContext scene;
    scene.sceneVersion = kSceneVersionAfterOpen;
    CMemFileSZ in(bytes.GetData(), bytes.GetSize());
    ASSERT_TRUE(mesh.ReadFromStream(&in, scene));
    ASSERT_EQ(mesh.sections.size(), 2u);
    // The box reaches from z = 0 to z = -3, so its middle is at -1.5. This is checked before any
    // pick, so the bounds must come from the load itself.
    EXPECT_NEAR(mesh.center.z, -1.5f, 1e-6f);

    struct Pick {
        CVect3D origin, direction;
        int expected;
        float distance;
    };
    // Onto the front; from between the faces onto the second section; its downward-facing
    // triangle from below, past the backs of the others.
    const Pick picks[] = {{{0.2f, 0.2f, 5}, {0, 0, -1}, 0, 5.0f},
                          {{0.2f, 0.2f, -0.5f}, {0, 0, -1}, 1, 0.5f},
                          {{0.2f, 0.2f, -9}, {0, 0, 1}, 2, 6.0f}};
    // Runs the same three picks each time it is called; the text tells which round failed.
    auto pickAll = [&](const char* when) {
        for (const Pick& p : picks) {
            PickInfo info = Ray(0, 0);
            info.rayOrigin = p.origin;
            info.rayDirection = p.direction;
            float distance = FLT_MAX;
            CVect3D hit;
            EXPECT_EQ(mesh.PickRay(info, distance, hit), p.expected) << when;
            EXPECT_NEAR(distance, p.distance, 1e-5f) << when;
        }
    };
    pickAll("before the first draw");
    NullRenderDevice device;
    // Drawing may prepare section data as well, so the picks are repeated afterwards to show that
    // it does not change the outcome.
    for (CPolySection* section : mesh.sections)
        section->Draw(&device, 0);
    pickAll("after it");

    mesh.BuildCollision(0, {}, false);
    ASSERT_NE(mesh.collision, nullptr);
    // After the store's two initial triangles.
    ASSERT_EQ(mesh.collision->size(), 5u);
    // Entry 2 is the first section's triangle and entry 4 the downward-facing one; their normals
    // must keep opposite signs in the store.
    EXPECT_FLOAT_EQ((*mesh.collision)[2].normal[2], 1.0f);
    EXPECT_FLOAT_EQ((*mesh.collision)[4].normal[2], -1.0f);
}

// Shows which sections a pick leaves out. A filter word of 0 applies the flag mask alone; other
// bits leave out sections by fixed flags, or, with 8, those that lack a flag.
TEST_F(MeshPickTest, FilterWordAndFlagMask)
{
    struct Case {
        uint32_t flags;
        int word;
        int32_t mask;
        bool tested;
    };
    // Words 2, 4 and 0x20 each leave out their own flags: the 0x100 section is skipped with word 4
    // but tested with word 2. Word 8 works the other way round and demands 0x400.
    const Case cases[] = {
        {0, 0, 0, true},
        {CPolySection::kHidden, 0, CPolySection::kHidden, false},
        // The pickable bit takes the hidden bit away before the mask is applied.
        {CPolySection::kHidden | CPolySection::kHiddenPickable, 0, CPolySection::kHidden, true},
        {CPolySection::kChild, 0, 0x100, true},
        {CPolySection::kChild, 2, 0, false},
        {0x100, 4, 0, false},
        {0x100, 2, 0, true},
        {CPolySection::kSortLate, 0x20, 0, false},
        {CPolySection::kSortLast, 0x20, 0, false},
        {0, 8, 0, false},
        {0x400, 8, 0, true},
        // A word without any of the filter bits tests every section, hidden ones and the mask included.
        {CPolySection::kHidden, 0x10, CPolySection::kHidden, true},
    };
    for (const Case& c : cases) {
        // Removes the section of the previous case, so that index 0 can mean just the current one.
        mesh.Clear();
        mesh.sections.push_back(UnitTriangle(c.flags));
        PickInfo info = Ray(c.word, c.mask);
        float distance = FLT_MAX;
        CVect3D hit;
        EXPECT_EQ(mesh.PickRay(info, distance, hit), c.tested ? 0 : -1)
            << "flags " << c.flags << " word " << c.word << " mask " << c.mask;
    }
}

// u and v are the weights of the second and third vertex, and the first gets the rest. At (0.25,
// 0.5) the weights are 0.25, 0.25 and 0.5, which give the texture coordinate (0.3125, 0.6875).
TEST(PickTest, BarycentricAndTextureCoordinateAtAHit)
{
    std::unique_ptr<CPolySection> section(UnitTriangle());
    float u = 0, v = 0;
    ASSERT_TRUE(section->GetBarycentric(0, {0.25f, 0.5f, 0}, u, v));
    EXPECT_NEAR(u, 0.25f, 1e-6f);
    EXPECT_NEAR(v, 0.5f, 1e-6f);
    float uv[2];
    section->GetUVAt(uv, 0, u, v);
    // Vertex uvs are (0, 1), (0.25, 0.75), (0.5, 0.5).
    EXPECT_NEAR(uv[0], 0.25f * 0.25f + 0.5f * 0.5f, 1e-6f);
    EXPECT_NEAR(uv[1], 0.25f * 1.0f + 0.25f * 0.75f + 0.5f * 0.5f, 1e-6f);

    // An index out of range falls back to vertex 0, which makes a degenerate triangle.
    EXPECT_FALSE(section->GetBarycentric(3, {0.25f, 0.5f, 0}, u, v));
    EXPECT_EQ(u, 0.0f);
    EXPECT_EQ(v, 0.0f);
    // With all three corners falling back to vertex 0 the weights no longer matter, so the result
    // is that vertex's own (0, 1).
    section->GetUVAt(uv, -1, 0.3f, 0.3f);
    EXPECT_NEAR(uv[0], 0.0f, 1e-6f);
    EXPECT_NEAR(uv[1], 1.0f, 1e-6f);
}

TEST(NodePickTest, SectionIdAndTextureCoordinatesOfTheHit)
{
    auto mesh = std::make_shared<CGeomMash>(nullptr);
    mesh->SetSelectable(true);
    // Section 0 lies elsewhere; the ray hits the second triangle of section 1.
    CPolySection* first = MakeSection({{5, 5, 0}, {6, 5, 0}, {5, 6, 0}}, {{0, 1, 2}});
    // The ids differ from the positions in the list, so the test can tell a section id from a
    // section index.
    first->id = 3;
    CPolySection* second = MakeSection({{7, 7, 0}, {8, 7, 0}, {7, 8, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                       {{0, 1, 2}, {3, 4, 5}});
    second->id = 9;
    second->tag = 0;
    mesh->sections = {first, second};
    CMGeometry node;
    node.SetGeometry(mesh);

    // Texture coordinates are given only if the section has a texture and its tag is not -1;
    // otherwise both stay at -FLT_MAX, which marks them as not set.
    struct Case {
        bool textured;
        int32_t tag;
        float u, v;
    };
    // Vertices 3, 4, 5 carry uvs (0.75, 0.25), (1, 0), (1.25, -0.25); the hit (0.2, 0.2)
    // weighs them 0.6, 0.2, 0.2.
    const Case cases[] = {
        {true, 0, 0.6f * 0.75f + 0.2f * 1.0f + 0.2f * 1.25f, 0.6f * 0.25f + 0.2f * -0.25f},
        {true, -1, -FLT_MAX, -FLT_MAX},
        {false, 0, -FLT_MAX, -FLT_MAX},
    };
    for (const Case& c : cases) {
        second->tag = c.tag;
        second->SetTexture(c.textured ? std::make_shared<FakeTexture>(1, MImage(), L"cloth.png") : nullptr, 0);
        PickInfo info;
        info.rayOrigin = {0.2f, 0.2f, 5};
        info.rayDirection = {0, 0, -1};
        node.PickGeometry(info);
        // The first section has one triangle, so the second triangle of the next section has index
        // 1 + 1 = 2.
        EXPECT_EQ(info.hitIndex, 2);
        EXPECT_EQ(info.sectionId, 9);
        EXPECT_NEAR(info.textureCoords.x, c.u, 1e-5f) << c.textured << " " << c.tag;
        EXPECT_NEAR(info.textureCoords.y, c.v, 1e-5f) << c.textured << " " << c.tag;
    }
}

TEST(ReflectionTest, ReflectedEyeDirectionGivesTheTextureCoordinates)
{
    CGeomMash mesh(nullptr);
    // One vertex at the origin whose normal points at the eye: the reflection is +x.
    CPolySection* section = MakeSection({{0, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {{0, 1, 2}});
    // Set by hand because the face itself points to -x by its winding; the reflection is expected
    // to use the vertex normal.
    section->EditGeo().vertices[0].normal[0] = 1.0f;
    mesh.sections.push_back(section);
    CMViewpoint viewpoint;
    viewpoint.SetPosition({10, 0, 0});
    viewpoint.SetRotation({0, 0, 0, 1});

    // Without a colour texture nothing changes.
    ReflectionParams params;
    params.uScale = 2.0f;
    params.vScale = 1.0f;
    params.vOffset = 0.25f;
    mesh.ComputeReflectionUV(&viewpoint, params);
    // Still the (0, 1) that MakeSection gave vertex 0.
    EXPECT_FLOAT_EQ(section->Geo().vertices[0].uv[0], 0.0f);
    EXPECT_FLOAT_EQ(section->Geo().vertices[0].uv[1], 1.0f);

    auto texture = std::make_shared<FakeTexture>(1, MImage(), L"env.png");
    section->SetTexture(texture, 0);
    // Another texture named in the parameters leaves the section out.
    auto other = std::make_shared<FakeTexture>(1, MImage(), L"env.png");
    // This texture has the same name as the section's but is another object, so the match must go
    // by pointer and not by name.
    params.texture = other.get();
    mesh.ComputeReflectionUV(&viewpoint, params);
    EXPECT_FLOAT_EQ(section->Geo().vertices[0].uv[0], 0.0f);

    params.texture = texture.get();
    mesh.ComputeReflectionUV(&viewpoint, params);
    EXPECT_NEAR(section->Geo().vertices[0].uv[0], 1.0f, 1e-6f);
    EXPECT_NEAR(section->Geo().vertices[0].uv[1], -0.75f, 1e-6f);

    // Past half the u scale the coordinate folds back.
    params.uOffset = 0.5f;
    mesh.ComputeReflectionUV(&viewpoint, params);
    // Without the offset u was 1.0. Adding 0.5 gives 1.5, which is past half of the scale 2, and
    // it folds back to 0.5.
    EXPECT_NEAR(section->Geo().vertices[0].uv[0], 0.5f, 1e-6f);
}

// Opens the default scene to get a window with a viewpoint, which the projection to pixels needs.
class ScreenVertexTest : public UniverseTestBase {
protected:
    void SetUp() override
    {
        // The base class has to be set up before a scene can be opened.
        UniverseTestBase::SetUp();
        universe = OpenScene(MvrFile());
        ASSERT_NE(universe->GetWindow(), nullptr);
    }
    void TearDown() override
    {
        // The universe goes first, while what the base class set up still exists.
        universe.reset();
        UniverseTestBase::TearDown();
    }
    std::unique_ptr<CMUniverse> universe;
};

TEST_F(ScreenVertexTest, NearestVertexWithinTenPixels)
{
    // The 200 x 100 window looks along +Z from (0, 0, -200): the origin is at pixel (100, 50).
    CMWindow* window = universe->GetWindow();
    CGeomMash mesh(nullptr);
    mesh.sections.push_back(MakeSection({{50, 0, 0}, {0, 0, 0}, {0, 50, 0}}, {{0, 1, 2}}));
    // Values that no search can return, so an untouched output can be told from a found index 0.
    int section = -7, vertex = -7;
    // The mouse is 3 pixels right of and 4 pixels below the origin's pixel, so the distance is 5.
    // Vertex 1 is the one placed at the origin.
    EXPECT_NEAR(mesh.FindNearestScreenVertex(window, {103, 54}, section, vertex, false), 5.0f, 1e-3f);
    EXPECT_EQ(section, 0);
    EXPECT_EQ(vertex, 1);

    // 11 pixels to the side is out, even as the only candidate; the outs stay as they were.
    section = vertex = -7;
    EXPECT_EQ(mesh.FindNearestScreenVertex(window, {111, 50}, section, vertex, false), FLT_MAX);
    EXPECT_EQ(section, -7);
    EXPECT_EQ(vertex, -7);

    // A hidden section counts only when asked for.
    mesh.sections[0]->flags = CPolySection::kHidden;
    // Even a direct hit on the vertex is ignored while the section is hidden and not asked for.
    EXPECT_EQ(mesh.FindNearestScreenVertex(window, {100, 50}, section, vertex, false), FLT_MAX);
    EXPECT_NEAR(mesh.FindNearestScreenVertex(window, {100, 50}, section, vertex, true), 0.0f, 1e-3f);
}

// Five sections, each left out for a different reason: three flags, the auxFlags bit 8 and the
// collidable switch. What remains are the two triangles that the store starts with.
TEST(CollisionTest, InitialQuadAndLeftOutSections)
{
    CGeomMash mesh(nullptr);
    mesh.sections.push_back(UnitTriangle(CPolySection::kSortLate));
    mesh.sections.push_back(UnitTriangle(CPolySection::kSortLast));
    mesh.sections.push_back(UnitTriangle(CPolySection::kChild));
    CPolySection* marked = UnitTriangle();
    marked->auxFlags = 8;
    mesh.sections.push_back(marked);
    CPolySection* off = UnitTriangle();
    off->collidable = 0;
    mesh.sections.push_back(off);
    mesh.BuildCollision(0, {}, false);
    ASSERT_NE(mesh.collision, nullptr);
    ASSERT_EQ(mesh.collision->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const CollisionTriangle& t = (*mesh.collision)[i];
        EXPECT_EQ(t.normal[1], -1.0f);
        EXPECT_EQ(t.p0[0] + t.p1[0] + t.p2[0], 0.0f);
    }
    // The second initial triangle closes the quad: (2, 3, 0).
    EXPECT_EQ((*mesh.collision)[0].p2, (*mesh.collision)[1].p0);
    EXPECT_EQ((*mesh.collision)[0].p0, (*mesh.collision)[1].p2);
}

// With 1 as the first argument the corner order is reversed and the normal negated. A triangle is
// left out as soon as one of its vertices is marked, even if the other two are not.
TEST(CollisionTest, FlipMarksAndExtraSections)
{
    CGeomMash mesh(nullptr);
    // Two triangles; vertex 3, used only by the second, is marked out.
    CPolySection* section = MakeSection({{0, 0, 0}, {1, 0, 0}, {0, 1, 2}, {5, 5, 5}}, {{0, 1, 2}, {1, 3, 2}});
    // One mark per vertex, so the array needs as many entries as there are points.
    section->EditGeo().vertexMarks = ZeroedArray<uint8_t>(4);
    section->EditGeo().vertexMarks[3] = 8;
    mesh.sections.push_back(section);
    mesh.BuildCollision(1, {}, false);
    ASSERT_EQ(mesh.collision->size(), 3u);
    const CollisionTriangle& t = (*mesh.collision)[2];
    // The stored corners point straight into the section's vertices, so the section has to stay
    // alive and keep its vertex memory for as long as the store is used.
    EXPECT_EQ(t.p0, section->Geo().vertices[2].position);
    EXPECT_EQ(t.p1, section->Geo().vertices[1].position);
    EXPECT_EQ(t.p2, section->Geo().vertices[0].position);
    CVect3D n;
    section->GetTriangleNormal(0, n);
    EXPECT_FLOAT_EQ(t.normal[0], -n.x);
    EXPECT_FLOAT_EQ(t.normal[1], -n.y);
    EXPECT_FLOAT_EQ(t.normal[2], -n.z);
    // The box covers just the kept triangle. Had the marked vertex at (5, 5, 5) been included, the
    // maxima would be 5.
    EXPECT_FLOAT_EQ(t.min[2], 0.0f);
    EXPECT_FLOAT_EQ(t.max[2], 2.0f);
    EXPECT_FLOAT_EQ(t.max[1], 1.0f);

    // Extra lists add their sections; without sections leaves the mesh's own out.
    std::unique_ptr<CPolySection> extraSection(UnitTriangle());
    // Extra sections pass the same filter as the mesh's own, so this one adds nothing.
    std::unique_ptr<CPolySection> extraLate(UnitTriangle(CPolySection::kSortLate));
    std::list<std::shared_ptr<std::vector<CPolySection*>>> extra;
    extra.push_back(std::make_shared<std::vector<CPolySection*>>(
        std::vector<CPolySection*>{extraSection.get(), extraLate.get()}));
    mesh.BuildCollision(0, extra, false);
    // Two initial triangles, one from the mesh and one from the extra list. The store is built
    // anew each time, not added to.
    EXPECT_EQ(mesh.collision->size(), 4u);
    mesh.BuildCollision(0, extra, true);
    // With the last argument true, neither the mesh's triangle nor the extra one is stored, which
    // leaves the two initial ones.
    EXPECT_EQ(mesh.collision->size(), 2u);
    mesh.Clear();
    EXPECT_EQ(mesh.collision, nullptr);
}

// The store starts with two triangles and room for 5000. Appending beyond that grows it by half,
// to 7500, and must keep the contents and the alignment.
TEST(CollisionTest, GrowsByHalfAndKeepsItsTriangles)
{
    CCollisionStorage store;
    EXPECT_EQ(store.capacity(), 5000u);
    CollisionTriangle t{};
    // Starts at 2 because the initial triangles take slots 0 and 1. Each triangle carries its own
    // slot number in the normal, so a lost or shifted one can be recognised later.
    for (int i = 2; i < 5000; ++i) {
        t.normal[0] = static_cast<float>(i);
        store.Append(t);
    }
    EXPECT_EQ(store.capacity(), 5000u);
    t.normal[0] = 5000.0f;
    // The store is exactly full here, so this one call forces the growth.
    store.Append(t);
    EXPECT_EQ(store.size(), 5001u);
    EXPECT_EQ(store.capacity(), 7500u);
    // Checked after growing, because the new memory block has to be aligned like the first.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(store.data()) % CCollisionStorage::kAlignment, 0u);
    EXPECT_EQ(store[1].normal[1], -1.0f);
    for (std::size_t i = 2; i <= 5000; ++i)
        ASSERT_EQ(store[i].normal[0], static_cast<float>(i)) << i;
}

} // namespace
