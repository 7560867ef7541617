/*
 * Checks how an environment gathers its folder lists, turns a stored name into a file on disk and
 * remembers the files a package wrote. The lists are filled by adding folders, by setting the
 * environment file or by reading a stored list, yet lookups by name pass them over and go by the
 * environment file's own folder. Files a package wrote are found separately, by path, with the
 * identity they had when written. The order of calls matters: the environment file is set with its
 * full path first, because SetFromPath leaves a bare file name behind.
 */
#include "Environment.h"

#include "AllocationProbe.h"
#include "ArchiveString.h"
#include "FileSZ.h"
#include "MemFileSZ.h"
#include "RecordBytes.h"
#include "TempDir.h"

#include "QzFolderFile.h"
#include "QzUnicode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using Paths = std::vector<std::wstring>;

// The stream truncates an earlier file, so the rows of a table can reuse one name, and it closes
// on return, so the file is complete before a test opens it for reading.
void WriteBytes(const std::string& path, const RecordBytes::Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(EnvironmentTest, AddingFoldersCollapsesBackslashesAndSkipsCaseDuplicates)
{
    CEnvironment env;
    env.AddImagePath(L"C:\\\\Env\\\\\\Images\\");
    env.AddImagePath(L"c:\\env\\IMAGES\\");
    // The image list drops an empty folder, whereas two backslashes alone collapse to one and stay
    // as an entry.
    env.AddImagePath(L"");
    env.AddImagePath(L"\\\\");
    EXPECT_EQ(env.ImagePaths(), (Paths{L"C:\\Env\\Images\\", L"\\"}));

    // The geometry list differs from the image list in taking an empty folder, though just once;
    // GEO is skipped as a case duplicate of Geo.
    env.AddGeometryPath(L"");
    env.AddGeometryPath(L"");
    env.AddGeometryPath(L"Geo");
    env.AddGeometryPath(L"GEO");
    EXPECT_EQ(env.GeometryPaths(), (Paths{L"", L"Geo"}));

    // The sound list collapses backslashes too but keeps duplicates: both calls end as the same
    // text and both entries stay.
    env.AddSoundPath(L"S\\\\x");
    env.AddSoundPath(L"S\\x");
    EXPECT_EQ(env.SoundPaths(), (Paths{L"S\\x", L"S\\x"}));
}

TEST(EnvironmentTest, SettingTheFileAddsItsFoldersAndSetFromPathLeavesTheBareName)
{
    CEnvironment env;
    env.SetEnvironmentFile(L"/res/DefEnv.mvr");
    EXPECT_EQ(env.GetDefaultFile(), L"/res/DefEnv.mvr");
    // The folder part keeps the slashes it came with and the fixed subfolders are appended with
    // backslashes, so one entry can hold both kinds.
    EXPECT_EQ(env.GeometryPaths(), (Paths{L"/res/", L"/res/nff\\"}));
    EXPECT_EQ(env.ImagePaths(), (Paths{L"/res/", L"/res/Images\\", L"/res/..\\Images\\"}));
    EXPECT_EQ(env.SoundPaths(), (Paths{L"/res/", L"/res/Sounds\\"}));

    // What the viewer does next: open through the default file.
    env.SetFromPath(env.GetDefaultFile().c_str());
    // The path passed in still had its folder, but the entries added now are built on an empty
    // one. Geometry and sound therefore gain the empty folder and one subfolder each, while the
    // image list, which takes no empty entry, gains two subfolders. The earlier /res/ entries stay
    // in front.
    EXPECT_EQ(env.GetDefaultFile(), L"DefEnv.mvr");
    EXPECT_EQ(env.BaseFolder(), L"");
    EXPECT_EQ(env.GeometryPaths(), (Paths{L"/res/", L"/res/nff\\", L"", L"nff\\"}));
    EXPECT_EQ(env.ImagePaths(), (Paths{L"/res/", L"/res/Images\\", L"/res/..\\Images\\", L"Images\\", L"..\\Images\\"}));
    EXPECT_EQ(env.SoundPaths(), (Paths{L"/res/", L"/res/Sounds\\", L"", L"Sounds\\"}));
}

TEST(EnvironmentTest, ImagePathListIsReadAsStoredAndCutListsFail)
{
    TempDir dir;
    struct Case {
        const char* what;
        RecordBytes bytes;
        bool ok;
        Paths paths;
    };
    // A list is a 32-bit count followed by that many strings. Unlike AddImagePath, reading neither
    // collapses backslashes nor skips case duplicates. A count below zero reads as an empty list
    // and succeeds, even with a string behind it. A count larger than the strings present fails,
    // but the folders read before the cut remain in the list.
    const Case cases[] = {
        {"two folders, kept as written", RecordBytes().Int32(2).String("a\\\\b").String("A\\\\B"), true,
         {L"a\\\\b", L"A\\\\B"}},
        {"none", RecordBytes().Int32(0), true, {}},
        {"cut after the count", RecordBytes().Int32(2).String("a"), false, {L"a"}},
        {"huge count", RecordBytes().Int32(0x7FFFFFFF).String("a"), false, {L"a"}},
        {"negative count", RecordBytes().Int32(-1), true, {}},
        {"most negative count", RecordBytes().Int32(INT32_MIN).String("a"), true, {}},
        {"no count", RecordBytes(), false, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        WriteBytes(dir.File("paths.bin"), row.bytes.Data());
        CFileSZ file;
        ASSERT_TRUE(file.Open(dir.File("paths.bin").c_str(), CFileSZ::kRead));
        CEnvironment env;
        EXPECT_EQ(env.ReadImagePaths(file), row.ok);
        EXPECT_EQ(env.ImagePaths(), row.paths);
    }
}

TEST(EnvironmentTest, ImagePathListsTakeAboutTheBytesTheyStore)
{
    // 100,000 folders of a byte or a few each, which a scene file packs into almost nothing:
    // the most the read holds at once is a small multiple of the bytes stored, far below a
    // string object each, and every folder reads back as stored, characters beyond ASCII
    // included.
    struct Row {
        const char* what;
        std::vector<std::string> folders;
    };
    // The rows repeat their folders in turn: one-byte records, mixed lengths, and UTF-8 sequences
    // of two, three and four bytes.
    const Row rows[] = {
        {"empty folders", {""}},
        {"short folders by turns", {"Images\\", "", "..\\Images\\", "a"}},
        {"folders beyond ASCII", {"Bilder/\xC3\xA9t\xC3\xA9/", "\xE6\x97\xA5\xE6\x9C\xAC/", "\xF0\x9F\x8C\x8D"}},
    };
    TempDir dir;
    constexpr int32_t kFolders = 100000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RecordBytes bytes;
        bytes.Int32(kFolders);
        for (int32_t i = 0; i < kFolders; ++i)
            bytes.String(row.folders[static_cast<std::size_t>(i) % row.folders.size()]);
        WriteBytes(dir.File("paths.bin"), bytes.Data());
        CFileSZ file;
        ASSERT_TRUE(file.Open(dir.File("paths.bin").c_str(), CFileSZ::kRead));
        CEnvironment env;
        std::size_t held = 0;
        {
            // The file and the environment exist before the probe, and the peak is taken before
            // ImagePaths builds its vector of wide strings, so the figure is for the read alone.
            AllocationProbe probe;
            ASSERT_TRUE(env.ReadImagePaths(file));
            held = probe.Peak();
        }
        // An empty folder is stored as one length byte, so that row has 4 + 100,000 bytes and a
        // limit of 3 * 100,004 + 4096 = 304,108. One string object per folder would take several
        // times that.
        EXPECT_LE(held, 3 * bytes.Data().size() + 4096);
        const Paths paths = env.ImagePaths();
        ASSERT_EQ(paths.size(), static_cast<std::size_t>(kFolders));
        // The last index, 99,999, leaves 3 when divided by 4, so these four positions reach each
        // of the four folders in the longest row.
        for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{kFolders - 1}})
            EXPECT_EQ(paths[i], utf2Wide(row.folders[i % row.folders.size()])) << i;
    }
}

TEST(EnvironmentTest, NamesResolveOnlyInTheEnvironmentsOwnFolder)
{
    TempDir root;
    TempDir elsewhere;
    // The environment sits in root/env; its folder lists are filled but searched by nothing.
    const std::string env = root.File("env/");
    // folder.jpg is a directory despite its name, so a lookup that only asked whether the path
    // exists would wrongly accept it.
    for (const char* folder : {"env/Images", "env/nff", "env/Extra", "Images", "env/folder.jpg", "env/unpack"})
        std::filesystem::create_directories(root.File(folder));
    std::ofstream(env + "cloth.jpg") << "x";
    std::ofstream(env + "Images/tex.jpg") << "x";
    std::ofstream(env + "nff/shape.jpg") << "x";
    std::ofstream(env + "Extra/listed.jpg") << "x";
    std::ofstream(root.File("Images/above.jpg")) << "x";
    std::ofstream(env + "unpack/left.jpg") << "from an earlier run";
    std::ofstream(elsewhere.File("secret.jpg")) << "x";
    // Opening a FIFO for reading normally blocks until a writer appears, so a lookup that simply
    // opened the file would hang here.
    ASSERT_EQ(::mkfifo((env + "pipe.jpg").c_str(), 0600), 0);
    qz::FileIdentity identity;
    // The identity filled in here is what ties packed.jpg to this run; left.jpg in the same folder
    // gets none.
    ASSERT_TRUE(qz::WriteFileInFolder(env + "unpack/", "packed.jpg", "x", 1, &identity));

    CEnvironment environment;
    // After SetFromPath the default file is a bare name and the base folder is empty, yet the
    // lookups below still expect full paths under env/. The folder searched is thus the one
    // SetEnvironmentFile was given.
    environment.SetEnvironmentFile(utf2Wide(env + "env.mvr").c_str());
    environment.SetFromPath(environment.GetDefaultFile().c_str());
    environment.AddImagePath(L"Extra\\");
    environment.AddImagePath(utf2Wide(env + "Extra/").c_str());
    environment.AddUnpackedFile(L"packed.jpg", utf2Wide(env + "unpack/packed.jpg"), identity);

    // Seen from env/, one step up is root and two steps up the folder that holds root, so this
    // path reaches secret.jpg when both temporary folders share a parent. The file then exists,
    // and an empty result comes from the rule on parent folders.
    const std::string secretFromEnv =
        "../../" + std::filesystem::path(elsewhere.Path()).filename().string() + "/secret.jpg";
    struct Case {
        const char* what;
        std::wstring name;
        std::string found; // under the environment's folder, empty for nothing
    };
    const Case cases[] = {
        {"a plain name in the environment's folder", L"cloth.jpg", "cloth.jpg"},
        {"a Windows path stands for its last component", L"C:\\Styles\\Images\\cloth.jpg", "cloth.jpg"},
        {"a backslashed parent folder finds nothing", L"..\\..\\cloth.jpg", ""},
        {"a name only in its Images folder", L"tex.jpg", ""},
        {"a Windows path into that Images folder", L"C:\\Styles\\Images\\tex.jpg", ""},
        {"a name only in its nff folder", L"shape.jpg", ""},
        {"a name only in the Images folder beside it", L"above.jpg", ""},
        {"a name only in a folder of the scene's image list", L"listed.jpg", ""},
        {"a file the package wrote, by its name", L"packed.jpg", ""},
        {"a file in the unpack folder not written in this run", L"left.jpg", ""},
        {"an absolute path", utf2Wide(elsewhere.File("secret.jpg")), ""},
        {"an absolute path inside the folder", utf2Wide(env + "cloth.jpg"), ""},
        {"a relative path out of the folder", utf2Wide(secretFromEnv), ""},
        {"a name with a folder", L"Images/tex.jpg", "Images/tex.jpg"},
        {"an endless device", L"/dev/zero", ""},
        {"standard input", L"/dev/stdin", ""},
        {"a FIFO", L"pipe.jpg", ""},
        {"a folder", L"folder.jpg", ""},
        {"the parent folder", L"..", ""},
        {"a missing file", L"missing.jpg", ""},
        {"nothing", L"", ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const std::wstring expected = row.found.empty() ? std::wstring() : utf2Wide(env + row.found);
        EXPECT_EQ(environment.ResolveFile(row.name.c_str()), expected);
        EXPECT_EQ(environment.FindFile(row.name.c_str()), expected);
    }
    EXPECT_EQ(environment.ResolveFile(nullptr), L"");

    // What a package wrote is known by its path while it is the file written, and no longer
    // once another file is put under the name.
    qz::FileIdentity known;
    EXPECT_TRUE(environment.FindUnpackedFile(utf2Wide(env + "unpack/packed.jpg"), known));
    EXPECT_TRUE(qz::IsSameRegularFile(env + "unpack/packed.jpg", known));
    // The path and its record in the environment stay as they were; what changes is the file
    // behind the name, now a link to another file. Comparing identities notices this where
    // comparing paths could not.
    std::filesystem::remove(env + "unpack/packed.jpg");
    std::filesystem::create_symlink(elsewhere.File("secret.jpg"), env + "unpack/packed.jpg");
    EXPECT_FALSE(qz::IsSameRegularFile(env + "unpack/packed.jpg", known));

    // Without an environment file no folder is searched, not even the working folder.
    const auto previous = std::filesystem::current_path();
    // The working folder belongs to the whole process, so the result is stored and the old folder
    // restored before the check. cloth.jpg does exist in env, so a search of the working folder
    // would find it.
    std::filesystem::current_path(env);
    CEnvironment empty;
    empty.SetFromPath(L"env.mvr");
    const std::wstring fromWorkingFolder = empty.ResolveFile(L"cloth.jpg");
    std::filesystem::current_path(previous);
    EXPECT_EQ(fromWorkingFolder, L"");
}

TEST(EnvironmentTest, StoredNamesStandForAPathBelowTheirFolder)
{
    struct Case {
        // A string object and not a pointer, so that the row with a zero character inside keeps
        // all six of its characters.
        std::wstring name;
        std::wstring path; // empty: stands for nothing
    };
    // A name with a drive letter is cut to its last component, so the .. in the middle of
    // C:\Styles\..\a.png does no harm, but a last component that is empty or .. leaves nothing.
    // Other names keep their folders: both slashes separate, and empty or single-dot components
    // drop out. A .. component, a leading separator or a trailing one voids the whole name, while
    // a..b and ... are ordinary names.
    const Case cases[] = {
        {L"a.png", L"a.png"},
        {L"Images\\Cloth\\a.png", L"Images/Cloth/a.png"},
        {L"Images/Cloth\\a.png", L"Images/Cloth/a.png"},
        {L"./Images/./a.png", L"Images/a.png"},
        {L"Images\\\\a.png", L"Images/a.png"},
        {L"a..b/...", L"a..b/..."},
        {L"C:\\Styles\\..\\a.png", L"a.png"},
        {L"c:a.png", L"a.png"},
        {L"C:\\Styles\\..", L""},
        {L"C:\\Styles\\", L""},
        {L"Images\\", L""},
        {L"Images/", L""},
        {L".", L""},
        {L"..", L""},
        {L"Images/../a.png", L""},
        {L"/a.png", L""},
        {L"\\a.png", L""},
        {L"\\\\server\\a.png", L""},
        {std::wstring(L"a\0.png", 6), L""},
        {L"", L""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(wide2utf(row.name));
        EXPECT_EQ(StoredNamePath(row.name), row.path);
    }
}

// The texture loads ask by path for the identity a package's file was written with.
TEST(EnvironmentTest, UnpackedFilesAreFoundByTheirPathWithTheIdentityLastWritten)
{
    CEnvironment env;
    // Just the inode is set, as a label that shows which call a found identity came from.
    const auto identity = [](uint64_t inode) {
        qz::FileIdentity id;
        id.inode = inode;
        return id;
    };
    env.AddUnpackedFile(L"a.png", L"/u/a.png", identity(1));
    env.AddUnpackedFile(L"b.png", L"/u/b.png", identity(2));
    qz::FileIdentity found;
    ASSERT_TRUE(env.FindUnpackedFile(L"/u/b.png", found));
    EXPECT_EQ(found.inode, 2u);
    EXPECT_FALSE(env.FindUnpackedFile(L"/u/c.png", found));
    EXPECT_FALSE(env.FindUnpackedFile(L"/u/A.png", found)) << "paths are compared exactly";

    // Written again: the new identity.
    env.AddUnpackedFile(L"a.png", L"/u/a.png", identity(3));
    ASSERT_TRUE(env.FindUnpackedFile(L"/u/a.png", found));
    EXPECT_EQ(found.inode, 3u);

    // Two names written to one path, then the later one moved elsewhere: the path is still the
    // earlier name's file, and the old path of a moved name is nobody's.
    env.AddUnpackedFile(L"c.png", L"/u/shared.png", identity(4));
    env.AddUnpackedFile(L"d.png", L"/u/shared.png", identity(5));
    env.AddUnpackedFile(L"d.png", L"/u/d.png", identity(6));
    // Each name stands for one path at a time. Moving d.png away takes identity 5 with it, so the
    // shared path answers with 4, which c.png still holds.
    ASSERT_TRUE(env.FindUnpackedFile(L"/u/shared.png", found));
    EXPECT_EQ(found.inode, 4u);
    ASSERT_TRUE(env.FindUnpackedFile(L"/u/d.png", found));
    EXPECT_EQ(found.inode, 6u);
    env.AddUnpackedFile(L"b.png", L"/u/b2.png", identity(7));
    EXPECT_FALSE(env.FindUnpackedFile(L"/u/b.png", found));
}

TEST(EnvironmentTest, MakeRelativeWalksUpFromTheBaseFolder)
{
    struct Case {
        const wchar_t* base;
        const wchar_t* path;
        const wchar_t* relative;
    };
    // In the first row /env/ is shared whatever the case or slash; one base folder, Scenes,
    // remains and becomes one ../, then the rest of the path follows. Folders come out in lower
    // case and the file name keeps its own. For abc and ab the common text /env/ab must be cut
    // back to the last whole folder, /env/, or the result would point to the wrong place. An empty
    // base returns the path unchanged.
    const Case cases[] = {
        {L"/Env/Scenes/", L"\\Env\\Images\\Cloth.jpg", L"../images/Cloth.jpg"},
        {L"/Env/Scenes/", L"/Env/Scenes/Cloth.jpg", L"Cloth.jpg"},
        {L"/env/a/b/", L"/env/c/Cloth.jpg", L"../../c/Cloth.jpg"},
        {L"/env/a/", L"/ENV/A/Sub/Cloth.JPG", L"sub/Cloth.JPG"},
        // A name that shares only part of a folder's name shares nothing of it.
        {L"/env/abc/", L"/env/ab/x.jpg", L"../ab/x.jpg"},
        {L"", L"/env/x.jpg", L"/env/x.jpg"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(wide2utf(row.path));
        EXPECT_EQ(MakeRelativePath(row.path, row.base), row.relative);
    }
    // The viewer's environment keeps no base folder, so paths come back whole.
    CEnvironment env;
    env.SetFromPath(L"/env/DefEnv.mvr");
    EXPECT_EQ(env.MakeRelative(L"/env/x.jpg"), L"/env/x.jpg");
    EXPECT_EQ(env.MakeRelative(nullptr), L"");
    EXPECT_EQ(MakeMatName(3), L"MatName3");
}

} // namespace
