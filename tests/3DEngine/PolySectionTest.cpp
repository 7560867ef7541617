/*
 * Checks CPolySection's geometry without a graphics device: normals, array placement, scaling,
 * mirroring, material slots, copies and face normals left for later. The inputs are small grids
 * whose results can be worked out by hand, or sections and arrays filled from a fixed seed. Fast
 * and deferred results are held against a plain or immediate computation on the same input. Where
 * a test moves a vertex itself, it calls UpdateFaceNormalsAndBounds before ComputeVertexNormals,
 * because the vertex normals are summed from the faces.
 */
#include "HugePageProbe.h"
#include "MeshFixtures.h"

#include "PolySection.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

// Packed points with the spare float and {i0, i1, i2, 1} records of a section.
struct NormalInput {
    // Three floats per vertex and one more at the very end, so that a four-lane load of the last
    // point stays inside the array.
    std::vector<float> points;
    std::vector<int32_t> records;
};

// Fills positions and indices from a seeded generator, so a failure comes back with the same input
// on the next run. Nine vertices give 9 * 3 + 1 = 28 floats. The three indices of a triangle are
// drawn independently, so they may coincide and produce a triangle without area.
NormalInput RandomInput(int vertices, int triangles, uint32_t seed)
{
    NormalInput in;
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
    std::uniform_int_distribution<int> vertex(0, vertices - 1);
    in.points.resize(static_cast<std::size_t>(vertices) * 3 + 1);
    for (float& p : in.points)
        p = coordinate(random);
    for (int t = 0; t < triangles; ++t) {
        in.records.insert(in.records.end(), {vertex(random), vertex(random), vertex(random), 1});
    }
    return in;
}

// Runs both forms over the same arrays and compares the largest difference. The outputs start at
// -7, which no component of a unit or zero normal can be, so a slot written by one form alone
// differs by at least 6 and fails the 1e-6 limit.
void ExpectSseMatchesScalar(const NormalInput& in, int triangles)
{
    std::vector<float> fast(static_cast<std::size_t>(triangles) * 3, -7.0f);
    std::vector<float> plain(fast.size(), -7.0f);
    CPolySection::ComputeTriangleNormals(in.points.data(), in.records.data(), fast.data(), triangles);
    CPolySection::ComputeTriangleNormalsScalar(in.points.data(), in.records.data(), plain.data(), triangles);
    float worst = 0.0f;
    for (std::size_t i = 0; i < fast.size(); ++i)
        worst = std::max(worst, std::fabs(fast[i] - plain[i]));
    EXPECT_LE(worst, 1e-6f);
}

TEST(SectionNormalsTest, FourAtATimeAgreesWithTheScalarForm)
{
    // 7: one group of four and three single triangles.
    ExpectSseMatchesScalar(RandomInput(9, 7, 3), 7);
    // A million triangles divide evenly into groups of four, so this run has no single triangles
    // left at its end.
    ExpectSseMatchesScalar(RandomInput(500000, 1000000, 4), 1000000);
}

TEST(SectionNormalsTest, DegenerateTrianglesGetZeroNormals)
{
    // Points: 0 and 1 coincide, 2..4 on a line, 5 off it; the last point is the one whose lane
    // load reads the spare float.
    const std::vector<float> points{0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0, 0, 1e-7f, 0};
    // Five records make one group of four and one single triangle, so the collinear case appears
    // again as the fifth to take the single path too. The fourth record uses point 5, the last
    // one, and so reaches the spare float.
    const std::vector<int32_t> records{
        0, 1, 2, 1,  // two equal points
        2, 3, 4, 1,  // collinear
        0, 0, 0, 1,  // one point
        0, 2, 5, 1,  // too small: length 1e-7 squared is below the limit
        2, 3, 4, 1,
    };
    // Starts at 5 so that a zero afterwards was really written and not merely left alone.
    std::vector<float> normals(15, 5.0f);
    CPolySection::ComputeTriangleNormals(points.data(), records.data(), normals.data(), 5);
    for (float n : normals)
        EXPECT_EQ(n, 0.0f);

    // Through the section's own accessor: with indices 1 and 2 both set to 0, the first triangle
    // has two equal corners and no area. The second keeps its indices and must still give the
    // upward normal.
    auto section = MakeGridSection(1, 2.0f);
    section->SetIndex(1, 0);
    section->SetIndex(2, 0);
    // Starts at 9, so GetTriangleNormal has to store the zero vector and not just return early.
    CVect3D n{9, 9, 9};
    section->GetTriangleNormal(0, n);
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
    section->GetTriangleNormal(1, n);
    EXPECT_FLOAT_EQ(n.y, 1.0f);
}

// Two cells a side over a width of 2 put the corners at -1 and 1 and vertex 4 in the centre. The
// argument of ComputeVertexNormals decides whether the sum of the unit face normals stays as it
// is, here 6 upward, or is scaled back to length 1.
TEST(SectionNormalsTest, FaceAndVertexNormalsOfAGrid)
{
    auto section = MakeGridSection(2, 2.0f);
    section->UpdateFaceNormalsAndBounds();
    EXPECT_TRUE(section->boundsValid);
    EXPECT_FLOAT_EQ(section->Geo().cullMin.x, -1.0f);
    EXPECT_FLOAT_EQ(section->Geo().cullMax.z, 1.0f);
    section->ComputeVertexNormals(false);
    // The centre vertex touches six triangles: the sum is unnormalised.
    EXPECT_FLOAT_EQ(section->Geo().vertices[4].normal[1], 6.0f);
    section->ComputeVertexNormals(true);
    EXPECT_FLOAT_EQ(section->Geo().vertices[4].normal[1], 1.0f);

    // Shared vertices get one normal: tilt vertex 0's own normal, then share it with 8.
    section->EditGeo().sharedVertices.Add(0, {8});
    // Raising vertex 0 tilts only the faces around it, while those at vertex 8 stay level. Their
    // normals can therefore agree only if both are computed from the shared group.
    section->EditGeo().vertices[0].position[1] = 0.5f;
    section->UpdateFaceNormalsAndBounds();
    section->ComputeVertexNormals(true);
    for (int k = 0; k < 3; ++k)
        EXPECT_FLOAT_EQ(section->Geo().vertices[0].normal[k], section->Geo().vertices[8].normal[k]);
    const float* n = section->Geo().vertices[0].normal;
    EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-6f);
}

// Runs from a single vertex up to 65536, since one array could land on a multiple of 64 by chance.
TEST(SectionTest, ArraysAre64ByteAligned)
{
    for (int vertices : {1, 3, 100, 65536}) {
        auto section = MakeRandomSection(vertices, vertices, 2);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(section->Geo().vertices.data()) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(section->FaceNormals().data()) % 64, 0u);
    }
}

// A large section's vertex, index and face normal arrays are first touched in huge pages.
TEST(SectionTest, LargeArraysAreAdvisedForHugePages)
{
    // Without the kernel feature the advice cannot be observed, so the test is skipped instead of
    // failing.
    if (!HugePagesAvailable())
        GTEST_SKIP() << "no transparent huge pages here";
    auto section = std::make_unique<CPolySection>();
    // 600000 triangles need 1.8 million indices, so the middle of the index array, which is what
    // gets probed, lies far from both ends, where a page may be shared with other data.
    ASSERT_TRUE(section->Allocate(300000, 600000));
    EXPECT_TRUE(HugePagesAdvised(section->Geo().vertices.data()));
    // The index array comes from array new: its whole huge pages are advised.
    EXPECT_TRUE(HugePagesAdvised(section->Geo().indices.get() + section->IndexCapacity() * section->IndexSize() / 2));
    EXPECT_TRUE(HugePagesAdvised(section->FaceNormals().data()));
}

// Normals scale by the inverse of the factors and are then brought back to length 1. With x
// doubled, (r, r, 0) becomes (r/2, r, 0), which has the direction (0.5, 1, 0), or about (0.447,
// 0.894, 0).
TEST(SectionTest, ScaleAboutKeepsNormalLengths)
{
    auto section = MakeGridSection(1, 2.0f);
    const float r = 1.0f / std::sqrt(2.0f);
    for (int i = 0; i < 4; ++i) {
        section->EditGeo().vertices[static_cast<std::size_t>(i)].normal[0] = r;
        section->EditGeo().vertices[static_cast<std::size_t>(i)].normal[1] = r;
    }
    // The box starts inverted, so a max.x of 2 can come only from the scaled vertices.
    CVect3D max{-1e9f, -1e9f, -1e9f}, min{1e9f, 1e9f, 1e9f};
    section->ScaleAbout({2, 1, 1}, {0, 0, 0}, max, min);
    EXPECT_FLOAT_EQ(section->Geo().vertices[0].position[0], -2.0f);
    EXPECT_FLOAT_EQ(max.x, 2.0f);
    const float* n = section->Geo().vertices[0].normal;
    // (0.5, 1, 0) with length 1.
    EXPECT_NEAR(n[0], 0.5f / std::sqrt(1.25f), 1e-6f);
    EXPECT_NEAR(n[1], 1.0f / std::sqrt(1.25f), 1e-6f);
    EXPECT_EQ(section->dirty, 1);

    // A factor at or below zero changes nothing.
    section->ScaleAbout({0, 1, 1}, {0, 0, 0}, max, min);
    EXPECT_FLOAT_EQ(section->Geo().vertices[0].position[0], -2.0f);
}

// Reflecting about y = 1 takes y = 0 to 2 * 1 - 0 = 2. A flat grid only moves up by that, so its
// recomputed normals would still point up if the indices stayed put; the reversed index order is
// what turns them to -1.
TEST(SectionTest, MirrorFlipsTheAxisAndTheWinding)
{
    auto section = MakeGridSection(1, 2.0f);
    section->UpdateFaceNormalsAndBounds();
    section->MirrorVertices(1, {0, 1, 0});
    EXPECT_FLOAT_EQ(section->Geo().vertices[0].position[1], 2.0f);
    EXPECT_EQ(section->GetIndex(0), 1u);
    EXPECT_EQ(section->GetIndex(2), 0u);
    section->UpdateFaceNormalsAndBounds();
    EXPECT_FLOAT_EQ(section->FaceNormals()[1], -1.0f);
}

// Reading a texture or an index for material 3 must not create a slot, but GetMaterialSlot does.
// It adds one slot for that number and not the ones below it, hence a size of 1. The new slot's
// count of -1 stands for all triangles.
TEST(SectionTest, MaterialSlotsAndTextures)
{
    CPolySection section;
    EXPECT_EQ(section.GetTexture(0, 3), nullptr);
    EXPECT_EQ(section.GetMaterialIndex(3), 0);
    EXPECT_TRUE(section.materials.empty());
    const MaterialSlot& slot = section.GetMaterialSlot(3);
    EXPECT_EQ(slot.triangleCount, -1);
    EXPECT_EQ(slot.counterClockwise, 1);
    EXPECT_EQ(section.materials.size(), 1u);

    // Two-sidedness: by flag, or by a reversed slot over all triangles when there are two.
    EXPECT_FALSE(section.IsTwoSided());
    // A reversed slot is not enough while it is the only one; the second slot, added below, makes
    // the section two-sided. Starting the reversed slot at triangle 1 leaves out triangle 0 and
    // undoes that.
    section.GetMaterialSlot(3).counterClockwise = 0;
    EXPECT_FALSE(section.IsTwoSided());
    section.GetMaterialSlot(4);
    EXPECT_TRUE(section.IsTwoSided());
    section.GetMaterialSlot(3).firstTriangle = 1;
    EXPECT_FALSE(section.IsTwoSided());
    section.flags |= CPolySection::kTwoSided;
    EXPECT_TRUE(section.IsTwoSided());
}

// The id, hidden triangles, marks and indices travel with the copy, while type returns to 0 and
// the shared vertex groups stay behind. The twelve indices compared are those of the four
// triangles.
TEST(SectionTest, CopyIsDeepAndLeavesDerivedStateBehind)
{
    auto section = MakeRandomSection(10, 4, 5);
    section->id = 3;
    section->type = 2;
    section->EditRare().hiddenTriangles = {1};
    section->EditGeo().vertexMarks = ZeroedArray<uint8_t>(10);
    section->EditGeo().vertexMarks[9] = 8;
    section->EditGeo().sharedVertices.Add(0, {1});
    std::unique_ptr<CPolySection> copy(section->Copy());
    EXPECT_EQ(copy->id, 3);
    EXPECT_EQ(copy->type, 0);
    EXPECT_TRUE(copy->Geo().sharedVertices.empty());
    EXPECT_EQ(copy->Rare().hiddenTriangles.count(1), 1u);
    EXPECT_EQ(copy->Geo().vertexMarks[9], 8);
    EXPECT_NE(copy->Geo().vertices.data(), section->Geo().vertices.data());
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(copy->GetIndex(i), section->GetIndex(i));
    // Written after the copy was taken, so a shared vertex array would show the new value in both
    // sections.
    section->EditGeo().vertices[0].position[0] = 1234.0f;
    EXPECT_NE(copy->Geo().vertices[0].position[0], 1234.0f);
}

// Both directions of the map use the same two records. The last field of a record says whether its
// normal counts: record 1 has false there, so the vertex that takes it keeps a normal z of 0
// although the record stores 1.
TEST(SectionTest, TemplateCopyPlacesRecordsThroughTheMap)
{
    CPolySection shape;
    shape.Allocate(3, 0);
    shape.vertexCount = 3;
    const NffVertexRecord records[] = {
        {{1, 2, 3}, {0, 1, 0}, {0.5f, 0.5f}, true},
        {{4, 5, 6}, {0, 0, 1}, {1, 1}, false},
    };
    // Faceted: the map goes from vertex to record; entries out of range are skipped.
    shape.smoothNormals = 0;
    // Vertex 0 takes record 1 and vertex 1 takes record 0. Vertex 2 asks for record 7 of two, so
    // it keeps its zero position.
    shape.EditRare().sourceVertexMap = {1, 0, 7};
    CPolySection copy;
    copy.CopyFromTemplate(shape, records, 2);
    EXPECT_EQ(copy.vertexCount, 3);
    EXPECT_EQ(copy.triangleCount, 0);
    EXPECT_FLOAT_EQ(copy.Geo().vertices[0].position[0], 4.0f);
    EXPECT_FLOAT_EQ(copy.Geo().vertices[0].normal[2], 0.0f);
    EXPECT_FLOAT_EQ(copy.Geo().vertices[1].normal[1], 1.0f);
    EXPECT_FLOAT_EQ(copy.Geo().vertices[2].position[0], 0.0f);
    // Smooth: from record to vertex.
    shape.smoothNormals = 1;
    // Record 0 goes to vertex 2, and -1 means that record 1 is placed nowhere. The map itself is
    // not handed on to the copy.
    shape.EditRare().sourceVertexMap = {2, -1};
    CPolySection smooth;
    smooth.CopyFromTemplate(shape, records, 2);
    EXPECT_FLOAT_EQ(smooth.Geo().vertices[2].position[2], 3.0f);
    EXPECT_TRUE(smooth.Rare().sourceVertexMap.empty());
}

// Normals left for their first reader are bit for bit those computed at once, whatever
// changes the positions or the indices in between: each change computes them first.
TEST(SectionTest, DeferredFaceNormalsAreThoseComputedAtOnce)
{
    struct Case {
        const char* name;
        // Changes the section; returns a copy to compare instead, or null.
        std::function<std::unique_ptr<CPolySection>(CPolySection&)> change;
    };
    // A pure translation leaves normals the same on paper, but rounding after the offset can
    // change their low bits. The comparison is by bytes, so normals computed from the moved
    // positions can be told from those owed before the move.
    const Case cases[] = {
        {"no change", [](CPolySection&) { return nullptr; }},
        {"translated", [](CPolySection& s) { s.TranslateVertices({0.37f, -1.1f, 2.9f}); return nullptr; }},
        {"mirrored", [](CPolySection& s) { s.MirrorVertices(1, {0, 0.5f, 0}); return nullptr; }},
        {"winding reversed", [](CPolySection& s) { s.ReverseWinding(); return nullptr; }},
        {"positions read",
         [](CPolySection& s) {
             // Seed 99 gives both sections the same new positions, and the count must equal the
             // reader's own. Writing them to memory and reading them back replaces the positions
             // without going through a transform.
             auto other = MakeRandomSection(s.vertexCount, 1, 99);
             CMemFileSZ out;
             ArchiveStreams write(nullptr, &out);
             other->WritePositions(write);
             CMemFileSZ in(out.GetData(), out.GetSize());
             ArchiveStreams read(&in, nullptr);
             EXPECT_TRUE(s.ReadPositions(read));
             return nullptr;
         }},
        {"grouped by material",
         [](CPolySection& s) {
             s.flags |= CPolySection::kGroupByMaterial;
             // The lists are out of order on purpose, so grouping moves index records and the
             // normals must follow their triangles.
             s.GetMaterialSlot(0).triangles = {5, 1, 7};
             s.GetMaterialSlot(1).triangles = {0, 2, 3};
             s.GroupTrianglesByMaterial();
             return nullptr;
         }},
        {"copied, then the original moved",
         [](CPolySection& s) {
             // The copy is returned for comparison: its normals must come from the positions at
             // the time of copying, not from the original after its move.
             std::unique_ptr<CPolySection> copy(s.Copy());
             s.TranslateVertices({5, 5, 5});
             return copy;
         }},
        {"vertex normals", [](CPolySection& s) { s.ComputeVertexNormals(true); return nullptr; }},
    };
    for (const Case& c : cases) {
        // The same seed makes the two sections identical, so any difference at the end comes from
        // when the normals were computed.
        auto now = MakeRandomSection(40, 61, 7);
        auto later = MakeRandomSection(40, 61, 7);
        now->UpdateFaceNormalsAndBounds();
        // The bounds are due at once even here; only the face normals wait.
        later->UpdateBoundsDeferringFaceNormals();
        EXPECT_EQ(later->boundsValid, 1) << c.name;
        EXPECT_EQ(std::memcmp(&later->Geo().cullMin, &now->Geo().cullMin, sizeof(CVect4D)), 0) << c.name;
        EXPECT_EQ(std::memcmp(&later->Geo().cullMax, &now->Geo().cullMax, sizeof(CVect4D)), 0) << c.name;
        std::unique_ptr<CPolySection> nowCopy = c.change(*now);
        std::unique_ptr<CPolySection> laterCopy = c.change(*later);
        const CPolySection& a = nowCopy ? *nowCopy : *now;
        const CPolySection& b = laterCopy ? *laterCopy : *later;
        // For the unchanged section this is the first read of the deferred normals, and so what
        // triggers their computation.
        ASSERT_EQ(b.FaceNormals().size(), a.FaceNormals().size()) << c.name;
        EXPECT_EQ(std::memcmp(b.FaceNormals().data(), a.FaceNormals().data(), a.FaceNormals().size() * sizeof(float)), 0)
            << c.name;
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(std::memcmp(b.Geo().vertices[i].normal, a.Geo().vertices[i].normal, 12), 0)
                << c.name << " vertex " << i;
    }
}

} // namespace
