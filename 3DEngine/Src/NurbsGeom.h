// The NURBS kind of scene geometry: rational B-spline patches, each tessellated into a
// section of its own, with the welding of shared patch borders, the opacity order of the
// patches and the .nrb file. The mesh's own section vector stays empty. Main thread only,
// apart from the per-patch view test of the draw.
#pragma once

#include "GeomMash.h"
#include "NurbsSurface.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CNurbsGeom : public CGeomMash {
public:
    // The newest .nrb version read; anything above is refused.
    static constexpr float kNewestVersion = 2.6f;

    explicit CNurbsGeom(CMUniverse* owner);
    ~CNurbsGeom() override;

    void Clear() override;
    void WriteToStream(BasicQzStream* stream) override;
    // The oldest patch layout under the stored version (see Write of the patch).
    void SaveFile(const wchar_t* path) override;
    bool LoadFile(const wchar_t* path, const wchar_t* materialPath, const wchar_t* texturePath, bool flag) override;
    bool ReadFromStream(BasicQzStream* stream, const SceneReadContext& context) override;
    bool WritePositions(ArchiveStreams& archive) override;
    bool ReadPositions(ArchiveStreams& archive) override;
    void SetTexture(const std::shared_ptr<CGenTextureInfo>& texture) override;
    void ReleaseGpuBuffers() override;
    void CollectTextures(std::set<std::shared_ptr<CGenTextureInfo>>& out) override;
    std::shared_ptr<CGeomMash> Clone() override;
    bool Draw(CRenderState& state) override;
    bool HasTransparency() override;
    void GetPointPositions(std::vector<CVect3D>& out) override;
    CPolySection* GetSection(int index) override;
    CClassesListEnum<CPolySection*>* CreateSectionEnum() override;
    void GetSections(std::vector<CPolySection*>& out) override;
    float SetScale(const CVect3D& newScale, const CVect3D* centre) override;
    void Translate(const CVect3D& offset) override;
    int GetTriangleCount(bool all) override;
    int GetVertexCount() override;
    void SetSectionsBufferFlag(bool keep) override;
    void UpdateTransparency() override;
    void UpdateBounds() override;
    // Patch triangle indices count 2 x samples u x samples v per patch.
    bool GetTriangleNormal(int triangle, CVect3D& out) override;
    bool GetTriangleVertices(int triangle, CVect3D& a, CVect3D& b, CVect3D& c) override;
    int FindSectionOfVertex(int vertex) override;
    int FindSectionOfTriangle(int triangle) override;
    int PickRay(PickInfo& info, float& distance, CVect3D& hitPoint) override;
    // The nearest control point on the screen, without a tolerance.
    float FindNearestScreenVertex(CMWindow* window, const CVect2D& point, int& sectionIndex, int& vertexIndex,
                                  bool includeHidden) override;
    void BuildCollision(int flip, const std::list<std::shared_ptr<std::vector<CPolySection*>>>& extra,
                        bool withoutSections) override;
    // Pointers to the homogeneous control points of visible patches (all of them when all
    // is set) whose flags have no bit of mask.
    virtual void GetControlPoints(std::vector<CVect4D*>& out, bool all, int32_t mask);

    // The same points divided by their weights.
    void GetPointPositions(std::vector<CVect3D>& out, bool all, int32_t mask);
    // The nearest control point on the screen in pixels; with a tolerance above 0 a point
    // counts only when both offsets are within it. patchNumber is the patch index + 1.
    float FindNearestScreenVertex(CMWindow* window, const CVect2D& point, int& patchNumber, int& pointIndex, bool all,
                                  float tolerance);

    // The body of a .nrb file; false when the file is refused or cut short. Patches that
    // cannot be evaluated are dropped and the others kept.
    bool LoadNrb(ArchiveStreams& archive, const wchar_t* materialPath, const wchar_t* texturePath, bool flag);
    // The same counts on every patch; a count below 0 keeps each patch's own. When the
    // patches would then generate more vertices (counted as their evaluation work where that
    // is more) than the budget shared with the other live geometries has left for them, both
    // directions are lowered together to the largest count that fits (a direction asking
    // fewer keeps its own); a count that some patch refuses by itself (it alone would pass
    // the whole budget) changes nothing. Either way one line names the geometry (and node,
    // the name of the node that asks, when given) and the counts kept.
    void SetTessellation(int nu, int nv, const std::wstring& node = std::wstring());
    void SetTessellationU(int n, const std::wstring& node = std::wstring());
    void SetTessellationV(int n, const std::wstring& node = std::wstring());
    // The geometry as the log names it: its name, else its file, else its number in the
    // scene file.
    std::string LogName() const;
    void RebuildStitching();
    void PrepareAll();
    void TessellatePending();

    std::vector<std::unique_ptr<CNurbsSurface>> patches;
    // The patches, most opaque first.
    std::vector<CNurbsSurface*> drawList;
    std::map<std::wstring, int> patchNames;
    float position[3] = {0.0f, 0.0f, 0.0f};
    float rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    int32_t patchCount = 0;
    float version = 0.0f;
    int32_t transformPresent = 0;
    bool stitching = false;
    bool drawable = true;
    // The control points as small boxes and the control net as lines, in place of the
    // patches; the selected patch in its own colour.
    bool showControlNet = false;
    int32_t selectedPatch = -1;
    // Four neighbour lists per patch (first row, last row, first column, last column) of
    // patch indices that exist and differ from the patch.
    std::vector<std::vector<int32_t>> stitchLists;
    std::vector<NurbsStitchPair> stitchPairs;
    bool prepared = false;
    bool stitched = false;
    bool allTessellated = false;
    bool boundsValid = false;

private:
    // The section holding a global patch triangle, with triangle made local to it; null when
    // the index names no real triangle.
    CPolySection* PatchSectionOfTriangle(int& triangle);
    // keptIndex: the patch vector position of each file patch, -1 for one dropped.
    bool ReadStitching(ArchiveStreams& archive, const std::vector<int32_t>& keptIndex);
    enum class BudgetFit { Fits, Short, Never };
    static constexpr int kNoCap = 0x7fffffff;
    // Whether the counts, each at most cap, fit what the vertex budget has left; total: the
    // vertices then.
    BudgetFit FitVertexBudget(int nu, int nv, int cap, int64_t& total) const;
    void ApplyTessellation(int nu, int nv, const std::wstring& node);
    void WriteStitching(ArchiveStreams& archive);
    void WritePatches(ArchiveStreams& archive);
    bool ReadPatches(ArchiveStreams& archive, const SceneReadContext& context);
    // LoadNrb without its allocation guard.
    bool ReadNrb(ArchiveStreams& archive, const wchar_t* materialPath, const wchar_t* texturePath, bool flag);
    std::vector<char> m_refresh;
    std::vector<char> m_opaque;
};
