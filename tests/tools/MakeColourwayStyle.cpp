// Writes one colourway of a style: a square in the z = 0 plane, centred on the origin, cut into
// a grid of tiles, each with a texture of its own named "t00.bmp", "t01.bmp" and so on, all of
// one solid colour. Two colourways differ only in the bytes of their textures, as a user's
// colourways of one style do.
//
// usage: MakeColourwayStyle OUTPUT_FILE TILES_PER_SIDE HALF_SIDE RRGGBB [TEXTURE_SIDE]
//   TEXTURE_SIDE: the textures' width and height in pixels, 8 unless given; larger ones
//   take the viewer longer to read.
#include "QzmPackageWriter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const bool counted = argc == 5 || argc == 6;
    const int side = counted ? std::atoi(argv[2]) : 0;
    const float half = counted ? static_cast<float>(std::atof(argv[3])) : 0.0f;
    char* end = nullptr;
    const unsigned long rgb = counted ? std::strtoul(argv[4], &end, 16) : 0;
    const int pixels = argc == 6 ? std::atoi(argv[5]) : 8;
    if (!counted || side < 1 || side > 10 || !(half > 0.0f) || !end || *end || std::string(argv[4]).size() != 6 ||
        pixels < 1 || pixels > 4096) {
        std::fprintf(stderr, "usage: MakeColourwayStyle OUTPUT_FILE TILES_PER_SIDE(1-10) HALF_SIDE RRGGBB "
                             "[TEXTURE_SIDE(1-4096)]\n");
        return 2;
    }
    const qzm::Bgra colour{static_cast<uint8_t>(rgb & 0xFF), static_cast<uint8_t>((rgb >> 8) & 0xFF),
                           static_cast<uint8_t>((rgb >> 16) & 0xFF), 255};
    qzm::Package package;
    qzm::Mesh mesh;
    mesh.name = "Colourway";
    const float step = 2.0f * half / static_cast<float>(side);
    for (int i = 0; i < side * side; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "t%02d.bmp", i);
        package.textures.push_back({name, 1, 0, 1, 0, qzm::SolidBmp(pixels, pixels, colour)});
        const float x0 = -half + step * static_cast<float>(i % side);
        const float y0 = -half + step * static_cast<float>(i / side);
        const float x1 = x0 + step, y1 = y0 + step;
        qzm::Section section;
        section.colourTexture = name;
        section.id = i;
        section.vertices = {{{x0, y0, 0}, {0, 0, -1}, {0, 0}},
                            {{x1, y0, 0}, {0, 0, -1}, {1, 0}},
                            {{x1, y1, 0}, {0, 0, -1}, {1, 1}},
                            {{x0, y1, 0}, {0, 0, -1}, {0, 1}}};
        // Both windings, so that the tile shows whichever way faces are culled.
        section.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
        mesh.sections.push_back(section);
    }
    package.meshes = {mesh};
    const qzm::Bytes packed = qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeColourwayStyle", argv[1], packed) ? 0 : 1;
}
