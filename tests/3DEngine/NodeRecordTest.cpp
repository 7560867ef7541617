// Node records of every class: exact layouts, round trips, registration while loading, and
// hostile records.
#include "MNode.h"

#include "MRootNode.h"
#include "SceneReadContext.h"

#include "AllocationProbe.h"
#include "MemFileSZ.h"
#include "RecordBytes.h"
#include "SceneCreators.h"
#include "SceneFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = RecordBytes::Bytes;

// The count covers every CMObject alive in the process, including ones a test itself holds, so it
// only means something compared with a value taken earlier in the same test.
int32_t LiveObjects()
{
    return CObjListMaintainer<CMObject>::GetCount();
}

// Writes the object into a memory file and copies the bytes out before that file goes out of
// scope. A failed save is reported without stopping, because ASSERT_TRUE cannot be used in a
// function that returns a value.
Bytes Saved(CMObject& object)
{
    CMemFileSZ mem;
    ArchiveStreams archive(&mem, &mem);
    EXPECT_TRUE(object.Save(archive));
    return Bytes(mem.GetData(), mem.GetData() + mem.GetSize());
}

// A root of the universe that reads the record; answers whether the read succeeded and
// whether it consumed exactly the record.
struct Loaded {
    // Set even when the read fails, holding whatever part of the tree was built. The tests declare
    // the universe before the Loaded, so the universe outlives this root.
    std::unique_ptr<CMRootNode> root;
    bool ok = false;
    // Bytes the read did not consume: 0 when it stopped exactly at the end of the record, 1 when a
    // single trailing byte was left untouched.
    int64_t left = 0;
    // Copied from the archive, which is local to Load. It is kept apart from ok because a refused
    // record must both return false and mark the archive as failed.
    bool failedFlag = false;
};

// Geometry tails carry the extra flag of the newer scene files, so the version read with
// matters to them. largest, when given, receives the largest single allocation made by the
// read itself.
Loaded Load(const Bytes& bytes, TestUniverse& universe, float sceneVersion = kSceneVersionAfterOpen,
            std::size_t* largest = nullptr)
{
    Loaded result;
    result.root = std::make_unique<CMRootNode>(&universe);
    CMemFileSZ mem(bytes.data(), bytes.size());
    ArchiveStreams archive(&mem, &mem);
    SceneReadContext scene;
    scene.sceneVersion = sceneVersion;
    {
        // The probe lives only around the read and is queried before it ends, so making the root
        // and the memory file is not measured.
        AllocationProbe probe;
        result.ok = result.root->LoadInUniverse(&universe, archive, scene);
        if (largest)
            *largest = probe.Largest();
    }
    result.left = mem.BytesLeft();
    result.failedFlag = archive.failed;
    return result;
}

// A child of the given class with its tail, for the tree tables below.
std::pair<std::string, Bytes> Child(const std::string& className, const std::string& name, Bytes tail = {},
                                    std::vector<std::pair<std::string, Bytes>> children = {})
{
    // The children arrive already serialised, so a nested tree is built from the innermost record
    // outwards. The class name stays beside the bytes, the pairing that NodeRecord expects for its
    // own children.
    NodeRecord record;
    record.name = name;
    record.tail = std::move(tail);
    record.children = std::move(children);
    return {className, record.Bytes()};
}

// Builds the fields a geometry node adds after its node record. The default pivot is the negation
// of the {1, 2, 3} the tests give their FakeGeometry, and this lets a record bound to that
// geometry be saved back unchanged. An id of 0 means the first entry of universe.geometries, -1
// none.
Bytes GeometryTail(int32_t geometryId, int32_t pickMode = 3, uint8_t selectable = 1, bool extraFlag = true,
                   CVect3D pivot = {-1, -2, -3})
{
    RecordBytes r;
    r.Floats({pivot.x, pivot.y, pivot.z}).Floats({1, 1, 1}).Int32(2).Int32(pickMode).Raw8(0).String("");
    r.Int32(geometryId);
    r.String("").Raw8(selectable);
    // Must be left out for a record read as version 2.0, since that reader does not expect the
    // byte and would take it for the next field.
    if (extraFlag)
        r.Raw8(1);
    return r.Data();
}

struct RecordLayoutCase {
    const char* name;
    // Hands over a new object that the caller must own; the test puts it straight into a
    // unique_ptr.
    std::function<CMNode*()> make;
    Bytes tail;  // what follows the node record of a fresh object
};

TEST(NodeRecordTest, EachClassWritesTheNodeRecordThenItsOwnFields)
{
    const Bytes lightTail = LightTail(0);
    const RecordLayoutCase cases[] = {
        {"CMNode", [] { return new CMNode(); }, {}},
        {"CMSwitcher", [] { return new CMSwitcher(); }, RecordBytes().Int32(0).Data()},
        {"CMLight", [] { return new CMLight(); }, lightTail},
        {"CMDirectedLight", [] { return new CMDirectedLight(); }, lightTail},
        {"CMPointLight", [] { return new CMPointLight(); }, RecordBytes().Append(lightTail).Floats({1, 0, 0}).Data()},
        {"CMSpotLight", [] { return new CMSpotLight(); },
         RecordBytes().Append(lightTail).Float(1.0f).Float(0.4f).Floats({1, 0, 0}).Data()},
        // Without a geometry: zero pivot and scale, colour mode 1, id -1, not selectable.
        {"CMGeometry", [] { return new CMGeometry(); },
         RecordBytes().Floats({0, 0, 0}).Floats({0, 0, 0}).Int32(1).Int32(0).Raw8(0).String("").Int32(-1)
             .String("").Raw8(0).Raw8(1).Data()},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<CMNode> node(row.make());
        EXPECT_EQ(node->GetClassName(), row.name);
        // The record of a node without children and effects: object record (empty name, no
        // properties), child count, 33 bytes of transform and show state, effect count.
        NodeRecord expected;
        expected.tail = row.tail;
        const Bytes bytes = Saved(*node);
        EXPECT_EQ(bytes, expected.Bytes());
        // The sum is 5 for the object record (1 for the empty name, 4 for the property count), 4
        // for the child count, 33 for seven floats, an int32 and a byte, and 4 for the effect
        // count. A plain CMNode therefore takes 46 bytes and a CMSwitcher 50.
        EXPECT_EQ(bytes.size(), 5u + 4u + 33u + 4u + row.tail.size());
    }
    // Index 5 is the CMSpotLight row, so rows added above it shift this check. Its own two floats
    // and three-float vector take 20 bytes, leaving 24 for the shared light fields.
    EXPECT_EQ(cases[5].tail.size(), 44u) << "a spot light's own fields";
}

TEST(NodeRecordTest, ATreeOfEveryClassReadsBackToTheSameRecord)
{
    TestUniverse universe;
    universe.geometries.push_back(std::make_shared<FakeGeometry>("mesh", CVect3D{1, 2, 3}));
    NodeRecord tree;
    tree.name = "Top";
    tree.position = {1, 2, 3};
    // A unit quaternion: 0.36 + 0.64 = 1.
    tree.rotation = {0, 0.6f, 0, 0.8f};
    tree.shown = 2;
    tree.group = 1;
    // The order here is relied on below by the classes array and by each index into children. S0
    // and S1 belong to the switcher, so the root has seven children, not nine.
    tree.children = {
        Child("CMNode", "Plain"),
        Child("CMSwitcher", "Switch", RecordBytes().Int32(1).Data(), {Child("CMNode", "S0"), Child("CMNode", "S1")}),
        Child("CMLight", "L", LightTail(2, 0.5f, {0.1f, 0.2f, 0.3f})),
        Child("CMDirectedLight", "D", LightTail(0)),
        Child("CMPointLight", "P", RecordBytes().Append(LightTail(1)).Floats({1, 0.5f, 0.25f}).Data()),
        Child("CMSpotLight", "S", RecordBytes().Append(LightTail(0)).Float(0.2f).Float(0.7f).Floats({1, 2, 3}).Data()),
        Child("CMGeometry", "G", GeometryTail(0)),
    };
    // The effect's record: object record, smoothing, factor, keep pitch.
    tree.effects = {{"CObjToViewEffect", RecordBytes().String("fx").Int32(0).Raw8(1).Float(0.25f).Raw8(1).Data()}};
    const Bytes bytes = tree.Bytes();

    Loaded loaded = Load(bytes, universe);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.left, 0);
    const auto& children = loaded.root->GetChildren();
    // Stops the test on a wrong count, because the indexing and unchecked casts below need all
    // seven children in place.
    ASSERT_EQ(children.size(), 7u);
    const char* classes[] = {"CMNode", "CMSwitcher", "CMLight", "CMDirectedLight", "CMPointLight", "CMSpotLight", "CMGeometry"};
    for (std::size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(children[i]->GetClassName(), classes[i]);
    EXPECT_EQ(static_cast<CMSwitcher*>(children[1])->GetIndex(), 1);
    EXPECT_EQ(static_cast<CMLight*>(children[2])->GetScope(), 2);
    // 0.7 is the second float after the light fields; the 0.2 before it is a different value, so
    // reading the two in the wrong order would show here.
    EXPECT_FLOAT_EQ(static_cast<CMSpotLight*>(children[5])->GetSpotValue(), 0.7f);
    auto* geometry = static_cast<CMGeometry*>(children[6]);
    // Compares shared pointers, so the node must hold the universe's own geometry and not an equal
    // copy. The pick mode and selectable flag from the record are then looked up on that shared
    // object.
    ASSERT_EQ(geometry->GetGeometry(), universe.geometries[0]);
    EXPECT_EQ(geometry->GetGeometry()->pickMode, 3);
    EXPECT_TRUE(geometry->GetGeometry()->IsSelectable());
    ASSERT_EQ(loaded.root->GetEffects().size(), 1u);
    EXPECT_EQ(loaded.root->GetShown(), 2);
    EXPECT_TRUE(loaded.root->IsGroup());

    // Written back, the record is the one read; the geometry's own fields come from the
    // bound geometry (pivot minus its centre, its scale, colour mode and scene id), which
    // agrees with what the record held.
    EXPECT_EQ(Saved(*loaded.root), bytes);
}

// Registration runs in the order Inner, first Same, second Same, inner Nested, outer Nested, Top.
// A later node with an equal name replaces the earlier entry, and both stay in the tree.
TEST(NodeLoadTest, ChildrenRegisterBeforeTheirParentSoTheLastOneLoadedWins)
{
    TestUniverse universe;
    NodeRecord tree;
    tree.name = "Top";
    tree.children = {Child("CMNode", "Same", {}, {Child("CMNode", "Inner")}), Child("CMNode", "Same"),
                     Child("CMNode", "Nested", {}, {Child("CMNode", "Nested")})};
    Loaded loaded = Load(tree.Bytes(), universe);
    ASSERT_TRUE(loaded.ok);
    const auto& children = loaded.root->GetChildren();
    EXPECT_EQ(universe.FindNode(L"Same"), children[1]) << "the later sibling";
    EXPECT_EQ(universe.FindNode(L"Nested"), children[2]) << "the parent over its child";
    EXPECT_EQ(universe.FindNode(L"Inner"), children[0]->GetChildren()[0]);
    EXPECT_EQ(universe.FindNode(L"Top"), loaded.root.get());
}

TEST(NodeLoadTest, MergingRenamesANodeWhoseNameIsTaken)
{
    TestUniverse universe;
    CMNode existingA, existingA1;
    existingA.SetName(L"A");
    existingA1.SetName(L"A_1");
    universe.RegisterNode(&existingA);
    universe.RegisterNode(&existingA1);
    universe.merging = true;

    NodeRecord tree;
    tree.children = {Child("CMNode", "A"), Child("CMNode", "B")};
    Loaded loaded = Load(tree.Bytes(), universe);
    ASSERT_TRUE(loaded.ok);
    // A is taken, so _1 is added; A_1 is taken too, so _1 is added again to that result. The
    // suffix piles up and does not count on to A_2.
    EXPECT_STREQ(loaded.root->GetChildren()[0]->GetName(), L"A_1_1");
    EXPECT_STREQ(loaded.root->GetChildren()[1]->GetName(), L"B");
    EXPECT_EQ(universe.FindNode(L"A"), &existingA);
    // The registry holds plain pointers to the two stack nodes, which are destroyed before the
    // universe because they were declared after it. Emptying it here leaves no entry pointing at a
    // dead node.
    universe.registry.clear();
}

TEST(NodeLoadTest, TheExtraGeometryFlagIsReadOnlyFromFilesAfterVersion2)
{
    struct Case {
        float version;
        bool withByte;
    };
    const Case cases[] = {{2.0f, false}, {2.05f, true}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.version);
        TestUniverse universe;
        NodeRecord tree;
        tree.children = {Child("CMGeometry", "G", GeometryTail(-1, 0, 0, row.withByte))};
        Bytes bytes = tree.Bytes();
        // This byte must be the only one left for both versions; reading the flag when it is
        // absent, or skipping it when present, would throw the count off.
        bytes.push_back(0xEE);  // whatever follows the record
        Loaded loaded = Load(bytes, universe, row.version);
        EXPECT_TRUE(loaded.ok);
        EXPECT_EQ(loaded.left, 1);
        auto* geometry = static_cast<CMGeometry*>(loaded.root->GetChildren()[0]);
        EXPECT_EQ(geometry->GetGeometry(), nullptr) << "id -1 binds nothing";
    }
}

// A chain of nested nodes, depth levels below the record's own node.
Bytes Chain(int depth)
{
    NodeRecord leaf;
    Bytes bytes = leaf.Bytes();
    for (int i = 0; i < depth; ++i) {
        NodeRecord parent;
        parent.children = {{"CMNode", bytes}};
        bytes = parent.Bytes();
    }
    return bytes;
}

struct HostileCase {
    const char* name;
    Bytes record;
};

TEST(NodeLoadTest, HostileRecordsFailCleanly)
{
    NodeRecord plain;
    // A complete plain record, appended after the huge counts so that the reader finds real bytes
    // there and not the end of the data.
    const Bytes tail = plain.Bytes();
    NodeRecord withChild;
    withChild.children = {Child("CMNode", "x")};

    // The child's own record is well formed, so the class name is the only thing that can be
    // refused.
    auto withClass = [](const char* className) {
        NodeRecord r;
        r.children = {{className, NodeRecord().Bytes()}};
        return r.Bytes();
    };
    auto withEffect = [](const char* className) {
        NodeRecord r;
        r.effects = {{className, RecordBytes().String("").Int32(0).Data()}};
        return r.Bytes();
    };
    // Each row breaks one thing. The effect count 0x40000000 times a 4-byte element is 2^32, which
    // wraps to 0 in 32-bit arithmetic, so a size computed that way would look harmless. The name
    // claims 65533 characters with none following.
    const HostileCase cases[] = {
        {"huge child count", RecordBytes().String("").Int32(0).Int32(0x7FFFFFFF).Append(tail).Data()},
        {"huge effect count",
         RecordBytes().String("").Int32(0).Int32(0).Floats({0, 0, 0, 0, 0, 0, 1}).Int32(1).Raw8(0)
             .Int32(0x40000000).Append(tail).Data()},
        {"huge property count", RecordBytes().String("").Int32(0x7FFFFFFF).Append(tail).Data()},
        {"huge name length", RecordBytes().Raw8(0xFF).UInt16(0xFFFD).Data()},
        {"unknown child class", withClass("CMNoSuchNode")},
        {"a viewpoint is no node", withClass("CMViewpoint")},
        {"unknown effect class", withEffect("CNoSuchEffect")},
        {"a node class is no effect", withEffect("CMNode")},
        {"too deep", Chain(CMNode::kMaxLoadDepth)},
    };
    const int32_t live = LiveObjects();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TestUniverse universe;
        std::size_t largest = 0;
        Loaded loaded = Load(row.record, universe, kSceneVersionAfterOpen, &largest);
        EXPECT_FALSE(loaded.ok);
        EXPECT_TRUE(loaded.failedFlag);
        // Sizing a buffer from a claimed count or length before the data is seen to exist would go
        // far beyond this limit.
        EXPECT_LT(largest, 4096u);
        for (CMNode* child : loaded.root->GetChildren())
            EXPECT_NE(child->GetClassName(), "CMViewpoint");
        // The failed root still owns the children read so far and is itself counted, so it has to
        // go before the count can return to the baseline.
        loaded.root.reset();
        EXPECT_EQ(LiveObjects(), live) << "nothing made for the record outlives its tree";
    }

    // The deepest tree allowed still loads.
    TestUniverse universe;
    // Together with the "too deep" row this pins the limit from both sides: kMaxLoadDepth nodes in
    // a line load, counting the root, and one more is refused.
    EXPECT_TRUE(Load(Chain(CMNode::kMaxLoadDepth - 1), universe).ok);
}

TEST(NodeLoadTest, ARecordCutAnywhereFails)
{
    TestUniverse universe;
    universe.geometries.push_back(std::make_shared<FakeGeometry>("mesh", CVect3D{1, 2, 3}));
    NodeRecord tree;
    tree.name = "Top";
    tree.children = {Child("CMNode", "A", {}, {Child("CMSpotLight", "S", RecordBytes().Append(LightTail(0)).Float(1)
                                                                             .Float(0.4f).Floats({1, 0, 0}).Data())}),
                     Child("CMGeometry", "G", GeometryTail(0)), Child("CMSwitcher", "W", RecordBytes().Int32(0).Data())};
    tree.effects = {{"CObjToViewEffect", RecordBytes().String("fx").Int32(0).Raw8(0).Float(0.5f).Raw8(0).Data()}};
    const Bytes bytes = tree.Bytes();
    // The whole record has to load first; otherwise the failures below could come from a bad
    // record and not from the cut.
    ASSERT_TRUE(Load(bytes, universe).ok);

    const int32_t live = LiveObjects();
    // Runs from an empty file up to a record missing only its last byte. The full length is left
    // out, as it is the one that succeeds.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        Loaded loaded = Load(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)), universe);
        EXPECT_FALSE(loaded.ok);
        EXPECT_TRUE(loaded.failedFlag);
        loaded.root.reset();
        EXPECT_EQ(LiveObjects(), live);
    }
}

} // namespace
