// Writes a style package holding one blue square in the z = 0 plane, centred on the origin,
// drawn from both sides, for tests that look at where the camera frames a style. With
// TILES_PER_SIDE the square is cut into that many rows and columns of meshes of their own,
// for a package with many meshes to read.
//
// usage: MakeQuadStyle OUTPUT_FILE HALF_SIDE [TILES_PER_SIDE]
#include "QzmPackageWriter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

qzm::Mesh Tile(const std::string& name, float x0, float y0, float x1, float y1)
{
    qzm::Section section;
    section.vertices = {{{x0, y0, 0}, {0, 0, -1}, {0, 0}},
                        {{x1, y0, 0}, {0, 0, -1}, {1, 0}},
                        {{x1, y1, 0}, {0, 0, -1}, {1, 1}},
                        {{x0, y1, 0}, {0, 0, -1}, {0, 1}}};
    // Both windings, so that the square shows whichever way faces are culled.
    section.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
    qzm::Mesh mesh;
    mesh.name = name;
    mesh.table.name = "Quad";
    qzm::Entry& blue = mesh.table.entries[0];
    blue.name = "Blue";
    for (float* colour : {blue.diffuse, blue.ambient}) {
        colour[0] = 0.1f;
        colour[1] = 0.1f;
        colour[2] = 0.8f;
    }
    mesh.sections = {section};
    return mesh;
}

} // namespace

int main(int argc, char** argv)
{
    const float half = argc >= 3 ? static_cast<float>(std::atof(argv[2])) : 0.0f;
    const int tiles = argc == 4 ? std::atoi(argv[3]) : 1;
    if (argc < 3 || argc > 4 || !(half > 0.0f) || tiles < 1 || tiles > 2000) {
        std::fprintf(stderr, "usage: MakeQuadStyle OUTPUT_FILE HALF_SIDE [TILES_PER_SIDE]\n");
        return 2;
    }
    qzm::Package package;
    if (tiles == 1) {
        package.meshes = {Tile("Quad", -half, -half, half, half)};
    } else {
        const float step = 2.0f * half / static_cast<float>(tiles);
        for (int row = 0; row < tiles; ++row) {
            for (int column = 0; column < tiles; ++column) {
                const float x0 = -half + step * static_cast<float>(column);
                const float y0 = -half + step * static_cast<float>(row);
                package.meshes.push_back(Tile("Quad" + std::to_string(row * tiles + column), x0, y0, x0 + step, y0 + step));
            }
        }
    }
    const qzm::Bytes packed = qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeQuadStyle", argv[1], packed) ? 0 : 1;
}
