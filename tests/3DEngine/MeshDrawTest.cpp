// Mesh drawing through a recording device: index uploads and slot ranges, buffer life,
// vertex formats, tangents, material grouping, the view test, the passes of a mesh draw, and
// the calls a section's material makes for each mode.
#include "CollisionStorage.h"
#include "GeomMash.h"
#include "PolySection.h"

#include "EntryTable.h"
#include "GenTextureManager.h"
#include "MImage.h"
#include "MUniverse.h"
#include "MatTable.h"
#include "RenderState.h"

#include "ColorKernels.h"
#include "ColorProfileCache.h"
#include "ColorTables.h"
#include "OglTextureInfo.h"

#include "AppFolders.h"
#include "TextConv.h"

#include "BusyTurnCounter.h"
#include "FakeTexture.h"
#include "RecordingDevice.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Triangle = std::array<int, 3>;

// Normals +z, uv = (x, y). arraySize above the point count leaves spare zero vertices.
std::unique_ptr<CPolySection> MakeSection(const std::vector<CVect3D>& points, const std::vector<Triangle>& triangles,
                                          int arraySize = -1)
{
    auto section = std::make_unique<CPolySection>();
    // Allocate gets the array size while vertexCount gets the number of points, so a test can have
    // 65536 array entries and use four of them.
    const int size = arraySize < 0 ? static_cast<int>(points.size()) : arraySize;
    EXPECT_TRUE(section->Allocate(size, static_cast<int>(triangles.size())));
    for (std::size_t i = 0; i < points.size(); ++i) {
        // With uv equal to (x, y), u grows along x and v along y. The tangent of a flat section is
        // then (1, 0, 0) and its bitangent (0, 1, 0) until a texture matrix changes the mapping.
        PolyVertex& v = section->EditGeo().vertices[i];
        v = {{points[i].x, points[i].y, points[i].z}, {0.0f, 0.0f, 1.0f}, {points[i].x, points[i].y}};
    }
    // Allocate sets capacities, not the used counts. A triangleCount left at 0 would make the
    // material binding return without setting anything.
    section->vertexCount = static_cast<int>(points.size());
    section->triangleCount = static_cast<int>(triangles.size());
    for (std::size_t t = 0; t < triangles.size(); ++t)
        for (std::size_t k = 0; k < 3; ++k)
            section->SetIndex(t * 3 + k, static_cast<uint32_t>(triangles[t][k]));
    // Asking for a slot creates it. A new slot starts at triangle 0 with count -1, which means up
    // to the end, so tests that leave it alone draw the whole section.
    section->GetMaterialSlot(0);
    return section;
}

// n triangles (t, t + 1, t + 2) along x.
std::unique_ptr<CPolySection> MakeStrip(int n, int arraySize = -1)
{
    // Points zigzag between y = 0 and y = 1. For n = 2 they are (0,0), (1,1), (2,0), (3,1) with
    // triangles 0 1 2 and 1 2 3. Triangle t begins with vertex t, so the first index of an
    // uploaded triangle tells which one it is.
    std::vector<CVect3D> points;
    for (int i = 0; i < n + 2; ++i)
        points.push_back({static_cast<float>(i), static_cast<float>(i % 2), 0.0f});
    std::vector<Triangle> triangles;
    for (int t = 0; t < n; ++t)
        triangles.push_back({t, t + 1, t + 2});
    return MakeSection(points, triangles, arraySize);
}

// One string with a call per line, so a failed comparison shows the two sequences as readable
// text.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The box |x|, |y|, |z| <= 10.
void SetBoxPlanes(CRenderState& state, float half = 10.0f)
{
    // Each plane holds a, b, c, d, and a point is inside where ax + by + cz + d is not negative.
    // With half = 10, x = 50 gives -50 + 10 = -40 against the second plane and is outside.
    const float planes[6][4] = {{1, 0, 0, half}, {-1, 0, 0, half}, {0, 1, 0, half},
                                {0, -1, 0, half}, {0, 0, 1, half}, {0, 0, -1, half}};
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 4; ++j)
            state.planes[i][j] = planes[i][j];
}

// Gives the tests a device that logs mesh calls and hands out buffer names counting up from 1,
// vertex and index buffers sharing the count. As a fixture member the device outlives the sections
// a test body creates, which release their buffers into it.
class RecordingTest : public testing::Test {
protected:
    void SetUp() override
    {
        device.recordMesh = true;
        device.bufferNames = true;
    }
    RecordingDevice device;
};

// --- index uploads and ranges -------------------------------------------------------------

using SectionBuffersTest = RecordingTest;

TEST_F(SectionBuffersTest, HiddenTrianglesAndSlotRangesGiveTheIndexCounts)
{
    struct Case {
        const char* name;
        // Triangle numbers to leave out of the upload. Entries below zero or past the last
        // triangle must have no effect: {2, 10, 50, -1} removes one triangle and leaves 27 of 30
        // indices.
        std::vector<int> hidden;
        // The range is counted in triangles of the uploaded buffer, not of the section. With 1, 4
        // and 7 hidden the buffer holds seven, so first 5 and count 5 are cut to 7 - 5 = 2
        // triangles, giving first 15 and count 6.
        int first;
        // A count of -1 runs to the end of the buffer. INT32_MAX from triangle 4 must give 10 - 4
        // = 6 triangles, so the end cannot be found by adding first and count as plain ints, which
        // would overflow.
        int count;
        std::string upload;
        // The draw is given indices, three per triangle: first 8 cut to 2 triangles reads as first
        // 24 count 6. An empty range still makes the draw call, with -3 for both numbers.
        std::string draw;
    };
    // Ten triangles throughout.
    const Case cases[] = {
        {"everything", {}, 0, -1, "IndexBuffer16 30", "first 0 count 30"},
        {"three hidden, all of the rest", {1, 4, 7}, 0, -1, "IndexBuffer16 21", "first 0 count 21"},
        {"a range past the end is cut", {}, 8, 5, "IndexBuffer16 30", "first 24 count 6"},
        {"a range starting at the end draws nothing", {}, 10, 5, "IndexBuffer16 30", "first -3 count -3"},
        {"a negative start draws nothing", {}, -2, 4, "IndexBuffer16 30", "first -3 count -3"},
        {"-1 from a first triangle runs to the end", {}, 3, -1, "IndexBuffer16 30", "first 9 count 21"},
        {"-1 from the end draws nothing", {}, 10, -1, "IndexBuffer16 30", "first -3 count -3"},
        {"a count of 0 draws nothing", {}, 0, 0, "IndexBuffer16 30", "first -3 count -3"},
        {"a count below -1 draws nothing", {}, 0, -2, "IndexBuffer16 30", "first -3 count -3"},
        {"the largest count is cut", {}, 4, INT32_MAX, "IndexBuffer16 30", "first 12 count 18"},
        {"the largest first draws nothing", {}, INT32_MAX, INT32_MAX, "IndexBuffer16 30", "first -3 count -3"},
        {"the smallest first draws nothing", {}, INT32_MIN, INT32_MAX, "IndexBuffer16 30", "first -3 count -3"},
        {"the smallest first and count draw nothing", {}, INT32_MIN, INT32_MIN, "IndexBuffer16 30",
         "first -3 count -3"},
        {"the smallest first with -1 draws nothing", {}, INT32_MIN, -1, "IndexBuffer16 30", "first -3 count -3"},
        // Cut to the seven triangles the buffer holds, not to the section's ten.
        {"with hidden triangles, cut to the buffer", {1, 4, 7}, 5, 5, "IndexBuffer16 21", "first 15 count 6"},
        {"with hidden triangles, nothing past the buffer", {1, 4, 7}, 8, 2, "IndexBuffer16 21", "first -3 count -3"},
        {"with hidden triangles, -1 runs to the buffer's end", {1, 4, 7}, 5, -1, "IndexBuffer16 21",
         "first 15 count 6"},
        {"hidden entries that name no triangle", {2, 10, 50, -1}, 0, -1, "IndexBuffer16 27", "first 0 count 27"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The section of the previous case logged its deletes when it went out of scope, and they
        // must not mix with this case's calls.
        device.log.clear();
        std::unique_ptr<CPolySection> section = MakeStrip(10);
        section->EditRare().hiddenTriangles.insert(c.hidden.begin(), c.hidden.end());
        MaterialSlot& slot = section->GetMaterialSlot(0);
        slot.firstTriangle = c.first;
        slot.triangleCount = c.count;
        section->Draw(&device, 0);
        const std::vector<std::string> uploads = device.Lines("IndexBuffer");
        ASSERT_EQ(1u, uploads.size());
        // Compared as a prefix because the name of the new buffer follows the count, and that name
        // grows from case to case on the shared device.
        EXPECT_EQ(0u, uploads[0].find(c.upload)) << uploads[0];
        const std::vector<std::string> draws = device.Lines("Draw ");
        ASSERT_EQ(1u, draws.size());
        EXPECT_NE(std::string::npos, draws[0].find(c.draw)) << draws[0];
    }
}

TEST_F(SectionBuffersTest, TheUploadLeavesOutTheHiddenTrianglesInOrder)
{
    std::unique_ptr<CPolySection> section = MakeStrip(6);
    // Of the triangles 0 to 5 this leaves 1, 2, 4 and 5, and the upload has to keep them in that
    // order, since slot ranges count through it.
    section->EditRare().hiddenTriangles = {0, 3};
    section->Draw(&device, 0);
    const std::vector<uint32_t> expected = {1, 2, 3, 2, 3, 4, 4, 5, 6, 5, 6, 7};
    EXPECT_EQ(expected, device.uploaded);
    // The section's own indices are untouched.
    EXPECT_EQ(0u, section->GetIndex(0));
}

TEST_F(SectionBuffersTest, IndexWidthFollowsTheVertexArraySize)
{
    // The array size, not the used count, decides: the draw is told the same size so the
    // device reads the entries in the width they were uploaded in.
    const struct {
        // The border lies at 65536 entries: 65535 still gives 16-bit indices and 65536 gives
        // 32-bit ones. Upload and draw must agree on it, or the device would read the index buffer
        // in the wrong width.
        int arraySize;
        const char* upload;
        const char* vertices;
    } cases[] = {{65535, "IndexBuffer16 6", "vertices 65535 "}, {65536, "IndexBuffer32 6", "vertices 65536 "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arraySize);
        device.log.clear();
        // The strip uses four vertices in both cases, so a choice made from vertexCount would give
        // 16 bits twice. The spare entries alone make the difference.
        std::unique_ptr<CPolySection> section = MakeStrip(2, c.arraySize);
        section->Draw(&device, 0);
        ASSERT_EQ(1u, device.Lines("IndexBuffer").size());
        EXPECT_EQ(0u, device.Lines("IndexBuffer")[0].find(c.upload));
        ASSERT_EQ(1u, device.Lines("Draw ").size());
        EXPECT_NE(std::string::npos, device.Lines("Draw ")[0].find(c.vertices)) << device.Lines("Draw ")[0];
        // The index values are the same in either width; the width changes how they are stored,
        // not what they refer to.
        EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 1, 2, 3}), device.uploaded);
    }
}

// Compares the complete log of a first draw: mesh vertices, indices, the optional colour or
// tangent buffer, culling, the optional program change, then the draw. A new device call in that
// path changes the expected lists here.
TEST_F(SectionBuffersTest, DrawSequencePerSectionKind)
{
    struct Case {
        const char* name;
        uint32_t flags;
        bool colours;
        bool tangents;
        uint8_t counterClockwise;
        std::vector<std::string> expected;
    };
    // In each format triple the first number is the stream, 0 for mesh vertices and 1 for the
    // extra buffer, and the second the floats read from it. Colours take 4 floats, matching stride
    // 16, and tangent with bitangent 3 + 3, matching stride 24.
    const std::string mesh = "Draw format 0:3:0 0:3:3 0:2:5";
    const std::string tail = " index 2 vertices 4 first 0 count 6";
    const Case cases[] = {
        {"plain", 0, false, false, 1,
         {"MeshVertexBuffer 4 uv 1 -> 1", "IndexBuffer16 6 -> 2", "Culling on ccw", mesh + " buffers 1" + tail}},
        {"two-sided, clockwise", CPolySection::kTwoSided, false, false, 0,
         {"MeshVertexBuffer 4 uv 1 -> 1", "IndexBuffer16 6 -> 2", "Culling off cw", mesh + " buffers 1" + tail}},
        {"vertex colours without colours keep the program", CPolySection::kVertexColors, false, false, 1,
         {"MeshVertexBuffer 4 uv 1 -> 1", "IndexBuffer16 6 -> 2", "Culling on ccw",
          mesh + " 1:4:10 buffers 1" + tail}},
        {"vertex colours", CPolySection::kVertexColors, true, false, 1,
         {"MeshVertexBuffer 4 uv 1 -> 1", "IndexBuffer16 6 -> 2", "VertexBuffer 4 stride 16 -> 3", "Culling on ccw",
          "Program /color_channel", mesh + " 1:4:10 buffers 1 3" + tail}},
        {"tangents", 0, false, true, 1,
         {"MeshVertexBuffer 4 uv 1 -> 1", "IndexBuffer16 6 -> 2", "VertexBuffer 4 stride 24 -> 3", "Culling on ccw",
          mesh + " 1:3:6 1:3:7 buffers 1 3" + tail}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device for each case restarts the buffer names at 1, which the expected lines
        // contain. It is declared before the section so that it is still there when the section
        // gives its buffers back.
        RecordingDevice recorder;
        recorder.recordMesh = true;
        recorder.bufferNames = true;
        std::unique_ptr<CPolySection> section = MakeStrip(2);
        section->flags = c.flags;
        section->wantsTangents = c.tangents ? 1 : 0;
        section->GetMaterialSlot(0).counterClockwise = c.counterClockwise;
        // One colour for each of the four vertices. The case that sets the flag but skips this
        // step must draw without an extra buffer and without the change to color_channel.
        if (c.colours)
            section->EditRare().vertexColors.assign(4, CVect4D{1.0f, 0.5f, 0.25f, 1.0f});
        section->Draw(&recorder, 0);
        EXPECT_EQ(Joined(c.expected), Joined(recorder.log));
        // The second draw reuses every buffer.
        recorder.log.clear();
        section->Draw(&recorder, 0);
        EXPECT_TRUE(recorder.Lines("MeshVertexBuffer").empty() && recorder.Lines("VertexBuffer").empty() &&
                    recorder.Lines("IndexBuffer").empty());
        section.reset();
    }
}

TEST_F(SectionBuffersTest, TooFewColoursMakeNoColourBuffer)
{
    std::unique_ptr<CPolySection> section = MakeStrip(2);
    section->flags = CPolySection::kVertexColors;
    // Three colours for four vertices would leave the last vertex without one. The section then
    // draws as if it had no colours: neither the buffer nor the program change appears.
    section->EditRare().vertexColors.assign(3, CVect4D{1.0f, 1.0f, 1.0f, 1.0f});
    section->Draw(&device, 0);
    // Lines matches from the start of a logged line, so the MeshVertexBuffer upload of this same
    // draw does not count here.
    EXPECT_TRUE(device.Lines("VertexBuffer").empty());
    EXPECT_TRUE(device.Lines("Program").empty());
}

// Follows one section through the events that end a buffer's life: an edit, a change of device,
// keepBuffers switched off, and destruction. The steps build on each other, because the expected
// buffer names come from the draws before them.
TEST_F(SectionBuffersTest, BuffersAreReleasedWithoutAContextOnADeviceChangeAndAfterAnEdit)
{
    std::unique_ptr<CPolySection> section = MakeStrip(2);
    section->Draw(&device, 0);
    ASSERT_EQ(1u, section->VertexBuffer().Get());
    ASSERT_EQ(2u, section->IndexBuffer().Get());

    // Edited vertices: everything is made again, indices included.
    device.log.clear();
    // Turning the triangles round makes the uploaded buffers stale, but nothing is deleted until
    // the next draw. That draw drops 1 and 2 and makes 3 and 4, the names the device change below
    // expects.
    section->ReverseWinding();
    section->Draw(&device, 0);
    EXPECT_EQ(1u, device.Lines("DeleteVertexBuffer 1").size());
    EXPECT_EQ(1u, device.Lines("DeleteIndexBuffer 2").size());
    // Each triangle is written backwards, 0 1 2 as 2 1 0 and 1 2 3 as 3 2 1, while the order of
    // the triangles stays.
    EXPECT_EQ((std::vector<uint32_t>{2, 1, 0, 3, 2, 1}), device.uploaded);

    // Another device: the old one deletes, the new one makes.
    RecordingDevice other;
    other.recordMesh = true;
    other.bufferNames = true;
    device.log.clear();
    // Buffer names belong to the device that made them, so the section has to remember that device
    // and delete 3 and 4 there. The new device counts from 1 again.
    section->Draw(&other, 0);
    EXPECT_EQ(1u, device.Lines("DeleteVertexBuffer 3").size());
    EXPECT_EQ(1u, device.Lines("DeleteIndexBuffer 4").size());
    EXPECT_EQ(1u, other.Lines("MeshVertexBuffer").size());

    // Not kept and no context: released, then drawn with names 0.
    other.log.clear();
    section->keepBuffers = 0;
    // The draw call is still made after the release, with 0 for both names, and no new upload
    // takes place.
    section->Draw(&other, 0);
    EXPECT_EQ(1u, other.Lines("DeleteVertexBuffer 1").size());
    EXPECT_EQ(1u, other.Lines("DeleteIndexBuffer 2").size());
    ASSERT_EQ(1u, other.Lines("Draw ").size());
    EXPECT_NE(std::string::npos, other.Lines("Draw ")[0].find("buffers 0 index 0 ")) << other.Lines("Draw ")[0];
    EXPECT_TRUE(other.Lines("MeshVertexBuffer").empty());

    // The destructor releases through the device that made the buffers.
    section->keepBuffers = 1;
    // Makes the buffers again so that the destructor has something to release.
    section->Draw(&other, 0);
    other.log.clear();
    // The explicit reset is needed: other was declared after section and would be destroyed first,
    // leaving the section to release its buffers through a device that no longer exists.
    section.reset();
    EXPECT_EQ(1u, other.Lines("DeleteVertexBuffer").size());
    EXPECT_EQ(1u, other.Lines("DeleteIndexBuffer").size());
}

TEST_F(SectionBuffersTest, TangentsFollowTheSecondChannelsTextureMatrix)
{
    struct Case {
        const char* name;
        CMatrix3 matrix;
        bool withChannel;
        // Tangent x, y, z followed by bitangent x, y, z, the same for the four vertices because
        // the quad is flat and its mapping uniform.
        std::array<float, 6> expected;
    };
    const Case cases[] = {
        {"no channel: uv as given", {}, false, {1, 0, 0, 0, 1, 0}},
        // u' = v and v' = u: the tangent follows y and the bitangent x.
        {"u and v swapped", CMatrix3{{0, 1, 0, 1, 0, 0, 0, 0, 1}}, true, {0, 1, 0, 1, 0, 0}},
        {"mirrored u", CMatrix3{{-1, 0, 0, 0, 1, 0, 0, 0, 1}}, true, {-1, 0, 0, 0, 1, 0}},
        {"degenerate mapping", CMatrix3{{0, 0, 0, 0, 0, 0, 0, 0, 1}}, true, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A unit square with uv = (x, y), so the expected vectors can be read off the matrix.
        // Mirroring gives u' = -x, and the tangent becomes (-1, 0, 0). The degenerate matrix maps
        // every point to one uv, and the result has to be zero vectors rather than the outcome of
        // a division by zero.
        std::unique_ptr<CPolySection> section =
            MakeSection({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
        // The tangents follow textures[1], not textures[0]. Without this channel the vertex uv are
        // used unchanged.
        if (c.withChannel)
            section->GetMaterialSlot(0).textures[1].SetMatrix(c.matrix);
        section->BuildTangentBuffer(&device);
        ASSERT_TRUE(section->TangentBuffer());
        // Four vertices of six floats, the contents behind the stride of 24 bytes in the draw
        // sequence test.
        ASSERT_EQ(24u, device.vertexData.size());
        for (int v = 0; v < 4; ++v)
            for (int k = 0; k < 6; ++k)
                EXPECT_NEAR(c.expected[static_cast<std::size_t>(k)],
                            device.vertexData[static_cast<std::size_t>(v * 6 + k)], 1e-5f)
                    << "vertex " << v << " component " << k;
    }
}

// Slot lists become consecutive ranges. Slot 0 takes 3 and 1. Slot 1 keeps 0 and 4, because 9 does
// not exist and 1 is already taken. Triangle 2 goes to the end. The five triangles end up as two,
// two and one, with none lost or doubled.
TEST_F(SectionBuffersTest, GroupingByMaterialReordersTheIndicesIntoRanges)
{
    // Triangle 2 is in no list, 9 does not exist and 1 is listed twice.
    std::unique_ptr<CPolySection> section = MakeStrip(5);
    section->flags = CPolySection::kGroupByMaterial;
    section->GetMaterialSlot(0).triangles = {3, 1};
    section->GetMaterialSlot(1).triangles = {0, 4, 9, 1};
    section->GetMaterialSlot(2);
    // The first draw groups before it uploads, so the index buffer already has the new order and
    // the later draws merely pick their ranges from it.
    section->Draw(&device, 0);
    section->Draw(&device, 1);
    section->Draw(&device, 2);

    const MaterialSlot& first = section->materials[0];
    const MaterialSlot& second = section->materials[1];
    EXPECT_EQ(0, first.firstTriangle);
    EXPECT_EQ(2, first.triangleCount);
    EXPECT_EQ(2, second.firstTriangle);
    EXPECT_EQ(2, second.triangleCount);
    EXPECT_EQ(0, section->materials[2].triangleCount) << "a material without triangles draws none";
    // After grouping the ranges carry the assignment and the lists are emptied. With an empty
    // first list, GroupTrianglesByMaterial does nothing, so a later call cannot shuffle the
    // indices again.
    EXPECT_TRUE(first.triangles.empty() && second.triangles.empty());

    // Reads which triangle lies at a place in the upload from its first index, which equals the
    // triangle number in a strip.
    auto triangleAt = [&](int slot) { return static_cast<int>(device.uploaded[static_cast<std::size_t>(slot) * 3]); };
    ASSERT_EQ(15u, device.uploaded.size());
    // Within a material the order is free.
    EXPECT_EQ(4, triangleAt(0) + triangleAt(1));
    // Slot 1 holds 0 and 4 in either order, just as the sum above accepts 3 and 1 in either order.
    EXPECT_EQ(4, triangleAt(2) + triangleAt(3));
    EXPECT_EQ(2, triangleAt(4)) << "an unlisted triangle keeps its indices";

    const std::vector<std::string> draws = device.Lines("Draw ");
    ASSERT_EQ(3u, draws.size());
    EXPECT_NE(std::string::npos, draws[0].find("first 0 count 6"));
    EXPECT_NE(std::string::npos, draws[1].find("first 6 count 6"));
    // Slot 2 has a count of 0, not -1. A count left at -1 would run to the end of the buffer and
    // draw the other materials' triangles with this one.
    EXPECT_NE(std::string::npos, draws[2].find("first -3 count -3"));
}

// Each case takes away one of the three conditions and calls the grouping directly. In the last
// one slot 1 does have a list, but an empty list in slot 0 is enough to prevent the work.
TEST_F(SectionBuffersTest, GroupingNeedsTheFlagTwoSlotsAndAListInTheFirst)
{
    const struct {
        const char* name;
        uint32_t flags;
        bool secondSlot;
        bool firstList;
    } cases[] = {{"no flag", 0, true, true},
                 {"one slot", CPolySection::kGroupByMaterial, false, true},
                 {"empty first list", CPolySection::kGroupByMaterial, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CPolySection> section = MakeStrip(3);
        section->flags = c.flags;
        if (c.firstList)
            section->GetMaterialSlot(0).triangles = {2, 1, 0};
        if (c.secondSlot)
            section->GetMaterialSlot(1).triangles = {0};
        section->GroupTrianglesByMaterial();
        EXPECT_EQ(0u, section->GetIndex(0));
        // A count still at -1 shows that no range was assigned, so the slot goes on covering the
        // whole section.
        EXPECT_EQ(-1, section->materials[0].triangleCount);
    }
}

// --- the view test -----------------------------------------------------------------------

using CullForViewTest = RecordingTest;

// A section is visible if its box reaches into the frustum and at least one triangle both faces
// the eye and is not wholly outside a single plane. For two-sided sections the facing does not
// matter.
TEST_F(CullForViewTest, BoxPlanesAndFacing)
{
    struct Case {
        const char* name;
        std::vector<CVect3D> points;
        std::vector<Triangle> triangles;
        CVect3D eye;
        uint32_t flags;
        bool visible;
    };
    // Counter-clockwise seen from +z, so the normal is (0, 0, 1): an eye at z = 5 sees the front
    // and one at z = -5 the back.
    const std::vector<CVect3D> facingZ = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const Case cases[] = {
        {"facing the eye", facingZ, {{0, 1, 2}}, {0, 0, 5}, 0, true},
        {"facing away", facingZ, {{0, 1, 2}}, {0, 0, -5}, 0, false},
        {"facing away but two-sided", facingZ, {{0, 1, 2}}, {0, 0, -5}, CPolySection::kTwoSided, true},
        {"box outside the frustum", {{50, 0, 0}, {51, 0, 0}, {50, 1, 0}}, {{0, 1, 2}}, {50, 0, 5}, 0, false},
        // The box reaches into the view, but the one front face lies wholly beyond the right
        // plane and the face inside looks away.
        {"front face outside, inside face away",
         {{20, 0, 0}, {21, 0, 0}, {20, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
         {{0, 1, 2}, {3, 5, 4}},
         {0, 0, 5},
         0,
         false},
        // Outside no single plane although the corners are outside different ones.
        {"straddling two planes", {{-30, 0, 0}, {30, 0, 0}, {0, 30, 0}}, {{0, 1, 2}}, {0, 0, 5}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CPolySection> section = MakeSection(c.points, c.triangles);
        section->flags = c.flags;
        // CullForView works from stored normals and bounds, so they have to be computed after the
        // points are in place.
        section->UpdateFaceNormalsAndBounds();
        CRenderState state;
        state.device = &device;
        SetBoxPlanes(state);
        device.SetCameraPosition(c.eye);
        // Starts from the opposite of the expected result, so the check of visible below passes
        // only if CullForView wrote the field.
        section->visible = c.visible ? 0 : 1;
        EXPECT_EQ(c.visible, section->CullForView(state));
        EXPECT_EQ(c.visible ? 1 : 0, section->visible);
    }
}

// pixelSize is the width one screen pixel covers at the section's distance, the distance being
// that to the box centre less half the diagonal, but at least the near distance.
TEST_F(CullForViewTest, PixelSizeUsesTheNearDistanceInsideTheBox)
{
    std::unique_ptr<CPolySection> section = MakeSection({{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}}, {{0, 1, 2}});
    section->UpdateFaceNormalsAndBounds();
    device.SetSize(200, 100, nullptr);
    device.SetPerspective(0.5f, 100.0f, 0.4f, 2.0f);
    CRenderState state;
    state.device = &device;
    SetBoxPlanes(state);
    // The angle 0.4 enters as half the view width, spread over 200 pixels: 2 * tan(0.4) / 200 is
    // about 0.00423 units per pixel at distance 1.
    const float perUnit = 2.0f * std::tan(0.4f) / 200.0f;
    // The box runs from (-1, -1, 0) to (1, 1, 0): half its diagonal is sqrt(2).
    device.SetCameraPosition({0, 0, 0.1f});
    section->CullForView(state);
    // The eye is 0.1 from the centre, and 0.1 - 1.414 is negative. The near distance 0.5 takes its
    // place and gives about 0.0021; without that lower limit the size would be negative.
    EXPECT_NEAR(0.5f * perUnit, section->pixelSize, 1e-7f);
    device.SetCameraPosition({0, 0, 9});
    section->CullForView(state);
    // From z = 9 the distance is 9 - 1.414 = 7.586, and the pixel size about 0.0321.
    EXPECT_NEAR((9.0f - std::sqrt(2.0f)) * perUnit, section->pixelSize, 1e-6f);
}

// Millions of empty sections cost one pointer each for their geometry only while nothing
// they go through every frame, pick and collision pass makes the block on the way.
TEST_F(CullForViewTest, AnEmptySectionMakesNoGeometryThroughAFrameAPickAndACollisionPass)
{
    // Sections without geometry return one shared empty block, so a temporary section is enough to
    // learn its address. The pointer is used for comparison at the end of the test.
    const CPolySection::Geometry* none = &CPolySection().Geo();
    CGeomMash mesh(nullptr);
    auto* section = new CPolySection();
    section->GetMaterialSlot(0);
    mesh.sections.push_back(section);
    mesh.UpdateBounds();
    section->UpdateFaceNormalsAndBounds();
    CRenderState state;
    state.device = &device;
    SetBoxPlanes(state);
    device.SetCameraPosition({0, 0, 5});
    // With no triangle to face the eye an empty section counts as not visible. It is still drawn
    // explicitly below, because Draw also has to cope without making the block.
    EXPECT_FALSE(section->CullForView(state));
    section->Draw(&device, 0);
    float distance = FLT_MAX;
    CVect3D hit;
    // -1 stands for no triangle hit.
    EXPECT_EQ(-1, section->RayHit({0, 0, 5}, {0, 0, -1}, distance, hit));
    CCollisionStorage collision;
    const std::size_t before = collision.size();
    collision.AddSection(*section);
    EXPECT_EQ(before, collision.size());
    // These two would write to vertices if there were some. They must return before asking for a
    // writable block, which would allocate one.
    section->ComputeVertexNormals(true);
    section->TranslateVertices({1, 2, 3});
    EXPECT_TRUE(section->FaceNormals().empty());
    EXPECT_EQ(none, &section->Geo());

    // Read as empty arrays, zero boxes and a cull box that holds nothing.
    const CPolySection::Geometry& g = section->Geo();
    EXPECT_TRUE(g.vertices.empty());
    EXPECT_EQ(nullptr, g.indices);
    EXPECT_FALSE(g.vertexMarks);
    EXPECT_TRUE(g.sharedVertices.empty());
    EXPECT_EQ(0.0f, g.boxMax.x);
    EXPECT_EQ(FLT_MAX, g.cullMin.x);
    EXPECT_EQ(-FLT_MAX, g.cullMax.x);
}

// --- the passes of a mesh draw -----------------------------------------------------------

class MeshDrawTest : public RecordingTest {
protected:
    // An opaque and a transparent section facing +z, both in view of an eye at z = 5.
    void SetUp() override
    {
        // The base switches on mesh recording and buffer names, so it comes before the sections
        // are built.
        RecordingTest::SetUp();
        mesh = std::make_shared<CGeomMash>(nullptr);
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<CPolySection> section = MakeSection({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
            section->opaque = i == 0 ? 1 : 0;
            section->id = i;
            section->UpdateFaceNormalsAndBounds();
            // release hands the section to the mesh, which deletes it.
            mesh->sections.push_back(section.release());
        }
        state.device = &device;
        SetBoxPlanes(state);
        device.SetCameraPosition({0, 0, 5});
        // Recording stays off between passes, and Pass turns it on for the length of one Draw.
        device.recordMesh = false;
    }
    void TearDown() override { mesh.reset(); }

    // The draws of one pass, by index buffer name.
    std::vector<std::string> Pass(bool deferred)
    {
        device.log.clear();
        device.recordMesh = true;
        // The same Draw serves both passes, and this flag selects between the normal pass and the
        // queue of transparent sections.
        state.transparentPass = deferred;
        mesh->Draw(state);
        device.recordMesh = false;
        std::vector<std::string> lines;
        for (const std::string& line : device.log) {
            // Keeps seven characters from the word index, enough for one digit of the name. On a
            // first draw section 0 gets buffers 1 and 2 and section 1 gets 3 and 4, so "index 2"
            // means the opaque section and "index 4" the transparent one.
            if (line.compare(0, 5, "Draw ") == 0)
                lines.push_back(line.substr(line.find(" index ") + 1, 7));
            else if (line.compare(0, 10, "DepthWrite") == 0)
                lines.push_back(line);
        }
        return lines;
    }

    std::shared_ptr<CGeomMash> mesh;
    CRenderState state;
};

TEST_F(MeshDrawTest, OpaqueSectionsInTheFirstPassTransparentOnesInTheQueue)
{
    EXPECT_EQ((std::vector<std::string>{"index 2"}), Pass(false));
    EXPECT_EQ((std::vector<std::string>{"index 4"}), Pass(true));

    // The transparent section is drawn first with depth writes off and then again with them on, in
    // the queue pass alone. The first pass is unchanged.
    mesh->drawFlags |= CGeomMash::kDrawTransparentTwice;
    EXPECT_EQ((std::vector<std::string>{"DepthWrite off", "index 4", "DepthWrite on", "index 4"}), Pass(true));
    EXPECT_EQ((std::vector<std::string>{"index 2"}), Pass(false));

    // With singlePass the first pass draws both sections and the queue pass nothing, so no section
    // appears twice. The flag for drawing twice is still set here but has no effect, as no
    // DepthWrite line shows up.
    mesh->singlePass = 1;
    EXPECT_EQ((std::vector<std::string>{"index 2", "index 4"}), Pass(false));
    EXPECT_TRUE(Pass(true).empty());

    mesh->sections[0]->flags |= CPolySection::kHidden;
    EXPECT_EQ((std::vector<std::string>{"index 4"}), Pass(false));
}

TEST_F(MeshDrawTest, VisibilityIsRecomputedOnlyWhenTheFrustumChanges)
{
    // Both sections opaque, so the number of draws in the first pass equals the number of visible
    // sections.
    mesh->sections[1]->opaque = 1;
    ASSERT_EQ(2u, Pass(false).size());
    // A stale result stays while the planes stay, and the queue pass never culls.
    mesh->sections[0]->visible = 0;
    // The zero planted in visible survives because the planes equal those of the previous test.
    // Had the mesh culled again, the section would be back and two draws would follow.
    EXPECT_EQ(1u, Pass(false).size());
    EXPECT_EQ(0, mesh->sections[0]->visible);
    // A changed plane calls for a new test, but the queue pass neither runs it nor marks it as
    // done. The first pass after it still notices the change and brings the section back.
    state.planes[0][3] = 11.0f;
    Pass(true);
    EXPECT_EQ(0, mesh->sections[0]->visible);
    EXPECT_EQ(2u, Pass(false).size());

    // A hidden section is left out of the test.
    mesh->sections[1]->flags |= CPolySection::kHidden;
    mesh->sections[1]->visible = 0;
    state.planes[0][3] = 12.0f;
    Pass(false);
    // The planes did change, from 11 to 12, so section 0 was tested again. The zero left in
    // section 1 shows that hidden sections are passed over.
    EXPECT_EQ(0, mesh->sections[1]->visible);

    // Bounds recomputed: the next first pass tests again.
    mesh->sections[0]->visible = 0;
    // The planes stay at 12 here, so the new test can come only from UpdateBounds discarding the
    // earlier result. One draw is expected since section 1 is still hidden.
    mesh->UpdateBounds();
    EXPECT_EQ(1u, Pass(false).size());
    EXPECT_EQ(1, mesh->sections[0]->visible);
}

TEST_F(MeshDrawTest, EachMaterialOfASectionIsBoundAndDrawn)
{
    CPolySection* section = mesh->sections[0];
    // Slot 3 is made before slot 1 and slot 2 not at all. The draws nevertheless run in the order
    // 0, 1, 3 and skip the gap.
    section->GetMaterialSlot(3).SetProgramName("third");
    section->GetMaterialSlot(1).SetProgramName("first");
    device.log.clear();
    device.recordMesh = true;
    mesh->Draw(state);
    std::vector<std::string> lines;
    // Program lines contain no " format", so find returns npos and substr keeps the whole line,
    // while draw lines shrink to the word Draw.
    for (const std::string& line : device.log)
        if (line.compare(0, 8, "Program ") == 0 || line.compare(0, 5, "Draw ") == 0)
            lines.push_back(line.substr(0, line.find(" format")));
    const std::vector<std::string> expected = {"Program /", "Draw", "Program /first", "Draw", "Program /third", "Draw"};
    EXPECT_EQ(expected, lines);
}

TEST_F(MeshDrawTest, TheApplicationGetsATurnBeforeEachSectionIsDrawn)
{
    // A first draw uploads every section's buffers and textures; with thousands of sections
    // the user waits for all of them unless a turn comes between.
    constexpr int kSections = 12;
    // Starts at 2 because SetUp already made two sections.
    for (int i = 2; i < kSections; ++i) {
        std::unique_ptr<CPolySection> section = MakeSection({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
        section->opaque = 1;
        section->UpdateFaceNormalsAndBounds();
        mesh->sections.push_back(section.release());
    }
    // The section SetUp made transparent has to be drawn in the same pass for the count of 12 to
    // come out.
    mesh->singlePass = 1;
    BusyTurnCounter app;
    // At each turn the number of draws logged so far goes into this set. Pass clears the log
    // first, so the count starts at 0.
    std::set<int> seen;
    app.onTurn = [&] {
        seen.insert(static_cast<int>(std::count_if(device.log.begin(), device.log.end(), [](const std::string& line) {
            return line.compare(0, 5, "Draw ") == 0;
        })));
    };
    ASSERT_EQ(static_cast<std::size_t>(kSections), Pass(false).size());
    // A turn before each of the 12 draws means the counts 0 to 11 were all seen. Extra turns do no
    // harm, since the set keeps a count once.
    for (int drawn = 0; drawn < kSections; ++drawn)
        EXPECT_TRUE(seen.count(drawn)) << "no turn after " << drawn << " draws";
}

TEST_F(MeshDrawTest, AMeshWithoutSectionsDrawsNothing)
{
    auto empty = std::make_shared<CGeomMash>(nullptr);
    device.recordMesh = true;
    device.log.clear();
    EXPECT_TRUE(empty->Draw(state));
    EXPECT_TRUE(device.log.empty());
    // The mesh copies the planes it culled with. Those in state are not zero, so zeros here show
    // that Draw returned before the view test.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(0.0f, empty->CachedPlanes()[i][j]) << "no culling ran";
}

// --- material binding --------------------------------------------------------------------


// What the texture manager makes for a processed texture: a GL name once it has an image,
// and the images and levels it was given.
class ProcessedTexture : public OglTextureInfo {
public:
    // Built by the device's textureFactory in place of a real GL texture, so a test can look at
    // what the mesh put into a processed copy.
    ProcessedTexture(CGenTextureInfoTarget* owner, CMUniverse* universe) : OglTextureInfo(nullptr, owner, universe) {}
    // The name stays 0 until an image arrives, so a copy that was made but never filled can be
    // told from a finished one.
    uint32_t GetTextureId() override { return HasImage() ? 900 : 0; }
    void SetImage(MImage image) override
    {
        // Stores a copy of the pixels for each call, so the number of entries tells how often the
        // image was computed and set.
        images.push_back(image.CloneRGBA8());
        OglTextureInfo::SetImage(image);
    }
    bool UploadMipLevels(const std::vector<MImage>& uploaded) override
    {
        // Records the levels and reports success without any GL work. An empty list later means
        // that no level upload was asked for.
        levels = uploaded;
        return true;
    }
    std::vector<MImage> images;
    std::vector<MImage> levels;
};

// Repeats the pattern in row order without restarting at a new row. For a 4 by 4 image and three
// colours, pixel 3 of row 0 has colour 0 and row 1 begins with colour 1. The pattern must not be
// empty, as its size is the divisor.
MImage Pixels(int width, int height, const std::vector<cv::Vec4b>& pattern)
{
    MImage image;
    EXPECT_TRUE(image.Create(width, height));
    cv::Mat m = image.GetMat();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m.at<cv::Vec4b>(y, x) = pattern[static_cast<std::size_t>(y * width + x) % pattern.size()];
    return image;
}

// Binds the material of one section through a universe that owns the recording device. The
// device's factory supplies the ProcessedTexture objects, which is why the tests may cast the
// section's processedTexture to that class.
class MaterialBindingTest : public testing::Test {
protected:
    void SetUp() override
    {
        InitColorTables();
        auto recorder = std::make_unique<RecordingDevice>();
        // Kept as a raw pointer because AdoptDevice takes ownership below.
        device = recorder.get();
        device->textureFactory = [](CGenTextureInfoTarget* owner, CMUniverse* u) {
            return std::make_shared<ProcessedTexture>(owner, u);
        };
        universe.AdoptDevice(std::move(recorder));
        table = std::make_shared<CMatTable>();
        CEntryTable* e0 = table->AddEntry();
        e0->diffuse = {0.8f, 0.2f, 0.4f};
        e0->specular = {0.5f, 0.5f, 0.5f};
        e0->opacity = 0.75f;
        e0->shininess = 0.25f;
        e0->normalMapFactor = 0.5f;
        e0->mode = 1;
        mesh = std::make_shared<CGeomMash>(&universe);
        std::unique_ptr<CPolySection> s = MakeSection({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
        section = s.get();
        mesh->sections.push_back(s.release());
        mesh->SetMaterialTable(table);
        // The 7 is the texture's name and the 3 its change counter. One colour has alpha 128, so
        // the premultiplication of a processed copy shows in its pixels.
        texture = std::make_shared<FakeTexture>(
            7, Pixels(4, 4, {{200, 100, 50, 255}, {20, 180, 90, 255}, {120, 60, 240, 128}}), L"cloth.png", 3);
    }
    void TearDown() override { mesh.reset(); }

    // Returns the log of a single bind. Clearing it first makes the position of a line meaningful,
    // as tests look at the first and second entries.
    std::vector<std::string> Bind(int materialId = 0)
    {
        device->log.clear();
        device->recordMesh = true;
        mesh->BindSectionMaterial(device, section, &universe, materialId);
        device->recordMesh = false;
        return device->log;
    }

    CMUniverse universe;
    RecordingDevice* device = nullptr;
    std::shared_ptr<CMatTable> table;
    std::shared_ptr<CGeomMash> mesh;
    CPolySection* section = nullptr;
    std::shared_ptr<FakeTexture> texture;
};

// In plain mode a textured section gets white with opacity for texturedColorMode 0 and 2, the full
// entry for 1, and no material call for 5. In tint and match mode the material is white whatever
// that setting says, because the colour belongs into the texture and would otherwise be applied
// twice.
TEST_F(MaterialBindingTest, CallSequencePerMaterialModeAndTexturedColourMode)
{
    const std::string head = "Program /\nInt sectionType 0\n";
    const std::string blend = "ColorBlend 1\nNormalMapFactor 0.500\n";
    const std::string entry = "Material (0.800,0.200,0.400) opacity 0.750 specular (0.500,0.500,0.500)\n";
    const std::string white = "Material (1.000,1.000,1.000) opacity 0.750 specular (0.500,0.500,0.500)\n";
    const std::string source = "BindTexture 0 texture\nWrap 0 5\nTextureMatrix 0 1.000\nTextureUnits 0\n";
    // The list of units is sent even when it is empty, so a section without a texture does not go
    // on using the units of the one before it.
    const std::string none = "TextureUnits\n";
    const struct {
        const char* name;
        int mode;
        int texturedColorMode;
        bool textured;
        bool withTable;
        // The lowest bit switches texturing on: 9 has it and 8 does not. Without it the units are
        // cleared and the section gets its full material colour even though it has a texture.
        int drawFlags;
        std::string expected;
    } cases[] = {
        {"plain, no texture", 1, 2, false, true, 9, head + blend + entry + none},
        {"plain, textured, white mode 2", 1, 2, true, true, 9, head + blend + "WhiteAlpha 0.750 0.250\n" + source},
        {"plain, textured, white mode 0", 1, 0, true, true, 9, head + blend + "WhiteAlpha 0.750 0.250\n" + source},
        {"plain, textured, full material", 1, 1, true, true, 9, head + blend + entry + source},
        {"plain, textured, material left alone", 1, 5, true, true, 9, head + blend + source},
        {"tint, no texture: still white", 2, 2, false, true, 9, head + blend + white + none},
        {"tint, textured, full material", 2, 1, true, true, 9, head + blend + white + source},
        {"match, no texture", 3, 1, false, true, 9, head + blend + white + none},
        {"no table", 1, 2, true, false, 9,
         head + "WhiteAlpha 1.000 0.000\n" + source},
        {"no table, no texture", 1, 2, false, false, 9,
         head + "Material (1.000,1.000,1.000) opacity 1.000 specular (1.000,1.000,1.000)\n" + none},
        {"untextured drawing binds no unit", 1, 2, true, true, 8, head + blend + "ClearTextureUnits\n" + entry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table->EditEntry(0)->mode = c.mode;
        mesh->texturedColorMode = c.texturedColorMode;
        mesh->drawFlags = c.drawFlags;
        // Without a table there is no entry to read, so the blend and normal map lines are missing
        // and white with opacity 1 is sent.
        mesh->materialTable = c.withTable ? table : nullptr;
        MaterialSlot& slot = section->GetMaterialSlot(0);
        // The section is shared by the cases, so the channel of the previous one has to go before
        // an untextured case runs.
        slot.textures.clear();
        if (c.textured) {
            // For tint and match a source without an image, so that no copy is made and the
            // source is bound; the copies have tests of their own below.
            slot.textures[0].texture =
                c.mode == 1 ? texture : std::make_shared<FakeTexture>(7, MImage(), L"empty.png");
            slot.textures[0].SetWrapMode(5);
        }
        EXPECT_EQ(c.expected, Joined(Bind()));
    }
}

TEST_F(MaterialBindingTest, SectionTypeAndTheSectionsOwnTable)
{
    const struct {
        const char* name;
        uint32_t flags;
        bool ownTable;
        int expected;
    } cases[] = {{"plain", 0, false, 0}, {"child", CPolySection::kChild, false, 1},
                 {"own table wins over child", CPolySection::kChild, true, 2}};
    auto own = std::make_shared<CMatTable>();
    own->AddEntry()->diffuse = {0.1f, 0.2f, 0.3f};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        section->flags = c.flags;
        // Passing null returns the section to the table of its mesh, whose colour the first two
        // cases expect.
        section->SetMaterialTable(c.ownTable ? own : nullptr);
        const std::vector<std::string> log = Bind();
        // Stops before log[1] is read if the bind logged less than the program and the section
        // type.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ("Int sectionType " + std::to_string(c.expected), log[1]);
        const std::string diffuse = c.ownTable ? "(0.100,0.200,0.300)" : "(0.800,0.200,0.400)";
        EXPECT_EQ(1u, device->Lines("Material " + diffuse).size());
    }
}

TEST_F(MaterialBindingTest, ASectionWithoutTrianglesSetsNothing)
{
    // Nothing at all may be logged, not even the program, so the check for triangles has to stand
    // before the first device call.
    section->triangleCount = 0;
    EXPECT_TRUE(Bind().empty());
}

TEST_F(MaterialBindingTest, ProgramAndShaderOfTheSlot)
{
    MaterialSlot& slot = section->GetMaterialSlot(2);
    slot.SetShaderName("cloth");
    slot.SetProgramName("regular");
    // The shader name comes first, then a slash and the program name. Both are empty by default,
    // which explains the bare "Program /" in other tests.
    EXPECT_EQ("Program cloth/regular", Bind(2).front());
    EXPECT_EQ("Program /", Bind(5).front()) << "a missing slot has empty names";
}

TEST_F(MaterialBindingTest, ColourManagedSectionsSendTransformedColours)
{
    const std::wstring saved = ResourcesFolder();
    std::wstring resources;
    Utf8ToWide(resources, QZ_TEST_RESOURCES_DIR);
    SetResourcesFolder(resources);
    // Profiles kept from the earlier folder would otherwise still be used. The same is done after
    // the folder is put back.
    ClearColorProfileCache();
    // Red 0.8, green 0.4, blue 0.2: held red, blue, green.
    const std::array<float, 4> converted = TransformColor({0.8f, 0.4f, 0.2f, 0.0f});
    // If the colour comes back unchanged, no profile was applied and the comparison would prove
    // nothing, so the test is skipped further down.
    const bool changes = std::fabs(converted[0] - 0.8f) > 0.01f || std::fabs(converted[1] - 0.4f) > 0.01f;
    section->flags = CPolySection::kColorManaged;
    const std::vector<std::string> log = Bind();
    // Folder and cache are restored before the skip and the checks, so other tests find them as
    // they were whichever way this one ends.
    SetResourcesFolder(saved);
    ClearColorProfileCache();
    if (!changes)
        GTEST_SKIP() << "needs the working RGB profile in the resources";
    // TransformColor works in red, green, blue while a material holds red, blue, green, hence the
    // order 0, 2, 1. The text stops before the specular values, and the search below compares this
    // beginning alone.
    const std::string expected = "Material " +
                                 RecordingDevice::Vec(converted[0], converted[2], converted[1]) +
                                 " opacity 0.750 specular ";
    bool found = false;
    for (const std::string& line : log)
        found = found || line.compare(0, expected.size(), expected) == 0;
    EXPECT_TRUE(found) << Joined(log);
    EXPECT_EQ(0.8f, table->GetEntry(0)->diffuse.x) << "the table keeps its colour";
}

TEST_F(MaterialBindingTest, TintedTextureIsMadeOnceAndBoundInPlaceOfTheSource)
{
    table->EditEntry(0)->mode = 2;
    section->GetMaterialSlot(0).textures[0].texture = texture;
    Bind();
    ASSERT_TRUE(section->Rare().processedTexture);
    auto* processed = dynamic_cast<ProcessedTexture*>(section->Rare().processedTexture.get());
    ASSERT_NE(nullptr, processed);
    ASSERT_EQ(1u, processed->images.size());
    EXPECT_EQ(processed, device->bound[0]) << "the copy is bound, not the source";
    // The bind sets the keep-alive count of the copy to 7. The last test of this file counts it
    // down.
    EXPECT_EQ(7, mesh->TextureKeepAlive()[section->Rare().processedTexture]);

    // The source tinted with the entry's colour, then premultiplied in linear light.
    cv::Mat expected = texture->GetImage().GetMat().clone();
    TintImage(expected, static_cast<uint32_t>(PackColor(table->GetEntry(0)->diffuse)));
    // The true asks for linear light. The order matters: tinting pixels that are already
    // premultiplied would give other values where alpha is 128.
    PremultiplyAlpha(expected, true);
    // No tolerance, because the same functions ran on the same bytes.
    EXPECT_EQ(0, cv::norm(expected, processed->images[0].GetMat(), cv::NORM_INF));

    // Later binds only look it up.
    Bind();
    // Binding happens at every draw, so a second computation here would mean tinting the texture
    // each frame.
    EXPECT_EQ(1u, processed->images.size());
    EXPECT_EQ(processed, section->Rare().processedTexture.get());

    // Another colour is another texture; back to plain lets go of it.
    table->EditEntry(0)->diffuse = {0.1f, 0.9f, 0.3f};
    Bind();
    // The keep-alive map still holds the first copy, so its address cannot have been given to the
    // new one and comparing the pointers is meaningful.
    EXPECT_NE(processed, section->Rare().processedTexture.get());
    EXPECT_EQ(2u, mesh->TextureKeepAlive().size());
    table->EditEntry(0)->mode = 1;
    // Going back to plain clears the section's reference and binds the source again. The copies
    // themselves stay in the keep-alive map for a few more draws.
    Bind();
    EXPECT_FALSE(section->Rare().processedTexture);
    EXPECT_EQ(texture.get(), device->bound[0]);
}

TEST_F(MaterialBindingTest, DifferentSettingsNeverShareAProcessedTexture)
{
    // Written without separators, mode 2 with change counter 13 and mode 21 with counter 3
    // (and colours 0x11 against 0x1 with modes 2 and 12) would give the same key.
    const struct {
        const char* name;
        CVect3D colourA;
        int modeA;
        int counterA;
        CVect3D colourB;
        int modeB;
        int counterB;
    } cases[] = {
        {"mode against counter", {1, 1, 1}, 2, 13, {1, 1, 1}, 21, 3},
        // PackColor puts red in bits 16-23, green (held third) in 8-15, blue in 0-7.
        {"colour against mode", {0, 17.0f / 255.0f, 0}, 2, 5, {0, 1.0f / 255.0f, 0}, 12, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second section gets a table of its own, so the two can differ in colour and mode
        // within one mesh.
        auto tableB = std::make_shared<CMatTable>();
        CEntryTable* a = table->EditEntry(0);
        a->diffuse = c.colourA;
        a->mode = c.modeA;
        CEntryTable* b = tableB->AddEntry();
        b->diffuse = c.colourB;
        b->mode = c.modeB;
        std::unique_ptr<CPolySection> other = MakeSection({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
        CPolySection* second = other.get();
        mesh->sections.push_back(other.release());
        second->SetMaterialTable(tableB);
        // Image and file name are the same for both sections, leaving colour, mode and change
        // counter to tell the copies apart. Run together, 2 and 13 read 213, as do 21 and 3.
        const MImage image = Pixels(2, 2, {{10, 20, 30, 255}});
        section->GetMaterialSlot(0).textures[0].texture =
            std::make_shared<FakeTexture>(7, image, L"same.png", c.counterA);
        second->GetMaterialSlot(0).textures[0].texture =
            std::make_shared<FakeTexture>(8, image, L"same.png", c.counterB);
        mesh->BindSectionMaterial(device, section, &universe, 0);
        mesh->BindSectionMaterial(device, second, &universe, 0);
        ASSERT_TRUE(section->Rare().processedTexture && second->Rare().processedTexture);
        EXPECT_NE(section->Rare().processedTexture, second->Rare().processedTexture);
        EXPECT_FALSE(second->Rare().processedTexture->HasImage()) << "an unknown mode makes no image";
        // Forgets the binds so far, so the check below concerns the second section's last bind
        // alone.
        device->bound.clear();
        mesh->BindSectionMaterial(device, second, &universe, 0);
        EXPECT_NE(section->Rare().processedTexture.get(), device->bound[0]);
    }
}

TEST_F(MaterialBindingTest, MatchedTextureReachesTheColourAtItsSmallestLevel)
{
    // Mode 3 scales the texture so that its average, seen at the one-pixel level, comes out as the
    // entry's colour.
    table->EditEntry(0)->mode = 3;
    // Red 0.6, green 0.35, blue 0.15, held red, blue, green.
    table->EditEntry(0)->diffuse = {0.6f, 0.15f, 0.35f};
    auto source = std::make_shared<FakeTexture>(
        7, Pixels(8, 8, {{40, 90, 200, 255}, {90, 160, 230, 255}, {10, 30, 120, 255}, {70, 70, 70, 255}}),
        L"weave.png");
    section->GetMaterialSlot(0).textures[0].texture = source;
    Bind();
    auto* processed = dynamic_cast<ProcessedTexture*>(section->Rare().processedTexture.get());
    ASSERT_NE(nullptr, processed);
    ASSERT_FALSE(processed->levels.empty()) << "mipmapped: the levels are uploaded";
    cv::Mat last = processed->levels.back().GetMat().clone();
    ASSERT_EQ(1, last.rows);
    // The levels were stored premultiplied in linear light, so this has to be undone before
    // comparing with the entry. It works on a clone and leaves the recorded level alone.
    UnpremultiplyAlpha(last, true);
    const cv::Vec4b p = last.at<cv::Vec4b>(0, 0);
    // The pixel is blue, green, red and the entry red, blue, green, so p[0] is compared with the
    // entry's second value. 0.01 allows about 2.5 steps of 255.
    EXPECT_NEAR(0.15f, p[0] / 255.0f, 0.01f);
    EXPECT_NEAR(0.35f, p[1] / 255.0f, 0.01f);
    EXPECT_NEAR(0.6f, p[2] / 255.0f, 0.01f);

    EXPECT_EQ(2u, processed->images.size()) << "the first solve missed at the smallest level and was redone";

    // A uniform texture already of the colour is within the tolerance: one solve only.
    table->EditEntry(0)->diffuse = {153 / 255.0f, 38 / 255.0f, 89 / 255.0f};
    section->GetMaterialSlot(0).textures[0].texture =
        std::make_shared<FakeTexture>(9, Pixels(4, 4, {{38, 89, 153, 255}}), L"uniform.png");
    Bind();
    auto* uniform = dynamic_cast<ProcessedTexture*>(section->Rare().processedTexture.get());
    ASSERT_NE(nullptr, uniform);
    // The source is 38, 89, 153 in blue, green, red, exactly the wanted colour, so the first
    // result already fits at the smallest level and no second image is set.
    EXPECT_EQ(1u, uniform->images.size());
    EXPECT_FALSE(uniform->levels.empty());

    // Without mipmaps the copy gets its image and no levels.
    auto flat = std::make_shared<FakeTexture>(8, Pixels(4, 4, {{40, 90, 200, 255}}), L"flat.png");
    // Set before the bind, because the copy takes over the setting. Without levels there is no
    // smallest one to measure, so a single image is set and no correction follows.
    flat->SetMipmaps(false);
    section->GetMaterialSlot(0).textures[0].texture = flat;
    Bind();
    auto* flatCopy = dynamic_cast<ProcessedTexture*>(section->Rare().processedTexture.get());
    ASSERT_NE(nullptr, flatCopy);
    EXPECT_EQ(1u, flatCopy->images.size());
    EXPECT_TRUE(flatCopy->levels.empty());
    EXPECT_FALSE(flatCopy->GetMipmaps());
}

TEST_F(MaterialBindingTest, ProcessedTexturesLiveSixDrawsPastTheirLastUse)
{
    table->EditEntry(0)->mode = 2;
    section->GetMaterialSlot(0).textures[0].texture = texture;
    Bind();
    ASSERT_EQ(1u, mesh->TextureKeepAlive().size());
    // A weak pointer, so the test can see the copy disappear without keeping it alive itself.
    std::weak_ptr<CGenTextureInfo> copy = section->Rare().processedTexture;
    // From now on the section is drawn plain, so nothing refreshes the count.
    table->EditEntry(0)->mode = 1;
    section->opaque = 1;
    CRenderState state;
    state.device = device;
    state.universe = &universe;
    SetBoxPlanes(state);
    device->SetCameraPosition({0, 0, 5});
    CGenTextureManager* manager = universe.GetTextureManager();
    // The count starts at 7 and each Draw lowers it by one. After six draws the copy is still
    // there, and the seventh removes it. Both the map entry and the object are checked, since
    // another owner could keep the texture after the map lets go.
    for (int draw = 1; draw <= 7; ++draw) {
        mesh->Draw(state);
        manager->Update(0);
        EXPECT_EQ(draw < 7 ? 1u : 0u, mesh->TextureKeepAlive().size()) << "draw " << draw;
        EXPECT_EQ(draw < 7, !copy.expired()) << "draw " << draw;
    }
}

} // namespace
