// NURBS geometry of the environment scene at sizes beyond the grid kind's sample cap: large
// control nets and sample grids through the scene file, the cap on generated vertices, the
// index width of the draw, patches that cannot be evaluated among good ones, hostile counts in
// small files, and the vertex budget that all live geometries share.
#include "MNurbsGeometry.h"
#include "MashManager.h"
#include "NurbsGeom.h"
#include "NurbsSurface.h"
#include "PolySection.h"
#include "RenderState.h"

#include "AllocationProbe.h"
#include "ArchiveStreams.h"
#include "LogCapture.h"
#include "MemFileSZ.h"

#include "MvrFixtures.h"
#include "NrbFixtures.h"
#include "RecordingDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kGeometrySectionFailure = "scene file section 4 could not be read";

// The vertex budget these tests count with, whatever memory the machine has.
constexpr int64_t kTestBudget = int64_t{1} << 22;
struct TestVertexBudget {
    explicit TestVertexBudget(int64_t vertices = kTestBudget) { NurbsVertexReservation::SetBudgetVertices(vertices); }
    ~TestVertexBudget() { NurbsVertexReservation::SetBudgetVertices(0); }
    TestVertexBudget(const TestVertexBudget&) = delete;
    TestVertexBudget& operator=(const TestVertexBudget&) = delete;
};

// A CMNurbsGeometry node showing the geometry of the id, with the node's two counts.
std::pair<std::string, RecordBytes::Bytes> NurbsNode(const std::string& name, int32_t id, int32_t stepsV,
                                                     int32_t stepsU)
{
    NodeRecord node;
    node.name = name;
    RecordBytes fields;
    fields.Floats({0, 0, 0}).Floats({1, 1, 1}).Int32(1).Int32(0).Raw8(0).String("").Int32(id).String("");
    fields.Raw8(1).Raw8(1).Int32(stepsV).Int32(stepsU).Int32(0).Int32(0);
    node.tail = fields.Data();
    return {"CMNurbsGeometry", node.Bytes()};
}

struct NodeCounts {
    int32_t stepsV;
    int32_t stepsU;
};

// A scene file whose geometry section holds the geometries, geometry i shown by node "G<i>"
// with counts i.
MvrFile SceneOf(const std::vector<std::vector<NrbPatch>>& geometries, const std::vector<NodeCounts>& counts)
{
    MvrFile file;
    file.sections[3] = MakeNurbsGeometrySection(geometries);
    UniverseRecord universe = MvrFile::DefaultUniverse();
    for (std::size_t i = 0; i < geometries.size(); ++i)
        universe.window.root.children.push_back(NurbsNode("G" + std::to_string(i),
                                                          CMashManager::kNurbsBit | static_cast<int32_t>(i),
                                                          counts[i].stepsV, counts[i].stepsU));
    file.sections[4] = universe.Bytes();
    return file;
}

// The same counts on every node.
MvrFile SceneOf(const std::vector<std::vector<NrbPatch>>& geometries, int32_t stepsV = 1, int32_t stepsU = 1)
{
    return SceneOf(geometries, std::vector<NodeCounts>(geometries.size(), NodeCounts{stepsV, stepsU}));
}

bool Logged(const LogCapture& logs, const std::string& message)
{
    const std::vector<std::string> messages = logs.Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

class NurbsSceneNetTest : public UniverseTestBase {
protected:
    TestVertexBudget m_budget;

    CNurbsGeom* GeometryOfNode(CMUniverse& universe, const std::string& name)
    {
        auto* node = dynamic_cast<CMNurbsGeometry*>(universe.FindNode(utf2WideForTest(name).c_str()));
        return node ? node->GetNurbsGeometry() : nullptr;
    }
};

TEST_F(NurbsSceneNetTest, ControlNetSizesThroughTheSceneFile)
{
    struct Row {
        const char* name;
        std::vector<NrbPatch> patches;
        int32_t steps; // the node's count for both directions
        int samplesU;
        int samplesV;
    };
    const NrbPatch smallBicubic = MakeFlatPatch(4, 4, 0, 0, 1);
    const Row rows[] = {
        {"linear_45x45", {MakeFlatPatch(45, 45, 0, 0, 1, 0, 1)}, 1, 45, 45},
        {"linear_46x46", {MakeFlatPatch(46, 46, 0, 0, 1, 0, 1)}, 1, 46, 46},
        {"linear_64x33", {MakeFlatPatch(64, 33, 0, 0, 1, 0, 1)}, 1, 64, 33},
        {"bicubic_50x50", {MakeFlatPatch(50, 50, 0, 0, 1)}, 1, 48, 48},
        {"bicubic_50x50_three_steps", {MakeFlatPatch(50, 50, 0, 0, 1)}, 3, 142, 142},
        // One span each way: 2048 x 2048 samples is the cap itself.
        {"at_the_vertex_cap", {smallBicubic}, 2047, 2048, 2048},
        // Both counts would take the patch past the cap: both come down to the cap.
        {"over_the_vertex_cap", {smallBicubic}, 2048, 2048, 2048},
        // Each patch alone fits; together they would not.
        {"over_the_cap_together", {smallBicubic, MakeFlatPatch(4, 4, 2, 0, 1)}, 1500, 1448, 1448},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        std::unique_ptr<CMUniverse> universe = OpenScene(SceneOf({row.patches}, row.steps, row.steps));
        EXPECT_FALSE(Logged(capture, kGeometrySectionFailure));
        CNurbsGeom* geom = GeometryOfNode(*universe, "G0");
        ASSERT_NE(nullptr, geom);
        ASSERT_EQ(row.patches.size(), geom->patches.size());
        for (const auto& patch : geom->patches) {
            EXPECT_EQ(row.samplesU, patch->SamplesU());
            EXPECT_EQ(row.samplesV, patch->SamplesV());
        }
        EXPECT_LE(static_cast<int64_t>(row.patches.size()) * row.samplesU * row.samplesV, kTestBudget);
    }
}

TEST_F(NurbsSceneNetTest, LargeNetTessellatesAndDrawsWith32BitIndices)
{
    struct Row {
        const char* name;
        int32_t steps;
        int samples;
        const char* indexBuffer;
    };
    // 47 spans each way: 5 steps stay below 65536 vertices, 6 steps do not.
    const Row rows[] = {
        {"below_65536_vertices", 5, 236, "IndexBuffer16"},
        {"above_65535_vertices", 6, 283, "IndexBuffer32"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NrbPatch patch = MakeFlatPatch(50, 50, 0, 0, 10);
        patch.twoSided = 1;
        std::unique_ptr<CMUniverse> universe = OpenScene(SceneOf({{patch}}, row.steps, row.steps));
        CNurbsGeom* geom = GeometryOfNode(*universe, "G0");
        ASSERT_NE(nullptr, geom);
        ASSERT_EQ(1u, geom->patches.size());

        RecordingDevice device;
        CRenderState state;
        state.device = &device;
        const float planes[6][4] = {{1, 0, 0, 100}, {-1, 0, 0, 100}, {0, 1, 0, 100},
                                    {0, -1, 0, 100}, {0, 0, 1, 100}, {0, 0, -1, 100}};
        std::copy(&planes[0][0], &planes[0][0] + 24, &state.planes[0][0]);
        // Buffers are uploaded without a context only when the sections keep them.
        geom->SetSectionsBufferFlag(true);
        device.recordMesh = true;
        geom->Draw(state);
        device.recordMesh = false;

        const CPolySection& section = *geom->patches[0]->section;
        const int triangles = 2 * (row.samples - 1) * (row.samples - 1);
        EXPECT_EQ(row.samples * row.samples, section.vertexCount);
        EXPECT_EQ(triangles, section.triangleCount);
        const std::string expected = std::string(row.indexBuffer) + " " + std::to_string(3 * triangles) + " ->";
        EXPECT_TRUE(std::any_of(device.log.begin(), device.log.end(),
                                [&](const std::string& line) { return line.rfind(expected, 0) == 0; }))
            << expected;
        // The uploaded indices reach the last vertex, in whichever width was chosen.
        ASSERT_EQ(static_cast<std::size_t>(3 * triangles), device.uploaded.size());
        EXPECT_EQ(static_cast<uint32_t>(row.samples * row.samples - 1),
                  *std::max_element(device.uploaded.begin(), device.uploaded.end()));
        // The far corner of the grid lies where the last control point is.
        const PolyVertex* last = section.GetVertex(row.samples * row.samples - 1);
        EXPECT_NEAR(10.0f, last->position[0], 1e-4f);
        EXPECT_NEAR(10.0f, last->position[1], 1e-4f);
    }
}

// Spoils of the middle patch of three that leave its scene record whole.
struct Spoil {
    const char* name;
    void (*apply)(NrbPatch&);
};

const Spoil kSpoils[] = {
    {"degree_zero_with_the_cubic_knots", [](NrbPatch& p) { p.degreeU = 0; }},
    {"degree_above_the_count", [](NrbPatch& p) {
         p.degreeV = 4;
         p.knotsV = ClampedKnots(4, 3);
         p.knotsV.push_back(1.0f);
     }},
    {"degree_forty_with_the_cubic_knots", [](NrbPatch& p) { p.degreeU = 40; }},
    {"knot_count_not_count_plus_order", [](NrbPatch& p) { p.knotsU.push_back(1.0f); }},
    {"descending_knots", [](NrbPatch& p) { p.knotsV[4] = -1.0f; }},
    {"empty_parameter_range", [](NrbPatch& p) { p.knotsV.assign(p.knotsV.size(), 0.5f); }},
    {"knot_not_a_number", [](NrbPatch& p) { p.knotsU[5] = std::nanf(""); }},
    {"zero_weight", [](NrbPatch& p) { p.points[3] = 0.0f; }},
    {"weight_not_a_number", [](NrbPatch& p) { p.points[11] = std::nanf(""); }},
    {"no_points", [](NrbPatch& p) {
         p.countU = 0;
         p.points.clear();
     }},
};

TEST_F(NurbsSceneNetTest, MalformedPatchIsDroppedAndTheRecordReadPast)
{
    NrbPatch first = MakeFlatPatch(4, 4, 0, 0, 1);
    NrbPatch last = MakeFlatPatch(5, 4, 2, 0, 1);
    NrbPatch next = MakeFlatPatch(6, 4, 4, 0, 1);
    for (const Spoil& spoil : kSpoils) {
        SCOPED_TRACE(spoil.name);
        NrbPatch bad = MakeFlatPatch(4, 4, 1, 0, 1);
        spoil.apply(bad);
        LogCapture capture;
        // A second geometry after the spoiled one shows that its record was read to the end.
        std::unique_ptr<CMUniverse> universe = OpenScene(SceneOf({{first, bad, last}, {next}}));
        EXPECT_FALSE(Logged(capture, kGeometrySectionFailure));
        CNurbsGeom* geom = GeometryOfNode(*universe, "G0");
        ASSERT_NE(nullptr, geom);
        ASSERT_EQ(2u, geom->patches.size());
        EXPECT_EQ(2u, geom->drawList.size());
        EXPECT_EQ(4, geom->patches[0]->countU);
        EXPECT_EQ(5, geom->patches[1]->countU);
        EXPECT_EQ(1, geom->patches[1]->index);
        EXPECT_EQ(1, geom->patches[1]->section->id);
        CNurbsGeom* after = GeometryOfNode(*universe, "G1");
        ASSERT_NE(nullptr, after);
        ASSERT_EQ(1u, after->patches.size());
        EXPECT_EQ(6, after->patches[0]->countU);
    }
}

TEST_F(NurbsSceneNetTest, HostileCountsAllocateNothing)
{
    struct Row {
        const char* name;
        MvrFile file;
        bool sectionFails;
        // The start of the line that tells the count was refused.
        const char* refusal;
    };
    // A net of 2^30 points (16 GB) announced by a record of a few hundred bytes; the record
    // cannot be read past, so the section fails.
    NrbPatch huge = MakeFlatPatch(4, 4, 0, 0, 1);
    huge.countU = 1 << 15;
    huge.countV = 1 << 15;
    // A node asking a small patch for 2^30 steps per span.
    const Row rows[] = {
        {"net_beyond_the_bytes", SceneOf({{huge}}), true, nullptr},
        {"steps_beyond_the_cap", SceneOf({{MakeFlatPatch(4, 4, 0, 0, 1)}}, 1 << 30, 1 << 30), false,
         "NURBS geometry number 0 of the scene file (node 'G0') at counts of 1073741824 (u) and 1073741824 (v) of "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t largest = 0;
        LogCapture capture;
        {
            AllocationProbe probe;
            std::unique_ptr<CMUniverse> universe = OpenScene(row.file);
            if (CNurbsGeom* geom = GeometryOfNode(*universe, "G0"))
                geom->TessellatePending();
            largest = probe.Largest();
        }
        EXPECT_LT(largest, std::size_t{1} << 20);
        EXPECT_EQ(row.sectionFails, Logged(capture, kGeometrySectionFailure));
        if (row.refusal) {
            const std::vector<std::string> messages = capture.Messages();
            EXPECT_EQ(1, std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
                          return m.rfind(row.refusal, 0) == 0 &&
                                 m.find("a patch alone would pass the budget; the present tessellation is kept") !=
                                     std::string::npos;
                      })) << "one line for the node's counts";
        }
    }
}

TEST_F(NurbsSceneNetTest, CountsPastTheBudgetLowerBothDirectionsToTheLargestCountThatFits)
{
    // Single-span bicubic patches: n steps give n + 1 samples.
    struct Geometry {
        int patches;
        int32_t stepsU;
        int32_t stepsV;
        int samplesU;
        int samplesV;
    };
    struct Row {
        const char* name;
        int64_t budget; // 0: from the memory the process may have
        std::vector<Geometry> geometries;
    };
    const Row rows[] = {
        // 33 x 33 samples on 4,096 patches are 4,460,544 vertices.
        {"4096_patches", kTestBudget, {{4096, 32, 32, 32, 32}}},
        {"the_second_geometry_gets_what_is_left", kTestBudget, {{2048, 32, 32, 33, 33}, {2048, 32, 32, 30, 30}}},
        {"budget_from_memory", 0, {{4096, 32, 32, 33, 33}}},
        // The first leaves 1,906 vertices: 61 x 61 samples do not fit, 43 x 43 do, and so
        // would 61 x 31, unevenly.
        {"count_60", kTestBudget - 2189, {{1, 2046, 2046, 2047, 2047}, {1, 60, 60, 43, 43}}},
        // The first leaves 4,095 vertices: 63 x 63, where 2,047 x 2 would also fit.
        {"count_3000_after_a_large_geometry", kTestBudget, {{1, 2046, 2046, 2047, 2047}, {1, 3000, 3000, 63, 63}}},
        // A direction asking fewer than the count that fits keeps its own.
        {"one_direction_asks_few", kTestBudget, {{1, 2046, 2046, 2047, 2047}, {1, 3000, 4, 819, 5}}},
    };
    const NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NurbsVertexReservation::SetBudgetVertices(row.budget);
        if (row.budget == 0) {
            ASSERT_GE(NurbsVertexReservation::BudgetVertices(), int64_t{4096} * 33 * 33)
                << "a machine of 2.5 GB shows the whole style";
        }
        std::vector<std::vector<NrbPatch>> geometries;
        std::vector<NodeCounts> counts;
        for (const Geometry& g : row.geometries) {
            geometries.emplace_back(static_cast<std::size_t>(g.patches), patch);
            counts.push_back({g.stepsV, g.stepsU});
        }
        LogCapture capture;
        std::unique_ptr<CMUniverse> universe = OpenScene(SceneOf(geometries, counts));
        const std::vector<std::string> messages = capture.Messages();
        for (std::size_t i = 0; i < row.geometries.size(); ++i) {
            SCOPED_TRACE(i);
            const Geometry& g = row.geometries[i];
            CNurbsGeom* geom = GeometryOfNode(*universe, "G" + std::to_string(i));
            ASSERT_NE(nullptr, geom);
            ASSERT_EQ(geometries[i].size(), geom->patches.size());
            const CNurbsSurface& first = *geom->patches.front();
            EXPECT_EQ(g.samplesU, first.SamplesU());
            EXPECT_EQ(g.samplesV, first.SamplesV());
            EXPECT_TRUE(std::all_of(geom->patches.begin(), geom->patches.end(), [&](const auto& p) {
                return p->SamplesU() == first.SamplesU() && p->SamplesV() == first.SamplesV();
            })) << "one sampling on every patch";
            // One line tells what was asked and what was kept, naming the geometry and node.
            const std::string start = "NURBS geometry number " + std::to_string(i) + " of the scene file (node 'G" +
                                      std::to_string(i) + "') at counts of " + std::to_string(g.stepsU) +
                                      " (u) and " + std::to_string(g.stepsV) + " (v) of ";
            const std::string outcome = "; tessellated at counts of " + std::to_string(g.samplesU - 1) + " (u) and " +
                                        std::to_string(g.samplesV - 1) + " (v) instead";
            const auto told = std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
                return m.rfind(start, 0) == 0 && m.size() > outcome.size() &&
                       m.compare(m.size() - outcome.size(), outcome.size(), outcome) == 0;
            });
            const bool lowered = g.samplesU < g.stepsU + 1 || g.samplesV < g.stepsV + 1;
            EXPECT_EQ(lowered ? 1 : 0, told);
        }
        EXPECT_LE(NurbsVertexReservation::VerticesInUse(), NurbsVertexReservation::BudgetVertices());
        universe.reset();
        NurbsVertexReservation::SetBudgetVertices(kTestBudget);
    }
}

TEST_F(NurbsSceneNetTest, ManyGeometriesInASmallFileShareOneVertexBudget)
{
    // Each node asks its small patch for about 60% of the budget; only one can have it.
    constexpr int32_t kSteps = 1585;
    const NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
    struct Measure {
        std::size_t largest = 0;
        std::size_t total = 0;
    };
    auto measure = [&](std::size_t geometries) {
        Measure out;
        AllocationProbe probe;
        std::unique_ptr<CMUniverse> universe =
            OpenScene(SceneOf(std::vector<std::vector<NrbPatch>>(geometries, {patch}), kSteps, kSteps));
        for (std::size_t i = 0; i < geometries; ++i) {
            CNurbsGeom* geom = GeometryOfNode(*universe, "G" + std::to_string(i));
            EXPECT_NE(nullptr, geom);
            if (geom)
                geom->TessellatePending();
        }
        out.largest = probe.Largest();
        out.total = probe.Total();
        return out;
    };
    const Measure one = measure(1);
    LogCapture capture;
    const Measure many = measure(8);
    EXPECT_FALSE(Logged(capture, kGeometrySectionFailure));
    EXPECT_LE(many.largest, one.largest);
    // The second takes what the first left (40%); the others keep grids of a few thousand
    // vertices. Unbounded, the eight would take nearly five times what one does.
    EXPECT_LT(many.total, one.total * 2);
}

// --- the vertex budget shared by all live geometries -----------------------------------------

std::unique_ptr<CNurbsGeom> GeometryOf(const NrbPatch& patch)
{
    auto geom = std::make_unique<CNurbsGeom>(nullptr);
    const RecordBytes::Bytes bytes = MakeNrb(2.5f, {patch});
    CMemFileSZ file(bytes.data(), bytes.size());
    ArchiveStreams archive(&file, nullptr);
    EXPECT_TRUE(geom->LoadNrb(archive, nullptr, nullptr, false));
    return geom;
}

int64_t VerticesOf(const CNurbsGeom& geom)
{
    int64_t vertices = 0;
    for (const auto& patch : geom.patches)
        vertices += int64_t{patch->SamplesU()} * patch->SamplesV();
    return vertices;
}

bool LoggedRefusal(const LogCapture& logs)
{
    const std::vector<std::string> messages = logs.Messages();
    return std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("vertices refused") != std::string::npos && m.find("of the budget's 4194304 vertices") != std::string::npos;
    });
}

TEST(NurbsSharedBudgetTest, SecondGeometryAtSixtyPercentGetsWhatIsLeftWhileTheFirstLives)
{
    const TestVertexBudget budget;
    ASSERT_EQ(0, NurbsVertexReservation::VerticesInUse());
    // One span each way: 1585 steps give 1586 x 1586 samples, 60% of the budget.
    constexpr int kSteps = 1585;
    constexpr int64_t kLarge = int64_t{kSteps + 1} * (kSteps + 1);
    const NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
    std::unique_ptr<CNurbsGeom> first = GeometryOf(patch);
    std::unique_ptr<CNurbsGeom> second = GeometryOf(patch);
    ASSERT_EQ(1u, first->patches.size());
    ASSERT_EQ(1u, second->patches.size());
    first->SetTessellationV(kSteps);
    first->SetTessellationU(kSteps);
    ASSERT_EQ(kLarge, VerticesOf(*first));
    EXPECT_EQ(kLarge + 4, NurbsVertexReservation::VerticesInUse());

    LogCapture capture;
    second->SetTessellationV(kSteps);
    second->SetTessellationU(kSteps);
    // The second count would pass what is left: both directions come down together to the
    // largest count that fits, 1294 steps (1295 x 1295 samples of the 1678908 vertices left).
    EXPECT_EQ(1295, second->patches[0]->SamplesU());
    EXPECT_EQ(1295, second->patches[0]->SamplesV());
    EXPECT_LE(NurbsVertexReservation::VerticesInUse(), kTestBudget);
    EXPECT_TRUE(LoggedRefusal(capture));

    first.reset();
    EXPECT_EQ(VerticesOf(*second), NurbsVertexReservation::VerticesInUse());
    second->SetTessellation(kSteps, kSteps);
    EXPECT_EQ(kLarge, VerticesOf(*second));
    second->TessellatePending();
    EXPECT_EQ(kLarge, second->patches[0]->section->vertexCount);
    second.reset();
    EXPECT_EQ(0, NurbsVertexReservation::VerticesInUse());
}

TEST(NurbsSharedBudgetTest, PatchReadPastWhatTheBudgetHasLeftIsDropped)
{
    const TestVertexBudget budget;
    ASSERT_EQ(0, NurbsVertexReservation::VerticesInUse());
    // 2048 x 2047 samples leave 2048 vertices of the budget; the 50 x 50 bicubic needs 2304.
    std::unique_ptr<CNurbsGeom> holder = GeometryOf(MakeFlatPatch(4, 4, 0, 0, 1));
    holder->SetTessellationV(2047);
    holder->SetTessellationU(2046);
    ASSERT_EQ(kTestBudget - 2048, NurbsVertexReservation::VerticesInUse());
    const NrbPatch wide = MakeFlatPatch(50, 50, 0, 0, 1);
    {
        LogCapture capture;
        std::unique_ptr<CNurbsGeom> late = GeometryOf(wide);
        EXPECT_TRUE(late->patches.empty());
        EXPECT_TRUE(LoggedRefusal(capture));
    }
    // Shrinking gives the share back.
    holder->SetTessellationU(1000);
    std::unique_ptr<CNurbsGeom> fits = GeometryOf(wide);
    ASSERT_EQ(1u, fits->patches.size());
    EXPECT_EQ(2304, VerticesOf(*fits));
    fits.reset();
    holder->SetTessellationU(2046);
    ASSERT_EQ(kTestBudget - 2048, NurbsVertexReservation::VerticesInUse());
    holder.reset();
    std::unique_ptr<CNurbsGeom> after = GeometryOf(wide);
    EXPECT_EQ(1u, after->patches.size());
    EXPECT_EQ(2304, NurbsVertexReservation::VerticesInUse());
}

// --- the patch's own read budget ------------------------------------------------------------

TEST(NurbsVertexBudgetTest, PatchOverTheBudgetIsRefusedBeforeItTessellates)
{
    // 50 x 50 bicubic: 48 x 48 = 2304 samples at one step.
    RecordBytes record;
    AppendNrbPatch(record, MakeFlatPatch(50, 50, 0, 0, 1), 2.5f);
    for (const int64_t budget : {int64_t{2303}, int64_t{2304}}) {
        SCOPED_TRACE(budget);
        CMemFileSZ file(record.Data().data(), record.Data().size());
        ArchiveStreams archive(&file, nullptr);
        CNurbsSurface patch;
        const bool kept = patch.Read(nullptr, archive, false, 2.5f, std::wstring(), budget);
        EXPECT_EQ(budget >= 2304, kept);
        // Read to its end either way, and only a kept patch has a section.
        EXPECT_FALSE(archive.failed);
        EXPECT_EQ(0, file.BytesLeft());
        EXPECT_EQ(kept, patch.section != nullptr);
    }
}

} // namespace
