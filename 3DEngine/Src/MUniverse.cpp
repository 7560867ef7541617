/*
 * Holds a scene together: its window and node tree, the name registry, the lighting, the device
 * and the frame step. Open picks a file and has a saver load it, LoadRecord builds or merges the
 * universe's part, and Go1 draws one frame and tells the caller whether another is wanted. Nodes
 * and empty mesh records share the registry, and a lookup can turn a record into a node. Init has
 * to run before Go1 draws, and Shutdown takes things down in a fixed order.
 */
#include "MUniverse.h"

#include "BinarySaver.h"
#include "EmptyMeshes.h"
#include "GenTextureManager.h"
#include "MGeometry.h"
#include "MRootNode.h"
#include "MViewpoint.h"
#include "MWindow.h"
#include "ManagerBase.h"
#include "MvrFileVersion.h"
#include "SceneReadContext.h"
#include "ObjectCreator.h"

#include "CubeTextureInfo.h"
#include "GlContext.h"
#include "RenderDevice_Ogl.h"

#include "QzApp.h"
#include "QzFileDialog.h"

#include "AppFolders.h"
#include "ArchiveStreams.h"
#include "ArchiveString.h"
#include "IOUtils.h"
#include "TextConv.h"
#include "TextFormat.h"

#include "QzLog.h"
#include "QzUnicode.h"

#include <sys/stat.h>

#include <cmath>

namespace {

constexpr const char* kLogSource = "..\\Src\\MUniverse";
constexpr int kGo1ExceptionLine = 361;
constexpr int kFailureLevel = 3;
constexpr const char* kGo1ExceptionText = "CMUniverse::Go1 exception caught";
constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kAtanScale = 0.99999994f;

// Looked at without opening it: opening a FIFO would wait for a writer, and a folder is no
// scene either.
bool IsRegularFile(const std::wstring& path)
{
    const std::string normal = NormalizeFileName(wide2utf(path));
    struct stat info {};
    return !normal.empty() && stat(normal.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

CMUniverse::CMUniverse()
    : mouse(this), meshManager(this), materialManager(&environment), pathCollections(this), m_textureManager(),
      m_hdri(std::make_unique<HdriRecord>())
{
    SetName(L"Universe");
    m_textureManager = std::make_unique<CGenTextureManager>(this);
}

CMUniverse::~CMUniverse()
{
    // Shutdown returns at once when the universe was never initialised or is already shut down, so
    // the resets below also cover what it then leaves: the texture manager first, then the device.
    Shutdown();
    m_textureManager.reset();
    m_device.reset();
    m_hdri.reset();
    ClearObjectCreatorMap();
}

void CMUniverse::AdoptDevice(std::unique_ptr<CRenderDevice> device)
{
    m_device = std::move(device);
}

void CMUniverse::ForgetWindow(CMWindow* window)
{
    // The comparison keeps a window that has already been replaced from clearing the pointer to
    // its successor.
    if (m_window == window)
        m_window = nullptr;
}

void CMUniverse::AttachWindow(CMWindow* window)
{
    // Attaching the window already held must do nothing; otherwise it would be deleted and its
    // dead address stored again.
    if (window == m_window)
        return;
    delete m_window;
    m_window = window;
}

// ---- start-up and shutdown ----

bool CMUniverse::Init()
{
    m_initialised = true;
    // A device handed in through AdoptDevice is kept as it is, without attaching it or setting the
    // shader path here.
    if (!m_device) {
        HGLRC shared = GetSharedGLContext();
        m_device = std::make_unique<CRenderDevice_Ogl>();
        // Without its 3D window yet, the device is bound when the scene makes that window:
        // binding it to the host first would make a context only to replace it.
        if (m_window && m_window->GetHwnd())
            m_device->Attach(m_window->GetHwnd(), shared);
        LoadBasicShader();
    }
    mouse.Reset(this);
    return m_device != nullptr;
}

void CMUniverse::LoadBasicShader()
{
    if (m_device)
        m_device->SetShaderPath(FormatW(L"%sShaders/basic", ResourcesFolder()));
}

bool CMUniverse::Open()
{
    std::wstring path = environment.GetDefaultFile();
    if (!IsRegularFile(path)) {
        QzFileDialog dialog;
        if (dialog.DoModal() == 1)
            path = utf2Wide(dialog.GetFileName());
    }
    environment.SetFromPath(path.c_str());
    if (!m_initialised)
        Init();
    bool result = false;
    // Lower-cased so that ROOM.MVR is accepted too. A path without the extension loads nothing,
    // and Open returns false.
    if (ToLowerW(path).find(L".mvr") != std::wstring::npos) {
        CBinarySaver saver;
        result = saver.Load(path.c_str(), this);
    }
    MvrFileVersion = kSceneVersionAfterOpen;
    return result;
}

void CMUniverse::NotifySceneLoaded()
{
    // A merge adds to a scene that is already open, so neither the window bounds nor the listeners
    // are told of a new one.
    if (merging)
        return;
    if (m_window)
        m_window->RefreshBounds();
    BroadcastSceneLoaded(this);
}

void CMUniverse::Shutdown()
{
    if (!m_initialised)
        return;
    // Cleared before the teardown starts, so a second call, such as the one from the destructor,
    // returns at the top.
    m_initialised = false;
    m_nodeRegistry.clear();
    BroadcastReset(this);
    materialManager.Clear();
    ClearObjectCreatorMap();
    if (m_window && m_window->GetRoot()) {
        CMRootNode* root = m_window->GetRoot();
        // The window lets go of the root before Destroy deletes it, because the window itself
        // lives on for a few more steps.
        m_window->DropRoot();
        root->Destroy();
    }
    meshManager.Clear();
    if (m_textureManager)
        m_textureManager->ReleaseAll();
    if (m_device)
        m_device->Destroy();
    if (CMWindow* window = m_window) {
        // The member is cleared before the delete, so whatever the window's destructor runs finds
        // no window in the universe.
        m_window = nullptr;
        delete window;
    }
    m_device.reset();
    pathCollections.Clear();
}

// ---- the name registry ----

bool CMUniverse::RegisterNode(CMNode* node)
{
    if (!node)
        return false;
    const wchar_t* name = node->GetName();
    if (!name || !*name)
        return false;
    // Only a node of this universe's tree reports its renames and its end here; any other
    // keeps its own copy of the name.
    m_nodeRegistry.Insert(node, node->GetRootUniverse() != static_cast<CSceneHost*>(this));
    return true;
}

void CMUniverse::UnregisterNode(CMNode* node)
{
    if (!node)
        return;
    const wchar_t* name = node->GetName();
    // The entry is looked up by the name the node has now, so a node must be unregistered before
    // its name changes.
    if (name)
        m_nodeRegistry.Erase(name);
}

void CMUniverse::KeepNodeName(CMNode* node)
{
    if (node)
        m_nodeRegistry.KeepName(node);
}

CMNode* CMUniverse::FindNode(const wchar_t* name)
{
    if (!name)
        return nullptr;
    // Live nodes take precedence. When only an empty mesh record has the name, its group makes the
    // node now, so a plain lookup can change the tree; FindRegisteredNode never does that.
    if (CMNode* node = m_nodeRegistry.Find(name))
        return node;
    EmptyMeshRecord* record = m_nodeRegistry.FindRecord(name);
    return record ? record->group->Make(*record) : nullptr;
}

CMNode* CMUniverse::FindRegisteredNode(const wchar_t* name)
{
    return name ? m_nodeRegistry.Find(name) : nullptr;
}

void CMUniverse::RegisterEmptyMesh(EmptyMeshRecord* record)
{
    if (record && !record->name.empty())
        m_nodeRegistry.InsertRecord(record);
}

void CMUniverse::UnregisterEmptyMesh(const EmptyMeshRecord* record)
{
    if (record)
        m_nodeRegistry.EraseRecord(record);
}

bool CMUniverse::IsEmptyMeshRegistered(const EmptyMeshRecord* record)
{
    return record && m_nodeRegistry.HoldsName(record);
}

void CMUniverse::ForgetPick()
{
    mouse.ClearPick();
}

// ---- lighting ----

void CMUniverse::ApplyAmbient()
{
    // The intensity scales each channel: colour (0.5, 1, 0) at intensity 0.5 gives (0.25, 0.5, 0).
    if (m_device)
        m_device->SetGlobalAmbient(CVect3D{ambientColour.x * ambientIntensity, ambientColour.y * ambientIntensity,
                                           ambientColour.z * ambientIntensity});
}

void CMUniverse::SetHdriUniforms()
{
    if (!m_device)
        return;
    if (!m_hdri->textures.empty())
        m_device->SetCubeTexture("hdriDiffuseTexture", m_hdri->textures[0]);
    const std::vector<float> lobes = GetSpecularLobeTable();
    for (std::size_t i = 0; i < lobes.size(); ++i) {
        const int index = static_cast<int>(i);
        m_device->SetUniformFloat(FormatA("hdri.powerValue_%d", index), lobes[i]);
        // This is the angle at which a cosine raised to the lobe's power falls to one half. Power
        // 1 gives acos(0.5), about 1.047 radians or 60 degrees; power 10 gives about 0.368
        // radians, a much narrower lobe.
        m_device->SetUniformFloat(FormatA("hdri.coeffValue_%d", index),
                                  std::acos(std::pow(0.5f, 1.0f / lobes[i])));
    }
    m_device->SetUniformFloat("hdri.exposure", m_hdri->exposure);
    CVect3D eye;
    if (m_window && m_window->GetViewpoint())
        m_window->GetViewpoint()->GetPosition(eye);
    // The environment's own turn, converted to radians, plus the eye's bearing around the vertical
    // axis. An eye on -Z adds nothing and an eye on +X adds a quarter turn, so with
    // rotationDegrees at 90 the latter gives about half a turn. The matrix below turns about Y
    // only and leaves heights unchanged.
    const float a = m_hdri->rotationDegrees * kDegreesToRadians + std::atan2(eye.x, -eye.z) * kAtanScale;
    CMatrix3 rotation;
    const float values[9] = {std::cos(a), 0.0f, std::sin(a), 0.0f, 1.0f, 0.0f, -std::sin(a), 0.0f, std::cos(a)};
    for (int i = 0; i < 9; ++i)
        rotation.m[i] = values[i];
    m_device->SetUniformMat3("hdri.rotateMat", rotation);
}

void CMUniverse::SetHdriSpecularTextures(float shininess, bool all)
{
    if (!m_device)
        return;
    // With all set, each texture goes to the sampler of its own index and shininess plays no part.
    // Otherwise only two neighbouring lobes are bound, and the weight filled in by
    // FindSpecularLobe tells the shader how to mix them.
    if (all) {
        for (std::size_t i = 0; i < m_hdri->textures.size(); ++i)
            m_device->SetCubeTexture(FormatA("hdriSpecTexture_%d", static_cast<int>(i)), m_hdri->textures[i]);
        return;
    }
    float weight = 0.0f;
    const int k = FindSpecularLobe(shininess, weight);
    m_device->SetCubeTexture("hdriSpecTexture_0", GetHdriTexture(this, k));
    m_device->SetCubeTexture("hdriSpecTexture_1", GetHdriTexture(this, k + 1));
    m_device->SetUniformFloat("hdri.interCoeff", weight);
}

void CMUniverse::Release() {}

// ---- the universe record ----

bool CMUniverse::Save(ArchiveStreams& archive)
{
    BasicQzStream* out = archive.output;
    // Each write runs even after an earlier one failed, and ok keeps the failure. The order has to
    // match LoadRecord, which finds the fields by position alone.
    bool ok = CMObject::Save(archive);
    ok = WriteValue(out, ambientColour) && ok;
    ok = WriteValue(out, ambientIntensity) && ok;
    ok = WriteValue(out, static_cast<uint8_t>(recordFlag ? 1 : 0)) && ok;
    if (m_window)
        ok = m_window->Save(archive) && ok;
    ok = mouse.Save(archive) && ok;
    // These two bytes and the float are the six spare bytes that LoadRecord reads past at the end
    // of the record.
    ok = WriteValue(out, uint8_t{0}) && ok;
    ok = WriteValue(out, uint8_t{0}) && ok;
    ok = WriteValue(out, 0.0f) && ok;
    return ok;
}

bool CMUniverse::Load(ArchiveStreams& archive)
{
    return LoadRecord(archive, MakeReadContext(this, kSceneVersionAfterOpen));
}

bool CMUniverse::LoadRecord(ArchiveStreams& archive, const SceneReadContext& context)
{
    if (!CMObject::Load(archive))
        return false;
    CVect3D colour;
    float intensity = 0.0f;
    uint8_t flag = 0;
    ReadValue(archive, colour);
    ReadValue(archive, intensity);
    ReadValue(archive, flag);
    if (archive.failed)
        return false;
    uint8_t spare[2] = {};
    float spareFloat = 0.0f;
    // When merging, the ambient values and the flag just read are dropped and the window record
    // goes into the existing window, so the open scene keeps its own lighting.
    if (merging) {
        if (!m_window || !m_window->LoadRecord(archive, context))
            return false;
        // The mouse record still has to be read to bring the stream to the spare bytes, so it goes
        // into a temporary and the live mouse state stays.
        CMMouse discarded(this);
        if (!discarded.Load(archive))
            return false;
        ReadValue(archive, spare);
        ReadValue(archive, spareFloat);
        return !archive.failed;
    }
    ambientColour = colour;
    ambientIntensity = intensity;
    recordFlag = flag != 0;
    // A scene loaded over another replaces its window and tree.
    if (CMWindow* old = m_window) {
        if (CMRootNode* root = old->GetRoot()) {
            old->DropRoot();
            root->Destroy();
        }
        m_window = nullptr;
        delete old;
    }
    m_window = new CMWindow(this);
    bool ok = m_window->LoadRecord(archive, context);
    // Reset comes before the load, since it would otherwise undo the values read from the record.
    mouse.Reset(this);
    // After a window record that failed, the stream position means nothing, so the mouse record is
    // not tried.
    ok = ok && mouse.Load(archive);
    ReadValue(archive, spare);
    ReadValue(archive, spareFloat);
    if (m_textureManager)
        m_textureManager->FinalizeTextures();
    return ok && !archive.failed;
}

// ---- the frame step ----

bool CMUniverse::Go1()
{
    // A call made from inside a running frame returns here instead of drawing recursively; the
    // true result asks the caller to come back.
    if (!m_initialised || m_inFrame)
        return true;
    m_inFrame = true;
    // What is drawn now shows every change asked for before it.
    m_frameRequested = false;
    int32_t flags = 0;
    bool imagesToRetry = false;
    try {
        // The lock is only tried: if it is held elsewhere the frame is skipped without waiting,
        // and the pick request and mouse flags stay for a later call.
        std::unique_lock<QzMutex> guard(m_lock, std::try_to_lock);
        if (guard.owns_lock() && m_window && m_device) {
            if (mouse.pickRequest)
                mouse.Pick();
            if (mouse.redrawCountdown > 0)
                --mouse.redrawCountdown;
            m_window->RenderFrame();
            // The stored flags stand in for the live ones while the countdown runs. Starting at 2,
            // this frame lowers it to 1 and uses storedFlags; the next lowers it to 0 and uses
            // flags again.
            flags = mouse.redrawCountdown != 0 ? mouse.storedFlags : mouse.flags;
            // Flags and wheel travel are consumed by the frame that has drawn them, so the same
            // input does not act twice.
            mouse.flags = 0;
            mouse.wheelTotal = 0;
        }
        // Images that waited for the pixel budget load in a later frame, once this one's
        // uploads gave it back; without input no frame would come.
        if (guard.owns_lock())
            imagesToRetry = m_textureManager && m_textureManager->HasImagesToRetry();
    } catch (...) {
        if (qz::GetLogLevel() >= kFailureLevel)
            qz::WriteLogRaw(kGo1ExceptionText, kLogSource, kGo1ExceptionLine, kFailureLevel);
    }
    // Placed after the catch so that it also runs when drawing threw; if it stayed set, every
    // later call would return at the top and nothing would be drawn again.
    m_inFrame = false;
    // Another frame is wanted while a held-button flag is set, while images wait to load, or when
    // RequestFrame was called during this frame.
    return (flags & CMMouse::kHeldMask) != 0 || imagesToRetry || m_frameRequested;
}

void CMUniverse::RequestFrame()
{
    m_frameRequested = true;
    // Inside a frame the flag is enough, because Go1 reads it on its way out. Outside one, the
    // main thread may be asleep waiting for messages, so the posted message below wakes it.
    if (m_inFrame)
        return;
    // A message that does not start an idle phase by itself (an expose) still draws.
    IdleWakeFlag = true;
    PostThreadMessageW(GetMainThreadQueueId(), WM_TIMER, 0, 0);
}
