/*
 * Checks packing and unpacking against zlib itself: CUnZip gets streams made by Pack, and what
 * CZip writes is unpacked with uncompress. Damaged, cut, overlong and oversized streams are built
 * in memory, while the ZipFile tests work on files in a temporary folder. Where a failure or a
 * leftover should be reported, a LogCapture opened before the call counts the lines, and exactly
 * one is expected for each call.
 */
#include "QzZip.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Packed here with zlib itself, so a fault shared by CZip and CUnZip cannot hide.
std::vector<unsigned char> Pack(const std::string& text)
{
    // The worst-case size goes in as the capacity and compress2 writes the real size back, so the
    // buffer must be cut to it; otherwise the spare bytes would count as a tail after the stream.
    uLongf size = compressBound(text.size());
    std::vector<unsigned char> packed(size);
    EXPECT_EQ(compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6), Z_OK);
    packed.resize(size);
    return packed;
}

// The length is passed on because the output may hold zero bytes, at which a plain C string would
// end.
std::string Text(const CUnZip& unzip)
{
    return std::string(reinterpret_cast<const char*>(unzip.GetBuffer()), static_cast<std::size_t>(unzip.GetLength()));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(QzZipTest, UnpacksAZlibStream)
{
    std::string original(300000, 'x');
    for (std::size_t i = 0; i < original.size(); i += 7)
        original[i] = static_cast<char>('a' + i % 26);
    auto packed = Pack(original);
    CUnZip unzip(false);
    ASSERT_TRUE(unzip.UnZipBuffer(packed.data(), static_cast<int>(packed.size())));
    EXPECT_EQ(Text(unzip), original);
}

TEST(QzZipTest, RefusesDamagedInput)
{
    auto packed = Pack("a style package stream, long enough to be cut anywhere");
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    // XOR with a value other than zero always changes the byte, so this stream has the right
    // length but wrong content.
    auto flipped = packed;
    flipped[packed.size() / 2] ^= 0x5A;
    // A zlib stream ends in a 4-byte checksum. Taking 2 bytes off leaves the packed data whole and
    // the checksum half there, which must count as damage too.
    const Case cases[] = {
        {"cut_in_header", {packed.begin(), packed.begin() + 1}},
        {"cut_in_body", {packed.begin(), packed.begin() + packed.size() / 2}},
        {"cut_before_checksum", {packed.begin(), packed.end() - 2}},
        {"corrupted", flipped},
        {"not_zlib", {'P', 'K', 3, 4, 0, 0, 0, 0}},
    };
    LogCapture log;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        CUnZip unzip(true);
        EXPECT_FALSE(unzip.UnZipBuffer(row.bytes.data(), static_cast<int>(row.bytes.size())));
        EXPECT_EQ(unzip.GetLength(), 0u);
        EXPECT_EQ(unzip.GetFailure(), CUnZip::Failure::Damaged);
    }
    EXPECT_EQ(log.Lines().size(), std::size(cases));
    CUnZip empty(false);
    EXPECT_FALSE(empty.UnZipBuffer(nullptr, 10));
    EXPECT_FALSE(empty.UnZipBuffer(packed.data(), 0));
}

TEST(QzZipTest, BytesAfterACompleteStreamAreIgnoredWithOneLine)
{
    const std::string original = "a style package stream followed by something else";
    const auto packed = Pack(original);
    struct Case {
        const char* name;
        std::vector<unsigned char> tail;
    };
    const Case cases[] = {
        {"zero_padding", std::vector<unsigned char>(16, 0)},
        {"one_byte", {0x7F}},
        {"a_second_stream", Pack("another")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto bytes = packed;
        bytes.insert(bytes.end(), row.tail.begin(), row.tail.end());
        // Made anew for each row, so the count starts at zero and one line means one for this row.
        LogCapture log;
        CUnZip unzip(true);
        ASSERT_TRUE(unzip.UnZipBuffer(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_EQ(Text(unzip), original);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_NE(log.Lines()[0].message.find(std::to_string(row.tail.size()) + " bytes after the end"), std::string::npos)
            << log.Lines()[0].message;
    }
}

TEST(QzZipTest, RefusesOutputBeyondTheLimit)
{
    // 10 MB of zeros packs into a few kilobytes: the limit, not the input, must stop it.
    auto packed = Pack(std::string(10u << 20, '\0'));
    CUnZip limited(false);
    limited.SetOutputLimit(1u << 20);
    EXPECT_FALSE(limited.UnZipBuffer(packed.data(), static_cast<int>(packed.size())));
    EXPECT_EQ(limited.GetFailure(), CUnZip::Failure::OutOfMemory);
    // Output is produced right up to the limit, 1048576 bytes, before the failure. The limit
    // itself is still allowed, as the next case shows with 10 MB of output under a limit of 10 MB.
    EXPECT_EQ(limited.GetUnpackedBeforeFailure(), 1u << 20);
    CUnZip exact(false);
    exact.SetOutputLimit(10u << 20);
    EXPECT_TRUE(exact.UnZipBuffer(packed.data(), static_cast<int>(packed.size())));
    EXPECT_EQ(exact.GetLength(), std::size_t{10} << 20);
}

TEST(QzZipTest, ZipFileCompressesInPlace)
{
    TempDir dir;
    std::string path = dir.File("doc.xml");
    std::string original = "<QZ_XML>" + std::string(5000, 'z') + "</QZ_XML>";
    std::ofstream(path, std::ios::binary) << original;

    // Widens byte by byte, which gives the right path only for plain ASCII names.
    std::wstring wide(path.begin(), path.end());
    CZip zip(true);
    ASSERT_TRUE(zip.ZipFile(wide.c_str(), wide.c_str(), false));
    std::string packed = ReadFile(path);
    EXPECT_LT(packed.size(), original.size());

    // Holds the capacity going in and the unpacked length coming out. The text is 8 + 5000 + 9 =
    // 5017 bytes; the 16 spare ones let a slightly too long result show up in the comparison.
    uLongf size = original.size() + 16;
    std::string unpacked(size, '\0');
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &size,
                         reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    unpacked.resize(size);
    EXPECT_EQ(unpacked, original);
    EXPECT_FALSE(std::ifstream(path + ".zip-partial").good());
}

TEST(QzZipTest, ZipFileFailsWithoutTouchingTheTarget)
{
    TempDir dir;
    std::string target = dir.File("target");
    std::ofstream(target) << "keep";
    std::wstring missing = L"/nonexistent-qz-folder/source", wideTarget(target.begin(), target.end());
    LogCapture log;
    CZip zip(true);
    EXPECT_FALSE(zip.ZipFile(missing.c_str(), wideTarget.c_str(), false));
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(log.Lines().size(), 1u);
}

} // namespace
