// Writes a style package of many one-pixel textures, each on its own triangle: the viewer then
// decodes thousands of small files at once on its worker threads, which brings out state the
// decodes share. The textures take the formats given in turn, so that several of the image
// library's readers run side by side.
//
// usage: MakeManyTextureStyle OUTPUT_FILE COUNT [FORMATS]
//   FORMATS: a comma-separated list of png, bmp (24 bits), bmp32, tga, tif; all of them
//   when not given.
#include "QzmPackageWriter.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

qzm::Bytes Png(qzm::Bgra c)
{
    const qzm::Bytes raw = {0, c.r, c.g, c.b};
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    qzm::Bytes packed(size);
    if (compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return {};
    packed.resize(size);
    qzm::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    qzm::Bytes header;
    qzm::AppendBigEndian32(header, 1);
    qzm::AppendBigEndian32(header, 1);
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter choice, no interlace
    qzm::AppendPngChunk(png, "IHDR", header);
    qzm::AppendPngChunk(png, "IDAT", packed);
    qzm::AppendPngChunk(png, "IEND", {});
    return png;
}

qzm::Bytes Bmp24(qzm::Bgra c)
{
    qzm::Writer w;
    // One pixel of three bytes, its row padded to four.
    w.Byte('B').Byte('M').UInt32(14 + 40 + 4).UInt32(0).UInt32(14 + 40);
    w.UInt32(40).Int32(1).Int32(1).UInt16(1).UInt16(24).UInt32(0).UInt32(4);
    w.Int32(2835).Int32(2835).UInt32(0).UInt32(0);
    w.Byte(c.b).Byte(c.g).Byte(c.r).Byte(0);
    return w.Data();
}

qzm::Bytes Tga(qzm::Bgra c)
{
    qzm::Writer w;
    // No id, no colour map, uncompressed true colour, origin at the bottom left, 24 bits.
    w.Byte(0).Byte(0).Byte(2).UInt16(0).UInt16(0).Byte(0).UInt16(0).UInt16(0).UInt16(1).UInt16(1);
    w.Byte(24).Byte(0);
    w.Byte(c.b).Byte(c.g).Byte(c.r);
    return w.Data();
}

void TiffEntry(qzm::Writer& w, uint16_t tag, uint16_t type, uint32_t value)
{
    constexpr uint16_t kShort = 3;
    w.UInt16(tag).UInt16(type).UInt32(1);
    if (type == kShort)
        w.UInt16(static_cast<uint16_t>(value)).UInt16(0);
    else
        w.UInt32(value);
}

qzm::Bytes Tiff(qzm::Bgra c)
{
    constexpr uint16_t kShort = 3;
    constexpr uint16_t kLong = 4;
    qzm::Writer w;
    w.Byte('I').Byte('I').UInt16(42).UInt32(8 + 4); // the directory follows the pixel
    w.Byte(c.r).Byte(c.g).Byte(c.b).Byte(0);        // the pad keeps the directory on a word
    w.UInt16(9);
    TiffEntry(w, 256, kLong, 1);  // width
    TiffEntry(w, 257, kLong, 1);  // height
    TiffEntry(w, 258, kShort, 8); // bits per sample
    TiffEntry(w, 259, kShort, 1); // no compression
    TiffEntry(w, 262, kShort, 2); // RGB
    TiffEntry(w, 273, kLong, 8);  // strip offset
    TiffEntry(w, 277, kShort, 3); // samples per pixel
    TiffEntry(w, 278, kLong, 1);  // rows per strip
    TiffEntry(w, 279, kLong, 3);  // strip bytes
    w.UInt32(0);
    return w.Data();
}

struct Format {
    const char* name;
    const char* extension;
    qzm::Bytes (*make)(qzm::Bgra);
};

qzm::Bytes Bmp32(qzm::Bgra c)
{
    return qzm::SolidBmp(1, 1, c);
}

const Format kFormats[] = {
    {"png", ".png", Png}, {"bmp", ".bmp", Bmp24}, {"bmp32", ".bmp", Bmp32}, {"tga", ".tga", Tga}, {"tif", ".tif", Tiff},
};

bool ParseFormats(const std::string& list, std::vector<const Format*>& formats)
{
    std::stringstream in(list);
    std::string word;
    while (std::getline(in, word, ',')) {
        const Format* found = nullptr;
        for (const Format& f : kFormats)
            if (word == f.name)
                found = &f;
        if (!found)
            return false;
        formats.push_back(found);
    }
    return !formats.empty();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: MakeManyTextureStyle OUTPUT_FILE COUNT [FORMATS]\n");
        return 2;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    if (count < 1 || count > 200000) {
        std::fprintf(stderr, "MakeManyTextureStyle: the count must be 1 to 200000\n");
        return 2;
    }
    std::vector<const Format*> formats;
    if (argc == 4) {
        if (!ParseFormats(argv[3], formats)) {
            std::fprintf(stderr, "MakeManyTextureStyle: formats are png, bmp, bmp32, tga, tif\n");
            return 2;
        }
    } else {
        for (const Format& f : kFormats)
            formats.push_back(&f);
    }

    qzm::Package package;
    qzm::Mesh mesh;
    mesh.name = "ManyTextureMesh";
    // A square grid of small triangles, one texture each.
    int side = 1;
    while (static_cast<long>(side) * side < count)
        ++side;
    const float cell = 100.0f / static_cast<float>(side);
    for (long i = 0; i < count; ++i) {
        const Format& format = *formats[static_cast<std::size_t>(i) % formats.size()];
        char name[32];
        std::snprintf(name, sizeof name, "T%06ld%s", i, format.extension);
        const qzm::Bgra colour{static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i * 11), static_cast<uint8_t>(i * 5),
                               255};
        const qzm::Bytes image = format.make(colour);
        if (image.empty())
            return 1;
        package.textures.push_back({name, 1, 0, 1, 0, image});

        const float x = -50.0f + cell * static_cast<float>(i % side);
        const float y = -50.0f + cell * static_cast<float>(i / side);
        qzm::Section section;
        section.colourTexture = name;
        section.id = static_cast<int32_t>(i);
        section.vertices = {{{x, y, 0}, {0, 0, -1}, {0, 0}},
                            {{x + cell, y, 0}, {0, 0, -1}, {1, 0}},
                            {{x, y + cell, 0}, {0, 0, -1}, {0, 1}}};
        // Wound to face -z, as the normals say: the viewer's camera looks at the style from there.
        section.indices = {0, 2, 1};
        mesh.sections.push_back(section);
    }
    package.meshes = {mesh};
    const qzm::Bytes packed = qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeManyTextureStyle", argv[1], packed) ? 0 : 1;
}
