// Reader of .cur cursor files: uncompressed DIB images in 1, 4, 8, 24 or 32 bits per pixel.
// Entries stored as PNG are not decoded (there is no PNG decoder in the platform layer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CursorImage {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    // Row-major, top row first, 0xAARRGGBB with straight (not premultiplied) alpha.
    std::vector<uint32_t> argb;
};

// Decodes the largest image of the file (ties: the deeper colour depth), skipping PNG
// entries. False for a missing, truncated or malformed file; out is then left empty.
bool ReadCursorFile(const std::string& utf8Path, CursorImage& out);
bool ReadCursorData(const unsigned char* data, std::size_t size, CursorImage& out);
