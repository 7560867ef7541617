// Long reads and tessellations on the main thread give the application its busy turns, where
// a close request is answered: between the entries of a material table, the patches of a
// .nrb file and the sample rows of a large patch.
#include "MatTable.h"
#include "NurbsGeom.h"
#include "NurbsSurface.h"
#include "PolySection.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "QzUnicode.h"

#include "BusyTurnCounter.h"
#include "NrbFixtures.h"
#include "RecordBytes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kEntries = 300;

void WriteBytes(const std::string& path, const RecordBytes::Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string TextTable(int entries)
{
    std::string text = "mat\nversion 1\n1\n";
    for (int i = 0; i < entries; ++i)
        text += "matdef E" + std::to_string(i) +
                "\nambient 0 0 0\ndiffuse 1 1 1\nspecular 0 0 0\nshininess 1\nemission 0 0 0\nopacity 1\n";
    return text;
}

RecordBytes::Bytes BinaryTable(int entries)
{
    // Diffuse, ambient, specular, emission, then shininess, opacity and the name.
    RecordBytes out;
    out.Int32(5001).Int32(0).String("Stored").Int32(entries);
    for (int i = 0; i < entries; ++i)
        out.Floats({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 0.0f, 0.25f, 0.5f})
            .Float(12.0f)
            .Float(0.75f)
            .String("E" + std::to_string(i));
    return out.Data();
}

// Every count from 0 to n - 1 was seen at a turn: a turn came before each of n items.
::testing::AssertionResult TurnBeforeEach(const std::set<int>& seen, int n)
{
    for (int i = 0; i < n; ++i)
        if (!seen.count(i))
            return ::testing::AssertionFailure() << "no turn with " << i << " of " << n << " done";
    return ::testing::AssertionSuccess();
}

TEST(BusyTurnsTest, AMaterialFileGivesATurnBeforeEachEntry)
{
    TempDir dir;
    std::ofstream(dir.File("text.mat"), std::ios::binary) << TextTable(kEntries);
    WriteBytes(dir.File("binary.mat"), BinaryTable(kEntries));
    for (const char* name : {"text.mat", "binary.mat"}) {
        SCOPED_TRACE(name);
        BusyTurnCounter app;
        CMatTable table;
        std::set<int> seen;
        app.onTurn = [&] { seen.insert(table.GetEntryCount()); };
        ASSERT_TRUE(table.LoadFile(nullptr, utf2Wide(dir.File(name)).c_str()));
        ASSERT_EQ(kEntries, table.GetEntryCount());
        EXPECT_TRUE(TurnBeforeEach(seen, kEntries));
        EXPECT_FALSE(app.offMainThread);
    }
}

TEST(BusyTurnsTest, ANrbFileGivesATurnBeforeEachPatch)
{
    constexpr int kPatches = 40;
    std::vector<NrbPatch> patches;
    for (int i = 0; i < kPatches; ++i)
        patches.push_back(MakeFlatPatch(4, 4, static_cast<float>(i), 0, 1));
    TempDir dir;
    WriteBytes(dir.File("many.nrb"), MakeNrb(2.5f, patches));
    BusyTurnCounter app;
    CNurbsGeom geom(nullptr);
    std::set<int> seen;
    app.onTurn = [&] { seen.insert(static_cast<int>(geom.patches.size())); };
    ASSERT_TRUE(geom.LoadFile(utf2Wide(dir.File("many.nrb")).c_str(), nullptr, nullptr, false));
    ASSERT_EQ(static_cast<std::size_t>(kPatches), geom.patches.size());
    EXPECT_TRUE(TurnBeforeEach(seen, kPatches));
}

TEST(BusyTurnsTest, ALargeControlNetIsReadWithTurns)
{
    // 1024 x 1024 points, 16 MB: read in slices, not at once.
    constexpr int kSide = 1024;
    NrbPatch patch = MakeFlatPatch(kSide, kSide, 0, 0, 1);
    const RecordBytes::Bytes bytes = MakeNrb(2.5f, {patch});
    CMemFileSZ input(bytes.data(), bytes.size());
    ArchiveStreams archive(&input, nullptr);
    CNurbsGeom geom(nullptr);
    BusyTurnCounter app;
    // The points are nearly all of the file: a turn with a tenth to nine tenths of it left
    // came in the middle of the net.
    const auto size = static_cast<int64_t>(bytes.size());
    int midNet = 0;
    app.onTurn = [&] {
        const int64_t left = input.BytesLeft();
        if (left > size / 10 && left < size * 9 / 10)
            ++midNet;
    };
    ASSERT_TRUE(geom.LoadNrb(archive, nullptr, nullptr, false));
    ASSERT_EQ(1u, geom.patches.size());
    const std::vector<CVect4D>& points = geom.patches[0]->controlPoints;
    ASSERT_EQ(static_cast<std::size_t>(kSide) * kSide, points.size());
    EXPECT_FLOAT_EQ(patch.points[patch.points.size() - 4], points.back().x);
    EXPECT_GE(midNet, 2);
}

TEST(BusyTurnsTest, ALargeSectionIsClearedWithTurns)
{
    // A patch's section of millions of vertices and triangles: hundreds of megabytes cleared.
    constexpr int kVertices = 1 << 21;
    CPolySection section;
    BusyTurnCounter app;
    ASSERT_TRUE(section.Allocate(kVertices, 2 * kVertices));
    EXPECT_GE(app.turns, 4);
    const PolyVertex& last = section.Geo().vertices[kVertices - 1];
    EXPECT_EQ(0.0f, last.position[0]);
    EXPECT_EQ(0.0f, last.uv[1]);
}

TEST(BusyTurnsTest, TessellatingALargePatchGivesTurnsWhileItsRowsAreMade)
{
    CNurbsGeom geom(nullptr);
    const RecordBytes::Bytes bytes = MakeNrb(2.5f, {MakeFlatPatch(50, 50, 0, 0, 1)});
    CMemFileSZ input(bytes.data(), bytes.size());
    ArchiveStreams archive(&input, nullptr);
    ASSERT_TRUE(geom.LoadNrb(archive, nullptr, nullptr, false));
    geom.SetTessellationU(4);
    geom.SetTessellationV(4);

    BusyTurnCounter app;
    geom.TessellatePending();
    const CNurbsSurface& patch = *geom.patches[0];
    ASSERT_EQ(47 * 4 + 1, patch.SamplesU());
    ASSERT_EQ(patch.SamplesU() * patch.SamplesV(), patch.section->vertexCount);
    // Rows of points and rows of triangles: turns all through, not only at the patch's start.
    EXPECT_GE(app.turns, 2 * (patch.SamplesU() - 1));
    EXPECT_FALSE(app.offMainThread);
}

} // namespace
