#include "MNode.h"

#include "MRootNode.h"
#include "SceneReadContext.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "SceneFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

constexpr float kTol = 1e-5f;
const float kHalfRoot2 = std::sqrt(0.5f);
// A quarter turn about Y.
const CVect4D kQuarterTurnY{0, kHalfRoot2, 0, kHalfRoot2};

void ExpectNear(const CVect3D& expected, const CVect3D& actual, float tol = kTol)
{
    EXPECT_NEAR(expected.x, actual.x, tol);
    EXPECT_NEAR(expected.y, actual.y, tol);
    EXPECT_NEAR(expected.z, actual.z, tol);
}

void ExpectSameRotation(const CVect4D& expected, const CVect4D& actual)
{
    // q and -q are one rotation.
    const float dot = expected.x * actual.x + expected.y * actual.y + expected.z * actual.z + expected.w * actual.w;
    EXPECT_NEAR(std::fabs(dot), 1.0f, kTol);
}

CVect3D Position(const CMNode& node)
{
    CVect3D p;
    node.GetPosition(p);
    return p;
}

// Parent at (10, 0, 0) turned a quarter about Y, child at (0, 0, 2) in it.
struct TurnedParent {
    CMNode parent;
    CMNode* child = new CMNode();

    TurnedParent()
    {
        parent.SetPosition({10, 0, 0});
        parent.SetRotation(kQuarterTurnY);
        parent.AddChild(child);
        child->SetPosition({0, 0, 2});
    }
};

TEST(NodeTransformTest, LocalAndWorldPointsAreInverseWithAMovedAndTurnedParent)
{
    TurnedParent tree;
    const CVect3D step = QuatRotate(kQuarterTurnY, {0, 0, 2});
    CVect3D world;
    tree.child->GetWorldPosition(world);
    ExpectNear({10 + step.x, step.y, step.z}, world);
    CVect3D origin;
    tree.child->LocalToWorldPoint({0, 0, 0}, origin);
    ExpectNear(world, origin);

    const CVect3D points[] = {{0, 0, 0}, {1, 2, 3}, {-4, 0.5f, 7}};
    for (const CVect3D& p : points) {
        CVect3D w, back;
        tree.child->LocalToWorldPoint(p, w);
        tree.child->WorldToLocalPoint(w, back);
        ExpectNear(p, back);
        tree.child->WorldToLocalPoint(p, w);
        tree.child->LocalToWorldPoint(w, back);
        ExpectNear(p, back);
    }

    const CVect4D local{0, 0, std::sin(0.3f), std::cos(0.3f)};
    CVect4D toWorld, back;
    tree.child->LocalToWorldRotation(local, toWorld);
    tree.child->WorldToLocalRotation(toWorld, back);
    ExpectSameRotation(local, back);
}

TEST(NodeTransformTest, SettingTheWorldTransformGoesThroughTheParent)
{
    TurnedParent tree;
    tree.child->SetWorldPosition({3, 4, 5});
    CVect3D world;
    tree.child->GetWorldPosition(world);
    ExpectNear({3, 4, 5}, world);

    const CVect4D target{0, 0, std::sin(0.4f), std::cos(0.4f)};
    tree.child->SetWorldRotation(target);
    CVect4D rotation;
    tree.child->GetWorldRotation(rotation);
    ExpectSameRotation(target, rotation);

    // A node without a parent keeps its transform.
    CMNode top;
    top.SetPosition({1, 1, 1});
    top.SetWorldPosition({9, 9, 9});
    top.SetWorldRotation(target);
    ExpectNear({1, 1, 1}, Position(top));
    CVect4D topRotation;
    top.GetRotation(topRotation);
    ExpectSameRotation({0, 0, 0, 1}, topRotation);
}

TEST(NodeTransformTest, RotateYTurnsAboutTheVerticalAxis)
{
    CMNode node;
    node.RotateY(0.5f);
    node.RotateY(0.25f);
    CVect4D q;
    node.GetRotation(q);
    // One turn of 0.75 about +Y, in the sense of RotateAboutY: +Z goes toward +X.
    const CVect3D turned = QuatRotate(q, {0, 0, 1});
    ExpectNear(RotateAboutY({0, 0, 1}, 0.75f), turned);
    EXPECT_GT(turned.x, 0.0f);
    node.RotateY(-0.75f);
    node.GetRotation(q);
    ExpectSameRotation({0, 0, 0, 1}, q);
}

TEST(NodeTreeTest, AddChildMovesTheChildAndActivatesIt)
{
    CMNode a, b;
    CMNode* child = new CMNode();
    ASSERT_TRUE(a.AddChild(child));
    child->SetActive(false);
    ASSERT_TRUE(b.AddChild(child));
    EXPECT_TRUE(a.GetChildren().empty());
    ASSERT_EQ(b.GetChildren().size(), 1u);
    EXPECT_EQ(child->GetParent(), &b);
    EXPECT_TRUE(child->IsActive());

    // Null, the node itself and an ancestor would be no child or close a loop.
    EXPECT_FALSE(b.AddChild(nullptr));
    EXPECT_FALSE(child->AddChild(child));
    EXPECT_FALSE(child->AddChild(&b));
    EXPECT_EQ(child->GetParent(), &b);
    EXPECT_TRUE(child->GetChildren().empty());
}

TEST(NodeTreeTest, ARemovedChildOutlivesItsOldParent)
{
    auto parent = std::make_unique<CMNode>();
    auto* child = new CMNode();
    parent->AddChild(child);
    parent->RemoveChild(child);
    EXPECT_EQ(child->GetParent(), nullptr);
    EXPECT_TRUE(parent->GetChildren().empty());
    parent.reset();
    // Neither of these may reach the deleted parent.
    CVect3D world;
    child->GetWorldPosition(world);
    child->SetName(L"Detached");
    delete child;

    // Removing a node that is not a child changes nothing.
    CMNode a, b;
    auto* other = new CMNode();
    b.AddChild(other);
    a.RemoveChild(other);
    EXPECT_EQ(other->GetParent(), &b);
}

TEST(NodeTreeTest, DeletingANodeDeletesItsSubtreeAndLeavesItsParent)
{
    const int32_t live = CObjListMaintainer<CMObject>::GetCount();
    CMNode top;
    auto* middle = new CMNode();
    top.AddChild(middle);
    middle->AddChild(new CMNode());
    middle->AddChild(new CMNode());
    top.AddChild(new CMNode());
    EXPECT_EQ(CObjListMaintainer<CMObject>::GetCount(), live + 5);
    middle->Destroy();
    EXPECT_EQ(top.GetChildren().size(), 1u);
    EXPECT_EQ(CObjListMaintainer<CMObject>::GetCount(), live + 2);
}

TEST(NodeTreeTest, TransformAndTreeChangesInvalidateTheBoundsUpward)
{
    CRenderState state;
    CMNode top;
    auto* middle = new CMNode();
    auto* leaf = new CMNode();
    top.AddChild(middle);
    middle->AddChild(leaf);
    ASSERT_TRUE(top.UpdateBounds(state));
    ASSERT_TRUE(leaf->AreBoundsValid());

    leaf->SetPosition({1, 0, 0});
    EXPECT_FALSE(leaf->AreBoundsValid());
    EXPECT_FALSE(middle->AreBoundsValid());
    EXPECT_FALSE(top.AreBoundsValid());

    top.UpdateBounds(state);
    leaf->SetRotation(kQuarterTurnY);
    EXPECT_FALSE(top.AreBoundsValid());

    // Translate and RotateY leave the flags alone.
    top.UpdateBounds(state);
    leaf->Translate({1, 0, 0});
    leaf->RotateY(1.0f);
    EXPECT_TRUE(top.AreBoundsValid());

    // Adding a child invalidates the new parent's chain.
    middle->AddChild(new CMNode());
    EXPECT_FALSE(middle->AreBoundsValid());
    EXPECT_FALSE(top.AreBoundsValid());
    EXPECT_TRUE(leaf->AreBoundsValid());
}

// A tree with a group: top / group (group flag) / inner / leaf, and top / plain / leaf2.
// Loaded from a record, since the group flag is set only by loading.
struct ShowCounter : CMNode {
    int hideAll = 0, showAll = 0, changedOff = 0, changedOn = 0;
    void OnHideAll() override
    {
        ++hideAll;
        CMNode::OnHideAll();
    }
    void OnShowAll() override
    {
        ++showAll;
        CMNode::OnShowAll();
    }
    void OnShownChanged(bool shown) override
    {
        ++(shown ? changedOn : changedOff);
        CMNode::OnShownChanged(shown);
    }
};

TEST(NodeShowTest, HidingAndPropagationFollowTheGroupFlag)
{
    // A group hides its whole subtree at once through OnHideAll; a plain node passes the
    // change on child by child.
    CMNode group;
    {
        NodeRecord record;
        record.group = 1;
        const auto bytes = record.Bytes();
        CMemFileSZ mem(bytes.data(), bytes.size());
        ArchiveStreams archive(&mem, &mem);
        ASSERT_TRUE(group.LoadInUniverse(nullptr, archive, SceneReadContext{}));
    }
    ASSERT_TRUE(group.IsGroup());
    auto* inGroup = new ShowCounter();
    group.AddChild(inGroup);
    group.Hide();
    EXPECT_EQ(group.GetShown(), 0);
    EXPECT_EQ(inGroup->hideAll, 1);
    EXPECT_EQ(inGroup->changedOff, 0);
    group.Hide();  // already hidden: nothing more
    EXPECT_EQ(inGroup->hideAll, 1);

    CMNode plain;
    auto* inPlain = new ShowCounter();
    plain.AddChild(inPlain);
    plain.Hide();
    EXPECT_EQ(inPlain->changedOff, 1);
    EXPECT_EQ(inPlain->hideAll, 0);

    // Propagation: a hidden group stops there with OnHideAll; a hidden plain node passes 0.
    inGroup->hideAll = 0;
    group.PropagateShown(-1);
    EXPECT_EQ(inGroup->hideAll, 1);

    struct Recorder : CMNode {
        int last = 99;
        void PropagateShown(int state) override
        {
            last = state;
            CMNode::PropagateShown(state);
        }
    };
    CMNode visibleTop, hiddenTop;
    auto* seen = new Recorder();
    auto* unseen = new Recorder();
    visibleTop.AddChild(seen);
    hiddenTop.AddChild(unseen);
    hiddenTop.Hide();
    visibleTop.PropagateShown(-1);
    hiddenTop.PropagateShown(1);
    EXPECT_EQ(seen->last, 1);
    EXPECT_EQ(unseen->last, 0);
}

TEST(NodeCopyTest, CloneCopiesTheNodeButNotItsChildren)
{
    CMNode source;
    source.SetName(L"A");
    source.SetPosition({1, 2, 3});
    source.SetRotation(kQuarterTurnY);
    source.AddChild(new CMNode());
    source.Hide();

    CMNode parent;
    CMNode* copy = source.Clone(&parent);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetParent(), &parent);
    EXPECT_STREQ(copy->GetName(), L"A-new");
    EXPECT_TRUE(copy->GetChildren().empty());
    ExpectNear({1, 2, 3}, Position(*copy));
    EXPECT_EQ(copy->GetShown(), 0);
    EXPECT_FALSE(copy->AreBoundsValid());

    std::unique_ptr<CMNode> loose(copy->Clone(nullptr));
    EXPECT_STREQ(loose->GetName(), L"A-new-new");
    EXPECT_EQ(loose->GetParent(), nullptr);
}

TEST(NodeRegistryTest, NamedNodesRegisterInTheUniverseOfTheirRoot)
{
    TestUniverse universe;
    auto* root = new CMRootNode(&universe);
    auto* a = new CMNode();
    root->AddChild(a);
    a->SetName(L"A");
    EXPECT_EQ(universe.FindNode(L"A"), a);

    // A rename moves the entry.
    a->SetName(L"B");
    EXPECT_EQ(universe.FindNode(L"A"), nullptr);
    EXPECT_EQ(universe.FindNode(L"B"), a);

    // The last node named wins.
    auto* other = new CMNode();
    root->AddChild(other);
    other->SetName(L"B");
    EXPECT_EQ(universe.FindNode(L"B"), other);

    // A node outside a rooted tree registers nowhere.
    CMNode loose;
    loose.SetName(L"Loose");
    EXPECT_EQ(universe.FindNode(L"Loose"), nullptr);

    // A destroyed node takes its name with it and forgets the last pick.
    universe.pick.hitNode = other;
    universe.pick.hitIndex = 7;
    other->Destroy();
    EXPECT_EQ(universe.FindNode(L"B"), nullptr);
    EXPECT_EQ(universe.pick.hitNode, nullptr);
    EXPECT_EQ(universe.pick.hitIndex, -1);

    // Moving a node inside the tree keeps its entry; taking it out of the tree drops it, so
    // the registry never points at a node that may go unseen.
    auto* group = new CMNode();
    root->AddChild(group);
    auto* c = new CMNode();
    root->AddChild(c);
    c->SetName(L"C");
    group->AddChild(c);
    EXPECT_EQ(universe.FindNode(L"C"), c);
    group->RemoveChild(c);
    EXPECT_EQ(universe.FindNode(L"C"), nullptr);
    delete c;

    // A node taken out of the tree, or a subtree holding it, is destroyed with no way to
    // the root: the pick is forgotten as it leaves.
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "below the removed node" : "the removed node");
        auto* top = new CMNode();
        auto* below = new CMNode();
        top->AddChild(below);
        root->AddChild(top);
        universe.pick.hitNode = deep ? below : top;
        universe.pick.hitIndex = 5;
        root->RemoveChild(top);
        top->Destroy();
        EXPECT_EQ(universe.pick.hitNode, nullptr);
        EXPECT_EQ(universe.pick.hitIndex, -1);
    }

    // Destroy through the root: the universe empties its own registry first.
    universe.registry.clear();
    root->Destroy();
}

// Group -> {first "Same", second "Twin" -> {inner "Twin", deep "Same"}}. Registered as a load
// would, children before their parent and siblings in order, "Twin" finds second and "Same"
// finds deep.
struct NamedSubtree {
    CMNode* group = new CMNode();
    CMNode* first = new CMNode();
    CMNode* second = new CMNode();
    CMNode* inner = new CMNode();
    CMNode* deep = new CMNode();

    NamedSubtree()
    {
        group->AddChild(first);
        group->AddChild(second);
        second->AddChild(inner);
        second->AddChild(deep);
        group->SetName(L"Group");
        first->SetName(L"Same");
        second->SetName(L"Twin");
        inner->SetName(L"Twin");
        deep->SetName(L"Same");
    }
};

TEST(NodeRegistryTest, ASubtreeTakenOutAndPutBackIsFoundByNameAgain)
{
    TestUniverse universe;
    auto root = std::make_unique<CMRootNode>(&universe);
    NamedSubtree tree;
    // Named before it joined: joining registers the whole subtree.
    root->AddChild(tree.group);
    EXPECT_EQ(universe.FindNode(L"Group"), tree.group);
    EXPECT_EQ(universe.FindNode(L"Twin"), tree.second);
    EXPECT_EQ(universe.FindNode(L"Same"), tree.deep);

    root->RemoveChild(tree.group);
    EXPECT_TRUE(universe.registry.empty());
    root->AddChild(tree.group);
    EXPECT_EQ(universe.FindNode(L"Group"), tree.group);
    EXPECT_EQ(universe.FindNode(L"Twin"), tree.second);
    EXPECT_EQ(universe.FindNode(L"Same"), tree.deep);
    EXPECT_EQ(universe.registry.size(), 3u);

    // Put back below a node of its own, deeper in the tree.
    auto* holder = new CMNode();
    root->AddChild(holder);
    root->RemoveChild(tree.group);
    holder->AddChild(tree.group);
    EXPECT_EQ(universe.FindNode(L"Group"), tree.group);
    EXPECT_EQ(universe.FindNode(L"Same"), tree.deep);
}

TEST(NodeRegistryTest, ASubtreeJoiningALooseNodeRegistersNowhere)
{
    TestUniverse universe;
    auto root = std::make_unique<CMRootNode>(&universe);
    NamedSubtree tree;
    root->AddChild(tree.group);
    root->RemoveChild(tree.group);

    CMNode loose;
    loose.AddChild(tree.group);
    EXPECT_TRUE(universe.registry.empty());
    // The whole loose tree registers once its top joins the root.
    loose.RemoveChild(tree.group);
    auto* top = new CMNode();
    top->SetName(L"Top");
    top->AddChild(tree.group);
    root->AddChild(top);
    EXPECT_EQ(universe.FindNode(L"Top"), top);
    EXPECT_EQ(universe.FindNode(L"Group"), tree.group);
    EXPECT_EQ(universe.FindNode(L"Same"), tree.deep);
}

TEST(NodeRegistryTest, MovingASubtreeBetweenRootsMovesItsEntries)
{
    TestUniverse first;
    TestUniverse second;
    auto firstRoot = std::make_unique<CMRootNode>(&first);
    auto secondRoot = std::make_unique<CMRootNode>(&second);
    auto* stay = new CMNode();
    firstRoot->AddChild(stay);
    stay->SetName(L"Stay");
    NamedSubtree tree;
    firstRoot->AddChild(tree.group);
    ASSERT_EQ(first.FindNode(L"Group"), tree.group);

    // Straight from one parent to the other, without a RemoveChild between.
    secondRoot->AddChild(tree.group);
    EXPECT_EQ(first.FindNode(L"Group"), nullptr);
    EXPECT_EQ(first.FindNode(L"Same"), nullptr);
    EXPECT_EQ(first.FindNode(L"Stay"), stay);
    EXPECT_EQ(second.FindNode(L"Group"), tree.group);
    EXPECT_EQ(second.FindNode(L"Twin"), tree.second);
    EXPECT_EQ(second.FindNode(L"Same"), tree.deep);

    // And back, taken out first.
    secondRoot->RemoveChild(tree.group);
    firstRoot->AddChild(tree.group);
    EXPECT_TRUE(second.registry.empty());
    EXPECT_EQ(first.FindNode(L"Group"), tree.group);
    EXPECT_EQ(first.registry.size(), 4u);
}

TEST(NodeRegistryTest, DeletingARootTakesTheTreeOutOfTheRegistry)
{
    TestUniverse universe;
    auto root = std::make_unique<CMRootNode>(&universe);
    auto* group = new CMNode();
    root->AddChild(group);
    auto* leaf = new CMNode();
    group->AddChild(leaf);
    group->SetName(L"Group");
    leaf->SetName(L"Leaf");
    ASSERT_EQ(universe.registry.size(), 2u);
    root.reset();
    EXPECT_TRUE(universe.registry.empty());
}

} // namespace
