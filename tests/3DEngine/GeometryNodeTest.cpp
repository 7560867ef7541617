/*
 * Checks CMGeometry, a scene node that holds its geometry through a shared pointer: its bounds,
 * moves and pivot, drawing, cloning, linking by name and saved record. FakeGeometry supplies known
 * centres and sizes, and RecordingDevice logs calls, so results can be compared exactly.
 * Translating acts on the geometry and leaves the node's position alone, while the node's scale
 * multiplies the bounds on top. The linking and saving tests put the node under a root that has a
 * universe, because names and files are resolved through it.
 */
#include "MGeometry.h"

#include "Environment.h"
#include "MRootNode.h"
#include "SceneReadContext.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "QzUnicode.h"
#include "RecordingDevice.h"
#include "SceneFixtures.h"
#include "TempDir.h"
#include "TextConv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr float kTol = 1e-5f;

void ExpectNear(const CVect3D& expected, const CVect3D& actual)
{
    EXPECT_NEAR(expected.x, actual.x, kTol);
    EXPECT_NEAR(expected.y, actual.y, kTol);
    EXPECT_NEAR(expected.z, actual.z, kTol);
}

CVect3D Centre(CMNode& node)
{
    CVect3D c;
    node.GetBoundsCenter(c);
    return c;
}

CVect3D HalfSize(CMNode& node)
{
    CVect3D h;
    node.GetBoundsHalfSize(h);
    return h;
}

CVect3D Position(const CMNode& node)
{
    CVect3D p;
    node.GetPosition(p);
    return p;
}

// The node must have a geometry, since the pointer is used unchecked.
CVect3D GeometryCentre(CMGeometry& node)
{
    CVect3D c;
    node.GetGeometry()->GetCenter(c);
    return c;
}

TEST(GeometryNodeTest, BoundsComeFromTheGeometryTimesTheNodeScale)
{
    CMGeometry empty;
    ExpectNear({0, 0, 0}, HalfSize(empty));
    EXPECT_EQ(empty.GetBoundingRadius(), 0.0f);

    CMGeometry node;
    node.SetGeometry(std::make_shared<FakeGeometry>("g", CVect3D{1, 1, 1}, CVect3D{1, 2, 3}));
    // The node scale multiplies everything: half size (1, 2, 3) becomes (2, 4, 6), centre (1, 1,
    // 1) becomes (2, 2, 2), and the radius is twice the length of (1, 2, 3), which is the square
    // root of 14.
    node.SetScale(2.0f);
    ExpectNear({2, 4, 6}, HalfSize(node));
    ExpectNear({2, 2, 2}, Centre(node));
    EXPECT_NEAR(node.GetBoundingRadius(), 2.0f * std::sqrt(14.0f), kTol);

    // Without its geometry the node keeps reporting what it last stored.
    node.SetGeometry(nullptr);
    ExpectNear({2, 4, 6}, HalfSize(node));
    EXPECT_EQ(node.GetNodeType(), 4);
}

TEST(GeometryNodeTest, TranslateAndPivotMoveTheGeometry)
{
    CMNode parent;
    auto* node = new CMGeometry();
    parent.AddChild(node);
    node->SetGeometry(std::make_shared<FakeGeometry>("g", CVect3D{5, 0, 0}));
    CRenderState state;
    // Makes the parent's bounds valid, so that finding them invalid below can be put down to the
    // Translate.
    parent.UpdateBounds(state);

    node->Translate({0, 1, 0});
    ExpectNear({5, 1, 0}, GeometryCentre(*node));
    ExpectNear({0, 0, 0}, Position(*node));
    EXPECT_FALSE(parent.AreBoundsValid());

    // Back at (5, 0, 0): a pivot of (1, 0, 0) puts the geometry's centre at -pivot and moves
    // the node by the old centre and the pivot.
    node->Translate({0, -1, 0});
    node->SetPivot({1, 0, 0});
    ExpectNear({-1, 0, 0}, GeometryCentre(*node));
    // The old centre 5 plus the pivot 1. Node at 6 and geometry at -1 add up to 5, so the geometry
    // has not moved within the parent.
    ExpectNear({6, 0, 0}, Position(*node));
    CVect3D pivot;
    node->GetPivot(pivot);
    ExpectNear({1, 0, 0}, pivot);

    // The geometry's own scale is the geometry's business; the bounds follow.
    parent.UpdateBounds(state);
    node->SetGeometryScale({2, 2, 2});
    ExpectNear({2, 2, 2}, HalfSize(*node));
    EXPECT_FALSE(parent.AreBoundsValid());

    // A node without a geometry ignores all of these.
    CMGeometry empty;
    empty.Translate({1, 1, 1});
    empty.SetPivot({1, 1, 1});
    // A marker value: without a geometry GetPivot must write nothing into it.
    CVect3D untouched{7, 7, 7};
    empty.GetPivot(untouched);
    ExpectNear({7, 7, 7}, untouched);
    ExpectNear({0, 0, 0}, Position(empty));
}

TEST(GeometryNodeTest, DrawingSetsTheEyeInTheNodeFrameAndQueuesTransparency)
{
    struct Case {
        const char* name;
        bool transparent, wireframe;
        CVect3D position;
        std::vector<std::string> expected;
        std::size_t queued;
    };
    // The eye is at the origin, so seen from a node at z = 10 it lies at z = -10. A transparent
    // geometry still draws its opaque pass at once and adds one queue entry for later. Behind the
    // camera nothing is sent or queued, even for a transparent geometry.
    const Case cases[] = {
        {"opaque", false, false, {0, 0, 10}, {"Camera (0.000,0.000,-10.000)", "Draw g opaque"}, 0},
        {"transparent", true, false, {0, 0, 10}, {"Camera (0.000,0.000,-10.000)", "Draw g opaque"}, 1},
        {"wireframe", false, true, {0, 0, 10}, {"Camera (0.000,0.000,-10.000)", "Outlines", "Draw g opaque", "Filled"}, 0},
        {"behind the camera", true, false, {0, 0, -10}, {}, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        RecordingDevice device;
        LookDownZ(device);
        device.recordWorld = false;
        CRenderState state;
        state.device = &device;
        CMGeometry node;
        if (row.wireframe) {
            // The wireframe setting comes in through a loaded record: it is the first single byte,
            // after the six floats and two integers.
            NodeRecord record;
            record.tail = RecordBytes().Floats({0, 0, 0, 1, 1, 1}).Int32(2).Int32(0).Raw8(1).String("").Int32(-1)
                              .String("").Raw8(0).Raw8(1).Data();
            const auto bytes = record.Bytes();
            CMemFileSZ mem(bytes.data(), bytes.size());
            ArchiveStreams archive(&mem, &mem);
            SceneReadContext scene;
            scene.sceneVersion = kSceneVersionAfterOpen;
            ASSERT_TRUE(node.LoadInUniverse(nullptr, archive, scene));
            ASSERT_TRUE(node.IsWireframe());
        }
        auto geometry = std::make_shared<FakeGeometry>("g");
        geometry->transparent = row.transparent;
        // Set after loading, so the geometry drawn is the fake one whatever the record says.
        node.SetGeometry(geometry);
        node.SetPosition(row.position);
        node.Render(state);
        EXPECT_EQ(device.log, row.expected);
        EXPECT_EQ(state.queue.size(), row.queued);
        // Render has to put the position back, or nodes drawn after this one would inherit its
        // offset.
        ExpectNear({0, 0, 0}, state.position);
        // The queue is drawn while the node, its geometry and the device still exist.
        state.DrawQueue();
    }

    // Without a geometry nothing is sent at all.
    RecordingDevice device;
    CRenderState state;
    state.device = &device;
    CMGeometry empty;
    empty.Render(state);
    EXPECT_TRUE(device.log.empty());
}

TEST(GeometryNodeTest, ClonesShareOrCopyTheGeometryAndGoUnderTheRoot)
{
    TestUniverse universe;
    CMRootNode root(&universe);
    auto* node = new CMGeometry();
    root.AddChild(node);
    auto* group = new CMNode();
    root.AddChild(group);
    node->SetName(L"G");
    node->SetGeometry(std::make_shared<FakeGeometry>("mesh"));

    // With no parent given, the clone goes under the root of the original's tree and points to the
    // same geometry.
    CMNode* shared = node->CloneShared(nullptr);
    auto* sharedGeometry = dynamic_cast<CMGeometry*>(shared);
    ASSERT_NE(sharedGeometry, nullptr);
    EXPECT_EQ(shared->GetParent(), &root);
    EXPECT_EQ(sharedGeometry->GetGeometry(), node->GetGeometry());
    EXPECT_STREQ(shared->GetName(), L"G-new");

    // Clone uses the parent it is given and copies the geometry, which the fake marks by adding
    // "-copy" to its name.
    auto* copy = dynamic_cast<CMGeometry*>(node->Clone(group));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetParent(), group);
    ASSERT_NE(copy->GetGeometry(), nullptr);
    EXPECT_NE(copy->GetGeometry(), node->GetGeometry());
    EXPECT_EQ(static_cast<FakeGeometry*>(copy->GetGeometry().get())->name, "mesh-copy");

    // A node in no rooted tree leaves its copy unattached.
    CMGeometry loose;
    // No tree takes this copy, so the test has to own it.
    std::unique_ptr<CMNode> looseCopy(loose.CloneShared(nullptr));
    EXPECT_EQ(looseCopy->GetParent(), nullptr);
}

TEST(GeometryNodeTest, TheLinkedGeometryIsFoundByNameInTheUniverse)
{
    TestUniverse universe;
    CMRootNode root(&universe);
    auto* node = new CMGeometry();
    auto* target = new CMGeometry();
    auto* plain = new CMNode();
    root.AddChild(node);
    root.AddChild(target);
    root.AddChild(plain);
    node->SetName(L"Self");
    target->SetName(L"Target");
    plain->SetName(L"Plain");
    node->SetGeometry(std::make_shared<FakeGeometry>("mesh"));

    // Each change of name is followed by a PropagateShown pass before the link is read.
    node->SetLinkedGeometryName(L"Target");
    root.PropagateShown(-1);
    EXPECT_EQ(node->GetLinkedGeometry(), target);
    // The two refusals differ: the node's own name leaves the earlier link to Target in place,
    // while the name of a plain node clears the link to null.
    node->SetLinkedGeometryName(L"Self");
    root.PropagateShown(-1);
    EXPECT_EQ(node->GetLinkedGeometry(), target) << "a node never links to itself";
    node->SetLinkedGeometryName(L"Plain");
    root.PropagateShown(-1);
    EXPECT_EQ(node->GetLinkedGeometry(), nullptr) << "only a geometry node links";
}

TEST(GeometryNodeTest, TheMaterialPathIsSavedAsTheEnvironmentResolvesIt)
{
    TempDir dir;
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // environment looks for it.
    std::ofstream(dir.File("Wood.mat")) << "mat";
    const std::wstring given = L"Wood.mat";
    TestUniverse universe;
    CEnvironment environment;
    environment.SetEnvironmentFile(utf2Wide(dir.File("env.mvr")).c_str());
    universe.environment = &environment;
    // Worked out with the same environment the node will use, so the expected record does not
    // depend on where the temporary folder is.
    const std::wstring resolved = environment.MakeRelative(environment.ResolveFile(given.c_str()).c_str());
    // Found in the environment's folder; the folder part is written lower-cased.
    ASSERT_EQ(resolved, ToLowerW(utf2Wide(dir.Path())) + L"Wood.mat");

    CMRootNode root(&universe);
    auto* node = new CMGeometry();
    root.AddChild(node);
    auto geometry = std::make_shared<FakeGeometry>("mesh", CVect3D{1, 2, 3});
    geometry->materialPath = given;
    geometry->sceneId = 0x10000002;
    node->SetGeometry(geometry);

    CMemFileSZ mem;
    ArchiveStreams archive(&mem, &mem);
    ASSERT_TRUE(node->Save(archive));
    NodeRecord expected;
    // The first three floats are the pivot, the geometry's centre (1, 2, 3) negated. The scene id
    // and the resolved path, converted to UTF-8, follow further on.
    expected.tail = RecordBytes().Floats({-1, -2, -3}).Floats({1, 1, 1}).Int32(2).Int32(0).Raw8(0).String("")
                        .Int32(0x10000002).String(wide2utf(resolved)).Raw8(0).Raw8(1).Data();
    // Comparing the whole record byte by byte also catches a field that is missing, extra or out
    // of order.
    EXPECT_EQ(std::vector<unsigned char>(mem.GetData(), mem.GetData() + mem.GetSize()), expected.Bytes());
}

} // namespace
