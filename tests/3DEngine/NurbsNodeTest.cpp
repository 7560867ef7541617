// The NURBS geometry node's record and bounds, and NURBS geometry under the ray, the
// screen, the collision store and the per-triangle questions, plus the control-net drawing.
#include "MNurbsGeometry.h"
#include "NurbsGeom.h"
#include "NurbsSurface.h"

#include "CollisionStorage.h"
#include "MashManager.h"
#include "MRootNode.h"
#include "PickInfo.h"
#include "PolySection.h"
#include "RenderState.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"

#include "MvrFixtures.h"
#include "NrbFixtures.h"
#include "RecordingDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::shared_ptr<CNurbsGeom> LoadGeometry(const RecordBytes::Bytes& bytes)
{
    auto geom = std::make_shared<CNurbsGeom>(nullptr);
    CMemFileSZ file(bytes.data(), bytes.size());
    ArchiveStreams archive(&file, nullptr);
    EXPECT_TRUE(geom->LoadNrb(archive, nullptr, nullptr, false));
    return geom;
}

NrbPatch TwoSided(NrbPatch patch)
{
    patch.twoSided = 1;
    return patch;
}

// Three two-sided unit patches facing z: A at x 0..1, B at x 2..3, and C in front of B at
// z = -1. Bicubic 4 x 4 patches start at 2 x 2 samples: 2 triangles, 8 in the index count.
std::shared_ptr<CNurbsGeom> ThreePatches(int32_t flagsOfC)
{
    NrbPatch c = TwoSided(MakeFlatPatch(4, 4, 2, 0, 1, -1.0f));
    c.flags = flagsOfC;
    return LoadGeometry(
        MakeNrb(2.5f, {TwoSided(MakeFlatPatch(4, 4, 0, 0, 1)), TwoSided(MakeFlatPatch(4, 4, 2, 0, 1)), c}));
}

PickInfo RayAlongZ(float x, float y)
{
    PickInfo info;
    info.rayOrigin = {x, y, -5.0f};
    info.rayDirection = {0.0f, 0.0f, 1.0f};
    return info;
}

// --- the node ---------------------------------------------------------------------------

class NurbsNodeTest : public testing::Test {
protected:
    // The node record as a CMNurbsGeometry writes it, geometry id and all.
    static RecordBytes::Bytes Saved(CMNurbsGeometry& node)
    {
        CMemFileSZ stream;
        ArchiveStreams out(nullptr, &stream);
        EXPECT_TRUE(node.Save(out));
        return RecordBytes::Bytes(stream.GetData(), stream.GetData() + stream.GetSize());
    }
    static void Tail(const RecordBytes::Bytes& record, int32_t out[4])
    {
        ASSERT_GE(record.size(), 16u);
        std::memcpy(out, record.data() + record.size() - 16, 16);
    }
};

TEST_F(NurbsNodeTest, RecordCarriesTheTessellationCounts)
{
    struct Case {
        const char* name;
        int32_t flags;
        int steps;
        int32_t tail[4];
    };
    // A bicubic 7 x 5 patch: 4 spans along u, 2 along v. The counts written give the present
    // sampling back when read; the capacities are the sample tables.
    const Case cases[] = {
        {"one_step", 0, 1, {1, 1, 3, 5}},
        {"three_steps", 0, 3, {3, 3, 7, 13}},
        {"doubled", 0x200, 2, {2, 2, 9, 17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NrbPatch patch = MakeFlatPatch(7, 5, 0, 0, 1);
        patch.flags = c.flags;
        std::shared_ptr<CNurbsGeom> geom = LoadGeometry(MakeNrb(2.5f, {patch}));
        geom->SetTessellationU(c.steps);
        geom->SetTessellationV(c.steps);
        // As after a frame: the tables follow the counts when the patch tessellates.
        geom->TessellatePending();
        CMNurbsGeometry node;
        node.SetGeometry(geom);
        int32_t tail[4];
        Tail(Saved(node), tail);
        EXPECT_EQ(std::vector<int32_t>(c.tail, c.tail + 4), std::vector<int32_t>(tail, tail + 4));
    }

    // Without geometry all four are 0; a geometry without patches has capacities of 100.
    CMNurbsGeometry empty;
    int32_t tail[4];
    Tail(Saved(empty), tail);
    EXPECT_EQ(std::vector<int32_t>({0, 0, 0, 0}), std::vector<int32_t>(tail, tail + 4));
    empty.SetGeometry(std::make_shared<CNurbsGeom>(nullptr));
    Tail(Saved(empty), tail);
    EXPECT_EQ(std::vector<int32_t>({0, 0, 100, 100}), std::vector<int32_t>(tail, tail + 4));
}

// A scene with the node under its root reads the counts back into the geometry.
class NurbsNodeSceneTest : public UniverseTestBase {};

TEST_F(NurbsNodeSceneTest, LoadingAppliesTheCountsToTheGeometry)
{
    MvrFile file;
    // The geometry section: one NURBS geometry under an id with the NURBS bit.
    CNurbsGeom source(nullptr);
    {
        const RecordBytes::Bytes bytes = MakeNrb(2.5f, {MakeFlatPatch(7, 5, 0, 0, 1)});
        CMemFileSZ in(bytes.data(), bytes.size());
        ArchiveStreams archive(&in, nullptr);
        ASSERT_TRUE(source.LoadNrb(archive, nullptr, nullptr, false));
    }
    const int32_t id = CMashManager::kNurbsBit | 0;
    CMemFileSZ geometry;
    const int32_t count = 1;
    geometry.Write(&count, sizeof(count));
    geometry.Write(&id, sizeof(id));
    source.WriteToStream(&geometry);
    file.sections[3] = RecordBytes::Bytes(geometry.GetData(), geometry.GetData() + geometry.GetSize());

    // The node: the node record, then the geometry fields, then V = 2 and U = 3.
    NodeRecord node;
    node.name = "Patchwork";
    RecordBytes fields;
    fields.Floats({0, 0, 0}).Floats({1, 1, 1}).Int32(1).Int32(0).Raw8(0).String("").Int32(id).String("").Raw8(1).Raw8(1);
    fields.Int32(2).Int32(3).Int32(0).Int32(0);
    UniverseRecord universe = MvrFile::DefaultUniverse();
    node.tail = fields.Data();
    universe.window.root.children.push_back({"CMNurbsGeometry", node.Bytes()});
    file.sections[4] = universe.Bytes();

    std::unique_ptr<CMUniverse> opened = OpenScene(file);
    auto* found = dynamic_cast<CMNurbsGeometry*>(opened->FindNode(L"Patchwork"));
    ASSERT_NE(nullptr, found);
    CNurbsGeom* nurbs = found->GetNurbsGeometry();
    ASSERT_NE(nullptr, nurbs);
    ASSERT_EQ(1u, nurbs->patches.size());
    // 4 spans x 3 steps + 1 along u, 2 spans x 2 steps + 1 along v.
    EXPECT_EQ(13, nurbs->patches[0]->SamplesU());
    EXPECT_EQ(5, nurbs->patches[0]->SamplesV());
    EXPECT_FALSE(nurbs->prepared);
    EXPECT_TRUE(nurbs->IsSelectable());
}

TEST_F(NurbsNodeTest, BoundsWaitForTheGeometry)
{
    CRenderState state;
    CMNurbsGeometry bare;
    EXPECT_TRUE(bare.UpdateBounds(state));
    EXPECT_TRUE(bare.AreBoundsValid());

    CMNurbsGeometry node;
    std::shared_ptr<CNurbsGeom> geom = LoadGeometry(MakeNrb(2.5f, {MakeFlatPatch(4, 4, 0, 0, 2)}));
    node.SetGeometry(geom);
    geom->boundsValid = false;
    EXPECT_FALSE(node.UpdateBounds(state));
    EXPECT_FALSE(node.AreBoundsValid());
    geom->UpdateBounds();
    EXPECT_TRUE(node.UpdateBounds(state));
    CVect3D centre;
    node.GetBoundsCenter(centre);
    EXPECT_NEAR(1.0f, centre.x, 1e-6f);

    // Clones share the geometry, whichever form is asked for.
    std::unique_ptr<CMNode> copy(node.Clone(nullptr));
    auto* shared = dynamic_cast<CMNurbsGeometry*>(copy.get());
    ASSERT_NE(nullptr, shared);
    EXPECT_EQ(geom.get(), shared->GetNurbsGeometry());
}

// --- rays, triangles, collision -----------------------------------------------------------

TEST(NurbsPickTest, RaysReportGlobalPatchTrianglesAndTheNodeFindsThePatch)
{
    struct Case {
        const char* name;
        int32_t flagsOfC;
        float x;
        int firstIndex; // the triangle index counts 8 per patch before the one hit
        float distance;
    };
    const Case cases[] = {
        {"first_patch", 0, 0.25f, 0, 5.0f},
        {"nearer_patch_in_front", 0, 2.25f, 16, 4.0f},
        {"hidden_patch_left_out", CNurbsSurface::kHidden, 2.25f, 8, 5.0f},
        {"miss", 0, 1.5f, -1, FLT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CNurbsGeom> geom = ThreePatches(c.flagsOfC);
        PickInfo info = RayAlongZ(c.x, 0.25f);
        float distance = FLT_MAX;
        CVect3D hit;
        const int t = geom->PickRay(info, distance, hit);
        if (c.firstIndex < 0) {
            EXPECT_EQ(-1, t);
            continue;
        }
        EXPECT_GE(t, c.firstIndex);
        EXPECT_LT(t, c.firstIndex + 2);
        EXPECT_NEAR(c.distance, distance, 1e-5f);
        EXPECT_NEAR(c.x, hit.x, 1e-5f);

        // The node names the patch as the section and counts the triangle within it.
        CMRootNode root;
        auto* node = new CMNurbsGeometry();
        root.AddChild(node);
        node->SetGeometry(geom);
        geom->SetSelectable(true);
        PickInfo nodeInfo = RayAlongZ(c.x, 0.25f);
        node->PickGeometry(nodeInfo);
        EXPECT_EQ(node, nodeInfo.hitNode);
        EXPECT_EQ(c.firstIndex / 8, nodeInfo.sectionId);
        EXPECT_EQ(t, nodeInfo.hitIndex);
    }

    // Pick mode 101 reports the hit at distance 0.
    std::shared_ptr<CNurbsGeom> geom = ThreePatches(0);
    geom->pickMode = 101;
    PickInfo info = RayAlongZ(0.25f, 0.25f);
    float distance = FLT_MAX;
    CVect3D hit;
    EXPECT_GE(geom->PickRay(info, distance, hit), 0);
    EXPECT_EQ(0.0f, distance);
}

TEST(NurbsPickTest, InvisiblePatchesOfOldFilesAreLeftOutOnlyWhenThePickMasksHidden)
{
    // A 1.9 file marks the patch hidden by its own word: not visible, yet without bit 0x1.
    NrbPatch patch = TwoSided(MakeFlatPatch(4, 4, 0, 0, 1));
    patch.hidden = 1;
    std::shared_ptr<CNurbsGeom> geom = LoadGeometry(MakeNrb(1.9f, {patch}));
    ASSERT_FALSE(geom->patches[0]->IsVisible());
    float distance = FLT_MAX;
    CVect3D hit;
    PickInfo any = RayAlongZ(0.5f, 0.5f);
    EXPECT_GE(geom->PickRay(any, distance, hit), 0);
    PickInfo visibleOnly = RayAlongZ(0.5f, 0.5f);
    visibleOnly.flagMask = CPolySection::kHidden;
    distance = FLT_MAX;
    EXPECT_EQ(-1, geom->PickRay(visibleOnly, distance, hit));
}

TEST(NurbsPickTest, TriangleAndSectionQueriesWalkThePatches)
{
    std::shared_ptr<CNurbsGeom> geom = ThreePatches(0);
    geom->TessellatePending();
    // Triangle indices count 8 per patch, of which the first 2 exist.
    struct Case {
        int triangle;
        bool found;
        float x; // of the first corner's patch
    };
    const Case cases[] = {{0, true, 0.0f}, {1, true, 0.0f}, {2, false, 0}, {7, false, 0},
                          {8, true, 2.0f}, {16, true, 2.0f}, {24, false, 0}, {-1, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.triangle);
        CVect3D a, b, d, n;
        EXPECT_EQ(c.found, geom->GetTriangleVertices(c.triangle, a, b, d));
        EXPECT_EQ(c.found, geom->GetTriangleNormal(c.triangle, n));
        if (c.found) {
            EXPECT_GE(std::min({a.x, b.x, d.x}), c.x - 1e-6f);
            EXPECT_LE(std::max({a.x, b.x, d.x}), c.x + 1.0f + 1e-6f);
            EXPECT_NEAR(1.0f, std::fabs(n.z), 1e-6f);
        }
    }
    // The section look-ups count the sections' own triangles and vertices.
    const int ofTriangle[] = {0, 0, 1, 1, 2, 2, -1};
    for (int t = 0; t < 7; ++t)
        EXPECT_EQ(ofTriangle[t], geom->FindSectionOfTriangle(t)) << t;
    EXPECT_EQ(0, geom->FindSectionOfVertex(3));
    EXPECT_EQ(1, geom->FindSectionOfVertex(4));
    EXPECT_EQ(-1, geom->FindSectionOfVertex(12));
    EXPECT_EQ(-1, geom->FindSectionOfVertex(-1));
}

TEST(NurbsPickTest, CollisionTakesTheCurrentTessellationOfCollidablePatches)
{
    std::shared_ptr<CNurbsGeom> geom = ThreePatches(CNurbsSurface::kNoCollision);
    // 3 x 3 samples: 8 triangles on each patch, tessellated by the build itself.
    geom->SetTessellationU(2);
    geom->SetTessellationV(2);
    geom->BuildCollision(0, {}, false);
    ASSERT_NE(nullptr, geom->collision);
    // The store's own initial quad, then patches A and B; C is kept out by its flag.
    EXPECT_EQ(2u + 16u, geom->collision->size());
    geom->BuildCollision(0, {}, true);
    EXPECT_EQ(2u, geom->collision->size());
}

TEST(NurbsPickTest, ControlPointsAndPositionsFollowVisibilityAndMask)
{
    NrbPatch marked = MakeFlatPatch(4, 4, 2, 0, 1);
    marked.flags = 0x10;
    NrbPatch hidden = MakeFlatPatch(4, 4, 4, 0, 1);
    hidden.flags = CNurbsSurface::kHidden;
    std::shared_ptr<CNurbsGeom> geom = LoadGeometry(MakeNrb(2.5f, {MakeFlatPatch(4, 4, 0, 0, 1), marked, hidden}));
    struct Case {
        bool all;
        int32_t mask;
        std::size_t count;
    };
    const Case cases[] = {{false, 0, 32}, {true, 0, 48}, {false, 0x10, 16}, {true, 0x10, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.all) + " " + std::to_string(c.mask));
        std::vector<CVect4D*> points;
        geom->GetControlPoints(points, c.all, c.mask);
        std::vector<CVect3D> positions;
        geom->GetPointPositions(positions, c.all, c.mask);
        ASSERT_EQ(c.count, points.size());
        ASSERT_EQ(c.count, positions.size());
        EXPECT_EQ(&geom->patches[0]->controlPoints[0], points[0]);
    }
    // Moving a point through its pointer moves the patch.
    std::vector<CVect4D*> points;
    geom->GetControlPoints(points, false, 0);
    points[0]->z = 0.5f;
    EXPECT_EQ(0.5f, geom->patches[0]->controlPoints[0].z);
}

// --- the control net ----------------------------------------------------------------------

class LineCountingDevice : public RecordingDevice {
public:
    void DrawLineColored(const CVect3D&, const CVect3D&, const CVect4D& colour) override
    {
        ++lines;
        lastColour = colour;
    }
    int lines = 0;
    CVect4D lastColour;
};

TEST(NurbsControlNetTest, NetAndBordersReplaceOrJoinThePatch)
{
    // Biquadratic, 4 x 3 points: 2 x 1 spans, so 3 x 2 samples.
    std::shared_ptr<CNurbsGeom> geom = LoadGeometry(MakeNrb(2.5f, {MakeFlatPatch(4, 3, 0, 0, 1, 0.0f, 2)}));
    LineCountingDevice device;
    CRenderState state;
    state.device = &device;
    const float planes[6][4] = {{1, 0, 0, 10}, {-1, 0, 0, 10}, {0, 1, 0, 10},
                                {0, -1, 0, 10}, {0, 0, 1, 10}, {0, 0, -1, 10}};
    std::copy(&planes[0][0], &planes[0][0] + 24, &state.planes[0][0]);
    const auto draw = [&] {
        device.log.clear();
        device.lines = 0;
        device.recordMesh = true;
        geom->Draw(state);
        device.recordMesh = false;
        int draws = 0;
        for (const std::string& line : device.log)
            draws += line.compare(0, 5, "Draw ") == 0;
        return draws;
    };
    EXPECT_EQ(1, draw());
    EXPECT_EQ(0, device.lines);

    // 12 points as boxes of 12 edges, and 4 x 2 + 3 x 3 net lines, in place of the patch.
    geom->showControlNet = true;
    EXPECT_EQ(0, draw());
    EXPECT_EQ(12 * 12 + 8 + 9, device.lines);
    const CVect4D plain = device.lastColour;
    geom->selectedPatch = 0;
    draw();
    EXPECT_NE(plain.y, device.lastColour.y);

    // Borders of the 3 x 2 sample grid: 1 line along each row side, 2 along each column
    // side, with the patch drawn.
    geom->showControlNet = false;
    geom->patches[0]->showBorder = true;
    EXPECT_EQ(1, draw());
    EXPECT_EQ(6, device.lines);
}

// --- the screen ---------------------------------------------------------------------------

class NurbsScreenTest : public UniverseTestBase {};

TEST_F(NurbsScreenTest, NearestControlPointWithTolerance)
{
    // The 200 x 100 window looks along +Z from (0, 0, -200): the origin is at pixel (100, 50).
    std::unique_ptr<CMUniverse> universe = OpenScene(MvrFile());
    CMWindow* window = universe->GetWindow();
    ASSERT_NE(nullptr, window);
    NrbPatch hidden = MakeFlatPatch(4, 4, -60, -60, 30);
    hidden.flags = CNurbsSurface::kHidden;
    std::shared_ptr<CNurbsGeom> geom = LoadGeometry(MakeNrb(2.5f, {hidden, MakeFlatPatch(4, 4, 0, 0, 30)}));
    float origin[2];
    window->ProjectToScreen({0, 0, 0}, origin);
    float corner[2];
    window->ProjectToScreen({10, 0, 0}, corner);
    const float pixelsPerUnit = std::fabs(corner[0] - origin[0]) / 10.0f;
    ASSERT_GT(pixelsPerUnit, 0.0f);

    int patch = -7, point = -7;
    // The point at the origin is the first of the second patch: number 2, index 0.
    EXPECT_NEAR(5.0f, geom->FindNearestScreenVertex(window, {origin[0] + 3, origin[1] + 4}, patch, point, false, 0.0f),
                1e-3f);
    EXPECT_EQ(2, patch);
    EXPECT_EQ(0, point);
    // A tolerance of 2 pixels leaves it out; without one any distance counts.
    patch = point = -7;
    EXPECT_EQ(FLT_MAX, geom->FindNearestScreenVertex(window, {origin[0] + 3, origin[1] + 4}, patch, point, false, 2.0f));
    EXPECT_EQ(-7, patch);
    EXPECT_LT(geom->FindNearestScreenVertex(window, {origin[0] + 300, origin[1]}, patch, point, false, 0.0f), FLT_MAX);
    // The hidden patch counts only with all.
    float far[2];
    window->ProjectToScreen({-60, -60, 0}, far);
    geom->FindNearestScreenVertex(window, {far[0], far[1]}, patch, point, true, 1.0f);
    EXPECT_EQ(1, patch);
    // Through the mesh interface: no tolerance, include hidden as all.
    int section = -7, vertex = -7;
    EXPECT_NEAR(0.0f, geom->FindNearestScreenVertex(window, {far[0], far[1]}, section, vertex, true), 1e-3f);
    EXPECT_EQ(1, section);
    EXPECT_EQ(0, vertex);
    universe.reset();
}

} // namespace
