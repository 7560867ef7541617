/*
 * Steps a universe through single frames with Go1 and checks the call log, the answer, and the
 * state left on the window and mouse. Device and NotingManager callbacks go into one shared log,
 * which makes the order between them testable. A true answer goes with a held button, a running
 * countdown, a pending frame request or a nested call; the remaining cases answer false. The
 * fixture opens the scene and empties the log first, so frame counts start at zero.
 */
#include "MvrFixtures.h"

#include "MRootNode.h"

#include "QzApp.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

class FrameStepTest : public UniverseTestBase {
protected:
    void SetUp() override
    {
        UniverseTestBase::SetUp();
        universe = OpenScene(MvrFile(), &device);
        // A fatal failure in SetUp keeps the test body from running, so the tests use window
        // without checking it again.
        ASSERT_NE(universe->GetWindow(), nullptr);
        window = universe->GetWindow();
        device->log.clear();
    }
    void TearDown() override
    {
        // The universe is destroyed before the base fixture is torn down, so its destructor still
        // finds whatever the base set up.
        universe.reset();
        UniverseTestBase::TearDown();
    }
    // Screen point inside the 3D window.
    POINT Inside(int x, int y)
    {
        POINT p{x, y};
        window->ClientToScreen(p);
        return p;
    }
    int Frames() const { return device->Count("BeginFrame"); }

    FrameDevice* device = nullptr;
    std::unique_ptr<CMUniverse> universe;
    CMWindow* window = nullptr;
};

// A root whose picking throws, for an exception outside the frame's own guard.
class ThrowingRoot : public CMRootNode {
public:
    using CMRootNode::CMRootNode;
    void Pick(PickInfo&) override { throw std::runtime_error("pick"); }
};

TEST_F(FrameStepTest, OneFrameInTheDefinedOrder)
{
    std::vector<std::string>& calls = device->log;
    NotingManager a(universe.get(), "A", &calls);
    NotingManager b(universe.get(), "B", &calls);
    // The key appears in every Update and Step entry and must be back at 0 after the frame.
    window->lastKey = 65;
    EXPECT_FALSE(universe->Go1());
    // Each phase runs for both managers before the next phase starts, and PostFrame comes only
    // after EndFrame. Comparing the whole list also catches an extra or missing call.
    const std::vector<std::string> expected = {
        "Update A 65", "Update B 65", "Step A 65", "Step B 65", "BeginFrame", "Clear 0 336699",
        "Ambient (0.375,0.188,0.094)", "Projection", "View", "RestoreAmbient 1",
        "BindTexture 0", "PreDraw A", "PreDraw B", "BeginOverlay", "Draw A", "Draw B", "EndFrame",
        "PostFrame A", "PostFrame B",
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(window->lastKey, 0);

    // The pre-draw pass moves before the queue, and the window's clear flag is passed negated.
    calls.clear();
    window->preDrawFirst = true;
    window->clearFlag = false;
    universe->Go1();
    // A line that is absent yields calls.size(), so a missing PreDraw A fails the less-than check
    // below.
    const auto at = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) - calls.begin(); };
    EXPECT_LT(at("PreDraw A"), at("RestoreAmbient 1"));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Clear 1 336699"), calls.end());
}

TEST_F(FrameStepTest, AHeldButtonKeepsFramesComing)
{
    const POINT p = Inside(20, 20);
    qz::headless::MoveMouse(p.x, p.y);
    qz::headless::PressButton(0, true);
    Drain();
    // The press has made the window take the mouse capture; the three frames that follow each
    // answer true because the button stays down.
    EXPECT_EQ(GetCapture(), window->GetHwnd());
    EXPECT_TRUE(universe->Go1());
    EXPECT_TRUE(universe->Go1());
    EXPECT_TRUE(universe->Go1());
    qz::headless::PressButton(0, false);
    Drain();
    // One more frame after the release, which answers that the burst is over.
    EXPECT_FALSE(universe->Go1());
    // Three frames with the button held plus the one after its release.
    EXPECT_EQ(Frames(), 4);
    EXPECT_EQ(universe->mouse.flags, 0);
}

TEST_F(FrameStepTest, TheRedrawCountdownAnswersWithTheStoredFlags)
{
    // The first frame counts 2 down to 1 and answers true because the stored flags hold a button.
    // The second starts from 1 and answers false.
    universe->mouse.redrawCountdown = 2;
    universe->mouse.storedFlags = CMMouse::kRightHeld;
    EXPECT_TRUE(universe->Go1());
    EXPECT_EQ(universe->mouse.redrawCountdown, 1);
    EXPECT_FALSE(universe->Go1());
}

TEST_F(FrameStepTest, AFrameAskedForIsDrawnOnceWithoutFurtherInput)
{
    std::vector<std::string>& calls = device->log;
    NotingManager a(universe.get(), "A", &calls);
    int asks = 2;
    // With asks at 2, the first two updates request a frame and the third does not, giving true,
    // true, false and three frames in all.
    a.onUpdate = [&] {
        if (asks-- > 0)
            universe->RequestFrame();
    };
    EXPECT_TRUE(universe->Go1());
    EXPECT_TRUE(universe->Go1());
    EXPECT_FALSE(universe->Go1());
    EXPECT_EQ(Frames(), 3);

    // Asked for between frames (an expose): the loop is woken for it and the next frame
    // takes the request.
    IdleWakeFlag = false;
    universe->RequestFrame();
    EXPECT_TRUE(IdleWakeFlag);
    // Cleared by hand again, since the request above has just set it.
    IdleWakeFlag = false;
    EXPECT_FALSE(universe->Go1());
    EXPECT_FALSE(universe->IsFrameRequested());
    Drain();
}

TEST_F(FrameStepTest, AFalseUpdateStopsOnlyTheUpdatesAfterIt)
{
    std::vector<std::string>& calls = device->log;
    NotingManager a(universe.get(), "A", &calls);
    NotingManager b(universe.get(), "B", &calls);
    NotingManager c(universe.get(), "C", &calls);
    // B sits in the middle, so A shows what happens before the refusal and C what happens after
    // it.
    b.updateAnswer = false;
    universe->Go1();
    const auto has = [&](const std::string& line) { return std::count(calls.begin(), calls.end(), line); };
    EXPECT_EQ(has("Update A 0"), 1);
    EXPECT_EQ(has("Update B 0"), 1);
    EXPECT_EQ(has("Update C 0"), 0);
    for (const char* name : {"A", "B", "C"}) {
        EXPECT_EQ(has(std::string("Step ") + name + " 0"), 1);
        EXPECT_EQ(has(std::string("Draw ") + name), 1);
        EXPECT_EQ(has(std::string("PostFrame ") + name), 1);
    }
}

TEST_F(FrameStepTest, AnEmptyViewportBeginsNoFrame)
{
    // A zero in either dimension is enough to skip the frame, hence the two one-sided rows.
    for (const auto& [w, h] : {std::pair<int, int>{0, 0}, {0, 100}, {200, 0}}) {
        SCOPED_TRACE(w * 1000 + h);
        device->SetSize(w, h, nullptr);
        device->log.clear();
        EXPECT_FALSE(universe->Go1());
        EXPECT_EQ(Frames(), 0);
    }
}

TEST_F(FrameStepTest, AnExceptionIsLoggedAndTheLockReleased)
{
    window->SetRoot(new ThrowingRoot(universe.get()));
    universe->mouse.pickRequest = true;
    // A frame with a button held normally answers true, so the false below comes from the
    // exception path.
    universe->mouse.flags = CMMouse::kLeftHeld;
    EXPECT_FALSE(universe->Go1());
    bool logged = false;
    for (const qz::LogLine& line : logs.Lines()) {
        if (line.message == "CMUniverse::Go1 exception caught") {
            logged = true;
            EXPECT_EQ(line.sourceFile, "..\\Src\\MUniverse");
            EXPECT_EQ(line.line, 361);
            EXPECT_EQ(line.level, 3);
        }
    }
    EXPECT_TRUE(logged);
    std::atomic<bool> taken{false};
    // Tried from a second thread, because a lock that its own thread may re-enter would let this
    // one in even if Go1 had kept it.
    std::thread other([&] {
        if (universe->GetLock().TryLock()) {
            taken = true;
            universe->GetLock().Unlock();
        }
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST_F(FrameStepTest, AnExceptionInsideTheFrameEndsItSilently)
{
    std::vector<std::string>& calls = device->log;
    NotingManager a(universe.get(), "A", &calls);
    a.onUpdate = [] { throw std::runtime_error("update"); };
    window->lastKey = 12;
    universe->Go1();
    // The key is consumed even though the update threw and the frame never reached EndFrame.
    EXPECT_EQ(window->lastKey, 0);
    EXPECT_EQ(device->Count("EndFrame"), 0);
    for (const qz::LogLine& line : logs.Lines())
        EXPECT_NE(line.message, "CMUniverse::Go1 exception caught");
}

TEST_F(FrameStepTest, ABusyOrReenteredUniverseDrawsNothing)
{
    std::vector<std::string>& calls = device->log;
    NotingManager a(universe.get(), "A", &calls);
    bool inner = false;
    // The nested call runs on the same thread in the middle of a frame. It answers true and begins
    // no frame of its own.
    a.onUpdate = [&] { inner = universe->Go1(); };
    universe->Go1();
    EXPECT_TRUE(inner);
    EXPECT_EQ(Frames(), 1);

    // Without this the next Go1 could call itself again.
    a.onUpdate = nullptr;
    std::atomic<bool> held{false}, release{false};
    std::thread other([&] {
        universe->GetLock().Lock();
        held = true;
        while (!release)
            std::this_thread::yield();
        universe->GetLock().Unlock();
    });
    while (!held)
        std::this_thread::yield();
    // Go1 does not wait for the other thread's lock: it answers false even with a button held, and
    // the frame count stays at 1.
    universe->mouse.flags = CMMouse::kLeftHeld;
    EXPECT_FALSE(universe->Go1());
    // Must come before the join, since the other thread spins until it sees this.
    release = true;
    other.join();
    EXPECT_EQ(Frames(), 1);
}

} // namespace
