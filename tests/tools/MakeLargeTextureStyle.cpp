// Writes a style package whose one mesh uses one large PNG texture: a few megabytes of file
// that take seconds to decode, for display tests that act while the texture loads. Given a
// count of mask pairs, the mesh has that many sections instead, each a large colour texture
// with a large mask of its own, which the viewer combines on its worker threads.
//
// usage: MakeLargeTextureStyle OUTPUT_FILE SIDE_PIXELS [MASK_PAIRS]
#include "QzmPackageWriter.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// An 8-bit RGB PNG, rows unfiltered, of a pattern that changes along both axes and repeats
// every 256 pixels, so that it packs small.
qzm::Bytes Png(int side, int seed = 0)
{
    qzm::Bytes raw;
    raw.reserve(static_cast<std::size_t>(side) * (static_cast<std::size_t>(side) * 3 + 1));
    for (int y = 0; y < side; ++y) {
        raw.push_back(0);
        for (int x = 0; x < side; ++x) {
            raw.push_back(static_cast<unsigned char>(x * 7 + y + seed));
            raw.push_back(static_cast<unsigned char>(y * 3 + x + seed));
            raw.push_back(static_cast<unsigned char>((x ^ y) + seed));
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
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: MakeLargeTextureStyle OUTPUT_FILE SIDE_PIXELS [MASK_PAIRS]\n");
        return 2;
    }
    const int side = std::atoi(argv[2]);
    if (side < 1 || side > 16384) {
        std::fprintf(stderr, "MakeLargeTextureStyle: the side must be 1 to 16384\n");
        return 2;
    }
    const int pairs = argc == 4 ? std::atoi(argv[3]) : 0;
    if (argc == 4 && (pairs < 1 || pairs > 64)) {
        std::fprintf(stderr, "MakeLargeTextureStyle: the mask pairs must be 1 to 64\n");
        return 2;
    }
    qzm::Mesh mesh;
    mesh.name = "LargeTextureMesh";
    qzm::Section section;
    section.colourTexture = "Large.png";
    section.vertices = {{{-50, -50, 0}, {0, 0, -1}, {0, 0}}, {{50, -50, 0}, {0, 0, -1}, {1, 0}},
                        {{0, 50, 0}, {0, 0, -1}, {0.5f, 1}}};
    section.indices = {0, 1, 2};

    qzm::Package package;
    bool made = true;
    if (pairs == 0) {
        mesh.sections = {section};
        const qzm::Bytes png = Png(side);
        made = !png.empty();
        // Linear colour: the load also converts every pixel into the working profile.
        package.textures = {{"Large.png", 0, 0, 1, 0, png}};
    }
    for (int i = 0; i < pairs; ++i) {
        const std::string name = "Large" + std::to_string(i);
        // Type 2: channel 1 is the colour texture's mask. Each pair's pixels differ, so that
        // no two files are alike.
        section.colourTexture = name + ".png";
        section.maskTexture = name + "_mask.png";
        section.type = 2;
        section.id = i;
        mesh.sections.push_back(section);
        const qzm::Bytes colour = Png(side, 2 * i);
        const qzm::Bytes mask = Png(side, 2 * i + 1);
        made = made && !colour.empty() && !mask.empty();
        package.textures.push_back({section.colourTexture, 1, 0, 1, 0, colour});
        package.textures.push_back({section.maskTexture, 0, 0, 1, 0, mask});
    }
    package.meshes = {mesh};
    const qzm::Bytes packed = made ? qzm::Compress(package.Stream()) : qzm::Bytes();
    return qzm::WriteFile("MakeLargeTextureStyle", argv[1], packed) ? 0 : 1;
}
