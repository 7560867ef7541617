// Writes a small style package whose sections announce vertex arrays far larger than their
// vertices, and far larger than the bytes that follow them: a padding file at the end of the
// package compresses to almost nothing, so the file stays a few kilobytes.
//
// usage: MakeInflatedQzm OUTPUT_FILE
#include "QzmPackageWriter.h"

#include <cstdio>

namespace {
constexpr int kSections = 20;
constexpr int32_t kAnnouncedArraySize = 1000000;
constexpr std::size_t kPaddingBytes = 1200000;
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeInflatedQzm OUTPUT_FILE\n");
        return 2;
    }
    qzm::Mesh mesh;
    mesh.name = "Inflated";
    mesh.table.name = "Inflated";
    mesh.table.entries.resize(1);
    mesh.table.entries[0].name = "Cloth";
    for (int i = 0; i < kSections; ++i) {
        qzm::Section s;
        s.id = i;
        const float x = static_cast<float>(i);
        s.vertices = {{{x, 0, 0}, {0, 0, -1}, {0, 0}}, {{x + 1, 0, 0}, {0, 0, -1}, {1, 0}}, {{x, 1, 0}, {0, 0, -1}, {0, 1}}};
        s.indices = {0, 1, 2};
        s.arraySize = kAnnouncedArraySize;
        mesh.sections.push_back(s);
    }
    qzm::Package package;
    package.meshes = {mesh};
    package.extras = {{"padding.bin", qzm::Bytes(kPaddingBytes, 0)}};
    const qzm::Bytes packed = qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeInflatedQzm", argv[1], packed) ? 0 : 1;
}
