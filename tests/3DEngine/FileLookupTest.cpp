// Names that scene files, mesh sections, material references and NURBS patches store reach
// files below their folder only: with either separator, at any depth, and never out of it.
#include "Environment.h"
#include "GenTextureManager.h"
#include "MatTable.h"
#include "MUniverse.h"
#include "NurbsGeom.h"
#include "NurbsSurface.h"
#include "SceneReadContext.h"

#include "NrbFixtures.h"
#include "RecordBytes.h"
#include "RecordingDevice.h"
#include "TempDir.h"

#include "ArchiveStreams.h"
#include "EntryTable.h"
#include "FileSZ.h"
#include "MemFileSZ.h"

#include "QzUnicode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The names here are ASCII, NUL included, which a UTF-8 conversion might stop at.
std::string Narrow(const std::wstring& name)
{
    std::string out;
    for (wchar_t c : name)
        out += static_cast<char>(c);
    return out;
}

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
// depths 0, 1 and 2, a FIFO, and links to a folder inside, up and back inside, to a folder
// outside and to files outside.
void MakeTree(const std::string& envFolder, const std::string& base, const std::string& outside)
{
    fs::create_directories(base + "Images/Cloth");
    for (const char* stem : {"tex", "Images/tex", "Images/Cloth/tex"}) {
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
        {"the environment's look-up", ".png", false,
         [](CMUniverse& u, const std::wstring& name) { return u.environment.ResolveFile(name.c_str()); }},
        {"a mesh section's texture", ".png", false,
         [](CMUniverse& u, const std::wstring& name) {
             CGenTextureManager textures(&u);
             return FilePathOf(textures.LoadTexture(name.c_str()));
         }},
        {"a material reference", ".mat", false,
         [](CMUniverse& u, const std::wstring& name) {
             CMatTableManager tables(&u.environment);
             const CMatTablePtr table = tables.LoadTable(name.c_str());
             return table && table->GetEntryCount() == 1 ? table->GetEntry(0)->name : std::wstring();
         }},
        {"a NURBS patch of a scene", ".png", false,
         [](CMUniverse& u, const std::wstring& name) {
             NrbPatch patch = MakeFlatPatch(4, 4, 0, 0, 1);
             patch.textureName = Narrow(name);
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
        {"a NURBS patch of a .nrb with a texture folder", ".png", true,
         [&env](CMUniverse& u, const std::wstring& name) {
             NrbPatch shape = MakeFlatPatch(4, 4, 0, 0, 1);
             shape.textureName = Narrow(name);
             RecordBytes record;
             AppendNrbPatch(record, shape, 2.5f);
             CGenTextureManager textures(&u);
             CMemFileSZ file(record.Data().data(), record.Data().size());
             ArchiveStreams archive(&file, nullptr);
             CNurbsSurface patch;
             EXPECT_TRUE(patch.Read(&textures, archive, false, 2.5f, utf2Wide(env + "Images/")));
             return FilePathOf(patch.texture);
         }},
        {"a scene's texture section", ".png", true,
         [&env, &root](CMUniverse& u, const std::wstring& name) {
             RecordBytes section;
             const std::string stored = Narrow(name);
             section.Int32(1).String(stored).String(stored).Raw8(0).Raw8(1).Int32(0).Int32(0);
             const std::string path = root.File("section.bin");
             std::ofstream(path, std::ios::binary)
                 .write(reinterpret_cast<const char*>(section.Data().data()),
                        static_cast<std::streamsize>(section.Data().size()));
             CFileSZ file;
             EXPECT_TRUE(file.Open(path.c_str(), CFileSZ::kRead));
             CGenTextureManager textures(&u);
             EXPECT_TRUE(textures.ReadTextureSection(file, utf2Wide(env)));
             const auto found = textures.Textures().find(name);
             return found == textures.Textures().end() ? std::wstring() : found->second->GetResolvedPath();
         }},
    };

    struct Case {
        const char* what;
        std::wstring name; // without the consumer's extension
        std::string found; // below the consumer's folder, without the extension; empty for nothing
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
    };
    for (const Consumer& consumer : consumers) {
        SCOPED_TRACE(consumer.what);
        const std::string base = consumer.belowImages ? env + "Images/" : env;
        for (const Case& row : cases) {
            SCOPED_TRACE(row.what);
            std::wstring expected;
            if (consumer.extension != std::string(".mat")) {
                if (!row.found.empty())
                    expected = utf2Wide(base + row.found + consumer.extension);
            } else {
                // A table is told by its entry, named after the file really read. A table name
                // that finds no file falls back to its base name in the folder.
                std::string stem = row.found;
                if (stem.empty()) {
                    // As the loader gets it: up to a NUL.
                    const std::string name = Narrow(row.name).c_str();
                    const std::string baseName = name.substr(name.find_last_of("/\\:") + 1);
                    // A link there leads outside.
                    if (fs::is_regular_file(fs::symlink_status(base + baseName + ".mat")))
                        stem = baseName;
                }
                if (!stem.empty())
                    expected = utf2Wide(EntryNameFor(env, fs::canonical(base + stem + ".mat").replace_extension()));
            }
            EXPECT_EQ(consumer.lookUp(universe, row.name + utf2Wide(consumer.extension)), expected);
        }
    }
}

} // namespace
