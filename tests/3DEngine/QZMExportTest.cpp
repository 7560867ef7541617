/*
 * Drives CQZMExport with packages built in memory: each is described as a qzm::Package, turned
 * into a stream, compressed and loaded from a buffer, a file or a read-ahead. The results are read
 * back from the scene nodes, the texture manager, the unpack folder, the message requests and the
 * reader's failure reason. Tests that loop over versions or rows call TearDown and SetUp
 * themselves when a row needs a fresh scene, but the reader object lives through that and keeps
 * its header fields. Unpacked files stay on disk until the process ends, so tests that look for
 * files often switch to another folder per row. Limits on files, memory and address space are set
 * low, some in child processes, to reach the failure paths.
 */
#include "QZMExport.h"
#include "IOUtils.h"

#include "AddressSpaceLimit.h"
#include "AllocationProbe.h"
#include "LogCapture.h"
#include "MvrFixtures.h"
#include "QzmPackageWriter.h"

#include "GenTextureManager.h"
#include "GeomMash.h"
#include "LoadMessages.h"
#include "MGeometry.h"
#include "MImage.h"
#include "MRootNode.h"
#include "MatTable.h"
#include "PolySection.h"
#include "QZMPrefetch.h"

#include "OglTextureInfo.h"

#include "QzAddressSpace.h"
#include "QzFolderFile.h"
#include "QzUnicode.h"
#include "TestTimeScale.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;

// Texture records without GL, so that packages can bind and read back their images.
class TextureDevice : public FrameDevice {
public:
    // A shared record per texture is enough for the loader to bind names, paths, masks and roles,
    // which is what these tests look at.
    std::shared_ptr<OglTextureInfo> CreateTexture(CGenTextureInfoTarget* owner, CMUniverse* universe) override
    {
        return std::make_shared<OglTextureInfo>(nullptr, owner, universe);
    }
};

// A file that cannot be opened gives the same empty result as an empty file, so a test for an
// empty file must also ask whether it exists.
qzm::Bytes ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return qzm::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A triangle from y - 1 to y + 1 that names one colour texture. The texture becomes known to the
// scene through such a section; a texture block alone does not register it.
qzm::Section Triangle(const std::string& texture, int32_t id, float y = 0.0f)
{
    qzm::Section s;
    s.vertices = {{{-1, y - 1, 0}, {0, 0, -1}, {0, 0}}, {{1, y - 1, 0}, {0, 0, -1}, {1, 0}}, {{0, y + 1, 0}, {0, 0, -1}, {0.5f, 1}}};
    s.indices = {0, 1, 2};
    s.colourTexture = texture;
    s.id = id;
    return s;
}

// Every block a package of this version can carry.
qzm::Package FullPackage(int32_t version)
{
    qzm::Mesh mesh;
    mesh.name = "Body";
    mesh.table.name = "Table";
    // Zero is the opposite of what old versions assume, so a loader that reads the byte can be
    // told from one that uses its default.
    mesh.autoTransparency = 0;
    mesh.sections = {Triangle("shirt.bmp", 1), Triangle("shirt_mask.bmp", 2)};
    // The key a section refers to differs from the name of the table stored under it, so a test
    // can see which of the two was used.
    mesh.sections[0].materialTableName = "SecT";
    qzm::Table sectionTable;
    sectionTable.name = "SecTable";
    sectionTable.version = 1;
    mesh.sectionTables = {{"SecT", sectionTable}};

    qzm::Package p;
    p.version = version;
    p.meshes = {mesh};
    qzm::Texture shirt{"shirt.bmp", 0, 0, 1, 0, qzm::SolidBmp(2, 2, {10, 20, 30, 255})};
    qzm::Texture mask{"shirt_mask.bmp", 0, 0, 1, 0, qzm::SolidBmp(2, 2, {200, 200, 200, 255})};
    p.textures = {shirt, mask};
    p.pairs = {{"shirt.bmp", "shirt_mask.bmp"}};
    p.logoPresent = true;
    p.keepTopLeft = true;
    // Twice as tall as wide, so a load that fits the logo changes the back mesh's scale.
    p.logo = {"logo.bmp", qzm::SolidBmp(2, 4, {0, 0, 255, 255})};
    // The zero bytes and the 255 would be lost or changed if the contents were handled as text.
    p.extras = {{"notes.bin", {0, 1, 2, 0, 255}}};
    return p;
}

// Holds a universe, a small scene with the node names the loader looks up, and one reader. Tests
// describe a package, call Load, and then inspect the scene and the folder named by unpack.
class QZMExportTest : public UniverseTestBase {
protected:
    // Builds PolysGroup as the target for meshes and a Logo group with four corners, one front
    // face and four back faces. The faces are siblings of the corners, not their children, so each
    // node's shown state can be checked separately.
    void SetUp() override
    {
        UniverseTestBase::SetUp();
        InitImageLibrary();
        universe = std::make_unique<CMUniverse>();
        universe->AdoptDevice(std::make_unique<TextureDevice>());
        root = std::make_unique<CMRootNode>(universe.get());
        group = Add(root.get(), new CMNode(), L"PolysGroup");
        CMNode* logo = Add(root.get(), new CMNode(), L"Logo");
        for (const wchar_t* corner : {L"TopLeft", L"TopRight", L"BottomLeft", L"BottomRight"})
            Add(logo, new CMNode(), corner);
        for (const wchar_t* face : {L"TopLeft_F", L"TopLeft_B", L"TopRight_B", L"BottomLeft_B", L"BottomRight_B"})
            Add(logo, new CMGeometry(), face);
        // The test keeps its own reference to the mesh of one back face, so that the scale set by
        // the logo fitting can be read directly.
        backLogoMesh = std::make_shared<CGeomMash>(universe.get());
        static_cast<CMGeometry*>(universe->FindNode(L"TopLeft_B"))->SetGeometry(backLogoMesh);
        unpack = dir.File("unpack/");
        reader.unpackFolder = utf2Wide(unpack);
        reader.downloadLocation = L"https://example.com/get";
    }
    // Nodes go first, then the meshes held by the reader and the test, and the universe they were
    // all created with goes last. Also called in the middle of tests, followed by SetUp, to start
    // a row afresh.
    void TearDown() override
    {
        root.reset();
        reader.meshes.clear();
        backLogoMesh.reset();
        universe.reset();
        UniverseTestBase::TearDown();
    }

    // Gives a row a folder without files from earlier rows, which would otherwise make a missing
    // write look like a successful one. The name must end in a slash, since tests append file
    // names to it directly.
    void UseUnpackFolder(const std::string& name)
    {
        unpack = dir.File(name);
        reader.unpackFolder = utf2Wide(unpack);
    }
    CMNode* Add(CMNode* parent, CMNode* child, const wchar_t* name)
    {
        parent->AddChild(child);
        child->SetName(name);
        return child;
    }
    // As after the environment was opened: mesh records carry their extra byte.
    SceneReadContext Scene() { return MakeReadContext(universe.get(), kSceneVersionAfterOpen); }
    bool Load(const qzm::Package& package) { return LoadStream(package.Stream()); }
    // Compresses the stream as it stands, so a stream that was cut or altered still arrives in a
    // valid container and the package reader itself has to notice.
    bool LoadStream(const qzm::Bytes& stream)
    {
        const qzm::Bytes packed = qzm::Compress(stream);
        if (!viaPrefetch)
            return reader.LoadBuffer(packed.data(), static_cast<int>(packed.size()), group, Scene());
        // As the viewer opens the package named at its start: the mesh records are read on
        // the prefetch thread.
        const std::string path = dir.File("prefetched.qzm");
        EXPECT_TRUE(WriteFileBytes(path, packed));
        CQZMPrefetch prefetch(utf2Wide(path), reader.maxUnpackedBytes);
        // Waiting here makes sure the records were finished on the thread before they are checked.
        prefetch.Wait();
        // Without this a load that fell back to reading the records itself would pass unnoticed.
        // It also means that viaPrefetch suits only packages whose mesh records are whole.
        EXPECT_TRUE(prefetch.GetMeshRecords() && prefetch.GetMeshRecords()->complete);
        return reader.LoadPrefetched(prefetch, group, Scene());
    }
    std::shared_ptr<CGenTextureInfo> Texture(const wchar_t* name)
    {
        // Gives null when no section has made the name known; several tests rely on that to check
        // that nothing was registered.
        return universe->GetTextureManager()->FindTexture(name);
    }
    // Reads the node's own flag, not whether its parents are visible: a child of a hidden group
    // can still answer true. The node must exist.
    bool Shown(const wchar_t* name) { return universe->FindNode(name)->GetShown() > 0; }
    // Counts the message boxes among the desktop requests collected so far, so a test that loads
    // repeatedly clears requests first or expects the running total.
    int MessageBoxes() const
    {
        int n = 0;
        for (const qz::DesktopRequest& r : requests)
            n += r.kind == qz::DesktopRequest::Kind::MessageBox;
        return n;
    }

    // In a child process: loads the package while no file may grow past limit, as on a full
    // disk, and answers 0 when the files cut part way are gone, each said once with its
    // reason, and the rest was written.
    int LoadWithFileSizeLimit(const qzm::Package& package, rlim_t limit)
    {
        // Growing a file past the limit raises this signal, which ends the process by default.
        // Ignored, the write fails with EFBIG instead, and the loader gets an error to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit size;
        // Both the soft and the hard limit are lowered, and an unprivileged process cannot raise
        // the hard one again. That is why this runs in a child.
        size.rlim_cur = size.rlim_max = limit;
        if (::setrlimit(RLIMIT_FSIZE, &size) != 0)
            return 2;
        LogCapture log;
        if (!Load(package))
            return 3;
        // The two files larger than the limit must not be left behind as fragments.
        for (const char* name : {"shirt.bmp", "big.bin"}) {
            if (fs::exists(unpack + name))
                return 4;
        }
        // Expects the package's second extra file to be notes.bin; it follows the one that fails
        // and shows that reading went on at the right place.
        if (ReadWholeFile(unpack + "notes.bin") != package.extras[1].bytes || !fs::exists(unpack + "logo.bmp"))
            return 5;
        // The texture exists but has no file, since its image was not written whole.
        if (Texture(L"shirt.bmp")->GetFilePath() != L"")
            return 6;
        // The log lines are expected to carry the system's own text for the error.
        const std::string reason = std::strerror(EFBIG);
        const std::vector<std::string> lines = log.Messages();
        // Counts the lines that hold both the file's full path and the given text. An empty text
        // is found in every line, so it counts the mentions of the path alone.
        const auto names = [&](const std::string& name, const std::string& also) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(unpack + name) != std::string::npos && line.find(also) != std::string::npos;
            });
        };
        if (names("shirt.bmp", reason) != 1 || names("big.bin", reason) != 1 || names("notes.bin", "") != 0) {
            // The child's output is the one place where the unexpected lines can still be seen.
            for (const std::string& line : lines)
                std::fprintf(stderr, "%s\n", line.c_str());
            return 7;
        }
        return 0;
    }

    std::unique_ptr<CMUniverse> universe;
    std::unique_ptr<CMRootNode> root;
    // Owned by the tree under root, so it changes with each SetUp and must not be kept across a
    // TearDown.
    CMNode* group = nullptr;
    std::shared_ptr<CGeomMash> backLogoMesh;
    // Survives TearDown and SetUp inside a test. Only its meshes are cleared there, so flags read
    // from one package stay until another package sets them.
    CQZMExport reader;
    std::string unpack;
    // When true, Load and LoadStream go through a file and CQZMPrefetch instead of LoadBuffer.
    bool viaPrefetch = false;
};

// Loads the same contents in each version from 3 to 11 and checks which parts arrive: the mask
// pair from 4, the logo, flags and extra files from 5, section tables from 9, and the sRGB mark
// only below 10.
TEST_F(QZMExportTest, FieldsEachVersionReads)
{
    for (int run = 0; run < 18; ++run) {
        // Two runs per version: runs 0 and 1 are version 3, runs 16 and 17 version 11. The odd run
        // of each pair reads the mesh records ahead.
        const int32_t version = 3 + run / 2;
        const bool prefetched = run % 2 == 1;
        SCOPED_TRACE("version " + std::to_string(version) + (prefetched ? ", records read ahead" : ""));
        TearDown();
        SetUp();
        viaPrefetch = prefetched;
        UseUnpackFolder("unpack" + std::to_string(run) + "/");
        const qzm::Package package = FullPackage(version);
        ASSERT_TRUE(Load(package));

        ASSERT_EQ(group->GetChildren().size(), 1u);
        auto* node = dynamic_cast<CMGeometry*>(group->GetChildren()[0]);
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->GetName(), L"Body");
        ASSERT_EQ(reader.meshes.size(), 1u);
        const std::shared_ptr<CGeomMash>& mesh = reader.meshes[0];
        EXPECT_EQ(node->GetGeometry(), mesh);
        EXPECT_EQ(universe->FindNode(L"Body"), node);

        // Up to 6 the flag is on; 7 has no byte and turns it off; from 8 the byte (0) counts.
        EXPECT_EQ(mesh->autoTransparency != 0, version < 7);
        ASSERT_NE(mesh->materialTable, nullptr);
        EXPECT_STREQ(mesh->materialTable->GetName(), L"Table");
        EXPECT_EQ(mesh->materialTable->GetEntryCount(), 1);
        // The cache is keyed by the lower-case name, although the table keeps its own spelling.
        EXPECT_EQ(universe->materialManager.Cache().count(L"table"), 1u);

        ASSERT_EQ(mesh->sections.size(), 2u);
        const std::shared_ptr<CMatTable> sectionTable = mesh->sections[0]->materialTable;
        if (version >= 9) {
            ASSERT_NE(sectionTable, nullptr);
            EXPECT_STREQ(sectionTable->GetName(), L"SecTable");
            // Section tables stay out of the cache.
            EXPECT_EQ(universe->materialManager.Cache().count(L"sectable"), 0u);
        } else {
            EXPECT_EQ(sectionTable, nullptr);
        }

        const std::shared_ptr<CGenTextureInfo> shirt = Texture(L"shirt.bmp");
        const std::shared_ptr<CGenTextureInfo> mask = Texture(L"shirt_mask.bmp");
        ASSERT_NE(shirt, nullptr);
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(shirt->GetResolvedPath(), utf2Wide(unpack + "shirt.bmp"));
        EXPECT_EQ(ReadWholeFile(unpack + "shirt.bmp"), package.textures[0].image);
        EXPECT_EQ(shirt->IsSRGB(), version < 10);
        EXPECT_TRUE(universe->GetTextureManager()->GetLoadAtOnce());
        EXPECT_EQ(shirt->GetMaskTexture() == mask, version >= 4);
        EXPECT_EQ(shirt->GetRole() == CGenTextureInfo::kRoleColourWithMask, version >= 4);

        EXPECT_EQ(Shown(L"Logo"), version >= 5);
        EXPECT_EQ(fs::exists(unpack + "logo.bmp"), version >= 5);
        // Below version 5 the file is missing, which reads as empty and so differs from the five
        // stored bytes.
        EXPECT_EQ(ReadWholeFile(unpack + "notes.bin") == package.extras[0].bytes, version >= 5);
        if (version >= 5) {
            EXPECT_TRUE(reader.logoPresent);
            EXPECT_TRUE(reader.keepTopLeft);
            EXPECT_FALSE(reader.keepTopRight);
        }
    }
}

// Version 4 has no header flags in its stream, so the values set here must survive the load. The
// logo group is hidden all the same, although logoPresent stays true.
TEST_F(QZMExportTest, OldPackageLeavesTheHeaderFlagsAsTheyWere)
{
    reader.keepBackLogos = true;
    reader.logoPresent = true;
    ASSERT_TRUE(Load(FullPackage(4)));
    EXPECT_TRUE(reader.keepBackLogos);
    EXPECT_TRUE(reader.logoPresent);
    // Only the group is hidden; its corners keep their own state.
    EXPECT_FALSE(Shown(L"Logo"));
    EXPECT_TRUE(Shown(L"TopLeft_B"));
}

// No section names ghost.bmp, so it gets a file but no texture. Placed first, it also shows that
// its image was passed over by the right length: a wrong one would garble the shirt that follows.
TEST_F(QZMExportTest, AnUnknownTextureIsWrittenAndSkippedAndTheNextReadsCorrectly)
{
    qzm::Package package = FullPackage(11);
    const qzm::Texture ghost{"ghost.bmp", 1, 1, 0, 7, qzm::SolidBmp(1, 1, {1, 2, 3, 4})};
    package.textures.insert(package.textures.begin(), ghost);
    ASSERT_TRUE(Load(package));
    EXPECT_EQ(Texture(L"ghost.bmp"), nullptr);
    EXPECT_EQ(ReadWholeFile(unpack + "ghost.bmp"), ghost.image);
    EXPECT_EQ(Texture(L"shirt.bmp")->GetResolvedPath(), utf2Wide(unpack + "shirt.bmp"));
    EXPECT_EQ(ReadWholeFile(unpack + "shirt.bmp"), package.textures[1].image);
}

TEST_F(QZMExportTest, SectionTablesByExactKeyAndTheLastOfEqualKeys)
{
    qzm::Package package = FullPackage(9);
    qzm::Mesh& mesh = package.meshes[0];
    // Differs from the stored key only in the case of its first letter.
    mesh.sections[1].materialTableName = "secT";
    qzm::Table first;
    first.name = "First";
    qzm::Table second;
    second.name = "Second";
    mesh.sectionTables = {{"SecT", first}, {"SecT", second}};
    ASSERT_TRUE(Load(package));
    const std::shared_ptr<CGeomMash>& read = reader.meshes.at(0);
    ASSERT_NE(read->sections[0]->materialTable, nullptr);
    EXPECT_STREQ(read->sections[0]->materialTable->GetName(), L"Second");
    // Another case is another key: that section is left without a table.
    EXPECT_EQ(read->sections[1]->materialTable, nullptr);
}

// Guards against building an object for each stored table before knowing whether a section wants
// it. Two packages of equal stream size are loaded, one with the unused tables and one with a
// plain file in their place, and their total allocations are compared.
TEST_F(QZMExportTest, SectionTablesNoSectionNamesCostNoMemory)
{
    // 17,000 empty tables under keys no section names, 13 bytes each: what the load
    // allocates (frees not subtracted) stays within twice their bytes of what it allocates
    // for the same package with a file of their size in their place, far below a table and
    // a map node each; the named table still arrives.
    auto loadAllocating = [this](const qzm::Package& package, std::size_t& allocated) {
        // Counts from here to the call of Total, so building and freeing the package itself is not
        // included, but compressing it is, for both packages alike.
        AllocationProbe probe;
        const bool ok = Load(package);
        allocated = probe.Total();
        return ok;
    };
    qzm::Package plain = FullPackage(9);
    qzm::Table named;
    named.name = "Named";
    plain.meshes[0].sectionTables = {{"SecT", named}};
    qzm::Package padded = plain;
    qzm::Table empty;
    empty.name = "";
    empty.entries.clear();
    for (int i = 0; i < 17000; ++i) {
        // Three letters count in base 26, which gives 17,576 different keys, so 17,000 need no
        // repeats. None can equal the four-letter SecT.
        const std::string key{char('a' + i % 26), char('a' + i / 26 % 26), char('a' + i / 676)};
        padded.meshes[0].sectionTables.emplace_back(key, empty);
    }
    // At 13 bytes a table this is 221,000 bytes, which allows the padded load 442,000 more than
    // the plain one.
    const std::size_t tableBytes = padded.Stream().size() - plain.Stream().size();
    // A name of 1 + 7 bytes and a size of 4 come before the file's bytes.
    plain.extras.push_back({"pad.bin", qzm::Bytes(tableBytes - 12, 1)});
    ASSERT_EQ(plain.Stream().size(), padded.Stream().size());
    std::size_t plainBytes = 0, paddedBytes = 0;
    ASSERT_TRUE(loadAllocating(plain, plainBytes));
    // Dropped so that index 0 below is the mesh of the second load.
    reader.meshes.clear();
    ASSERT_TRUE(loadAllocating(padded, paddedBytes));
    EXPECT_LE(paddedBytes, plainBytes + 2 * tableBytes);
    const std::shared_ptr<CGeomMash>& read = reader.meshes.at(0);
    ASSERT_NE(read->sections[0]->materialTable, nullptr);
    EXPECT_STREQ(read->sections[0]->materialTable->GetName(), L"Named");
}

// The files on disk hold two entries each and the package's tables one, so the entry count tells
// where a table came from.
TEST_F(QZMExportTest, TablesAreLookedUpByNameOnlyForSectionsThePackageGivesNone)
{
    // Files named like the package's tables, in the environment's folder.
    const std::string folder = dir.File("tables/");
    fs::create_directories(folder);
    const std::string entry = "matdef Cloth\nambient 0 0 0\ndiffuse 1 1 1\nspecular 0 0 0\nshininess 1\n"
                              "emission 0 0 0\nopacity 1\n";
    for (const char* name : {"Table.mat", "SecT.mat"})
        std::ofstream(folder + name) << "mat\nversion 1\nentries\n" << entry << entry;
    for (int32_t version : {6, 8, 9, 11}) {
        SCOPED_TRACE("version " + std::to_string(version));
        TearDown();
        SetUp();
        UseUnpackFolder("unpack" + std::to_string(version) + "/");
        // The environment file itself is never created; its path only says which folder to search
        // for tables.
        universe->environment.SetEnvironmentFile(utf2Wide(folder + "env.mvr").c_str());
        ASSERT_TRUE(Load(FullPackage(version)));
        const std::shared_ptr<CGeomMash>& mesh = reader.meshes.at(0);
        // The mesh-wide table always comes with the package.
        EXPECT_EQ(mesh->materialTable->GetEntryCount(), 1);
        EXPECT_EQ(universe->materialManager.Cache().count(L"table.mat"), 0u);
        // Section 0 names SecT. From version 9 the package supplies that table and the file must
        // not be opened; in 6 and 8 the name leads to SecT.mat in the folder.
        const std::shared_ptr<CMatTable> sectionTable = mesh->sections[0]->materialTable;
        ASSERT_NE(sectionTable, nullptr);
        if (version >= 9) {
            EXPECT_STREQ(sectionTable->GetName(), L"SecTable");
            EXPECT_EQ(universe->materialManager.Cache().count(L"sect.mat"), 0u);
        } else {
            // Older packages carry no section tables: the section's name finds the file's.
            EXPECT_EQ(sectionTable->GetEntryCount(), 2);
            EXPECT_EQ(universe->materialManager.Cache().count(L"sect.mat"), 1u);
        }
    }
}

// The universe is taken from the read context and not by walking up from the target node, so a
// node without a parent works as long as the context names one.
TEST_F(QZMExportTest, ATargetOutsideTheSceneTreeLoadsIntoTheGivenUniverse)
{
    const qzm::Bytes packed = qzm::Compress(FullPackage(11).Stream());
    // Not under any root: the universe comes from the caller alone.
    auto loose = std::make_unique<CMNode>();
    ASSERT_TRUE(reader.LoadBuffer(packed.data(), static_cast<int>(packed.size()), loose.get(), Scene()));
    EXPECT_EQ(reader.universe, universe.get());
    EXPECT_EQ(loose->GetChildren().size(), 1u);
    EXPECT_EQ(Texture(L"shirt.bmp")->GetResolvedPath(), utf2Wide(unpack + "shirt.bmp"));

    // A target in the tree, but no universe given: nothing is read.
    EXPECT_FALSE(reader.LoadBuffer(packed.data(), static_cast<int>(packed.size()), group, SceneReadContext{}));
    EXPECT_EQ(reader.GetFailureReason(), "the target node is in no scene");
    EXPECT_TRUE(group->GetChildren().empty());
}

// Calls the two helpers on a reader that has loaded nothing, to show that they need only their
// arguments.
TEST_F(QZMExportTest, LogoHelpersWorkWithoutALoad)
{
    const std::string path = dir.File("wide.bmp");
    const qzm::Bytes image = qzm::SolidBmp(4, 2, {0, 0, 255, 255});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    CQZMExport fresh;
    auto* back = static_cast<CMGeometry*>(universe->FindNode(L"TopLeft_B"));
    fresh.SetLogoTexture(universe->GetTextureManager(), back, utf2Wide(path).c_str());
    const std::shared_ptr<CGenTextureInfo> logo = Texture(L"Logo.jpg");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->GetResolvedPath(), utf2Wide(path));
    // The image is 4 wide and 2 tall, so z shrinks to 2 / 4 = 0.5 and x stays at 1.
    fresh.FitLogoAspect(universe->GetTextureManager(), back, utf2Wide(path).c_str());
    EXPECT_FLOAT_EQ(backLogoMesh->scale.x, 1.0f);
    EXPECT_FLOAT_EQ(backLogoMesh->scale.z, 0.5f);
    // Without a texture manager, or a node, nothing happens.
    fresh.FitLogoAspect(nullptr, back, utf2Wide(path).c_str());
    // With no node to put it on, the new path must not reach the texture set before.
    fresh.SetLogoTexture(universe->GetTextureManager(), nullptr, L"elsewhere.bmp");
    EXPECT_EQ(logo->GetResolvedPath(), utf2Wide(path));
}

// The first pair names a texture that is not known and must leave shirt.bmp unmasked. The second
// swaps the usual roles and must still be bound after the first was skipped.
TEST_F(QZMExportTest, PairsBindOnlyWhenBothTexturesAreKnown)
{
    qzm::Package package = FullPackage(11);
    package.pairs = {{"shirt.bmp", "nothing.bmp"}, {"shirt_mask.bmp", "shirt.bmp"}};
    ASSERT_TRUE(Load(package));
    EXPECT_EQ(Texture(L"shirt.bmp")->GetMaskTexture(), nullptr);
    EXPECT_EQ(Texture(L"shirt_mask.bmp")->GetMaskTexture(), Texture(L"shirt.bmp"));
    EXPECT_EQ(Texture(L"shirt_mask.bmp")->GetRole(), CGenTextureInfo::kRoleColourWithMask);
}

// The longer side keeps scale 1 and the shorter becomes its share of it: 2 by 4 gives x = 0.5, 4
// by 2 gives z = 0.5. Y is never scaled.
TEST_F(QZMExportTest, LogoAspectScalesTheBackLogoMesh)
{
    struct Row {
        const char* name;
        int width;
        int height;
        CVect3D scale;
    };
    const Row cases[] = {
        {"taller than wide", 2, 4, {0.5f, 1, 1}},
        {"wider than tall", 4, 2, {1, 1, 0.5f}},
        {"square", 3, 3, {1, 1, 1}},
    };
    for (const Row& row : cases) {
        SCOPED_TRACE(row.name);
        // The scale is stored on the mesh, so without a new scene a row could pass with the value
        // left by the one before.
        TearDown();
        SetUp();
        UseUnpackFolder(std::string("unpack-") + row.name + "/");
        qzm::Package package = FullPackage(11);
        package.logo = {"logo.bmp", qzm::SolidBmp(row.width, row.height, {0, 0, 255, 255})};
        ASSERT_TRUE(Load(package));
        // The logo texture is registered under this fixed name whatever the package calls the
        // file; the path is what points to logo.bmp.
        const std::shared_ptr<CGenTextureInfo> logo = Texture(L"Logo.jpg");
        ASSERT_NE(logo, nullptr);
        EXPECT_EQ(logo->GetResolvedPath(), utf2Wide(unpack + "logo.bmp"));
        EXPECT_TRUE(logo->IsTransparent());
        EXPECT_FLOAT_EQ(backLogoMesh->scale.x, row.scale.x);
        EXPECT_FLOAT_EQ(backLogoMesh->scale.y, row.scale.y);
        EXPECT_FLOAT_EQ(backLogoMesh->scale.z, row.scale.z);
    }
}

// Twelve bytes of text in place of an image. Failing to find a size must neither fail the load nor
// touch the scale.
TEST_F(QZMExportTest, ALogoWithoutASizeLeavesTheScaleAlone)
{
    qzm::Package package = FullPackage(11);
    package.logo = {"logo.bmp", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}};
    ASSERT_TRUE(Load(package));
    EXPECT_FLOAT_EQ(backLogoMesh->scale.x, 1.0f);
    EXPECT_FLOAT_EQ(backLogoMesh->scale.y, 1.0f);
    EXPECT_FLOAT_EQ(backLogoMesh->scale.z, 1.0f);
}

// With a logo, each corner follows its own keep flag and the four backs follow keepBackLogos
// together. Without one, only the group is hidden and the nodes below keep their state.
TEST_F(QZMExportTest, KeepFlagsDecideWhichLogoNodesStayShown)
{
    struct Row {
        const char* name;
        bool logo;
        bool keepBack;
        // In the order top left, top right, bottom left, bottom right.
        bool keep[4];
        std::vector<const wchar_t*> shown;
        std::vector<const wchar_t*> hidden;
    };
    const Row cases[] = {
        {"nothing kept", true, false, {false, false, false, false}, {L"Logo", L"TopLeft_F"},
         {L"TopLeft", L"TopRight", L"BottomLeft", L"BottomRight", L"TopLeft_B", L"TopRight_B", L"BottomLeft_B",
          L"BottomRight_B"}},
        {"two corners and the backs", true, true, {false, true, true, false},
         {L"TopRight", L"BottomLeft", L"TopLeft_B", L"BottomRight_B"}, {L"TopLeft", L"BottomRight"}},
        {"no logo hides the group only", false, false, {false, false, false, false},
         {L"TopLeft", L"TopLeft_B", L"BottomRight_B"}, {L"Logo"}},
    };
    for (const Row& row : cases) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        qzm::Package package = FullPackage(5);
        package.logoPresent = row.logo;
        package.keepBackLogos = row.keepBack;
        package.keepTopLeft = row.keep[0];
        package.keepTopRight = row.keep[1];
        package.keepBottomLeft = row.keep[2];
        package.keepBottomRight = row.keep[3];
        ASSERT_TRUE(Load(package));
        for (const wchar_t* name : row.shown)
            EXPECT_TRUE(Shown(name)) << wide2utf(name);
        for (const wchar_t* name : row.hidden)
            EXPECT_FALSE(Shown(name)) << wide2utf(name);
        // Without a logo no logo texture is asked for.
        EXPECT_EQ(Texture(L"Logo.jpg") != nullptr, row.logo);
    }
}

TEST_F(QZMExportTest, SecondImageAndExtraFilesAreWrittenByteForByte)
{
    qzm::Package package = FullPackage(11);
    package.secondImagePresent = true;
    package.secondImage = {"second.png", {9, 8, 7}};
    // Longer than 65535 bytes, so a length held in 16 bits would cut it. The values repeat only
    // every 256 bytes, which makes a small shift in the copied data visible.
    qzm::Bytes big(70000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    package.extras = {{"a.bin", {}}, {"b.dat", big}, {"c.txt", {'x', 0, 'y'}}};
    ASSERT_TRUE(Load(package));
    EXPECT_EQ(ReadWholeFile(unpack + "second.png"), package.secondImage.bytes);
    // Checked before its size, because an extra file with no bytes must still be created.
    ASSERT_TRUE(fs::exists(unpack + "a.bin"));
    EXPECT_EQ(fs::file_size(unpack + "a.bin"), 0u);
    EXPECT_EQ(ReadWholeFile(unpack + "b.dat"), big);
    EXPECT_EQ(ReadWholeFile(unpack + "c.txt"), package.extras[2].bytes);
}

// Nodes of an earlier package are for the caller to remove, while the reader goes on collecting
// meshes. The second load therefore ends with one node in the group but two meshes in the reader.
TEST_F(QZMExportTest, TwoPackagesInARowKeepBothMeshesAndReplaceTheFiles)
{
    ASSERT_TRUE(Load(FullPackage(11)));
    // A copy of the list, since RemoveChild changes the group's own one during the loop.
    std::vector<CMNode*> first = group->GetChildren();
    for (CMNode* child : first) {
        group->RemoveChild(child);
        child->Destroy();
    }
    qzm::Package second = FullPackage(11);
    second.textures[0].image = qzm::SolidBmp(3, 1, {50, 60, 70, 255});
    ASSERT_TRUE(Load(second));
    EXPECT_EQ(reader.meshes.size(), 2u);
    EXPECT_NE(reader.meshes[0], reader.meshes[1]);
    EXPECT_EQ(group->GetChildren().size(), 1u);
    EXPECT_EQ(ReadWholeFile(unpack + "shirt.bmp"), second.textures[0].image);
}

// A message is shown once until the next load begins. Three calls after the first load give one
// box, and one call after the second load brings the total to two.
TEST_F(QZMExportTest, EveryPackageLoadTellsEachReasonOnceMore)
{
    for (bool prefetched : {false, true}) {
        SCOPED_TRACE(prefetched ? "read ahead" : "from a buffer");
        viaPrefetch = prefetched;
        requests.clear();
        ASSERT_TRUE(Load(FullPackage(11)));
        for (int i = 0; i < 3; ++i)
            ShowOncePerLoad(L"Out of memory");
        EXPECT_EQ(MessageBoxes(), 1);
        ASSERT_TRUE(Load(FullPackage(11)));
        ShowOncePerLoad(L"Out of memory");
        EXPECT_EQ(MessageBoxes(), 2);
    }
}

// Version 12 with the right magic would show the download message. Its absence here shows that the
// magic is checked first, so a foreign file never prompts for a newer viewer.
TEST_F(QZMExportTest, WrongMagicFailsSilentlyBeforeTheVersionIsLookedAt)
{
    for (int32_t version : {11, 12}) {
        qzm::Package package = FullPackage(version);
        package.magic = "QZMF";
        EXPECT_FALSE(Load(package));
    }
    EXPECT_EQ(MessageBoxes(), 0);
    EXPECT_TRUE(group->GetChildren().empty());
    EXPECT_FALSE(fs::exists(unpack + "shirt.bmp"));
    // Nor does a buffer that is no zlib stream at all.
    const unsigned char junk[] = {'F', 'M', 'Z', 'Q', 1, 2, 3};
    // The first byte does not name the deflate method, so inflation fails at the header and the
    // package reader sees nothing.
    EXPECT_FALSE(reader.LoadBuffer(junk, sizeof(junk), group, Scene()));
    EXPECT_EQ(MessageBoxes(), 0);
}

// 12 is the first version beyond what the reader knows and 40 is far beyond. Both must ask the
// user to update, with the reader's downloadLocation in the text, and leave the scene untouched.
TEST_F(QZMExportTest, NewerPackagesShowTheDownloadMessage)
{
    for (int32_t version : {12, 40}) {
        requests.clear();
        EXPECT_FALSE(Load(FullPackage(version)));
        ASSERT_EQ(MessageBoxes(), 1);
        EXPECT_EQ(wide2utf(requests.back().text),
                  "To View this style in 3D please download and install the latest version of QZM viewer.\n \n "
                  "https://example.com/get \n Or Contact your vendor.");
        EXPECT_TRUE(group->GetChildren().empty());
    }
}

// An extra file or texture may be written only under a single plain name inside the unpack folder.
// The names cover parent steps, an empty name, a subfolder, an absolute path, a backslash and an
// embedded zero.
TEST_F(QZMExportTest, FileNamesThatLeaveTheFolderWriteNothing)
{
    const std::string outside = dir.File("outside.bin");
    // The explicit length of 11 keeps the part behind the zero byte; built from a plain literal,
    // the string would end after two letters.
    const std::string names[] = {"../outside.bin", "..", ".", "", "sub/x.bin", outside, "..\\outside.bin",
                                 std::string("in\0side.bin", 11)};
    qzm::Package package = FullPackage(11);
    package.extras.clear();
    for (const std::string& name : names)
        package.extras.push_back({name, {1, 2, 3}});
    package.extras.push_back({"last.bin", {4, 5, 6}});
    package.textures[0].name = "../shirt.bmp";
    ASSERT_TRUE(Load(package));
    // Their bytes were passed over: the file after them is whole.
    EXPECT_EQ(ReadWholeFile(unpack + "last.bin"), (qzm::Bytes{4, 5, 6}));
    // Lists the whole test folder and not just the unpack folder, so a file that escaped to a
    // place beside it would appear. The shirt is missing from the expected list because its name
    // was refused too.
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
        written.push_back(fs::relative(entry.path(), dir.Path()).string());
    std::sort(written.begin(), written.end());
    const std::vector<std::string> expected = {"unpack", "unpack/last.bin", "unpack/logo.bmp", "unpack/shirt_mask.bmp"};
    EXPECT_EQ(written, expected);
}

// Opening an existing name for writing would follow a symbolic link, overwrite the other name of a
// hard link, or wait on a pipe that nobody reads. The loader has to put a new file in place of
// each instead.
TEST_F(QZMExportTest, EntriesUnderWrittenNamesAreReplacedNeverWrittenThrough)
{
    const std::string target = dir.File("target.bin");
    ASSERT_TRUE(WriteFileBytes(target, {42}));
    fs::create_directories(unpack);
    fs::create_symlink(target, unpack + "notes.bin");
    fs::create_hard_link(target, unpack + "shirt.bmp");
    ASSERT_EQ(::mkfifo((unpack + "logo.bmp").c_str(), 0600), 0);
    const qzm::Package package = FullPackage(11);
    ASSERT_TRUE(Load(package));
    // Both links led to this file, so its single byte shows that nothing was written through them.
    EXPECT_EQ(ReadWholeFile(target), (qzm::Bytes{42}));
    for (const char* name : {"notes.bin", "shirt.bmp", "logo.bmp"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::is_symlink(unpack + name));
        EXPECT_TRUE(fs::is_regular_file(unpack + name));
        // A count of 1 means that the name was detached from target.bin and is now a file of its
        // own.
        EXPECT_EQ(fs::hard_link_count(unpack + name), 1u);
    }
    EXPECT_EQ(ReadWholeFile(unpack + "notes.bin"), package.extras[0].bytes);
    EXPECT_EQ(ReadWholeFile(unpack + "shirt.bmp"), package.textures[0].image);

    // An unpack folder that is a link gets nothing at all.
    const std::string elsewhere = dir.File("elsewhere/");
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, dir.File("linked"));
    // The folder itself is the link this time. The load still succeeds, but its files are written
    // nowhere.
    reader.unpackFolder = utf2Wide(dir.File("linked/"));
    ASSERT_TRUE(Load(FullPackage(11)));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The limit is on bytes, not characters. Both long texture names share their first 252 bytes, so
// cutting the name alone would make them collide; each must get its own file, keep its extension
// and still be found under its full name.
TEST_F(QZMExportTest, NamesLongerThanAFileNameAreWrittenUnderShortNamesOfTheirOwn)
{
    // 84 three-byte characters and an extension: 256 bytes, one past what a file name takes.
    std::string cjk;
    for (int i = 0; i < 84; ++i)
        cjk += "\xE6\xBC\xA2";
    const std::string longA = cjk + ".bmp";
    const std::string longB = cjk + "b.bmp";  // the same start
    qzm::Package package = FullPackage(11);
    package.meshes[0].sections.push_back(Triangle(longA, 3));
    package.meshes[0].sections.push_back(Triangle(longB, 4));
    package.textures.push_back({longA, 0, 0, 1, 0, qzm::SolidBmp(2, 2, {1, 2, 3, 255})});
    package.textures.push_back({longB, 0, 0, 1, 0, qzm::SolidBmp(2, 2, {4, 5, 6, 255})});
    package.extras.push_back({std::string(300, 'e') + ".txt", {'l', 'o', 'n', 'g'}});
    LogCapture log;
    ASSERT_TRUE(Load(package));
    std::set<std::wstring> paths;
    for (const std::string& name : {longA, longB}) {
        SCOPED_TRACE(name.size());
        const std::shared_ptr<CGenTextureInfo> texture = Texture(utf2Wide(name).c_str());
        ASSERT_NE(texture, nullptr);
        // The texture keeps its original name, and just the path carries the shortened one.
        const std::string path = wide2utf(texture->GetFilePath());
        ASSERT_FALSE(path.empty());
        const std::string fileName = fs::path(path).filename().string();
        EXPECT_LE(fileName.size(), 255u);
        EXPECT_EQ(fs::path(path).extension(), ".bmp");
        // The folder string ends in a slash, so its parent path is the folder without the slash,
        // equal to that of a file directly inside it.
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(unpack).parent_path());
        // Looked up by name so that each image is compared with its own pixels: a mix-up of the
        // two files would fail here.
        const auto stored = std::find_if(package.textures.begin(), package.textures.end(),
                                         [&](const qzm::Texture& t) { return t.name == name; });
        EXPECT_EQ(ReadWholeFile(path), stored->image);
        paths.insert(texture->GetFilePath());
    }
    EXPECT_EQ(paths.size(), 2u);
    // The shortened name of the text file is not known to the test, so the file is recognised by
    // its extension and contents.
    std::size_t extras = 0;
    for (const auto& entry : fs::directory_iterator(unpack)) {
        if (entry.path().extension() == ".txt" && ReadWholeFile(entry.path().string()) == qzm::Bytes{'l', 'o', 'n', 'g'})
            ++extras;
    }
    EXPECT_EQ(extras, 1u);
    for (const std::string& line : log.Messages())
        EXPECT_EQ(line.find("cannot write"), std::string::npos) << line;
}

// A plain name may be the very name another name was shortened to: whichever comes first,
// each keeps a file of its own.
TEST_F(QZMExportTest, APlainNameEqualToAShortenedOneKeepsAFileOfItsOwn)
{
    std::string cjk;
    for (int i = 0; i < 84; ++i)
        cjk += "\xE6\xBC\xA2";
    const std::string longName = cjk + ".bmp";
    // Learned from a first load instead of being computed here, so the test does not depend on how
    // names are shortened.
    std::string shortName;
    {
        qzm::Package package = FullPackage(11);
        package.meshes[0].sections.push_back(Triangle(longName, 3));
        package.textures.push_back({longName, 0, 0, 1, 0, qzm::SolidBmp(2, 2, {1, 2, 3, 255})});
        ASSERT_TRUE(Load(package));
        const std::shared_ptr<CGenTextureInfo> texture = Texture(utf2Wide(longName).c_str());
        ASSERT_NE(texture, nullptr);
        shortName = fs::path(wide2utf(texture->GetFilePath())).filename().string();
        // It fits as it is, so when a package stores it as a plain name it is not shortened a
        // second time.
        ASSERT_LE(shortName.size(), 255u);
    }
    for (const bool plainFirst : {false, true}) {
        SCOPED_TRACE(plainFirst ? "the plain name first" : "the long name first");
        // Removes the files of the load before, so what is read back below was written by this
        // round.
        fs::remove_all(unpack);
        qzm::Package package = FullPackage(11);
        // The images differ in colour, so two textures sharing one file would show in the
        // comparison as well as in the number of paths.
        const qzm::Texture shortened{longName, 0, 0, 1, 0, qzm::SolidBmp(2, 2, {1, 2, 3, 255})};
        const qzm::Texture plain{shortName, 0, 0, 1, 0, qzm::SolidBmp(2, 2, {7, 8, 9, 255})};
        package.meshes[0].sections.push_back(Triangle(longName, 3));
        package.meshes[0].sections.push_back(Triangle(shortName, 4));
        package.textures.push_back(plainFirst ? plain : shortened);
        package.textures.push_back(plainFirst ? shortened : plain);
        ASSERT_TRUE(Load(package));
        std::set<std::wstring> paths;
        for (const qzm::Texture* stored : {&shortened, &plain}) {
            const std::shared_ptr<CGenTextureInfo> texture = Texture(utf2Wide(stored->name).c_str());
            ASSERT_NE(texture, nullptr);
            EXPECT_EQ(ReadWholeFile(wide2utf(texture->GetFilePath())), stored->image) << stored->name.size();
            paths.insert(texture->GetFilePath());
        }
        EXPECT_EQ(paths.size(), 2u);
    }
}

// Names come from the package and end up in the log, so control characters in them must be
// escaped. The name holds a line break and an escape character but no separator, which lets it
// through as a file name.
TEST_F(QZMExportTest, AFailedWriteNamesItsPathEscaped)
{
    // A name that would forge a second log line and carry a terminal sequence.
    const std::string name = "x\nqz[1] forged\x1b[31m.bin";
    fs::create_directories(unpack + name);  // a folder takes the name, so the write fails
    qzm::Package package = FullPackage(11);
    package.extras = {{name, {1, 2, 3}}};
    LogCapture log;
    ASSERT_TRUE(Load(package));
    bool named = false;
    for (const std::string& line : log.Messages()) {
        // Checked on each captured line, and not just on the one that reports the failure.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        named = named || line.find("cannot write unpacked file") != std::string::npos;
    }
    EXPECT_TRUE(named);
}

// A texture gets a path only when this load wrote its image. A file that merely has the right name
// in the unpack folder must not be picked up, or old contents would appear in a new style.
TEST_F(QZMExportTest, TexturesGetOnlyFilesWrittenInThisRun)
{
    // The write of shirt.bmp fails (a folder holds the name); left.bmp is from an earlier run.
    fs::create_directories(unpack + "shirt.bmp");
    ASSERT_TRUE(WriteFileBytes(unpack + "left.bmp", qzm::SolidBmp(2, 2, {1, 2, 3, 255})));
    qzm::Package package = FullPackage(11);
    package.meshes[0].sections.push_back(Triangle("left.bmp", 3));
    ASSERT_TRUE(Load(package));
    const std::shared_ptr<CGenTextureInfo> shirt = Texture(L"shirt.bmp");
    ASSERT_NE(shirt, nullptr);
    // The texture is still registered, but its path stays empty and does not point at the folder
    // holding that name.
    EXPECT_EQ(shirt->GetFilePath(), L"");
    const std::shared_ptr<CGenTextureInfo> left = Texture(L"left.bmp");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->GetFilePath(), L"");
    // What was written is its texture's; by name alone it is found nowhere.
    EXPECT_EQ(Texture(L"shirt_mask.bmp")->GetFilePath(), utf2Wide(unpack + "shirt_mask.bmp"));
    EXPECT_TRUE(fs::exists(unpack + "notes.bin"));
    EXPECT_EQ(universe->environment.ResolveFile(L"notes.bin"), L"");
}

// The child of a death test runs the test again from its start in a new process, so it
// learns the parent's folder from the environment instead of making one of its own.
std::string FolderSharedWithChild(const char* variable, const std::string& fresh)
{
    // In the child the variable is already set, so it takes the parent's folder. In the parent it
    // is not, so the fresh name is stored for children to inherit. This must happen before the
    // death test starts, and the caller unsets the variable at its end.
    if (const char* inherited = std::getenv(variable))
        return inherited;
    ::setenv(variable, fresh.c_str(), 1);
    return fresh;
}

// The child loads a package and exits; the parent then looks at the folder. Files the load wrote
// must be gone, while two that were there before must keep their contents.
TEST_F(QZMExportTest, WhatARunUnpackedIsRemovedWhenItEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UseUnpackFolder("exit/");
    unpack = FolderSharedWithChild("QZ_TEST_EXIT_UNPACK", unpack);
    reader.unpackFolder = utf2Wide(unpack);
    fs::create_directories(unpack);
    ASSERT_TRUE(WriteFileBytes(unpack + "_shirt.bmp", {7}));
    ASSERT_TRUE(WriteFileBytes(unpack + "other.txt", {8}));
    // The two ways out run separate lists of handlers, those of atexit and those of at_quick_exit,
    // so the removal has to be registered for both. The child leaves with _Exit and code 3 if the
    // load fails, which runs neither list.
    for (bool quick : {false, true}) {
        SCOPED_TRACE(quick ? "std::quick_exit" : "std::exit");
        EXPECT_EXIT(
            {
                if (!Load(FullPackage(11)) || !fs::exists(unpack + "notes.bin"))
                    std::_Exit(3);
                if (quick)
                    std::quick_exit(0);
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
        for (const char* name : {"shirt.bmp", "shirt_mask.bmp", "logo.bmp", "notes.bin"})
            EXPECT_FALSE(fs::exists(unpack + name)) << name;
        // Differs from an unpacked name by just its first character, so a removal by loose
        // matching would delete it.
        EXPECT_EQ(ReadWholeFile(unpack + "_shirt.bmp"), (qzm::Bytes{7}));
        EXPECT_EQ(ReadWholeFile(unpack + "other.txt"), (qzm::Bytes{8}));
    }
    ::unsetenv("QZ_TEST_EXIT_UNPACK");
}

// Runs LoadWithFileSizeLimit in a child and uses its answer as the exit code, so a code other than
// 0 in the failure text says which check failed.
TEST_F(QZMExportTest, AWriteThatFailsPartWayLeavesNothingSaysSoAndTheReadGoesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UseUnpackFolder("full/");
    unpack = FolderSharedWithChild("QZ_TEST_FULL_UNPACK", unpack);
    reader.unpackFolder = utf2Wide(unpack);
    fs::create_directories(unpack);
    // No file may grow past the limit, as on a full disk: the colour image and the first extra
    // file are cut part way, the files after them are small.
    constexpr rlim_t kLimit = 16 * 1024;
    qzm::Package package = FullPackage(11);
    package.textures[0].image = qzm::SolidBmp(128, 64, {10, 20, 30, 255});
    package.extras = {{"big.bin", qzm::Bytes(2 * kLimit, 7)}, {"notes.bin", {1, 2, 3}}};
    // The limit is 16384 bytes. If the image fitted under it, its write would succeed and the test
    // would check nothing.
    ASSERT_GT(package.textures[0].image.size(), kLimit);
    // Leaves through std::exit so that the removal at exit also runs; the folder is then expected
    // to be empty.
    EXPECT_EXIT(std::exit(LoadWithFileSizeLimit(package, kLimit)), testing::ExitedWithCode(0), "");
    // What was written went when the run ended; nothing else was left.
    EXPECT_TRUE(fs::is_empty(unpack));
    ::unsetenv("QZ_TEST_FULL_UNPACK");
}

// Cuts the stream at each length from 0 to one byte short of the whole. Each part is compressed
// again, so the inflater is content and the package reader has to find the missing bytes itself.
TEST_F(QZMExportTest, EveryCutShortStreamFails)
{
    const qzm::Bytes stream = FullPackage(11).Stream();
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        EXPECT_FALSE(LoadStream(qzm::Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut))));
    }
    EXPECT_TRUE(LoadStream(stream));
    // A cut container fails too.
    const qzm::Bytes packed = qzm::Compress(stream);
    EXPECT_FALSE(reader.LoadBuffer(packed.data(), static_cast<int>(packed.size() / 2), group, Scene()));
}

// A count read from the file must be measured against the bytes that remain before memory is
// reserved or a loop is started for it. The probe bounds the largest single allocation and the
// clock bounds the time.
TEST_F(QZMExportTest, HugeCountsAndSizesFailFastWithoutAllocating)
{
    // Takes the stream by value, so each row alters its own copy and base stays as it was.
    const auto withInt = [](qzm::Bytes bytes, std::size_t at, int32_t value) {
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    // Offsets in a version-5 stream with no meshes: 8 bytes of version and magic, then the
    // header (4 + 4 + 6 flags + 4, logo size at 26, 1 + 4, second size at 35).
    qzm::Package small = FullPackage(5);
    // Without meshes the texture count directly follows the mesh count, four bytes later, which
    // gives the fixed offsets 39 and 43.
    small.meshes.clear();
    small.pairs.clear();
    const qzm::Bytes base = small.Stream();
    const std::size_t meshCountAt = 39;
    const std::size_t textureCountAt = 43;
    struct Row {
        const char* name;
        qzm::Bytes stream;
    };
    const Row cases[] = {
        {"mesh count", withInt(base, meshCountAt, 0x7FFFFFFF)},
        {"texture count", withInt(base, textureCountAt, 0x7FFFFFFF)},
        {"logo size", withInt(base, 26, 0x7FFFFFF0)},
        {"old material entries", [] {
             // In this version the entry count comes right after the table's name. The name takes
             // 1 + 5 bytes from offset 43, so the count is at 49; the four bytes written there are
             // 0x7FFFFFFF in little-endian order.
             qzm::Package old = FullPackage(6);
             qzm::Bytes bytes = old.Stream();
             // After the mesh count (at 39) and the table's name "Table".
             std::memcpy(bytes.data() + 43 + 6, "\xFF\xFF\xFF\x7F", 4);
             return bytes;
         }()},
    };
    for (const Row& row : cases) {
        SCOPED_TRACE(row.name);
        const auto start = std::chrono::steady_clock::now();
        AllocationProbe probe;
        EXPECT_FALSE(LoadStream(row.stream));
        // One mebibyte is plenty for these small streams and far below what a count near 2^31
        // would ask for.
        EXPECT_LT(probe.Largest(), std::size_t{1} << 20);
        // The time is scaled for slower builds, while a loop over two billion entries would still
        // go well past it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(std::chrono::seconds(2)));
    }
}

// The message names the amount unpacked when the limit was met: the stream holds more than 3 MB,
// the limit is 2 MB, so it says 2 MB. Raised to 4 MB, the same reader opens the same package.
TEST_F(QZMExportTest, AStreamPastTheMemoryToBeHadSaysHowFarItGot)
{
    // The limit stands for the machine's memory, which the stream would pass.
    qzm::Package package = FullPackage(11);
    package.extras.push_back({"padding.bin", qzm::Bytes(std::size_t{3} << 20, 0)});
    reader.maxUnpackedBytes = std::size_t{2} << 20;
    EXPECT_FALSE(Load(package));
    EXPECT_EQ(reader.GetFailureReason(), "there is not enough memory to read it (2 MB unpacked)");
    EXPECT_TRUE(group->GetChildren().empty());
    reader.maxUnpackedBytes = std::size_t{4} << 20;
    EXPECT_TRUE(Load(package));
}

// 37 * (2^31 - 1) is about 7.95e10. Thirteen sections make about 1.03e12 and fourteen 1.11e12,
// while 2^40 is about 1.10e12, so the bound is crossed in the second mesh.
TEST_F(QZMExportTest, TheArraysOfAPackageShareOneBoundOnAddressSpace)
{
    // Each section announces the largest arrays, with marks and values: 37 x (2^31 - 1)
    // bytes of address space, and no memory. Thirteen fit in 2^40 bytes, fourteen do not:
    // seven in each of two meshes, which share the bound.
    qzm::Section spare = Triangle("shirt.bmp", 1);
    spare.arraySize = 0x7FFFFFFF;
    spare.marksAndValues = true;
    qzm::Package package = FullPackage(11);
    package.meshes[0].sections.assign(7, spare);
    package.meshes[0].sectionTables.clear();
    package.meshes.push_back(package.meshes[0]);
    package.meshes[1].name = "Sleeve";
    EXPECT_FALSE(Load(package));
    EXPECT_EQ(reader.GetFailureReason(), "there is not enough memory to read it");
    // The first mesh was complete and stays in the group; the failure came while reading the
    // second.
    EXPECT_EQ(group->GetChildren().size(), 1u);

    package.meshes.resize(1);
    // Seven sections alone fit. That this load succeeds after the failed one shows that each load
    // starts its count of address space anew.
    EXPECT_TRUE(Load(package));
    // One mesh is left from the failed load and one was added by this one.
    ASSERT_EQ(reader.meshes.size(), 2u);
    EXPECT_EQ(reader.meshes.back()->sections[6]->Geo().vertices.size(), 0x7FFFFFFFu);
}

// The loader must refuse spare arrays while there is still address space for others, and not only
// when a reservation fails. It is run in a child, since the limit holds for the whole process.
TEST_F(QZMExportTest, SpareArraysLeaveRoomForTheDriverUnderAnAddressSpaceLimit)
{
#ifdef QZ_TEST_UNDER_ASAN
    // The sanitizer reserves a very large range of addresses for its own use, so a process running
    // under it cannot be given such a limit.
    GTEST_SKIP() << kNoAddressSpaceLimitUnderAsan;
#endif
    // Sections of 4M spare entries with marks and values, 148 MB of address space each:
    // twelve fit under the limit, but only by taking what the driver and threads still need;
    // four fit in the room left.
    qzm::Section spare = Triangle("shirt.bmp", 1);
    spare.arraySize = 4 << 20;
    spare.marksAndValues = true;
    qzm::Package many = FullPackage(11);
    many.meshes[0].sections.assign(12, spare);
    many.meshes[0].sectionTables.clear();
    qzm::Package few = many;
    few.meshes[0].sections.resize(4);
    const std::uint64_t room = std::uint64_t{1} << 30;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The function returns an empty text for success or says which step went wrong. The
    // four-section package is loaded first, and its meshes are still held by the reader when the
    // twelve are tried.
    EXPECT_EXIT(RunUnderAddressSpaceLimit(room,
                                          [&] {
                                              if (!Load(few))
                                                  return "four sections: " + reader.GetFailureReason();
                                              if (Load(many))
                                                  return std::string("twelve sections opened");
                                              return reader.GetFailureReason() == "there is not enough memory to read it"
                                                         ? std::string()
                                                         : "twelve sections: " + reader.GetFailureReason();
                                          }),
                ::testing::ExitedWithCode(0), "");
}

// When the amount unpacked equals the amount allowed, the limit was reached and the size alone is
// told. When it is smaller, memory ran out earlier, so the text adds how much of the allowance
// could be reserved, with separate words when it was none.
TEST(QZMExportReasons, AnUnpackThatRanOutSaysWhatWasTried)
{
    constexpr std::size_t MB = std::size_t{1} << 20;
    const struct {
        std::size_t unpacked, allowed;
        const char* reason;
    } rows[] = {
        {2 * MB, 2 * MB, "there is not enough memory to read it (2 MB unpacked)"},
        {0, 0, "there is not enough memory to read it (0 MB unpacked)"},
        {512 * MB, 12000 * MB,
         "there is not enough memory to read it (512 MB unpacked: only 512 MB of the 12000 MB allowed could be reserved)"},
        {0, 12000 * MB,
         "there is not enough memory to read it (0 MB unpacked: not even 1 MB of the 12000 MB allowed could be reserved)"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CQZMExport::UnpackOutOfMemoryReason(row.unpacked, row.allowed), row.reason);
}

// A missing file and a null path both answer false; neither may end the program.
TEST_F(QZMExportTest, LoadFileReadsTheWholeFile)
{
    const std::string path = dir.File("style.qzm");
    ASSERT_TRUE(WriteFileBytes(path, qzm::Compress(FullPackage(11).Stream())));
    EXPECT_TRUE(reader.LoadFile(utf2Wide(path).c_str(), group, Scene()));
    EXPECT_EQ(group->GetChildren().size(), 1u);
    EXPECT_FALSE(reader.LoadFile(utf2Wide(dir.File("missing.qzm")).c_str(), group, Scene()));
    EXPECT_FALSE(reader.LoadFile(nullptr, group, Scene()));
}

// Opened directly or read ahead, as the package named on the command line is: the padding is
// said once, at level 3, either way.
TEST_F(QZMExportTest, PaddingAfterTheCompressedStreamStillOpens)
{
    const std::string path = dir.File("padded.qzm");
    qzm::Bytes file = qzm::Compress(FullPackage(11).Stream());
    file.insert(file.end(), 16, 0);
    ASSERT_TRUE(WriteFileBytes(path, file));
    // The level belongs to the process, so the old one is put back at the end for the tests that
    // follow.
    const int saved = qz::GetLogLevel();
    qz::SetLogLevel(3);
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "direct");
        LogCapture log;
        if (ahead) {
            // Wait is not called here, so LoadPrefetched also has to handle a thread that may
            // still be reading.
            CQZMPrefetch prefetch(utf2Wide(path), reader.maxUnpackedBytes);
            EXPECT_TRUE(reader.LoadPrefetched(prefetch, group, Scene())) << reader.GetFailureReason();
        } else {
            EXPECT_TRUE(reader.LoadFile(utf2Wide(path).c_str(), group, Scene())) << reader.GetFailureReason();
        }
        const std::vector<std::string> lines = log.Messages();
        const std::string line = "CUnZip: 16 bytes after the end of the stream are ignored";
        // Exactly one line: the read-ahead must not log it on the thread and then again on the
        // caller's side.
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), line));
    }
    qz::SetLogLevel(saved);
    // Each of the two loads added its mesh node to the same group.
    EXPECT_EQ(group->GetChildren().size(), 2u);
}

// Cuts or alters one good stream at known places and checks the sentence given to the user for
// each. Places are found by searching for stored names, so they move along if the package changes.
TEST_F(QZMExportTest, EveryFailureHasItsReason)
{
    const qzm::Package package = FullPackage(11);
    const qzm::Bytes stream = package.Stream();
    // Where a stored string begins (its length byte), the nth time it occurs.
    const auto at = [&](const std::string& text, int nth = 1) {
        const std::string bytes(stream.begin(), stream.end());
        std::size_t found = std::string::npos;
        for (int i = 0; i < nth; ++i)
            found = bytes.find(text, found == std::string::npos ? 0 : found + 1);
        EXPECT_NE(found, std::string::npos) << text;
        // Names are stored with their length in the byte before them, so this is where the
        // record's string starts. Adding 3, for example, keeps the length and two letters and so
        // ends inside the name.
        return static_cast<std::ptrdiff_t>(found) - 1;
    };
    const auto cut = [&](std::ptrdiff_t length) { return qzm::Bytes(stream.begin(), stream.begin() + length); };
    const auto withInt = [&](std::size_t offset, int32_t value) {
        qzm::Bytes bytes = stream;
        std::memcpy(bytes.data() + offset, &value, 4);
        return bytes;
    };
    qzm::Package newer = package;
    newer.version = 12;
    qzm::Package badMagic = package;
    badMagic.magic = "QZMF";
    struct Case {
        const char* what;
        qzm::Bytes stream;
        std::string reason;
    };
    // The magic and version fill the first 8 bytes, so a cut at 6 leaves no package at all, and 20
    // lies within the header. The logo's bytes come before its name, hence the cut in front of it.
    // For the extra file, 14 is its name of 1 + 9 bytes and its 4-byte size, so its contents are
    // missing.
    const Case cases[] = {
        {"no magic", cut(6), "it is not a style package"},
        {"wrong magic", badMagic.Stream(), "it is not a style package"},
        {"newer", newer.Stream(), "it needs a newer viewer (package version 12)"},
        {"header", cut(20), "the file ends inside the package header"},
        {"mesh table", cut(at("Table") + 3), "the file ends inside a mesh's material table"},
        {"mesh record", cut(at("Body") + 12), "the file ends inside a mesh record"},
        {"mesh count", withInt(39, 0x7FFFFFFF), "the mesh count is larger than the rest of the file can hold"},
        // The texture's name is stored twice in its block, after the section's own mention.
        {"texture", cut(at("shirt.bmp", 2) + 14), "the file ends inside a texture record"},
        {"pair", cut(at("shirt.bmp", 4) + 3), "the file ends inside a texture-mask pair"},
        {"logo", cut(at("logo.bmp") - 5), "the file ends inside the logo"},
        {"extra file", cut(at("notes.bin") + 14), "the file ends inside an extra file"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(LoadStream(row.stream));
        EXPECT_EQ(reader.GetFailureReason(), row.reason);
    }
    const unsigned char junk[] = {'F', 'M', 'Z', 'Q', 1, 2, 3};
    EXPECT_FALSE(reader.LoadBuffer(junk, sizeof(junk), group, Scene()));
    EXPECT_EQ(reader.GetFailureReason(), "it does not unpack as a style package");
    EXPECT_TRUE(LoadStream(stream));
    // A load that succeeds clears the reason left by the failures before it.
    EXPECT_EQ(reader.GetFailureReason(), "");

    // Files that cannot be read say why.
    const std::string fifo = dir.File("pipe.qzm");
    // Opening a pipe for reading waits until someone writes, so the reader has to look at the kind
    // of file first; otherwise the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(WriteFileBytes(dir.File("empty.qzm"), {}));
    const std::pair<std::string, std::string> files[] = {
        {dir.File("missing.qzm"), "No such file or directory"},
        {dir.Path(), "it is a folder"},
        {fifo, "it is not a regular file"},
        {dir.File("empty.qzm"), "the file is empty"},
    };
    for (const auto& [path, reason] : files) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(reader.LoadFile(utf2Wide(path).c_str(), group, Scene()));
        EXPECT_EQ(reader.GetFailureReason(), reason);
    }
}

// Read and inflated on another thread, a package opens or fails as LoadFile has it: the
// same answer, reason and log lines, the inflater's complaint logged once, by the caller.
TEST_F(QZMExportTest, PrefetchedPackagesOpenAndFailAsLoadFileDoes)
{
    const qzm::Bytes stream = FullPackage(11).Stream();
    const qzm::Bytes packed = qzm::Compress(stream);
    const std::string fifo = dir.File("pipe.qzm");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        qzm::Bytes bytes;
    } files[] = {
        {"whole.qzm", packed},
        {"padded.qzm", [&] {
             qzm::Bytes padded = packed;
             padded.insert(padded.end(), 3, 0);
             return padded;
         }()},
        {"cut.qzm", qzm::Compress(qzm::Bytes(stream.begin(), stream.begin() + 20))},
        {"not-inflating.qzm", qzm::Bytes(packed.begin(), packed.begin() + packed.size() / 2)},
        {"junk.qzm", {'F', 'M', 'Z', 'Q', 1, 2, 3}},
        {"empty.qzm", {}},
    };
    std::vector<std::string> paths = {dir.File("missing.qzm"), dir.Path(), fifo};
    for (const auto& file : files) {
        ASSERT_TRUE(WriteFileBytes(dir.File(file.name), file.bytes));
        paths.push_back(dir.File(file.name));
    }
    // Cut inside the mesh records too, where the records read ahead fail on their own.
    for (int tenth = 1; tenth < 10; ++tenth) {
        const std::string name = dir.File("cut" + std::to_string(tenth) + ".qzm");
        const std::size_t cut = stream.size() * static_cast<std::size_t>(tenth) / 10;
        ASSERT_TRUE(WriteFileBytes(name, qzm::Compress(qzm::Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)))));
        paths.push_back(name);
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::wstring wide = utf2Wide(path);
        const std::size_t before = group->GetChildren().size();
        bool direct = false;
        std::vector<std::string> directLog;
        {
            // The capture has its own scope, so the lines of the two ways of loading are collected
            // separately.
            LogCapture capture;
            direct = reader.LoadFile(wide.c_str(), group, Scene());
            directLog = capture.Messages();
        }
        const std::string directReason = reader.GetFailureReason();
        const std::size_t added = group->GetChildren().size() - before;

        CQZMPrefetch prefetch(wide, reader.maxUnpackedBytes);
        bool prefetched = false;
        std::vector<std::string> prefetchedLog;
        {
            LogCapture capture;
            prefetched = reader.LoadPrefetched(prefetch, group, Scene());
            prefetchedLog = capture.Messages();
        }
        EXPECT_EQ(prefetched, direct);
        EXPECT_EQ(reader.GetFailureReason(), directReason);
        EXPECT_EQ(prefetchedLog, directLog);
        // Both loads add to the same group without clearing it, so the second must raise the count
        // by the same number as the first.
        EXPECT_EQ(group->GetChildren().size() - before - added, added);
    }
    // Records read ahead for another scene version than the load's are read again.
    const SceneReadContext older = MakeReadContext(universe.get(), 2.0f);
    const std::size_t before = group->GetChildren().size();
    const bool direct = reader.LoadFile(utf2Wide(dir.File("whole.qzm")).c_str(), group, older);
    const std::string directReason = reader.GetFailureReason();
    const std::size_t added = group->GetChildren().size() - before;
    CQZMPrefetch ahead(utf2Wide(dir.File("whole.qzm")), reader.maxUnpackedBytes);
    EXPECT_EQ(reader.LoadPrefetched(ahead, group, older), direct);
    EXPECT_EQ(reader.GetFailureReason(), directReason);
    EXPECT_EQ(group->GetChildren().size() - before - added, added);

    // Beyond the reader's limit: refused on the thread as the reader refuses it.
    reader.maxUnpackedBytes = 64;
    CQZMPrefetch limited(utf2Wide(dir.File("whole.qzm")), reader.maxUnpackedBytes);
    EXPECT_FALSE(reader.LoadPrefetched(limited, group, Scene()));
    EXPECT_EQ(reader.GetFailureReason(), "there is not enough memory to read it (0 MB unpacked)");
}

// A failed allocation in the middle of a load must come back as an ordinary failure with its
// reason, and the reader must be usable again afterwards.
TEST_F(QZMExportTest, RunningOutOfMemoryFailsTheLoad)
{
    qzm::Package package = FullPackage(11);
    // Over a megabyte of indices, which the mesh must hold.
    qzm::Section large = Triangle("shirt.bmp", 3);
    // 2^19 triangles have 1,572,864 indices, so even at two bytes each they need 3 MiB, three
    // times the largest allocation allowed below.
    for (int i = 0; i < (1 << 19); ++i)
        large.indices.insert(large.indices.end(), {0, 1, 2});
    package.meshes[0].sections.push_back(large);
    const qzm::Bytes packed = qzm::Compress(package.Stream());
    bool loaded = true;
    {
        // Allocations above one mebibyte fail only while the probe lives. The package was
        // compressed before that, and the second load runs after it, with the same bytes and no
        // limit.
        AllocationProbe probe;
        probe.FailAbove(std::size_t{1} << 20);
        loaded = reader.LoadBuffer(packed.data(), static_cast<int>(packed.size()), group, Scene());
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(reader.GetFailureReason(), "there is not enough memory to read it");
    EXPECT_TRUE(reader.LoadBuffer(packed.data(), static_cast<int>(packed.size()), group, Scene()));
}

// Packages of many small objects that pack into almost nothing: what a load leaves held for
// each object must stay near what its record stores, or a small file fills the memory.
TEST_F(QZMExportTest, ManySmallObjectsEachHoldAboutWhatTheirRecordsStore)
{
    struct Kind {
        const char* name;
        // Adds one object of the kind to the package; the number lets it give each object a name
        // of its own.
        std::function<void(qzm::Package&, int)> add;
        // The most bytes that may stay allocated for each object once the load is over, on
        // average.
        std::size_t bound;
    };
    const Kind kinds[] = {
        // The section with its one material inside; no geometry block, draw state or
        // containers for what it leaves empty.
        {"empty section", [](qzm::Package& p, int) { p.meshes[0].sections.emplace_back(); }, 200},
        // With one texture channel, and the request for a texture no file holds.
        {"section naming a texture, no geometry", [](qzm::Package& p, int i) {
             qzm::Section section;
             // Starting at 1000000 keeps the number at seven digits, so all the names have the
             // same length and cost the same.
             section.colourTexture = "t" + std::to_string(1000000 + i) + ".png";
             p.meshes[0].sections.push_back(std::move(section));
         },
         400},
        // A mesh without sections is a record until asked for; its table of one entry stays.
        {"empty mesh", [](qzm::Package& p, int) { p.meshes.emplace_back(); }, 650},
        // The same with a name of its own, which the registry enters, and no table entries: the
        // record, its entry and the table the cache holds for its name.
        {"empty mesh of its own name, no table entries",
         [](qzm::Package& p, int i) {
             qzm::Mesh mesh;
             mesh.name = "M" + std::to_string(1000000 + i);
             mesh.table.entries.clear();
             p.meshes.push_back(std::move(mesh));
         },
         130},
        {"empty extra file", [](qzm::Package& p, int i) { p.extras.push_back({"e" + std::to_string(1000000 + i) + ".bin", {}}); },
         200},
        {"texture block nothing names", [](qzm::Package& p, int i) {
             qzm::Texture texture;
             texture.name = "t" + std::to_string(1000000 + i) + ".png";
             p.textures.push_back(std::move(texture));
         },
         400},
    };
    int folders = 0;
    // In a universe and an unpack folder of its own, so that nothing is shared with an
    // earlier load.
    const auto heldAfterLoad = [&](const Kind& kind, int count) {
        qzm::Package package;
        qzm::Mesh panel;
        panel.sections = {Triangle("", 1)};
        package.meshes = {panel};
        for (int i = 0; i < count; ++i)
            kind.add(package, i);
        const qzm::Bytes packed = qzm::Compress(package.Stream());
        auto own = std::make_unique<CMUniverse>();
        own->AdoptDevice(std::make_unique<TextureDevice>());
        CMRootNode ownRoot(own.get());
        // Handed to the tree on the next line, which then owns it.
        auto* target = new CMNode();
        ownRoot.AddChild(target);
        CQZMExport ownReader;
        ownReader.unpackFolder = utf2Wide(dir.File("held" + std::to_string(++folders) + "/"));
        // The files earlier loads left for removal at the end are no part of this one.
        qz::RemoveRegisteredFilesNow();
        AllocationProbe probe;
        EXPECT_TRUE(ownReader.LoadBuffer(packed.data(), static_cast<int>(packed.size()), target, Scene()));
        // Read while the reader, the tree and the universe are still alive, so what they keep is
        // counted.
        return probe.Held();
    };
    constexpr int kCount = 8000;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // What any package holds drops out.
        const int64_t more = heldAfterLoad(kind, kCount) - heldAfterLoad(kind, 0);
        EXPECT_LE(static_cast<double>(more) / kCount, static_cast<double>(kind.bound));
    }
}

// The unpacked stream is passed once: what the reader has passed goes back to the system as
// it goes, so a large package does not hold its stream and all it made from it at once. The
// bytes of the files it carries are still written whole, and a stream that has gone back is
// read again from the file.
TEST_F(QZMExportTest, TheStreamBehindTheReaderGoesBack)
{
    // Much smaller than the streams built here, so memory is given back several times in each
    // load.
    constexpr std::size_t kStep = std::size_t{1} << 20;
    const auto pattern = [](std::size_t size, unsigned seed) {
        qzm::Bytes bytes(size);
        // The values run from 1 to 251 and are never 0, so a page that was given back and reads as
        // zeros is noticed. The pattern repeats every 251 bytes, which does not divide a page, so
        // swapped pages show up as well.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>((i * 131 + seed) % 251 + 1);
        return bytes;
    };
    // Many sections of a hundred vertices each.
    qzm::Package sections;
    sections.meshes.resize(2);
    for (qzm::Mesh& mesh : sections.meshes) {
        // Two meshes of 2200 sections with 100 vertices each hold 440,000 vertices, which makes
        // the stream several steps long without one large block.
        for (int i = 0; i < 2200; ++i) {
            qzm::Section section = Triangle("", i);
            section.vertices.resize(100, section.vertices[0]);
            mesh.sections.push_back(std::move(section));
        }
    }
    // Files larger than a step, the logo's name coming after its bytes.
    qzm::Package files = sections;
    files.meshes.resize(1);
    files.logoPresent = true;
    files.logo = {"logo.bin", pattern(3 * kStep + 77, 1)};
    files.extras = {{"first.bin", pattern(5 * kStep + 3, 2)}, {"second.bin", pattern(kStep / 2, 3)},
                    {"third.bin", pattern(4 * kStep, 4)}};
    struct Row {
        const char* name;
        // A reference, so the packages above must outlive the rows; they are too large to be
        // copied for each.
        const qzm::Package& package;
        // More than one: loaded again from the same read-ahead, whose stream has gone back.
        int loads;
    };
    const Row rows[] = {
        {"sections", sections, 1},
        {"files", files, 1},
        {"files loaded twice", files, 2},
    };
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const qzm::Bytes stream = row.package.Stream();
        // Makes sure the stream is far larger than the memory allowed to stay resident at the end;
        // otherwise that check would prove nothing.
        ASSERT_GT(stream.size(), 12 * kStep);
        const std::string path = dir.File("large" + std::to_string(++n) + ".qzm");
        ASSERT_TRUE(WriteFileBytes(path, qzm::Compress(stream)));
        const SceneReadContext scene = Scene();
        // Asks each mesh for its sections, which also makes those whose records were kept unread
        // until now, and adds up their number.
        const auto sectionsRead = [&] {
            std::size_t count = 0;
            for (const auto& mesh : reader.meshes) {
                std::vector<CPolySection*> list;
                mesh->GetSections(list);
                count += list.size();
            }
            return count;
        };

        UseUnpackFolder("direct" + std::to_string(n) + "/");
        // Dropped before each load, so the count covers that load alone.
        reader.meshes.clear();
        ASSERT_TRUE(reader.LoadFile(utf2Wide(path).c_str(), group, scene)) << reader.GetFailureReason();
        // The direct load is the reference for the read-ahead, and is itself compared with the
        // package further down.
        const std::size_t direct = sectionsRead();

        reader.giveBackStep = kStep;
        // The thread that inflates and the reader that follows it use the same step, so both give
        // memory back at this small size.
        CQZMPrefetch prefetch(utf2Wide(path), reader.maxUnpackedBytes, kStep);
        // In the row with two loads, the second starts when the stream's pages have already gone
        // and has to get them back from the file, with the same bytes as a result.
        for (int load = 1; load <= row.loads; ++load) {
            SCOPED_TRACE(load);
            UseUnpackFolder("ahead" + std::to_string(n) + "-" + std::to_string(load) + "/");
            reader.meshes.clear();
            ASSERT_TRUE(reader.LoadPrefetched(prefetch, group, scene)) << reader.GetFailureReason();
            EXPECT_EQ(sectionsRead(), direct);
            EXPECT_EQ(ReadWholeFile(unpack + "logo.bin"), row.package.logo.bytes);
            for (const qzm::File& file : row.package.extras)
                EXPECT_EQ(ReadWholeFile(unpack + file.name), file.bytes) << file.name;
        }
        // Back to the normal step, so the next row's direct load is not affected.
        reader.giveBackStep = CQZMExport::kGiveBackStep;
        EXPECT_EQ(direct, [&] {
            std::size_t count = 0;
            for (const qzm::Mesh& mesh : row.package.meshes)
                count += mesh.sections.size();
            return count;
        }());
        if (row.loads > 1)
            continue;
        // What is still in memory of the stream: no more than about a step.
        ASSERT_EQ(prefetch.GetLength(), stream.size());
        // One entry per page, rounded up for a last page that is only partly used.
        std::vector<unsigned char> resident((stream.size() + page - 1) / page);
        // Asks the kernel which pages of the stream are in memory. This needs the data to start on
        // a page boundary.
        ASSERT_EQ(mincore(const_cast<unsigned char*>(prefetch.GetData()), stream.size(), resident.data()), 0);
        // Only the lowest bit of each entry says that the page is resident, so the others are
        // masked off.
        const std::size_t residentBytes =
            static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; })) *
            page;
        // Leaves room for a few steps, since memory goes back in whole steps and not at once; the
        // streams are more than three times this size.
        EXPECT_LE(residentBytes, 4 * kStep) << "of " << stream.size();
    }
}

// A name passes when it is one component of a path: two dots inside it are fine, but a name that
// is just dots, holds either kind of slash or is empty is not.
TEST(QZMExportNames, OnlyPlainComponentsAreFileNames)
{
    EXPECT_TRUE(IsPlainFileName(L"shirt.jpg"));
    EXPECT_TRUE(IsPlainFileName(L"a..b"));
    // The last entry is given its length of 3 so that the zero character stays inside the string;
    // without it, only the first letter would be tested.
    for (const std::wstring& name : {std::wstring(L""), std::wstring(L"."), std::wstring(L".."),
                                     std::wstring(L"a/b"), std::wstring(L"/abs"), std::wstring(L"a\\b"),
                                     std::wstring(L"a\0b", 3)})
        EXPECT_FALSE(IsPlainFileName(name)) << wide2utf(name);
}

} // namespace
