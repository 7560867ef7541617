#include "QZView_SceneManager.h"

#include "MvrFixtures.h"
#include "QzmPackageWriter.h"

#include "MNode.h"
#include "MViewpoint.h"

#include "QzUnicode.h"

#include <cfloat>
#include <cmath>
#include <filesystem>

namespace {

// Wide, so that one pixel is a small step in view coordinates.
constexpr int kViewWidth = 4000;
constexpr int kViewHeight = 2000;
// The mouse speeds of the fixture's universe record.
constexpr float kMoveSpeed = 0.2f;
constexpr float kRotateSpeed = 0.3f;

float Horizontal(const CVect3D& p)
{
    return std::sqrt(p.x * p.x + p.z * p.z);
}

// How far the bearing about the vertical axis turned from a to b, in (-pi, pi].
float Turned(const CVect3D& a, const CVect3D& b)
{
    return std::remainder(std::atan2(b.x, b.z) - std::atan2(a.x, a.z), 2.0f * 3.14159265f);
}

class ViewDevice : public FrameDevice {
public:
    void GetViewport(int rect[4]) override
    {
        rect[0] = rect[1] = 0;
        rect[2] = kViewWidth;
        rect[3] = kViewHeight;
    }
};

class SceneManagerTest : public UniverseTestBase {
protected:
    void SetUp() override
    {
        UniverseTestBase::SetUp();
        universe = std::make_unique<CMUniverse>();
        universe->AdoptDevice(std::make_unique<ViewDevice>());
        universe->hostWindow = host.GetHwnd();
        // Made before the scene is loaded, as the entry point does.
        manager = std::make_unique<CQZView_SceneManager>(universe.get());
        manager->importer.unpackFolder = utf2Wide(dir.File("unpack/"));
        const std::string path = dir.File("scene.mvr");
        ASSERT_TRUE(WriteFileBytes(path, MvrFile().Bytes()));
        universe->environment.SetEnvironmentFile(utf2Wide(path).c_str());
        ASSERT_TRUE(universe->Open());
        ASSERT_NE(manager->viewpoint, nullptr);
        viewpoint = manager->viewpoint;
    }
    void TearDown() override
    {
        manager.reset();
        universe.reset();
        UniverseTestBase::TearDown();
    }

    void Place(const CVect3D& position)
    {
        viewpoint->SetPosition(position);
        viewpoint->SetDirection(CVect3D{-position.x, 0.0f, -position.z});
    }
    CVect3D Position() const
    {
        CVect3D p;
        viewpoint->GetPosition(p);
        return p;
    }
    // The way the camera looks, from where its +Z axis ends up.
    CVect3D Forward() const
    {
        CVect3D tip;
        viewpoint->LocalToWorldPoint(CVect3D{0.0f, 0.0f, 1.0f}, tip);
        const CVect3D p = Position();
        return {tip.x - p.x, tip.y - p.y, tip.z - p.z};
    }
    // The cursor at view coordinates (vx, vy), with the given mouse flags.
    void Cursor(float vx, float vy, int32_t flags)
    {
        POINT client{static_cast<int>(std::lround(kViewWidth / 2 + vx * kViewWidth)),
                     static_cast<int>(std::lround(kViewHeight / 2 + vy * kViewWidth))};
        universe->GetWindow()->ClientToScreen(client);
        universe->mouse.currentPosition = CVect2D{static_cast<float>(client.x), static_cast<float>(client.y)};
        universe->mouse.flags = flags;
        universe->mouse.redrawCountdown = 0;
    }
    std::string WritePackage(const qzm::Package& package, const std::string& name = "style.qzm")
    {
        const std::string path = dir.File(name);
        EXPECT_TRUE(WriteFileBytes(path, qzm::Compress(package.Stream())));
        return path;
    }

    std::unique_ptr<CMUniverse> universe;
    std::unique_ptr<CQZView_SceneManager> manager;
    CMViewpoint* viewpoint = nullptr;
};

void ExpectNear(const CVect3D& actual, const CVect3D& expected, float tolerance = 1e-3f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

TEST_F(SceneManagerTest, SceneLoadTakesTheMouseWindowAndViewpointAndSwitchesTheWindowsNavigationOff)
{
    EXPECT_EQ(manager->mouse, &universe->mouse);
    EXPECT_EQ(manager->window, universe->GetWindow());
    EXPECT_EQ(manager->viewpoint, universe->GetWindow()->GetViewpoint());
    EXPECT_FALSE(universe->GetWindow()->mouseNavigation);
    EXPECT_TRUE(manager->Update(0));
}

struct WheelCase {
    const char* name;
    int32_t wheelTotal;
    float startZ;
    float expectedTargetZ;
};

TEST_F(SceneManagerTest, WheelSetsTheTargetAndTheCameraEasesToIt)
{
    const WheelCase cases[] = {
        {"toward the user goes farther", -120, -200.0f, -200.0f * 1.21875f},
        {"away from the user comes closer", 120, -200.0f, -200.0f * 0.875f},
        // 26 x 0.875 is inside the closest distance, which the target keeps.
        {"never closer than the closest distance", 120, -26.0f, -25.0f},
    };
    for (const WheelCase& row : cases) {
        SCOPED_TRACE(row.name);
        Place(CVect3D{0.0f, -40.0f, row.startZ});
        universe->mouse.wheelTotal = row.wheelTotal;
        Cursor(0.0f, 0.0f, CMMouse::kWheel);
        manager->HandleMouse();
        EXPECT_TRUE(manager->easing);
        ExpectNear(manager->target, CVect3D{0.0f, -40.0f, row.expectedTargetZ});

        // Each frame covers 0.3 of what is left.
        universe->mouse.flags = 0;
        manager->Update(0);
        EXPECT_NEAR(Position().z, row.startZ + 0.3f * (row.expectedTargetZ - row.startZ), 1e-3f);
        int frames = 1;
        while (manager->easing && frames < 100) {
            manager->Update(0);
            ++frames;
        }
        EXPECT_FALSE(manager->easing);
        EXPECT_LT(std::fabs(Position().z - row.expectedTargetZ), 0.1f);
        EXPECT_GT(frames, 5);
    }
}

// Frames until the frame step stops asking for more, or the limit.
int FramesUntilIdle(CMUniverse& universe, int limit = 500)
{
    int frames = 0;
    while (frames < limit) {
        ++frames;
        if (!universe.Go1())
            break;
    }
    return frames;
}

TEST_F(SceneManagerTest, OneWheelNotchDrawsUntilTheCameraRestsAtItsTarget)
{
    struct Row {
        const char* name;
        float startZ;
        int32_t wheelTotal;
        float restZ;
    };
    const Row cases[] = {
        {"toward the user", -200.0f, -120, -200.0f * 1.21875f},
        {"away from the user", -200.0f, 120, -200.0f * 0.875f},
        // 500 x 1.21875 lies beyond the farthest distance, which holds the camera back.
        {"out past the farthest distance", -500.0f, -120, -550.0f},
    };
    for (const Row& row : cases) {
        SCOPED_TRACE(row.name);
        Place(CVect3D{0.0f, -40.0f, row.startZ});
        universe->mouse.wheelTotal = row.wheelTotal;
        Cursor(0.0f, 0.0f, CMMouse::kWheel);
        EXPECT_LT(FramesUntilIdle(*universe), 500) << "frames went on with the camera at rest";
        EXPECT_FALSE(manager->easing);
        ExpectNear(Position(), CVect3D{0.0f, -40.0f, row.restZ}, 0.1f);
        EXPECT_FALSE(universe->Go1());
    }

    // A camera at no number never gets nearer: the notch draws a frame or two, not for ever.
    Place(CVect3D{NAN, -40.0f, -200.0f});
    universe->mouse.wheelTotal = -120;
    Cursor(0.0f, 0.0f, CMMouse::kWheel);
    EXPECT_LT(FramesUntilIdle(*universe), 500);
    EXPECT_FALSE(manager->easing);
}

TEST_F(SceneManagerTest, DistanceFromTheAxisStaysBetween25And550)
{
    struct Row {
        const char* name;
        CVect3D start;
        float amount;
        float expectedDistance;
    };
    const Row cases[] = {
        {"inside the range", {0, -10, -100}, 10.0f, 100.0f + 10.0f * 2 * kMoveSpeed},
        {"zooming in stops at 25", {30, -10, -40}, -100.0f, 25.0f},
        {"zooming out stops at 550", {0, -10, -540}, 100.0f, 550.0f},
        {"zero re-clamps a camera that was too far", {0, -10, -900}, 0.0f, 550.0f},
    };
    for (const Row& row : cases) {
        SCOPED_TRACE(row.name);
        Place(row.start);
        manager->Zoom(row.amount);
        const CVect3D p = Position();
        EXPECT_NEAR(Horizontal(p), row.expectedDistance, 1e-3f);
        EXPECT_FLOAT_EQ(p.y, row.start.y);
        // Same bearing, aimed horizontally at the axis.
        EXPECT_NEAR(Turned(row.start, p), 0.0f, 1e-5f);
        const CVect3D f = Forward();
        ExpectNear(f, CVect3D{-p.x / Horizontal(p), 0.0f, -p.z / Horizontal(p)});
    }

    // On the axis there is no bearing to keep: the camera stays on it.
    Place(CVect3D{0, -10, 0});
    manager->Zoom(5.0f);
    ExpectNear(Position(), CVect3D{0, -10, 0});
}

TEST_F(SceneManagerTest, HeightStaysBetweenMinus200AndZeroAndAimsWithTheAskedStep)
{
    struct Row {
        const char* name;
        float startY;
        float amount;
        float expectedY;
    };
    const Row cases[] = {
        {"inside the range", -100.0f, 10.0f, -100.0f + 10.0f * 2 * kMoveSpeed},
        {"never above 0", -10.0f, 100.0f, 0.0f},
        {"never below -200", -190.0f, -100.0f, -200.0f},
    };
    for (const Row& row : cases) {
        SCOPED_TRACE(row.name);
        Place(CVect3D{0.0f, row.startY, -100.0f});
        manager->ChangeHeight(row.amount);
        ExpectNear(Position(), CVect3D{0.0f, row.expectedY, -100.0f});
        // Toward the axis point at the old height, by the whole step even when clamped.
        const float step = row.amount * 2 * kMoveSpeed;
        const float length = std::sqrt(step * step + 100.0f * 100.0f);
        ExpectNear(Forward(), CVect3D{0.0f, -step / length, 100.0f / length});
    }
}

struct DragCase {
    const char* name;
    float vx;
    float vy;
    int32_t flags;
    bool turns;
    bool climbs;
    bool zooms;
};

TEST_F(SceneManagerTest, DragsTurnClimbOrZoomByTheirDirection)
{
    constexpr int32_t kLeft = CMMouse::kLeftHeld;
    constexpr int32_t kRight = CMMouse::kRightHeld;
    const DragCase cases[] = {
        {"mostly horizontal only turns", 0.3f, 0.0275f, kLeft, true, false, false},
        {"mostly vertical only climbs", 0.0275f, 0.3f, kLeft, false, true, false},
        {"diagonal does both", 0.2f, 0.2f, kLeft, true, true, false},
        // |vy| is below a quarter of |vx|, yet the centre column still climbs.
        {"near the centre column climbs", 0.0075f, 0.00125f, kLeft, true, true, false},
        {"left and right turn and zoom", 0.3f, 0.2f, kLeft | kRight, true, false, true},
        {"right alone does nothing", 0.3f, 0.3f, kRight, false, false, false},
        {"middle alone does nothing", 0.3f, 0.3f, CMMouse::kMiddleHeld, false, false, false},
    };
    const CVect3D start{0.0f, -50.0f, -500.0f};
    for (const DragCase& row : cases) {
        SCOPED_TRACE(row.name);
        Place(start);
        manager->easing = true;
        Cursor(row.vx, row.vy, row.flags);
        manager->HandleMouse();
        const CVect3D p = Position();
        const float turned = Turned(start, p);
        EXPECT_EQ(std::fabs(turned) > 1e-4f, row.turns) << "turned by " << turned;
        EXPECT_EQ(std::fabs(p.y - start.y) > 1e-4f, row.climbs) << "height " << p.y;
        EXPECT_EQ(std::fabs(Horizontal(p) - Horizontal(start)) > 1e-3f, row.zooms) << "distance " << Horizontal(p);
        EXPECT_EQ(manager->easing, !(row.flags & kLeft)) << "a left drag stops easing";
    }
}

TEST_F(SceneManagerTest, TurnRateFollowsTheCursorAndTheDistance)
{
    const CVect3D start{0.0f, -50.0f, -200.0f};
    Place(start);
    Cursor(0.25f, 0.0f, CMMouse::kLeftHeld);
    manager->HandleMouse();
    const float k = Vect3Length(start) / 550.0f;
    const float expectedAngle = -1.5f * 0.25f * k * kRotateSpeed * 4.0f;
    const CVect3D p = Position();
    EXPECT_NEAR(Turned(start, p), expectedAngle, 1e-4f);

    // Far out the rate is capped at 0.45.
    const CVect3D far{0.0f, 0.0f, -550.0f};
    Place(far);
    Cursor(-0.5f, 0.0f, CMMouse::kLeftHeld);
    manager->HandleMouse();
    const CVect3D q = Position();
    EXPECT_NEAR(Turned(far, q), 0.45f * kRotateSpeed * 4.0f, 1e-4f);
}

TEST_F(SceneManagerTest, DragTurnsGoTheWayWorkedByHand)
{
    // A rotate speed that makes the capped rate of 0.45 a quarter turn.
    universe->mouse.rotateSpeed = 1.5707963f / (4.0f * 0.45f);
    struct Row {
        const char* name;
        float vx;
        CVect3D position;
        CVect3D forward;
    };
    // From (0, -50, -550) looking along +Z; far out the rate is capped.
    const Row rows[] = {
        {"cursor right: the camera goes round to +X and looks along -X", 0.5f, {550, -50, 0}, {-1, 0, 0}},
        {"cursor left: round to -X, looking along +X", -0.5f, {-550, -50, 0}, {1, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Place(CVect3D{0.0f, -50.0f, -550.0f});
        Cursor(row.vx, 0.0f, CMMouse::kLeftHeld);
        manager->HandleMouse();
        ExpectNear(Position(), row.position, 1e-2f);
        ExpectNear(Forward(), row.forward);
    }

    // With Shift the rig turns instead, the same way: its +Z goes to -X.
    CMNode* rig = universe->FindNode(L"LightSwitcer-2");
    ASSERT_NE(rig, nullptr);
    rig->SetRotation({0, 0, 0, 1});
    Place(CVect3D{0.0f, -50.0f, -550.0f});
    qz::headless::PressKey(VK_SHIFT, true);
    Drain();
    Cursor(0.5f, 0.0f, CMMouse::kLeftHeld);
    manager->HandleMouse();
    qz::headless::PressKey(VK_SHIFT, false);
    Drain();
    CVect3D tip;
    rig->LocalToWorldPoint(CVect3D{0.0f, 0.0f, 1.0f}, tip);
    ExpectNear(tip, CVect3D{-1.0f, 0.0f, 0.0f});
}

TEST_F(SceneManagerTest, ShiftTurnsTheLightRigInsteadOfTheCamera)
{
    CMNode* rig = universe->FindNode(L"LightSwitcer-2");
    ASSERT_NE(rig, nullptr);
    const CVect3D start{0.0f, -50.0f, -200.0f};
    Place(start);
    qz::headless::PressKey(VK_SHIFT, true);
    Drain();
    ASSERT_TRUE(GetKeyState(VK_SHIFT) & 0x8000);
    Cursor(0.3f, 0.0f, CMMouse::kLeftHeld);
    manager->HandleMouse();
    ExpectNear(Position(), start);
    CVect4D rotation;
    rig->GetRotation(rotation);
    EXPECT_GT(std::fabs(rotation.y), 1e-3f);

    qz::headless::PressKey(VK_SHIFT, false);
    Drain();
    manager->HandleMouse();
    EXPECT_GT(std::fabs(Turned(start, Position())), 1e-3f);
}

qzm::Package OneMeshPackage(float centreY)
{
    qzm::Section section;
    section.vertices = {{{-10, centreY - 30, 0}, {0, 0, -1}, {0, 0}},
                        {{10, centreY - 30, 0}, {0, 0, -1}, {1, 0}},
                        {{0, centreY + 30, 0}, {0, 0, -1}, {0.5f, 1}}};
    section.indices = {0, 1, 2};
    qzm::Mesh mesh;
    mesh.name = "Body";
    mesh.sections = {section};
    qzm::Package package;
    package.meshes = {mesh};
    return package;
}

TEST_F(SceneManagerTest, OpeningAStyleFramesItFromTheFront)
{
    CMNode* group = universe->FindNode(L"PolysGroup");
    ASSERT_NE(group, nullptr);
    Place(CVect3D{300.0f, -150.0f, 20.0f});
    ASSERT_TRUE(manager->OpenStyle(utf2Wide(WritePackage(OneMeshPackage(-60.0f))).c_str()));
    ExpectNear(Position(), CVect3D{0.0f, -60.0f, -200.0f});
    ExpectNear(Forward(), CVect3D{0.0f, 0.0f, 1.0f});
    ASSERT_EQ(group->GetChildren().size(), 1u);

    // A second style replaces the first.
    ASSERT_TRUE(manager->OpenStyle(utf2Wide(WritePackage(OneMeshPackage(-20.0f), "second.qzm")).c_str()));
    EXPECT_EQ(group->GetChildren().size(), 1u);
    EXPECT_NEAR(Position().y, -20.0f, 1e-3f);
}

TEST_F(SceneManagerTest, AStyleReplacedForgetsAPickOnIt)
{
    const std::wstring style = utf2Wide(WritePackage(OneMeshPackage(-60.0f)));
    ASSERT_TRUE(manager->OpenStyle(style.c_str()));
    CMNode* group = universe->FindNode(L"PolysGroup");
    ASSERT_EQ(group->GetChildren().size(), 1u);
    PickInfo& pick = universe->mouse.pickInfo;
    pick.hitNode = group->GetChildren()[0];
    pick.hitIndex = 3;
    pick.hitDistance = 12.0f;

    ASSERT_TRUE(manager->OpenStyle(style.c_str()));
    // The old mesh node is gone; a pick that named it names nothing.
    EXPECT_EQ(pick.hitNode, nullptr);
    EXPECT_EQ(pick.hitIndex, -1);
    EXPECT_EQ(pick.hitDistance, FLT_MAX);
    if (pick.hitNode)
        ADD_FAILURE() << "the pick still names " << wide2utf(pick.hitNode->GetName());
}

TEST_F(SceneManagerTest, AStyleThatCannotBeReadLeavesTheGroupEmpty)
{
    CMNode* group = universe->FindNode(L"PolysGroup");
    ASSERT_TRUE(manager->OpenStyle(utf2Wide(WritePackage(OneMeshPackage(-60.0f))).c_str()));
    const std::string bad = dir.File("bad.qzm");
    ASSERT_TRUE(WriteFileBytes(bad, {1, 2, 3, 4}));
    EXPECT_FALSE(manager->OpenStyle(utf2Wide(bad).c_str()));
    EXPECT_TRUE(group->GetChildren().empty());
    EXPECT_FALSE(manager->OpenStyle(utf2Wide(dir.File("missing.qzm")).c_str()));
}

// The path comes from the command line or a drop and may hold any character: the one line
// that tells the failure stays one line and sends no escape sequence to the terminal.
TEST_F(SceneManagerTest, TheFailureLineEscapesControlCharactersOfThePath)
{
    const std::string missing = dir.File("two\nlines\x1b[2J.qzm");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(manager->OpenStyle(utf2Wide(missing).c_str()));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string escaped = dir.File("two\\nlines\\x1b[2J.qzm");
    EXPECT_EQ(said.rfind("qzmviewer: cannot open '" + escaped + "': ", 0), 0u) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

TEST_F(SceneManagerTest, WithoutPolysGroupNothingOpens)
{
    CMNode* group = universe->FindNode(L"PolysGroup");
    ASSERT_NE(group, nullptr);
    const std::wstring style = utf2Wide(WritePackage(OneMeshPackage(-60.0f)));
    ASSERT_TRUE(manager->OpenStyle(style.c_str()));
    ASSERT_EQ(group->GetChildren().size(), 1u);
    CMNode* shown = group->GetChildren()[0];
    const CVect3D before = Position();

    // The group under another name is no longer the style's: it keeps what it holds.
    group->SetName(L"Elsewhere");
    EXPECT_FALSE(manager->OpenStyle(style.c_str()));
    ASSERT_EQ(group->GetChildren().size(), 1u);
    EXPECT_EQ(group->GetChildren()[0], shown);
    ExpectNear(Position(), before);
}

// --- the speeds of the build's own default environment ------------------------------------

// Frames come continuously while a button is held; a desktop draws some 60 a second.
constexpr int kFramesPerSecond = 60;

struct ViewSize {
    const char* name;
    int width;
    int height;
};

class SizedViewDevice : public FrameDevice {
public:
    SizedViewDevice(int w, int h) : width(w), height(h) {}
    void GetViewport(int rect[4]) override
    {
        rect[0] = rect[1] = 0;
        rect[2] = width;
        rect[3] = height;
    }
    int width;
    int height;
};

// The main window's client area as the viewer opens it, and a maximised one.
const ViewSize kViewSizes[] = {{"opened", 484, 361}, {"maximised", 1920, 1050}};

class DefaultSceneTest : public UniverseTestBase {
protected:
    void TearDown() override
    {
        manager.reset();
        universe.reset();
        UniverseTestBase::TearDown();
    }
    // The default environment the build wrote, on a view of the size given.
    void Open(const ViewSize& size)
    {
        manager.reset();
        universe = std::make_unique<CMUniverse>();
        view = size;
        universe->AdoptDevice(std::make_unique<SizedViewDevice>(size.width, size.height));
        universe->hostWindow = host.GetHwnd();
        manager = std::make_unique<CQZView_SceneManager>(universe.get());
        universe->environment.SetEnvironmentFile(utf2Wide(std::string(QZ_TEST_RESOURCES_DIR) + "DefEnv.mvr").c_str());
        ASSERT_TRUE(universe->Open());
        ASSERT_NE(manager->viewpoint, nullptr);
    }
    void Place(const CVect3D& position)
    {
        manager->viewpoint->SetPosition(position);
        manager->viewpoint->SetDirection(CVect3D{-position.x, 0.0f, -position.z});
    }
    CVect3D Position() const
    {
        CVect3D p;
        manager->viewpoint->GetPosition(p);
        return p;
    }
    // The cursor held dy pixels below the view's centre (above when negative).
    void HoldBelowCentre(int dy, int32_t flags)
    {
        POINT client{view.width / 2, view.height / 2 + dy};
        universe->GetWindow()->ClientToScreen(client);
        universe->mouse.currentPosition = CVect2D{static_cast<float>(client.x), static_cast<float>(client.y)};
        universe->mouse.flags = flags;
        universe->mouse.redrawCountdown = 0;
    }
    // Frames until reached() answers true, at most a minute of them.
    template <typename Reached>
    int FramesUntil(Reached reached)
    {
        int frames = 0;
        while (!reached() && frames < 60 * kFramesPerSecond) {
            manager->Update(0);
            ++frames;
        }
        return frames;
    }

    ViewSize view{};
    std::unique_ptr<CMUniverse> universe;
    std::unique_ptr<CQZView_SceneManager> manager;
};

TEST_F(DefaultSceneTest, LeftDragsCrossTheHeightRangeInAFewSeconds)
{
    struct Row {
        const char* name;
        // How far from the centre, as a share of half the view's height.
        float share;
        float startY;
        double fewestSeconds;
        double mostSeconds;
    };
    const Row rows[] = {
        {"half the view up", 1.0f, 0.0f, 1.0, 5.0},
        {"half the view down", 1.0f, -200.0f, 1.0, 5.0},
        // 80 pixels of the opened view.
        {"a short drag down", 0.45f, -200.0f, 2.0, 12.0},
    };
    for (const ViewSize& size : kViewSizes) {
        SCOPED_TRACE(size.name);
        ASSERT_NO_FATAL_FAILURE(Open(size));
        // Turning keeps the speed it had.
        EXPECT_FLOAT_EQ(universe->mouse.GetRotateSpeed(), 0.1f);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const float endY = row.startY == 0.0f ? -200.0f : 0.0f;
            const int offset = static_cast<int>(std::lround(row.share * view.height / 2));
            // As the style is framed: 200 in front of the axis.
            Place(CVect3D{0.0f, row.startY, -200.0f});
            HoldBelowCentre(endY < row.startY ? -offset : offset, CMMouse::kLeftHeld);
            const int frames = FramesUntil([&] { return Position().y == endY; });
            const double seconds = static_cast<double>(frames) / kFramesPerSecond;
            EXPECT_GE(seconds, row.fewestSeconds) << frames << " frames";
            EXPECT_LE(seconds, row.mostSeconds) << frames << " frames, at height " << Position().y;
            // A vertical drag does not turn.
            EXPECT_NEAR(Position().x, 0.0f, 1e-3f);
        }
    }
}

TEST_F(DefaultSceneTest, BothButtonsZoomAcrossTheDistanceRangeInAFewSeconds)
{
    constexpr int32_t kBoth = CMMouse::kLeftHeld | CMMouse::kRightHeld;
    for (const ViewSize& size : kViewSizes) {
        SCOPED_TRACE(size.name);
        ASSERT_NO_FATAL_FAILURE(Open(size));
        struct Leg {
            const char* name;
            float from;
            float to;
            int sign; // below the centre zooms out
        };
        for (const Leg& leg : {Leg{"in", 550.0f, 25.0f, -1}, Leg{"out", 25.0f, 550.0f, 1}}) {
            SCOPED_TRACE(leg.name);
            Place(CVect3D{0.0f, -100.0f, -leg.from});
            HoldBelowCentre(leg.sign * view.height / 2, kBoth);
            const int frames = FramesUntil([&] { return std::fabs(Horizontal(Position()) - leg.to) < 1e-3f; });
            const double seconds = static_cast<double>(frames) / kFramesPerSecond;
            EXPECT_GE(seconds, 1.0) << frames << " frames";
            EXPECT_LE(seconds, 8.0) << frames << " frames, at distance " << Horizontal(Position());
        }
    }
}

TEST_F(DefaultSceneTest, UpAndDownMoveTheCameraAVisibleStep)
{
    ASSERT_NO_FATAL_FAILURE(Open(kViewSizes[0]));
    CMWindow* window = universe->GetWindow();
    ASSERT_TRUE(window->keyboardNavigation);
    const CVect3D start{0.0f, -100.0f, -200.0f};
    Place(start);
    window->OnKeyDown(VK_UP, 1);
    const float step = Position().z - start.z;
    // A step of one or two hundredths of the distance: the style grows by some pixels.
    EXPECT_GE(step, 0.01f * 200.0f);
    EXPECT_LE(step, 0.05f * 200.0f);
    EXPECT_NEAR(Position().y, start.y, 1e-3f);
    window->OnKeyDown(VK_DOWN, 1);
    EXPECT_NEAR(Position().z, start.z, 1e-3f);
}

} // namespace
