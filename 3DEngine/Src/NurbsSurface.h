// One rational B-spline patch of a NURBS geometry and the triangle grid it tessellates into,
// held in a section of its own. Main thread only.
#pragma once

#include "VectMath.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct ArchiveStreams;
class CGenTextureInfo;
class CRenderDevice;
class CGenTextureManager;
class CPolySection;

// A border vertex of one patch welded onto a vertex of a neighbour.
struct NurbsStitchPair {
    int32_t patch = -1;
    int32_t vertex = -1;
    int32_t neighbour = -1;
    int32_t neighbourVertex = -1;
    // False when the two normals point apart; they then stay sharp.
    bool average = true;
};

class CNurbsSurface;

// A share of the budget of generated vertices that the NURBS patches of the process hold at
// once, across geometries: many geometries that each ask for large sample grids cannot
// together exhaust memory. Move-only; the share goes back when its holder goes.
class NurbsVertexReservation {
public:
    // What one generated vertex costs once tessellated and drawn: the vertex, its share of
    // the triangles' indices and face normals, and their copies in the GL buffers.
    static constexpr int64_t kBytesPerVertex = 128;
    // A quarter of the memory the process may have, in vertices, unless set.
    static int64_t BudgetVertices();
    // vertices 0 or less: back to the figure from memory.
    static void SetBudgetVertices(int64_t vertices);

    NurbsVertexReservation() = default;
    ~NurbsVertexReservation();
    NurbsVertexReservation(NurbsVertexReservation&& other) noexcept;
    NurbsVertexReservation& operator=(NurbsVertexReservation&& other) noexcept;
    NurbsVertexReservation(const NurbsVertexReservation&) = delete;
    NurbsVertexReservation& operator=(const NurbsVertexReservation&) = delete;

    // Holds vertices in place of the present share; false, the present share kept, when the
    // budget left beside it is smaller. Any thread.
    bool Resize(int64_t vertices);
    int64_t Vertices() const { return m_vertices; }
    static int64_t VerticesInUse();
    // What a new share could take now.
    static int64_t VerticesAvailable();
    // The log line of a refusal of vertices for what (a UTF-8 name); outcome, when given,
    // says what was done instead.
    static void LogRefusal(const std::string& what, int64_t vertices, const std::string& outcome = std::string());

private:
    int64_t m_vertices = 0;
};

// The border vertices of one tessellated patch in cells of the stitching tolerance, so that
// a lookup costs a few cells instead of a walk over every border vertex. Answers what
// CNurbsSurface::FindBorderVertex answers.
class NurbsBorderIndex {
public:
    explicit NurbsBorderIndex(const CNurbsSurface& surface);
    int Find(const CVect3D& point) const;

private:
    struct Entry {
        int rank;
        int vertex;
        float position[3];
    };
    struct CellHash {
        std::size_t operator()(const std::array<int64_t, 3>& key) const;
    };
    std::unordered_map<std::array<int64_t, 3>, std::vector<Entry>, CellHash> m_cells;
};

class CNurbsSurface {
public:
    // Bit values of flags.
    static constexpr int32_t kHidden = 0x1;
    static constexpr int32_t kNoCollision = 0x8;
    static constexpr int32_t kDoubleTessellation = 0x200;
    // Bit values of edgeFlags: borders drawn at half resolution.
    static constexpr int32_t kHalfFirstRow = 0x1;
    static constexpr int32_t kHalfLastRow = 0x2;
    static constexpr int32_t kHalfFirstColumn = 0x4;
    static constexpr int32_t kHalfLastColumn = 0x8;
    // Tessellation kinds.
    static constexpr int32_t kKindGrid = 0;
    static constexpr int32_t kKindPerSpan = 1;
    // The grid kind tessellates into no more samples than this.
    static constexpr int kMaxSamples = 2048;
    // Tessellation memory is bounded by the vertex budget for all the live patches of the
    // process; a patch or a sample count that would pass it is refused. As a read's limit:
    // the whole budget.
    static constexpr int64_t kWholeBudget = -1;
    // A grid counts against the vertex budget as its vertices, or as its evaluation work
    // (basis values and the products summed per vertex) in units of this many products when
    // that is more; so high degrees bound time as sample grids bound memory. Patches of
    // degree 15 or less always count as their vertices.
    static constexpr int64_t kWorkPerVertex = 512;
    // A patch's evaluation work past this many units (some seconds) is refused whatever the
    // vertex budget holds.
    static constexpr int64_t kMaxWork = int64_t{1} << 22;
    // Border vertices of neighbours closer than this on every axis are welded.
    static constexpr float kStitchTolerance = 0.0025f;

    CNurbsSurface();
    virtual ~CNurbsSurface();
    CNurbsSurface(const CNurbsSurface&) = delete;
    CNurbsSurface& operator=(const CNurbsSurface&) = delete;

    // The .nrb patch record of file version fileVersion. False when the patch is unusable:
    // with the archive's failed flag set the record was cut short and nothing after it can be
    // read; without it the record was read past but describes no patch that can be evaluated,
    // or one of more than vertexBudget vertices.
    bool Read(CGenTextureManager* textures, ArchiveStreams& archive, bool deriveTexture, float fileVersion,
              const std::wstring& textureFolder, int64_t vertexBudget = kWholeBudget);
    // The oldest patch layout, which Read takes back at versions 1.0 and 1.5.
    void Write(ArchiveStreams& archive) const;
    // The scene-file patch record; false as for Read.
    bool ReadRecord(CGenTextureManager* textures, ArchiveStreams& archive,
                    int64_t vertexBudget = kWholeBudget);
    void WriteRecord(ArchiveStreams& archive) const;

    // False when the request is refused (the sample grid would grow too large, or past what
    // the vertex budget has left).
    bool SetTessellationU(int n);
    bool SetTessellationV(int n);
    // The vertices of the sample grid that SetTessellationU (direction 0) or
    // SetTessellationV (1) with n would leave; the present grid when it would be refused.
    int64_t VerticesAfter(int direction, int n) const;
    // False when SetTessellationU (direction 0) or SetTessellationV (1) with n would be
    // refused by the patch itself, whatever the other patches hold.
    bool Allows(int direction, int n) const { return n < 0 || SamplesAfter(direction, n) >= 0; }
    // What that grid, or the present one, counts against the vertex budget (kWorkPerVertex).
    int64_t LoadAfter(int direction, int n) const;
    // What the grid of counts nu and nv counts against the vertex budget, whatever the
    // present grid; -1 when the patch refuses that grid by itself. vertices: its samples.
    int64_t LoadFor(int nu, int nv, int64_t& vertices) const;
    // Whether count n along the direction is refused even across the fewest samples the
    // other direction can have.
    bool RefusesAlone(int direction, int n) const;
    // The count the last accepted SetTessellationU (direction 0) or SetTessellationV (1) kept.
    int Tessellation(int direction) const { return direction == 0 ? m_subdivU : m_subdivV; }
    int64_t Load() const { return GridLoad(m_samplesU, m_samplesV); }
    void Tessellate();
    void SetTexture(const std::shared_ptr<CGenTextureInfo>& texture);
    bool IsVisible() const;
    // The section when the patch is visible and the net is not shown in its place; the
    // border lines when asked for; the control net when shown. The material is bound.
    void DrawPatch(CRenderDevice* device, bool showControlNet, bool selected, float boxHalfSize) const;
    // The control points as boxes of the half size and the lines between neighbours.
    void DrawControlNet(CRenderDevice* device, bool selected, float boxHalfSize) const;
    // The section vertex of the rational surface point at the sample (row, column); the
    // tables must be valid.
    CVect3D EvaluatePoint(int row, int column) const;

    // Stitching.
    void CollectEdgePairs(int edge, const CNurbsSurface& neighbour, const NurbsBorderIndex& neighbourBorder,
                          std::vector<NurbsStitchPair>& out) const;
    // The neighbour's border vertex within the tolerance of the point, searched first row,
    // last row, first column, last column; -1 when none.
    int FindBorderVertex(const CVect3D& point) const;
    void InvalidateNormals() { m_normalsDone = false; }
    // Positions follow the control points again at the next Tessellate.
    void InvalidatePoints() { m_indicesBuilt = false; m_normalsDone = false; }

    int SamplesU() const { return m_samplesU; }
    int SamplesV() const { return m_samplesV; }
    const std::vector<float>& ParametersU() const { return m_paramU; }
    const std::vector<float>& ParametersV() const { return m_paramV; }

    int32_t index = -1;
    std::wstring name;
    std::wstring secondName;
    float version = 0.0f;
    int32_t flags = 0;
    // Homogeneous (x w, y w, z w, w), count u x count v of them, u the slow index.
    std::vector<CVect4D> controlPoints;
    std::vector<float> knotsU;
    std::vector<float> knotsV;
    int32_t materialId = 0;
    bool visible = true;
    int32_t edgeFlags = 0;
    int32_t countU = 0;
    int32_t countV = 0;
    bool collidable = true;
    int32_t orderU = 0;
    int32_t orderV = 0;
    int32_t degreeU = 0;
    int32_t degreeV = 0;
    float texOffsetU = 0.0f;
    float texOffsetV = 0.0f;
    float texScaleU = 1.0f;
    float texScaleV = 1.0f;
    // u at the start, u at the end, v at the start, v at the end.
    float edgeTexCoords[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    int32_t cornerOrder[3] = {0, 1, 2};
    std::shared_ptr<CPolySection> section;
    int32_t kind = kKindPerSpan;
    std::shared_ptr<CGenTextureInfo> texture;
    bool twoSided = false;
    // The four borders of the sample grid as lines.
    bool showBorder = false;

private:
    // Whether sizes, counts and knots describe a patch the tessellation can walk.
    bool IsValid() const;
    // Corner numbers (1-based) as the file stores them; anything but a permutation of 1..3
    // gives the plain order.
    void SetCornerNumbers(int32_t a, int32_t b, int32_t c);
    bool ReadShape(ArchiveStreams& archive, bool withPointCount);
    void WriteShape(ArchiveStreams& archive, bool withPointCount) const;
    // Computes the orders and applies the kept counts again; false when the grid would have
    // fewer than 2 samples a side or more than vertexBudget vertices. Nothing is allocated,
    // so a refused patch costs nothing but its record.
    bool PlanSamples(int64_t vertexBudget);
    void LoadTexture(CGenTextureManager* textures, const std::wstring& textureName, const std::wstring& folder);
    bool SetSamples(int direction, int n);
    // Resizes the patch's share of the vertex budget to a grid of samples x otherSamples;
    // false, with a log line, when the budget cannot give it.
    bool ReserveGrid(int64_t samples, int64_t otherSamples);
    // Per-span samples along a direction for n steps; 0 without a span.
    int64_t SpanSamples(int direction, int n) const;
    // The samples along the direction that n would give; -1 when the request is refused.
    int64_t SamplesAfter(int direction, int n) const;
    // The samples along the direction that n gives, whatever the other direction holds.
    int64_t SamplesAlong(int direction, int n) const;
    bool RefusesGrid(int64_t samplesU, int64_t samplesV) const;
    int64_t GridLoad(int64_t samplesU, int64_t samplesV) const;
    void MakeSpanParameters();
    void MakeUniformParameters();
    void EvaluateBasis();
    void MakeTexCoordTables(std::vector<float>& u, std::vector<float>& v) const;
    void CreateSection();
    void BuildSection();
    void FillVertices();
    void Triangulate();

    int m_samplesU = 0;
    int m_samplesV = 0;
    int m_subdivU = 1;
    int m_subdivV = 1;
    std::vector<float> m_paramU;
    std::vector<float> m_paramV;
    std::vector<int32_t> m_spanU;
    std::vector<int32_t> m_spanV;
    // The basis values of each sample row (order u each) and column (order v each); a
    // vertex takes their products, so the tables grow with the samples, not their grid.
    std::vector<float> m_basisU;
    std::vector<float> m_basisV;
    bool m_tablesValid = false;
    bool m_basisValid = false;
    bool m_indicesBuilt = false;
    bool m_sectionMade = false;
    bool m_normalsDone = false;
    NurbsVertexReservation m_reservation;
};
