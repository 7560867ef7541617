// Writes the style packages of the memory script.
//
// spare: one panel of 4 vertices whose section announces a vertex array of ARRAY_SIZE
//   entries (with vertex marks and values of that size too when "marks" is given), followed
//   by an extra file of PADDING_BYTES zero bytes, which packs into almost nothing.
// valid: panels whose vertices and triangles are all stored, about UNPACKED_MB megabytes of
//   unpacked stream in all.
// sections: COUNT panels of 4 vertices, each announcing a vertex array of ARRAY_SIZE entries
//   with marks and values of that size: a package of a few hundred bytes.
// shared: SECTIONS grids, each with shared-vertex entries for vertices 0 .. ENTRIES - 1, every
//   one naming the same others 0 .. SET_SIZE - 1.
// entries: the panel, its mesh's material table holding COUNT identical entries.
// Packages of many small objects, each a few bytes of the packed file:
//   empty-sections: the panel and COUNT sections with no vertices.
//   empty-meshes: the panel's mesh and COUNT meshes with no sections.
//   extras: the panel and COUNT empty extra files.
//   texture-blocks: the panel and COUNT texture blocks of empty images that nothing names.
//   textured-sections: COUNT panels, each naming a colour texture of its own (no such file).
//   texture-names: the panel and COUNT sections with no vertices, each naming a colour
//     texture of its own.
//
// usage: MakeMemoryStyle spare OUTPUT_FILE ARRAY_SIZE PADDING_BYTES [marks]
//        MakeMemoryStyle valid OUTPUT_FILE UNPACKED_MB
//        MakeMemoryStyle sections OUTPUT_FILE COUNT ARRAY_SIZE
//        MakeMemoryStyle shared OUTPUT_FILE SECTIONS ENTRIES SET_SIZE
//        MakeMemoryStyle entries OUTPUT_FILE COUNT
//        MakeMemoryStyle empty-sections|empty-meshes|extras|texture-blocks|textured-sections|
//                        texture-names OUTPUT_FILE COUNT
#include "QzmPackageWriter.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kProgram = "MakeMemoryStyle";

int Usage()
{
    std::fprintf(stderr, "usage: %s spare OUTPUT_FILE ARRAY_SIZE PADDING_BYTES [marks]\n"
                         "       %s valid OUTPUT_FILE UNPACKED_MB\n"
                         "       %s sections OUTPUT_FILE COUNT ARRAY_SIZE\n"
                         "       %s shared OUTPUT_FILE SECTIONS ENTRIES SET_SIZE\n"
                         "       %s entries OUTPUT_FILE COUNT\n"
                         "       %s empty-sections|empty-meshes|extras|texture-blocks|textured-sections|"
                         "texture-names OUTPUT_FILE COUNT\n",
                 kProgram, kProgram, kProgram, kProgram, kProgram, kProgram);
    return 2;
}

qzm::Mesh PanelMesh()
{
    qzm::Mesh mesh;
    mesh.name = "Panel";
    mesh.table.name = "Panel";
    mesh.table.entries.resize(1);
    mesh.table.entries[0].name = "Cloth";
    return mesh;
}

// Where the sample's body hangs, so that the viewer frames it.
qzm::Section Panel()
{
    qzm::Section s;
    s.vertices = {{{-40, -100, 0}, {0, 0, -1}, {0, 0}},
                  {{40, -100, 0}, {0, 0, -1}, {1, 0}},
                  {{40, -20, 0}, {0, 0, -1}, {1, 1}},
                  {{-40, -20, 0}, {0, 0, -1}, {0, 1}}};
    s.indices = {0, 1, 2, 0, 2, 3};
    return s;
}

// A grid of side x side vertices over the panel, with triangles of its first rows.
qzm::Section Grid(int side, int triangles, int id)
{
    qzm::Section s;
    s.id = id;
    s.vertices.resize(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const float u = static_cast<float>(x) / static_cast<float>(side - 1);
            const float v = static_cast<float>(y) / static_cast<float>(side - 1);
            s.vertices[static_cast<std::size_t>(y) * side + x] = {{-40 + 80 * u, -100 + 80 * v, 0.1f * id}, {0, 0, -1}, {u, v}};
        }
    }
    s.indices.reserve(static_cast<std::size_t>(triangles) * 3);
    for (int t = 0; t < triangles; ++t) {
        const int cell = t / 2;
        const uint32_t x = static_cast<uint32_t>(cell % (side - 1));
        const uint32_t y = static_cast<uint32_t>(cell / (side - 1));
        const uint32_t a = y * side + x, b = a + 1, c = a + side, d = c + 1;
        if (t % 2 == 0)
            s.indices.insert(s.indices.end(), {a, b, d});
        else
            s.indices.insert(s.indices.end(), {a, d, c});
    }
    return s;
}

// Level 1: a stream of hundreds of megabytes packs in seconds, not minutes.
qzm::Bytes CompressFast(const qzm::Bytes& bytes)
{
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    qzm::Bytes out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 1) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

bool IsObjectMode(const std::string& mode)
{
    for (const char* m : {"empty-sections", "empty-meshes", "extras", "texture-blocks", "textured-sections",
                          "texture-names"})
        if (mode == m)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return Usage();
    const std::string mode = argv[1];
    qzm::Package package;
    qzm::Mesh mesh = PanelMesh();
    if (mode == "spare" && (argc == 5 || (argc == 6 && std::strcmp(argv[5], "marks") == 0))) {
        qzm::Section s = Panel();
        s.arraySize = static_cast<int32_t>(std::strtol(argv[3], nullptr, 10));
        s.marksAndValues = argc == 6;
        mesh.sections.push_back(s);
        package.extras = {{"padding.bin", qzm::Bytes(std::strtoull(argv[4], nullptr, 10), 0)}};
    } else if (mode == "valid" && argc == 4) {
        // 2^20 vertices (32 MB) and 2^17 triangles (1.5 MB) a section.
        const double sectionBytes = 32.0 * (1 << 20) + 12.0 * (1 << 17);
        const int sections = static_cast<int>(std::strtod(argv[3], nullptr) * (1 << 20) / sectionBytes + 0.5);
        for (int i = 0; i < sections; ++i)
            mesh.sections.push_back(Grid(1024, 1 << 17, i));
    } else if (mode == "sections" && argc == 5) {
        qzm::Section s = Panel();
        s.arraySize = static_cast<int32_t>(std::strtol(argv[4], nullptr, 10));
        s.marksAndValues = true;
        mesh.sections.assign(static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10)), s);
    } else if (mode == "shared" && argc == 6) {
        const int sections = std::atoi(argv[3]);
        const int entries = std::atoi(argv[4]);
        const int setSize = std::atoi(argv[5]);
        int side = 2;
        while (side * side < std::max(entries, setSize))
            ++side;
        std::vector<int32_t> others(static_cast<std::size_t>(std::max(setSize, 0)));
        for (int k = 0; k < setSize; ++k)
            others[static_cast<std::size_t>(k)] = k;
        for (int i = 0; i < sections; ++i) {
            qzm::Section s = Grid(side, 2, i);
            for (int v = 0; v < entries; ++v)
                s.sharedVertices.emplace_back(v, others);
            mesh.sections.push_back(std::move(s));
        }
    } else if (mode == "entries" && argc == 4) {
        mesh.table.entries.resize(std::strtoul(argv[3], nullptr, 10), mesh.table.entries[0]);
        mesh.sections.push_back(Panel());
    } else if (argc == 4 && IsObjectMode(mode)) {
        const std::size_t count = std::strtoul(argv[3], nullptr, 10);
        if (mode != "textured-sections")
            mesh.sections.push_back(Panel());
        for (std::size_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "t%07zu.png", i);
            if (mode == "empty-sections") {
                mesh.sections.emplace_back();
            } else if (mode == "empty-meshes") {
                qzm::Mesh empty;
                empty.name = "M" + std::to_string(i);
                empty.table.entries.clear();
                package.meshes.push_back(std::move(empty));
            } else if (mode == "extras") {
                package.extras.push_back({"e" + std::string(name + 1, 7) + ".bin", {}});
            } else if (mode == "texture-blocks") {
                qzm::Texture texture;
                texture.name = name;
                package.textures.push_back(std::move(texture));
            } else {
                qzm::Section s = mode == "textured-sections" ? Panel() : qzm::Section();
                s.colourTexture = name;
                mesh.sections.push_back(std::move(s));
            }
        }
    } else {
        return Usage();
    }
    package.meshes.insert(package.meshes.begin(), std::move(mesh));
    const qzm::Bytes stream = package.Stream();
    package = qzm::Package();
    // Repeated bytes pack at the best level quickly, and the file is what the bound allows for.
    const qzm::Bytes packed = mode == "valid" ? CompressFast(stream) : qzm::Compress(stream);
    std::printf("%zu bytes unpacked, %zu packed\n", stream.size(), packed.size());
    return qzm::WriteFile(kProgram, argv[2], packed) ? 0 : 1;
}
