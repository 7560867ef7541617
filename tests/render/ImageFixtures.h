// Image files for the image tests, written byte by byte with writers of their own so that they
// do not depend on the readers under test. JPEG bodies come from OpenCV's encoder; the segments
// around them (EXIF, ICC) are spliced in here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct TiffTag {
    uint16_t tag;
    uint16_t type; // 1 byte, 2 ascii, 3 short, 4 long, 5 rational, 7 undefined
    uint32_t count;
    Bytes value;   // little-endian, count values of the type
};

// Uncompressed 32-bit BMP; a negative height stores the rows top-down. pixels: BGRA, in the
// file's row order, width * |height| * 4 bytes.
Bytes MakeBmp32(int32_t width, int32_t height, const Bytes& pixels, int32_t ppmX = 0, int32_t ppmY = 0);
// 24-bit BMP, bottom-up, pixels BGR without padding (it is added).
Bytes MakeBmp24(int32_t width, int32_t height, const Bytes& pixels, int32_t ppmX = 0, int32_t ppmY = 0);

// Any BMP layout: an information header of headerBytes (40, or 52 up to 124 with the masks
// inside it), the masks after a 40-byte one, the palette (BGRA quads) and the pixel data as
// given, rows already in the file's order and padded.
struct BmpLayout {
    int32_t width = 0;
    int32_t height = 0; // negative: rows top-down
    uint16_t bits = 24;
    uint32_t compression = 0; // 0 none, 1 RLE8, 2 RLE4, 3 bit fields
    std::vector<uint32_t> masks;
    std::vector<uint32_t> palette; // 0x00RRGGBB
    Bytes data;
    uint32_t headerBytes = 40;
};
Bytes MakeBmp(const BmpLayout& layout);
// Rows of pixel indices (width each, in the file's order) as RLE8 or RLE4 runs of equal
// neighbours, each row ended, the bitmap ended.
Bytes RleRows(const std::vector<std::vector<uint8_t>>& rows, bool fourBit);

// Little-endian TIFF with one uncompressed strip of 8-bit (or bits-wide, little-endian) samples;
// photometric 1 grey, 2 RGB, 5 CMYK. extraAlpha adds unassociated alpha (ExtraSamples 2) as the
// last sample.
Bytes MakeTiff(uint32_t width, uint32_t height, uint16_t samples, uint16_t photometric, const Bytes& pixels,
               bool extraAlpha = false, std::vector<TiffTag> extra = {}, uint16_t bits = 8);
// Little-endian TIFF of uncompressed pieces: strips of rowsPerPiece rows (tileWidth 0) or tiles
// of tileWidth x rowsPerPiece pixels, in the file's order (for planar 2, each sample's pieces
// after the previous sample's). extra: ExtraSamples values, one per sample after the colours.
struct TiffLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples = 0;
    uint16_t photometric = 0;
    uint16_t bits = 8;
    uint16_t planar = 1;
    uint32_t tileWidth = 0;
    uint32_t rowsPerPiece = 0;
    std::vector<uint16_t> extra;
    std::vector<Bytes> pieces;
};
Bytes MakeTiffOfPieces(const TiffLayout& layout);
TiffTag TiffResolution(uint16_t tag, uint32_t numerator, uint32_t denominator);
TiffTag TiffShort(uint16_t tag, uint16_t value);
TiffTag TiffBytes(uint16_t tag, const Bytes& bytes);

// An 8BIM block holding the alpha channel names (resource 0x03EE).
Bytes AlphaNamesResource(const std::vector<std::string>& names);
// Photoshop file in RGB mode with an alpha channel; planar: red, green, blue, alpha planes.
Bytes MakePsd(uint32_t width, uint32_t height, const Bytes& planes, const Bytes& resources);

// A baseline JPEG of the BGR pixels, from OpenCV's encoder.
Bytes EncodeJpeg(int width, int height, const Bytes& bgr);
// An APP1 EXIF segment with IFD0 XResolution and YResolution (one rational each) and, when
// orientation is not 0, the Orientation tag.
Bytes ExifSegment(uint32_t numerator, uint32_t denominator, uint16_t orientation = 0);
// An APP2 ICC_PROFILE segment holding the whole profile (of at most 65519 bytes).
Bytes IccSegment(const Bytes& profile);
// As many APP2 ICC_PROFILE segments as the profile needs, in order.
std::vector<Bytes> IccSegments(const Bytes& profile);
// The segments go right after the JPEG's start marker.
Bytes InsertSegments(const Bytes& jpeg, const std::vector<Bytes>& segments);

// A PNG of the BGR pixels from OpenCV's encoder, with an iCCP chunk (the profile deflated)
// right after its header chunk when profile is not empty.
Bytes EncodePngWithProfile(int width, int height, const Bytes& bgr, const Bytes& profile);

// A PNG written byte by byte: rows of samples as the format stores them (big-endian, no filter
// byte), of any bit depth and colour type (0 grey, 2 RGB, 4 grey and alpha, 6 RGBA), with an
// iCCP chunk when profile is not empty.
Bytes MakePngOfSamples(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType, const Bytes& rows,
                       const Bytes& profile = {});

Bytes ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const Bytes& bytes);
