// Writes a style package holding one square in the z = 0 plane, centred on the origin and
// drawn from both sides, whose material carries a colour texture on channel 0 and a flat
// normal map on channel 1. The normal map's record asks for sRGB, as packages may, so that
// the first bind reloads it as linear data.
//
// usage: MakeNormalMapStyle OUTPUT_FILE HALF_SIDE
#include "QzmPackageWriter.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const float half = argc >= 3 ? static_cast<float>(std::atof(argv[2])) : 0.0f;
    if (argc != 3 || !(half > 0.0f)) {
        std::fprintf(stderr, "usage: MakeNormalMapStyle OUTPUT_FILE HALF_SIDE\n");
        return 2;
    }
    qzm::Section section;
    section.vertices = {{{-half, -half, 0}, {0, 0, -1}, {0, 0}},
                        {{half, -half, 0}, {0, 0, -1}, {1, 0}},
                        {{half, half, 0}, {0, 0, -1}, {1, 1}},
                        {{-half, half, 0}, {0, 0, -1}, {0, 1}}};
    // Both windings, so that the square shows whichever way faces are culled.
    section.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
    section.colourTexture = "Colour.bmp";
    // Type 0: channel 1 is a texture of its own, not the colour's mask.
    section.maskTexture = "Normal.bmp";
    qzm::Mesh mesh;
    mesh.name = "NormalMapped";
    mesh.table.name = "NormalMapped";
    mesh.table.entries[0].name = "White";
    mesh.sections = {section};

    qzm::Package package;
    package.meshes = {mesh};
    // Orange: red high, blue low, far from black and from the white background.
    package.textures = {{"Colour.bmp", 1, 0, 1, 0, qzm::SolidBmp(4, 4, {30, 120, 230, 255})},
                        {"Normal.bmp", 1, 0, 1, 0, qzm::SolidBmp(4, 4, {255, 128, 128, 255})}};
    const qzm::Bytes packed = qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeNormalMapStyle", argv[1], packed) ? 0 : 1;
}
