/*
 * Turns the messages of a 3D view into mouse flags, camera moves and frame requests, and carries
 * the view through the scene record. Button handlers only set bits in the universe's mouse state;
 * PollMouse later combines them with the live key state and moves the viewpoint. ViewToRay and
 * ProjectToScreen are inverses built from viewAngle, nearDistance and the device viewport. The
 * universe pointer may be null, so its users test it first. Loading either builds a new viewpoint,
 * root and native window or, during a merge, hangs the nodes it reads under the existing root.
 */
#include "MWindow.h"

#include "ManagerBase.h"
#include "MRootNode.h"
#include "MUniverse.h"
#include "MViewpoint.h"
#include "RenderState.h"
#include "SceneReadContext.h"

#include "RenderDevice.h"

#include "QzApp.h"

#include "AppFolders.h"
#include "ArchiveStreams.h"
#include "ArchiveString.h"
#include "TextFormat.h"

#include "QzPhaseTimes.h"

#include <array>
#include <cmath>

namespace {

constexpr const char* kWindowTitle = "MWindow";
constexpr UINT kNoParentNotify = 0x00000004; // WS_EX_NOPARENTNOTIFY
// Pi/4 radians, that is 45 degrees: the turn for one plain arrow key press at a rotate speed of 1.
constexpr float kQuarterTurn = 0.7853982f;
constexpr float kRegionLow = 0.46f;
constexpr float kRegionHigh = 0.54f;
constexpr float kNearestDepth = 0.004f;

// By row (top, middle, bottom) and column (left, middle, right); the centre is the arrow.
const wchar_t* const kRegionCursorFiles[3][3] = {
    {L"3d_left-up.cur", L"3d_up.cur", L"3d_right-up.cur"},
    {L"3d_left.cur", nullptr, L"3d_right.cur"},
    {L"3d_left-down.cur", L"3d_down.cur", L"3d_right-down.cur"},
};

struct RegionCursors {
    bool loaded = false;
    HCURSOR arrow = nullptr;
    HCURSOR byRegion[3][3] = {};
};

// One set shared by all view windows, made on the first call.
RegionCursors& Cursors()
{
    static RegionCursors cursors;
    return cursors;
}

void LoadRegionCursors()
{
    RegionCursors& cursors = Cursors();
    if (cursors.loaded)
        return;
    // Set before the loading starts, so later windows do not repeat it even if a handle came back
    // null.
    cursors.loaded = true;
    cursors.arrow = LoadCursorW(nullptr, IDC_ARROW);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            const wchar_t* file = kRegionCursorFiles[row][column];
            cursors.byRegion[row][column] = file ? LoadCursorFromResources(file) : cursors.arrow;
        }
    }
}

} // namespace

// Both limits belong to the centre: 0.46 and 0.54 give 0, 0.45 gives -1 and 0.55 gives 1.
// Fractions below 0 or above 1 fall into the outer bands, so no range check is needed.
void RegionOfPoint(float fx, float fy, int& row, int& column)
{
    column = fx < kRegionLow ? -1 : (fx > kRegionHigh ? 1 : 0);
    row = fy < kRegionLow ? -1 : (fy > kRegionHigh ? 1 : 0);
}

CMWindow::CMWindow(CMUniverse* universe) : m_universe(universe)
{
    LoadRegionCursors();
    AddViewWindow(this);
}

CMWindow::~CMWindow()
{
    // The universe drops its pointer first, so it holds no reference to a window whose viewpoint
    // is already gone.
    if (m_universe)
        m_universe->ForgetWindow(this);
    delete m_viewpoint;
    m_viewpoint = nullptr;
    RemoveViewWindow(this);
}

// Takes ownership. Passing the viewpoint already held deletes nothing, so the pointer stays valid.
void CMWindow::SetViewpoint(CMViewpoint* viewpoint)
{
    if (viewpoint != m_viewpoint)
        delete m_viewpoint;
    m_viewpoint = viewpoint;
}

// Replaces the tree as SetViewpoint replaces the camera, except that the old root is ended through
// its own Destroy.
void CMWindow::SetRoot(CMRootNode* root)
{
    if (m_root && root != m_root)
        m_root->Destroy();
    m_root = root;
}

void CMWindow::GetRecordRect(int32_t rect[4]) const
{
    for (int i = 0; i < 4; ++i)
        rect[i] = m_recordRect[i];
}

void CMWindow::SetRecordRect(int x, int y, int width, int height)
{
    m_recordRect[0] = x;
    m_recordRect[1] = y;
    m_recordRect[2] = width;
    m_recordRect[3] = height;
}

// ---- record ----

bool CMWindow::Save(ArchiveStreams& archive)
{
    BasicQzStream* out = archive.output;
    // Each write stands to the left of the && so that it still runs after an earlier failure; ok
    // only remembers that one failed. The order must match LoadRecord.
    bool ok = CMObject::Save(archive);
    int32_t rect[4];
    GetRecordRect(rect);
    if (CRenderDevice* device = m_universe ? m_universe->GetDevice() : nullptr) {
        int viewport[4];
        device->GetViewport(viewport);
        for (int i = 0; i < 4; ++i)
            rect[i] = viewport[i];
    }
    // Fills the style slot. LoadRecord reads it to stay in step but makes no use of the value.
    ok = WriteValue(out, int32_t{0}) && ok;
    for (int32_t value : rect)
        ok = WriteValue(out, value) && ok;
    ok = WriteValue(out, viewAngle) && ok;
    ok = WriteValue(out, nearDistance) && ok;
    ok = WriteValue(out, farDistance) && ok;
    ok = WriteValue(out, clearColour) && ok;
    if (m_viewpoint)
        ok = m_viewpoint->Save(archive) && ok;
    if (m_root)
        ok = m_root->Save(archive) && ok;
    return ok;
}

bool CMWindow::Load(ArchiveStreams& archive)
{
    return LoadRecord(archive, MakeReadContext(m_universe, kSceneVersionAfterOpen));
}

// The fixed fields go into locals and the failure flag is tested once after them, so a record cut
// short there leaves the view settings unchanged. What CMObject::Load took before that stays.
bool CMWindow::LoadRecord(ArchiveStreams& archive, const SceneReadContext& context)
{
    if (!CMObject::Load(archive))
        return false;
    int32_t style = 0;
    int32_t rect[4] = {};
    float angle = 0.0f, nearPlane = 0.0f, farPlane = 0.0f;
    int32_t colour = 0;
    ReadValue(archive, style);
    for (int32_t& value : rect)
        ReadValue(archive, value);
    ReadValue(archive, angle);
    ReadValue(archive, nearPlane);
    ReadValue(archive, farPlane);
    ReadValue(archive, colour);
    if (archive.failed)
        return false;
    const bool merge = m_universe && m_universe->merging;
    // Taken during a merge as well, unlike the angle, the clip distances and the rectangle.
    clearColour = colour;
    if (merge) {
        // A merge keeps the present camera, but the viewpoint's bytes lie before the node tree and
        // must be consumed to reach it. The local viewpoint reads them when the window has none.
        CMViewpoint discarded;
        if (m_viewpoint)
            m_viewpoint->LoadView(archive, true);
        else
            discarded.LoadView(archive, true);
        if (archive.failed || !m_root)
            return false;
        auto* merged = new CMNode();
        // The node hangs under the root before its content is read and stays there if that read
        // fails. Its name is set last, so that a name from the record cannot replace it.
        m_root->AddChild(merged);
        const bool ok = merged->LoadInUniverse(m_universe, archive, context);
        merged->SetName(L"MergedRootNode");
        return ok;
    }
    viewAngle = angle;
    nearDistance = nearPlane;
    farDistance = farPlane;
    SetRecordRect(rect[0], rect[1], rect[2], rect[3]);

    SetViewpoint(new CMViewpoint());
    bool ok = m_viewpoint->LoadView(archive, false);
    SetRoot(new CMRootNode(m_universe));
    // After a failed viewpoint the stream position means nothing, so the tree is not read and the
    // new root stays as constructed.
    ok = ok && m_root->LoadInUniverse(m_universe, archive, context);

    if (m_universe) {
        const int32_t* preset = m_universe->presetRect;
        // The default of four zeros compares equal in both pairs and keeps the recorded rectangle;
        // 0, 0, 800, 600 replaces it.
        if (preset[0] != preset[2] || preset[1] != preset[3])
            SetRecordRect(preset[0], preset[1], preset[2], preset[3]);
    }
    HWND parent = m_universe ? m_universe->hostWindow : nullptr;
    if (!parent && MainQzWnd)
        parent = MainQzWnd->GetHwnd();
    // Runs after a failed read too, so the caller may get false and still have a native window.
    Create(kRecordWindowStyle, m_recordRect[0], m_recordRect[1], m_recordRect[2], m_recordRect[3], parent);
    return ok;
}

bool CMWindow::Create(UINT style, int x, int y, int width, int height, HWND parent)
{
    // Without input forwarding, the extended style keeps the parent from being sent
    // WM_PARENTNOTIFY. WS_CLIPCHILDREN keeps drawing in this window off its child windows.
    QzWnd::Create(forwardInput ? 0 : kNoParentNotify, style | WS_CLIPCHILDREN, kWindowTitle, x, y, width, height,
                  parent);
    if (CRenderDevice* device = m_universe ? m_universe->GetDevice() : nullptr) {
        RECT client{};
        GetClientRect(client);
        // Must follow the native creation, because the device needs the window handle and the
        // client size, which is smaller than the requested size when the window has a frame.
        if (device->SetSize(client.right - client.left, client.bottom - client.top, hwnd))
            device->OnResized();
        qz::MarkPhase(qz::Phase::Device);
    }
    // Until this is set OnSize leaves the device alone, since size messages can arrive during
    // creation, before the device has been given this window.
    m_created = true;
    return true;
}

// ---- size and position ----

bool CMWindow::SetPos(QzWnd* insertAfter, int x, int y, int cx, int cy, UINT flags)
{
    if (!m_universe)
        return QzWnd::SetPos(insertAfter, x, y, cx, cy, flags);
    // The lock is held for the whole base call; without a universe there is no lock to take.
    QzMutexLock guard(m_universe->GetLock());
    return QzWnd::SetPos(insertAfter, x, y, cx, cy, flags);
}

void CMWindow::OnSize(int width, int height)
{
    CRenderDevice* device = m_universe ? m_universe->GetDevice() : nullptr;
    if (!device)
        return;
    if (m_created) {
        try {
            device->Resize(width, height);
        } catch (...) {
            // A failed resize keeps the old size; the next one tries again.
        }
    }
    // Runs even when the resize was skipped or threw. The posted timer message gives the main
    // thread's loop something to wake for, and posting does not wait for it to be handled.
    IdleWakeFlag = true;
    PostThreadMessageW(GetMainThreadQueueId(), WM_TIMER, 0, 0);
}

void CMWindow::OnPaint(const RECT&)
{
    // Nothing keeps a covered view's pixels, and a paint does not start an idle phase by
    // itself: only a frame brings the picture back. One pending request serves a burst.
    if (m_universe && m_universe->GetDevice() && !m_universe->IsFrameRequested())
        m_universe->RequestFrame();
}

// Measures the client area itself, so it can be called outside a size message, and unlike OnSize
// it does not wait for m_created.
void CMWindow::ResizeDevice()
{
    CRenderDevice* device = m_universe ? m_universe->GetDevice() : nullptr;
    if (!device)
        return;
    RECT client{};
    GetClientRect(client);
    device->SetSize(client.right - client.left, client.bottom - client.top, hwnd);
}

// ---- input ----

void CMWindow::Flag(int32_t bits)
{
    // Bits are added and never cleared here, so a press and a release that arrive between two
    // polls are both kept.
    if (m_universe)
        m_universe->mouse.flags |= bits;
}

QzWnd* CMWindow::ForwardTarget()
{
    // Null means that nothing is forwarded, either because forwarding is off or because there is
    // no parent.
    return forwardInput ? GetParentWnd() : nullptr;
}

void CMWindow::OnMouseMove(UINT keyFlags, int x, int y)
{
    if (cursorFollowsMouse)
        OnSetCursor(x, y);
    if (QzWnd* parent = ForwardTarget())
        parent->OnMouseMove(keyFlags, x, y);
}

void CMWindow::OnLButtonDown(int x, int y)
{
    // With the capture, the release still arrives here when the cursor has left the window.
    // PollMouse also counts buttons as held only while this window has it.
    SetCapture(hwnd);
    Flag(CMMouse::kLeftPressed);
    // Arrow keys reach OnKeyDown only with the keyboard focus; of the three buttons, just the left
    // one takes it.
    SetFocus(hwnd);
    if (QzWnd* parent = ForwardTarget())
        parent->OnLButtonDown(x, y);
}

void CMWindow::OnLButtonUp(int x, int y)
{
    // Ends the capture, and with it the held bits that PollMouse adds, until the next press.
    ReleaseCapture();
    Flag(CMMouse::kLeftReleased);
    if (QzWnd* parent = ForwardTarget())
        parent->OnLButtonUp(x, y);
}

void CMWindow::OnRButtonDown(int x, int y)
{
    Flag(CMMouse::kRightPressed);
    SetCapture(hwnd);
    if (QzWnd* parent = ForwardTarget())
        parent->OnRButtonDown(x, y);
}

void CMWindow::OnRButtonUp(int x, int y)
{
    ReleaseCapture();
    Flag(CMMouse::kRightReleased);
    if (QzWnd* parent = ForwardTarget())
        parent->OnRButtonUp(x, y);
}

void CMWindow::OnMButtonDown(int x, int y)
{
    Flag(CMMouse::kMiddlePressed);
    SetCapture(hwnd);
    if (QzWnd* parent = ForwardTarget())
        parent->OnMButtonDown(x, y);
}

void CMWindow::OnMButtonUp(int x, int y)
{
    ReleaseCapture();
    Flag(CMMouse::kMiddleReleased);
    if (QzWnd* parent = ForwardTarget())
        parent->OnMButtonUp(x, y);
}

void CMWindow::OnLButtonDblClk(int x, int y)
{
    // Windows sends the double-click message in place of the second press, so that press sets
    // neither kLeftPressed nor the capture.
    Flag(CMMouse::kLeftDoubleClick);
    if (QzWnd* parent = ForwardTarget())
        parent->OnLButtonDblClk(x, y);
}

void CMWindow::OnRButtonDblClk(int x, int y)
{
    Flag(CMMouse::kRightDoubleClick);
    if (QzWnd* parent = ForwardTarget())
        parent->OnRButtonDblClk(x, y);
}

void CMWindow::OnMButtonDblClk(int x, int y)
{
    Flag(CMMouse::kMiddleDoubleClick);
    if (QzWnd* parent = ForwardTarget())
        parent->OnMButtonDblClk(x, y);
}

void CMWindow::OnMouseWheel(float delta, int x, int y)
{
    Flag(CMMouse::kWheel);
    // NaN or infinity leaves the total alone, though the wheel flag is set and the parent still
    // gets the value.
    if (m_universe && std::isfinite(delta)) {
        // Saturate: a forged delta must not overflow the total.
        const double sum = static_cast<double>(m_universe->mouse.wheelTotal) + std::trunc(static_cast<double>(delta));
        // A double holds every 32-bit integer exactly, so the limit is applied before the cast can
        // overflow: 2147483600 plus 120 becomes 2147483647. Fractions are cut toward zero, so
        // 119.7 adds 119 and -0.9 adds nothing.
        m_universe->mouse.wheelTotal = static_cast<int32_t>(std::fmax(-2147483648.0, std::fmin(2147483647.0, sum)));
    }
    if (QzWnd* parent = ForwardTarget())
        parent->OnMouseWheel(delta, x, y);
}

void CMWindow::OnScaledWheel(float factor, int x, int y)
{
    // A factor of 0.5 counts as a delta of 2500. The parent receives it as OnMouseWheel, already
    // scaled.
    OnMouseWheel(factor * 5000.0f, x, y);
}

void CMWindow::OnTwoValueInput(int a, int b)
{
    if (QzWnd* parent = ForwardTarget())
        parent->OnTwoValueInput(a, b);
}

void CMWindow::OnFourValueInput(int a, int b, int c, int d)
{
    if (QzWnd* parent = ForwardTarget())
        parent->OnFourValueInput(a, b, c, d);
}

void CMWindow::OnChar(UINT character, UINT repeatCount)
{
    // Holds a character code here but a virtual-key code after OnKeyDown: an unshifted A gives 65
    // there and 97 here.
    lastKey = static_cast<int32_t>(character);
    if (QzWnd* parent = ForwardTarget())
        parent->OnChar(character, repeatCount);
}

// Unlike characters, key presses are not passed to the parent.
void CMWindow::OnKeyDown(UINT virtualKey, UINT)
{
    lastKey = static_cast<int32_t>(virtualKey);
    if (keyboardNavigation)
        OnArrowKey(virtualKey);
}

void CMWindow::OnKeyUp(UINT, UINT) {}

void CMWindow::OnArrowKey(UINT virtualKey)
{
    int row = -1;
    switch (virtualKey) {
    case VK_LEFT: row = 0; break;
    case VK_UP: row = 1; break;
    case VK_RIGHT: row = 2; break;
    case VK_DOWN: row = 3; break;
    default: return;
    }
    // With turn set, v holds factors for TurnViewpoint, otherwise a direction for MoveViewpoint.
    // At speed 1 a unit is 45 degrees or half a world unit.
    struct Action {
        bool turn;
        CVect3D v;
    };
    // By key, then plain, Shift, Ctrl.
    static const Action kTable[4][3] = {
        {{true, {0, -1, 0}}, {false, {-1, 0, 0}}, {true, {0, 0, -1}}},
        {{false, {0, 0, 1}}, {false, {0, -1, 0}}, {true, {1, 0, 0}}},
        {{true, {0, 1, 0}}, {false, {1, 0, 0}}, {true, {0, 0, 1}}},
        {{false, {0, 0, -1}}, {false, {0, 1, 0}}, {true, {-1, 0, 0}}},
    };
    int column = 0;
    // Ctrl is tested first and wins when Shift is down too. Left with Shift picks row 0, column 1,
    // a move of -1 along the camera's x axis.
    if (GetAsyncKeyState(VK_CONTROL) < 0)
        column = 2;
    else if (GetAsyncKeyState(VK_SHIFT) < 0)
        column = 1;
    const Action& action = kTable[row][column];
    if (action.turn)
        TurnViewpoint(action.v);
    else
        MoveViewpoint(action.v);
}

void CMWindow::OnDestroy()
{
    if (m_destroyed)
        return;
    // Set before the base call and the shutdown, so a destroy message that arrives during either
    // returns at once.
    m_destroyed = true;
    QzWnd::OnDestroy();
    // The shutdown deletes this window: nothing may touch it afterwards. The window
    // procedure looks only at the map, which no longer holds it.
    if (CMUniverse* universe = m_universe)
        universe->Shutdown();
}

// ---- cursors ----

void CMWindow::OnSetCursor(int x, int y)
{
    HWND capture = GetCapture();
    // Another window's capture leaves the cursor to that window, while this window's own capture
    // sets it even outside the client area. With no capture the point must lie strictly inside, so
    // x = 0 does not count.
    if (capture) {
        if (capture != hwnd)
            return;
    } else {
        RECT client{};
        GetClientRect(client);
        if (!(client.left < x && x < client.right && client.top < y && y < client.bottom))
            return;
    }
    // A fixed cursor takes precedence over the regions; a null result leaves the current cursor in
    // place.
    HCURSOR cursor = fixedCursor ? fixedCursor : GetRegionCursor();
    if (cursor)
        SetCursor(cursor);
}

HCURSOR CMWindow::GetRegionCursor()
{
    const RegionCursors& cursors = Cursors();
    if (!regionCursors)
        return cursors.arrow;
    POINT point{};
    // Cursor position and window rectangle are both in screen coordinates, so they can be
    // subtracted directly.
    GetCursorPos(&point);
    RECT rect{};
    GetWindowRect(rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0)
        return cursors.arrow;
    const float fx = static_cast<float>(point.x - rect.left) / static_cast<float>(width);
    const float fy = static_cast<float>(point.y - rect.top) / static_cast<float>(height);
    int row = 0, column = 0;
    RegionOfPoint(fx, fy, row, column);
    // Shifts -1..1 to table indices 0..2. In a window 800 wide whose left edge is at 100, a cursor
    // at 160 gives 0.075, column -1 and index 0.
    return cursors.byRegion[row + 1][column + 1];
}

// ---- navigation ----

void CMWindow::MoveViewpoint(const CVect3D& direction)
{
    if (!m_viewpoint)
        return;
    const float k = 0.5f * (m_universe ? m_universe->mouse.GetMoveSpeed() : 1.0f);
    m_viewpoint->MoveLocal(CVect3D{direction.x * k, direction.y * k, direction.z * k});
}

void CMWindow::TurnViewpoint(const CVect3D& angles)
{
    if (!m_viewpoint)
        return;
    const float k = kQuarterTurn * (m_universe ? m_universe->mouse.GetRotateSpeed() : 1.0f);
    // The three turns build on one another and rotations do not commute, so this order matters
    // when more than one angle is set, as in a drag with both buttons.
    m_viewpoint->RotateAboutAxis(0, angles.x * k);
    m_viewpoint->RotateAboutAxis(1, angles.y * k);
    m_viewpoint->RotateAboutAxis(2, angles.z * k);
}

void CMWindow::PollMouse()
{
    if (!m_universe)
        return;
    CMMouse& mouse = m_universe->mouse;
    bool drag = false;
    // Key state covers the whole desktop; requiring the capture leaves out buttons pressed over
    // other windows.
    if (hwnd && GetCapture() == hwnd) {
        int32_t held = 0;
        if (GetKeyState(VK_LBUTTON) < 0)
            held |= CMMouse::kLeftHeld;
        if (GetKeyState(VK_RBUTTON) < 0)
            held |= CMMouse::kRightHeld;
        if (GetKeyState(VK_MBUTTON) < 0)
            held |= CMMouse::kMiddleHeld;
        mouse.flags |= held;
        drag = held != 0 && mouse.dragNavigation;
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    mouse.currentPosition = CVect2D{static_cast<float>(cursor.x), static_cast<float>(cursor.y)};
    // The held bits and the cursor position are already stored here, so they stay current when
    // navigation is off. A positive redrawCountdown lets it run without a drag.
    if (!mouseNavigation || !(mouse.redrawCountdown > 0 || drag))
        return;
    CRenderDevice* device = m_universe->GetDevice();
    if (!device)
        return;
    int viewport[4];
    device->GetViewport(viewport);
    const float width = static_cast<float>(viewport[2] - viewport[0]);
    const float height = static_cast<float>(viewport[3] - viewport[1]);
    if (width <= 0.0f || height <= 0.0f)
        return;
    const CVect2D effective = mouse.GetEffectivePosition();
    POINT point{static_cast<int>(effective.x), static_cast<int>(effective.y)};
    ScreenToClient(point);
    const int32_t flags = mouse.GetEffectiveFlags();
    // Offsets are measured from the window's centre, not from the press point, so a still cursor
    // keeps moving the camera on each poll. In 800 by 600, client point (600, 150) gives lx 0.25
    // and ly -0.25: with the left button and speeds of 1, that is 0.125 along z and 11.25 degrees
    // about y.
    const float ly = static_cast<float>(point.y) / height - 0.5f;
    const float lx = static_cast<float>(point.x) / width - 0.5f;
    // The middle button is masked out, so alone it moves nothing and beside another button it
    // changes nothing.
    switch (flags & (CMMouse::kLeftHeld | CMMouse::kRightHeld)) {
    case CMMouse::kLeftHeld:
        MoveViewpoint(CVect3D{0.0f, 0.0f, -ly});
        TurnViewpoint(CVect3D{0.0f, lx, 0.0f});
        break;
    case CMMouse::kRightHeld:
        MoveViewpoint(CVect3D{lx, ly, 0.0f});
        break;
    case CMMouse::kLeftHeld | CMMouse::kRightHeld:
        TurnViewpoint(CVect3D{-ly, 0.0f, lx});
        break;
    default:
        break;
    }
}

// ---- view coordinates ----

void CMWindow::ScreenToView(float point[2])
{
    POINT client{static_cast<int>(point[0]), static_cast<int>(point[1])};
    ScreenToClient(client);
    int viewport[4] = {0, 0, 0, 0};
    if (CRenderDevice* device = m_universe ? m_universe->GetDevice() : nullptr)
        device->GetViewport(viewport);
    const int width = viewport[2] - viewport[0];
    const int height = viewport[3] - viewport[1];
    // Also the case without a device, where the viewport stays all zero; it avoids the division
    // below.
    if (width == 0) {
        point[0] = point[1] = 0.0f;
        return;
    }
    // Both axes are divided by the width, so a unit covers the same number of pixels on each:
    // client point (600, 150) in 800 by 600 gives (0.25, -0.1875).
    point[0] = static_cast<float>(client.x - width / 2) / static_cast<float>(width);
    point[1] = static_cast<float>(client.y - height / 2) / static_cast<float>(width);
}

// Yields the world point on the near plane under a pixel; the ray runs from the camera through it.
// On false, point is untouched.
bool CMWindow::ViewToRay(float x, float y, CVect3D& point, bool pointIsClient)
{
    // Screen input is cut to whole pixels by the conversion, while client input keeps its
    // fraction.
    if (!pointIsClient) {
        POINT client{static_cast<int>(x), static_cast<int>(y)};
        ScreenToClient(client);
        x = static_cast<float>(client.x);
        y = static_cast<float>(client.y);
    }
    CRenderDevice* device = m_universe ? m_universe->GetDevice() : nullptr;
    if (!device || !m_viewpoint)
        return false;
    int viewport[4];
    device->GetViewport(viewport);
    const float w = static_cast<float>(viewport[2] - viewport[0]);
    const float hPixels = static_cast<float>(viewport[3] - viewport[1]);
    if (w <= 0.0f || hPixels <= 0.0f)
        return false;
    // viewAngle acts as half the horizontal angle: the near plane reaches t * n to either side,
    // and h is its half-height from the pixel aspect.
    const float t = std::tan(viewAngle);
    const float n = nearDistance;
    const float h = hPixels / w * n * t;
    // With t = 1, n = 1 and an 800 by 600 viewport at the origin, h is 0.75 and pixel (600, 150)
    // becomes (0.5, -0.375, 1).
    const CVect3D local{2.0f * t * n * (x - static_cast<float>(viewport[0])) / w - t * n,
                        2.0f * h * (y - static_cast<float>(viewport[1])) / hPixels - h, n};
    m_viewpoint->LocalToWorldPoint(local, point);
    return true;
}

// The result counts pixels from the viewport's top left corner. It may lie outside the viewport,
// as only depth is tested.
bool CMWindow::ProjectToScreen(const CVect3D& world, float screen[2])
{
    CRenderDevice* device = m_universe ? m_universe->GetDevice() : nullptr;
    if (!m_viewpoint || !device)
        return false;
    CVect3D position;
    CVect4D orientation;
    m_viewpoint->GetPosition(position);
    m_viewpoint->GetRotation(orientation);
    const CVect3D local = WorldToLocalPoint(world, position, orientation);
    // Rejects points behind the camera and keeps the division by depth away from zero.
    if (local.z <= kNearestDepth)
        return false;
    int viewport[4];
    device->GetViewport(viewport);
    const float w = static_cast<float>(viewport[2] - viewport[0]);
    const float hPixels = static_cast<float>(viewport[3] - viewport[1]);
    const float t = std::tan(viewAngle);
    const float n = nearDistance;
    if (w <= 0.0f || t * n == 0.0f)
        return false;
    const float h = hPixels / w * n * t;
    // Scales the point back onto the near plane. With the values used in ViewToRay, local (1,
    // -0.75, 2) gives s = 0.5, then (0.5, -0.375) and pixel (600, 150).
    const float s = n / local.z;
    const float sx = local.x * s;
    const float sy = local.y * s;
    screen[0] = w * (sx + t * n) * 0.5f / (t * n);
    // h is zero for a viewport without height, which would otherwise divide by zero.
    screen[1] = h != 0.0f ? hPixels * (sy + h) * 0.5f / h : 0.0f;
    return true;
}

// ---- frame helpers ----

void CMWindow::PreDrawPass()
{
    CRenderDevice* device = m_universe ? m_universe->GetDevice() : nullptr;
    if (device) {
        // An identity transform and an empty texture slot keep state from earlier drawing out of
        // the pre-draw work. The broadcast below goes out even without a device.
        device->SetWorldTransform(CVect3D{}, CVect4D{0.0f, 0.0f, 0.0f, 1.0f}, 1.0f);
        device->BindTexture(nullptr, 0);
    }
    BroadcastPreDraw(m_universe, this);
}

void CMWindow::RefreshBounds()
{
    if (!m_root)
        return;
    // Without a universe the bounds are still updated, with the state's default members.
    CRenderState state;
    if (m_universe) {
        state.device = m_universe->GetDevice();
        state.universe = m_universe;
    }
    m_root->UpdateBounds(state);
}

void CMWindow::SetStatistic(const std::string& name, double value)
{
    // The doubled percent sign survives the first formatting, which gives "%.2f"; 3.14159 is then
    // stored as 3.14, replacing an earlier value of the same name.
    const std::string format = FormatA("%%.%df", 2);
    m_statistics[name] = FormatA(format.c_str(), value);
}
