// A mesh record read from arbitrary bytes; a mesh that reads is then bounded, given normals,
// scaled, mirrored, written and read back, and its triangles are walked. Inputs that start with
// 0xA5 are edits (offset, value pairs) to a valid record with every section field filled,
// so that mutations reach deep into the section records without a seed corpus. Every
// material of every section is drawn, and each draw must stay inside its index buffer.
#include "GeomMash.h"
#include "PolySection.h"
#include "SceneReadContext.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "MeshFixtures.h"
#include "NullRenderDevice.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

// The version a scene open leaves, with no managers: the records name nothing that exists.
SceneReadContext Scene()
{
    SceneReadContext scene;
    scene.sceneVersion = kSceneVersionAfterOpen;
    return scene;
}

std::vector<unsigned char> ValidRecord()
{
    CGeomMash mesh(nullptr);
    mesh.SetName(L"seed");
    auto grid = MakeGridSection(2, 2.0f);
    grid->GetMaterialSlot(0).textures[0].fileName = "a.png";
    grid->GetMaterialSlot(1).firstTriangle = 2;
    grid->GetMaterialSlot(1).triangleCount = 3;
    grid->EditGeo().sharedVertices.Add(0, {1, 2});
    grid->EditRare().hiddenTriangles = {1};
    grid->EditGeo().vertexMarks = ZeroedArray<uint8_t>(9);
    grid->EditGeo().vertexValues = ZeroedArray<int32_t>(9);
    grid->EditRare().properties["FabName"] = "denim";
    mesh.sections.push_back(grid.release());
    mesh.sections.push_back(MakeRandomSection(6, 4, 3).release());
    CMemFileSZ out;
    mesh.WriteToStream(&out);
    return std::vector<unsigned char>(out.GetData(), out.GetData() + out.GetSize());
}

// Remembers how many entries each live index buffer holds, reads them all, and ends the run
// when a draw reaches outside the buffer it names.
class RangeCheckingDevice : public NullRenderDevice {
public:
    int CreateIndexBuffer16(const std::uint16_t* indices, int count, int) override { return Created(indices, count); }
    int CreateIndexBuffer32(const std::uint32_t* indices, int count, int) override { return Created(indices, count); }
    // A buffer drawn after its deletion is then outside every buffer.
    void DeleteIndexBuffer(int name) override { m_entries.erase(name); }
    void DrawPrimitive(const VertexFormat&, const std::vector<int>&, int indexBuffer, int, int firstIndex,
                       int indexCount) override
    {
        if (indexCount <= 0)
            return;
        const auto found = m_entries.find(indexBuffer);
        if (found == m_entries.end() || firstIndex < 0 || int64_t{firstIndex} + indexCount > found->second)
            std::abort();
    }

private:
    template <class Index>
    int Created(const Index* indices, int count)
    {
        volatile uint32_t sum = 0;
        for (int i = 0; i < count; ++i)
            sum = sum + indices[i];
        m_entries[++m_last] = count;
        return m_last;
    }

    std::map<int, int> m_entries;
    int m_last = 0;
};

void DrawEveryMaterial(CGeomMash& mesh)
{
    static RangeCheckingDevice device;
    for (CPolySection* section : mesh.sections) {
        section->keepBuffers = 1;
        std::vector<int> ids;
        for (const auto& material : section->materials)
            ids.push_back(material.first);
        for (int id : ids)
            section->Draw(&device, id);
        section->ReleaseBuffers();
    }
}

// inputBytes: the size of what was read. Spare array entries are paid by the bytes that
// follow a record, so the rewrite is read with at least as many after it.
void Exercise(CGeomMash& mesh, std::size_t inputBytes)
{
    mesh.UpdateBounds();
    mesh.RebuildSections();
    const int triangles = mesh.GetTriangleCount(true);
    for (int t = 0; t < triangles && t < 4096; ++t) {
        CVect3D n, a, b, c;
        mesh.GetTriangleNormal(t, n);
        mesh.GetTriangleVertices(t, a, b, c);
        mesh.GetMaterialIdOfTriangle(t);
    }
    mesh.UpdateTransparency();
    DrawEveryMaterial(mesh);
    mesh.SetScale({2.0f, 1.0f, 0.5f}, nullptr);
    mesh.Mirror(0, nullptr);
    std::unique_ptr<CGeomMash> copy(new CGeomMash(nullptr));
    CMemFileSZ out;
    mesh.WriteToStream(&out);
    std::vector<unsigned char> rewritten(out.GetData(), out.GetData() + out.GetSize());
    rewritten.resize(rewritten.size() + inputBytes, 0);
    CMemFileSZ in(rewritten.data(), rewritten.size());
    // What this reader wrote, it reads whole.
    if (!copy->ReadFromStream(&in, Scene()) || copy->sections.size() != mesh.sections.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::vector<unsigned char> bytes;
    if (size > 0 && data[0] == 0xA5) {
        static const std::vector<unsigned char> seed = ValidRecord();
        bytes = seed;
        for (std::size_t i = 1; i + 2 < size; i += 3) {
            const std::size_t offset = (static_cast<std::size_t>(data[i]) << 8 | data[i + 1]) % bytes.size();
            bytes[offset] = data[i + 2];
        }
    } else {
        bytes.assign(data, data + size);
    }
    CMemFileSZ stream(bytes.data(), bytes.size());
    CGeomMash mesh(nullptr);
    if (mesh.ReadFromStream(&stream, Scene()))
        Exercise(mesh, bytes.size());
    return 0;
}
