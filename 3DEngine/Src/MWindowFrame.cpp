// One frame of a 3D window: mouse, managers, culling and drawing of the node tree, the
// managers' drawing and the presentation.
#include "MWindow.h"

#include "ManagerBase.h"
#include "MRootNode.h"
#include "MUniverse.h"
#include "MViewpoint.h"
#include "RenderState.h"

#include "RenderDevice.h"
#include "TextPanel.h"

#include "QzTime.h"

#include "QzPhaseTimes.h"

#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr std::size_t kFpsHistoryLength = 10;
constexpr float kSmallestAspect = 0.0001f;
constexpr float kStatisticsTextSize = 11.0f;
constexpr float kStatisticsLineSpacing = 0.25f;
constexpr int kStatisticsMargin = 10;
constexpr int kAlignRight = 2;
constexpr int kAlignTop = 0;

struct FpsHistory {
    // Frames per second, oldest first. The process has one history, so windows that show
    // statistics add to the same ten values.
    std::deque<double> values;
    int64_t previousMs = 0;
};

FpsHistory& History()
{
    static FpsHistory history;
    return history;
}

void RecordFrameTime()
{
    FpsHistory& history = History();
    const int64_t now = GetTimeMs();
    const int64_t elapsed = now - history.previousMs;
    history.previousMs = now;
    // Two frames within one millisecond would divide by zero below, and a clock set back would
    // give a negative rate. Such a frame records nothing, but its time is already the start of the
    // next measurement.
    if (elapsed <= 0)
        return;
    // A frame 20 ms after the previous one records 50.0. The eleventh value pushes out the oldest.
    history.values.push_back(1000.0 / static_cast<double>(elapsed));
    if (history.values.size() > kFpsHistoryLength)
        history.values.pop_front();
}

// One "name: value" line per entry, in name order, top right of the view.
void DrawStatisticsPanel(CRenderDevice& device, int viewportWidth, const std::map<std::string, std::string>& entries)
{
    COverlayCanvas* canvas = device.GetOverlayCanvas();
    if (!canvas)
        return;
    std::string text;
    for (const auto& [name, value] : entries) {
        if (!text.empty())
            text += '\n';
        text += name + ": " + value;
    }
    if (text.empty())
        return;
    TextPanelStyle style;
    style.textSize = kStatisticsTextSize;
    style.textColor = 0xFFFFFFFFu;
    style.haloColor = 0xFF000000u;
    style.backgroundColor = 0xC8000000u;
    style.borderColor = 0xFF000000u;
    style.horizontalAlignment = kAlignRight;
    style.verticalAlignment = kAlignTop;
    style.lineSpacing = kStatisticsLineSpacing;
    DrawTextPanel(canvas, text, static_cast<float>(viewportWidth - kStatisticsMargin), style);
}

} // namespace

double GetAverageFps()
{
    const FpsHistory& history = History();
    if (history.values.empty())
        return 0.0;
    // This is the mean of the rates, not frames over elapsed time: 50 and 100 give 75.
    double sum = 0.0;
    for (double value : history.values)
        sum += value;
    return sum / static_cast<double>(history.values.size());
}

void CMWindow::RenderFrame()
{
    try {
        RenderFrameUnguarded();
    } catch (...) {
        // The exception may have come before the key was cleared at its usual place, and the
        // managers would then get the same key again in the next frame.
        lastKey = 0;
    }
}

void CMWindow::RenderFrameUnguarded()
{
    // Leaving here comes before the managers are called, so a pending key waits for a later frame.
    if (!m_root || !m_viewpoint)
        return;
    CMUniverse* universe = m_universe;
    PollMouse();
    // Copied once so that both broadcasts see the same key, even if a manager's call changes
    // lastKey in between.
    const int key = lastKey;
    BroadcastUpdate(universe, key);
    BroadcastStep(universe, key);
    lastKey = 0;
    if (universe)
        universe->meshManager.Update();

    // The managers have had their update even when there is no device. Past the check below
    // universe is known to be non-null, which is why the rest uses it without asking.
    CRenderDevice* device = universe ? universe->GetDevice() : nullptr;
    if (!device)
        return;
    CRenderState state;
    state.device = device;
    state.universe = universe;
    m_root->UpdateBounds(state);

    int viewport[4];
    device->GetViewport(viewport);
    const int width = viewport[2] - viewport[0];
    const int height = viewport[3] - viewport[1];
    // An empty view (zero width or height) has nothing to draw into.
    if (width <= 0 || height <= 0)
        return;
    const float aspect = static_cast<float>(height) / static_cast<float>(width);
    // The aspect is height over width: 600 by 800 gives 0.75. A view 1 high and 20000 wide gives
    // 0.00005 and is not drawn.
    if (!(aspect >= kSmallestAspect))
        return;

    if (qz::PhaseReportArmed())
        qz::MarkPhase(qz::Phase::Frame);
    device->BeginFrame();
    device->Clear(!clearFlag, clearColour);
    universe->ApplyAmbient();
    if (universe->GetHdri().enabled)
        universe->SetHdriUniforms();
    device->SetPerspective(nearDistance, farDistance, viewAngle, aspect);

    CVect3D eye;
    CVect4D orientation{0.0f, 0.0f, 0.0f, 1.0f};
    m_viewpoint->GetPosition(eye);
    m_viewpoint->GetRotation(orientation);
    device->SetLookAt(eye, orientation);
    // The same eye as the device was given, so that code reading the state agrees with the
    // projection.
    state.eyePosition = eye;
    state.eyeOrientation = orientation;

    // Skipping the scene also skips the pre-draw pass, while the overlay and the managers' Draw
    // still run. The pass runs once, either between the root's Render and the queue or after the
    // queue and the ambient restore, and the render lock is held throughout.
    if (!skipSceneDraw) {
        QzMutexLock guard(m_renderLock);
        m_root->Render(state);
        if (preDrawFirst)
            PreDrawPass();
        state.DrawQueue();
        device->RestoreAmbient(true);
        if (!preDrawFirst)
            PreDrawPass();
    }
    if (qz::PhaseReportArmed())
        qz::MarkPhase(qz::Phase::Draw);
    device->BeginOverlay();
    {
        QzMutexLock guard(m_renderLock);
        BroadcastDraw(universe, this);
    }
    // The time is recorded only here, so offscreen frames and frames without the panel add nothing
    // to the history.
    if (showStatistics && !device->IsOffscreen()) {
        RecordFrameTime();
        SetStatistic("FPS", GetAverageFps());
        DrawStatisticsPanel(*device, width, m_statistics);
    }
    device->EndFrame();
    // Reached only by a frame that was drawn to its end: the early returns above and an exception
    // skip it, so a manager can't count on one PostFrame for each Update.
    BroadcastPostFrame(universe);
}
