// Bounds, culling, the two drawing passes with the queue, lights switched on and off along
// the traversal, the switcher and the pick ray, against a recording device.
#include "MNode.h"

#include "MDirectedLight.h"
#include "MGeometry.h"
#include "MLight.h"
#include "MSwitcher.h"
#include "EffectBase.h"
#include "EffectServer.h"
#include "SceneReadContext.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "RecordingDevice.h"
#include "SceneFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr float kTol = 1e-5f;
const float kRoot2 = std::sqrt(2.0f);

void ExpectNear(const CVect3D& expected, const CVect3D& actual, float tol = kTol)
{
    EXPECT_NEAR(expected.x, actual.x, tol);
    EXPECT_NEAR(expected.y, actual.y, tol);
    EXPECT_NEAR(expected.z, actual.z, tol);
}

CVect3D HalfSize(CMNode& node)
{
    CVect3D h;
    node.GetBoundsHalfSize(h);
    return h;
}

CVect3D Centre(CMNode& node)
{
    CVect3D c;
    node.GetBoundsCenter(c);
    return c;
}

// A geometry node with a fake geometry of that box, added under parent.
CMGeometry* AddGeometry(CMNode& parent, const std::string& name, CVect3D position, bool transparent = false,
                        CVect3D half = {1, 1, 1})
{
    auto* node = new CMGeometry();
    auto geometry = std::make_shared<FakeGeometry>(name, CVect3D{}, half);
    geometry->transparent = transparent;
    node->SetGeometry(geometry);
    node->SetPosition(position);
    parent.AddChild(node);
    return node;
}

void LoadRecord(CMNode& node, const NodeRecord& record)
{
    const RecordBytes::Bytes bytes = record.Bytes();
    CMemFileSZ mem(bytes.data(), bytes.size());
    ArchiveStreams archive(&mem, &mem);
    ASSERT_TRUE(node.LoadInUniverse(nullptr, archive, SceneReadContext{}));
}

// A light of class T with the given scope, added under parent.
template <class T>
T* AddLight(CMNode& parent, int32_t scope)
{
    auto* light = new T();
    NodeRecord record;
    record.tail = LightTail(scope);
    LoadRecord(*light, record);
    parent.AddChild(light);
    return light;
}

std::string On(const CMLight* light)
{
    return "EnableLight " + std::to_string(light->GetLightId());
}

std::string Off(const CMLight* light)
{
    return "DisableLight " + std::to_string(light->GetLightId());
}

// The position of the first line equal to text, or -1.
int Find(const std::vector<std::string>& log, const std::string& text)
{
    const auto found = std::find(log.begin(), log.end(), text);
    return found == log.end() ? -1 : static_cast<int>(found - log.begin());
}

class TraversalTest : public testing::Test {
protected:
    TraversalTest()
    {
        LookDownZ(device);
        device.recordWorld = false;
        state.device = &device;
    }

    // One frame as the 3D window draws it: bounds, the tree, the queue.
    void Frame()
    {
        top.UpdateBounds(state);
        top.Render(state);
        state.DrawQueue();
    }

    // The lines about lights and drawing, without the parameters sent on the way.
    std::vector<std::string> Switching() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : device.log) {
            if (line.rfind("EnableLight", 0) == 0 || line.rfind("DisableLight", 0) == 0 || line.rfind("Draw", 0) == 0)
                lines.push_back(line);
        }
        return lines;
    }

    RecordingDevice device;
    CRenderState state;
    CMNode top;
};

TEST_F(TraversalTest, BoundsCombineTheChildrenBoxesInTheParentFrame)
{
    // No children: zero bounds, valid after one update.
    CMNode empty;
    EXPECT_TRUE(empty.UpdateBounds(state));
    EXPECT_TRUE(empty.AreBoundsValid());
    ExpectNear({0, 0, 0}, HalfSize(empty));
    EXPECT_EQ(empty.GetBoundingRadius(), 0.0f);

    CMNode parent;
    CMGeometry* child = AddGeometry(parent, "box", {5, 0, 0});
    ASSERT_TRUE(parent.UpdateBounds(state));
    ExpectNear({5, 0, 0}, Centre(parent));
    ExpectNear({1, 1, 1}, HalfSize(parent));
    EXPECT_NEAR(parent.GetBoundingRadius(), std::sqrt(3.0f), kTol);

    // Turned 45 degrees about Y the box reaches sqrt(2) along x and z.
    child->SetRotation({0, std::sin(0.3926991f), 0, std::cos(0.3926991f)});
    EXPECT_FALSE(parent.AreBoundsValid());
    // The getters compute bounds that are not valid.
    ExpectNear({kRoot2, 1, kRoot2}, HalfSize(parent));
    ExpectNear({5, 0, 0}, Centre(parent));

    // A node holding only lights has no box of its own.
    CMNode lightsOnly;
    AddLight<CMDirectedLight>(lightsOnly, 0);
    lightsOnly.UpdateBounds(state);
    ExpectNear({-1e8f, -1e8f, -1e8f}, HalfSize(lightsOnly), 1.0f);
    ExpectNear({0, 0, 0}, Centre(lightsOnly));
    EXPECT_NEAR(lightsOnly.GetBoundingRadius(), 1.7320508e8f, 100.0f);
}

TEST_F(TraversalTest, BoundsStayInvalidWhileAChildIsNotReady)
{
    struct NotReady : CMNode {
        bool ready = false;
        bool UpdateBounds(CRenderState& s) override { return ready && CMNode::UpdateBounds(s); }
    };
    CMNode parent;
    auto* waiting = new NotReady();
    parent.AddChild(waiting);
    auto* other = new CMNode();
    parent.AddChild(other);
    other->SetActive(false);
    EXPECT_FALSE(parent.UpdateBounds(state));
    EXPECT_FALSE(parent.AreBoundsValid());
    EXPECT_TRUE(other->AreBoundsValid()) << "every child is visited";
    EXPECT_TRUE(other->IsActive()) << "a recomputed node becomes active";
    waiting->ready = true;
    EXPECT_TRUE(parent.UpdateBounds(state));
}

TEST_F(TraversalTest, TransparentGeometryIsDrawnAgainUnderTheSameLights)
{
    CMDirectedLight* light = AddLight<CMDirectedLight>(top, 0);
    AddGeometry(top, "solid", {0, 0, 10});
    AddGeometry(top, "glass", {0, 0, 20}, true);
    Frame();
    const std::vector<std::string> expected = {
        On(light), "Draw solid opaque", "Draw glass opaque", Off(light),
        // The queue pass: the light again, the transparent geometry, the light off.
        On(light), "Draw glass transparent", Off(light),
    };
    EXPECT_EQ(Switching(), expected);
    EXPECT_TRUE(state.queue.empty());

    // What a directed light sends, once per pass.
    const std::string id = std::to_string(light->GetLightId());
    const std::vector<std::string> parameters = {"LightType " + id + " 0.000", "LightPosition " + id + " (0.000,0.000,0.000)",
                                                 "LightValue " + id + " 16000000.000",
                                                 "LightColor " + id + " (1.000,1.000,1.000) 1.000",
                                                 "LightDirection " + id + " (0.000,0.000,1.000)", On(light)};
    const std::vector<std::string> lines = device.Lines("Light");
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              std::vector<std::string>(parameters.begin(), parameters.begin() + 5));
}

TEST_F(TraversalTest, WithoutTransparentGeometryTheQueueIsDroppedUndrawn)
{
    CMDirectedLight* light = AddLight<CMDirectedLight>(top, 0);
    AddGeometry(top, "solid", {0, 0, 10});
    Frame();
    const std::vector<std::string> expected = {On(light), "Draw solid opaque", Off(light)};
    EXPECT_EQ(Switching(), expected);
    EXPECT_TRUE(state.queue.empty());
}

TEST_F(TraversalTest, ALightShinesOnWhatComesAfterItWithinItsScope)
{
    struct Case {
        const char* name;
        int32_t scope;
        std::vector<std::string> expected;  // with L for the light's switching
    };
    // top / [before, P / [inP, light, afterInP], Q / [inQ]], light at the given scope; inQ is
    // transparent, so the queue pass must switch the light the same way around it.
    const Case cases[] = {
        {"scope 0: the rest of its parent", 0,
         {"Draw before opaque", "Draw inP opaque", "L on", "Draw afterInP opaque", "L off", "Draw inQ opaque",
          "L on", "L off", "Draw inQ transparent"}},
        {"scope 1: the rest of its grandparent", 1,
         {"Draw before opaque", "Draw inP opaque", "L on", "Draw afterInP opaque", "Draw inQ opaque", "L off",
          "L on", "Draw inQ transparent", "L off"}},
        {"a scope past the top ends at the top", 50,
         {"Draw before opaque", "Draw inP opaque", "L on", "Draw afterInP opaque", "Draw inQ opaque", "L off",
          "L on", "Draw inQ transparent", "L off"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        RecordingDevice frameDevice;
        LookDownZ(frameDevice);
        frameDevice.recordWorld = false;
        CRenderState frame;
        frame.device = &frameDevice;
        CMNode root;
        AddGeometry(root, "before", {0, 0, 10});
        auto* p = new CMNode();
        root.AddChild(p);
        AddGeometry(*p, "inP", {0, 0, 10});
        CMDirectedLight* light = AddLight<CMDirectedLight>(*p, row.scope);
        AddGeometry(*p, "afterInP", {0, 0, 12});
        auto* q = new CMNode();
        root.AddChild(q);
        AddGeometry(*q, "inQ", {0, 0, 14}, true);

        root.UpdateBounds(frame);
        root.Render(frame);
        frame.DrawQueue();
        std::vector<std::string> seen;
        for (const std::string& line : frameDevice.log) {
            if (line == On(light))
                seen.push_back("L on");
            else if (line == Off(light))
                seen.push_back("L off");
            else if (line.rfind("Draw", 0) == 0)
                seen.push_back(line);
        }
        EXPECT_EQ(seen, row.expected);
    }
}

TEST_F(TraversalTest, APlainLightSetsItsParametersButNeverSwitchesOn)
{
    CMLight* light = AddLight<CMLight>(top, 0);
    AddGeometry(top, "solid", {0, 0, 10});
    Frame();
    EXPECT_EQ(Find(device.log, On(light)), -1);
    EXPECT_NE(Find(device.log, "LightColor " + std::to_string(light->GetLightId()) + " (1.000,1.000,1.000) 1.000"), -1);
}

// Counts how often effects of its class run.
struct CountingEffect : CEffectBase {
    static inline int applied = 0;
    void Apply(CRenderState&) override { ++applied; }
};

struct CountingServer : CEffectServer {
    CountingServer() : CEffectServer(L"CountingEffect", L"Counting") {}
    CEffectBase* Create() override { return new CountingEffect(); }
};

TEST_F(TraversalTest, HiddenAndCulledNodesDrawNothingBelowThem)
{
    CountingServer server;
    CountingEffect::applied = 0;

    // A hidden child: no drawing, no effects, no lights of its own.
    auto* hidden = new CMNode();
    top.AddChild(hidden);
    AddGeometry(*hidden, "hidden", {0, 0, 10});
    CMDirectedLight* hiddenLight = AddLight<CMDirectedLight>(*hidden, 0);
    hidden->Hide();

    // A node entirely behind the camera: culled with everything under it.
    auto* behind = new CMNode();
    top.AddChild(behind);
    behind->SetPosition({0, 0, -50});
    CMGeometry* culled = AddGeometry(*behind, "culled", {0, 0, 0});
    ASSERT_NE(culled->AddEffect(L"CountingEffect"), nullptr);
    CMDirectedLight* culledLight = AddLight<CMDirectedLight>(*behind, 0);

    // An inactive child is skipped as a hidden one is.
    CMGeometry* inactive = AddGeometry(top, "inactive", {0, 0, 10});
    CMGeometry* seen = AddGeometry(top, "seen", {0, 0, 10});
    ASSERT_NE(seen->AddEffect(L"CountingEffect"), nullptr);
    top.AttachEffects();
    top.UpdateBounds(state);
    inactive->SetActive(false);
    top.Render(state);
    state.DrawQueue();

    const std::vector<std::string> expected = {"Draw seen opaque"};
    EXPECT_EQ(Switching(), expected);
    EXPECT_EQ(Find(device.log, "LightColor " + std::to_string(hiddenLight->GetLightId()) + " (1.000,1.000,1.000) 1.000"), -1);
    EXPECT_EQ(Find(device.log, Off(culledLight)), -1) << "no second pass under a culled node";
    EXPECT_EQ(CountingEffect::applied, 1) << "only the drawn node's effect ran";
}

// A node that shows its bounds, which nothing in the program asks for.
class BoundsShowingNode : public CMNode {
public:
    BoundsShowingNode() { m_showBounds = true; }
};

class LineDevice : public RecordingDevice {
public:
    void SetColorF(float r, float g, float b, float a, float shininess) override
    {
        colour = {r, g, b, a};
        this->shininess = shininess;
    }
    void DrawLine(const CVect3D& p0, const CVect3D& p1) override { lines.push_back({p0, p1}); }
    CVect4D colour;
    float shininess = -1.0f;
    std::vector<std::pair<CVect3D, CVect3D>> lines;
};

TEST(NodeBoundsDrawTest, TheBoxIsTwelveWhiteEdgesInTheNodeFrame)
{
    LineDevice device;
    LookDownZ(device);
    CRenderState state;
    state.device = &device;
    BoundsShowingNode node;
    node.SetPosition({0, 0, 20});
    AddGeometry(node, "box", {1, 2, 3}, false, {1, 2, 0.5f});
    node.UpdateBounds(state);
    node.Render(state);

    ASSERT_EQ(12u, device.lines.size());
    EXPECT_EQ(1.0f, device.colour.x);
    EXPECT_EQ(1.0f, device.colour.w);
    EXPECT_EQ(0.0f, device.shininess);
    // Each edge runs along one axis over the full box, corners at centre +- half size.
    int along[3] = {0, 0, 0};
    for (const auto& [a, b] : device.lines) {
        const float d[3] = {std::fabs(b.x - a.x), std::fabs(b.y - a.y), std::fabs(b.z - a.z)};
        const float size[3] = {2.0f, 4.0f, 1.0f};
        int axis = -1;
        for (int k = 0; k < 3; ++k)
            if (d[k] > 0.0f)
                axis = axis < 0 ? k : 3;
        ASSERT_GE(axis, 0);
        ASSERT_LT(axis, 3);
        EXPECT_NEAR(size[axis], d[axis], kTol);
        ++along[axis];
        // The box of centre (1, 2, 3) and half size (1, 2, 0.5).
        for (const CVect3D& p : {a, b}) {
            EXPECT_TRUE(std::fabs(p.x) < kTol || std::fabs(p.x - 2.0f) < kTol) << p.x;
            EXPECT_TRUE(std::fabs(p.y) < kTol || std::fabs(p.y - 4.0f) < kTol) << p.y;
            EXPECT_TRUE(std::fabs(p.z - 2.5f) < kTol || std::fabs(p.z - 3.5f) < kTol) << p.z;
        }
    }
    EXPECT_EQ(std::vector<int>({4, 4, 4}), std::vector<int>(along, along + 3));

    // Without the flag nothing is drawn.
    CMNode plain;
    AddGeometry(plain, "box", {0, 0, 20});
    device.lines.clear();
    plain.UpdateBounds(state);
    plain.Render(state);
    EXPECT_TRUE(device.lines.empty());
}

TEST_F(TraversalTest, ASwitcherDrawsOnlyTheSelectedChild)
{
    struct Case {
        int32_t index;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, {"Draw first opaque"}}, {1, {"Draw second opaque"}}, {2, {"Draw third opaque"}}, {5, {}}, {-1, {}}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.index);
        device.log.clear();
        CMNode root;
        auto* switcher = new CMSwitcher();
        NodeRecord record;
        record.tail = RecordBytes().Int32(row.index).Data();
        LoadRecord(*switcher, record);
        root.AddChild(switcher);
        AddGeometry(*switcher, "first", {0, 0, 10});
        AddGeometry(*switcher, "second", {0, 0, 10});
        AddGeometry(*switcher, "third", {0, 0, 10});
        root.UpdateBounds(state);
        root.Render(state);
        EXPECT_EQ(Switching(), row.expected);
        // A child moved out of the switcher is active again.
        CMNode* third = switcher->GetChildren()[2];
        root.AddChild(third);
        EXPECT_TRUE(third->IsActive());
    }
}

TEST_F(TraversalTest, EachNodeSetsItsOwnWorldTransform)
{
    device.recordWorld = true;
    auto* parent = new CMNode();
    top.AddChild(parent);
    parent->SetPosition({0, 0, 10});
    parent->SetRotation({0, 1, 0, 0});  // half a turn about Y
    CMGeometry* child = AddGeometry(*parent, "child", {0, 0, -5});
    child->SetScale(2.0f);
    Frame();
    // The child at (0, 0, -5) in a parent turned around at (0, 0, 10) is at (0, 0, 15), drawn
    // with its own scale; the eye at the origin is 15 in front of it, on its local -Z.
    EXPECT_NE(Find(device.log, "World (0.000,0.000,15.000) scale 2.000"), -1);
    EXPECT_NE(Find(device.log, "Camera (0.000,0.000,15.000)"), -1);
}

struct PickCase {
    const char* name;
    CVect3D origin, direction;
    bool descends;
};

// One geometry node whose sphere has centre (0, 0, 10) and radius 1.
const PickCase kPickCases[] = {
    {"straight at it", {0, 0, 0}, {0, 0, 1}, true},
    {"pointing away", {0, 0, 0}, {0, 0, -1}, false},
    {"across it, sphere not ahead", {0, 0, 0}, {1, 0, 0}, false},
    {"misses by 0.007", {1.007f, 0, 0}, {0, 0, 1}, true},
    {"misses by 0.01", {1.01f, 0, 0}, {0, 0, 1}, false},
    {"from inside, any direction", {0, 0.5f, 10}, {1, 0, 0}, true},
    {"from inside, pointing away", {0, 0, 10.5f}, {0, 0, 1}, true},
};

TEST(NodePickTest, TheBoundingSphereDecidesWhetherTheRayDescends)
{
    for (const PickCase& row : kPickCases) {
        SCOPED_TRACE(row.name);
        CMGeometry node;
        auto geometry = std::make_shared<FakeGeometry>("target", CVect3D{0, 0, 10}, CVect3D{1, 0, 0});
        geometry->SetSelectable(true);
        geometry->pickTriangle = 4;
        geometry->pickDistance = 7.0f;
        node.SetGeometry(geometry);
        PickInfo info;
        info.rayOrigin = row.origin;
        info.rayDirection = row.direction;
        node.Pick(info);
        EXPECT_EQ(info.hitNode == &node, row.descends);
    }
}

TEST(NodePickTest, TheNearestHitIsKeptAndTheRayFollowsEachChildFrame)
{
    CMNode top;
    auto makeTarget = [&](CVect3D position, float distance) {
        auto* node = new CMGeometry();
        auto geometry = std::make_shared<FakeGeometry>("t", CVect3D{}, CVect3D{1, 1, 1});
        geometry->SetSelectable(true);
        geometry->pickTriangle = 1;
        geometry->pickDistance = distance;
        node->SetGeometry(geometry);
        node->SetPosition(position);
        // Turned a quarter about Y: the ray must still find it, turned into its frame.
        node->SetRotation({0, std::sqrt(0.5f), 0, std::sqrt(0.5f)});
        top.AddChild(node);
        return node;
    };
    CMGeometry* near = makeTarget({0, 0, 10}, 7.0f);
    CMGeometry* same = makeTarget({0, 0, 20}, 7.0f);
    makeTarget({0, 0, 30}, 8.0f);
    CMGeometry* aside = makeTarget({50, 0, 10}, 1.0f);
    CMGeometry* hidden = makeTarget({0, 0, 40}, 0.5f);
    hidden->Hide();
    // Not selectable: never hit.
    CMGeometry* unselectable = makeTarget({0, 0, 50}, 0.25f);
    unselectable->GetGeometry()->SetSelectable(false);

    PickInfo info;
    info.rayDirection = {0, 0, 1};
    top.Pick(info);
    EXPECT_EQ(info.hitNode, same) << "an equal distance takes the hit over, a longer one does not";
    EXPECT_EQ(info.hitDistance, 7.0f);
    EXPECT_EQ(info.hitIndex, 1);
    ExpectNear({1, 2, 3}, info.hitPoint);
    EXPECT_NE(info.hitNode, near);
    EXPECT_NE(info.hitNode, aside);
    // The ray is handed back unchanged.
    ExpectNear({0, 0, 0}, info.rayOrigin);
    ExpectNear({0, 0, 1}, info.rayDirection);

    // Clearing forgets the hit and the low filter word only.
    info.filterFlags = 0x30012;
    info.flagMask = 5;
    info.Clear();
    EXPECT_EQ(info.hitNode, nullptr);
    EXPECT_EQ(info.hitIndex, -1);
    EXPECT_EQ(info.sectionId, -1);
    EXPECT_EQ(info.filterFlags, 0x30000);
    EXPECT_EQ(info.flagMask, 0);
}

} // namespace
