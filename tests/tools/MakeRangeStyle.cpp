// Writes a style package of one green panel, two triangles in one section, whose material
// range has the first triangle and count given, for display tests of ranges that do not fit
// the section.
//
// usage: MakeRangeStyle OUTPUT_FILE FIRST_TRIANGLE TRIANGLE_COUNT
#include "QzmPackageWriter.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: MakeRangeStyle OUTPUT_FILE FIRST_TRIANGLE TRIANGLE_COUNT\n");
        return 2;
    }
    qzm::Entry green;
    green.name = "Panel";
    for (float* colour : {green.diffuse, green.ambient}) {
        colour[0] = 0.05f;
        colour[1] = 0.85f;
        colour[2] = 0.05f;
    }
    qzm::Section section;
    // Where the sample's body hangs, so that the viewer's framing puts it in the middle.
    section.vertices = {{{-40, -100, 0}, {0, 0, -1}, {0, 0}},
                        {{40, -100, 0}, {0, 0, -1}, {1, 0}},
                        {{40, -20, 0}, {0, 0, -1}, {1, 1}},
                        {{-40, -20, 0}, {0, 0, -1}, {0, 1}}};
    section.indices = {0, 1, 2, 0, 2, 3};
    section.flags = 0x20; // two-sided
    section.firstTriangle = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));
    section.rangeTriangles = static_cast<int32_t>(std::strtol(argv[3], nullptr, 10));
    qzm::Mesh mesh;
    mesh.name = "Panel";
    mesh.table.name = "Panel";
    mesh.table.entries = {green};
    mesh.sections = {section};
    qzm::Package package;
    package.version = 11;
    package.meshes = {mesh};

    const qzm::Bytes packed = qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeRangeStyle", argv[1], packed) ? 0 : 1;
}
