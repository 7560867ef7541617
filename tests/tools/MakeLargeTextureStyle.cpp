// Writes a style package whose one mesh uses one large PNG texture: a few megabytes of file
// that take seconds to decode, for display tests that act while the texture loads.
//
// usage: MakeLargeTextureStyle OUTPUT_FILE SIDE_PIXELS
#include "QzmPackageWriter.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// An 8-bit RGB PNG, rows unfiltered, of a pattern that changes along both axes and repeats
// every 256 pixels, so that it packs small.
qzm::Bytes Png(int side)
{
    qzm::Bytes raw;
    raw.reserve(static_cast<std::size_t>(side) * (static_cast<std::size_t>(side) * 3 + 1));
    for (int y = 0; y < side; ++y) {
        raw.push_back(0);
        for (int x = 0; x < side; ++x) {
            raw.push_back(static_cast<unsigned char>(x * 7 + y));
            raw.push_back(static_cast<unsigned char>(y * 3 + x));
            raw.push_back(static_cast<unsigned char>(x ^ y));
        }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    qzm::Bytes packed(size);
    if (compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        return {};
    packed.resize(size);

    qzm::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    qzm::Bytes header;
    qzm::AppendBigEndian32(header, static_cast<uint32_t>(side));
    qzm::AppendBigEndian32(header, static_cast<uint32_t>(side));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter choice, no interlace
    qzm::AppendPngChunk(png, "IHDR", header);
    qzm::AppendPngChunk(png, "IDAT", packed);
    qzm::AppendPngChunk(png, "IEND", {});
    return png;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: MakeLargeTextureStyle OUTPUT_FILE SIDE_PIXELS\n");
        return 2;
    }
    const int side = std::atoi(argv[2]);
    if (side < 1 || side > 16384) {
        std::fprintf(stderr, "MakeLargeTextureStyle: the side must be 1 to 16384\n");
        return 2;
    }
    qzm::Mesh mesh;
    mesh.name = "LargeTextureMesh";
    qzm::Section section;
    section.colourTexture = "Large.png";
    section.vertices = {{{-50, -50, 0}, {0, 0, -1}, {0, 0}}, {{50, -50, 0}, {0, 0, -1}, {1, 0}},
                        {{0, 50, 0}, {0, 0, -1}, {0.5f, 1}}};
    section.indices = {0, 1, 2};
    mesh.sections = {section};

    const qzm::Bytes png = Png(side);
    qzm::Package package;
    package.meshes = {mesh};
    // Linear colour: the load also converts every pixel into the working profile.
    package.textures = {{"Large.png", 0, 0, 1, 0, png}};
    const qzm::Bytes packed = png.empty() ? qzm::Bytes() : qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeLargeTextureStyle", argv[1], packed) ? 0 : 1;
}
