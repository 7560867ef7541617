#include "Environment.h"

#include "ArchiveString.h"
#include "FileSZ.h"
#include "MemFileSZ.h"
#include "RecordBytes.h"
#include "TempDir.h"

#include "QzUnicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace {

using Paths = std::vector<std::wstring>;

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
    env.AddImagePath(L"");
    env.AddImagePath(L"\\\\");
    EXPECT_EQ(env.ImagePaths(), (Paths{L"C:\\Env\\Images\\", L"\\"}));

    env.AddGeometryPath(L"");
    env.AddGeometryPath(L"");
    env.AddGeometryPath(L"Geo");
    env.AddGeometryPath(L"GEO");
    EXPECT_EQ(env.GeometryPaths(), (Paths{L"", L"Geo"}));

    env.AddSoundPath(L"S\\\\x");
    env.AddSoundPath(L"S\\x");
    EXPECT_EQ(env.SoundPaths(), (Paths{L"S\\x", L"S\\x"}));
}

TEST(EnvironmentTest, SettingTheFileAddsItsFoldersAndSetFromPathLeavesTheBareName)
{
    CEnvironment env;
    env.SetEnvironmentFile(L"/res/DefEnv.mvr");
    EXPECT_EQ(env.GetDefaultFile(), L"/res/DefEnv.mvr");
    EXPECT_EQ(env.GeometryPaths(), (Paths{L"/res/", L"/res/nff\\"}));
    EXPECT_EQ(env.ImagePaths(), (Paths{L"/res/", L"/res/Images\\", L"/res/..\\Images\\"}));
    EXPECT_EQ(env.SoundPaths(), (Paths{L"/res/", L"/res/Sounds\\"}));

    // What the viewer does next: open through the default file.
    env.SetFromPath(env.GetDefaultFile().c_str());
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
    const Case cases[] = {
        {"two folders, kept as written", RecordBytes().Int32(2).String("a\\\\b").String("A\\\\B"), true,
         {L"a\\\\b", L"A\\\\B"}},
        {"none", RecordBytes().Int32(0), true, {}},
        {"cut after the count", RecordBytes().Int32(2).String("a"), false, {L"a"}},
        {"huge count", RecordBytes().Int32(0x7FFFFFFF).String("a"), false, {L"a"}},
        {"negative count", RecordBytes().Int32(-1), false, {}},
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

TEST(EnvironmentTest, ResolveFileFindsExistingFilesAndOtherwiseKeepsTheName)
{
    TempDir dir;
    std::ofstream(dir.File("cloth.jpg")) << "x";
    CEnvironment env;
    EXPECT_EQ(env.ResolveFile(nullptr), L"");
    EXPECT_EQ(env.ResolveFile(utf2Wide(dir.File("cloth.jpg")).c_str()), utf2Wide(dir.File("cloth.jpg")));
    EXPECT_EQ(env.ResolveFile(utf2Wide(dir.File("missing.jpg")).c_str()), utf2Wide(dir.File("missing.jpg")));
    EXPECT_EQ(env.ResolveFile(L"cloth.jpg"), L"cloth.jpg");
    // A folder is no file to load.
    EXPECT_EQ(env.ResolveFile(utf2Wide(dir.Path()).c_str()), utf2Wide(dir.Path()));

    // Opening leaves no base folder, so a relative name not in the working folder stays as given.
    env.SetFromPath(utf2Wide(dir.File("env.mvr")).c_str());
    env.SetFromPath(utf2Wide(dir.File("env.mvr")).c_str());
    EXPECT_EQ(env.ResolveFile(L"cloth.jpg"), L"cloth.jpg");
}

TEST(EnvironmentTest, MakeRelativeWalksUpFromTheBaseFolder)
{
    struct Case {
        const wchar_t* base;
        const wchar_t* path;
        const wchar_t* relative;
    };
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
