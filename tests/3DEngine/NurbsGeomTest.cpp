// NURBS geometry: the .nrb reader's version gates, flag masks, texture names, corner orders
// and refusals; sample counts and the grid cap; positions against an independent de Boor
// evaluation; border halving; stitching; the two draw passes; the writer and the scene record.
#include "NurbsGeom.h"
#include "NurbsSurface.h"

#include "EntryTable.h"
#include "MUniverse.h"
#include "MatTable.h"
#include "PolySection.h"
#include "RenderState.h"
#include "SceneReadContext.h"

#include "ArchiveStreams.h"
#include "GenTextureInfo.h"
#include "MemFileSZ.h"
#include "OglTextureInfo.h"

#include "NrbFixtures.h"
#include "RecordingDevice.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs LoadNrb on an in-memory file: the archive gets a stream to read from and null for the one
// to write to. The flag goes through as the last argument; among these tests only the one on the
// texture names of old patches sets it, and there it decides whether a texture name may be derived
// from the patch name.
bool Load(CNurbsGeom& geom, const RecordBytes::Bytes& bytes, bool flag = false)
{
    CMemFileSZ file(bytes.data(), bytes.size());
    ArchiveStreams archive(&file, nullptr);
    return geom.LoadNrb(archive, nullptr, nullptr, flag);
}

// --- the file ---------------------------------------------------------------------------

TEST(NrbReaderTest, VersionGatesAndFlagMasks)
{
    // The flags column is what goes into the file, readFlags what the patch holds after the read.
    // The last two columns are not looked at for a version that must be refused.
    struct Case {
        const char* name;
        float version;
        int32_t flags;
        bool ok;
        int32_t readFlags;
        int samples;
    };
    // 0x209: hidden, no collision, doubled tessellation.
    const Case cases[] = {
        {"v1_0", 1.0f, 0x209, true, 0x2, 2},
        {"v1_2_refused", 1.2f, 0x209, false, 0, 0},
        {"v1_5", 1.5f, 0x209, true, 0x2, 2},
        {"v2_3_drops_collision_bit", 2.3f, 0x209, true, 0x1, 2},
        {"v2_4_drops_doubling", 2.4f, 0x209, true, 0x9, 2},
        {"v2_5_keeps_doubling", 2.5f, 0x209, true, 0x209, 3},
        {"v2_5_masks_unknown_bits", 2.5f, 0x7000, true, 0x0, 2},
        {"v2_6_keeps_every_bit", 2.6f, 0x7209, true, 0x7209, 3},
        {"v2_7_refused", 2.7f, 0x209, false, 0, 0},
    };
    // Both 1.0 and 1.5 give 0x2 for 0x209, a value that shares no bit with the one in the file.
    // From 2.3 on the result is a subset of the file's bits: 0x209 becomes 0x1 at 2.3, 0x9 at 2.4
    // and stays 0x209 at 2.5, while 0x7000 is masked to nothing until 2.6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
        patch.flags = c.flags;
        CNurbsGeom geom(nullptr);
        ASSERT_EQ(c.ok, Load(geom, MakeNrb(c.version, {patch})));
        if (!c.ok) {
            // A refused version must leave the geometry without patches, not merely return false.
            EXPECT_TRUE(geom.patches.empty());
            continue;
        }
        ASSERT_EQ(1u, geom.patches.size());
        EXPECT_EQ(c.readFlags, geom.patches[0]->flags);
        // A 4 x 4 cubic patch is one span each way, so one step gives 2 samples. Bit 0x200 doubles
        // the steps and gives 3, which is how the test sees that the bit took effect and not only
        // that it was stored.
        EXPECT_EQ(c.samples, geom.patches[0]->SamplesU());
        EXPECT_EQ(c.samples, geom.patches[0]->SamplesV());
    }
}

TEST(NrbReaderTest, StitchingIsReadOnlyAboveOnePointFive)
{
    // Four lists for each patch, one for each border, holding the numbers of the neighbours. Here
    // list 1 of patch 0 names patch 1 and list 0 of patch 1 names patch 0: the last row of one
    // meets the first row of the other at x = 1.
    const NrbStitching lists = {{{}, {1}, {}, {}}, {{0}, {}, {}, {}}};
    const std::vector<NrbPatch> patches = {MakeFlatPatch(4, 4, 0, 0, 1), MakeFlatPatch(4, 4, 1, 0, 1)};

    // At 1.5 there is no stitching byte, so the block behind the patches is never read.
    CNurbsGeom old(nullptr);
    ASSERT_TRUE(Load(old, MakeNrb(1.5f, patches, &lists)));
    EXPECT_FALSE(old.stitching);
    EXPECT_TRUE(old.stitchLists.empty());

    CNurbsGeom current(nullptr);
    ASSERT_TRUE(Load(current, MakeNrb(1.6f, patches, &lists)));
    EXPECT_TRUE(current.stitching);
    // The lists are kept flat, four to a patch, so border b of patch p is at p * 4 + b. List 1 of
    // patch 0 is entry 1, and list 0 of patch 1 is entry 4.
    ASSERT_EQ(8u, current.stitchLists.size());
    EXPECT_EQ(std::vector<int32_t>{1}, current.stitchLists[1]);
    EXPECT_EQ(std::vector<int32_t>{0}, current.stitchLists[4]);
}

TEST(NrbReaderTest, ListsNamingMissingPatchesAreDropped)
{
    // Two patches are loaded but three sets of lists are given. In the first list 7 and -1 are out
    // of range, 0 is the patch itself and the second 1 is a repeat, so only {1} is left. In the
    // next set 2 names a patch that is not there, which leaves {0}.
    const NrbStitching lists = {{{7, -1, 0, 1, 1}, {}, {}, {}}, {{0, 2}, {}, {}, {}}, {{0}, {}, {}, {}}};
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {MakeFlatPatch(4, 4, 0, 0, 1), MakeFlatPatch(4, 4, 1, 0, 1)}, &lists)));
    // Eight lists are two patches times four; the third set in the file adds none.
    ASSERT_EQ(8u, geom.stitchLists.size());
    EXPECT_EQ(std::vector<int32_t>{1}, geom.stitchLists[0]);
    EXPECT_EQ(std::vector<int32_t>{0}, geom.stitchLists[4]);
}

TEST(NrbReaderTest, TextureNamesOfOldPatches)
{
    // An empty expected name means that the patch must have no texture object at all. The
    // transparent column is compared only where a texture is expected.
    struct Case {
        const char* name;
        float version;
        std::string patchName;
        std::string textureName;
        bool flag;
        std::wstring expected;
        bool transparent;
    };
    // Derivation needs all of an old version, the flag, an empty stored name and a patch name with
    // something left before its digits or its "Shape" ending: Sleeve12 gives Sleeve.jpg, 7Front
    // gives nothing. A stored name is used as it is, with its extension in its own case.
    // Transparency goes with the extension: .png is transparent, .jpg and .JPEG are not.
    const Case cases[] = {
        {"digits_with_flag", 1.7f, "Sleeve12", "", true, L"Sleeve.jpg", false},
        {"digits_without_flag_is_no_file_name", 1.7f, "Sleeve12", "", false, L"", false},
        {"shape_with_flag", 1.7f, "BackShape", "", true, L"Back.jpg", false},
        {"lower_shape_with_flag", 1.7f, "Backshape", "", true, L"Back.jpg", false},
        {"leading_digit_gives_none", 1.7f, "7Front", "", true, L"", false},
        {"stored_name_wins", 1.7f, "Sleeve12", "Cloth.png", true, L"Cloth.png", true},
        {"jpeg_is_opaque", 2.5f, "Sleeve12", "Cloth.JPEG", true, L"Cloth.JPEG", false},
        {"no_derivation_from_1_9", 1.9f, "Sleeve12", "", true, L"", false},
    };
    // The texture tests build their geometry over a universe with a recording device, since they
    // look at texture objects. The other tests pass null for the universe and do not ask for a
    // patch's texture.
    CMUniverse universe;
    universe.AdoptDevice(RecordingDevice::WithTextureRecords());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
        patch.name = c.patchName;
        patch.textureName = c.textureName;
        CNurbsGeom geom(&universe);
        ASSERT_TRUE(Load(geom, MakeNrb(c.version, {patch}), c.flag));
        const std::shared_ptr<CGenTextureInfo>& texture = geom.patches[0]->texture;
        if (c.expected.empty()) {
            EXPECT_EQ(nullptr, texture);
            continue;
        }
        ASSERT_NE(nullptr, texture);
        EXPECT_EQ(c.expected, texture->GetFileName());
        EXPECT_EQ(c.transparent, texture->IsTransparent());
        // The patch and its section must refer to the same texture object, not to two with equal
        // names, so this compares the pointers.
        EXPECT_EQ(texture, geom.patches[0]->section->GetTexture(0, 0));
    }
}

TEST(NrbReaderTest, PatchSectionsWrapTheirFirstThreeChannels)
{
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {MakeFlatPatch(4, 4, 0, 0, 1)})));
    ASSERT_NE(nullptr, geom.patches[0]->section);
    const MaterialSlot& material = geom.patches[0]->section->GetMaterialSlot(0);
    // The entries for channels 0 to 2 must exist even though this patch names no texture. The
    // count is asserted before at(), which would throw for a missing channel.
    for (int channel = 0; channel < 3; ++channel) {
        SCOPED_TRACE(channel);
        ASSERT_EQ(1u, material.textures.count(channel));
        EXPECT_EQ(1, material.textures.at(channel).WrapMode());
    }
}

TEST(NrbReaderTest, TextureNamesAreNeverPathsOfTheirOwn)
{
    // A patch's texture is found by the texture manager in the environment's folder; the
    // name read from the file never becomes a path to elsewhere.
    CMUniverse universe;
    universe.AdoptDevice(RecordingDevice::WithTextureRecords());
    // An absolute path, a path that climbs out of the folder, one into a subfolder and a plain
    // file name. Each must still give a texture object, and none may arrive with a path already
    // resolved.
    for (const char* name : {"/etc/hostname.png", "../../outside.png", "Images/inner.png", "Cloth.png"}) {
        SCOPED_TRACE(name);
        NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
        patch.textureName = name;
        CNurbsGeom geom(&universe);
        ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {patch})));
        const std::shared_ptr<CGenTextureInfo>& texture = geom.patches[0]->texture;
        ASSERT_NE(nullptr, texture);
        EXPECT_FALSE(texture->HasResolvedPath());
    }
}

// The file counts corners from 1; the patch keeps them from 0 with the last two exchanged. For {2,
// 3, 1} that is {1, 2, 0} and then {1, 0, 2}. Writing undoes both steps, so a valid order comes
// back as it was read. An order that is not a permutation of 1 to 3 becomes {0, 1, 2} in memory
// and is therefore written as {1, 3, 2}, not as the bad values from the file.
TEST(NrbReaderTest, CornerOrdersAreStoredSwappedAndWrittenBackAsRead)
{
    struct Case {
        const char* name;
        int32_t file[3];
        int32_t order[3];
        int32_t written[3];
    };
    const Case cases[] = {
        {"plain", {1, 2, 3}, {0, 2, 1}, {1, 2, 3}},
        {"reversed", {3, 2, 1}, {2, 0, 1}, {3, 2, 1}},
        {"rotated", {2, 3, 1}, {1, 0, 2}, {2, 3, 1}},
        {"out_of_range_falls_back", {0, 5, 9}, {0, 1, 2}, {1, 3, 2}},
        {"repeated_falls_back", {1, 1, 2}, {0, 1, 2}, {1, 3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
        // The fixture writes the corners unchecked, so the invalid rows reach the reader as they
        // stand.
        std::copy(c.file, c.file + 3, patch.corners);
        CNurbsGeom geom(nullptr);
        ASSERT_TRUE(Load(geom, MakeNrb(1.0f, {patch})));
        const int32_t* order = geom.patches[0]->cornerOrder;
        EXPECT_EQ((std::vector<int32_t>(c.order, c.order + 3)), (std::vector<int32_t>(order, order + 3)));

        const std::string path = testing::TempDir() + "nurbs_corners.nrb";
        geom.SaveFile(std::wstring(path.begin(), path.end()).c_str());
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        const RecordBytes::Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(path.c_str());
        // The same patch now takes the corners the writer should produce, so the fixture can build
        // the expected file. Where the order is valid this changes nothing; for the two fallback
        // rows it puts in {1, 3, 2}.
        std::copy(c.written, c.written + 3, patch.corners);
        RecordBytes expected;
        // The whole file is compared byte for byte: the 1.0 layout followed by one Int32 of 1.
        expected.Append(MakeNrb(1.0f, {patch})).Int32(1);
        EXPECT_EQ(expected.Data(), saved);
    }
}

TEST(NrbReaderTest, WrittenFileReadsBackToTheSamePatches)
{
    // The two patches differ in point counts, degree, place, name, material and sidedness, so a
    // field that is lost or taken from the other patch shows up. Counts that differ between u and
    // v catch a net that is read transposed.
    NrbPatch a = MakeFlatPatch(5, 4, 0, 0, 2, 0.5f);
    // Points are four floats, x, y, z and weight, so element 7 is the weight of the second point.
    // A weight other than 1 shows that w survives the trip too.
    a.points[7] = 2.0f;
    a.name = "Front";
    a.materialId = 3;
    a.twoSided = 1;
    NrbPatch b = MakeFlatPatch(4, 6, 2, 0, 1, 0.0f, 2);
    b.name = "Back";
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(1.5f, {a, b})));
    const std::string path = testing::TempDir() + "nurbs_round_trip.nrb";
    const std::wstring wide(path.begin(), path.end());
    geom.SaveFile(wide.c_str());
    CNurbsGeom back(nullptr);
    ASSERT_TRUE(back.LoadFile(wide.c_str(), nullptr, nullptr, false));
    // Removed before the comparisons, so that an ASSERT that stops the test among them leaves no
    // file in the temporary folder.
    std::remove(path.c_str());
    ASSERT_EQ(2u, back.patches.size());
    for (std::size_t i = 0; i < 2; ++i) {
        const CNurbsSurface& x = *geom.patches[i];
        const CNurbsSurface& y = *back.patches[i];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.materialId, y.materialId);
        EXPECT_EQ(x.twoSided, y.twoSided);
        EXPECT_EQ(x.knotsU, y.knotsU);
        EXPECT_EQ(x.knotsV, y.knotsV);
        EXPECT_EQ(x.countU, y.countU);
        EXPECT_EQ(x.countV, y.countV);
        ASSERT_EQ(x.controlPoints.size(), y.controlPoints.size());
        // Every point differs from the others in x or y, so a point moved, a net read the
        // other way round or two coordinates swapped all show.
        for (std::size_t k = 0; k < x.controlPoints.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(x.controlPoints[k].x, y.controlPoints[k].x);
            EXPECT_EQ(x.controlPoints[k].y, y.controlPoints[k].y);
            EXPECT_EQ(x.controlPoints[k].z, y.controlPoints[k].z);
            EXPECT_EQ(x.controlPoints[k].w, y.controlPoints[k].w);
        }
        // Equal vertex counts are needed before the loop, which indexes both sections with the
        // same k. The vertices are compared exactly: equal control points and knots must give
        // equal floats.
        ASSERT_EQ(x.section->vertexCount, y.section->vertexCount);
        for (int k = 0; k < x.section->vertexCount; ++k) {
            const float* p = x.section->GetVertex(k)->position;
            const float* q = y.section->GetVertex(k)->position;
            EXPECT_EQ(std::vector<float>(p, p + 3), std::vector<float>(q, q + 3)) << "vertex " << k;
        }
    }
    // The map goes from patch name to place in the patch list. Back is second, so its value
    // differs from the 0 that the subscript would insert for a missing name.
    EXPECT_EQ(1, back.patchNames[L"Back"]);
}

TEST(NrbReaderTest, PatchesThatCannotBeEvaluatedAreDroppedAndTheOthersKept)
{
    // The spoil function changes one otherwise valid 4 x 4 cubic patch. The lambdas capture
    // nothing, which lets them convert to a plain function pointer.
    struct Case {
        const char* name;
        void (*spoil)(NrbPatch&);
    };
    // A patch can be evaluated only if it has countU * countV points, count + degree + 1 knots
    // each way, at least degree + 1 points each way, knots that never descend over a range that is
    // not empty, no zero weight and no value that is not a number. The valid start has 16 points
    // and 8 knots each way; each row breaks one of these rules, or several where one change cannot
    // be kept apart.
    const Case cases[] = {
        {"one_point_short", [](NrbPatch& p) { p.points.resize(p.points.size() - 4); }},
        {"point_count_not_the_grid", [](NrbPatch& p) { p.countV = 3; }},
        {"knot_count_not_count_plus_order", [](NrbPatch& p) { p.knotsU.push_back(1.0f); }},
        {"degree_zero_with_the_cubic_knots", [](NrbPatch& p) { p.degreeU = 0; }},
        {"degree_forty_with_the_cubic_knots", [](NrbPatch& p) { p.degreeU = 40; }},
        {"negative_degree",
         [](NrbPatch& p) {
             // Four points at degree -1 ask for 4 - 1 + 1 = 4 knots, so the knot count is made to
             // agree and the negative degree itself has to be noticed.
             p.degreeU = -1;
             p.knotsU.resize(4);
         }},
        {"fewer_points_than_the_order",
         [](NrbPatch& p) {
             // Degree 4 needs five points and there are four. The knots are brought to 4 + 4 + 1 =
             // 9 so that their count agrees and only the shortage of points is wrong.
             p.degreeV = 4;
             p.knotsV = ClampedKnots(4, 3);
             p.knotsV.push_back(1.0f);
         }},
        {"descending_knots", [](NrbPatch& p) { p.knotsV[4] = -1.0f; }},
        {"empty_parameter_range", [](NrbPatch& p) { p.knotsV.assign(p.knotsV.size(), 0.5f); }},
        {"zero_weight", [](NrbPatch& p) { p.points[3] = 0.0f; }},
        {"zero_weight_inside_the_net", [](NrbPatch& p) { p.points[4 * 5 + 3] = 0.0f; }},
        {"not_a_number", [](NrbPatch& p) { p.points[0] = std::nanf(""); }},
        {"knot_not_a_number", [](NrbPatch& p) { p.knotsU[5] = std::nanf(""); }},
        {"grid_counts_beyond_the_bytes",
         [](NrbPatch& p) {
             // The product is 2^40, which would come out as 0 in 32-bit arithmetic, so the
             // comparison with the number of points has to be made in a wider type or without
             // multiplying.
             p.countU = 1 << 20;
             p.countV = 1 << 20;
         }},
    };
    // A's last row meets C's first row; the lists name C by its place in the file.
    NrbPatch a = MakeFlatPatch(4, 4, 0, 0, 1);
    a.name = "A";
    NrbPatch c = MakeFlatPatch(4, 4, 1, 0, 1);
    c.name = "C";
    // Written for the three patches in the file: A's last row names C as 2, B names both of the
    // others, and C's first row names A. Once B is dropped, 2 has to become 1 and B's four lists
    // have to go.
    const NrbStitching lists = {{{}, {2}, {}, {}}, {{0}, {2}, {}, {}}, {{0}, {}, {}, {}}};
    for (const Case& spoiled : cases) {
        SCOPED_TRACE(spoiled.name);
        // The spoiled patch sits between two good ones, so C is read correctly only if the reader
        // still passes over exactly the bytes of B. It also lies apart from the others, at x = 5.
        NrbPatch bad = MakeFlatPatch(4, 4, 5, 0, 1);
        bad.name = "B";
        spoiled.spoil(bad);
        CNurbsGeom geom(nullptr);
        ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {a, bad, c}, &lists)));
        ASSERT_EQ(2u, geom.patches.size());
        EXPECT_EQ(2u, geom.drawList.size());
        EXPECT_EQ(L"C", geom.patches[1]->name);
        // The index stored in the patch must match its new place in the list, as the name map does
        // two lines further on.
        EXPECT_EQ(1, geom.patches[1]->index);
        // count() rather than the subscript, which would add B to the map while asking for it.
        EXPECT_EQ(0u, geom.patchNames.count(L"B"));
        EXPECT_EQ(1, geom.patchNames[L"C"]);
        // The lists follow C to its new place; those of B are gone.
        ASSERT_EQ(8u, geom.stitchLists.size());
        EXPECT_EQ(std::vector<int32_t>{1}, geom.stitchLists[1]);
        EXPECT_EQ(std::vector<int32_t>{0}, geom.stitchLists[4]);
        // Without this the loop below would pass with no pairs to look at. The pairs must carry
        // the new patch numbers: with two patches left, a 2 would point past the end of the list.
        ASSERT_FALSE(geom.stitchPairs.empty());
        for (const NurbsStitchPair& pair : geom.stitchPairs) {
            EXPECT_LT(pair.patch, 2);
            EXPECT_LT(pair.neighbour, 2);
        }
    }
}

// Each proper prefix of a valid file must be refused, from no bytes at all to all but the last
// one. The stitching lists come after the patches, so the longest cuts fail when both patches have
// already been read, and these must be discarded as well.
TEST(NrbReaderTest, EveryCutOfAValidFileFails)
{
    const NrbStitching lists = {{{}, {1}, {}, {}}, {{0}, {}, {}, {}}};
    NrbPatch a = MakeFlatPatch(4, 4, 0, 0, 1);
    a.name = "A";
    const RecordBytes::Bytes bytes = MakeNrb(2.6f, {a, MakeFlatPatch(4, 4, 1, 0, 1)}, &lists);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        CNurbsGeom geom(nullptr);
        EXPECT_FALSE(Load(geom, RecordBytes::Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length))));
        EXPECT_TRUE(geom.patches.empty());
    }
    // The uncut bytes do load, which shows that the failures above come from the cuts and not from
    // the file itself.
    CNurbsGeom whole(nullptr);
    EXPECT_TRUE(Load(whole, bytes));

    // The file ends right after a count of 2147483647 patches. The reader has to refuse it rather
    // than make room for that many.
    RecordBytes hugePatchCount;
    hugePatchCount.Float(2.6f).Raw8(0).Int32(0).Int32(0x7FFFFFFF);
    CNurbsGeom refused(nullptr);
    EXPECT_FALSE(Load(refused, hugePatchCount.Data()));

    // A knot count of a billion behind a valid start of a 1.0 patch.
    RecordBytes hugeKnots;
    hugeKnots.Float(1.0f).Int32(1).String("P").Int32(0).String("").Int32(0).Int32(3).Int32(3).Int32(4).Int32(4);
    // 1 << 30 floats would be 4 GiB, while the file ends here.
    hugeKnots.Int32(1 << 30);
    CNurbsGeom knots(nullptr);
    EXPECT_FALSE(Load(knots, hugeKnots.Data()));
}

// --- sample counts and positions ------------------------------------------------------------

TEST(NurbsTessellationTest, SampleCountsOfABicubicPatch)
{
    // A tessellation of -1 means that the setters are not called, which leaves the steps the patch
    // has after loading.
    struct Case {
        const char* name;
        int32_t flags;
        int tessellation;
        int samples;
    };
    // Samples each way are spans * steps + 1, and a cubic patch of four points has one span. Four
    // steps give 5, doubled 4 * 2 + 1 = 9, and zero is taken as one step and gives 2.
    const Case cases[] = {
        {"one_step", 0, -1, 2},
        {"doubled", 0x200, -1, 3},
        {"four_steps", 0, 4, 5},
        {"four_steps_doubled", 0x200, 4, 9},
        {"zero_means_one", 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
        patch.flags = c.flags;
        CNurbsGeom geom(nullptr);
        ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {patch})));
        if (c.tessellation >= 0) {
            geom.SetTessellationU(c.tessellation);
            geom.SetTessellationV(c.tessellation);
        }
        // The setters come first and the mesh is brought up to date here, before the section's
        // counts are read.
        geom.TessellatePending();
        const CNurbsSurface& s = *geom.patches[0];
        EXPECT_EQ(c.samples, s.SamplesU());
        EXPECT_EQ(c.samples, s.SamplesV());
        // A grid of n x n samples has n * n vertices and two triangles in each of its (n - 1) * (n
        // - 1) cells: 9 samples make 81 vertices and 128 triangles.
        EXPECT_EQ(c.samples * c.samples, s.section->vertexCount);
        EXPECT_EQ(2 * (c.samples - 1) * (c.samples - 1), s.section->triangleCount);
    }
}

// For the grid kind the setting is the number of samples itself, not steps in each span, and the
// product of both directions is limited. With 50 along v, 50 along u would make 2500 and is
// refused, while 40 makes 2000 and is accepted. The order of the calls therefore matters: the
// second setting is judged against the first.
TEST(NurbsTessellationTest, GridKindCapsTheSampleCount)
{
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {MakeFlatPatch(4, 4, 0, 0, 1)})));
    CNurbsSurface& s = *geom.patches[0];
    s.kind = CNurbsSurface::kKindGrid;
    EXPECT_TRUE(s.SetTessellationV(50));
    EXPECT_FALSE(s.SetTessellationU(50));
    // A refused setting leaves the old count in place, here the 2 samples from loading.
    EXPECT_EQ(2, s.SamplesU());
    EXPECT_TRUE(s.SetTessellationU(40));
    s.Tessellate();
    EXPECT_EQ(40, s.SamplesU());
    EXPECT_EQ(50, s.SamplesV());
    EXPECT_EQ(2000, s.section->vertexCount);
    // The per-span kind is not: 4 x 4 spans at 16 steps is 65 x 65 samples.
    CNurbsGeom spans(nullptr);
    // Seven points at degree 3 make 7 - 3 = 4 spans, so 16 steps give 4 * 16 + 1 = 65 samples. The
    // 4225 vertices are more than the 2500 refused above for the grid kind.
    ASSERT_TRUE(Load(spans, MakeNrb(2.5f, {MakeFlatPatch(7, 7, 0, 0, 1)})));
    spans.SetTessellationU(16);
    spans.SetTessellationV(16);
    spans.TessellatePending();
    EXPECT_EQ(65, spans.patches[0]->SamplesU());
    EXPECT_EQ(65, spans.patches[0]->SamplesV());
    EXPECT_EQ(65 * 65, spans.patches[0]->section->vertexCount);
}

// de Boor's algorithm on one direction of homogeneous points.
std::vector<double> DeBoor(const std::vector<std::vector<double>>& points, const std::vector<float>& knots,
                           int degree, double t)
{
    // Finds the span k with knots[k] <= t < knots[k + 1]. Stopping at n - 1 keeps t at the very
    // end of the range in the last span. Because the test is <=, repeated knots are stepped over
    // and the span found has a length above zero. It expects ascending knots and a t not below
    // knots[degree].
    const int n = static_cast<int>(points.size());
    int k = degree;
    while (k < n - 1 && knots[static_cast<std::size_t>(k + 1)] <= t)
        ++k;
    // Only the degree + 1 points from k - degree to k act on this span. They are copied, as the
    // rounds below overwrite them. At degree 0 there are no rounds and the point k itself is the
    // result.
    std::vector<std::vector<double>> d;
    for (int j = 0; j <= degree; ++j)
        d.push_back(points[static_cast<std::size_t>(j + k - degree)]);
    for (int r = 1; r <= degree; ++r) {
        // Runs downwards because d[j] is blended from d[j - 1] of the round before; going upwards
        // would read values already replaced in this round.
        for (int j = degree; j >= r; --j) {
            const double a = knots[static_cast<std::size_t>(j + k - degree)];
            const double b = knots[static_cast<std::size_t>(j + 1 + k - r)];
            // The knots a and b enclose the span found above, so b - a is never zero here, even
            // next to repeated knots.
            const double alpha = (t - a) / (b - a);
            // The weight is blended like the three coordinates. The division by it is left to the
            // caller, after both directions are done.
            for (std::size_t c = 0; c < 4; ++c)
                d[static_cast<std::size_t>(j)][c] =
                    (1 - alpha) * d[static_cast<std::size_t>(j - 1)][c] + alpha * d[static_cast<std::size_t>(j)][c];
        }
    }
    return d[static_cast<std::size_t>(degree)];
}

std::vector<double> SpanParameters(const std::vector<float>& knots, int degree, int steps)
{
    // Each span from knots[degree] on is cut into equal steps without its end point, and the end
    // of the last span is added once, which gives spans * steps + 1 values. Ten knots at degree 3
    // have spans starting at 3, 4 and 5, so 3 steps give 10 values. A span of zero length would
    // repeat its value; the knots passed in have none.
    std::vector<double> out;
    for (std::size_t i = static_cast<std::size_t>(degree); i + static_cast<std::size_t>(degree) + 1 < knots.size(); ++i)
        for (int s = 0; s < steps; ++s)
            out.push_back(knots[i] + (static_cast<double>(knots[i + 1]) - knots[i]) * s / steps);
    out.push_back(knots[knots.size() - 1 - static_cast<std::size_t>(degree)]);
    return out;
}

// Every vertex of the tessellated patch against de Boor's algorithm at the patch's own
// sample parameters; where the weights cancel the vertex need only be finite.
void ExpectDeBoorPositions(const NrbPatch& patch, const CNurbsSurface& s, double tolerance)
{
    // Gathers the flat floats into points of four. They lie row by row, with v running fastest, so
    // the point (a, b) is at a * countV + b.
    std::vector<std::vector<double>> grid;
    for (std::size_t i = 0; i + 3 < patch.points.size(); i += 4)
        grid.push_back({patch.points[i], patch.points[i + 1], patch.points[i + 2], patch.points[i + 3]});
    ASSERT_EQ(static_cast<std::size_t>(patch.countU * patch.countV), grid.size());
    for (int r = 0; r < s.SamplesU(); ++r) {
        for (int c = 0; c < s.SamplesV(); ++c) {
            // Each row of points is evaluated along v first, which leaves one homogeneous point
            // for each row; these are then evaluated along u. The weights must stay in until both
            // passes are done, since dividing after the first would give a different surface.
            std::vector<std::vector<double>> column;
            for (int a = 0; a < patch.countU; ++a) {
                std::vector<std::vector<double>> row(grid.begin() + a * patch.countV,
                                                     grid.begin() + (a + 1) * patch.countV);
                column.push_back(DeBoor(row, patch.knotsV, patch.degreeV, s.ParametersV()[static_cast<std::size_t>(c)]));
            }
            const std::vector<double> h =
                DeBoor(column, patch.knotsU, patch.degreeU, s.ParametersU()[static_cast<std::size_t>(r)]);
            // The vertices are laid out like the control points: one row for each u sample, with v
            // running fastest.
            const float* got = s.section->GetVertex(r * s.SamplesV() + c)->position;
            SCOPED_TRACE(testing::Message() << "sample " << r << ", " << c);
            // Projecting divides by h[3], so where the weights cancel there is no position to
            // compare with.
            if (std::fabs(h[3]) < 1e-9) {
                for (int k = 0; k < 3; ++k)
                    EXPECT_TRUE(std::isfinite(got[k]));
                continue;
            }
            // The tolerance is absolute for coordinates up to 1 and grows with the coordinate
            // beyond that.
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(h[static_cast<std::size_t>(k)] / h[3], got[k], tolerance * std::max(1.0, std::fabs(static_cast<double>(got[k]))));
        }
    }
}

// Degree, point count, knots and steps all differ between u and v, so an evaluation that mixes up
// the two directions cannot pass.
TEST(NurbsTessellationTest, PositionsMatchDeBoorOnARationalPatch)
{
    NrbPatch patch;
    patch.degreeU = 3;
    patch.degreeV = 2;
    patch.countU = 6;
    patch.countV = 5;
    // The inner knots are unevenly spaced, and the v range ends at 2 instead of 1, so parameters
    // that assume even spans or a unit range are caught.
    patch.knotsU = {0, 0, 0, 0, 0.2f, 0.7f, 1, 1, 1, 1};
    patch.knotsV = {0, 0, 0, 0.4f, 0.5f, 2, 2, 2};
    // A fixed seed gives the same points on each run with the same standard library.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
    std::uniform_real_distribution<float> weight(0.5f, 2.0f);
    for (int i = 0; i < patch.countU * patch.countV; ++i) {
        // Drawn once for the point and then used on all three coordinates, as points are stored
        // already multiplied by their weight. At 0.5 or more, no weight comes near zero.
        const float w = weight(random);
        for (float v : {coordinate(random) * w, coordinate(random) * w, coordinate(random) * w, w})
            patch.points.push_back(v);
    }
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {patch})));
    geom.SetTessellationU(3);
    geom.SetTessellationV(4);
    geom.TessellatePending();
    const CNurbsSurface& s = *geom.patches[0];
    // Three spans each way: 3 * 3 + 1 = 10 samples along u and 3 * 4 + 1 = 13 along v. The counts
    // are checked before the loop, which indexes the parameters of the surface.
    const std::vector<double> us = SpanParameters(patch.knotsU, 3, 3);
    const std::vector<double> vs = SpanParameters(patch.knotsV, 2, 4);
    ASSERT_EQ(us.size(), static_cast<std::size_t>(s.SamplesU()));
    ASSERT_EQ(vs.size(), static_cast<std::size_t>(s.SamplesV()));
    for (std::size_t r = 0; r < us.size(); ++r)
        EXPECT_NEAR(us[r], s.ParametersU()[r], 1e-6);
    ExpectDeBoorPositions(patch, s, 1e-5);
}

TEST(NurbsTessellationTest, PatchesOfAnyDegreeAndOfNegativeWeightsAreKept)
{
    struct Row {
        const char* name;
        NrbPatch patch;
    };
    // Weighted (x w, y w, z w, w) with a bump in z, so that the positions say something.
    const auto weighted = [](NrbPatch p, auto weightOf) {
        // The height goes in first, between 0 and 1.2, and is then multiplied by the weight
        // together with x and y. Setting it afterwards would leave z unweighted and change the
        // surface.
        for (int a = 0; a < p.countU; ++a) {
            for (int b = 0; b < p.countV; ++b) {
                float* q = &p.points[static_cast<std::size_t>((a * p.countV + b) * 4)];
                q[2] = 0.3f * static_cast<float>((a * 7 + b * 3) % 5);
                const float w = weightOf(a, b);
                for (int k = 0; k < 3; ++k)
                    q[k] *= w;
                q[3] = w;
            }
        }
        return p;
    };
    const auto one = [](int, int) { return 1.0f; };
    // Degree 0 along u with four points needs 4 + 0 + 1 = 5 knots. The v direction keeps the cubic
    // of the fixture.
    NrbPatch flatU = MakeFlatPatch(4, 5, 0, 0, 1);
    flatU.degreeU = 0;
    flatU.knotsU = ClampedKnots(4, 0);
    NrbPatch flat = MakeFlatPatch(3, 2, 0, 0, 1, 0.0f, 0);
    // Seventeen points are the fewest that degree 16 allows, so u is a single span on which all of
    // them act.
    NrbPatch sixteen = MakeFlatPatch(17, 4, 0, 0, 1);
    sixteen.degreeU = 16;
    sixteen.knotsU = ClampedKnots(17, 16);
    // Degree 1 over two spans with the middle row at weight -1: at u = 0.25, halfway along
    // the first span, the weights cancel.
    NrbPatch cancelling = MakeFlatPatch(3, 2, 0, 0, 1, 0.0f, 1);
    // With the 2 steps set below, doubling makes 4 steps in each span. The first span runs from 0
    // to 0.5, so its second step lands exactly on u = 0.25.
    cancelling.flags = CNurbsSurface::kDoubleTessellation;
    const Row rows[] = {
        {"degree_zero_one_way", weighted(flatU, one)},
        {"degree_zero_both_ways", weighted(flat, one)},
        {"degree_sixteen", weighted(sixteen, [](int a, int b) { return 0.5f + 0.1f * static_cast<float>(a + b); })},
        {"degree_twenty_both_ways", weighted(MakeFlatPatch(21, 21, 0, 0, 1, 0.0f, 20), one)},
        {"one_negative_weight",
         weighted(MakeFlatPatch(5, 5, 0, 0, 1), [](int a, int b) { return a == 2 && b == 2 ? -0.5f : 1.0f; })},
        {"every_weight_negative",
         weighted(MakeFlatPatch(5, 4, 0, 0, 1), [](int a, int b) { return -1.0f - 0.2f * static_cast<float>(a * b); })},
        {"weights_cancelling_at_a_sample", weighted(cancelling, [](int a, int) { return a == 1 ? -1.0f : 1.0f; })},
    };
    // Each patch is loaded behind a plain one and read back as number 1, so dropping either shows
    // in the count. Positions are checked against the patch as it was handed in, which also covers
    // the net and the weights after the read.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CNurbsGeom geom(nullptr);
        ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {MakeFlatPatch(4, 4, 5, 0, 1), row.patch})));
        ASSERT_EQ(2u, geom.patches.size());
        geom.SetTessellationU(2);
        geom.SetTessellationV(2);
        geom.TessellatePending();
        const CNurbsSurface& s = *geom.patches[1];
        ASSERT_NE(nullptr, s.section);
        EXPECT_EQ(s.SamplesU() * s.SamplesV(), s.section->vertexCount);
        EXPECT_GT(s.section->triangleCount, 0);
        ExpectDeBoorPositions(row.patch, s, 1e-4);
        // The radius has to be finite for each of these patches as well, also where the weights
        // have mixed signs or cancel.
        EXPECT_TRUE(std::isfinite(geom.GetRadius()));
    }
}

TEST(NurbsTessellationTest, PatchWhoseEvaluationWouldPassTheBudgetIsDropped)
{
    // Degree 100000 one way: two samples a side already cost some 2e10 basis products, as
    // much time as five times the vertex budget would at degree 15.
    NrbPatch high = MakeFlatPatch(100001, 2, 0, 0, 1, 0.0f, 1);
    // The fixture was asked for degree 1 both ways; now u gets a degree one below its point count
    // and the 200002 knots that go with it. The patch is well formed, so only the cost can be the
    // reason to drop it.
    high.degreeU = 100000;
    high.knotsU = ClampedKnots(100001, 100000);
    // Degree 2000 is kept: 2 x 2 samples cost some 1.6e7.
    NrbPatch kept = MakeFlatPatch(2001, 2, 0, 0, 1, 0.0f, 1);
    kept.degreeU = 2000;
    kept.knotsU = ClampedKnots(2001, 2000);
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {high, kept})));
    // The costly patch is gone and the one of degree 2000 has moved up to place 0.
    ASSERT_EQ(1u, geom.patches.size());
    EXPECT_EQ(2000, geom.patches[0]->degreeU);
    EXPECT_EQ(4, geom.patches[0]->section->vertexCount);
    // Asking the kept one for more samples is refused once their work passes the budget:
    // 2000 steps give 2001 x 2 samples at some 8e9 products.
    const int64_t before = geom.patches[0]->Load();
    // The refusal must change nothing: the sample count stays at 2 and Load() answers as before.
    geom.SetTessellationU(2000);
    EXPECT_EQ(2, geom.patches[0]->SamplesU());
    EXPECT_EQ(before, geom.patches[0]->Load());
    // A smaller request after a refused one is judged afresh and taken: one span at 4 steps gives
    // 5 samples.
    geom.SetTessellationU(4);
    EXPECT_EQ(5, geom.patches[0]->SamplesU());
}

// Half the length of the cross product of two edges. This has no sign, so a triangle turned the
// wrong way adds its area like any other; the tiling test checks the normals separately for that
// reason.
double TriangleArea(const CPolySection& section, int t)
{
    CVect3D a, b, c;
    section.GetTriangleVertices(t, a, b, c);
    const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    const double x = uy * vz - uz * vy, y = uz * vx - ux * vz, z = ux * vy - uy * vx;
    return 0.5 * std::sqrt(x * x + y * y + z * z);
}

TEST(NurbsTessellationTest, HalvedFirstBandUsesEverySecondVertexOfRowZero)
{
    NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
    patch.edgeFlags = CNurbsSurface::kHalfFirstRow;
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {patch})));
    geom.SetTessellationU(4);
    geom.SetTessellationV(4);
    geom.TessellatePending();
    const CPolySection& section = *geom.patches[0]->section;
    // At 4 steps a row has 5 samples, so the indices below 5 are row zero. Halving its band must
    // leave out 1 and 3, which lets the border meet a neighbour with half as many steps.
    std::set<uint32_t> rowZero;
    for (std::size_t i = 0; i < static_cast<std::size_t>(section.triangleCount) * 3; ++i)
        if (section.GetIndex(i) < 5)
            rowZero.insert(section.GetIndex(i));
    EXPECT_EQ((std::set<uint32_t>{0, 2, 4}), rowZero);
}

TEST(NurbsTessellationTest, EveryBorderModeTilesTheGrid)
{
    // One span and two spans a side, so that three-row grids, where the halved columns
    // reach the halved last row, are among them. Even sample counts leave the halving out
    // (it pairs samples up across the border), so every grid still tiles the unit square:
    // each triangle turns the same way and the areas add up to 1, without a gap or a
    // triangle drawn over another.
    for (int points : {4, 5}) {
        // One span gives 2, 3, 4 and 5 samples a side, two spans give 3, 5, 7 and 9. With the 16
        // combinations of the four border bits that makes 128 grids.
        for (int steps : {1, 2, 3, 4}) {
            for (int32_t edges = 0; edges < 16; ++edges) {
                SCOPED_TRACE(testing::Message() << points << " points, steps " << steps << " edges " << edges);
                NrbPatch patch = MakeFlatPatch(points, points, 0, 0, 1);
                patch.edgeFlags = edges;
                CNurbsGeom geom(nullptr);
                ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {patch})));
                geom.SetTessellationU(steps);
                geom.SetTessellationV(steps);
                geom.TessellatePending();
                const CPolySection& section = *geom.patches[0]->section;
                // Asserted before any index is read: halving replaces triangles, and the result
                // must still fit the room set aside for them.
                ASSERT_LE(section.triangleCount, section.triangleCapacity);
                double area = 0;
                for (int t = 0; t < section.triangleCount; ++t) {
                    const uint32_t a = section.GetIndex(static_cast<std::size_t>(t) * 3);
                    const uint32_t b = section.GetIndex(static_cast<std::size_t>(t) * 3 + 1);
                    const uint32_t c = section.GetIndex(static_cast<std::size_t>(t) * 3 + 2);
                    ASSERT_LT(std::max({a, b, c}), static_cast<uint32_t>(section.vertexCount));
                    // A triangle with a repeated corner has no area and no usable normal, and the
                    // sum of the areas alone would not reveal it.
                    ASSERT_TRUE(a != b && b != c && a != c);
                    CVect3D normal;
                    section.GetTriangleNormal(t, normal);
                    // The patch lies flat in the x, y plane, so each normal must be +z. With all
                    // triangles facing one way, an overlap cannot be cancelled by one turned over
                    // and shows as a total above 1.
                    EXPECT_NEAR(1.0f, normal.z, 1e-5f) << "triangle " << t;
                    area += TriangleArea(section, t);
                }
                EXPECT_NEAR(1.0, area, 1e-4);
            }
        }
    }
}

// A triangle as its three sample indices, turned so that the smallest comes first.
using Corners = std::array<uint32_t, 3>;

// The triangle is only rotated, never mirrored, so its winding is kept: (4, 1, 2) becomes (1, 2,
// 4) while (4, 2, 1) becomes (1, 4, 2). Two lists therefore match whichever corner a triangle
// starts with, but not if one is turned over.
Corners Canonical(uint32_t a, uint32_t b, uint32_t c)
{
    if (b < a && b < c)
        return {b, c, a};
    if (c < a && c < b)
        return {c, a, b};
    return {a, b, c};
}

TEST(NurbsTessellationTest, HalvedBorderTriangleListsForEveryEdgeCombination)
{
    // 5 x 3 samples (4 steps along u, 2 along v, one span each), corners stored as made:
    //    0  1  2
    //    3  4  5
    //    6  7  8
    //    9 10 11
    //   12 13 14
    // Bits: 0x1 first row band, 0x2 last row band, 0x4 first column, 0x8 last column. Under
    // a halved last row the halved columns leave out their corner triangle of the band above
    // it, (10, 13, 12) and (10, 14, 13), which the last band's (12, 10, 14) covers.
    struct Row {
        int32_t edges;
        std::vector<Corners> triangles;
    };
    // With no bit set there are 16 triangles, two for each of the 4 x 2 cells. Bit 0x1 replaces
    // the first four by three that skip vertex 1. With all bits set ten remain, and none uses 1,
    // 3, 5, 9, 11 or 13, the odd samples of the borders. Where two halved borders meet, the corner
    // triangle reaches along both: (3, 0, 4) of 0x1 becomes (6, 0, 4) once the first column is
    // halved too.
    const Row rows[] = {
        {0x0, {{3, 0, 1}, {3, 1, 4}, {4, 1, 2}, {4, 2, 5}, {6, 3, 4}, {6, 4, 7}, {7, 4, 5}, {7, 5, 8},
               {9, 6, 7}, {9, 7, 10}, {10, 7, 8}, {10, 8, 11}, {12, 9, 10}, {12, 10, 13}, {13, 10, 11}, {13, 11, 14}}},
        {0x1, {{3, 0, 4}, {0, 2, 4}, {2, 5, 4}, {6, 3, 4}, {6, 4, 7}, {7, 4, 5}, {7, 5, 8},
               {9, 6, 7}, {9, 7, 10}, {10, 7, 8}, {10, 8, 11}, {12, 9, 10}, {12, 10, 13}, {13, 10, 11}, {13, 11, 14}}},
        {0x2, {{3, 0, 1}, {3, 1, 4}, {4, 1, 2}, {4, 2, 5}, {6, 3, 4}, {6, 4, 7}, {7, 4, 5}, {7, 5, 8},
               {9, 6, 7}, {9, 7, 10}, {10, 7, 8}, {10, 8, 11}, {12, 9, 10}, {12, 10, 14}, {10, 11, 14}}},
        {0x3, {{3, 0, 4}, {0, 2, 4}, {2, 5, 4}, {6, 3, 4}, {6, 4, 7}, {7, 4, 5}, {7, 5, 8},
               {9, 6, 7}, {9, 7, 10}, {10, 7, 8}, {10, 8, 11}, {12, 9, 10}, {12, 10, 14}, {10, 11, 14}}},
        {0x4, {{0, 1, 4}, {0, 4, 6}, {4, 7, 6}, {4, 1, 2}, {4, 2, 5}, {7, 4, 5}, {7, 5, 8},
               {6, 7, 10}, {6, 10, 12}, {10, 13, 12}, {10, 7, 8}, {10, 8, 11}, {13, 10, 11}, {13, 11, 14}}},
        {0x5, {{6, 0, 4}, {4, 7, 6}, {0, 2, 4}, {2, 5, 4}, {7, 4, 5}, {7, 5, 8},
               {6, 7, 10}, {6, 10, 12}, {10, 13, 12}, {10, 7, 8}, {10, 8, 11}, {13, 10, 11}, {13, 11, 14}}},
        {0x6, {{0, 1, 4}, {0, 4, 6}, {4, 7, 6}, {4, 1, 2}, {4, 2, 5}, {7, 4, 5}, {7, 5, 8},
               {6, 7, 10}, {6, 10, 12}, {10, 7, 8}, {10, 8, 11}, {12, 10, 14}, {10, 11, 14}}},
        {0x7, {{6, 0, 4}, {4, 7, 6}, {0, 2, 4}, {2, 5, 4}, {7, 4, 5}, {7, 5, 8},
               {6, 7, 10}, {6, 10, 12}, {10, 7, 8}, {10, 8, 11}, {12, 10, 14}, {10, 11, 14}}},
        {0x8, {{3, 0, 1}, {3, 1, 4}, {4, 1, 2}, {2, 8, 4}, {4, 8, 7}, {6, 3, 4}, {6, 4, 7},
               {9, 6, 7}, {9, 7, 10}, {10, 7, 8}, {8, 14, 10}, {10, 14, 13}, {12, 9, 10}, {12, 10, 13}}},
        {0x9, {{3, 0, 4}, {0, 2, 4}, {2, 8, 4}, {4, 8, 7}, {6, 3, 4}, {6, 4, 7},
               {9, 6, 7}, {9, 7, 10}, {10, 7, 8}, {8, 14, 10}, {10, 14, 13}, {12, 9, 10}, {12, 10, 13}}},
        {0xA, {{3, 0, 1}, {3, 1, 4}, {4, 1, 2}, {2, 8, 4}, {4, 8, 7}, {6, 3, 4}, {6, 4, 7},
               {9, 6, 7}, {9, 7, 10}, {10, 7, 8}, {8, 14, 10}, {12, 9, 10}, {12, 10, 14}}},
        {0xB, {{3, 0, 4}, {0, 2, 4}, {2, 8, 4}, {4, 8, 7}, {6, 3, 4}, {6, 4, 7},
               {9, 6, 7}, {9, 7, 10}, {10, 7, 8}, {8, 14, 10}, {12, 9, 10}, {12, 10, 14}}},
        {0xC, {{0, 1, 4}, {0, 4, 6}, {4, 7, 6}, {4, 1, 2}, {2, 8, 4}, {4, 8, 7},
               {6, 7, 10}, {6, 10, 12}, {10, 13, 12}, {10, 7, 8}, {8, 14, 10}, {10, 14, 13}}},
        {0xD, {{6, 0, 4}, {4, 7, 6}, {0, 2, 4}, {2, 8, 4}, {4, 8, 7},
               {6, 7, 10}, {6, 10, 12}, {10, 13, 12}, {10, 7, 8}, {8, 14, 10}, {10, 14, 13}}},
        {0xE, {{0, 1, 4}, {0, 4, 6}, {4, 7, 6}, {4, 1, 2}, {2, 8, 4}, {4, 8, 7},
               {6, 7, 10}, {6, 10, 12}, {10, 7, 8}, {8, 14, 10}, {12, 10, 14}}},
        {0xF, {{6, 0, 4}, {4, 7, 6}, {0, 2, 4}, {2, 8, 4}, {4, 8, 7},
               {6, 7, 10}, {6, 10, 12}, {10, 7, 8}, {8, 14, 10}, {12, 10, 14}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "edges " << row.edges);
        NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
        patch.edgeFlags = row.edges;
        // Stored in the order 0, 1, 2.
        patch.corners[1] = 3;
        // The file order 1, 3, 2 is stored as 0, 1, 2, because the reader takes off one and
        // exchanges the last two. The triangles in the table are written for that order.
        patch.corners[2] = 2;
        CNurbsGeom geom(nullptr);
        ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {patch})));
        // Different steps along u and v give a grid that is not square, so rows taken for columns
        // would show.
        geom.SetTessellationU(4);
        geom.SetTessellationV(2);
        geom.TessellatePending();
        const CPolySection& section = *geom.patches[0]->section;
        ASSERT_EQ(5, geom.patches[0]->SamplesU());
        ASSERT_EQ(3, geom.patches[0]->SamplesV());
        // A multiset leaves the order in the index buffer open but still counts triangles, so one
        // that is drawn twice is not hidden.
        std::multiset<Corners> expected;
        for (const Corners& t : row.triangles)
            expected.insert(Canonical(t[0], t[1], t[2]));
        std::multiset<Corners> got;
        for (int t = 0; t < section.triangleCount; ++t) {
            const std::size_t i = static_cast<std::size_t>(t) * 3;
            got.insert(Canonical(section.GetIndex(i), section.GetIndex(i + 1), section.GetIndex(i + 2)));
        }
        EXPECT_EQ(static_cast<int>(row.triangles.size()), section.triangleCount);
        EXPECT_EQ(expected, got);
    }
}

// --- stitching ---------------------------------------------------------------------------------

NrbPatch Flipped(NrbPatch patch)
{
    // Reverses each row of points along v, whole points of four floats at a time. The patch covers
    // the same area but its normals point the other way. The knots are left as they are, so the
    // shape is kept exactly only where these are symmetric. With an odd count the middle point
    // stays.
    for (int a = 0; a < patch.countU; ++a)
        for (int b = 0; b < patch.countV / 2; ++b)
            for (int k = 0; k < 4; ++k)
                std::swap(patch.points[static_cast<std::size_t>((a * patch.countV + b) * 4 + k)],
                          patch.points[static_cast<std::size_t>((a * patch.countV + patch.countV - 1 - b) * 4 + k)]);
    return patch;
}

// Gaps of 0.001 and 0.002 are closed and 0.004 is not. A welded pair shares its position in either
// case, but its normals are averaged only if they point to the same side; averaging opposite ones
// would cancel them out.
TEST(NurbsStitchingTest, WeldsBordersWithinToleranceAndKeepsSharpNormals)
{
    struct Case {
        const char* name;
        float gap;
        bool flipped;
        bool welded;
        bool averaged;
    };
    const Case cases[] = {
        {"near_same_side", 0.001f, false, true, true},
        {"near_opposite_normals", 0.002f, true, true, false},
        {"beyond_tolerance", 0.004f, false, false, false},
    };
    const NrbStitching lists = {{{}, {1}, {}, {}}, {{0}, {}, {}, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NrbPatch right = MakeFlatPatch(4, 4, 1.0f + c.gap, 0, 1);
        if (c.flipped)
            right = Flipped(right);
        CNurbsGeom geom(nullptr);
        ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {MakeFlatPatch(4, 4, 0, 0, 1), right}, &lists)));
        geom.SetTessellationU(2);
        geom.SetTessellationV(2);
        geom.TessellatePending();
        const CPolySection& a = *geom.patches[0]->section;
        const CPolySection& b = *geom.patches[1]->section;
        const int n = geom.patches[0]->SamplesV();
        // Two steps give 3 samples a side, so patch a's last row is vertices 6 to 8 and patch b's
        // first row is 0 to 2. In the flipped patch that row runs the other way, so 7 meets 1 and
        // 8 meets 0.
        const int lastRow = (geom.patches[0]->SamplesU() - 1) * n;
        EXPECT_EQ(c.welded, !geom.stitchPairs.empty());
        // The walks skip one corner each; against a flipped neighbour that corner is never paired.
        for (int k = c.flipped ? 1 : 0; k < n; ++k) {
            const PolyVertex* va = a.GetVertex(lastRow + k);
            // Patch b's first row at the same y.
            const PolyVertex* vb = b.GetVertex(c.flipped ? n - 1 - k : k);
            if (c.welded) {
                // Compared exactly: welded vertices must hold the same floats, as a difference in
                // the last bit could still let a crack show.
                EXPECT_EQ(va->position[0], vb->position[0]);
                EXPECT_EQ(va->position[1], vb->position[1]);
            } else {
                EXPECT_NEAR(c.gap, vb->position[0] - va->position[0], 1e-5);
            }
            // The product is 1 where both normals face the same side and -1 where they are
            // opposed, whichever way each of them points.
            EXPECT_NEAR(c.flipped ? -1.0f : 1.0f, va->normal[2] * vb->normal[2], 1e-5);
            if (c.averaged) {
                EXPECT_NEAR(1.0f, std::fabs(va->normal[2]), 1e-5);
            }
        }
        // Where nothing is welded there are no pairs and this loop does nothing; that case rests
        // on the check for empty pairs above.
        for (const NurbsStitchPair& pair : geom.stitchPairs)
            EXPECT_EQ(c.averaged, pair.average);
    }
}

TEST(NurbsStitchingTest, BorderIndexAnswersAsTheBorderWalk)
{
    // A saddle, so border vertices differ on every axis, and a collapsed patch.
    NrbPatch saddle = MakeFlatPatch(5, 6, 0, 0, 1);
    // The height is x * y at each control point.
    for (std::size_t i = 0; i < saddle.points.size(); i += 4)
        saddle.points[i + 2] = saddle.points[i] * saddle.points[i + 1];
    NrbPatch collapsed = MakeFlatPatch(4, 4, 0, 0, 1);
    // All points fall on one place, so each border vertex is equally near to a query. The index
    // must then settle the tie on the same vertex as the walk does.
    for (std::size_t i = 0; i < collapsed.points.size(); i += 4)
        collapsed.points[i] = collapsed.points[i + 1] = 0.5f;
    for (const NrbPatch& patch : {saddle, collapsed}) {
        CNurbsGeom geom(nullptr);
        ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {patch})));
        geom.SetTessellationU(3);
        geom.SetTessellationV(3);
        geom.TessellatePending();
        const CNurbsSurface& s = *geom.patches[0];
        const NurbsBorderIndex index(s);
        std::mt19937 random(3);
        // Picks from the whole grid, inner vertices included, so the queries also cover places
        // where no border vertex is near.
        std::uniform_int_distribution<int> vertex(0, s.section->vertexCount - 1);
        // Up to 0.004 on each axis, as wide as the gap that the welding test finds too large, so
        // queries fall on both sides of what counts as near.
        std::uniform_real_distribution<float> jitter(-0.004f, 0.004f);
        for (int i = 0; i < 2000; ++i) {
            const float* p = s.section->GetVertex(vertex(random))->position;
            const CVect3D q{p[0] + jitter(random), p[1] + jitter(random), p[2] + jitter(random)};
            ASSERT_EQ(s.FindBorderVertex(q), index.Find(q));
        }
    }
}

// --- drawing -----------------------------------------------------------------------------------

TEST(NurbsDrawTest, HalfTransparentPatchesOnlyInTheDeferredPass)
{
    NrbPatch clear = MakeFlatPatch(4, 4, 0, 0, 1);
    clear.materialId = 0;
    NrbPatch solid = MakeFlatPatch(4, 4, 2, 0, 1);
    // The material number picks the table entry added further down: 0 is half transparent, 1 is
    // opaque. The doubled tessellation is there only to give this patch another index count, by
    // which the draws are told apart.
    solid.materialId = 1;
    solid.flags = 0x200;
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {clear, solid})));
    auto table = std::make_shared<CMatTable>();
    table->AddEntry()->opacity = 0.5f;
    table->AddEntry()->opacity = 1.0f;

    RecordingDevice device;
    CRenderState state;
    state.device = &device;
    // Six planes at distance 10 from the origin along the axes. Both patches lie well within them,
    // so a missing draw comes from the choice of pass and not from culling.
    const float planes[6][4] = {{1, 0, 0, 10}, {-1, 0, 0, 10}, {0, 1, 0, 10},
                                {0, -1, 0, 10}, {0, 0, 1, 10}, {0, 0, -1, 10}};
    std::copy(&planes[0][0], &planes[0][0] + 24, &state.planes[0][0]);
    device.SetCameraPosition({0, 0, 5});
    // Draws one pass into an empty log and returns only the index counts, in drawing order.
    // Recording is on just for the call to Draw.
    auto pass = [&](bool deferred) {
        device.log.clear();
        device.recordMesh = true;
        state.transparentPass = deferred;
        geom.Draw(state);
        device.recordMesh = false;
        std::vector<std::string> draws;
        for (const std::string& line : device.log)
            if (line.compare(0, 5, "Draw ") == 0)
                draws.push_back(line.substr(line.find(" count ") + 1));
        return draws;
    };
    struct Case {
        const char* name;
        bool withTable;
        bool singlePass;
        std::vector<std::string> scene;
        std::vector<std::string> deferred;
    };
    const Case cases[] = {
        // Index counts: 6 for the 2 x 2 samples of the clear patch, 24 for the solid 3 x 3.
        {"half_transparent", true, false, {"count 24"}, {"count 6"}},
        // The sort is stable, so the order of the row before stays.
        {"opaque_geometry", false, false, {"count 24", "count 6"}, {}},
        {"single_pass", true, true, {"count 24", "count 6"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The geometry is the same object in all rows, so each row sets both the table and the
        // single pass mode, and UpdateTransparency has to run before they show in the passes.
        geom.materialTable = c.withTable ? table : nullptr;
        geom.singlePass = c.singlePass ? 1 : 0;
        geom.UpdateTransparency();
        // In single pass mode the geometry still reports its transparency, although both patches
        // are then drawn in the scene pass and the deferred pass stays empty.
        EXPECT_EQ(c.withTable, geom.HasTransparency());
        EXPECT_EQ(c.scene, pass(false));
        EXPECT_EQ(c.deferred, pass(true));
    }
}

// --- scene record and positions ---------------------------------------------------------------

TEST(NurbsGeomTest, CloneGoesThroughTheSceneRecord)
{
    // An unusual corner order and one raised point, element 10 being the z of the third point,
    // give the copy something to lose that a plain patch would not show.
    NrbPatch patch = MakeFlatPatch(5, 4, 0, 0, 1);
    patch.corners[0] = 2;
    patch.corners[1] = 3;
    patch.corners[2] = 1;
    patch.points[10] = 0.7f;
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {patch, MakeFlatPatch(4, 4, 1, 0, 1)})));
    geom.SetTessellationU(2);
    geom.SetTessellationV(3);
    std::shared_ptr<CGeomMash> copy = geom.Clone();
    // Clone returns the base type, so the cast also checks that the copy is again a NURBS
    // geometry.
    auto* nurbs = dynamic_cast<CNurbsGeom*>(copy.get());
    ASSERT_NE(nullptr, nurbs);
    ASSERT_EQ(2u, nurbs->patches.size());
    const CNurbsSurface& a = *geom.patches[0];
    const CNurbsSurface& b = *nurbs->patches[0];
    EXPECT_EQ(std::vector<int32_t>(a.cornerOrder, a.cornerOrder + 3), std::vector<int32_t>(b.cornerOrder, b.cornerOrder + 3));
    // Per-span patches take their own steps again rather than the stored sample counts; the
    // geometry node sets its counts after the read.
    EXPECT_EQ(5, a.SamplesU());
    EXPECT_EQ(3, b.SamplesU());
    ASSERT_EQ(a.controlPoints.size(), b.controlPoints.size());
    for (std::size_t i = 0; i < a.controlPoints.size(); ++i)
        EXPECT_EQ(a.controlPoints[i].z, b.controlPoints[i].z);
    EXPECT_NEAR(geom.GetRadius(), copy->GetRadius(), 1e-6);

    CMemFileSZ cut;
    geom.WriteToStream(&cut);
    // The last five bytes are left off. The read must fail and must not keep the patches it had
    // already taken in.
    CMemFileSZ shorter(cut.GetData(), cut.GetSize() - 5);
    CNurbsGeom refused(nullptr);
    SceneReadContext scene;
    scene.sceneVersion = 3.0f;
    EXPECT_FALSE(refused.ReadFromStream(&shorter, scene));
    EXPECT_TRUE(refused.patches.empty());
}

// SetScale takes the old scale out and puts the new one in, so each axis is multiplied by new /
// old about the centre. The stored y is 1 in all rows, while x and z carry the value under test,
// and each row must end in the same result.
TEST(NurbsGeomTest, ScaleMovesTheProjectedPointsAboutTheCentreWhateverScaleWasStored)
{
    struct Row {
        const char* name;
        float stored;
    };
    // Zero, below zero or not a number cannot have been applied: x and z count as unscaled.
    const Row rows[] = {
        {"one", 1.0f},
        {"zero", 0.0f},
        {"negative", -2.0f},
        {"not a number", std::nanf("")},
        {"infinite", INFINITY},
        {"so small the factor overflows", 1e-42f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Over [0, 2] x [0, 2]; point 1, (0, 2/3, 0), carries weight 2.
        NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 2);
        // All four floats are doubled, so the point is stored as (0, 4/3, 0, 2) and still projects
        // to (0, 2/3, 0).
        for (int k = 0; k < 4; ++k)
            patch.points[4 + static_cast<std::size_t>(k)] *= 2.0f;
        CNurbsGeom geom(nullptr);
        ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {patch})));
        geom.scale = {row.stored, 1.0f, row.stored};
        const float radius = geom.SetScale({2, 2, 2}, nullptr);
        CVect3D scale;
        geom.GetScale(scale);
        EXPECT_FLOAT_EQ(2.0f, scale.x);
        // Doubled about the centre (1, 1, 0).
        const CVect4D& corner = geom.patches[0]->controlPoints[0];
        // The corner is at 0 and the centre at 1, so it moves to 1 + 2 * (0 - 1) = -1 on both
        // axes.
        EXPECT_FLOAT_EQ(-1.0f, corner.x);
        EXPECT_FLOAT_EQ(-1.0f, corner.y);
        EXPECT_FLOAT_EQ(0.0f, corner.z);
        EXPECT_FLOAT_EQ(1.0f, corner.w);
        const CVect4D& weighted = geom.patches[0]->controlPoints[1];
        // Scaling works on the projected point: x goes from 0 to -1 and y from 2/3 to 1/3.
        // Multiplied by the unchanged weight 2 they are stored as -2 and 2/3. Scaling the stored
        // values directly would move a weighted point to the wrong place.
        EXPECT_FLOAT_EQ(-2.0f, weighted.x);
        EXPECT_NEAR(2.0f / 3.0f, weighted.y, 1e-6f);
        EXPECT_FLOAT_EQ(2.0f, weighted.w);
        // The scaled square runs from -1 to 3 on x and y, so its half sizes are 2 and 2 and the
        // radius is the square root of 8.
        EXPECT_NEAR(std::sqrt(8.0f), radius, 1e-5f);
        // The vertices follow the moved control points only after this call.
        geom.TessellatePending();
        const float* first = geom.patches[0]->section->GetVertex(0)->position;
        EXPECT_FLOAT_EQ(-1.0f, first[0]);
        EXPECT_FLOAT_EQ(-1.0f, first[1]);
    }
}

TEST(NurbsGeomTest, BoundsHoldTheSurfaceOfWeightedPoints)
{
    // Over x in [6, 10] at weight 0.5: the stored x are 3 .. 5, so a box over them would lie
    // wholly beside the surface and a view of the surface alone would cull it.
    NrbPatch patch = MakeFlatPatch(4, 4, 6, 0, 4, 1.0f);
    // The weight is halved with the coordinates, so the projected points stay where they were and
    // the surface still runs from x = 6 to x = 10 at z = 1.
    for (std::size_t i = 0; i < patch.points.size(); ++i)
        patch.points[i] *= 0.5f;
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {patch})));
    // The box is taken over the projected points: centre 8 and half size 2, where the stored x
    // would give 4 and 1.
    EXPECT_FLOAT_EQ(8.0f, geom.center.x);
    EXPECT_FLOAT_EQ(2.0f, geom.halfSize.x);
    EXPECT_FLOAT_EQ(1.0f, geom.center.z);
    geom.TessellatePending();
    const CPolySection& section = *geom.patches[0]->section;
    // A surface with positive weights stays within the hull of its projected points, so each
    // vertex must lie in the box up to rounding.
    for (int k = 0; k < section.vertexCount; ++k) {
        const float* p = section.GetVertex(k)->position;
        EXPECT_LE(std::fabs(p[0] - geom.center.x), geom.halfSize.x + 1e-5f) << "vertex " << k;
        EXPECT_LE(std::fabs(p[1] - geom.center.y), geom.halfSize.y + 1e-5f) << "vertex " << k;
    }
}

// Positions are stored without the geometry they belong to, so they can go only into patches with
// the same number of points each way. The second geometry has the same 4 x 4 shape but another
// place and size, and it takes over those of the first.
TEST(NurbsGeomTest, PositionsNeedTheSameShape)
{
    CNurbsGeom geom(nullptr);
    ASSERT_TRUE(Load(geom, MakeNrb(2.5f, {MakeFlatPatch(4, 4, 0, 0, 1)})));
    CMemFileSZ stored;
    ArchiveStreams out(nullptr, &stored);
    geom.WritePositions(out);

    CNurbsGeom other(nullptr);
    ASSERT_TRUE(Load(other, MakeNrb(2.5f, {MakeFlatPatch(4, 4, 5, 5, 3)})));
    // Writing left the stream at its end, so it has to go back to the start before each read.
    stored.SeekToBegin();
    ArchiveStreams in(&stored, nullptr);
    ASSERT_TRUE(other.ReadPositions(in));
    other.TessellatePending();
    // Centre 0.5 belongs to the stored unit patch. This geometry itself lay over x from 5 to 8, so
    // the bounds have followed the points.
    EXPECT_NEAR(0.5f, other.GetCenterByValue().x, 1e-6);
    // With 2 x 2 samples vertex 3 is the last of the second row, at the far end of u, which is x =
    // 1 on the unit patch.
    EXPECT_EQ(1.0f, other.patches[0]->section->GetVertex(3)->position[0]);

    CNurbsGeom larger(nullptr);
    ASSERT_TRUE(Load(larger, MakeNrb(2.5f, {MakeFlatPatch(5, 4, 0, 0, 1)})));
    stored.SeekToBegin();
    ArchiveStreams again(&stored, nullptr);
    // Five by four points against the sixteen that were stored: the read is refused.
    EXPECT_FALSE(larger.ReadPositions(again));
}

} // namespace
