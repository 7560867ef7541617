/*
 * Turns the bytes of a cursor file into one ARGB image. ReadCursorFile loads the file into memory
 * and hands it to ReadCursorData, which wraps Decode. Decode checks the directory, picks one entry
 * and passes it to DecodeDib, which checks the bitmap's own header and sizes before it converts
 * pixels. Entries point into the loaded bytes, so the buffer must outlive decoding; the resulting
 * image owns its pixels.
 */
#include "CursorFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kDirectorySize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kInfoHeaderSize = 40;
// Far above any real cursor file; a wrong path must not make us read a huge file.
constexpr std::size_t kMaxFileSize = 16u << 20;

uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Little-endian, built bytewise so that p needs no alignment. The casts come before the shifts
// because a top byte of 0x80 or more would not fit a signed int when shifted by 24.
uint32_t ReadU32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

int32_t ReadS32(const unsigned char* p) { return static_cast<int32_t>(ReadU32(p)); }

struct Entry {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    const unsigned char* image = nullptr;
    std::size_t size = 0;
    int bitCount = 0;
};

bool IsPng(const unsigned char* image, std::size_t size)
{
    static const unsigned char kSignature[4] = {0x89, 'P', 'N', 'G'};
    return size >= sizeof kSignature && std::memcmp(image, kSignature, sizeof kSignature) == 0;
}

// The leftmost pixel is the high bit of its byte: x = 10 reads byte 1, shifted right by 5.
bool Bit(const unsigned char* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// The XOR bitmap, then the 1-bpp AND mask, both bottom-up with rows padded to 4 bytes.
bool DecodeDib(const Entry& entry, CursorImage& image)
{
    const unsigned char* p = entry.image;
    if (entry.size < kInfoHeaderSize)
        return false;
    const uint32_t headerSize = ReadU32(p);
    const int32_t width = ReadS32(p + 4);
    const int32_t heightField = ReadS32(p + 8);
    const uint16_t planes = ReadU16(p + 12);
    const int bitCount = ReadU16(p + 14);
    const uint32_t compression = ReadU32(p + 16);
    const uint32_t colorsUsed = ReadU32(p + 32);
    if (headerSize < kInfoHeaderSize || headerSize > entry.size || planes != 1 || compression != 0)
        return false;
    // The height field covers the image and its mask; both must agree with the directory.
    if (width != entry.width || heightField != 2 * entry.height)
        return false;
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32)
        return false;

    std::size_t paletteCount = 0;
    if (bitCount <= 8) {
        const std::size_t maxColors = std::size_t{1} << bitCount;
        // Zero colours used means a full palette, for example 16 entries at 4 bits.
        paletteCount = colorsUsed ? colorsUsed : maxColors;
        if (paletteCount > maxColors)
            return false;
    }
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(entry.height);
    // Rows are rounded up to whole 32-bit words: 33 pixels at 24 bits are 792 bits, so 25 words or
    // 100 bytes; the mask row for the same width takes 8 bytes.
    const std::size_t xorStride = (w * static_cast<std::size_t>(bitCount) + 31) / 32 * 4;
    const std::size_t andStride = (w + 31) / 32 * 4;
    // Each term is bounded (header by the entry, the rest by 256x256 at 32 bpp): no overflow.
    const std::size_t needed = headerSize + paletteCount * 4 + (xorStride + andStride) * h;
    // The pixel loops below make no bounds checks of their own on the bitmap and mask; they rely
    // on this one.
    if (needed > entry.size)
        return false;

    const unsigned char* palette = p + headerSize;
    const unsigned char* xorBits = palette + paletteCount * 4;
    const unsigned char* andBits = xorBits + xorStride * h;

    // A 32-bit image whose alpha bytes are all zero is taken as having no alpha, and its mask
    // decides instead. A single non-zero alpha byte makes the mask ignored.
    bool useAlpha = false;
    if (bitCount == 32) {
        for (std::size_t row = 0; row < h && !useAlpha; ++row)
            for (std::size_t x = 0; x < w && !useAlpha; ++x)
                useAlpha = xorBits[row * xorStride + x * 4 + 3] != 0;
    }

    image.width = width;
    image.height = entry.height;
    image.argb.assign(w * h, 0);
    for (std::size_t row = 0; row < h; ++row) {
        const unsigned char* src = xorBits + row * xorStride;
        const unsigned char* mask = andBits + row * andStride;
        // Flips the rows: with 32 rows, file row 0 lands in output row 31.
        uint32_t* dst = image.argb.data() + (h - 1 - row) * w;
        for (std::size_t x = 0; x < w; ++x) {
            uint32_t rgb = 0;
            uint32_t alpha = 0xFF;
            if (bitCount >= 24) {
                const unsigned char* px = src + x * static_cast<std::size_t>(bitCount / 8);
                // Pixels and palette entries are stored blue, green, red.
                rgb = static_cast<uint32_t>(px[2]) << 16 | static_cast<uint32_t>(px[1]) << 8 | px[0];
                if (useAlpha)
                    alpha = px[3];
            } else {
                // At 4 bits two pixels share a byte, and the even x is in the high half.
                std::size_t index = 0;
                if (bitCount == 8)
                    index = src[x];
                else if (bitCount == 4)
                    index = (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
                else
                    index = Bit(src, static_cast<int>(x));
                // An index past a short palette shows black rather than failing the file.
                if (index < paletteCount) {
                    const unsigned char* c = palette + index * 4;
                    rgb = static_cast<uint32_t>(c[2]) << 16 | static_cast<uint32_t>(c[1]) << 8 | c[0];
                }
            }
            if (!useAlpha && Bit(mask, static_cast<int>(x))) {
                // Masked black is transparent; masked colour inverts the screen, which an
                // ARGB cursor cannot do: opaque black keeps such outlines visible.
                if (rgb == 0)
                    alpha = 0;
                else
                    rgb = 0;
            }
            dst[x] = alpha << 24 | rgb;
        }
    }
    // Keeps the hotspot inside the image: 40 in a width of 32 becomes 31. The fields are read
    // unsigned, so no lower limit is needed.
    image.hotX = std::min(entry.hotX, width - 1);
    image.hotY = std::min(entry.hotY, entry.height - 1);
    return true;
}

bool Decode(const unsigned char* data, std::size_t size, CursorImage& image)
{
    if (!data || size < kDirectorySize)
        return false;
    const std::size_t count = ReadU16(data + 4);
    if (ReadU16(data) != 0 || ReadU16(data + 2) != 2 || count == 0)
        return false;
    // The whole directory must fit before the loop reads it: 38 bytes leave room for (38 - 6) / 16
    // = 2 entries.
    if (count > (size - kDirectorySize) / kEntrySize)
        return false;

    Entry best;
    bool found = false;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = data + kDirectorySize + i * kEntrySize;
        const uint32_t bytes = ReadU32(e + 8);
        const uint32_t offset = ReadU32(e + 12);
        // The offset is tested first, so size - offset cannot wrap. One bad range fails the whole
        // file, even if another entry is usable.
        if (bytes == 0 || offset > size || bytes > size - offset)
            return false;
        Entry entry;
        // A byte cannot hold 256, so the format writes it as 0.
        entry.width = e[0] ? e[0] : 256;
        entry.height = e[1] ? e[1] : 256;
        entry.hotX = ReadU16(e + 4);
        entry.hotY = ReadU16(e + 6);
        entry.image = data + offset;
        entry.size = bytes;
        if (IsPng(entry.image, entry.size))
            continue;
        if (entry.size < kInfoHeaderSize)
            return false;
        // The depth comes from the bitmap header, since a cursor's directory entry holds the
        // hotspot where an icon's holds planes and bit count.
        entry.bitCount = ReadU16(entry.image + 14);
        const int area = entry.width * entry.height;
        const int bestArea = best.width * best.height;
        // Area counts before depth: 48x48 at 4 bits beats 32x32 at 32 bits. On a full tie the
        // earlier entry stays.
        if (!found || area > bestArea || (area == bestArea && entry.bitCount > best.bitCount)) {
            best = entry;
            found = true;
        }
    }
    // Only the chosen entry is decoded; if it is malformed, no smaller one is tried. With nothing
    // but PNG entries, found is still false.
    return found && DecodeDib(best, image);
}

} // namespace

bool ReadCursorData(const unsigned char* data, std::size_t size, CursorImage& out)
{
    CursorImage image;
    const bool ok = Decode(data, size, image);
    out = ok ? std::move(image) : CursorImage{};
    return ok;
}

bool ReadCursorFile(const std::string& utf8Path, CursorImage& out)
{
    // Cleared up front because the early returns below never reach ReadCursorData.
    out = CursorImage{};
    // Paths are UTF-8 bytes on this system: fopen takes them as they are.
    FILE* file = std::fopen(utf8Path.c_str(), "rb");
    if (!file)
        return false;
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    bool tooLarge = false;
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        if (got == 0)
            break;
        // Tested before the append, so the buffer never grows past the limit; a file of exactly
        // that size is still accepted.
        if (bytes.size() + got > kMaxFileSize) {
            tooLarge = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // fread gives 0 at the end of the file and on an error alike; ferror tells them apart and must
    // be asked before fclose.
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (tooLarge || readError)
        return false;
    return ReadCursorData(bytes.data(), bytes.size(), out);
}
