// One section of a mesh: a triangle list over its own vertex array, with material slots that
// name triangle ranges, shader programs and texture channels, flags that steer drawing,
// picking and collision, two boxes, derived face normals and the GPU buffers it uploads.
#pragma once

#include "AlignedArray.h"
#include "CompactName.h"
#include "GlName.h"
#include "IndexWidth.h"
#include "SharedVertexTable.h"
#include "SparseHolders.h"
#include "VertexFormat.h"

#include "VectMath.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

struct ArchiveStreams;
class CGenTextureInfo;
class CGenTextureManager;
class CMatTable;
class CMUniverse;
class CMViewpoint;
class CMWindow;
struct ReflectionParams;
class CRenderDevice;
class CRenderState;

// 32 bytes, the layout of vertex buffer 0.
struct PolyVertex {
    float position[3];
    float normal[3];
    float uv[2];
};
static_assert(sizeof(PolyVertex) == 32, "the vertex buffer's stride");

inline CVect3D PositionOf(const PolyVertex& v)
{
    return {v.position[0], v.position[1], v.position[2]};
}

// One vertex of an imported shape, before it is placed into a section.
struct NffVertexRecord {
    float position[3];
    float normal[3];
    float uv[2];
    bool hasNormal;
};

// One texture channel of a material. 40 bytes, so that its map node takes a 64-byte block: a
// package may have millions of sections, each naming its textures.
class TextureSlot {
public:
    std::shared_ptr<CGenTextureInfo> texture;
    // UTF-8.
    CompactName fileName;

    const CMatrix3& Matrix() const { return m_sampling.get().matrix; }
    // Bit for bit, so that what is read is written back as it was.
    void SetMatrix(const CMatrix3& matrix)
    {
        Sampling sampling = m_sampling.get();
        sampling.matrix = matrix;
        m_sampling = std::move(sampling);
    }
    int32_t WrapMode() const { return m_sampling.get().wrapMode; }
    void SetWrapMode(int32_t mode)
    {
        Sampling sampling = m_sampling.get();
        sampling.wrapMode = mode;
        m_sampling = std::move(sampling);
    }

private:
    // Held only when it differs from the identity and repeating (0), as most channels keep.
    struct Sampling {
        CMatrix3 matrix{{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}};
        int32_t wrapMode = 0;
        bool empty() const
        {
            static const Sampling plain{};
            return wrapMode == 0 && std::memcmp(matrix.m, plain.matrix.m, sizeof(matrix.m)) == 0;
        }
    };
    Lazy<Sampling> m_sampling;
};

// One material of a section and the triangle range drawn with it. 40 bytes, so that its map
// node takes a 64-byte block.
struct MaterialSlot {
    // Channel 0 colour, 1 mask or second texture, 2 a further sRGB texture.
    FirstNodeMap<int, TextureSlot> textures;
    Lazy<std::vector<int>> triangles;
    int32_t materialIndex = 0;
    int32_t firstTriangle = 0;
    // -1: every triangle from firstTriangle on.
    int32_t triangleCount = -1;
    uint8_t counterClockwise = 1;

    const std::string& ShaderName() const { return m_programs.get().shader; }
    void SetShaderName(std::string name)
    {
        Programs programs = m_programs.get();
        programs.shader = std::move(name);
        m_programs = std::move(programs);
    }
    // Empty means the device's regular program.
    const std::string& ProgramName() const { return m_programs.get().program; }
    void SetProgramName(std::string name)
    {
        Programs programs = m_programs.get();
        programs.program = std::move(name);
        m_programs = std::move(programs);
    }

private:
    // Few materials name either: both in one holder, made with the first.
    struct Programs {
        std::string shader;
        std::string program;
        bool empty() const { return shader.empty() && program.empty(); }
    };
    Lazy<Programs> m_programs;
};
static_assert(sizeof(TextureSlot) <= 40 && sizeof(MaterialSlot) <= 40, "their map nodes fit 64-byte blocks");

class CPolySection {
public:
    // Bit values of flags.
    static constexpr uint32_t kChild = 0x10;
    static constexpr uint32_t kTwoSided = 0x20;
    static constexpr uint32_t kVertexColors = 0x200;
    static constexpr uint32_t kSortLate = 0x1000;
    static constexpr uint32_t kHdri = 0x2000;
    static constexpr uint32_t kSortLast = 0x4000;
    static constexpr uint32_t kHidden = 0x10000;
    static constexpr uint32_t kHiddenPickable = 0x20000;
    static constexpr uint32_t kGroupByMaterial = 0x40000;
    static constexpr uint32_t kColorManaged = 0x80000;
    // The newest record version; the writer writes it, the reader refuses anything above.
    static constexpr float kRecordVersion = 16.0f;

    CPolySection();
    ~CPolySection();
    CPolySection(const CPolySection&) = delete;
    CPolySection& operator=(const CPolySection&) = delete;

    // Sizes the arrays for vertexCount vertices (zeroed) and triangleCapacity triangles; the
    // counts start at 0 and the caller fills the arrays. False when the sizes are negative.
    bool Allocate(int vertexCount, int triangleCapacity);
    CPolySection* Copy() const;

    // The vertex, or a shared all-zero vertex when i is out of range.
    const PolyVertex* GetVertex(int i) const;
    bool GetTriangleVertices(int t, CVect3D& a, CVect3D& b, CVect3D& c) const;
    // (0, 0, 0) for a degenerate triangle or one out of range.
    void GetTriangleNormal(int t, CVect3D& out) const;

    // Created with the defaults when missing.
    MaterialSlot& GetMaterialSlot(int materialId);
    std::string GetShaderName(int materialId);
    std::string GetProgramName(int materialId);
    // 0 when the material is missing; creates nothing.
    int GetMaterialIndex(int materialId) const;
    // Empty when the material or the channel is missing; creates nothing.
    std::shared_ptr<CGenTextureInfo> GetTexture(int channel, int materialId) const;
    // Into material 0's channel.
    void SetTexture(const std::shared_ptr<CGenTextureInfo>& texture, int channel);
    void LoadTextures(CGenTextureManager* textures);
    std::shared_ptr<CMatTable> GetMaterialTable() const { return materialTable; }
    void SetMaterialTable(const std::shared_ptr<CMatTable>& table);

    void ComputeBox(CVect3D& min, CVect3D& max) const;
    // The box, when given, is widened by the moved positions.
    void TranslateVertices(const CVect3D& offset, CVect3D* runningMax = nullptr, CVect3D* runningMin = nullptr);
    void ScaleAbout(const CVect3D& factor, const CVect3D& centre, CVect3D& runningMax, CVect3D& runningMin);
    void MirrorVertices(int axis, const CVect3D& centre);
    void ReverseWinding();

    // Face normals and the cull box, now.
    void UpdateFaceNormalsAndBounds();
    // The cull box now; the face normals wait for their first reader. Every change of the
    // positions or the indices here computes pending normals first, so a reader always gets
    // what UpdateFaceNormalsAndBounds would have given at this call.
    void UpdateBoundsDeferringFaceNormals();
    // Three floats per triangle of the capacity; computes pending ones first, so the first
    // call after a load runs on the main thread (or on the one thread that owns the section).
    const AlignedArray<float>& FaceNormals() const;
    // points: 12-byte points with 4 readable bytes after the last; records: {i0, i1, i2, 1}.
    static void ComputeTriangleNormals(const float* points, const int32_t* records, float* normals, int count);
    // The plain one-triangle-at-a-time form of the above.
    static void ComputeTriangleNormalsScalar(const float* points, const int32_t* records, float* normals, int count);
    void ComputeVertexNormals(bool smooth);

    bool IsTwoSided() const;
    void CopyFromTemplate(const CPolySection& source, const NffVertexRecord* records, int recordCount);

    // The section record; Read is false for a record this reader refuses, leaving the
    // section in an unspecified but consistent state.
    bool Write(ArchiveStreams& archive) const;
    // arrayAddressSpace: the bytes the arrays of the records being read together may still
    // take, spare entries included; without it the section has kMaxArrayAddressSpace of its
    // own. Throws std::bad_alloc for arrays past it or that cannot be had.
    bool Read(ArchiveStreams& archive, int64_t* arrayAddressSpace = nullptr);
    bool WritePositions(ArchiveStreams& archive) const;
    bool ReadPositions(ArchiveStreams& archive);

    // Index access in the width the vertex array asks for.
    bool HasWideIndices() const { return UsesWideIndices(static_cast<long long>(Geo().vertices.size())); }
    std::size_t IndexSize() const { return IndexSizeFor(static_cast<long long>(Geo().vertices.size())); }
    // Entries of the index array (triangleCapacity x 3).
    std::size_t IndexCapacity() const { return static_cast<std::size_t>(triangleCapacity) * 3; }
    uint32_t GetIndex(std::size_t i) const
    {
        const uint8_t* entries = Geo().indices.get();
        return HasWideIndices() ? reinterpret_cast<const uint32_t*>(entries)[i]
                                : reinterpret_cast<const uint16_t*>(entries)[i];
    }
    void SetIndex(std::size_t i, uint32_t value)
    {
        uint8_t* entries = EditGeo().indices.get();
        if (HasWideIndices())
            reinterpret_cast<uint32_t*>(entries)[i] = value;
        else
            reinterpret_cast<uint16_t*>(entries)[i] = static_cast<uint16_t>(value);
    }
    // The raw entries for upload; the width is IndexSize().
    const uint16_t* Indices16() const { return reinterpret_cast<const uint16_t*>(Geo().indices.get()); }
    const uint32_t* Indices32() const { return reinterpret_cast<const uint32_t*>(Geo().indices.get()); }

    // The device buffers; empty ones until the section is first drawn.
    const GlName& VertexBuffer() const;
    const GlName& IndexBuffer() const;
    const GlName& TangentBuffer() const;
    const GlName& ColorBuffer() const;
    // The index list without the hidden triangles is made again on its next use.
    void InvalidateDrawIndices()
    {
        if (m_draw)
            m_draw->drawIndicesValid = false;
    }

    // Picking.
    // The last triangle whose hit is no farther than distance, which the hit then sets; -1
    // when none.
    int RayHit(const CVect3D& origin, const CVect3D& direction, float& distance, CVect3D& hitPoint);
    // Vertex 0 three times for a triangle out of range; false with (0, 0) when degenerate.
    bool GetBarycentric(int t, const CVect3D& point, float& u, float& v) const;
    void GetUVAt(float uv[2], int t, float u, float v) const;
    // In pixels; only vertices within 10 pixels on both axes count, else FLT_MAX.
    float NearestScreenVertex(CMWindow* window, const CVect2D& point, int& vertexIndex) const;
    void ComputeReflectionUV(CMViewpoint* viewpoint, const ReflectionParams& params);

    // Drawing and material binding.
    // enabled false releases the buffers instead. Main thread, device context current.
    void UploadBuffers(CRenderDevice* device, bool enabled);
    void ReleaseBuffers();
    void BuildVertexFormat();
    void BuildTangentBuffer(CRenderDevice* device);
    void GroupTrianglesByMaterial();
    // The entries the index buffer takes (IndexSize() bytes each, DrawnTriangleCount() x 3
    // of them): the index array without the hidden triangles.
    const uint8_t* GetDrawIndices();
    // The triangles below triangleCount that are not hidden.
    int DrawnTriangleCount() const;
    void Draw(CRenderDevice* device, int materialId);
    // Sets visible and pixelSize for the state's frustum and the device's eye; reads nothing
    // else that another section's test writes, so sections may be tested concurrently.
    bool CullForView(const CRenderState& state);
    void BindTextures(CRenderDevice* device, CMUniverse* universe, int materialId);

    // What most sections leave empty: one block for all of it, made on the first change,
    // each container in it again a pointer until set (packages of old versions give every
    // section a property).
    struct RareMembers {
        Lazy<std::unordered_set<int>> hiddenTriangles;
        std::shared_ptr<CGenTextureInfo> processedTexture;
        // Smooth sections map imported vertex records to vertices, faceted ones vertices to
        // records; empty when the section has no import source.
        Lazy<std::vector<int32_t>> sourceVertexMap;
        Lazy<std::map<std::string, std::string>> properties;
        Lazy<std::vector<CVect4D>> vertexColors;
    };
    // Empty members when none was ever set; creates nothing.
    const RareMembers& Rare() const;
    RareMembers& EditRare();

    // What only a section with vertices or triangles needs: one block, made on the first
    // change, so that the millions of empty sections a package may hold cost one pointer.
    struct Geometry {
        // Index entries of IndexSize() bytes each; allocated with array new (16-byte aligned).
        std::unique_ptr<uint8_t[]> indices;
        AlignedArray<PolyVertex> vertices;
        // Bit value 8 keeps every triangle touching the vertex out of collision.
        ZeroedArray<uint8_t> vertexMarks;
        ZeroedArray<int32_t> vertexValues;
        // The other vertices at the same position as the key, given one normal.
        CSharedVertexTable sharedVertices;
        CVect3D boxMin;
        CVect3D boxMax;
        // Empty until the bounds are first updated.
        CVect4D cullMin{FLT_MAX, FLT_MAX, FLT_MAX, 0.0f};
        CVect4D cullMax{-FLT_MAX, -FLT_MAX, -FLT_MAX, 0.0f};

    private:
        friend class CPolySection;
        // Three floats per triangle of the capacity; derived data, computed on first use. None
        // for a section without triangles.
        std::unique_ptr<AlignedArray<float>> faceNormals;
    };
    // Empty arrays, zero boxes and an empty cull box when the section never had geometry;
    // creates nothing, so the draw, cull and pick loops read through it.
    const Geometry& Geo() const { return m_geom ? *m_geom : NoGeometry(); }
    Geometry& EditGeo()
    {
        if (!m_geom)
            m_geom = std::make_unique<Geometry>();
        return *m_geom;
    }

    // Most sections name no table of their own.
    Lazy<std::wstring> materialTableName;
    std::shared_ptr<CMatTable> materialTable;
    // Most sections have one material: it takes no tree node, nor a block of its own.
    using MaterialMap = FirstNodeMap<int, MaterialSlot, true>;
    MaterialMap materials;
    int32_t vertexCount = 0;
    int32_t triangleCount = 0;
    int32_t triangleCapacity = 0;
    // 2: the channel-1 texture is the mask of channel 0.
    int32_t type = 0;
    float pixelSize = 0.0f;
    int32_t id = -1;
    int32_t tag = -1;
    int32_t parentId = -1;
    float childOrder = 0.0f;
    int32_t drawOrder = 0;
    uint32_t flags = 0;
    // Bit value 8 keeps the section out of collision.
    int32_t auxFlags = 0;
    uint8_t collidable = 1;
    uint8_t visible = 0;
    uint8_t keepBuffers = 1;
    uint8_t dirty = 0;
    uint8_t smoothNormals = 1;
    uint8_t wantsTangents = 0;
    uint8_t opaque = 0;
    uint8_t boundsValid = 0;

private:
    // What drawing makes, apart: most sections of a large package are never drawn, and an
    // empty section should cost about what its record stores.
    struct DrawState {
        // Freed with the section, through the device that made them.
        GlName vertexBuffer;
        GlName indexBuffer;
        GlName tangentBuffer;
        GlName colorBuffer;
        // The device the buffers were last made for.
        DeviceRef bufferDevice;
        VertexFormat vertexFormat;
        std::unique_ptr<uint8_t[]> drawIndices;
        bool drawIndicesValid = false;
    };
    // Made on first use.
    DrawState& Drawn();
    std::unique_ptr<DrawState> m_draw;
    std::unique_ptr<RareMembers> m_rare;
    // Mutable for the face normals, which const readers compute on first use.
    mutable std::unique_ptr<Geometry> m_geom;
    static const Geometry& NoGeometry();

    // Normals of the first triangleCount triangles, the array grown to them when short.
    void ComputeFaceNormals() const;
    void ComputePendingFaceNormals() const
    {
        if (m_faceNormalsPending)
            ComputeFaceNormals();
    }

    // Null when there are no vertices, so that a loop over none makes no block.
    PolyVertex* VerticesToEdit();
    // Makes the block when missing: a const reader may be the first to derive the normals.
    AlignedArray<float>& MadeFaceNormals() const;
    mutable uint8_t m_faceNormalsPending = 0;

    // A new index array for capacity triangles in the width of the current vertex array;
    // zeroed unless the caller overwrites all of it at once.
    void AllocateIndices(int capacity, bool zeroed = true);
};
