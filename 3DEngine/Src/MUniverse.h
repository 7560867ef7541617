// The scene world of one 3D view: its device, its 3D window with the viewpoint and node
// tree, the mouse state, the managers of meshes, material tables, textures and camera paths, the
// environment folders and the registry of named nodes. Main thread only.
#pragma once

#include "Environment.h"
#include "MMouse.h"
#include "MObject.h"
#include "MPathCollectionMng.h"
#include "MashManager.h"
#include "MatTable.h"
#include "NodeNameIndex.h"
#include "SceneHost.h"

#include "QzMutex.h"
#include "QzWin.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class CGenTextureManager;
class CMWindow;
class CRenderDevice;
class CubeTextureInfo;
struct ArchiveStreams;
struct SceneReadContext;

// The image-based-lighting record. Nothing in the viewer fills or enables it.
struct HdriRecord {
    bool enabled = false;
    // Diffuse first, then the specular lobes.
    std::vector<std::shared_ptr<CubeTextureInfo>> textures;
    float exposure = 0.0f;
    float rotationDegrees = 0.0f;
};

class CMUniverse : public CMObject, public CSceneHost {
public:
    CMUniverse();
    ~CMUniverse() override;
    CMUniverse(const CMUniverse&) = delete;
    CMUniverse& operator=(const CMUniverse&) = delete;

    // The universe record: ambient light, the 3D window (with its viewpoint and node tree)
    // and the mouse. Load answers false when the record was cut short; it reads the record
    // as the current scene version lays it out, LoadRecord as the context's does.
    bool Save(ArchiveStreams& archive) override;
    bool Load(ArchiveStreams& archive) override;
    bool LoadRecord(ArchiveStreams& archive, const SceneReadContext& context);
    // The universe is owned by its host (the viewer's main window), never by a releaser.
    void Release() override;
    // One frame when there is a window and a device; true while a mouse button is held,
    // while images that waited for the pixel budget could load in the next frame, or when
    // something asked for another frame during this one.
    virtual bool Go1();
    // Asks for one more frame, so that a change made now is shown without further input.
    // Inside a frame the step answers true; elsewhere the message loop is woken for it.
    // Main thread only.
    void RequestFrame();
    bool IsFrameRequested() const { return m_frameRequested; }
    bool IsInFrame() const { return m_inFrame; }

    // False only when no device could be made.
    bool Init();
    void LoadBasicShader();
    // The environment's current file, or one chosen in a dialog when it is missing.
    bool Open();
    void NotifySceneLoaded();
    // Does its work once after each Init.
    void Shutdown();

    // CSceneHost.
    bool RegisterNode(CMNode* node) override;
    void UnregisterNode(CMNode* node) override;
    CMNode* FindNode(const wchar_t* name) override;
    CMNode* FindRegisteredNode(const wchar_t* name) override;
    void RegisterEmptyMesh(EmptyMeshRecord* record) override;
    void UnregisterEmptyMesh(const EmptyMeshRecord* record) override;
    bool IsEmptyMeshRegistered(const EmptyMeshRecord* record) override;
    void KeepNodeName(CMNode* node) override;
    bool IsMerging() override { return merging; }
    void ForgetPick() override;
    std::shared_ptr<CGeomMash> GetGeometryById(int32_t id) override { return meshManager.GetGeometryById(id); }
    const CEnvironment* GetEnvironment() override { return &environment; }
    std::shared_ptr<CGeomMash> LoadGeometry(const wchar_t* path, const wchar_t* materialPath) override
    {
        return meshManager.LoadGeometry(path, materialPath);
    }

    void ApplyAmbient();
    void SetHdriUniforms();
    void SetHdriSpecularTextures(float shininess, bool all);

    // A device for Init to use instead of making one; owned from then on.
    void AdoptDevice(std::unique_ptr<CRenderDevice> device);
    CRenderDevice* GetDevice() const { return m_device.get(); }
    CMWindow* GetWindow() const { return m_window; }
    // The window's destructor lets go of it.
    void ForgetWindow(CMWindow* window);
    // Takes ownership of a window built in memory (one read from a record needs none).
    void AttachWindow(CMWindow* window);
    CGenTextureManager* GetTextureManager() const { return m_textureManager.get(); }
    bool IsInitialised() const { return m_initialised; }
    QzMutex& GetLock() { return m_lock; }
    const HdriRecord& GetHdri() const { return *m_hdri; }
    const NodeNameIndex& NodeRegistry() const { return m_nodeRegistry; }

    HWND hostWindow = nullptr;
    float ambientIntensity = 0.4f;
    CVect3D ambientColour{1.0f, 1.0f, 1.0f};
    bool recordFlag = false;
    bool merging = false;
    // x, y, width, height; overrides the archived window rectangle when not degenerate.
    int32_t presetRect[4] = {0, 0, 0, 0};

    CMMouse mouse;
    CMashManager meshManager;
    CMatTableManager materialManager;
    CEnvironment environment;
    // Its path manager is the first manager of this universe.
    CMPathCollectionMng pathCollections;

private:
    CMWindow* m_window = nullptr;
    bool m_initialised = false;
    QzMutex m_lock;
    bool m_inFrame = false;
    bool m_frameRequested = false;
    std::unique_ptr<CGenTextureManager> m_textureManager;
    std::unique_ptr<CRenderDevice> m_device;
    NodeNameIndex m_nodeRegistry;
    std::unique_ptr<HdriRecord> m_hdri;
};
