// The child window a universe is drawn in. Its record holds the view settings, the
// viewpoint and the node tree; reading it creates the window. Its handlers turn mouse, wheel
// and keys into the universe's mouse state and the last key for the managers, it has a
// keyboard and mouse navigation of its own, and it keeps the device's size in step with its
// client area. Main thread only.
#pragma once

#include "MObject.h"
#include "VectMath.h"

#include "QzMutex.h"
#include "QzWnd.h"

#include <cstdint>
#include <map>
#include <string>

class CMRootNode;
class CMUniverse;
class CMViewpoint;
struct ArchiveStreams;
struct SceneReadContext;

class CMWindow : public QzWnd, public CMObject {
public:
    // WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS: the style every record's window is made with.
    static constexpr UINT kRecordWindowStyle = 0x54000000;

    explicit CMWindow(CMUniverse* universe);
    ~CMWindow() override;

    // QzWnd.
    bool SetPos(QzWnd* insertAfter, int x, int y, int cx, int cy, UINT flags) override;
    void OnSize(int width, int height) override;
    void OnPaint(const RECT& dirty) override;
    void OnMouseMove(UINT keyFlags, int x, int y) override;
    void OnLButtonDown(int x, int y) override;
    void OnLButtonUp(int x, int y) override;
    void OnRButtonDown(int x, int y) override;
    void OnRButtonUp(int x, int y) override;
    void OnMButtonDown(int x, int y) override;
    void OnMButtonUp(int x, int y) override;
    void OnLButtonDblClk(int x, int y) override;
    void OnRButtonDblClk(int x, int y) override;
    void OnMButtonDblClk(int x, int y) override;
    void OnMouseWheel(float delta, int x, int y) override;
    void OnScaledWheel(float factor, int x, int y) override;
    void OnTwoValueInput(int a, int b) override;
    void OnFourValueInput(int a, int b, int c, int d) override;
    void OnKeyUp(UINT virtualKey, UINT repeatCount) override;
    void OnKeyDown(UINT virtualKey, UINT repeatCount) override;
    void OnChar(UINT character, UINT repeatCount) override;
    void OnDestroy() override;
    void ResizeDevice() override;
    // x and y in client coordinates.
    virtual void OnSetCursor(int x, int y);

    // CMObject. Load reads the record and creates the window; false when the record was cut
    // short (what was read stays). Load reads the record as the current scene version lays
    // it out, LoadRecord as the context's does.
    bool Save(ArchiveStreams& archive) override;
    bool Load(ArchiveStreams& archive) override;
    bool LoadRecord(ArchiveStreams& archive, const SceneReadContext& context);

    bool Create(UINT style, int x, int y, int width, int height, HWND parent);
    // One frame of this window; exceptions end the frame silently.
    void RenderFrame();
    void PreDrawPass();
    void RefreshBounds();
    void PollMouse();
    // In the viewpoint's frame.
    void MoveViewpoint(const CVect3D& direction);
    // Angles about the viewpoint's x, y and z axes, in units of the rotate step.
    void TurnViewpoint(const CVect3D& angles);
    // Screen point in, view point out: the centre is (0, 0), both divided by the width.
    void ScreenToView(float point[2]);
    bool ViewToRay(float x, float y, CVect3D& point, bool pointIsClient);
    bool ProjectToScreen(const CVect3D& world, float screen[2]);
    void SetStatistic(const std::string& name, double value);
    // The cursor of the region the cursor is in (or the arrow).
    HCURSOR GetRegionCursor();

    CMViewpoint* GetViewpoint() const { return m_viewpoint; }
    CMRootNode* GetRoot() const { return m_root; }
    // Takes ownership; the old ones are deleted.
    void SetViewpoint(CMViewpoint* viewpoint);
    void SetRoot(CMRootNode* root);
    // The root leaves without being deleted (the universe destroys it).
    void DropRoot() { m_root = nullptr; }
    CMUniverse* GetUniverse() const { return m_universe; }
    QzMutex& GetRenderLock() { return m_renderLock; }
    bool IsCreated() const { return m_created; }
    const std::map<std::string, std::string>& Statistics() const { return m_statistics; }
    // The rectangle read from the record (or given by the preset); what the record writes
    // when there is no device to ask.
    void GetRecordRect(int32_t rect[4]) const;
    void SetRecordRect(int x, int y, int width, int height);

    bool keyboardNavigation = true;
    bool regionCursors = true;
    bool cursorFollowsMouse = true;
    HCURSOR fixedCursor = nullptr;
    // Radians; its tangent scales the projection.
    float viewAngle = 0.01f;
    float nearDistance = 10.0f;
    float farDistance = 2000.0f;
    // Red in bits 0-7, green 8-15, blue 16-23.
    int32_t clearColour = 0xC08000;
    int32_t lastKey = 0;
    bool mouseNavigation = true;
    bool preDrawFirst = false;
    bool clearFlag = true;
    bool forwardInput = false;
    bool skipSceneDraw = false;
    bool showStatistics = false;

private:
    void Flag(int32_t bits);
    QzWnd* ForwardTarget();
    void OnArrowKey(UINT virtualKey);
    void RenderFrameUnguarded();

    QzMutex m_renderLock;
    CMViewpoint* m_viewpoint = nullptr;
    CMRootNode* m_root = nullptr;
    bool m_created = false;
    bool m_destroyed = false;
    std::map<std::string, std::string> m_statistics;
    CMUniverse* m_universe;
    int32_t m_recordRect[4] = {0, 0, 0, 0};
};

// The region of a point at fractions fx, fy of the window: row and column each -1, 0 or 1
// (0.46 and 0.54 themselves are the middle).
void RegionOfPoint(float fx, float fy, int& row, int& column);
// The mean of the frames-per-second history of the statistics panel; 0 when it is empty.
double GetAverageFps();
