// The geometry node of NURBS geometry: draws as any geometry node and adds the tessellation
// counts to its record.
#pragma once

#include "MGeometry.h"

class CNurbsGeom;

class CMNurbsGeometry : public CMGeometry {
public:
    CMNurbsGeometry();
    ~CMNurbsGeometry() override;

    // The geometry node record, then tessellation V and U and the first patch's sample
    // capacities V and U.
    bool Save(ArchiveStreams& archive) override;
    bool LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context) override;
    // False until the NURBS geometry has computed its own bounds; tried again next frame.
    bool UpdateBounds(CRenderState& state) override;
    // Both share the geometry.
    CMNode* Clone(CMNode* parent) override;
    CMNode* CloneShared(CMNode* parent) override;
    bool LoadGeometry(const wchar_t* path, const wchar_t* materialPath) override;

    // Null when the bound geometry is not NURBS.
    CNurbsGeom* GetNurbsGeometry() const { return m_nurbs; }

private:
    void RefreshNurbsView();

    CNurbsGeom* m_nurbs = nullptr;
};
