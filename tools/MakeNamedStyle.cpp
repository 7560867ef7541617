// Writes a one-triangle style package whose mesh record, section table and section texture
// carry the names given, for tests that show where such names lead. The texture has no
// block of its own in the package, so only its name can find its image.
//
// usage: MakeNamedStyle OUTPUT_FILE TABLE_NAME SECTION_TABLE_NAME TEXTURE_NAME
#include "QzmPackageWriter.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: MakeNamedStyle OUTPUT_FILE TABLE_NAME SECTION_TABLE_NAME TEXTURE_NAME\n");
        return 2;
    }
    qzm::Section section;
    section.vertices = {{{-40, -80, 0}, {0, 0, -1}, {0, 0}}, {{40, -80, 0}, {0, 0, -1}, {1, 0}}, {{0, -10, 0}, {0, 0, -1}, {0.5f, 1}}};
    section.indices = {0, 1, 2};
    section.flags = 0x20;
    section.materialTableName = argv[3];
    section.colourTexture = argv[4];
    qzm::Mesh mesh;
    mesh.name = "Named";
    mesh.recordTableName = argv[2];
    mesh.sections = {section};
    qzm::Package package;
    package.version = 11;
    package.meshes = {mesh};

    const qzm::Bytes packed = qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeNamedStyle", argv[1], packed) ? 0 : 1;
}
