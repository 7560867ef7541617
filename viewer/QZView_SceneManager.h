// The viewer's camera controller: every frame it turns the mouse into an orbit about the
// vertical axis, a zoom toward that axis and a change of height, eases the camera toward a
// target after wheel turns, and turns the light rig instead while Shift is held. It also
// opens a style package into the scene's "PolysGroup" and frames it. Main thread only.
#pragma once

#include "ManagerBase.h"
#include "QZMExport.h"
#include "QZMPrefetch.h"

#include "VectMath.h"

#include <cstdint>
#include <memory>

class CMMouse;
class CMUniverse;
class CMViewpoint;
class CMWindow;

class CQZView_SceneManager : public CManagerBase {
public:
    static constexpr float kMinDistance = 25.0f;
    static constexpr float kMaxDistance = 550.0f;
    static constexpr float kMinHeight = -200.0f;
    static constexpr float kMaxHeight = 0.0f;

    // Joins the universe's managers; the universe must outlive it.
    explicit CQZView_SceneManager(CMUniverse* universe);
    ~CQZView_SceneManager() override;

    // CManagerBase.
    void OnSceneLoaded() override;
    bool Update(int key) override;

    // False when the scene has no "PolysGroup" or the package cannot be read; the group is
    // emptied in either case once it exists.
    bool OpenStyle(const wchar_t* path);

    void HandleMouse();
    void SetTarget(const CVect3D& target);
    // rate: a fraction of a turn step; radians are rate x rotate speed x 4.
    void Rotate(float rate);
    void Zoom(float amount);
    void ChangeHeight(float amount);
    void CenterHeight();
    void StepEasing();

    CMMouse* mouse = nullptr;
    CMWindow* window = nullptr;
    CMViewpoint* viewpoint = nullptr;
    float minDistance = kMinDistance;
    float maxDistance = kMaxDistance;
    // Nothing in the viewer turns it on.
    bool autoRotate = false;
    float autoRotateStep = 0.06f;
    CVect3D target;
    // While set, every frame asks for the next; cleared at the target, or where the
    // farthest distance holds the camera back from it.
    bool easing = false;
    int32_t flags = 0;
    CQZMExport importer;
    // The package read ahead of the scene, taken by the next OpenStyle of its path.
    std::unique_ptr<CQZMPrefetch> prefetch;

private:
    CMUniverse* m_universe;
};
