// The package read gives the application a turn at each of its records on the main thread, so
// that a close request is answered even in a package of millions of tiny records: attaching
// meshes and sections (and ordering a mesh's sections for drawing), passing texture blocks and
// mask pairs, writing extra files, and the mesh and section records when they are read there.
#include "QZMExport.h"
#include "QZMPrefetch.h"

#include "EmptyMeshes.h"

#include "GenTextureInfo.h"
#include "GenTextureManager.h"
#include "GeomMash.h"
#include "MRootNode.h"
#include "MUniverse.h"
#include "MatTable.h"
#include "OglTextureInfo.h"
#include "PolySection.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"

#include "AllocationProbe.h"
#include "BusyTurnCounter.h"
#include "MvrFixtures.h"
#include "QzmPackageWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kRecords = 200;

std::string Numbered(const char* stem, int i) { return stem + std::to_string(i); }

// Every value from 0 to n - 1 was seen at a turn: a turn came before each of n records.
::testing::AssertionResult TurnBeforeEach(const std::set<std::size_t>& seen, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (!seen.count(i))
            return ::testing::AssertionFailure() << "no turn with " << i << " of " << n << " done";
    return ::testing::AssertionSuccess();
}

// A turn came with each of the byte counts left at which a record starts.
::testing::AssertionResult TurnAtEach(const std::set<std::size_t>& left, const std::vector<std::size_t>& starts)
{
    std::size_t missed = 0;
    for (std::size_t start : starts)
        missed += left.count(start) ? 0 : 1;
    if (missed == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << missed << " of " << starts.size() << " records came without a turn";
}

qzm::Mesh MeshOfSections(std::vector<qzm::Section> sections)
{
    qzm::Mesh mesh;
    mesh.table.entries.clear();
    mesh.sections = std::move(sections);
    return mesh;
}

// What a turn sees of the read's progress.
struct Loaded {
    CMNode* group;
    CGenTextureManager* textures;
    std::string unpackFolder;
};

std::size_t FilesIn(const std::string& folder)
{
    std::error_code error;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++n;
    return n;
}

// The meshes attached under group: nodes, and meshes without sections still held as records.
std::size_t MeshesUnder(const CMNode* group)
{
    std::size_t n = 0;
    for (CMNode* child : group->GetChildren()) {
        const auto* records = dynamic_cast<const CMEmptyMeshes*>(child);
        n += records ? records->Waiting() : 1;
    }
    return n;
}

struct PackageCase {
    const char* name;
    std::function<qzm::Package()> make;
    // How many records the read has passed, as a turn sees it.
    std::function<std::size_t(const Loaded&)> progress;
};

class PackageReadTurnsTest : public UniverseTestBase {};

TEST_F(PackageReadTurnsTest, EachRecordOfAReadAheadPackageGivesATurn)
{
    const PackageCase cases[] = {
        {"empty meshes",
         [] {
             qzm::Package p;
             for (int i = 0; i < kRecords; ++i) {
                 p.meshes.push_back(MeshOfSections({}));
                 p.meshes.back().name = Numbered("M", i);
             }
             return p;
         },
         [](const Loaded& l) { return MeshesUnder(l.group); }},
        {"empty sections naming textures",
         [] {
             std::vector<qzm::Section> sections(kRecords);
             for (int i = 0; i < kRecords; ++i)
                 sections[static_cast<std::size_t>(i)].colourTexture = Numbered("t", i) + ".png";
             qzm::Package p;
             p.meshes = {MeshOfSections(std::move(sections))};
             return p;
         },
         [](const Loaded& l) { return l.textures->Textures().size(); }},
        {"texture blocks nothing uses",
         [] {
             qzm::Package p;
             for (int i = 0; i < kRecords; ++i)
                 p.textures.push_back({Numbered("b", i) + ".png", 1, 0, 1, 0, qzm::Bytes(3, 7)});
             return p;
         },
         [](const Loaded& l) { return FilesIn(l.unpackFolder); }},
        {"mask pairs",
         [] {
             // Each texture masks the next.
             std::vector<qzm::Section> sections(kRecords + 1);
             for (int i = 0; i <= kRecords; ++i)
                 sections[static_cast<std::size_t>(i)].colourTexture = Numbered("t", i) + ".png";
             qzm::Package p;
             p.meshes = {MeshOfSections(std::move(sections))};
             for (int i = 0; i < kRecords; ++i)
                 p.pairs.emplace_back(Numbered("t", i) + ".png", Numbered("t", i + 1) + ".png");
             return p;
         },
         [](const Loaded& l) {
             std::size_t masked = 0;
             for (const auto& entry : l.textures->Textures())
                 masked += entry->GetMaskTexture() ? 1 : 0;
             return masked;
         }},
        {"empty extra files",
         [] {
             qzm::Package p;
             for (int i = 0; i < kRecords; ++i)
                 p.extras.push_back({Numbered("e", i) + ".bin", {}});
             return p;
         },
         [](const Loaded& l) { return FilesIn(l.unpackFolder); }},
    };
    for (const PackageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".qzm");
        ASSERT_TRUE(WriteFileBytes(path, qzm::Compress(c.make().Stream())));
        FrameDevice* device = nullptr;
        std::unique_ptr<CMUniverse> universe = MakeUniverse(&device);
        // Texture records without GL, so that sections and mask pairs find their textures.
        device->textureFactory = [](CGenTextureInfoTarget* owner, CMUniverse* u) {
            return std::make_shared<OglTextureInfo>(nullptr, owner, u);
        };
        ASSERT_NE(nullptr, universe->GetTextureManager());
        auto root = std::make_unique<CMRootNode>(universe.get());
        auto* group = new CMNode();
        root->AddChild(group);
        CQZMExport reader;
        const std::string folder = dir.File(std::string(c.name) + "-unpacked/");
        reader.unpackFolder = utf2WideForTest(folder);
        const Loaded loaded{group, universe->GetTextureManager(), folder};

        BusyTurnCounter app;
        std::set<std::size_t> seen;
        app.onTurn = [&] { seen.insert(c.progress(loaded)); };
        CQZMPrefetch prefetch(utf2WideForTest(path), reader.maxUnpackedBytes);
        ASSERT_TRUE(reader.LoadPrefetched(prefetch, group, MakeReadContext(universe.get(), kSceneVersionAfterOpen)))
            << reader.GetFailureReason();
        ASSERT_EQ(static_cast<std::size_t>(kRecords), c.progress(loaded)) << "the records were not all read";
        EXPECT_TRUE(TurnBeforeEach(seen, kRecords));
        EXPECT_FALSE(app.offMainThread);
        root.reset();
    }
}

// A mesh record read on the main thread (as it is when the read ahead was for another scene
// version): a turn before each section, and before each entry of a section's lists. The
// stream's position at each turn tells which record came next.
TEST_F(PackageReadTurnsTest, EachRecordOfAMeshReadOnTheMainThreadGivesATurn)
{
    qzm::Section withShared;
    withShared.vertices.resize(1);
    for (int i = 0; i < kRecords; ++i)
        withShared.sharedVertices.push_back({0, {}});
    struct MeshCase {
        const char* name;
        std::vector<qzm::Section> sections;
        // Where the records start, counted from the end of the mesh record.
        std::function<std::vector<std::size_t>(const qzm::Bytes& record)> starts;
    };
    const auto sectionBytes = [](const qzm::Section& s) {
        qzm::Writer w;
        s.Write(w);
        return w.Data().size();
    };
    const MeshCase cases[] = {
        {"empty sections", std::vector<qzm::Section>(kRecords),
         [&](const qzm::Bytes&) {
             const std::size_t each = sectionBytes(qzm::Section());
             std::vector<std::size_t> starts;
             for (int i = 0; i < kRecords; ++i)
                 starts.push_back(static_cast<std::size_t>(kRecords - i) * each);
             return starts;
         }},
        {"shared-vertex entries", {withShared},
         [&](const qzm::Bytes&) {
             // Eight bytes an entry; after them the hidden triangles, marks, tag and properties.
             constexpr std::size_t kAfterEntries = 4 + 1 + 1 + 4 + 4 + 4 + 1 + 4;
             std::vector<std::size_t> starts;
             for (int i = 0; i < kRecords; ++i)
                 starts.push_back(kAfterEntries + static_cast<std::size_t>(kRecords - i) * 8);
             return starts;
         }},
    };
    for (const MeshCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The record without its table, as the mesh reads it.
        qzm::Mesh mesh = MeshOfSections(c.sections);
        qzm::Writer whole;
        mesh.Write(whole, 7);
        qzm::Writer table;
        mesh.table.Write(table);
        const qzm::Bytes record(whole.Data().begin() + static_cast<std::ptrdiff_t>(table.Data().size()),
                                whole.Data().end());
        CMemFileSZ input(record.data(), record.size());
        ArchiveStreams archive(&input, nullptr);
        std::unique_ptr<CMUniverse> universe = MakeUniverse();
        SceneReadContext context;
        context.sceneVersion = kSceneVersionAfterOpen;
        CGeomMash read(universe.get(), CGeomMash::Unlisted{});

        BusyTurnCounter app;
        std::set<std::size_t> left;
        app.onTurn = [&] { left.insert(static_cast<std::size_t>(input.BytesLeft())); };
        ASSERT_TRUE(read.Read(archive, false, context));
        ASSERT_EQ(c.sections.size(), read.sections.size());
        EXPECT_TRUE(TurnAtEach(left, c.starts(record)));
    }
}

// Read on the main thread without a read ahead, empty meshes give their turns before any of
// them is attached.
TEST_F(PackageReadTurnsTest, EmptyMeshesReadOnTheMainThreadGiveTurns)
{
    qzm::Package package;
    for (int i = 0; i < kRecords; ++i) {
        package.meshes.push_back(MeshOfSections({}));
        package.meshes.back().name = Numbered("M", i);
    }
    const qzm::Bytes packed = qzm::Compress(package.Stream());
    std::unique_ptr<CMUniverse> universe = MakeUniverse();
    auto root = std::make_unique<CMRootNode>(universe.get());
    auto* group = new CMNode();
    root->AddChild(group);
    CQZMExport reader;
    reader.unpackFolder = utf2WideForTest(dir.File("unpacked/"));

    BusyTurnCounter app;
    int beforeAttach = 0;
    app.onTurn = [&] { beforeAttach += MeshesUnder(group) == 0 ? 1 : 0; };
    ASSERT_TRUE(reader.LoadBuffer(packed.data(), static_cast<int>(packed.size()), group,
                                  MakeReadContext(universe.get(), kSceneVersionAfterOpen)))
        << reader.GetFailureReason();
    ASSERT_EQ(static_cast<std::size_t>(kRecords), MeshesUnder(group));
    EXPECT_GE(beforeAttach, kRecords);
    root.reset();
}

} // namespace

namespace {

// A mesh of more sections than one sorting run, given its table as the package's attach gives
// it: turns all through, and the sections in draw order as one sort would leave them.
TEST(MeshOfManySectionsTest, TakingItsTableGivesTurnsAndSortsTheSections)
{
    constexpr int kSections = 3 * 65536 + 5;
    CGeomMash mesh(nullptr, CGeomMash::Unlisted{});
    mesh.autoTransparency = 1;
    for (int i = 0; i < kSections; ++i) {
        auto* section = new CPolySection();
        // A permutation of 0 .. kSections - 1, so that every run is out of order.
        section->drawOrder = static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % kSections);
        mesh.sections.push_back(section);
    }
    BusyTurnCounter app;
    mesh.SetMaterialTable(std::make_shared<CMatTable>(nullptr));
    EXPECT_GE(app.turns, kSections);
    ASSERT_EQ(static_cast<std::size_t>(kSections), mesh.sections.size());
    int outOfOrder = 0;
    for (int i = 0; i < kSections; ++i)
        outOfOrder += mesh.sections[static_cast<std::size_t>(i)]->drawOrder == i ? 0 : 1;
    EXPECT_EQ(0, outOfOrder);
}

// The sort's own memory, on top of the sections: none when they are already in order, a few
// bytes a section when not (a keyed pair with its merge buffer took 72).
TEST(MeshOfManySectionsTest, SortingTheSectionsTakesLittleBesideThem)
{
    constexpr int kSections = 2 * 65536 + 3;
    for (const bool shuffled : {false, true}) {
        SCOPED_TRACE(shuffled ? "out of order" : "in order");
        CGeomMash mesh(nullptr, CGeomMash::Unlisted{});
        mesh.autoTransparency = 1;
        for (int i = 0; i < kSections; ++i) {
            auto* section = new CPolySection();
            section->drawOrder = shuffled ? static_cast<int32_t>((static_cast<int64_t>(i) * 7919) % kSections) : i / 5;
            mesh.sections.push_back(section);
        }
        AllocationProbe probe;
        mesh.SetMaterialTable(std::make_shared<CMatTable>(nullptr));
        const double perSection = static_cast<double>(probe.Peak()) / kSections;
        EXPECT_LE(perSection, shuffled ? 60.0 : 1.0);
        for (int i = 1; i < kSections; ++i)
            ASSERT_LE(mesh.sections[static_cast<std::size_t>(i) - 1]->drawOrder,
                      mesh.sections[static_cast<std::size_t>(i)]->drawOrder);
    }
}

} // namespace
