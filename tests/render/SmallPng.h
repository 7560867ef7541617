// An 8-bit RGB PNG written byte by byte, for the image tests that need one of a given size.
#pragma once

#include "ImageFixtures.h"

#include <zlib.h>

#include <cstdint>

namespace small_png {

inline void BigEndian32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void Chunk(Bytes& out, const char* type, const Bytes& data)
{
    BigEndian32(out, static_cast<uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    BigEndian32(out, static_cast<uint32_t>(crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start))));
}

} // namespace small_png

// The header announces width x height; only the first `rows` rows follow, every pixel of them
// red, green, blue (so a lying header costs nothing to write). Empty when zlib fails.
inline Bytes MakePng(uint32_t width, uint32_t height, uint32_t rows, uint8_t red = 0x80, uint8_t green = 0x80,
                     uint8_t blue = 0x80)
{
    Bytes raw;
    for (uint32_t y = 0; y < rows; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < width; ++x)
            raw.insert(raw.end(), {red, green, blue});
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    if (compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return {};
    packed.resize(size);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    small_png::BigEndian32(header, width);
    small_png::BigEndian32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter choice, no interlace
    small_png::Chunk(png, "IHDR", header);
    small_png::Chunk(png, "IDAT", packed);
    small_png::Chunk(png, "IEND", {});
    return png;
}
