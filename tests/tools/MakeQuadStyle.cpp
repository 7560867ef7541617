// Writes a style package holding one blue square in the z = 0 plane, centred on the origin,
// drawn from both sides, for tests that look at where the camera frames a style.
//
// usage: MakeQuadStyle OUTPUT_FILE HALF_SIDE
#include "QzmPackageWriter.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const float half = argc == 3 ? static_cast<float>(std::atof(argv[2])) : 0.0f;
    if (argc != 3 || !(half > 0.0f)) {
        std::fprintf(stderr, "usage: MakeQuadStyle OUTPUT_FILE HALF_SIDE\n");
        return 2;
    }
    qzm::Section section;
    section.vertices = {{{-half, -half, 0}, {0, 0, -1}, {0, 0}},
                        {{half, -half, 0}, {0, 0, -1}, {1, 0}},
                        {{half, half, 0}, {0, 0, -1}, {1, 1}},
                        {{-half, half, 0}, {0, 0, -1}, {0, 1}}};
    // Both windings, so that the square shows whichever way faces are culled.
    section.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
    qzm::Mesh mesh;
    mesh.name = "Quad";
    mesh.table.name = "Quad";
    qzm::Entry& blue = mesh.table.entries[0];
    blue.name = "Blue";
    for (float* colour : {blue.diffuse, blue.ambient}) {
        colour[0] = 0.1f;
        colour[1] = 0.1f;
        colour[2] = 0.8f;
    }
    mesh.sections = {section};
    qzm::Package package;
    package.meshes = {mesh};
    const qzm::Bytes packed = qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeQuadStyle", argv[1], packed) ? 0 : 1;
}
