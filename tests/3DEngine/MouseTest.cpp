// Picking through the universe's mouse state: the ray from the viewpoint through the
// pointer, brought into the root's frame, and the pick of the tree with it.
#include "MvrFixtures.h"

#include "MGeometry.h"
#include "MRootNode.h"
#include "MViewpoint.h"

#include <cfloat>
#include <cmath>
#include <memory>

namespace {

void ExpectNear(const CVect3D& expected, const CVect3D& actual, float tolerance = 1e-4f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

CVect3D Normalised(CVect3D v)
{
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return CVect3D{v.x / length, v.y / length, v.z / length};
}

// A quarter turn about Y maps +Z onto +X.
const CVect4D kQuarterTurnY{0.0f, std::sqrt(0.5f), 0.0f, std::sqrt(0.5f)};

class MouseTest : public UniverseTestBase {
protected:
    void SetUp() override
    {
        UniverseTestBase::SetUp();
        universe = OpenScene(MvrFile());
        ASSERT_NE(universe->GetWindow(), nullptr);
        window = universe->GetWindow();
    }
    void TearDown() override
    {
        universe.reset();
        UniverseTestBase::TearDown();
    }
    // Puts the pointer at a client point of the 200 x 100 view.
    void PointAt(int x, int y)
    {
        POINT p{x, y};
        window->ClientToScreen(p);
        universe->mouse.currentPosition = CVect2D{static_cast<float>(p.x), static_cast<float>(p.y)};
    }
    // A fresh root holding one small pickable box at the given place of the root's frame.
    CMGeometry* RootWithTarget(const CVect3D& rootPosition, const CVect4D& rootRotation, const CVect3D& target)
    {
        auto* root = new CMRootNode(universe.get());
        root->SetPosition(rootPosition);
        root->SetRotation(rootRotation);
        auto* node = new CMGeometry();
        auto geometry = std::make_shared<FakeGeometry>("target", CVect3D{}, CVect3D{1, 1, 1});
        geometry->SetSelectable(true);
        geometry->pickTriangle = 2;
        geometry->pickDistance = 50.0f;
        node->SetGeometry(geometry);
        node->SetPosition(target);
        root->AddChild(node);
        window->SetRoot(root);
        window->RefreshBounds();
        return node;
    }

    std::unique_ptr<CMUniverse> universe;
    CMWindow* window = nullptr;
};

TEST_F(MouseTest, NoRayWithoutWindowViewpointOrRoot)
{
    CVect3D origin{7, 7, 7}, direction{7, 7, 7};
    PointAt(100, 50);
    ASSERT_TRUE(universe->mouse.BuildPickRay(origin, direction));

    window->SetRoot(nullptr);
    EXPECT_FALSE(universe->mouse.BuildPickRay(origin, direction));
    // A pick without a ray clears the last result and finds nothing.
    CMNode stale;
    universe->mouse.pickInfo.hitNode = &stale;
    universe->mouse.pickInfo.hitIndex = 4;
    universe->mouse.Pick();
    EXPECT_EQ(universe->mouse.pickInfo.hitNode, nullptr);
    EXPECT_EQ(universe->mouse.pickInfo.hitIndex, -1);
    EXPECT_EQ(universe->mouse.pickInfo.hitDistance, FLT_MAX);

    window->SetViewpoint(nullptr);
    EXPECT_FALSE(universe->mouse.BuildPickRay(origin, direction));

    CMUniverse empty;
    EXPECT_FALSE(empty.mouse.BuildPickRay(origin, direction));
}

TEST_F(MouseTest, RayRunsFromTheEyeThroughThePointer)
{
    // The viewpoint is at (0, 0, -200) looking along +Z, 0.5 rad, near plane at 10, in a
    // 200 x 100 view: the near plane's half width is 10 tan(0.5), its half height half that.
    const float halfWidth = 10.0f * std::tan(0.5f);
    struct Row {
        const char* name;
        int x, y;
        CVect3D throughNearPlane;
    };
    const Row rows[] = {
        {"centre", 100, 50, {0, 0, 10}},
        {"bottom right corner", 200, 100, {halfWidth, halfWidth / 2, 10}},
        {"top left quarter", 50, 25, {-halfWidth / 2, -halfWidth / 4, 10}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PointAt(row.x, row.y);
        CVect3D origin, direction;
        ASSERT_TRUE(universe->mouse.BuildPickRay(origin, direction));
        ExpectNear({0, 0, -200}, origin);
        ExpectNear(Normalised(row.throughNearPlane), direction);
    }
}

TEST_F(MouseTest, PickFindsWhatLiesUnderThePointerInATurnedRoot)
{
    struct Row {
        const char* name;
        CVect3D rootPosition;
        CVect4D rootRotation;
        int pointerX;
        bool hit;
    };
    // The target lies on the world's Z axis, 250 in front of the eye; in the root's frame
    // that is wherever the root's placement puts it.
    const Row rows[] = {
        {"plain root, pointer at the centre", {0, 0, 0}, {0, 0, 0, 1}, 100, true},
        {"plain root, pointer at the edge", {0, 0, 0}, {0, 0, 0, 1}, 199, false},
        {"moved and turned root, pointer at the centre", {30, 0, 20}, kQuarterTurnY, 100, true},
        {"moved and turned root, pointer at the edge", {30, 0, 20}, kQuarterTurnY, 199, false},
    };
    const CVect3D world{0, 0, 50};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CVect3D local = WorldToLocalPoint(world, row.rootPosition, row.rootRotation);
        CMGeometry* target = RootWithTarget(row.rootPosition, row.rootRotation, local);
        PointAt(row.pointerX, 50);
        universe->mouse.Pick();
        EXPECT_EQ(universe->mouse.pickInfo.hitNode, row.hit ? target : nullptr);
        EXPECT_EQ(universe->mouse.pickInfo.hitIndex, row.hit ? 2 : -1);
        // The ray is in the root's frame: from the eye, along the world's +Z there.
        ExpectNear(WorldToLocalPoint({0, 0, -200}, row.rootPosition, row.rootRotation),
                   universe->mouse.pickInfo.rayOrigin);
        if (row.pointerX == 100)
            ExpectNear(WorldToLocalPoint({0, 0, 1}, {0, 0, 0}, row.rootRotation), universe->mouse.pickInfo.rayDirection);
    }
}

TEST_F(MouseTest, AFrameWithAPickRequestPicksAndKeepsTheRequest)
{
    CMGeometry* target = RootWithTarget({0, 0, 0}, {0, 0, 0, 1}, {0, 0, 50});
    POINT centre{100, 50};
    window->ClientToScreen(centre);
    // The frame refreshes the pointer position before it draws, after the pick.
    qz::headless::MoveMouse(centre.x, centre.y);
    PointAt(100, 50);
    universe->mouse.pickRequest = true;
    universe->mouse.pickFilterFlag = true;
    universe->Go1();
    EXPECT_EQ(universe->mouse.pickInfo.hitNode, target);
    EXPECT_EQ(universe->mouse.pickInfo.filterFlags, 0x11);
    EXPECT_TRUE(universe->mouse.pickRequest);

    universe->mouse.pickFilterFlag = false;
    universe->mouse.Pick();
    EXPECT_EQ(universe->mouse.pickInfo.filterFlags, 0x10);
}

} // namespace
