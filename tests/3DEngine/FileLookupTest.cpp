// Names that scene files, mesh sections, material references and NURBS patches store reach
// files below their folder only: with either separator, at any depth, and never out of it.
#include "Environment.h"
#include "GenTextureManager.h"
#include "MatTable.h"
#include "MUniverse.h"
#include "NurbsGeom.h"
#include "NurbsSurface.h"
#include "SceneReadContext.h"

#include "LogCapture.h"
#include "NrbFixtures.h"
#include "RecordBytes.h"
#include "RecordingDevice.h"
#include "TempDir.h"

#include "ArchiveStreams.h"
#include "EntryTable.h"
#include "FileSZ.h"
#include "IOUtils.h"
#include "MemFileSZ.h"

#include "QzUnicode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The entry of the text table at path (without its extension) below root: the path, with
// '_' for '/', so that a loaded table tells which file was read.
std::string EntryNameFor(const std::string& root, const std::string& path)
{
    std::string name = fs::relative(fs::weakly_canonical(path), fs::canonical(root)).string();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

std::string TextTable(const std::string& entry)
{
    return "mat\nversion 1\n1\nmatdef " + entry +
           "\nambient 0 0 0\ndiffuse 1 1 1\nspecular 0 0 0\nshininess 1\nemission 0 0 0\nopacity 1\n";
}

// The same tree below base, which lies in the environment's folder: a texture and a table at
// depths 0, 1 and 2, three names differing in case only, non-ASCII names (one not UTF-8), a
// FIFO, and links to a folder inside, up and back inside, to a folder outside and to files
// outside.
void MakeTree(const std::string& envFolder, const std::string& base, const std::string& outside)
{
    fs::create_directories(base + "Images/Cloth");
    for (const char* stem : {"tex", "Images/tex", "Images/Cloth/tex", "Images/variant", "Images/Variant",
                             "Images/VARIANT", "Images/\xC3\x89toffe", "Images/Stra\xC3\x9F" "e", "Images/CAF\xC9"}) {
        std::ofstream(base + stem + ".png") << "x";
        std::ofstream(base + stem + ".mat") << TextTable(EntryNameFor(envFolder, base + stem));
    }
    for (const char* extension : {".png", ".mat"}) {
        ASSERT_EQ(::mkfifo((base + "Images/pipe" + extension).c_str(), 0600), 0);
        fs::create_symlink(std::string("../tex") + extension, base + "Images/up" + extension);
        fs::create_symlink(outside + "tex" + extension, base + "Images/outside" + extension);
        fs::create_symlink(outside + "tex" + extension, base + "far" + extension);
    }
    fs::create_directory_symlink("Images", base + "Linked");
    fs::create_directory_symlink(outside, base + "Out");
}

struct Consumer {
    const char* what;
    const char* extension;
    // The folder its names are looked up below: the environment's or its Images folder.
    bool belowImages;
    // Whether what it finds may lie anywhere in the environment's folder, not only below its
    // own folder.
    bool environmentRoot;
    // What the name led to: a file's path, or for a table the name of its entry; empty for
    // nothing.
    std::function<std::wstring(CMUniverse&, const std::wstring&)> lookUp;
};

std::wstring FilePathOf(const std::shared_ptr<CGenTextureInfo>& texture)
{
    return texture ? texture->GetFilePath() : std::wstring();
}

TEST(FileLookupTest, StoredNamesFindFilesBelowTheirFolderOnly)
{
    const LogCapture quiet;
    TempDir root;
    TempDir elsewhere;
    const std::string env = root.File("env/");
    std::ofstream(elsewhere.File("tex.png")) << "x";
    std::ofstream(elsewhere.File("tex.mat")) << TextTable("Outside");
    MakeTree(env, env, elsewhere.Path());
    // The scene's texture section and a .nrb's texture folder look below Images.
    MakeTree(env, env + "Images/", elsewhere.Path());

    CMUniverse universe;
    universe.AdoptDevice(RecordingDevice::WithTextureRecords());
    universe.environment.SetEnvironmentFile(utf2Wide(env + "env.mvr").c_str());
    universe.environment.SetFromPath(universe.environment.GetDefaultFile().c_str());

    const Consumer consumers[] = {
        {"the environment's look-up", ".png", false, true,
         [](CMUniverse& u, const std::wstring& name) { return u.environment.ResolveFile(name.c_str()); }},
        {"a mesh section's texture", ".png", false, true,
         [](CMUniverse& u, const std::wstring& name) {
             CGenTextureManager textures(&u);
             return FilePathOf(textures.LoadTexture(name.c_str()));
         }},
        {"a material reference", ".mat", false, true,
         [](CMUniverse& u, const std::wstring& name) {
             CMatTableManager tables(&u.environment);
             const CMatTablePtr table = tables.LoadTable(name.c_str());
             return table && table->GetEntryCount() == 1 ? table->GetEntry(0)->name : std::wstring();
         }},
        {"a NURBS patch of a scene", ".png", false, true,
         [](CMUniverse& u, const std::wstring& name) {
             NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
             patch.textureName = wide2utf(name);
             RecordBytes record;
             AppendNurbsSceneRecord(record, {patch});
             CGenTextureManager textures(&u);
             SceneReadContext context;
             context.sceneVersion = 2.05f;
             context.textures = &textures;
             CMemFileSZ file(record.Data().data(), record.Data().size());
             CNurbsGeom geom(&u);
             EXPECT_TRUE(geom.ReadFromStream(&file, context));
             return geom.patches.size() == 1 ? FilePathOf(geom.patches[0]->texture) : std::wstring(L"no patch");
         }},
        {"a NURBS patch of a .nrb with a texture folder", ".png", true, false,
         [&env](CMUniverse& u, const std::wstring& name) {
             NrbPatch shape = MakeFlatPatch(4, 4, 0, 0, 1);
             shape.textureName = wide2utf(name);
             RecordBytes record;
             AppendNrbPatch(record, shape, 2.5f);
             CGenTextureManager textures(&u);
             CMemFileSZ file(record.Data().data(), record.Data().size());
             ArchiveStreams archive(&file, nullptr);
             CNurbsSurface patch;
             EXPECT_TRUE(patch.Read(&textures, archive, false, 2.5f, utf2Wide(env + "Images/")));
             return FilePathOf(patch.texture);
         }},
        {"a scene's texture section", ".png", true, true,
         [&env, &root](CMUniverse& u, const std::wstring& name) {
             RecordBytes section;
             const std::string stored = wide2utf(name);
             section.Int32(1).String(stored).String(stored).Raw8(0).Raw8(1).Int32(0).Int32(0);
             const std::string path = root.File("section.bin");
             std::ofstream(path, std::ios::binary)
                 .write(reinterpret_cast<const char*>(section.Data().data()),
                        static_cast<std::streamsize>(section.Data().size()));
             CFileSZ file;
             EXPECT_TRUE(file.Open(path.c_str(), CFileSZ::kRead));
             CGenTextureManager textures(&u);
             EXPECT_TRUE(textures.ReadTextureSection(file, utf2Wide(env)));
             const auto found = textures.Cached(wide2utf(name));
             return found ? found->GetResolvedPath() : std::wstring();
         }},
    };

    struct Case {
        const char* what;
        std::wstring name; // without the consumer's extension
        std::string found; // below the consumer's folder, without the extension; empty for nothing
        bool upperCaseExtension = false;
        // Where it differs for names below Images kept inside the environment's folder.
        std::optional<std::string> foundWithEnvironmentRoot = std::nullopt;
    };
    const Case cases[] = {
        {"a plain name", L"tex", "tex"},
        {"depth 1 with a backslash", L"Images\\tex", "Images/tex"},
        {"depth 1 with a slash", L"Images/tex", "Images/tex"},
        {"depth 2 with backslashes", L"Images\\Cloth\\tex", "Images/Cloth/tex"},
        {"depth 2 with slashes", L"Images/Cloth/tex", "Images/Cloth/tex"},
        {"both separators", L"Images\\Cloth/tex", "Images/Cloth/tex"},
        {"'.' components and a doubled separator", L".\\Images\\\\.\\tex", "Images/tex"},
        {"a drive stands for its last component", L"C:\\Styles\\Images\\tex", "tex"},
        {"a link to a folder inside is followed", L"Linked\\tex", "Linked/tex"},
        {"a link up and back inside is followed", L"Images/up", "Images/up"},
        {"a missing file", L"Images\\none", ""},
        {"'..' back into the folder", L"Images\\..\\tex", ""},
        {"'..' out and back in", L"../env/tex", ""},
        {"'..' out with backslashes", L"..\\..\\tex", ""},
        {"an absolute path to a file inside", utf2Wide(env + "tex"), ""},
        {"a rooted Windows path", L"\\Images\\tex", ""},
        {"a NUL", std::wstring(L"Images/\0tex", 11), ""},
        {"a FIFO", L"Images\\pipe", ""},
        {"a link to a folder outside", L"Out\\tex", ""},
        {"a link to a file outside", L"Images/outside", ""},
        {"a link to a file outside by a plain name", L"far", ""},
        // Case is ignored where the name as written finds nothing; the table's fallback to
        // the base name is exact here, so rows that find nothing keep the base name's case.
        {"every component in another case", L"images\\cloth\\TEX", "Images/Cloth/tex", true},
        {"one component in another case", L"Images\\cloth\\tex", "Images/Cloth/tex"},
        {"variants in case: the one written", L"Images/Variant", "Images/Variant"},
        {"variants in case: the one written, lower case", L"images/variant", "Images/variant"},
        {"variants in case: none written, the first in byte order", L"IMAGES/vARIANt", "Images/VARIANT"},
        {"a non-ASCII letter in another case", L"images/\u00E9TOFFE", "Images/\xC3\x89toffe"},
        {"a sharp s is not a double s", L"images/STRASSE", ""},
        {"bytes that are no UTF-8 match only themselves", L"images/caf\u00E9", ""},
        {"a link to a folder inside in another case", L"linked\\tex", "Linked/tex"},
        {"a link up and back inside in another case", L"images/UP", "Images/up"},
        {"a link to a folder outside in another case", L"OUT\\tex", ""},
        {"a link to a file outside in another case", L"images/OUTSIDE", ""},
        {"a FIFO in another case", L"images\\PIPE", ""},
        {"a missing file in another case", L"images\\NONE", ""},
        {"a link in Images up to the environment's folder", L"up", "", false, "up"},
    };
    for (const Consumer& consumer : consumers) {
        SCOPED_TRACE(consumer.what);
        const std::string base = consumer.belowImages ? env + "Images/" : env;
        for (const Case& row : cases) {
            SCOPED_TRACE(row.what);
            std::string extension = consumer.extension;
            const std::string found = consumer.belowImages && consumer.environmentRoot && row.foundWithEnvironmentRoot
                                          ? *row.foundWithEnvironmentRoot
                                          : row.found;
            std::wstring expected;
            if (extension != ".mat") {
                if (!found.empty())
                    expected = utf2Wide(base + found + extension);
            } else {
                // A table is told by its entry, named after the file really read. A table name
                // that finds no file falls back to its base name in the folder.
                std::string stem = found;
                if (stem.empty()) {
                    // As the loader gets it: up to a NUL.
                    const std::string name = wide2utf(row.name).c_str();
                    const std::string baseName = name.substr(name.find_last_of("/\\:") + 1);
                    // A link there leads outside.
                    if (fs::is_regular_file(fs::symlink_status(base + baseName + ".mat")))
                        stem = baseName;
                }
                if (!stem.empty())
                    expected = utf2Wide(EntryNameFor(env, fs::canonical(base + stem + ".mat").replace_extension()));
            }
            if (row.upperCaseExtension)
                std::transform(extension.begin(), extension.end(), extension.begin(), ::toupper);
            EXPECT_EQ(consumer.lookUp(universe, row.name + utf2Wide(extension)), expected);
        }
    }
}

// The texture section names files below Images, but the folder its links must stay in is the
// environment's: an Images folder that is itself a link is followed only as far as that.
TEST(FileLookupTest, TextureSectionNamesStayInTheEnvironmentFolderWhereverImagesLeads)
{
    const LogCapture quiet;
    TempDir root;
    fs::create_directories(root.File("outside"));
    std::ofstream(root.File("outside/tex.png")) << "x";
    struct Case {
        const char* what;
        std::function<void(const std::string& env)> make;
        bool found;
    };
    const Case cases[] = {
        {"Images a folder", [](const std::string& env) { fs::create_directories(env + "Images"); std::ofstream(env + "Images/tex.png") << "x"; }, true},
        {"Images a link to a folder inside",
         [](const std::string& env) {
             fs::create_directories(env + "Textures");
             std::ofstream(env + "Textures/tex.png") << "x";
             fs::create_directory_symlink("Textures", env + "Images");
         },
         true},
        {"Images a link to a folder outside",
         [&root](const std::string& env) { fs::create_directory_symlink(root.File("outside"), env + "Images"); }, false},
        {"images, in another case, a link to a folder outside",
         [&root](const std::string& env) { fs::create_directory_symlink(root.File("outside"), env + "images"); }, false},
    };
    int n = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const std::string env = root.File("env" + std::to_string(n++) + "/");
        fs::create_directories(env);
        row.make(env);
        RecordBytes section;
        section.Int32(1).String("tex.png").String("tex.png").Raw8(0).Raw8(1).Int32(0).Int32(0);
        const std::string path = env + "section.bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(section.Data().data()),
                   static_cast<std::streamsize>(section.Data().size()));
        CMUniverse universe;
        universe.AdoptDevice(RecordingDevice::WithTextureRecords());
        CGenTextureManager textures(&universe);
        CFileSZ file;
        ASSERT_TRUE(file.Open(path.c_str(), CFileSZ::kRead));
        ASSERT_TRUE(textures.ReadTextureSection(file, utf2Wide(env)));
        const auto record = textures.Cached("tex.png");
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->GetResolvedPath(), row.found ? utf2Wide(env + "Images/tex.png") : std::wstring());
    }
}

// The environment is the viewer's own, in the folder it was installed in, whose name need not
// be UTF-8.
TEST(FileLookupTest, AnEnvironmentInAFolderWhoseNameIsNoUtf8FindsItsFiles)
{
    const LogCapture quiet;
    TempDir root;
    const std::string env = root.File("vi\xE9wer/");
    fs::create_directories(env + "Images");
    std::ofstream(env + "Images/tex.png") << "x";
    CMUniverse universe;
    universe.AdoptDevice(RecordingDevice::WithTextureRecords());
    universe.environment.SetEnvironmentFile(qz::PathToWide(env + "DefEnv.mvr").c_str());
    universe.environment.SetFromPath(universe.environment.GetDefaultFile().c_str());
    EXPECT_EQ(wide2utf(universe.environment.ResolveFile(L"images\\TEX.png")), env + "Images/tex.png");

    RecordBytes section;
    section.Int32(1).String("tex.png").String("tex.png").Raw8(0).Raw8(1).Int32(0).Int32(0);
    const std::string path = env + "section.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(section.Data().data()), static_cast<std::streamsize>(section.Data().size()));
    CGenTextureManager textures(&universe);
    CFileSZ file;
    ASSERT_TRUE(file.Open(path.c_str(), CFileSZ::kRead));
    // The scene loader hands over its file's folder as split from the path.
    ASSERT_TRUE(textures.ReadTextureSection(file, SplitPath(env + "DefEnv.mvr").Folder()));
    ASSERT_EQ(textures.Textures().count("tex.png"), 1u);
    EXPECT_EQ(wide2utf(textures.Cached("tex.png")->GetResolvedPath()), env + "Images/tex.png");
}

// A name that finds nothing is told once at level 3, whichever way it is asked for and however
// often; one found in another case, one asked for below level 3 and a mesh's mark for having no
// table are not told.
TEST(FileLookupTest, NamesThatFindNothingAreLoggedOncePerName)
{
    TempDir root;
    const std::string env = root.File("env/");
    fs::create_directories(env + "Images");
    std::ofstream(env + "Images/Cloth.jpg") << "x";
    std::ofstream(env + "Shirt.mat") << TextTable("Shirt");
    CMUniverse universe;
    universe.AdoptDevice(RecordingDevice::WithTextureRecords());
    universe.environment.SetEnvironmentFile(utf2Wide(env + "env.mvr").c_str());
    CGenTextureManager textures(&universe);
    CMatTableManager tables(&universe.environment);
    RecordBytes section;
    section.Int32(1).String("lost.png").String("lost.png").Raw8(0).Raw8(1).Int32(0).Int32(0);
    const std::string sectionPath = root.File("section.bin");
    std::ofstream(sectionPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(section.Data().data()), static_cast<std::streamsize>(section.Data().size()));

    const int savedLevel = qz::GetLogLevel();
    qz::SetLogLevel(2);
    {
        const LogCapture below;
        EXPECT_EQ(universe.environment.ResolveFile(L"quiet.png"), L"");
        EXPECT_TRUE(below.Lines().empty());
    }
    qz::SetLogLevel(3);
    const LogCapture capture;
    for (int round = 0; round < 3; ++round) {
        EXPECT_NE(universe.environment.ResolveFile(L"images\\cloth.JPG"), L"");
        EXPECT_NE(tables.LoadTable(L"SHIRT.MAT"), nullptr);
        EXPECT_EQ(universe.environment.ResolveFile(L"images\\none.jpg"), L"");
        EXPECT_EQ(FilePathOf(textures.LoadTexture(L"Images/gone.png")), L"");
        EXPECT_EQ(tables.LoadTable(L"Tables\\absent.mat"), nullptr);
        // What a mesh without a table stores.
        EXPECT_EQ(tables.LoadTable(L"NoName"), nullptr);
        EXPECT_EQ(universe.environment.ResolveFile(L"quiet.png"), L"");
        CFileSZ file;
        ASSERT_TRUE(file.Open(sectionPath.c_str(), CFileSZ::kRead));
        EXPECT_TRUE(textures.ReadTextureSection(file, utf2Wide(env)));
    }
    qz::SetLogLevel(savedLevel);
    const std::vector<qz::LogLine> lines = capture.Lines();
    const std::string below = " below " + env;
    const std::vector<std::string> expected = {
        "no file found for 'images\\none.jpg'" + below,
        "no file found for 'Images/gone.png'" + below,
        "no file found for 'Tables\\absent.mat'" + below,
        "no file found for 'quiet.png'" + below,
        "no file found for 'lost.png' below " + env + "Images/",
    };
    ASSERT_EQ(capture.Messages(), expected);
    for (const qz::LogLine& line : lines)
        EXPECT_EQ(line.level, 3);
}

TEST(FileLookupTest, MissingNamesPastALimitAreToldInOneLine)
{
    TempDir root;
    const std::string env = root.File("env/");
    fs::create_directories(env);
    CEnvironment environment;
    environment.SetEnvironmentFile(utf2Wide(env + "env.mvr").c_str());
    const int savedLevel = qz::GetLogLevel();
    qz::SetLogLevel(3);
    const LogCapture capture;
    constexpr int kNames = 1100;
    for (int i = 0; i < kNames; ++i)
        environment.TellMissing(L"missing" + std::to_wstring(i) + L".png");
    qz::SetLogLevel(savedLevel);
    const std::vector<std::string> messages = capture.Messages();
    ASSERT_EQ(messages.size(), 1001u);
    EXPECT_EQ(messages[999], "no file found for 'missing999.png' below " + env);
    EXPECT_EQ(messages[1000], "more than 1000 names find no file; the rest are not logged");
}

} // namespace
