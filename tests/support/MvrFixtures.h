// Scene files for the universe tests, written field by field with the tests' own byte
// writer, and a headless desktop with a host window for the 3D window.
#pragma once

#include "LogCapture.h"
#include "RecordBytes.h"
#include "RecordingDevice.h"
#include "SceneFixtures.h"
#include "TempDir.h"

#include "ManagerBase.h"
#include "MUniverse.h"
#include "MWindow.h"

#include "AppFolders.h"
#include "QzApp.h"
#include "QzDesktop.h"
#include "QzWnd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The 3D window record: view settings, viewpoint and node tree.
struct WindowRecord {
    int32_t rect[4] = {0, 0, 200, 100};
    float viewAngle = 0.5f;
    float nearDistance = 10.0f;
    float farDistance = 2000.0f;
    // FrameDevice::Clear prints colours as six hex digits, so a clear that passes this value on
    // unchanged is noted with 336699.
    int32_t clearColour = 0x00336699;
    CVect3D eye{0, 0, -200};
    NodeRecord root;

    RecordBytes::Bytes Bytes() const
    {
        // The part before the root takes 90 bytes: 16 for the name and two zeros, 16 for rect, 16
        // for the view settings and 42 for the viewpoint.
        RecordBytes r;
        r.String("MWindow").Int32(0).Int32(0);
        for (int32_t v : rect)
            r.Int32(v);
        r.Float(viewAngle).Float(nearDistance).Float(farDistance).Int32(clearColour);
        r.String("Viewpoint").Int32(0).Floats({eye.x, eye.y, eye.z}).Floats({0, 0, 0, 1});
        return r.Append(root.Bytes()).Data();
    }
};

// Builds the body of the universe section. The window record sits between the ambient fields and
// the mouse speeds, so a change in its length moves everything after it.
struct UniverseRecord {
    CVect3D ambient{0.5f, 0.25f, 0.125f};
    float intensity = 0.75f;
    uint8_t flag = 1;
    WindowRecord window;
    float moveSpeed = 0.2f;
    float rotateSpeed = 0.3f;

    RecordBytes::Bytes Bytes() const
    {
        RecordBytes r;
        r.String("Universe").Int32(0).Floats({ambient.x, ambient.y, ambient.z}).Float(intensity).Raw8(flag);
        r.Append(window.Bytes());
        r.String("Mouse").Int32(0).Float(moveSpeed).Float(rotateSpeed);
        return r.Raw8(0).Raw8(0).Float(0.0f).Data();
    }
};

// A whole scene file; the sections default to empty ones and a universe whose root holds
// "PolysGroup" and "LightSwitcer-2".
struct MvrFile {
    int32_t firstWord = 0;
    int32_t magic = 0x4D565249;
    float version = 2.05f;
    uint8_t idsOnly = 0;
    // Finished section bodies in file order, without lengths; Bytes() puts the length in front of
    // each. A test replaces one by assigning new bytes to its index.
    RecordBytes::Bytes sections[6];

    MvrFile()
    {
        sections[0] = RecordBytes().Int32(0).Data();
        sections[1] = RecordBytes().Int32(0).Int32(0).Data();
        sections[2] = RecordBytes().Raw8(0).Int32(0).Data();
        sections[3] = RecordBytes().Int32(0).Data();
        // The universe is turned into bytes here, so a changed UniverseRecord takes effect only
        // once its Bytes() are assigned to sections[4].
        sections[4] = DefaultUniverse().Bytes();
        sections[5] = RecordBytes().Int32(0).Data();
    }

    static UniverseRecord DefaultUniverse()
    {
        UniverseRecord universe;
        NodeRecord polys;
        polys.name = "PolysGroup";
        NodeRecord switcher;
        switcher.name = "LightSwitcer-2";
        universe.window.root.name = "Root";
        // The children are serialised on this line, so both must have their names by now; a later
        // change to polys or switcher would not reach the root.
        universe.window.root.children = {{"CMNode", polys.Bytes()}, {"CMNode", switcher.Bytes()}};
        return universe;
    }

    RecordBytes::Bytes Bytes() const
    {
        RecordBytes r;
        // A header of 16 bytes: three 4-byte values, the idsOnly byte and three zero bytes.
        r.Int32(firstWord).Int32(magic).Float(version).Raw8(idsOnly).Raw8(0).Raw8(0).Raw8(0);
        // The length is taken from the body as it stands: a section of one zero count becomes 04
        // 00 00 00 followed by 00 00 00 00.
        for (const RecordBytes::Bytes& body : sections)
            r.Int32(static_cast<int32_t>(body.size())).Append(body);
        return r.Data();
    }
};

inline bool WriteFileBytes(const std::string& path, const RecordBytes::Bytes& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first in the condition so that the file is closed even after a short write; it
    // also flushes, so a failure at that point makes the result false.
    return std::fclose(f) == 0 && ok;
}

// The frame's device calls, besides what RecordingDevice notes.
class FrameDevice : public RecordingDevice {
public:
    FrameDevice() { recordWorld = false; }
    void BeginFrame() override { Note("BeginFrame"); }
    void EndFrame() override { Note("EndFrame"); }
    void BeginOverlay() override { Note("BeginOverlay"); }
    // Clear(true, 0xFF) is noted as "Clear 1 0000FF".
    void Clear(bool flag, int rgb) override
    {
        char text[48];
        std::snprintf(text, sizeof(text), "Clear %d %06X", flag ? 1 : 0, static_cast<unsigned>(rgb));
        Note(text);
    }
    void SetGlobalAmbient(const CVect3D& c) override { Note("Ambient " + Vec(c.x, c.y, c.z)); }
    void SetProjectionMatrix(const CMatrix4& m) override
    {
        // Keeps the matrix stored for the helpers and the frustum; with the note alone they would
        // go on working with the previous one.
        NullRenderDevice::SetProjectionMatrix(m);
        Note("Projection");
    }
    void SetViewMatrix(const CMatrix4& m) override
    {
        NullRenderDevice::SetViewMatrix(m);
        Note("View");
    }
    bool RestoreAmbient(bool restore) override
    {
        Note(restore ? "RestoreAmbient 1" : "RestoreAmbient 0");
        return true;
    }
    // Replaces the RecordingDevice version, which logs only while recordMesh is set: the bind is
    // noted regardless, a null texture looks like any other, and the map bound is not updated.
    void BindTexture(CGenTextureInfo*, int unit) override { Note("BindTexture " + std::to_string(unit)); }
    // Compares whole lines, so Count("Clear") does not find "Clear 1 336699"; Lines() searches by
    // prefix.
    int Count(const std::string& line) const
    {
        int n = 0;
        for (const std::string& l : log)
            n += l == line;
        return n;
    }
};

// A manager that notes its calls in a shared log.
class NotingManager : public CManagerBase {
public:
    // The sink is borrowed and must outlive the manager. Managers given the same sink show the
    // order of calls between them.
    NotingManager(CMUniverse* owner, std::string managerName, std::vector<std::string>* sink)
        : CManagerBase(owner), name(std::move(managerName)), log(sink)
    {
    }
    bool Update(int key) override
    {
        log->push_back("Update " + name + " " + std::to_string(key));
        // Runs after the note, so lines the callback adds follow the Update line. The test for an
        // empty function is needed because calling one throws.
        if (onUpdate)
            onUpdate();
        // Read after the callback, which can therefore still change the answer of this very call.
        return updateAnswer;
    }
    void Step(int key) override { log->push_back("Step " + name + " " + std::to_string(key)); }
    void Draw(CMWindow*) override { log->push_back("Draw " + name); }
    void PreDraw(CMWindow*) override { log->push_back("PreDraw " + name); }
    void PostFrame() override { log->push_back("PostFrame " + name); }
    void OnSceneLoaded() override { log->push_back("SceneLoaded " + name); }
    void Reset() override { log->push_back("Reset " + name); }

    std::string name;
    std::vector<std::string>* log;
    bool updateAnswer = true;
    std::function<void()> onUpdate;
};

// A hidden host window for the 3D window on a headless desktop.
class HostWnd : public QzWnd {
public:
    bool Make(int width = 400, int height = 300)
    {
        // Shown, so that the desktop routes the pointer to the 3D window inside it.
        if (!Create(0, 0x02CD0000, "Host", 100, 100, width, height, nullptr))
            return false;
        Show(SW_SHOW);
        return true;
    }
};

class UniverseTestBase : public testing::Test {
protected:
    void SetUp() override
    {
        qz::InitWindowing(qz::WindowingBackend::Headless);
        // The 3D window's cursors come from the build's resources.
        if (ResourcesFolder().empty())
            SetResourcesFolder(utf2WideForTest(QZ_TEST_RESOURCES_DIR));
        qz::headless::SetScreen(1920, 1080, 96);
        // The script holds this, so TearDown must remove it before the fixture is gone. It returns
        // answer as it stands at the time of the request, so a test sets answer beforehand.
        qz::SetDesktopScript([this](const qz::DesktopRequest& request) {
            requests.push_back(request);
            return answer;
        });
        m_savedLogLevel = qz::GetLogLevel();
        // Raises the level to at least 3 and never lowers it: 1 becomes 3, 5 stays 5.
        qz::SetLogLevel(m_savedLogLevel < 3 ? 3 : m_savedLogLevel);
        // A failure here skips the test body, but TearDown still runs; the log level was saved
        // above, so it can be restored.
        ASSERT_TRUE(host.Make());
    }
    void TearDown() override
    {
        qz::ResetWindowingForTests();
        qz::SetDesktopScript({});
        // These globals outlive the fixture and would carry over into the next test of the
        // process.
        MainQzWnd = nullptr;
        IdleWakeFlag = false;
        qz::SetLogLevel(m_savedLogLevel);
    }

    // A universe on a recording device, hosted by the test's window, with a scene file read.
    std::unique_ptr<CMUniverse> OpenScene(const MvrFile& file, FrameDevice** device = nullptr)
    {
        auto universe = MakeUniverse(device);
        // The name is the same for each call, so a second scene opened in one test overwrites the
        // file of the first.
        const std::string path = dir.File("scene.mvr");
        EXPECT_TRUE(WriteFileBytes(path, file.Bytes()));
        universe->environment.SetEnvironmentFile(utf2WideForTest(path).c_str());
        universe->Open();
        return universe;
    }
    std::unique_ptr<CMUniverse> MakeUniverse(FrameDevice** device = nullptr)
    {
        auto universe = std::make_unique<CMUniverse>();
        auto owned = std::make_unique<FrameDevice>();
        // The pointer has to be taken before the move below empties owned. The universe then owns
        // the device, so the caller's pointer is good only as long as the universe keeps it.
        if (device)
            *device = owned.get();
        universe->AdoptDevice(std::move(owned));
        universe->hostWindow = host.GetHwnd();
        return universe;
    }
    // Turns each byte into one wide character, which suits ASCII paths.
    static std::wstring utf2WideForTest(const std::string& s) { return std::wstring(s.begin(), s.end()); }
    // Dispatches everything queued for this thread.
    static void Drain()
    {
        MSG msg;
        // Unlike GetMessage this does not wait: the loop ends once the queue is empty, and
        // messages posted during a dispatch are handled too.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    LogCapture logs;
    TempDir dir;
    HostWnd host;
    qz::DesktopAnswer answer;
    std::vector<qz::DesktopRequest> requests;

private:
    int m_savedLogLevel = 0;
};
