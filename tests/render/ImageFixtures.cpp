/*
 * Builds small image files in memory by appending fields to a byte vector in file order. BMP, TIFF
 * and EXIF data go through the little-endian writers, while PSD, PNG and the JPEG segment lengths
 * use the big-endian ones. Sizes and offsets are worked out before the bytes they describe are
 * appended, so a field added or moved means changing the sums too. OpenCV encodes the JPEG bodies
 * and one sort of PNG; zlib deflates the profiles and pixel rows and computes the chunk checksums.
 */
#include "ImageFixtures.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

// Only the low 16 bits are written, low byte first: 0x12345678 gives 78 56.
void Le16(Bytes& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Le32(Bytes& out, uint32_t v)
{
    Le16(out, v & 0xFFFF);
    Le16(out, v >> 16);
}

void Be16(Bytes& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// High half first, so 0x01020304 is stored as 01 02 03 04.
void Be32(Bytes& out, uint32_t v)
{
    Be16(out, v >> 16);
    Be16(out, v & 0xFFFF);
}

void Append(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

Bytes BmpHeaders(int32_t width, int32_t height, uint16_t bits, uint32_t pixelBytes, int32_t ppmX, int32_t ppmY)
{
    Bytes out = {'B', 'M'};
    // 54 is the 14-byte file header plus the 40-byte information header; with no palette or masks
    // it is also where the pixels begin.
    Le32(out, 54 + pixelBytes);
    Le32(out, 0);
    Le32(out, 54);
    Le32(out, 40);
    Le32(out, static_cast<uint32_t>(width));
    // The cast keeps the two's complement bits, so a height of -2 is stored as FE FF FF FF and
    // reads back as negative.
    Le32(out, static_cast<uint32_t>(height));
    Le16(out, 1);
    Le16(out, bits);
    Le32(out, 0);
    Le32(out, pixelBytes);
    Le32(out, static_cast<uint32_t>(ppmX));
    Le32(out, static_cast<uint32_t>(ppmY));
    Le32(out, 0);
    Le32(out, 0);
    return out;
}

// Bytes per value of a TIFF field type. Types not listed, among them ascii (2) and undefined (7),
// count as one byte each.
std::size_t TypeSize(uint16_t type)
{
    switch (type) {
    case 3: return 2;
    case 4: return 4;
    case 5: return 8;
    default: return 1;
    }
}

} // namespace

Bytes MakeBmp32(int32_t width, int32_t height, const Bytes& pixels, int32_t ppmX, int32_t ppmY)
{
    // Four bytes per pixel make each row a multiple of four, so no padding is needed.
    Bytes out = BmpHeaders(width, height, 32, static_cast<uint32_t>(pixels.size()), ppmX, ppmY);
    Append(out, pixels);
    return out;
}

Bytes MakeBmp24(int32_t width, int32_t height, const Bytes& pixels, int32_t ppmX, int32_t ppmY)
{
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    // BMP rows are padded to a multiple of four bytes: a width of 3 gives 9 bytes padded to 12, a
    // width of 4 stays at 12.
    const std::size_t padded = (row + 3) / 4 * 4;
    Bytes data;
    // Height must be positive here, as a negative one would copy no rows; pixels must hold width *
    // 3 bytes for each row.
    for (int32_t y = 0; y < height; ++y) {
        data.insert(data.end(), pixels.begin() + static_cast<long>(y * row), pixels.begin() + static_cast<long>((y + 1) * row));
        data.resize(data.size() + padded - row, 0);
    }
    Bytes out = BmpHeaders(width, height, 24, static_cast<uint32_t>(data.size()), ppmX, ppmY);
    Append(out, data);
    return out;
}

Bytes MakeBmp(const BmpLayout& layout)
{
    const bool masksInHeader = layout.headerBytes > 40;
    // Masks take space of their own only after a 40-byte header. Three masks and no palette give
    // 12 bytes and a pixel offset of 14 + 40 + 12 = 66; with a 108-byte header and no palette it
    // is 122.
    const uint32_t tables = static_cast<uint32_t>(4 * ((masksInHeader ? 0 : layout.masks.size()) + layout.palette.size()));
    const uint32_t offset = 14 + layout.headerBytes + tables;
    Bytes out = {'B', 'M'};
    Le32(out, offset + static_cast<uint32_t>(layout.data.size()));
    Le32(out, 0);
    Le32(out, offset);
    Le32(out, layout.headerBytes);
    Le32(out, static_cast<uint32_t>(layout.width));
    Le32(out, static_cast<uint32_t>(layout.height));
    Le16(out, 1);
    Le16(out, layout.bits);
    Le32(out, layout.compression);
    Le32(out, static_cast<uint32_t>(layout.data.size()));
    Le32(out, 2835);
    Le32(out, 2835);
    Le32(out, static_cast<uint32_t>(layout.palette.size()));
    Le32(out, 0);
    // One loop serves both layouts, because the mask fields of the longer headers also start 40
    // bytes in.
    for (uint32_t mask : layout.masks)
        Le32(out, mask);
    if (masksInHeader) {
        // Fills the header with zeros up to its stated length, so that the palette starts where
        // the offset above assumes.
        out.resize(14 + layout.headerBytes, 0);
        // The colour space field follows the four masks, at 40 + 16 = 56 bytes into the header,
        // and exists only from the 108-byte header on. It is written low byte first like the other
        // fields.
        if (layout.headerBytes >= 108)
            for (int i = 0; i < 4; ++i)
                out[14 + 56 + i] = static_cast<uint8_t>(0x73524742u >> 8 * i); // colour space 'sRGB'
    }
    // Written little-endian, 0x00RRGGBB comes out as blue, green, red, zero, the order of a BMP
    // palette.
    for (uint32_t colour : layout.palette)
        Le32(out, colour);
    Append(out, layout.data);
    return out;
}

// Writes each run as a count and a value. The row {5, 5, 5, 7} in RLE8 becomes 03 05 01 07 and
// then 00 00 for the end of the row; an empty row gives the end mark alone.
Bytes RleRows(const std::vector<std::vector<uint8_t>>& rows, bool fourBit)
{
    Bytes out;
    for (const std::vector<uint8_t>& row : rows) {
        for (std::size_t x = 0; x < row.size();) {
            std::size_t run = 1;
            // The bound is tested before the neighbour is read, and a run stops at 255 because its
            // count is one byte.
            while (x + run < row.size() && row[x + run] == row[x] && run < 255)
                ++run;
            out.push_back(static_cast<uint8_t>(run));
            // RLE4 alternates between the two halves of the value byte, so index 5 is doubled to
            // 0x55 to repeat one colour. The count is still in pixels, and indices must be below
            // 16.
            out.push_back(fourBit ? static_cast<uint8_t>(row[x] << 4 | row[x]) : row[x]);
            x += run;
        }
        out.push_back(0);
        out.push_back(0); // end of row
    }
    out.push_back(0);
    out.push_back(1); // end of bitmap
    return out;
}

TiffTag TiffResolution(uint16_t tag, uint32_t numerator, uint32_t denominator)
{
    // Type 5 is a rational: one value made of two longs, 8 bytes in all.
    TiffTag t{tag, 5, 1, {}};
    Le32(t.value, numerator);
    Le32(t.value, denominator);
    return t;
}

TiffTag TiffShort(uint16_t tag, uint16_t value)
{
    TiffTag t{tag, 3, 1, {}};
    Le16(t.value, value);
    return t;
}

TiffTag TiffBytes(uint16_t tag, const Bytes& bytes)
{
    return TiffTag{tag, 7, static_cast<uint32_t>(bytes.size()), bytes};
}

Bytes MakeTiff(uint32_t width, uint32_t height, uint16_t samples, uint16_t photometric, const Bytes& pixels,
               bool extraAlpha, std::vector<TiffTag> tags, uint16_t bitsPerSample)
{
    auto longTag = [](uint16_t tag, uint32_t v) {
        TiffTag t{tag, 4, 1, {}};
        Le32(t.value, v);
        return t;
    };
    // BitsPerSample holds one short per sample, so three samples take 6 bytes and no longer fit
    // inside the directory entry.
    TiffTag bits{258, 3, samples, {}};
    for (uint16_t i = 0; i < samples; ++i)
        Le16(bits.value, bitsPerSample);
    // The pixels come straight after the 8-byte header and before the directory, so their offset
    // does not depend on how many tags there are.
    const uint32_t pixelOffset = 8;
    tags.push_back(longTag(256, width));
    tags.push_back(longTag(257, height));
    tags.push_back(bits);
    tags.push_back(TiffShort(259, 1));
    tags.push_back(TiffShort(262, photometric));
    tags.push_back(longTag(273, pixelOffset));
    tags.push_back(TiffShort(277, samples));
    tags.push_back(longTag(278, height));
    tags.push_back(longTag(279, static_cast<uint32_t>(pixels.size())));
    tags.push_back(TiffShort(284, 1));
    if (extraAlpha)
        tags.push_back(TiffShort(338, 2));
    // TIFF wants directory entries in ascending tag order, and the caller's tags came in ahead of
    // the standard ones. A tag given twice stays twice.
    std::sort(tags.begin(), tags.end(), [](const TiffTag& a, const TiffTag& b) { return a.tag < b.tag; });

    Bytes out = {'I', 'I'};
    Le16(out, 42);
    // The directory must start on an even offset: 9 pixel bytes give 8 + 9 + 1 = 18, and the same
    // pad byte is appended below.
    const uint32_t ifdOffset = static_cast<uint32_t>(pixelOffset + pixels.size() + (pixels.size() & 1));
    Le32(out, ifdOffset);
    Append(out, pixels);
    if (pixels.size() & 1)
        out.push_back(0);
    // A 2-byte entry count, 12 bytes per entry and the 4-byte offset of the next directory; 11
    // tags take 138 bytes. Values too long for their entry start right after this.
    const uint32_t ifdBytes = static_cast<uint32_t>(2 + 12 * tags.size() + 4);
    Bytes outside;
    Le16(out, static_cast<uint32_t>(tags.size()));
    for (const TiffTag& t : tags) {
        Le16(out, t.tag);
        Le16(out, t.type);
        Le32(out, t.count);
        Bytes value = t.value;
        // A value shorter than its type and count call for is filled with zeros; a longer one is
        // left as it is.
        value.resize(std::max<std::size_t>(value.size(), TypeSize(t.type) * t.count), 0);
        // Up to four bytes sit in the entry itself, at its low end; anything longer is replaced by
        // its offset in the file.
        if (value.size() <= 4) {
            value.resize(4, 0);
            Append(out, value);
        } else {
            // Taken before the value is appended, so it points at the value's first byte.
            Le32(out, ifdOffset + ifdBytes + static_cast<uint32_t>(outside.size()));
            Append(outside, value);
            if (outside.size() & 1)
                outside.push_back(0);
        }
    }
    // Offset 0 for the next directory ends the chain: the file holds one image.
    Le32(out, 0);
    Append(out, outside);
    return out;
}

Bytes MakeTiffOfPieces(const TiffLayout& layout)
{
    const bool tiled = layout.tileWidth > 0;
    Bytes data;
    std::vector<uint32_t> offsets, counts;
    for (const Bytes& piece : layout.pieces) {
        // Counted from the start of the file, hence the 8 header bytes. Pieces of 5 and 4 bytes
        // get offsets 8 and 14 but counts 5 and 4, as the pad byte is not part of the piece.
        offsets.push_back(static_cast<uint32_t>(8 + data.size()));
        counts.push_back(static_cast<uint32_t>(piece.size()));
        Append(data, piece);
        if (data.size() & 1)
            data.push_back(0);
    }
    const auto shorts = [](uint16_t tag, const std::vector<uint16_t>& values) {
        TiffTag t{tag, 3, static_cast<uint32_t>(values.size()), {}};
        for (uint16_t v : values)
            Le16(t.value, v);
        return t;
    };
    const auto longs = [](uint16_t tag, const std::vector<uint32_t>& values) {
        TiffTag t{tag, 4, static_cast<uint32_t>(values.size()), {}};
        for (uint32_t v : values)
            Le32(t.value, v);
        return t;
    };
    std::vector<TiffTag> tags = {
        longs(256, {layout.width}),
        longs(257, {layout.height}),
        shorts(258, std::vector<uint16_t>(layout.samples, layout.bits)),
        TiffShort(259, 1),
        TiffShort(262, layout.photometric),
        TiffShort(277, layout.samples),
        TiffShort(284, layout.planar),
    };
    // Tiles and strips use different tags for the same facts; rowsPerPiece is the tile height in
    // one case and the rows per strip in the other.
    if (tiled) {
        tags.push_back(longs(322, {layout.tileWidth}));
        tags.push_back(longs(323, {layout.rowsPerPiece}));
        tags.push_back(longs(324, offsets));
        tags.push_back(longs(325, counts));
    } else {
        tags.push_back(longs(273, offsets));
        tags.push_back(longs(278, {layout.rowsPerPiece}));
        tags.push_back(longs(279, counts));
    }
    if (!layout.extra.empty())
        tags.push_back(shorts(338, layout.extra));
    std::sort(tags.begin(), tags.end(), [](const TiffTag& a, const TiffTag& b) { return a.tag < b.tag; });

    Bytes out = {'I', 'I'};
    Le16(out, 42);
    // The pieces were padded to an even total above, so the directory needs no padding of its own.
    const uint32_t ifdOffset = static_cast<uint32_t>(8 + data.size());
    Le32(out, ifdOffset);
    Append(out, data);
    const uint32_t ifdBytes = static_cast<uint32_t>(2 + 12 * tags.size() + 4);
    Bytes outside;
    Le16(out, static_cast<uint32_t>(tags.size()));
    for (const TiffTag& t : tags) {
        Le16(out, t.tag);
        Le16(out, t.type);
        Le32(out, t.count);
        Bytes value = t.value;
        // A single piece keeps its offset inside the entry, while two need 8 bytes and go outside.
        // The tags here are shorts and longs, so outside values have an even size and need no
        // padding.
        if (value.size() <= 4) {
            value.resize(4, 0);
            Append(out, value);
        } else {
            Le32(out, ifdOffset + ifdBytes + static_cast<uint32_t>(outside.size()));
            Append(outside, value);
        }
    }
    Le32(out, 0);
    Append(out, outside);
    return out;
}

Bytes AlphaNamesResource(const std::vector<std::string>& names)
{
    Bytes data;
    for (const std::string& name : names) {
        // Each name is stored behind one length byte, so a name may have at most 255 bytes.
        data.push_back(static_cast<uint8_t>(name.size()));
        data.insert(data.end(), name.begin(), name.end());
    }
    Bytes out = {'8', 'B', 'I', 'M'};
    Be16(out, 0x03EE);
    out.push_back(0); // empty resource name, padded to two bytes
    out.push_back(0);
    // The stored size leaves out the pad byte: the names "ab" and "c" give 3 + 2 = 5, followed by
    // one zero to keep the block even.
    Be32(out, static_cast<uint32_t>(data.size()));
    Append(out, data);
    if (data.size() & 1)
        out.push_back(0);
    return out;
}

Bytes MakePsd(uint32_t width, uint32_t height, const Bytes& planes, const Bytes& resources)
{
    Bytes out = {'8', 'B', 'P', 'S'};
    Be16(out, 1);
    // Six reserved bytes, which the format wants to be zero.
    out.resize(out.size() + 6, 0);
    Be16(out, 4); // channels
    Be32(out, height);
    Be32(out, width);
    Be16(out, 8); // depth
    Be16(out, 3); // RGB
    Be32(out, 0); // colour mode data
    // Written even when there are no resources, since a reader finds the next section by this
    // length.
    Be32(out, static_cast<uint32_t>(resources.size()));
    Append(out, resources);
    Be32(out, 0); // layers and masks
    Be16(out, 0); // raw image data
    Append(out, planes);
    return out;
}

Bytes EncodeJpeg(int width, int height, const Bytes& bgr)
{
    // The matrix only wraps the caller's bytes, without a copy; the encoder reads them, so the
    // const_cast changes nothing. They must be width * height * 3 bytes with no row padding.
    cv::Mat image(height, width, CV_8UC3, const_cast<uint8_t*>(bgr.data()));
    Bytes out;
    cv::imencode(".jpg", image, out, {cv::IMWRITE_JPEG_QUALITY, 100});
    return out;
}

Bytes ExifSegment(uint32_t numerator, uint32_t denominator, uint16_t orientation)
{
    const uint32_t entries = orientation ? 3 : 2;
    Bytes tiff = {'I', 'I'};
    Le16(tiff, 42);
    Le32(tiff, 8);
    Le16(tiff, entries);
    // Where the two rationals start, counted from the TIFF header and not from the JPEG file: 38
    // with two entries, 50 with three.
    const uint32_t values = 8 + 2 + 12 * entries + 4;
    // Tag 274 is lower than 282 and 283, so writing it first keeps the entries in order.
    if (orientation) {
        Le16(tiff, 274);
        Le16(tiff, 3);
        Le32(tiff, 1);
        Le16(tiff, orientation);
        // The orientation fills two of the entry's four value bytes; these zeros fill the rest.
        Le16(tiff, 0);
    }
    for (uint32_t i = 0; i < 2; ++i) {
        Le16(tiff, 282 + i);
        Le16(tiff, 5);
        Le32(tiff, 1);
        Le32(tiff, values + 8 * i);
    }
    Le32(tiff, 0);
    for (int i = 0; i < 2; ++i) {
        Le32(tiff, numerator);
        Le32(tiff, denominator);
    }
    Bytes out = {0xFF, 0xE1};
    // A JPEG segment length counts its own two bytes, the 6-byte identifier and the body, but not
    // the marker. With an orientation the body has 66 bytes, so 74 is stored.
    Be16(out, static_cast<uint32_t>(2 + 6 + tiff.size()));
    const char exif[6] = {'E', 'x', 'i', 'f', 0, 0};
    out.insert(out.end(), exif, exif + 6);
    Append(out, tiff);
    return out;
}

Bytes IccSegment(const Bytes& profile)
{
    const char marker[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    Bytes out = {0xFF, 0xE2};
    // The length field holds at most 65535, and 16 bytes go to the length, identifier and
    // numbering, which leaves 65519 for the profile.
    Be16(out, static_cast<uint32_t>(2 + 12 + 2 + profile.size()));
    out.insert(out.end(), marker, marker + 12);
    out.push_back(1); // this segment
    out.push_back(1); // of one
    Append(out, profile);
    return out;
}

std::vector<Bytes> IccSegments(const Bytes& profile)
{
    constexpr std::size_t kPerSegment = 65519;
    // Rounds up: 65520 bytes make two segments, of 65519 bytes and 1 byte, and an empty profile
    // makes none.
    const std::size_t count = (profile.size() + kPerSegment - 1) / kPerSegment;
    std::vector<Bytes> segments;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * kPerSegment;
        const std::size_t end = std::min(profile.size(), begin + kPerSegment);
        Bytes segment = IccSegment(Bytes(profile.begin() + static_cast<long>(begin), profile.begin() + static_cast<long>(end)));
        // Overwrites the "1 of 1" that IccSegment put after the marker, length and identifier.
        // Numbering starts at 1, and one byte for each number allows at most 255 segments.
        segment[2 + 2 + 12] = static_cast<uint8_t>(i + 1);
        segment[2 + 2 + 12 + 1] = static_cast<uint8_t>(count);
        segments.push_back(std::move(segment));
    }
    return segments;
}

Bytes InsertSegments(const Bytes& jpeg, const std::vector<Bytes>& segments)
{
    // The start marker is two bytes and must stay first in the file, so jpeg needs at least those
    // two.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (const Bytes& s : segments)
        Append(out, s);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

Bytes EncodePngWithProfile(int width, int height, const Bytes& bgr, const Bytes& profile)
{
    cv::Mat image(height, width, CV_8UC3, const_cast<uint8_t*>(bgr.data()));
    Bytes png;
    cv::imencode(".png", image, png);
    if (profile.empty())
        return png;
    // The chunk type, the profile name "test" with its terminating zero, and compression method 0,
    // which is deflate.
    Bytes chunk = {'i', 'C', 'C', 'P', 't', 'e', 's', 't', 0, 0};
    uLongf packedSize = compressBound(static_cast<uLong>(profile.size()));
    Bytes packed(packedSize);
    compress(packed.data(), &packedSize, profile.data(), static_cast<uLong>(profile.size()));
    // The buffer was sized for the worst case; compress has set packedSize to the bytes really
    // used, so the tail is cut off.
    packed.resize(packedSize);
    Append(chunk, packed);
    // The header chunk takes 25 bytes: length 4, type 4, data 13 and checksum 4. The profile has
    // to come before the image data, so it goes in right here.
    Bytes out(png.begin(), png.begin() + 8 + 25); // signature, IHDR
    // A PNG length counts the data only, so the four type bytes are taken off; the checksum below
    // covers both type and data.
    Be32(out, static_cast<uint32_t>(chunk.size() - 4));
    Append(out, chunk);
    Be32(out, static_cast<uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
    out.insert(out.end(), png.begin() + 8 + 25, png.end());
    return out;
}

namespace {

// Frames one chunk: the length is that of the body alone, while the checksum runs over type and
// body together. An empty body, as for IEND, is fine.
void PngChunk(Bytes& out, const char* type, const Bytes& body)
{
    Be32(out, static_cast<uint32_t>(body.size()));
    Bytes typed(type, type + 4);
    Append(typed, body);
    Append(out, typed);
    Be32(out, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// Gives a zlib stream with its header and checksum, the form PNG uses for both iCCP and IDAT.
Bytes Deflated(const Bytes& bytes)
{
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes packed(size);
    compress(packed.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()));
    packed.resize(size);
    return packed;
}

} // namespace

Bytes MakePngOfSamples(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType, const Bytes& rows,
                       const Bytes& profile)
{
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    Be32(header, width);
    Be32(header, height);
    // After depth and colour type come compression, filter and interlace methods, 0 each: deflate,
    // the standard filters, no interlacing.
    header.insert(header.end(), {bitDepth, colourType, 0, 0, 0});
    PngChunk(out, "IHDR", header);
    if (!profile.empty()) {
        Bytes body = {'t', 'e', 's', 't', 0, 0};
        Append(body, Deflated(profile));
        PngChunk(out, "iCCP", body);
    }
    // The row length comes from the data, not from width and depth, so rows must hold height rows
    // of equal size; the test for 0 avoids a division by zero.
    const std::size_t rowBytes = height == 0 ? 0 : rows.size() / height;
    Bytes filtered;
    for (uint32_t y = 0; y < height; ++y) {
        // Each row starts with its filter type, and 0 means unfiltered. Two 16-bit RGB pixels thus
        // take 1 + 12 = 13 bytes.
        filtered.push_back(0);
        filtered.insert(filtered.end(), rows.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                        rows.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
    }
    PngChunk(out, "IDAT", Deflated(filtered));
    PngChunk(out, "IEND", {});
    return out;
}

Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty result, just as an empty file does.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // False when opening failed as well, because the write then leaves the stream in its failed
    // state.
    return static_cast<bool>(out);
}
