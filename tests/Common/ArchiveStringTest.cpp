/*
 * Checks that strings and raw values pass through an in-memory archive unchanged, and that damaged
 * strings fail with empty text. Bytes enter a CMemFileSZ, from the writers or from a literal, and
 * are read through an ArchiveStreams built over it. The failed flag and BytesLeft then show how a
 * read ended. Several string tests share ReadBoth, which decodes the same bytes as wide and as
 * narrow text. Short raw reads, by contrast, keep the bytes that arrived.
 */
#include "ArchiveString.h"
#include "MemFileSZ.h"

#include "AllocationProbe.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Contents(const CMemFileSZ& mem) { return Bytes(mem.GetData(), mem.GetData() + mem.GetSize()); }

Bytes Prefix(uint64_t n)
{
    CMemFileSZ mem;
    EXPECT_TRUE(WriteStringLength(&mem, n));
    return Contents(mem);
}

struct ReadResult {
    std::wstring wide;
    std::string narrow;
    bool wideFailed;
    bool narrowFailed;
    int64_t wideLeft;
};

ReadResult ReadBoth(const Bytes& bytes)
{
    ReadResult result;
    // Two memory files over the same bytes: the narrow read starts at the first byte, whatever the
    // wide read consumed or failed on.
    CMemFileSZ a(bytes.data(), bytes.size()), b(bytes.data(), bytes.size());
    ArchiveStreams wa(&a, &a), na(&b, &b);
    ReadString(wa, result.wide);
    ReadString(na, result.narrow);
    result.wideFailed = wa.failed;
    result.narrowFailed = na.failed;
    result.wideLeft = a.BytesLeft();
    return result;
}

TEST(ArchiveStringTest, LengthPrefixAtEachStepOfTheLadder)
{
    struct Case {
        const char* name;
        uint64_t n;
        Bytes prefix;
    };
    // The top value of each field is an escape to the next: 0xFF leads to a uint16, 0xFFFF to a
    // uint32, 0xFFFFFFFF to a uint64, all little-endian. The 16-bit step ends at 65533 because
    // 65534 would be written FF FE FF, the marker of the UTF-16 form, and 65535 is the escape
    // itself. So 65534 takes seven bytes: FF, FF FF, FE FF 00 00.
    const Case cases[] = {
        {"zero", 0, {0x00}},
        {"largest_one_byte", 254, {0xFE}},
        {"smallest_16_bit", 255, {0xFF, 0xFF, 0x00}},
        {"largest_16_bit", 65533, {0xFF, 0xFD, 0xFF}},
        {"smallest_32_bit", 65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
        {"65535_is_not_a_16_bit_length", 65535, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {"largest_32_bit", 0xFFFFFFFEull, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"smallest_64_bit", 0xFFFFFFFFull,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"two_to_the_40", 1ull << 40, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x01, 0, 0}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Prefix(row.n), row.prefix);
        CMemFileSZ mem(row.prefix.data(), row.prefix.size());
        ArchiveStreams in(&mem, &mem);
        // Starts at 0 so that the 1 expected below must be set by ReadStringLength: without the
        // UTF-16 marker, units are single bytes.
        int charSize = 0;
        EXPECT_EQ(ReadStringLength(in, charSize), row.n);
        EXPECT_EQ(charSize, 1);
        EXPECT_FALSE(in.failed);
    }
}

TEST(ArchiveStringTest, TextRoundTripsAtTheLadderEdges)
{
    for (std::size_t n : {0u, 1u, 254u, 255u, 65533u, 65534u, 70000u}) {
        SCOPED_TRACE(n);
        std::string text(n, 'q');
        for (std::size_t i = 0; i < n; i += 13)
            text[i] = static_cast<char>('a' + i % 26);
        CMemFileSZ mem;
        ASSERT_TRUE(WriteString(&mem, text));
        // A second string directly behind the first: if reading the first took a byte too many or
        // too few, this one would not decode.
        ASSERT_TRUE(WriteString(&mem, std::wstring(L"tail")));
        ArchiveStreams in(&mem, &mem);
        std::wstring wide, tail;
        ReadString(in, wide);
        ReadString(in, tail);
        EXPECT_EQ(wide, std::wstring(text.begin(), text.end()));
        EXPECT_EQ(tail, L"tail");
        EXPECT_FALSE(in.failed);
        EXPECT_EQ(mem.BytesLeft(), 0);
    }
}

TEST(ArchiveStringTest, WideTextIsWrittenAsUtf8WithoutMarker)
{
    std::wstring text = L"\u00E9";
    text += wchar_t(0x1F600);
    CMemFileSZ mem;
    ASSERT_TRUE(WriteString(&mem, text));
    // The prefix counts UTF-8 bytes, not characters: U+00E9 takes two and U+1F600 takes four,
    // hence 6.
    EXPECT_EQ(Contents(mem), (Bytes{0x06, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
    auto result = ReadBoth(Contents(mem));
    EXPECT_EQ(result.wide, text);
    EXPECT_EQ(result.narrow, "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(ArchiveStringTest, ReadsTheUtf16Form)
{
    Bytes abc = {0xFF, 0xFE, 0xFF, 0x03, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00};
    auto result = ReadBoth(abc);
    EXPECT_EQ(result.wide, L"abc");
    EXPECT_EQ(result.narrow, "abc");
    EXPECT_FALSE(result.wideFailed || result.narrowFailed);

    // After the marker the length is itself a full prefix: here 0xFF then uint16 256.
    Bytes longer = {0xFF, 0xFE, 0xFF, 0xFF, 0x00, 0x01};
    for (int i = 0; i < 256; ++i) {
        longer.push_back(static_cast<unsigned char>('A' + i % 26));
        longer.push_back(0);
    }
    result = ReadBoth(longer);
    ASSERT_EQ(result.wide.size(), 256u);
    EXPECT_EQ(result.wide[255], L'A' + 255 % 26);
    EXPECT_EQ(result.narrow.size(), 256u);

    // A surrogate pair is one character; a lone surrogate becomes U+FFFD.
    Bytes pair = {0xFF, 0xFE, 0xFF, 0x03, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8};
    result = ReadBoth(pair);
    // Three units give two characters. D83D and DE00 combine to 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, while D800 has no low half after it.
    EXPECT_EQ(result.wide, (std::wstring{wchar_t(0x1F600), wchar_t(0xFFFD)}));
    EXPECT_EQ(result.narrow, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(ArchiveStringTest, CutShortInputFailsWithEmptyText)
{
    CMemFileSZ mem;
    ASSERT_TRUE(WriteString(&mem, std::string(300, 'x')));
    Bytes whole = Contents(mem);
    Bytes utf16 = {0xFF, 0xFE, 0xFF, 0x03, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00};
    for (const Bytes* source : {&whole, &utf16}) {
        // Tries each cut from no bytes to all but the last. The first source is FF 2C 01 (300)
        // plus 300 letters, so cuts 0 to 2 break the prefix and 3 to 302 the text.
        for (std::size_t cut = 0; cut < source->size(); ++cut) {
            SCOPED_TRACE(cut);
            auto result = ReadBoth(Bytes(source->begin(), source->begin() + cut));
            EXPECT_EQ(result.wide, L"");
            EXPECT_EQ(result.narrow, "");
            EXPECT_TRUE(result.wideFailed);
            EXPECT_TRUE(result.narrowFailed);
        }
    }
}

TEST(ArchiveStringTest, HugeAnnouncedLengthFailsWithoutAllocating)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int64_t left; // after the prefix
    };
    // The announced length must be compared in bytes, not units: 0x8000 units need 65536 bytes
    // where 4 are left, and 2 units need 4 where 3 are left.
    const Case cases[] = {
        {"utf8_2_to_the_40", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x01, 0, 0, 'a', 'b'}, 2},
        {"utf8_largest_32_bit", {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 'a', 'b'}, 2},
        {"utf8_one_more_than_left", {0x03, 'a', 'b'}, 2},
        {"utf16_units_exceed_bytes", {0xFF, 0xFE, 0xFF, 0xFF, 0x00, 0x80, 'a', 0, 'b', 0}, 4},
        {"utf16_odd_byte_short", {0xFF, 0xFE, 0xFF, 0x02, 'a', 0, 'b'}, 3},
        {"utf16_2_to_the_40",
         {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x01, 0, 0, 'a', 0}, 2},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Started before the reads and queried straight after them. The inputs hold at most 20
        // bytes, so a large block would point to a buffer sized from the announced length.
        AllocationProbe probe;
        auto result = ReadBoth(row.bytes);
        EXPECT_LT(probe.Largest(), 4096u);
        EXPECT_EQ(result.wide, L"");
        EXPECT_EQ(result.narrow, "");
        EXPECT_TRUE(result.wideFailed);
        EXPECT_TRUE(result.narrowFailed);
        EXPECT_EQ(result.wideLeft, row.left) << "the refused text is not consumed";
    }
}

TEST(ArchiveStringTest, ShortReadsLeaveTheRestOfTheDestination)
{
    struct Row {
        const char* name;
        Bytes stream;
        bool complete;
        std::array<uint8_t, 6> after;
    };
    // The destination holds AA..AA before each read of six bytes.
    const Row rows[] = {
        {"all six bytes", {1, 2, 3, 4, 5, 6}, true, {1, 2, 3, 4, 5, 6}},
        {"four of six", {1, 2, 3, 4}, false, {1, 2, 3, 4, 0xAA, 0xAA}},
        {"one of six", {9}, false, {9, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"an empty stream", {}, false, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMemFileSZ mem(row.stream.data(), row.stream.size());
        ArchiveStreams in(&mem, &mem);
        std::array<uint8_t, 6> destination;
        destination.fill(0xAA);
        EXPECT_EQ(ReadBytes(in, destination.data(), destination.size()), row.complete);
        EXPECT_EQ(in.failed, !row.complete);
        EXPECT_EQ(destination, row.after);
    }

    // The typed reads keep a loader's defaults the same way.
    Bytes bytes = {0x00, 0x00, 0x80, 0x3F, 0x11, 0x22}; // 1.0f and half of another float
    CMemFileSZ mem(bytes.data(), bytes.size());
    ArchiveStreams in(&mem, &mem);
    float v[3] = {7, 7, 7};
    ReadVect3(in, v);
    EXPECT_EQ(v[0], 1.0f);
    uint32_t second = 0;
    std::memcpy(&second, &v[1], 4);
    const float seven = 7.0f;
    uint32_t sevenBits = 0;
    std::memcpy(&sevenBits, &seven, 4);
    // Six bytes meet a twelve-byte vector: four fill v[0], then 11 22 replace the low half of
    // v[1]. As 7.0f is 0x40E00000, the mixed value is 0x40E02211.
    EXPECT_EQ(second, (sevenBits & 0xFFFF0000u) | 0x2211u);
    EXPECT_EQ(v[2], 7.0f);
    EXPECT_TRUE(in.failed);

    int32_t value = 99;
    // The stream is now empty and already failed, so the default must survive a read that gets no
    // byte.
    EXPECT_FALSE(ReadValue(in, value));
    EXPECT_EQ(value, 99);
}

} // namespace
