// Writes a style package of COLUMNS x ROWS square tiles facing the default camera, each with
// a texture of its own: a SIDE x SIDE PNG of one saturated colour, which packs into almost
// nothing. HOLDERS more meshes carry textures of the same size that no frame draws: the first
// half in hidden sections, the rest far outside the view. Tile textures come last by name.
//
// usage: MakeTextureGridStyle OUTPUT_FILE SIDE COLUMNS ROWS [HOLDERS]
#include "QzmPackageWriter.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr uint32_t kHiddenSection = 0x10000;
// The camera of the default environment sees about this far from the centre at z = 0.
constexpr float kGridHalfWidth = 90.0f;
constexpr float kGridHalfHeight = 64.0f;
constexpr float kFarAway = 5000.0f;

// Row 0 holds the colour; every later row repeats the one above (filter "up"), all zeros.
qzm::Bytes SolidPng(int side, unsigned char r, unsigned char g, unsigned char b)
{
    const std::size_t rowBytes = static_cast<std::size_t>(side) * 3 + 1;
    qzm::Bytes raw(rowBytes * static_cast<std::size_t>(side), 0);
    for (int x = 0; x < side; ++x) {
        raw[1 + 3 * static_cast<std::size_t>(x)] = r;
        raw[2 + 3 * static_cast<std::size_t>(x)] = g;
        raw[3 + 3 * static_cast<std::size_t>(x)] = b;
    }
    for (int y = 1; y < side; ++y)
        raw[rowBytes * static_cast<std::size_t>(y)] = 2;
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    qzm::Bytes packed(size);
    if (compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return {};
    packed.resize(size);
    qzm::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    qzm::Bytes header;
    qzm::AppendBigEndian32(header, static_cast<uint32_t>(side));
    qzm::AppendBigEndian32(header, static_cast<uint32_t>(side));
    header.insert(header.end(), {8, 2, 0, 0, 0});
    qzm::AppendPngChunk(png, "IHDR", header);
    qzm::AppendPngChunk(png, "IDAT", packed);
    qzm::AppendPngChunk(png, "IEND", {});
    return png;
}

qzm::Mesh Tile(const std::string& name, const std::string& texture, float x0, float y0, float x1, float y1,
               uint32_t flags)
{
    qzm::Section section;
    section.colourTexture = texture;
    section.flags = flags;
    section.vertices = {{{x0, y0, 0}, {0, 0, -1}, {0, 0}},
                        {{x1, y0, 0}, {0, 0, -1}, {1, 0}},
                        {{x1, y1, 0}, {0, 0, -1}, {1, 1}},
                        {{x0, y1, 0}, {0, 0, -1}, {0, 1}}};
    // Both windings, so that the tile shows whichever way faces are culled.
    section.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
    qzm::Mesh mesh;
    mesh.name = name;
    mesh.table.name = name;
    qzm::Entry& grey = mesh.table.entries[0];
    grey.name = "Grey";
    // Untextured, a tile is a light grey; textured, it has its texture's colour.
    for (float* colour : {grey.diffuse, grey.ambient})
        colour[0] = colour[1] = colour[2] = 0.9f;
    mesh.sections = {section};
    return mesh;
}

} // namespace

int main(int argc, char** argv)
{
    const int side = argc >= 5 ? std::atoi(argv[2]) : 0;
    const int columns = argc >= 5 ? std::atoi(argv[3]) : 0;
    const int rows = argc >= 5 ? std::atoi(argv[4]) : 0;
    const int holders = argc == 6 ? std::atoi(argv[5]) : 0;
    if (argc < 5 || argc > 6 || side < 1 || side > 32768 || columns < 1 || rows < 1 || columns * rows > 400 ||
        holders < 0 || holders > 100) {
        std::fprintf(stderr, "usage: MakeTextureGridStyle OUTPUT_FILE SIDE COLUMNS ROWS [HOLDERS]\n");
        return 2;
    }
    // Saturated colours, one channel well above the others.
    const unsigned char palette[6][3] = {{220, 40, 40}, {40, 200, 40}, {40, 60, 220},
                                         {220, 200, 30}, {30, 200, 210}, {200, 40, 200}};
    qzm::Package package;
    int made = 0;
    const auto texture = [&](const std::string& name) {
        const unsigned char* c = palette[made++ % 6];
        package.textures.push_back({name, 1, 0, 1, 0, SolidPng(side, c[0], c[1], c[2])});
        return !package.textures.back().image.empty();
    };
    for (int i = 0; i < holders; ++i) {
        const bool hidden = i < (holders + 1) / 2;
        const std::string name = (hidden ? "a-hidden-" : "b-away-") + std::to_string(i) + ".png";
        if (!texture(name))
            return 1;
        const float x = hidden ? 0.0f : kFarAway + 100.0f * static_cast<float>(i);
        package.meshes.push_back(Tile("Holder" + std::to_string(i), name, x - 10, -10, x + 10, 10,
                                      hidden ? kHiddenSection : 0));
    }
    const float cellWidth = 2 * kGridHalfWidth / static_cast<float>(columns);
    const float cellHeight = 2 * kGridHalfHeight / static_cast<float>(rows);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const int index = row * columns + column;
            char name[32];
            std::snprintf(name, sizeof name, "tile-%03d.png", index);
            if (!texture(name))
                return 1;
            const float x0 = -kGridHalfWidth + cellWidth * (static_cast<float>(column) + 0.1f);
            const float y0 = -kGridHalfHeight + cellHeight * (static_cast<float>(row) + 0.1f);
            package.meshes.push_back(
                Tile("Tile" + std::to_string(index), name, x0, y0, x0 + 0.8f * cellWidth, y0 + 0.8f * cellHeight, 0));
        }
    }
    const qzm::Bytes packed = qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeTextureGridStyle", argv[1], packed) ? 0 : 1;
}
