/*
 * Checks writing a file into a folder, recognising it later, mapping it into memory and removing
 * it when the program ends. WriteFileInFolder hands back an identity along with the file, and the
 * later calls take the path together with that identity. The tests change what lies under the name
 * in between, because a name alone does not prove that the file is still the one written. Files
 * registered for removal go at program end or on an explicit call, and a stranger's file under the
 * same name stays.
 */
#include "QzFolderFile.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected text instead of throwing.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// function returns.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(QzFolderFileTest, AnEntryUnderTheNameIsReplacedNeverWrittenThrough)
{
    struct Case {
        const char* what;
        // Puts something under the target name before the write; outside is a file in another
        // folder that the links lead to.
        void (*plant)(const std::string& entry, const std::string& outside);
    };
    const Case cases[] = {
        {"a regular file", [](const std::string& entry, const std::string&) { WriteText(entry, "old contents"); }},
        {"a hard link to a file elsewhere",
         [](const std::string& entry, const std::string& outside) { fs::create_hard_link(outside, entry); }},
        {"a symbolic link to a file elsewhere",
         [](const std::string& entry, const std::string& outside) { fs::create_symlink(outside, entry); }},
        {"a FIFO", [](const std::string& entry, const std::string&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
        {"nothing", [](const std::string&, const std::string&) {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        TempDir elsewhere;
        const std::string outside = elsewhere.File("precious.txt");
        WriteText(outside, "precious");
        // The trailing slash matters, because the name is appended to the folder as plain text.
        const std::string folder = dir.File("unpack/");
        fs::create_directories(folder);
        row.plant(folder + "name.bin", outside);

        qz::FileIdentity identity;
        ASSERT_TRUE(qz::WriteFileInFolder(folder, "name.bin", "new", 3, &identity));
        EXPECT_EQ(ReadFile(outside), "precious");
        EXPECT_FALSE(fs::is_symlink(folder + "name.bin"));
        EXPECT_TRUE(fs::is_regular_file(folder + "name.bin"));
        // A count of 1 shows that the name has a file of its own. Had the old hard link been
        // reused, the count would be 2.
        EXPECT_EQ(fs::hard_link_count(folder + "name.bin"), 1u);
        EXPECT_EQ(ReadFile(folder + "name.bin"), "new");
        EXPECT_TRUE(qz::IsSameRegularFile(folder + "name.bin", identity));
    }
}

TEST(QzFolderFileTest, AFileReplacedAfterWritingIsNoLongerTheSame)
{
    TempDir dir;
    qz::FileIdentity identity;
    ASSERT_TRUE(qz::WriteFileInFolder(dir.Path(), "a.bin", "x", 1, &identity));
    const std::string path = dir.File("a.bin");
    EXPECT_TRUE(qz::IsSameRegularFile(path, identity));
    // Replaced at once, the new file may even get the old inode number.
    fs::remove(path);
    // The new text is two bytes long where the old was one, so the files differ even if the inode
    // number is the same.
    WriteText(path, "yy");
    EXPECT_FALSE(qz::IsSameRegularFile(path, identity));
    fs::remove(path);
    // The link's target does not exist; the check has to answer false for the link itself.
    fs::create_symlink(dir.File("b.bin"), path);
    EXPECT_FALSE(qz::IsSameRegularFile(path, identity));
    EXPECT_FALSE(qz::IsSameRegularFile(dir.File("missing.bin"), identity));
}

TEST(QzFolderFileTest, OnlyTheFileWrittenIsMapped)
{
    TempDir dir;
    const std::string bytes = "the bytes written";
    qz::FileIdentity identity;
    ASSERT_TRUE(qz::WriteFileInFolder(dir.Path(), "a.bin", bytes.data(), bytes.size(), &identity));
    const std::string path = dir.File("a.bin");
    {
        qz::MappedFile mapped;
        ASSERT_TRUE(qz::MapSameRegularFile(path, identity, mapped));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.Data()), mapped.Size()), bytes);
        qz::MappedFile again;
        // A second object may map the same file while the first mapping is still held; what is
        // refused is using an object that already has a mapping.
        EXPECT_TRUE(qz::MapSameRegularFile(path, identity, again));
        EXPECT_FALSE(qz::MapSameRegularFile(path, identity, again)) << "a mapping is not replaced";
    }
    struct Case {
        const char* what;
        void (*change)(const std::string& file, const std::string& other);
    };
    const Case cases[] = {
        {"cut short", [](const std::string& file, const std::string&) { fs::resize_file(file, 3); }},
        {"replaced by a link to the same bytes",
         [](const std::string& file, const std::string& other) {
             // The written file lives on under the other name and can be reached through the link,
             // yet a link under the original name must be refused.
             fs::rename(file, other);
             fs::create_symlink(other, file);
         }},
        {"replaced by a FIFO",
         [](const std::string& file, const std::string&) {
             fs::remove(file);
             // Opening a FIFO for reading normally waits for a writer, so the mapping call has to
             // refuse it without getting stuck.
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
        {"removed", [](const std::string& file, const std::string&) { fs::remove(file); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        TempDir folder;
        qz::FileIdentity written;
        ASSERT_TRUE(qz::WriteFileInFolder(folder.Path(), "b.bin", bytes.data(), bytes.size(), &written));
        row.change(folder.File("b.bin"), folder.File("moved.bin"));
        qz::MappedFile mapped;
        EXPECT_FALSE(qz::MapSameRegularFile(folder.File("b.bin"), written, mapped));
        EXPECT_EQ(nullptr, mapped.Data());
    }
    // An empty file has nothing to map.
    qz::FileIdentity empty;
    ASSERT_TRUE(qz::WriteFileInFolder(dir.Path(), "empty.bin", "", 0, &empty));
    qz::MappedFile none;
    EXPECT_FALSE(qz::MapSameRegularFile(dir.File("empty.bin"), empty, none));
}

// Writes two files and registers them, then ends the way given; the parent looks at what is
// left.
void WriteRegisterAndEnd(const std::string& folder, int how)
{
    for (const char* name : {"one.bin", "two.bin", "swapped.bin"}) {
        qz::FileIdentity identity;
        // _Exit runs no exit handlers, and code 3 differs from the expected 0, so a failed write
        // shows up as a failed test.
        if (!qz::WriteFileInFolder(folder, name, "data", 4, &identity))
            std::_Exit(3);
        qz::RemoveFileAtExit(folder + name, identity);
    }
    // Someone else's file under a registered name stays.
    ::unlink((folder + "swapped.bin").c_str());
    WriteText(folder + "swapped.bin", "theirs");
    if (how == 0)
        std::exit(0);
    // quick_exit does not run the handlers registered with atexit, only those of at_quick_exit, so
    // removal has to work on both ways out.
    std::quick_exit(0);
}

TEST(QzFolderFileTest, RegisteredFilesAreRemovedWhenTheProgramEnds)
{
    for (int how : {0, 1}) {
        SCOPED_TRACE(how == 0 ? "std::exit" : "std::quick_exit");
        TempDir dir;
        WriteText(dir.File("unrelated.txt"), "stays");
        // The child ends for real while the parent lives on. Both see the same folder, so the
        // parent can check what the child's exit removed.
        EXPECT_EXIT(WriteRegisterAndEnd(dir.Path(), how), testing::ExitedWithCode(0), "");
        EXPECT_FALSE(fs::exists(dir.File("one.bin")));
        EXPECT_FALSE(fs::exists(dir.File("two.bin")));
        EXPECT_EQ(ReadFile(dir.File("swapped.bin")), "theirs");
        EXPECT_EQ(ReadFile(dir.File("unrelated.txt")), "stays");
    }
}

TEST(QzFolderFileTest, RegisteredFilesCanBeRemovedBeforeTheEnd)
{
    TempDir dir;
    WriteText(dir.File("unrelated.txt"), "stays");
    for (const char* name : {"one.bin", "two.bin", "swapped.bin"}) {
        qz::FileIdentity identity;
        ASSERT_TRUE(qz::WriteFileInFolder(dir.Path(), name, "data", 4, &identity));
        qz::RemoveFileAtExit(dir.File(name), identity);
    }
    // The name stays registered but now leads to a new file, so removal must compare identities
    // and not go by the path.
    ASSERT_EQ(0, ::unlink(dir.File("swapped.bin").c_str()));
    WriteText(dir.File("swapped.bin"), "theirs");

    qz::RemoveRegisteredFilesNow();
    EXPECT_FALSE(fs::exists(dir.File("one.bin")));
    EXPECT_FALSE(fs::exists(dir.File("two.bin")));
    EXPECT_EQ(ReadFile(dir.File("swapped.bin")), "theirs");
    EXPECT_EQ(ReadFile(dir.File("unrelated.txt")), "stays");

    // Registering goes on as before: the next file is removed by the next call.
    qz::FileIdentity identity;
    // The name was registered and removed once already; the new file has a new identity and has to
    // be registered again.
    ASSERT_TRUE(qz::WriteFileInFolder(dir.Path(), "one.bin", "again", 5, &identity));
    qz::RemoveFileAtExit(dir.File("one.bin"), identity);
    qz::RemoveRegisteredFilesNow();
    EXPECT_FALSE(fs::exists(dir.File("one.bin")));
}

} // namespace
