// The polygon mesh of the scene: named material sections with a shared material table, a
// box, the scale already applied to its vertices and a back pointer to its universe. Geometry
// nodes share it and call its virtual operations; the NURBS kind overrides many of them.
// Main thread only, apart from the per-section view test of the draw and the reading of a
// mesh made outside the instance list, which then belongs to the reading thread alone.
#pragma once

#include "CompactName.h"
#include "CompactText.h"
#include "ListEnum.h"
#include "ObjListMaintainer.h"
#include "VectMath.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct ArchiveStreams;
class BasicQzStream;
class CCollisionStorage;
class CGenTextureInfo;
class CGenTextureManager;
class CMatTable;
class CMatTableManager;
class CMUniverse;
class CMViewpoint;
class CMWindow;
class CPolySection;
class CRenderDevice;
class CRenderState;
struct NffVertexRecord;
struct PickInfo;
struct SceneReadContext;

// How ComputeReflectionUV maps the reflected eye direction to texture coordinates.
struct ReflectionParams {
    float uOffset = 0.0f;
    float vOffset = 0.0f;
    float uScale = 1.0f;
    float vScale = 1.0f;
    // Null: every section; else only those whose colour texture is this one.
    CGenTextureInfo* texture = nullptr;
};

// 64-bit FNV-1a over the four bytes of a section id.
struct SectionIdHash {
    std::size_t operator()(int32_t id) const
    {
        uint64_t hash = 14695981039346656037ull;
        const auto bits = static_cast<uint32_t>(id);
        for (int i = 0; i < 4; ++i) {
            hash ^= (bits >> (8 * i)) & 0xFFu;
            hash *= 1099511628211ull;
        }
        return static_cast<std::size_t>(hash);
    }
};

// The factor from the scale already applied to a geometry to the wanted one. A stored scale
// of zero, below zero or not a number (a record may carry one) cannot have been applied, so
// the geometry counts as unscaled rather than turning every position into inf or NaN.
float AppliedScaleFactor(float wanted, float applied);

class CGeomMash : public CObjListMaintainer<CGeomMash> {
public:
    // Bit values of drawFlags.
    static constexpr int32_t kDrawTextured = 1;
    static constexpr int32_t kDrawTransparentTwice = 4;

    explicit CGeomMash(CMUniverse* owner);
    // Outside the instance list until JoinList: for a mesh read off the main thread.
    CGeomMash(CMUniverse* owner, Unlisted);
    CGeomMash(const CGeomMash&) = delete;
    CGeomMash& operator=(const CGeomMash&) = delete;

    // The virtual operations keep the order of the interface.
    ~CGeomMash() override;
    virtual void Clear();
    virtual void Write(ArchiveStreams& archive);
    virtual void WriteToStream(BasicQzStream* stream);
    virtual void SaveFile(const wchar_t* path);
    virtual bool LoadFile(const wchar_t* path, const wchar_t* materialPath, const wchar_t* texturePath, bool flag);
    // False when a section record is refused or the record does not fit its stream; the
    // sections then hold only those read whole. Without tables in the context the mesh and
    // its sections are left without material tables for the caller to give.
    virtual bool Read(ArchiveStreams& archive, bool oldRecord, const SceneReadContext& context);
    // For a mesh read without textures in the context: each section's textures from the
    // manager, with the roles of a colour-and-mask section, as Read binds them.
    void LoadTexturesAfterRead(CGenTextureManager* textures, bool oldRecord);
    // Whether the last Read failed for want of memory rather than for its bytes.
    bool ReadRanOutOfMemory() const { return m_readOutOfMemory; }
    virtual bool ReadFromStream(BasicQzStream* stream, const SceneReadContext& context);
    virtual bool WritePositions(ArchiveStreams& archive);
    // False when the section count or a vertex count differs from this mesh's.
    virtual bool ReadPositions(ArchiveStreams& archive);
    virtual void SetSectionTexture(const std::shared_ptr<CGenTextureInfo>& texture, int sectionIndex, int channel);
    virtual void SetTexture(const std::shared_ptr<CGenTextureInfo>& texture);
    virtual bool SetSectionTextureById(const std::shared_ptr<CGenTextureInfo>& texture, int sectionId, int channel);
    virtual void ReloadTextures();
    virtual void InvalidateTextures();
    virtual void ReleaseGpuBuffers();
    virtual void CollectTextures(std::set<std::shared_ptr<CGenTextureInfo>>& out);
    // A deep copy with the same owner; textures become copies of their own.
    virtual std::shared_ptr<CGeomMash> Clone();

    // Drawing and material binding.
    // Opaque sections in the tree pass, transparent ones while the queue is drawn.
    virtual bool Draw(CRenderState& state);
    void DrawSections(CRenderState& state);
    void BindSectionMaterial(CRenderDevice* device, CPolySection* section, CMUniverse* owner, int materialId);

    virtual bool HasTransparency();
    virtual void DrawFaceNormals(CRenderDevice* device);
    virtual void DrawNormals(CRenderDevice* device);
    virtual void ComputeReflectionUV(CMViewpoint* viewpoint, const ReflectionParams& params);
    // Global triangle indices count through the sections in order.
    virtual bool GetTriangleNormal(int triangle, CVect3D& out);
    virtual bool GetTriangleVertices(int triangle, CVect3D& a, CVect3D& b, CVect3D& c);
    virtual void GetPointPositions(std::vector<CVect3D>& out);
    virtual float FindNearestScreenVertex(CMWindow* window, const CVect2D& point, int& sectionIndex, int& vertexIndex,
                                          bool includeHidden);
    virtual int FindSectionOfVertex(int vertex);
    virtual int FindSectionOfTriangle(int triangle);
    virtual CPolySection* GetSection(int index);
    // Over a copy of the section list; the caller deletes it.
    virtual CClassesListEnum<CPolySection*>* CreateSectionEnum();
    virtual void GetSections(std::vector<CPolySection*>& out);
    // centre null: about the box centre. Answers the new radius.
    virtual float SetScale(const CVect3D& newScale, const CVect3D* centre);
    virtual void GetScale(CVect3D& out) { out = scale; }
    // Moves the vertices; the box follows.
    virtual void Translate(const CVect3D& offset);
    virtual void Mirror(int axis, const CVect3D* centre);
    virtual void SetSelectable(bool value) { selectable = value; }
    virtual bool IsSelectable() { return selectable != 0; }
    virtual void SetName(const wchar_t* text);
    // Made on the first call and kept until the name changes.
    virtual const wchar_t* GetName();
    virtual CVect3D GetCenterByValue() { return center; }
    virtual void GetCenter(CVect3D& out) { out = center; }
    virtual float GetRadius() { return radius; }
    // all false: half the sum (the count of quads for quad-built meshes).
    virtual int GetTriangleCount(bool all);
    virtual CVect3D GetHalfSizeByValue() { return halfSize; }
    virtual void GetHalfSize(CVect3D& out) { out = halfSize; }
    virtual float GetUserValue() { return userValue; }
    virtual void SetUserValue(float value) { userValue = value; }
    virtual int GetVertexCount();
    virtual void ImportNffShape(CGeomMash* templateMesh, const wchar_t* nffPath);
    virtual int GetMaterialIdOfTriangle(int triangle);
    virtual void SetSectionsBufferFlag(bool keep);
    // The global index of the nearest triangle the ray hits, or -1; distance and hitPoint
    // describe that hit.
    virtual int PickRay(PickInfo& info, float& distance, CVect3D& hitPoint);
    // Collision.
    // Replaces the collision store with one over the sections (unless withoutSections) and the
    // sections of extra, leaving out those sorted late or last.
    virtual void BuildCollision(int flip, const std::list<std::shared_ptr<std::vector<CPolySection*>>>& extra,
                                bool withoutSections);
    // Called when the material table changed.
    virtual void UpdateTransparency();
    virtual void SortSections();
    virtual void UpdateBounds();
    virtual void RebuildSections();

    void SetMaterialTable(const std::shared_ptr<CMatTable>& table);
    // Each section that names a material table gets the one the manager finds for the name;
    // a name that finds none leaves the section as it is.
    void LoadSectionTables(CMatTableManager& tables);
    // Cached on the first hit; null when no section has the id.
    CPolySection* GetSectionById(int sectionId);
    // The section of a global triangle index over the sections in order, with triangle made
    // local to it; null when no section holds it.
    CPolySection* LocateTriangle(int& triangle) const;
    // Whether a goes before b in the draw order; a strict weak ordering.
    bool CompareSectionsForDraw(const CPolySection* a, const CPolySection* b);
    // The opacity of the section's material-0 entry in the mesh's table (1 when none).
    float SectionOpacity(const CPolySection* section) const;
    // Replaces the sections by copies of the template's, filled from imported vertex records
    // through the template's source-vertex maps, keeping this mesh's centre and scale.
    void ApplyTemplateShape(const CGeomMash& templateMesh, const NffVertexRecord* records, int recordCount);

    // The name as the records store it, in UTF-8.
    std::string Name() const { return m_name.str(); }
    // The name as wide text, made anew: what GetName gives, without keeping it.
    std::wstring WideName() const;
    void SetWideName(std::wstring text);

    CVect3D center;
    CVect3D halfSize;
    float radius = 0.0f;
    float userValue = 0.0f;
    int16_t pickMode = 0;
    uint8_t selectable = 0;
    uint8_t keepBuffers = 0;
    // 1 the full material, 0 and 2 white with the material's opacity, else left alone.
    int32_t texturedColorMode = 2;
    int32_t sceneId = 0;
    int32_t drawFlags = 9;
    CVect3D scale{1.0f, 1.0f, 1.0f};
    uint8_t autoTransparency = 1;
    uint8_t singlePass = 0;

private:
    // Beside the flags above, where it takes no room of its own.
    bool m_readOutOfMemory = false;

public:
    // The frustum the sections' visibility was last computed for; all zero until then.
    const float (&CachedPlanes() const)[6][4];
    float (&CachedPlanes())[6][4];
    void ForgetCachedPlanes();
    // Each processed texture a section used lately, held alive for a few more draws.
    std::map<std::shared_ptr<CGenTextureInfo>, int32_t>& TextureKeepAlive();
    std::vector<CPolySection*> sections;
    // Sections found by id, made with the first one looked up.
    using SectionIdCache = std::unordered_map<int32_t, CPolySection*, SectionIdHash>;
    std::unique_ptr<SectionIdCache> sectionById;
    std::shared_ptr<CMatTable> materialTable;
    CompactWString materialPath;
    CompactWString geometryPath;
    // Collision.
    std::unique_ptr<CCollisionStorage> collision;
    CMUniverse* universe;

protected:
    // The fields of this base, for the Clone of a kind.
    void CopyBaseTo(CGeomMash& copy) const;
    // The material table's name as the geometry records store it ("NoName" without a table).
    std::wstring RecordTableName() const;
    // The record fields meshes and NURBS geometry share, from the draw flags to the material
    // table's name; reading loads the table when the context has tables.
    void WriteSharedFields(BasicQzStream* out);
    void ReadSharedFields(ArchiveStreams& archive, const SceneReadContext& context);
    // The collision store over the given sections and those of extra; the base and the
    // NURBS kind differ only in the sections they own.
    void BuildCollisionFrom(const std::vector<CPolySection*>& own, int flip,
                            const std::list<std::shared_ptr<std::vector<CPolySection*>>>& extra,
                            bool withoutSections);
    void DeleteSections();
    // The mesh box from the sections' positions.
    void RecomputeBox();

private:
    // Read without the bounds update and the allocation guard.
    bool ReadRecord(ArchiveStreams& archive, bool oldRecord, const SceneReadContext& context);
    static void BindSectionTextures(CPolySection& section, CGenTextureManager* textures, bool oldRecord);

    CompactName m_name;
    // The wide name GetName gave, or one that UTF-8 cannot carry as it is.
    std::unique_ptr<std::wstring> m_wideName;
    // What only drawing uses, made on the first draw that needs it: a mesh that is never
    // drawn, or has nothing to draw, holds none of it.
    struct DrawCache {
        float planes[6][4] = {};
        std::map<std::shared_ptr<CGenTextureInfo>, int32_t> textureKeepAlive;
    };
    DrawCache& TheDrawCache();
    std::unique_ptr<DrawCache> m_drawCache;
};
