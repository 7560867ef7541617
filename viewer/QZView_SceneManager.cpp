#include "QZView_SceneManager.h"

#include "ViewerSettings.h"

#include "MMouse.h"
#include "MNode.h"
#include "MUniverse.h"
#include "MvrFileVersion.h"
#include "MViewpoint.h"
#include "MWindow.h"

#include "QzLog.h"
#include "QzPhaseTimes.h"
#include "QzUnicode.h"
#include "QzWin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kStyleGroupName = L"PolysGroup";
constexpr const wchar_t* kLightRigName = L"LightSwitcer-2";
constexpr float kWheelOutFactor = 1.21875f;
constexpr float kWheelInFactor = 0.875f;
constexpr float kMaxRate = 0.45f;
constexpr float kMinRateScale = 0.0025f;
constexpr float kEasingFraction = 0.3f;
constexpr float kEasingDoneDistance = 0.1f;
// A frame of easing leaves 0.7 of the way; one that leaves more than this is held back.
constexpr float kEasingProgress = 0.9f;
constexpr float kStyleCameraZ = -200.0f;

// Zero for a direction too short to aim along.
CVect3D NormalisedOrZero(const CVect3D& v)
{
    const float length2 = Vect3Length2(v);
    if (length2 <= 1e-7f)
        return {};
    const float length = std::sqrt(length2);
    return {v.x / length, v.y / length, v.z / length};
}

// Whether a coordinate still short of the target came clearly nearer from before to after.
// Coordinates that are not numbers never do.
bool NearerOnSomeAxis(const CVect3D& before, const CVect3D& after, const CVect3D& target)
{
    const float wasOff[3] = {std::fabs(target.x - before.x), std::fabs(target.y - before.y),
                             std::fabs(target.z - before.z)};
    const float isOff[3] = {std::fabs(target.x - after.x), std::fabs(target.y - after.y),
                            std::fabs(target.z - after.z)};
    for (int axis = 0; axis < 3; ++axis) {
        if (isOff[axis] >= kEasingDoneDistance && isOff[axis] < kEasingProgress * wasOff[axis])
            return true;
    }
    return false;
}

// Looking horizontally at the vertical axis from (x, ., z).
CVect3D TowardAxis(float x, float z)
{
    return NormalisedOrZero(CVect3D{-x, 0.0f, -z});
}

// Every failed open gets one line, also where the user sees no message. A reason may quote a
// name from inside the package.
void TellOpenFailure(const wchar_t* path, const std::string& reason)
{
    std::fprintf(stderr, "qzmviewer: cannot open '%s': %s\n", path ? qz::Printable(std::wstring(path)).c_str() : "",
                 reason.empty() ? "it could not be read" : qz::Printable(reason).c_str());
}

} // namespace

CQZView_SceneManager::CQZView_SceneManager(CMUniverse* universe) : CManagerBase(universe), m_universe(universe)
{
    importer.downloadLocation = kLatestViewerDownloadLocation;
}

CQZView_SceneManager::~CQZView_SceneManager() = default;

void CQZView_SceneManager::OnSceneLoaded()
{
    mouse = m_universe ? &m_universe->mouse : nullptr;
    window = m_universe ? m_universe->GetWindow() : nullptr;
    if (window)
        window->mouseNavigation = false;
    viewpoint = window ? window->GetViewpoint() : nullptr;
}

bool CQZView_SceneManager::Update(int)
{
    HandleMouse();
    if (easing)
        StepEasing();
    if (autoRotate)
        Rotate(autoRotateStep);
    // The loop draws one frame per burst of input: without asking, the camera would stop
    // 0.3 of the way to where the wheel sent it.
    if (easing && m_universe)
        m_universe->RequestFrame();
    return true;
}

void CQZView_SceneManager::HandleMouse()
{
    // Frames are drawn only once a scene is loaded; without one there is nothing to steer.
    if (!mouse || !window || !viewpoint)
        return;
    const CVect2D cursor = mouse->GetEffectivePosition();
    float view[2] = {cursor.x, cursor.y};
    window->ScreenToView(view);
    const float vx = view[0];
    const float vy = view[1];
    flags = mouse->GetEffectiveFlags();

    CVect3D p;
    viewpoint->GetPosition(p);
    if (flags & CMMouse::kWheel) {
        const float f = mouse->wheelTotal < 0 ? kWheelOutFactor : kWheelInFactor;
        SetTarget(CVect3D{p.x * f, p.y, p.z * f});
    }

    // Far from the axis the same cursor offset turns and climbs faster.
    const float k = std::max(Vect3Length(p) / maxDistance, kMinRateScale);
    const float rate = std::clamp(-1.5f * vx * k, -kMaxRate, kMaxRate);

    constexpr int32_t kLeftAndRight = CMMouse::kLeftHeld | CMMouse::kRightHeld;
    if ((flags & kLeftAndRight) == kLeftAndRight) {
        easing = false;
        Rotate(rate);
        Zoom(0.5f * vy);
        return;
    }
    if (!(flags & CMMouse::kLeftHeld))
        return;
    easing = false;
    const float height = std::clamp(vy * k, -kMaxRate, kMaxRate);
    if (std::fabs(vx) > 0.25f * std::fabs(vy))
        Rotate(rate);
    if (std::fabs(vx) < 0.01f || std::fabs(vy) > 0.25f * std::fabs(vx))
        ChangeHeight(height);
}

void CQZView_SceneManager::Rotate(float rate)
{
    if (!mouse)
        return;
    const float angle = rate * mouse->GetRotateSpeed() * 4.0f;
    if (GetKeyState(VK_SHIFT) & 0x8000) {
        if (CMNode* rig = m_universe ? m_universe->FindNode(kLightRigName) : nullptr)
            rig->RotateY(angle);
        return;
    }
    if (!viewpoint)
        return;
    CVect3D p;
    viewpoint->GetPosition(p);
    const CVect3D turned = RotateAboutY(CVect3D{p.x, 0.0f, p.z}, angle);
    viewpoint->SetPosition(CVect3D{turned.x, p.y, turned.z});
    viewpoint->SetDirection(TowardAxis(turned.x, turned.z));
}

void CQZView_SceneManager::Zoom(float amount)
{
    if (!viewpoint || !mouse)
        return;
    CVect3D p;
    viewpoint->GetPosition(p);
    const float d = std::sqrt(p.x * p.x + p.z * p.z);
    const float wanted = std::clamp(d + amount * 2.0f * mouse->GetMoveSpeed(), minDistance, maxDistance);
    CVect3D moved{0.0f, p.y, 0.0f};
    if (d > 0.0f) {
        moved.x = p.x * wanted / d;
        moved.z = p.z * wanted / d;
    }
    viewpoint->SetPosition(moved);
    viewpoint->SetDirection(TowardAxis(moved.x, moved.z));
}

void CQZView_SceneManager::ChangeHeight(float amount)
{
    if (!viewpoint || !mouse)
        return;
    CVect3D p;
    viewpoint->GetPosition(p);
    const float step = amount * 2.0f * mouse->GetMoveSpeed();
    const float y = std::clamp(p.y + step, kMinHeight, kMaxHeight);
    viewpoint->SetPosition(CVect3D{p.x, y, p.z});
    // Aimed at the axis point at the old height, by the step as asked, not as clamped.
    viewpoint->SetDirection(NormalisedOrZero(CVect3D{-p.x, -step, -p.z}));
}

void CQZView_SceneManager::SetTarget(const CVect3D& v)
{
    autoRotate = false;
    easing = true;
    target = v;
    const float horizontal = std::sqrt(v.x * v.x + v.z * v.z);
    if (horizontal >= minDistance)
        return;
    if (horizontal == 0.0f) {
        target.x = 0.0f;
        target.z = 0.0f;
        return;
    }
    target.x = v.x * minDistance / horizontal;
    target.z = v.z * minDistance / horizontal;
}

void CQZView_SceneManager::StepEasing()
{
    if (!viewpoint) {
        easing = false;
        return;
    }
    CVect3D before;
    viewpoint->GetPosition(before);
    CVect3D p = before;
    p.x += (target.x - p.x) * kEasingFraction;
    p.y += (target.y - p.y) * kEasingFraction;
    p.z += (target.z - p.z) * kEasingFraction;
    viewpoint->SetPosition(p);
    if (std::fabs(target.x - p.x) < kEasingDoneDistance && std::fabs(target.y - p.y) < kEasingDoneDistance &&
        std::fabs(target.z - p.z) < kEasingDoneDistance)
        easing = false;
    Zoom(0.0f);
    // Zoom keeps the camera within the farthest distance, so a wheel turn out from there
    // sets a target it never reaches; easing on would draw frames for ever.
    CVect3D after;
    viewpoint->GetPosition(after);
    if (easing && !NearerOnSomeAxis(before, after, target))
        easing = false;
}

void CQZView_SceneManager::CenterHeight()
{
    CMNode* group = m_universe ? m_universe->FindNode(kStyleGroupName) : nullptr;
    if (!group || !viewpoint)
        return;
    CVect3D centre;
    group->GetBoundsCenter(centre);
    CVect3D p;
    viewpoint->GetPosition(p);
    viewpoint->SetPosition(CVect3D{p.x, centre.y, p.z});
}

bool CQZView_SceneManager::OpenStyle(const wchar_t* path)
{
    CMNode* group = m_universe ? m_universe->FindNode(kStyleGroupName) : nullptr;
    if (!group) {
        TellOpenFailure(path, "the environment has no node \"PolysGroup\"");
        return false;
    }
    // A copy: taking a child out changes the list being walked.
    const std::vector<CMNode*> children = group->GetChildren();
    for (CMNode* child : children) {
        group->RemoveChild(child);
        child->Destroy();
    }
    // The style goes into the loaded scene, read with the version its load left in force.
    const SceneReadContext scene = MakeReadContext(m_universe, MvrFileVersion);
    std::unique_ptr<CQZMPrefetch> read = std::move(prefetch);
    if (read && (!path || read->GetPath() != path || read->GetMaxUnpackedBytes() != importer.maxUnpackedBytes))
        read.reset();
    if (!read && path)
        read = std::make_unique<CQZMPrefetch>(path, importer.maxUnpackedBytes);
    const bool loaded = read ? importer.LoadPrefetched(*read, group, scene) : importer.LoadFile(path, group, scene);
    read.reset();
    if (!loaded) {
        TellOpenFailure(path, importer.GetFailureReason());
        return false;
    }
    qz::MarkPhase(qz::Phase::Parse);
    qz::ArmPhaseReport();
    if (viewpoint) {
        CVect3D centre;
        group->GetBoundsCenter(centre);
        viewpoint->SetPosition(CVect3D{0.0f, centre.y, kStyleCameraZ});
        viewpoint->SetDirection(CVect3D{0.0f, 0.0f, 1.0f});
    }
    CenterHeight();
    Zoom(0.0f);
    return true;
}
