/*
 * Checks the path, file and temporary-folder helpers against a real file system, with expected
 * values spelled out in tables or built from a fresh TempDir. Path helpers are compared as plain
 * text, while file helpers run in an order where one step prepares the next, such as create,
 * inspect, delete. The temporary folders are remembered per process, so those cases run in child
 * processes that set TMPDIR for themselves and report back through an exit code. Cases that change
 * the environment of the test process itself put it back before they end.
 */
#include "IOUtils.h"

#include "LogCapture.h"
#include "TempDir.h"

#include "QzUnicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::wstring W(const std::string& s) { return utf2Wide(s); }

// A file that can't be opened gives an empty string, the same as an empty file. Comparing with
// non-empty content therefore also proves that the file is there.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IOUtilsTest, NormalizeFileName)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // A ".." removes the folder before it if there is one: in "a/../../x" the first takes away
    // "a", the second has nothing left to take and stays, giving "../x". Under a leading slash it
    // is dropped instead, so "/../x" is "/x". A path ending in ".." names a folder and gets a
    // trailing slash, as "/a/b/.." becomes "/a/".
    const Case cases[] = {
        {"", ""},
        {"C:/a\\b/c.txt", "C:/a/b/c.txt"}, // no drives here: "C:" is a folder name
        {"a\\b\\", "a/b/"},
        {"/tmp//qz/", "/tmp/qz/"},
        {"a/./b/../c", "a/c"},
        {"../x", "../x"},
        {"a/../../x", "../x"},
        {"/../x", "/x"},
        {"/a/b/..", "/a/"},
        {"./", "./"},
        {".", "./"},
        {"~/x", "~/x"},
        {"/", "/"},
        {"\\\\server\\share\\x.txt", "/server/share/x.txt"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(NormalizeFileName(row.in), row.out);
    }
}

TEST(IOUtilsTest, SplitPath)
{
    struct Case {
        const char* in;
        const wchar_t* directory;
        const wchar_t* name;
        const wchar_t* extension;
    };
    const Case cases[] = {
        {"C:\\a\\b\\file.txt", L"C:/a/b/", L"file", L".txt"},
        {"/a/b/file.txt", L"/a/b/", L"file", L".txt"},
        {"a/b/c", L"a/b/", L"c", L""},
        {"file.txt", L"", L"file", L".txt"},
        {"\\\\server\\share\\x.txt", L"/server/share/", L"x", L".txt"},
        {"/x.txt", L"/", L"x", L".txt"},
        {"x.tar.gz", L"", L"x.tar", L".gz"},
        {"/a/b/", L"/a/b/", L"", L""},
        {"", L"", L"", L""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.in);
        SplitPathParts parts = SplitPath(row.in);
        EXPECT_EQ(parts.drive, L"");
        EXPECT_EQ(parts.directory, row.directory);
        EXPECT_EQ(parts.name, row.name);
        EXPECT_EQ(parts.extension, row.extension);
        EXPECT_EQ(parts.Folder(), row.directory);
    }
    std::wstring folder, file;
    EXPECT_TRUE(SplitDirAndFile(L"/data/Styles/\u00E9t\u00E9.qzm", folder, file));
    EXPECT_EQ(folder, L"/data/Styles/");
    EXPECT_EQ(file, L"\u00E9t\u00E9.qzm");
}

TEST(IOUtilsTest, FilesAndFolders)
{
    TempDir dir;
    std::string nested = dir.File("a/b/c/");
    EXPECT_FALSE(IsDirectory(W(nested).c_str()));
    EXPECT_TRUE(CreateDirectories(nested));
    EXPECT_TRUE(IsDirectory(W(nested).c_str()));
    EXPECT_TRUE(FileExists(nested));

    std::string file = dir.File("a/file.bin");
    EXPECT_FALSE(FileExists(file));
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next check.
    std::ofstream(file) << "abc";
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(IsDirectory(W(file).c_str()));
    EXPECT_FALSE(IsDirectory(nullptr));
    EXPECT_FALSE(IsDirectory(L""));
    EXPECT_FALSE(FileExists(""));

    chmod(file.c_str(), 0444);
    EXPECT_TRUE(MakeWritable(file));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IWUSR);
    EXPECT_FALSE(MakeWritable(dir.File("missing")));

    DeleteFileIfExists(file.c_str());
    EXPECT_FALSE(FileExists(file));
    // Deleting again, or deleting null, has to pass quietly: the helper is for files that may
    // already be gone.
    DeleteFileIfExists(file.c_str());
    DeleteFileIfExists(nullptr);
    DeleteFileIfExists(dir.File("a").c_str()); // a non-empty folder is not removed
    EXPECT_TRUE(FileExists(nested));
}

TEST(IOUtilsTest, FileInfoAndTimes)
{
    TempDir dir;
    std::string a = dir.File("a.txt"), b = dir.File("b.txt"), missing = dir.File("missing");
    std::ofstream(a) << "12345";
    std::ofstream(b) << "x";

    FileInfo info;
    EXPECT_FALSE(GetFileInfo("/", info)) << "a one-character path is refused";
    EXPECT_FALSE(GetFileInfo(missing.c_str(), info));
    ASSERT_TRUE(GetFileInfo((dir.Path() + "./a.txt").c_str(), info));
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.path, W(a));

    // Poco timestamps count microseconds, so this is 1700000000.123456 s. GetFileTimeSec drops the
    // fraction and returns 1700000000.
    Poco::Timestamp when = Poco::Timestamp::fromEpochTime(1700000000) + 123456;
    EXPECT_TRUE(SetFileTime(a.c_str(), when));
    EXPECT_FALSE(SetFileTime(missing.c_str(), when));
    EXPECT_EQ(GetFileTimeSec(W(a)), 1700000000);
    EXPECT_EQ(GetFileTimeSec(W(missing)), 0);

    EXPECT_TRUE(SetFileTime(b.c_str(), when + 1));
    EXPECT_FALSE(SameFileTime(W(a).c_str(), W(b).c_str())) << "a microsecond apart";
    // The time goes from the first path to the second. Only that direction leaves b with exactly
    // the value of when, as checked at the end; the other would give when + 1.
    CopyFileTime(W(a).c_str(), W(b).c_str());
    EXPECT_TRUE(SameFileTime(W(a).c_str(), W(b).c_str()));
    EXPECT_FALSE(SameFileTime(W(a).c_str(), W(missing).c_str()));
    ASSERT_TRUE(GetFileInfo(b.c_str(), info));
    EXPECT_EQ(info.modified, when);
}

TEST(IOUtilsTest, GenerateTempFileNeverTouchesAnExistingFile)
{
    TempDir dir;
    std::string taken = dir.File("movedfile00001a2b.tmp");
    std::ofstream(taken) << "precious";
    // The number is written as eight lowercase hex digits: 0x1A2B gives 00001a2b, which is taken,
    // so the next one, 00001a2c, is tried and returned.
    std::wstring name = GenerateTempFile(W(dir.Path()).c_str(), 0x1A2B);
    EXPECT_EQ(name, W(dir.File("movedfile00001a2c.tmp")));
    EXPECT_EQ(ReadFile(taken), "precious");
    EXPECT_FALSE(FileExists(wide2utf(name))) << "the caller creates the file";
}

TEST(IOUtilsTest, GenerateTempFileGivesUpAfter99Tries)
{
    LogCapture log;
    std::wstring folder = L"/nonexistent-qz-folder/";
    EXPECT_EQ(GenerateTempFile(folder.c_str()), L"");
    auto lines = log.Lines();
    // However many names were tried, one failure leaves one log entry. Its text, source name and
    // number are compared exactly, so a change to any of them in the helper must be made here too.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "GenerateTempFile falied for /nonexistent-qz-folder/ movedfile");
    EXPECT_EQ(lines[0].sourceFile, "Common\\IOUtils");
    EXPECT_EQ(lines[0].line, 913);
}

// The threadsafe style starts the test program afresh for a death test and runs the test body
// again up to the dying statement, so the child inherits no cached folder. A TempDir local to the
// body is therefore created a second time in the child.
class TempFolderTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each case runs in a fresh process: the folders are cached for the life of a process.
TEST_F(TempFolderTest, FoldersArePrivateToTheUser)
{
    TempDir dir;
    // The environment is changed only in the child. Exit code 2 stands for any failed comparison;
    // the last one asks again to see that the answer stays the same.
    EXPECT_EXIT(
        {
            setenv("TMPDIR", dir.Path().c_str(), 1);
            std::string shared = wide2utf(GetTempFolder(false));
            std::string own = wide2utf(GetTempFolder(true));
            std::string expected = dir.Path() + "qz-" + std::to_string(getuid()) + "/";
            struct stat info {};
            bool ok = shared == expected && own == shared + std::to_string(getpid()) + "/" &&
                      lstat(own.c_str(), &info) == 0 && (info.st_mode & 0777) == 0700 &&
                      lstat(shared.c_str(), &info) == 0 && (info.st_mode & 0777) == 0700 &&
                      GetTempFolder(true) == W(own);
            std::exit(ok ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(TempFolderTest, ALinkInPlaceOfTheSharedFolderIsNotFollowed)
{
    TempDir dir, elsewhere;
    std::string planted = dir.Path() + "qz-" + std::to_string(getuid());
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), planted.c_str()), 0);
    EXPECT_EXIT(
        {
            setenv("TMPDIR", dir.Path().c_str(), 1);
            std::string own = wide2utf(GetTempFolder(true));
            bool ok = own.rfind(dir.Path(), 0) == 0 && own.rfind(planted + "/", 0) != 0;
            std::exit(ok ? 0 : 2);
        },
        testing::ExitedWithCode(0), "not private");
}

// What a viewer that was killed left goes when the next process first asks for its folder;
// what a live one holds stays, and the asking process's own folder goes when it ends.
TEST_F(TempFolderTest, FirstUseRemovesWhatEndedProcessesLeftButNothingALiveOneHolds)
{
    TempDir dir;
    const std::string shared = dir.Path() + "qz-" + std::to_string(getuid()) + "/";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // A process's own folder is named by its id. These two ids lie above 4194304, the highest
    // limit that 64-bit Linux permits for process ids, so no running process can own either
    // folder.
    const std::string ended = shared + "4194305", live = shared + "4194306";
    for (const std::string& folder : {ended, live}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((folder + "/QZM").c_str(), 0700), 0);
        std::ofstream(folder + "/QZM/t00.jpg") << "pixels";
    }
    std::ofstream(ended + ".lock") << "";
    // This test holds the live one's lock, as its viewer would.
    const int lock = open((live + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // flock locks belong to the open file description, so the child, though it inherits this
    // descriptor, is refused if it opens the lock file anew and tries for the lock.
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    // Forked, not a death test: that would run this body again in a folder of its own. This
    // program asks for its temporary folders only in child processes.
    const pid_t child = fork();
    if (child == 0) {
        setenv("TMPDIR", dir.Path().c_str(), 1);
        const std::string own = wide2utf(GetTempFolder(true));
        struct stat made {};
        // std::exit runs the exit handlers and static destructors but not the destructors of
        // locals, so the child's copy of dir does not delete the tree that the parent still has to
        // inspect.
        std::exit(lstat(own.c_str(), &made) == 0 ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    struct stat info {};
    EXPECT_EQ(lstat(ended.c_str(), &info), -1);
    EXPECT_EQ(ReadFile(live + "/QZM/t00.jpg"), "pixels");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(shared))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"4194306", "4194306.lock"}))
        << "the asking process's own folder went at its end";
    close(lock);
}

TEST_F(TempFolderTest, MissingSystemTempFolderEndsTheProcess)
{
    EXPECT_EXIT(
        {
            setenv("TMPDIR", "/nonexistent-qz-tmp", 1);
            GetTempFolder(true);
        },
        testing::ExitedWithCode(1), "can't get temp folder");
}

// An unusable folder still ends the process, but standard error names it and gives the reason.
// The death tests run this body again in a child, so every path here is one both find alike.
TEST_F(TempFolderTest, UnusableSystemTempFolderIsNamedWithItsReason)
{
    // readlink adds no terminating zero. The zeroed buffer and the size less one guarantee it.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string plain = self; // this test program: a regular file
    struct Case {
        const char* name;
        std::string tmpdir;
        std::string expected;
    } cases[] = {
        {"missing", "/nonexistent-qz-tmp", "cannot use the temporary folder \"/nonexistent-qz-tmp/\": No such file or directory"},
        {"plain file", plain, "cannot use the temporary folder \"" + plain + "/\": Not a directory"},
        // Only root may write in the root folder.
        {"unwritable", "/", "cannot use the temporary folder \"/qz-[0-9]+\": Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The group is given up before the user, because after setuid the process may no longer
        // change its group. If either fails, exit code 3 differs from the expected 1 and the case
        // fails. The expected text is matched as a regular expression, which lets the third case
        // accept any user id.
        EXPECT_EXIT(
            {
                // Permissions do not bind root: try as nobody instead.
                if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                    std::exit(3);
                setenv("TMPDIR", c.tmpdir.c_str(), 1);
                GetTempFolder(true);
            },
            testing::ExitedWithCode(1), ": " + c.expected + "\n");
    }
}

TEST(IOUtilsTest, AppDataFolderFollowsTheDataHome)
{
    TempDir dir;
    // The checks below are EXPECTs, not ASSERTs, so a failure still reaches the lines that restore
    // the environment.
    std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    std::string home = dir.Path() + "data/";
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    EXPECT_EQ(GetAppDataFolder(), W(dir.Path() + "data"));
    EXPECT_TRUE(IsDirectory(GetAppDataFolder().c_str()));

    // A relative XDG_DATA_HOME is ignored, and the folder falls back to .local/share under HOME.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dir.Path().c_str(), 1);
    EXPECT_EQ(GetAppDataFolder(), W(dir.Path() + ".local/share"));
    setenv("HOME", savedHome.c_str(), 1);
    if (saved.empty())
        unsetenv("XDG_DATA_HOME");
    else
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    EXPECT_EQ(AppendUpDir(L"/a/b/"), L"/a/b/../");
}

} // namespace
