/*
 * Runs a file stream against real paths: regular files, a folder, a FIFO and devices. Tests that
 * need files make them in their own TempDir, open a CFileSZ there and check results and positions,
 * or reread the contents with ReadFile. Written contents are compared only after the writing
 * stream is closed or destroyed. The size-limit case runs in a child process that answers through
 * its exit code.
 */
#include "FileSZ.h"

#include "TempDir.h"

#include "QzFileIO.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace {

// A path that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileSZTest, OpenModes)
{
    TempDir dir;
    std::string missing = dir.File("missing.bin");
    std::string existing = dir.File("existing.bin");
    std::ofstream(existing, std::ios::binary) << "0123456789";

    struct Case {
        const char* name;
        std::string path;
        uint32_t mode;
        bool opens;
    };
    const Case cases[] = {
        {"read_missing", missing, 0, false},
        {"write_missing_without_create", missing, 1, false},
        {"direction_2", existing, 2, false},
        {"direction_3", existing, 3, false},
        {"empty_path", "", 0, false},
        {"read_existing", existing, 0, true},
        {"folder_for_writing", dir.Path(), 0x1001, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        CFileSZ file;
        EXPECT_EQ(file.Open(row.path.c_str(), row.mode), row.opens);
    }
    struct stat info {};
    EXPECT_NE(stat(missing.c_str(), &info), 0) << "a failed open must not create the file";
}

TEST(FileSZTest, OnlyRegularFilesOpenAndNothingWaits)
{
    TempDir dir;
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        uint32_t mode;
        int error;
    };
    // These paths can trap a plain open or read: a FIFO without a writer blocks a blocking open,
    // /dev/zero never reaches an end, and /dev/null would pass for an empty file. An error of 0
    // means the code is not compared.
    const Case cases[] = {
        {"folder", dir.Path(), CFileSZ::kRead, EISDIR},
        {"fifo", fifo, CFileSZ::kRead, qz::kErrorNotRegularFile},
        {"fifo_for_writing", fifo, CFileSZ::kWrite | CFileSZ::kCreate, 0},
        {"endless_device", "/dev/zero", CFileSZ::kRead, qz::kErrorNotRegularFile},
        {"empty_device", "/dev/null", CFileSZ::kRead, qz::kErrorNotRegularFile},
        {"missing", dir.File("missing.bin"), CFileSZ::kRead, ENOENT},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        CFileSZ file;
        EXPECT_FALSE(file.Open(row.path.c_str(), row.mode));
        // No reader waits on a FIFO for writing, so the system refuses that open itself.
        if (row.error != 0) {
            EXPECT_EQ(file.GetOpenError(), row.error) << qz::DescribeOpenError(file.GetOpenError());
        }
        EXPECT_EQ(file.GetLength(), 0);
        EXPECT_EQ(file.BytesLeft(), 0);
    }
    // A folder gets the wording of DescribeOpenError itself, while ENOENT gets the system's usual
    // text.
    EXPECT_EQ(qz::DescribeOpenError(EISDIR), "it is a folder");
    EXPECT_EQ(qz::DescribeOpenError(ENOENT), "No such file or directory");

    // A regular file still reads to its end.
    std::ofstream(dir.File("data.bin"), std::ios::binary) << "0123456789";
    CFileSZ file;
    ASSERT_TRUE(file.Open(dir.File("data.bin").c_str(), CFileSZ::kRead));
    EXPECT_EQ(file.GetOpenError(), 0);
    EXPECT_EQ(file.GetLength(), 10);
    char bytes[16] = {};
    EXPECT_EQ(file.Read(bytes, sizeof bytes), 10u);
}

TEST(FileSZTest, CreateModeCreatesAndTruncates)
{
    TempDir dir;
    std::string path = dir.File("out.bin");
    {
        CFileSZ file;
        ASSERT_TRUE(file.Open(path.c_str(), 0x1001));
        EXPECT_TRUE(file.Write("long contents", 13));
        EXPECT_TRUE(file.Close());
    }
    EXPECT_EQ(ReadFile(path), "long contents");
    {
        CFileSZ file;
        ASSERT_TRUE(file.Open(path.c_str(), 0x1001));
        EXPECT_TRUE(file.Write("short", 5));
    }
    // Without truncation the five new bytes would only cover the start of the old thirteen and
    // leave "shortcontents". No Close is called here, so leaving the scope has to put the data on
    // disk.
    EXPECT_EQ(ReadFile(path), "short");
    {
        // Writing an existing file without the create bit also starts it empty.
        CFileSZ file;
        ASSERT_TRUE(file.Open(path.c_str(), 1));
        EXPECT_TRUE(file.Write("ab", 2));
    }
    // Had the old text stayed, this would read "abort".
    EXPECT_EQ(ReadFile(path), "ab");
}

TEST(FileSZTest, PositionsAndShortReads)
{
    TempDir dir;
    std::string path = dir.File("data.bin");
    std::ofstream(path, std::ios::binary) << "0123456789";
    CFileSZ file;
    ASSERT_TRUE(file.Open(path.c_str(), 0));
    EXPECT_EQ(file.GetLength(), 10);
    char buffer[16] = {};
    EXPECT_EQ(file.Read(buffer, 4), 4u);
    EXPECT_EQ(file.GetPosition(), 4);
    EXPECT_EQ(file.BytesLeft(), 6);
    EXPECT_EQ(file.GetLength(), 10);
    EXPECT_EQ(file.GetPosition(), 4) << "GetLength keeps the position";
    EXPECT_EQ(file.Read(buffer, 16), 6u);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    // A read that ran into the end still lets the stream be positioned again.
    EXPECT_EQ(file.Seek(-3, 2), 7);
    EXPECT_EQ(file.Read(buffer, 2), 2u);
    EXPECT_EQ(std::string(buffer, 2), "78");
    EXPECT_EQ(file.Seek(1, 1), 10);
    file.SeekToBegin();
    EXPECT_EQ(file.Read(buffer, 1), 1u);
    EXPECT_EQ(buffer[0], '0');
    EXPECT_EQ(file.SeekToEnd(), 10);
    EXPECT_FALSE(file.Write("x", 1)) << "opened for reading";
}

// Writes 256 KB where at most 1 KB fits; exits 0 only when the stream reported it.
void WriteBeyondTheSizeLimit(const std::string& path)
{
    // By default SIGXFSZ ends the process; ignored, it lets the write beyond the limit fail with
    // an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        std::_Exit(2);
    CFileSZ file;
    if (!file.Open(path.c_str(), CFileSZ::kWrite | CFileSZ::kCreate))
        std::_Exit(3);
    std::string block(1 << 16, 'x');
    // Write stands left of && in the loop so that it still runs after an earlier failure; the flag
    // stays false once any write fails.
    bool allWritten = true;
    for (int i = 0; i < 4; ++i)
        allWritten = file.Write(block.data(), static_cast<uint32_t>(block.size())) && allWritten;
    // Buffered bytes may reach the system only on closing, so the result of Close counts as a
    // report too.
    const bool closed = file.Close();
    std::_Exit(allWritten && closed ? 1 : 0);
}

TEST(FileSZTest, WriteFailuresAreReported)
{
    // A file that cannot grow fails its writes: the failure must surface.
    TempDir dir;
    // The lowered limit and the ignored signal last as long as the process. EXPECT_EXIT confines
    // them to a child, and codes 1 to 3 fail the test.
    EXPECT_EXIT(WriteBeyondTheSizeLimit(dir.File("limited.bin")), testing::ExitedWithCode(0), "");
    // A device is no file to write to.
    CFileSZ file;
    EXPECT_FALSE(file.Open("/dev/full", CFileSZ::kWrite));
}

TEST(FileSZTest, UnopenedStreamDoesNothing)
{
    CFileSZ file;
    char c;
    EXPECT_EQ(file.Read(&c, 1), 0u);
    EXPECT_FALSE(file.Write("x", 1));
    EXPECT_EQ(file.GetLength(), 0);
    EXPECT_EQ(file.GetPosition(), 0);
    // With nothing open there is nothing to lose, so closing counts as success although the write
    // was refused.
    EXPECT_TRUE(file.Close());
}

} // namespace
