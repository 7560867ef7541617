// NFF geometry and its material file from arbitrary bytes, through memory streams. The
// imported vertices then refit a two-section template, as a mesh's shape import would.
// Inputs that start with 0xA5 get the rest spliced behind a valid header, so that mutations
// reach the vertex and polygon lists without a seed corpus.
#include "NffManager.h"

#include "GeomMash.h"
#include "PolySection.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct MemoryFile {
    explicit MemoryFile(std::string& bytes) : file(fmemopen(bytes.data(), bytes.size(), "r")) {}
    ~MemoryFile()
    {
        if (file)
            std::fclose(file);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    FILE* file;
};

void Refit(const CNffManager& nff)
{
    CGeomMash shape(nullptr);
    for (uint8_t smooth : {uint8_t{0}, uint8_t{1}}) {
        auto* section = new CPolySection();
        section->Allocate(4, 0);
        section->vertexCount = 4;
        section->smoothNormals = smooth;
        section->EditRare().sourceVertexMap = {3, -1, 0, 7, 2};
        shape.sections.push_back(section);
    }
    std::vector<NffVertexRecord> records;
    for (const ImportedVertex& v : nff.vertices)
        records.push_back({{v.x, v.y, v.z}, {v.normalX, v.normalY, v.normalZ}, {v.u, v.v}, v.hasNormal != 0});
    CGeomMash target(nullptr);
    target.ApplyTemplateShape(shape, records.data(), static_cast<int>(records.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::string bytes;
    if (size > 0 && data[0] == 0xA5)
        bytes = "nff\nversion 2\nviewpos 0 0 1\nShape\nmtable m\n" + std::string(data + 1, data + size);
    else
        bytes.assign(data, data + size);
    // fmemopen refuses an empty buffer.
    bytes.push_back('\n');

    CNffManager nff;
    {
        MemoryFile geometry(bytes);
        if (!geometry.file)
            return 0;
        nff.ReadGeometry(geometry.file);
    }
    for (const ImportedPolygon& polygon : nff.polygons) {
        for (int32_t index : polygon.indices) {
            if (index < 0 || index >= nff.vertexCount)
                std::abort();
        }
    }
    {
        MemoryFile materials(bytes);
        if (materials.file)
            nff.ReadMaterials(materials.file);
    }
    Refit(nff);
    return 0;
}
