// Shared by the framework tests: a headless desktop reset around every test, and a window
// that records what reaches its handlers.
#pragma once

#include "LogCapture.h"
#include "QzApp.h"
#include "QzDesktop.h"
#include "QzWnd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

class FrameworkTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Dispatches everything queued for this thread.
    static void Drain();
    // Answers every desktop dialog with answer and keeps the requests.
    void ScriptDesktop(const qz::DesktopAnswer& answer = {});

    LogCapture m_log; // message boxes log their texts
    std::vector<qz::DesktopRequest> m_requests;
    // Runs inside a message box, before it is answered.
    std::function<void(const qz::DesktopRequest&)> m_whileAsked;
};

class TestWnd : public QzWnd {
public:
    struct Wheel {
        float delta;
        int x;
        int y;
    };

    bool MakeTop(int x, int y, int width, int height, bool visible = true, UINT exStyle = 0);
    bool MakeChild(QzWnd& parent, int x, int y, int width, int height);

    int Dpi() const { return dpi; }
    void SetDpi(int value) { dpi = value; }
    const std::string& Title() const { return title; }
    bool ChildFlag() const { return isChild; }

    void OnCreated() override;
    void OnSize(int width, int height) override;
    void OnMouseWheel(float delta, int x, int y) override;
    void OnKeyDown(UINT virtualKey, UINT repeatCount) override;
    bool OnShortcut(UINT modifiers, UINT virtualKey) override;
    void OnTimer(UINT timerId) override;
    void OnPaint(const RECT& dirty) override;
    bool OnDeactivate(HWND other) override;
    void OnDestroy() override;

    std::vector<std::string> events;
    std::vector<Wheel> wheels;
    std::vector<HWND> deactivations;
    std::vector<std::pair<UINT, UINT>> shortcuts;
    bool shortcutAnswer = true;
    bool deactivateAnswer = true;
    std::function<void(UINT)> onTimer;
    std::function<void(UINT)> onKeyDown;
    // Outlives the object: the destructor's messages are recorded here.
    std::vector<std::string>* destroyLog = nullptr;
};

// An application whose idle calls run a script: call n (from 0) gets step n, the last step
// repeats. Each step answers whether more idle calls are wanted.
class ScriptedApp : public QzApp {
public:
    bool OnIdle(int64_t lastIdleMs) override;

    std::vector<std::function<bool()>> steps;
    int calls = 0;
    int depth = 0;
    int maxDepth = 0;
    bool sawInIdle = false;
};
