#include "CursorFile.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

class LittleEndianWriter {
public:
    void U8(uint32_t value) { m_bytes.push_back(static_cast<unsigned char>(value)); }
    void U16(uint32_t value)
    {
        U8(value & 0xFF);
        U8(value >> 8 & 0xFF);
    }
    void U32(uint32_t value)
    {
        U16(value & 0xFFFF);
        U16(value >> 16);
    }
    void PadTo4(std::size_t rowStart)
    {
        while ((m_bytes.size() - rowStart) % 4)
            U8(0);
    }
    std::size_t Size() const { return m_bytes.size(); }
    void Put32At(std::size_t at, uint32_t value)
    {
        for (std::size_t i = 0; i < 4; ++i)
            m_bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    std::vector<unsigned char> Take() { return std::move(m_bytes); }

private:
    std::vector<unsigned char> m_bytes;
};

// One image as a test describes it: top row first, like the decoded result.
struct Picture {
    int width = 0;
    int height = 0;
    int bitCount = 32;
    int hotX = 0;
    int hotY = 0;
    std::vector<uint32_t> palette; // 0x00RRGGBB
    std::vector<uint32_t> pixels;  // palette indices for <= 8 bpp, else 0xAARRGGBB
    std::vector<int> mask;         // 1 = AND bit set; empty for none
    bool png = false;              // write a PNG signature instead of a DIB
    std::size_t slack = 0;         // unused bytes at the end of the entry
};

void WriteDib(LittleEndianWriter& out, const Picture& p)
{
    out.U32(40);
    out.U32(static_cast<uint32_t>(p.width));
    out.U32(static_cast<uint32_t>(p.height * 2));
    out.U16(1);
    out.U16(static_cast<uint32_t>(p.bitCount));
    out.U32(0);
    out.U32(0); // image size, unused by readers of uncompressed images
    out.U32(0);
    out.U32(0);
    out.U32(static_cast<uint32_t>(p.palette.size()));
    out.U32(0);
    for (uint32_t colour : p.palette)
        out.U32(colour);
    for (int y = p.height - 1; y >= 0; --y) {
        const std::size_t row = out.Size();
        uint32_t pending = 0;
        int pendingBits = 0;
        for (int x = 0; x < p.width; ++x) {
            const uint32_t v = p.pixels[static_cast<std::size_t>(y * p.width + x)];
            if (p.bitCount == 32) {
                out.U32(v); // B, G, R, A in file order
            } else if (p.bitCount == 24) {
                out.U8(v & 0xFF);
                out.U8(v >> 8 & 0xFF);
                out.U8(v >> 16 & 0xFF);
            } else {
                pending = pending << p.bitCount | v;
                pendingBits += p.bitCount;
                if (pendingBits == 8) {
                    out.U8(pending);
                    pending = 0;
                    pendingBits = 0;
                }
            }
        }
        if (pendingBits)
            out.U8(pending << (8 - pendingBits));
        out.PadTo4(row);
    }
    for (int y = p.height - 1; y >= 0; --y) {
        const std::size_t row = out.Size();
        for (int x = 0; x < p.width; x += 8) {
            uint32_t byte = 0;
            for (int bit = 0; bit < 8 && x + bit < p.width; ++bit)
                if (!p.mask.empty() && p.mask[static_cast<std::size_t>(y * p.width + x + bit)])
                    byte |= 0x80u >> bit;
            out.U8(byte);
        }
        out.PadTo4(row);
    }
}

std::vector<unsigned char> MakeCursor(const std::vector<Picture>& pictures)
{
    LittleEndianWriter out;
    out.U16(0);
    out.U16(2);
    out.U16(static_cast<uint32_t>(pictures.size()));
    for (const Picture& p : pictures) {
        out.U8(p.width & 0xFF); // 256 is stored as 0
        out.U8(p.height & 0xFF);
        out.U8(p.bitCount <= 8 ? static_cast<uint32_t>(p.palette.size() & 0xFF) : 0);
        out.U8(0);
        out.U16(static_cast<uint32_t>(p.hotX));
        out.U16(static_cast<uint32_t>(p.hotY));
        out.U32(0); // size and offset, filled in below
        out.U32(0);
    }
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const std::size_t start = out.Size();
        if (pictures[i].png) {
            for (uint32_t b : {0x89u, 0x50u, 0x4Eu, 0x47u, 0x0Du, 0x0Au, 0x1Au, 0x0Au})
                out.U8(b);
            for (int k = 0; k < 56; ++k)
                out.U8(0);
        } else {
            WriteDib(out, pictures[i]);
        }
        for (std::size_t k = 0; k < pictures[i].slack; ++k)
            out.U8(0);
        out.Put32At(6 + 16 * i + 8, static_cast<uint32_t>(out.Size() - start));
        out.Put32At(6 + 16 * i + 12, static_cast<uint32_t>(start));
    }
    return out.Take();
}

Picture Filled(int width, int height, uint32_t argb)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.pixels.assign(static_cast<std::size_t>(width * height), argb);
    return p;
}

Picture Grey8(int width, int height)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.bitCount = 8;
    for (uint32_t i = 0; i < 256; ++i)
        p.palette.push_back(i * 0x010101u);
    p.pixels.assign(static_cast<std::size_t>(width * height), 0x80);
    return p;
}

bool Decode(const std::vector<unsigned char>& bytes, CursorImage& image)
{
    return ReadCursorData(bytes.data(), bytes.size(), image);
}

TEST(CursorFileTest, DecodesEachPixelFormat)
{
    Picture alpha32;
    alpha32.width = 3;
    alpha32.height = 2;
    alpha32.hotX = 2;
    alpha32.hotY = 1;
    alpha32.pixels = {0x80FF0000, 0xFF00FF00, 0x00000000, 0xFF0000FF, 0x40112233, 0x00FFFFFF};
    alpha32.mask = {1, 1, 1, 0, 0, 0}; // ignored once alpha is present

    Picture masked32 = alpha32;
    masked32.pixels = {0x00FF0000, 0x00000000, 0x00FFFFFF, 0x00000000, 0x0000FF00, 0x00123456};
    masked32.mask = {0, 1, 1, 1, 0, 0};

    Picture rgb24;
    rgb24.width = 5; // 15-byte rows, padded to 16
    rgb24.height = 2;
    rgb24.bitCount = 24;
    rgb24.pixels = {0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F,
                    0xFFFFFF, 0x000000, 0x808080, 0x102030, 0xF0E0D0};
    rgb24.mask = {0, 0, 0, 0, 1, 0, 1, 0, 0, 0};

    Picture indexed8;
    indexed8.width = 4;
    indexed8.height = 2;
    indexed8.bitCount = 8;
    indexed8.palette = {0x000000, 0xFF8000, 0x0080FF}; // short palette
    indexed8.pixels = {1, 2, 0, 200, 2, 2, 1, 0};   // 200 is past the palette
    indexed8.mask = {0, 0, 1, 0, 0, 0, 0, 0};

    Picture indexed4;
    indexed4.width = 3; // odd: the last nibble shares a byte with padding
    indexed4.height = 2;
    indexed4.bitCount = 4;
    for (uint32_t i = 0; i < 16; ++i)
        indexed4.palette.push_back(i * 0x111111u);
    indexed4.pixels = {15, 1, 8, 0, 14, 3};

    struct Case {
        const char* name;
        Picture picture;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"32 bpp with alpha", alpha32, alpha32.pixels},
        {"32 bpp, mask gives transparency",
         masked32,
         // masked black is clear, masked white (screen inversion) turns opaque black
         {0xFFFF0000, 0x00000000, 0xFF000000, 0x00000000, 0xFF00FF00, 0xFF123456}},
        {"24 bpp",
         rgb24,
         {0xFF010203, 0xFF040506, 0xFF070809, 0xFF0A0B0C, 0xFF000000, 0xFFFFFFFF, 0x00000000, 0xFF808080,
          0xFF102030, 0xFFF0E0D0}},
        {"8 bpp palette",
         indexed8,
         {0xFFFF8000, 0xFF0080FF, 0x00000000, 0xFF000000, 0xFF0080FF, 0xFF0080FF, 0xFFFF8000, 0xFF000000}},
        {"4 bpp palette", indexed4, {0xFFFFFFFF, 0xFF111111, 0xFF888888, 0xFF000000, 0xFFEEEEEE, 0xFF333333}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CursorImage image;
        ASSERT_TRUE(Decode(MakeCursor({row.picture}), image));
        EXPECT_EQ(image.width, row.picture.width);
        EXPECT_EQ(image.height, row.picture.height);
        EXPECT_EQ(image.hotX, row.picture.hotX);
        EXPECT_EQ(image.hotY, row.picture.hotY);
        EXPECT_EQ(image.argb, row.expected);
    }
}

TEST(CursorFileTest, DecodesOneBitRowsWiderThanAWord)
{
    // 33 pixels: XOR and AND rows both take 8 bytes, the last pixel in the second word.
    Picture mono;
    mono.width = 33;
    mono.height = 3;
    mono.bitCount = 1;
    mono.palette = {0x000000, 0xFFFFFF};
    for (int y = 0; y < mono.height; ++y) {
        for (int x = 0; x < mono.width; ++x) {
            mono.pixels.push_back((x + y) % 3 == 0 ? 1u : 0u);
            mono.mask.push_back(x == 32 && y != 1);
        }
    }
    CursorImage image;
    ASSERT_TRUE(Decode(MakeCursor({mono}), image));
    ASSERT_EQ(image.argb.size(), 33u * 3u);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 33; ++x) {
            SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
            const bool white = (x + y) % 3 == 0;
            const bool masked = x == 32 && y != 1;
            uint32_t expected = white ? 0xFFFFFFFF : 0xFF000000;
            if (masked)
                expected = white ? 0xFF000000 : 0x00000000;
            EXPECT_EQ(image.argb[static_cast<std::size_t>(y * 33 + x)], expected);
        }
    }
}

TEST(CursorFileTest, PicksTheLargestEntryThenTheDeepest)
{
    Picture big = Filled(256, 256, 0xFF0000FF); // stored as width and height 0
    big.hotX = 128;
    big.hotY = 200;
    Picture small32 = Filled(32, 32, 0xFF00FF00);
    Picture other32 = Grey8(32, 32);
    Picture medium = Filled(48, 48, 0xFFFF0000);
    Picture png = Filled(64, 64, 0);
    png.png = true;

    struct Case {
        const char* name;
        std::vector<Picture> pictures;
        int size;
        uint32_t colour;
    };
    const Case cases[] = {
        {"256 stored as 0 beats 32", {small32, big}, 256, 0xFF0000FF},
        {"largest in the middle", {small32, medium, Grey8(16, 16)}, 48, 0xFFFF0000},
        {"tie: 32 bpp over 8 bpp", {other32, small32}, 32, 0xFF00FF00},
        {"tie, other order", {small32, other32}, 32, 0xFF00FF00},
        {"a PNG entry is skipped", {png, small32}, 32, 0xFF00FF00},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CursorImage image;
        ASSERT_TRUE(Decode(MakeCursor(row.pictures), image));
        EXPECT_EQ(image.width, row.size);
        EXPECT_EQ(image.height, row.size);
        ASSERT_EQ(image.argb.size(), static_cast<std::size_t>(row.size * row.size));
        EXPECT_EQ(image.argb.front(), row.colour);
        EXPECT_EQ(image.argb.back(), row.colour);
    }
    CursorImage image;
    ASSERT_TRUE(Decode(MakeCursor({big}), image));
    EXPECT_EQ(image.hotX, 128);
    EXPECT_EQ(image.hotY, 200);
}

TEST(CursorFileTest, RefusesPngOnlyFiles)
{
    Picture png = Filled(32, 32, 0);
    png.png = true;
    CursorImage image;
    EXPECT_FALSE(Decode(MakeCursor({png}), image));
    EXPECT_FALSE(Decode(MakeCursor({png, png}), image));
}

TEST(CursorFileTest, ClampsTheHotSpotIntoTheImage)
{
    Picture p = Filled(4, 3, 0xFF000000);
    p.hotX = 40;
    p.hotY = 65535;
    CursorImage image;
    ASSERT_TRUE(Decode(MakeCursor({p}), image));
    EXPECT_EQ(image.hotX, 3);
    EXPECT_EQ(image.hotY, 2);
}

TEST(CursorFileTest, RefusesEveryTruncation)
{
    Picture p = Grey8(5, 3); // palette, XOR rows and AND rows all padded
    p.mask.assign(15, 0);
    const auto valid = MakeCursor({p});
    CursorImage image;
    ASSERT_TRUE(Decode(valid, image));
    for (std::size_t length = 0; length < valid.size(); ++length) {
        SCOPED_TRACE(length);
        // The directory still claims the full image: only the bounds checks can refuse it.
        std::vector<unsigned char> cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(ReadCursorData(cut.data(), cut.size(), image));
    }
    EXPECT_FALSE(ReadCursorData(nullptr, 0, image));
    EXPECT_FALSE(ReadCursorData(nullptr, valid.size(), image));
}

TEST(CursorFileTest, RefusesMalformedFiles)
{
    Picture base = Grey8(4, 4);
    base.slack = 8; // room for a larger palette: only its own check can refuse it
    const auto valid = MakeCursor({base});
    constexpr std::size_t kEntry = 6;
    constexpr std::size_t kDib = 6 + 16;
    struct Patch {
        const char* name;
        std::size_t at;
        std::vector<unsigned char> bytes;
    };
    const Patch patches[] = {
        {"reserved not 0", 0, {1, 0}},
        {"type 1 (icon)", 2, {1, 0}},
        {"type 3", 2, {3, 0}},
        {"count 0", 4, {0, 0}},
        {"count beyond the entries written", 4, {2, 0}},
        {"count 65535", 4, {0xFF, 0xFF}},
        {"size 0", kEntry + 8, {0, 0, 0, 0}},
        {"size past the end", kEntry + 8, {0x00, 0x05, 0, 0}},
        {"size wraps with the offset", kEntry + 8, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"offset past the end", kEntry + 12, {0x00, 0x10, 0, 0}},
        {"offset 0xFFFFFFFF", kEntry + 12, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"header size 12", kDib, {12, 0, 0, 0}},
        {"header size past the entry", kDib, {0x00, 0x40, 0, 0}},
        {"width differs from the directory", kDib + 4, {5, 0, 0, 0}},
        {"height field odd", kDib + 8, {9, 0, 0, 0}},
        {"height field not doubled", kDib + 8, {4, 0, 0, 0}},
        {"height field negative", kDib + 8, {0xF8, 0xFF, 0xFF, 0xFF}},
        {"planes 0", kDib + 12, {0, 0}},
        {"7 bits per pixel", kDib + 14, {7, 0}},
        {"0 bits per pixel", kDib + 14, {0, 0}},
        {"16 bits per pixel", kDib + 14, {16, 0}},
        {"compressed", kDib + 16, {1, 0, 0, 0}},
        {"palette larger than 8 bpp allows", kDib + 32, {0x01, 0x01, 0, 0}},
        {"palette count huge", kDib + 32, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    CursorImage image;
    ASSERT_TRUE(Decode(valid, image));
    for (const Patch& patch : patches) {
        SCOPED_TRACE(patch.name);
        auto bytes = valid;
        std::copy(patch.bytes.begin(), patch.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(patch.at));
        image.width = 99;
        image.argb.assign(3, 1);
        EXPECT_FALSE(Decode(bytes, image));
        EXPECT_EQ(image.width, 0);
        EXPECT_TRUE(image.argb.empty());
    }
}

TEST(CursorFileTest, ReadsAFile)
{
    TempDir dir;
    Picture p = Filled(2, 2, 0xFF123456);
    p.hotX = 1;
    const auto bytes = MakeCursor({p});
    const std::string path = dir.File("arrow \xC3\xA9.cur");
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);

    CursorImage image;
    ASSERT_TRUE(ReadCursorFile(path, image));
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.hotX, 1);
    EXPECT_EQ(image.argb, std::vector<uint32_t>(4, 0xFF123456));
    EXPECT_FALSE(ReadCursorFile(dir.File("missing.cur"), image));
    EXPECT_TRUE(image.argb.empty());
    EXPECT_FALSE(ReadCursorFile(dir.Path(), image)); // a folder
}

#ifdef QZ_CURSOR_DIR
TEST(CursorFileTest, GeneratedViewCursorsPointTheirWay)
{
    struct Case {
        const char* name;
        int dx;
        int dy;
    };
    const Case cases[] = {
        {"3d_up", 0, -1},        {"3d_down", 0, 1},         {"3d_right", 1, 0},      {"3d_left", -1, 0},
        {"3d_right-up", 1, -1},  {"3d_right-down", 1, 1},   {"3d_left-up", -1, -1},  {"3d_left-down", -1, 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CursorImage image;
        ASSERT_TRUE(ReadCursorFile(std::string(QZ_CURSOR_DIR) + row.name + ".cur", image));
        ASSERT_EQ(image.width, 32);
        ASSERT_EQ(image.height, 32);
        EXPECT_EQ(image.hotX, 16);
        EXPECT_EQ(image.hotY, 16);
        const double length = std::hypot(row.dx, row.dy);
        const double ux = row.dx / length, uy = row.dy / length;
        // Distance along the arrow and across it, from the hot spot.
        auto alpha = [&](double along, double across) {
            const int x = static_cast<int>(std::lround(16 + ux * along - uy * across));
            const int y = static_cast<int>(std::lround(16 + uy * along + ux * across));
            return image.argb[static_cast<std::size_t>(y * 32 + x)] >> 24;
        };
        EXPECT_EQ(alpha(11, 0), 0xFFu) << "tip";
        EXPECT_EQ(alpha(-11, 0), 0xFFu) << "tail";
        // The head is wide, the tail narrow: the arrow points the named way.
        EXPECT_EQ(alpha(6, 5), 0xFFu);
        EXPECT_EQ(alpha(6, -5), 0xFFu);
        EXPECT_EQ(alpha(-6, 5), 0u);
        EXPECT_EQ(alpha(-6, -5), 0u);
        EXPECT_EQ(image.argb[16 * 32 + 16], 0xFFFFFFFFu) << "white fill at the hot spot";
        for (std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u})
            EXPECT_EQ(image.argb[corner] >> 24, 0u) << "corner " << corner;
    }
}
#endif

} // namespace
