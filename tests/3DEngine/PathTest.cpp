/*
 * Checks how stored paths move scene nodes and the viewpoint frame by frame. Most tests write a
 * path section into a whole scene file, load it into a universe, run frames with Go1 and compare
 * the target's x with expected values. Loading ties each path to its target by name and registers
 * the running ones with a path manager, which also hands over from a finished collection to the
 * one it names. The last group skips the file and drives a single path object directly to check
 * its tables, index limits and the older key layout.
 */
#include "MvrFixtures.h"
#include "PathFixtures.h"

#include "AllocationProbe.h"

#include "BinarySaver.h"
#include "MPath.h"
#include "MPathCollection.h"
#include "MPathCollectionMng.h"
#include "MRootNode.h"
#include "MViewpoint.h"
#include "SceneReadContext.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "QzUnicode.h"

#include <cmath>
#include <limits>

namespace {

// LoggedPathFailure compares whole messages with this text, so it must match the loader's wording
// exactly. The number counts sections from one: section 6 is sections[5] in the fixture.
constexpr const char* kPathSectionFailure = "scene file section 6 could not be read";

class PathSceneTest : public UniverseTestBase {
protected:
    // Writes the file to disk and loads it as a scene. Without a universe to load into, it makes
    // one and returns it; with one passed in, the result is null and the caller keeps ownership of
    // its own. The load is expected to succeed even when a test damages the path section, because
    // that damage shows up in the log and not in the return value.
    std::unique_ptr<CMUniverse> LoadFile(const MvrFile& file, CMUniverse* into = nullptr)
    {
        std::unique_ptr<CMUniverse> universe;
        if (!into) {
            universe = MakeUniverse();
            universe->Init();
            into = universe.get();
        }
        const std::string path = dir.File("paths.mvr");
        EXPECT_TRUE(WriteFileBytes(path, file.Bytes()));
        CBinarySaver saver;
        EXPECT_TRUE(saver.Load(utf2WideForTest(path).c_str(), into));
        return universe;
    }
    std::unique_ptr<CMUniverse> LoadPaths(const RecordBytes::Bytes& section, CMUniverse* into = nullptr)
    {
        MvrFile file;
        // Replaces just the path section; the others keep the fixture's defaults, which supply the
        // PolysGroup node that most paths aim at.
        file.sections[5] = section;
        return LoadFile(file, into);
    }
    static CMNode* Polys(CMUniverse& universe) { return universe.FindNode(L"PolysGroup"); }
    static float X(CMMovable* target)
    {
        CVect3D p;
        target->GetPosition(p);
        return p.x;
    }
    // The target's x after each of n frames.
    static std::vector<float> Play(CMUniverse& universe, CMMovable* target, std::size_t n)
    {
        // The frame runs before x is read, so the first entry is the pose of index 0, not the
        // position the target had before playback.
        std::vector<float> xs;
        for (std::size_t i = 0; i < n; ++i) {
            universe.Go1();
            xs.push_back(X(target));
        }
        return xs;
    }
    bool LoggedPathFailure(const LogCapture& capture) const
    {
        // Looks for the message among all that were captured, so other log lines from the same
        // load do no harm.
        for (const std::string& message : capture.Messages()) {
            if (message == kPathSectionFailure)
                return true;
        }
        return false;
    }
};

void ExpectSequence(const std::vector<float>& actual, const std::vector<float>& expected)
{
    // A size mismatch leaves this helper before the loop could read past the shorter vector. The
    // calling test carries on after it.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-4f) << "frame " << i + 1;
}

// ---- playback ----

TEST_F(PathSceneTest, IndexTablesOfOpenAndClosedPathsAndTheirModes)
{
    // One playback setup with the results expected of it. lastIndex is the path's end index after
    // loading, and stillRegistered tells whether the path is still playing once the listed frames
    // are over. startX is where the target stands before the first frame.
    struct Row {
        const char* name;
        std::vector<float> keys;
        int32_t steps;
        int32_t method;
        uint8_t closed;
        uint8_t stepKeys;
        int32_t mode;
        int32_t lastIndex;
        std::vector<float> expected;  // x after each frame
        bool stillRegistered;
        float startX = 0.0f;
    };
    // The last index follows from keys and steps. Open, three keys at 4 steps have two intervals,
    // so 2 * 4 = 8; closed, the way back adds a third and the last index is 3 * 4 - 1 = 11. With
    // step keys it is the key count, 3, and that extra index holds the last pose for a frame
    // before a repeat wraps to 0. The b-spline does not pass through its keys: at the middle one
    // it gives (0 + 4 * 10 + 40) / 6 = 13.333333. The eased row gives 60 / 30 = 2, then 60 / 12 =
    // 5.
    const Row rows[] = {
        // Index 8 has no key after it: the target keeps the pose of index 7.
        {"open linear", {0, 10, 20}, 4, 3, 0, 0, 0, 8, {0, 2.5, 5, 7.5, 10, 12.5, 15, 17.5, 17.5, 17.5, 17.5}, false},
        {"closed linear", {0, 10, 20}, 4, 3, 1, 0, 0, 11,
         {0, 2.5, 5, 7.5, 10, 12.5, 15, 17.5, 20, 15, 10, 5, 5, 5}, false},
        {"step keys once", {0, 10, 20}, 4, 3, 0, 1, 0, 3, {0, 10, 20, 20, 20}, false},
        {"step keys repeat", {0, 10, 20}, 4, 3, 0, 1, 1, 3, {0, 10, 20, 20, 0, 10, 20, 20, 0}, true},
        // Turning back at one past the last key starts the way back at the last key.
        {"step keys back and forth", {0, 10, 20}, 4, 3, 0, 1, 3, 3,
         {0, 10, 20, 20, 20, 10, 0, 0, 10, 20, 20, 20, 10}, true},
        {"open back and forth", {0, 10}, 2, 3, 0, 0, 3, 2, {0, 5, 5, 5, 5, 0, 0, 5, 5, 5}, true},
        {"closed repeat", {0, 10}, 2, 3, 1, 0, 1, 3, {0, 5, 10, 5, 0, 5, 10, 5, 0}, true},
        {"bezier", {0, 10, 40}, 2, 1, 0, 0, 0, 4, {0, 2.1875f, 10, 25.9375f, 25.9375f, 25.9375f}, false},
        {"b-spline", {0, 10, 40}, 2, 2, 0, 0, 0, 4, {1.666667f, 5.625f, 13.333333f, 24.791667f, 24.791667f}, false},
        {"unknown method", {3, 4}, 2, 0, 0, 0, 0, 2, {0, 0, 0, 0}, false, 7.0f},
        // Factor 3 over ten steps: the running sums 1/30, 1/12, 1/12 + 1/10 ...
        {"eased", {0, 60}, 10, 4, 0, 0, 0, 14, {0, 2, 5, 11, 17}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CollectionRecord collection;
        collection.steps = row.steps;
        collection.method = row.method;
        collection.closed = row.closed;
        collection.stepKeys = row.stepKeys;
        collection.mode = row.mode;
        collection.paths = {PathRecord::AlongX(row.keys, "PolysGroup")};
        auto universe = LoadPaths(PathSection({collection}));
        CMNode* polys = Polys(*universe);
        ASSERT_NE(polys, nullptr);
        // Set after loading and before the first frame. In the unknown method row x starts at 7
        // and must read 0 afterwards, which shows that such a path still writes a pose instead of
        // leaving the target alone.
        polys->SetPosition({row.startX, 0, 0});
        const auto& collections = universe->pathCollections.GetCollections();
        // The next line takes the front element, so an empty list has to end the test here.
        ASSERT_EQ(collections.size(), 1u);
        CMPath& path = *collections.front()->GetPaths().front();
        EXPECT_EQ(path.LastIndex(), row.lastIndex);
        EXPECT_TRUE(path.IsRegistered());
        ExpectSequence(Play(*universe, polys, row.expected.size()), row.expected);
        // Read after the last frame: paths that play once have had enough frames to run out, while
        // the repeating ones must still be registered.
        EXPECT_EQ(path.IsRegistered(), row.stillRegistered);
    }
}

TEST_F(PathSceneTest, MovesAndTurnsTheViewpointNamedInAnyCase)
{
    CollectionRecord collection;
    collection.steps = 2;
    // The odd spelling checks that the viewpoint is found whatever the case of its name.
    PathRecord path = PathRecord::AlongX({0, 10}, "vIEWPOINT");
    const float half = std::sqrt(0.5f);
    // A quarter turn about y is the quaternion (0, sin 45°, 0, cos 45°), and both values are the
    // square root of one half.
    path.keys[1].rotation[1] = half;
    path.keys[1].rotation[3] = half;
    collection.paths = {path};
    auto universe = LoadPaths(PathSection({collection}));
    CMViewpoint* viewpoint = universe->GetWindow()->GetViewpoint();
    ASSERT_NE(viewpoint, nullptr);
    EXPECT_TRUE(universe->pathCollections.GetCollections().front()->DrivesViewpoint());

    // With two steps per interval the first frame shows index 0 and the second index 1, which is
    // halfway between the keys: x = 5.
    universe->Go1();
    universe->Go1();
    CVect3D position;
    CVect4D rotation;
    viewpoint->GetPosition(position);
    viewpoint->GetRotation(rotation);
    EXPECT_NEAR(position.x, 5.0f, 1e-5f);
    // Halfway between no turn and a quarter turn about y.
    EXPECT_NEAR(rotation.y, std::sin(0.3926991f), 1e-4f);
    // Half of a quarter turn is 45°, so the quaternion holds the sine and cosine of 22.5°, about
    // 0.3827 and 0.9239. A plain average of the two keys would give 0.3536 and 0.8536 and fail the
    // tolerance, so the result must have unit length.
    EXPECT_NEAR(rotation.w, std::cos(0.3926991f), 1e-4f);
    EXPECT_NEAR(rotation.x, 0.0f, 1e-6f);
}

TEST_F(PathSceneTest, ATargetDestroyedUnderARunningPathIsForgotten)
{
    CollectionRecord collection;
    // Repeating keeps the path from reaching its end, so it is still running when its target goes
    // away.
    collection.mode = CMPath::kRepeat;
    collection.paths = {PathRecord::AlongX({0, 10, 20}, "PolysGroup")};
    auto universe = LoadPaths(PathSection({collection}));
    CMPath& path = *universe->pathCollections.GetCollections().front()->GetPaths().front();
    // One frame with the target in place makes sure the path has really been playing before the
    // node is destroyed.
    universe->Go1();
    ASSERT_NE(path.GetTarget(), nullptr);

    Polys(*universe)->Destroy();
    // These frames run the path after its node is gone. The path must have let go of the pointer
    // by then, or it would write a pose into freed memory.
    universe->Go1();
    universe->Go1();
    EXPECT_EQ(path.GetTarget(), nullptr);
}

// Loads a second scene into a universe that already holds one. Target lookup must search the new
// tree alone, since a node of the first tree found here would be a dangling pointer.
TEST_F(PathSceneTest, ASecondEnvironmentFindsNothingOfTheFirstTree)
{
    MvrFile first;
    UniverseRecord scene = MvrFile::DefaultUniverse();
    NodeRecord only;
    only.name = "FirstOnly";
    scene.window.root.children.push_back({"CMNode", only.Bytes()});
    // sections[4] holds the universe record with the node tree; the added child makes this tree
    // differ from the default one that the second load brings.
    first.sections[4] = scene.Bytes();
    auto universe = LoadFile(first);
    // Proves that the node was there after the first load, so that not finding it later means
    // something.
    ASSERT_NE(universe->FindNode(L"FirstOnly"), nullptr);

    // The second scene's path names a node only the first tree had.
    CollectionRecord collection;
    collection.mode = CMPath::kRepeat;
    collection.paths = {PathRecord::AlongX({0, 10, 20}, "FirstOnly")};
    LoadPaths(PathSection({collection}), universe.get());
    EXPECT_EQ(universe->FindNode(L"FirstOnly"), nullptr);
    CMNode* polys = Polys(*universe);
    ASSERT_NE(polys, nullptr);
    // The node found must hang from the root of the tree now in the window, not from a leftover of
    // the first one.
    EXPECT_EQ(polys->GetParent(), static_cast<CMNode*>(universe->GetWindow()->GetRoot()));
    for (const auto& loaded : universe->pathCollections.GetCollections()) {
        for (const auto& path : loaded->GetPaths())
            EXPECT_EQ(path->GetTarget(), nullptr);
    }
    // Frames run the paths over whatever they found (the sanitizer build also watches them):
    // a path without a target never plays, and its collection is dropped as finished.
    CVect3D eye;
    // Taken before the frames, so that the comparison at the end shows whether any path moved the
    // viewpoint.
    universe->GetWindow()->GetViewpoint()->GetPosition(eye);
    universe->Go1();
    universe->Go1();
    EXPECT_EQ(universe->pathCollections.GetPathManager().RunningCount(), 0u);
    // The collection has left the manager's running list but is still owned by the collection
    // list, so its paths can be inspected.
    for (const auto& loaded : universe->pathCollections.GetCollections()) {
        for (const auto& path : loaded->GetPaths()) {
            EXPECT_EQ(path->GetTarget(), nullptr);
            EXPECT_FALSE(path->IsRegistered());
        }
    }
    // Nodes of the second scene that a wrongly bound path might have moved; they have to stay at
    // the origin.
    for (const wchar_t* name : {L"PolysGroup", L"LightSwitcer-2"}) {
        SCOPED_TRACE(wide2utf(name));
        CMNode* node = universe->FindNode(name);
        ASSERT_NE(node, nullptr);
        CVect3D p;
        node->GetPosition(p);
        EXPECT_EQ(p.x, 0.0f);
        EXPECT_EQ(p.y, 0.0f);
        EXPECT_EQ(p.z, 0.0f);
    }
    CVect3D after;
    universe->GetWindow()->GetViewpoint()->GetPosition(after);
    EXPECT_EQ(after.x, eye.x);
    EXPECT_EQ(after.y, eye.y);
    EXPECT_EQ(after.z, eye.z);
    EXPECT_EQ(universe->FindNode(L"FirstOnly"), nullptr);
}

// ---- chaining ----

TEST_F(PathSceneTest, AFinishedCollectionStartsTheOneItNamesRewound)
{
    CollectionRecord first;
    // The spelling differs from the second collection's name on purpose: the lookup of the next
    // collection ignores case.
    first.name = "First";
    first.next = "sECOND";
    // With step keys and two keys, playback takes three frames: 0, 1 and one more frame at 1. The
    // second collection does not set the flag itself, so finding it there at the end shows that it
    // was handed over.
    first.stepKeys = 1;
    first.paths = {PathRecord::AlongX({0, 1}, "PolysGroup")};
    CollectionRecord second;
    second.name = "Second";
    // Not running means that loading leaves it out of the manager, so it can play only once the
    // first one has handed over to it.
    second.running = 0;
    second.next = "nobody";
    second.paths = {PathRecord::AlongX({100, 200}, "PolysGroup")};
    auto universe = LoadPaths(PathSection({first, second}));
    CMPathCollectionMng& collections = universe->pathCollections;
    CMPathCollection* a = collections.FindCollection(L"first");
    CMPathCollection* b = collections.FindCollection(L"SECOND");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Started again while listed: listed twice, so the next one is started once per listing.
    a->Start(true);
    CPathManager& manager = collections.GetPathManager();
    EXPECT_EQ(manager.CountListings(a), 2u);

    // The first path stops at frame 3; the manager sees it at frame 4 and starts the second
    // with the first one's key stepping, from its first key.
    ExpectSequence(Play(*universe, Polys(*universe), 7), {0, 1, 1, 100, 200, 200, 200});
    // With two keys the second collection is finished after its three frames, and its path has
    // dropped out by frame 7.
    EXPECT_FALSE(b->GetPaths().front()->IsRegistered());
    // A next name that finds nothing ends the chain.
    EXPECT_EQ(manager.RunningCount(), 0u);
    EXPECT_EQ(manager.CountListings(b), 0u);
    EXPECT_TRUE(b->stepKeys);
}

// The hand-over is done per listing, not per collection. The second collection repeats here, so
// its two listings stay in the manager and can be counted.
TEST_F(PathSceneTest, StartingTwiceHandsOverOncePerListing)
{
    CollectionRecord first;
    first.name = "First";
    first.next = "Second";
    first.stepKeys = 1;
    first.paths = {PathRecord::AlongX({0, 1}, "PolysGroup")};
    CollectionRecord second;
    second.name = "Second";
    second.running = 0;
    second.mode = CMPath::kRepeat;
    second.paths = {PathRecord::AlongX({100, 200}, "PolysGroup")};
    auto universe = LoadPaths(PathSection({first, second}));
    CMPathCollectionMng& collections = universe->pathCollections;
    collections.FindCollection(L"First")->Start(true);
    // Frames 1 to 3 play the first collection; frame 4 is the one in which the manager sees it
    // finished and starts the next.
    Play(*universe, Polys(*universe), 4);
    EXPECT_EQ(collections.GetPathManager().CountListings(collections.FindCollection(L"Second")), 2u);
}

// A collection may name itself as the next one. The restart falls in the frame that notices the
// end, so the cycle is three frames long with no gap, and the running count stays at one instead
// of growing with each round.
TEST_F(PathSceneTest, ACollectionNamingItselfPlaysAgainFromTheStart)
{
    CollectionRecord loop;
    loop.name = "Loop";
    loop.next = "LOOP";
    loop.stepKeys = 1;
    loop.paths = {PathRecord::AlongX({0, 1}, "PolysGroup")};
    auto universe = LoadPaths(PathSection({loop}));
    ExpectSequence(Play(*universe, Polys(*universe), 9), {0, 1, 1, 0, 1, 1, 0, 1, 1});
    EXPECT_EQ(universe->pathCollections.GetPathManager().RunningCount(), 1u);
}

// Hand-overs between collections that finish at once could go on forever within a single frame.
// The manager therefore makes one hand-over per listing and frame and leaves the newly started
// collection for the next.
TEST_F(PathSceneTest, ACycleThatNeverRunsAdvancesOneHandOverPerFrame)
{
    // No target: the first paths are never registered, so each collection finishes at
    // once and starts the next, which starts the first again.
    CollectionRecord a;
    a.name = "A";
    a.next = "B";
    a.paths = {PathRecord::AlongX({0, 1}, "Nowhere")};
    CollectionRecord b;
    b.name = "B";
    b.next = "A";
    b.running = 0;
    // The shortest possible cycle: a collection without paths that names itself.
    CollectionRecord self;
    self.name = "Empty";
    self.next = "Empty";
    auto universe = LoadPaths(PathSection({a, b, self}));
    CPathManager& manager = universe->pathCollections.GetPathManager();
    // A and the self-naming collection are listed; B waits for its hand-over.
    ASSERT_EQ(manager.RunningCount(), 2u);
    CMPathCollection* first = universe->pathCollections.FindCollection(L"A");
    CMPathCollection* second = universe->pathCollections.FindCollection(L"B");
    for (int frame = 1; frame <= 50; ++frame) {
        universe->Go1();
        ASSERT_EQ(manager.RunningCount(), 2u);
        // A hands over to B in frame 1 and B back to A in frame 2, so B is listed after odd frames
        // and A after even ones.
        EXPECT_EQ(manager.CountListings(frame % 2 ? second : first), 1u);
    }
}

// ---- the section in the scene file ----

TEST_F(PathSceneTest, ReadsEveryFieldOfTheSection)
{
    CollectionRecord intro;
    intro.name = "Intro";
    intro.mode = 3;
    intro.factor = 2.5f;
    intro.closed = 1;
    intro.steps = 6;
    intro.method = 2;
    intro.next = "Outro";
    intro.useStretch = 1;
    PathRecord polys;
    polys.target = "PolysGroup";
    PathKeyRecord key;
    // The order is position, rotation with w last, then stretch. All ten values of a key are given
    // so that swapped fields would show in the checks below.
    key = {{1, 2, 3}, {0.5f, 0.5f, 0.5f, 0.5f}, {4, 5, 6}};
    polys.keys.push_back(key);
    key = {{7, 8, 9}, {0, 0, 0, 1}, {10, 11, 12}};
    polys.keys.push_back(key);
    // The four targets cover a node, the viewpoint in other letter case, a name that nothing has
    // and an empty name. The last two find no target but still count as paths of the collection.
    intro.paths = {polys, PathRecord::AlongX({1}, "viewPOINT"), PathRecord::AlongX({}, "Nowhere"),
                   PathRecord::AlongX({2}, "")};
    CollectionRecord outro;
    outro.name = "Outro";
    outro.running = 0;
    outro.method = 4;
    outro.steps = 5;
    // Step keys are set together with the eased method: the table must be built anyway, and also
    // for a collection that is not running.
    outro.stepKeys = 1;
    outro.paths = {PathRecord::AlongX({0, 10}, "PolysGroup")};
    auto universe = LoadPaths(PathSection({intro, outro}));

    const auto& collections = universe->pathCollections.GetCollections();
    ASSERT_EQ(collections.size(), 2u);
    const CMPathCollection& a = *collections.front();
    EXPECT_EQ(std::wstring(a.GetName()), L"Intro");
    EXPECT_EQ(a.nextPathToPlay, L"Outro");
    EXPECT_EQ(a.mode, 3);
    EXPECT_FLOAT_EQ(a.factor, 2.5f);
    EXPECT_TRUE(a.interLastToFirst);
    EXPECT_EQ(a.interElements, 6);
    EXPECT_EQ(a.interMethod, 2);
    EXPECT_TRUE(a.useStretch);
    EXPECT_FALSE(a.stepKeys);
    EXPECT_TRUE(a.running);
    ASSERT_EQ(a.GetPaths().size(), 4u);

    auto it = a.GetPaths().begin();
    CMPath& first = **it++;
    ASSERT_EQ(first.GetKeys().size(), 2u);
    const PathKey& k0 = first.GetKeys()[0];
    EXPECT_FLOAT_EQ(k0.position.z, 3.0f);
    EXPECT_FLOAT_EQ(k0.rotation.w, 0.5f);
    EXPECT_FLOAT_EQ(k0.stretch.x, 4.0f);
    EXPECT_FLOAT_EQ(first.GetKeys()[1].stretch.z, 12.0f);
    EXPECT_EQ(first.GetTarget(), Polys(*universe));
    // From here on the checks show that the settings stored once per collection have reached the
    // path itself, which plays from its own copies.
    EXPECT_EQ(first.mode, 3);
    EXPECT_TRUE(first.useStretch);
    EXPECT_EQ(first.GetSteps(), 6);
    EXPECT_EQ(first.GetMethod(), 2);
    EXPECT_TRUE(first.IsClosed());
    EXPECT_FLOAT_EQ(first.GetFactor(), 2.5f);
    EXPECT_TRUE(first.IsRegistered());
    CMPath& second = **it++;
    EXPECT_EQ(second.GetTarget(), universe->GetWindow()->GetViewpoint());
    EXPECT_TRUE(second.IsRegistered());
    for (; it != a.GetPaths().end(); ++it) {
        EXPECT_EQ((*it)->GetTarget(), nullptr);
        // Without a target a path is never started.
        EXPECT_FALSE((*it)->IsRegistered());
    }
    // The name is kept even when no node was found for it.
    EXPECT_EQ((*std::next(a.GetPaths().begin(), 2))->GetTargetName(), L"Nowhere");

    const CMPathCollection& b = *collections.back();
    EXPECT_FALSE(b.running);
    EXPECT_FALSE(b.GetPaths().front()->IsRegistered());
    EXPECT_FALSE(b.GetPaths().front()->GetTable().empty());
    CPathManager& manager = universe->pathCollections.GetPathManager();
    EXPECT_EQ(manager.CountListings(&a), 1u);
    EXPECT_EQ(manager.CountListings(&b), 0u);
}

// Loading into the same universe must empty both the collection list and the manager's running
// list; a listing left behind would point to a deleted collection.
TEST_F(PathSceneTest, ANewSceneReplacesThePaths)
{
    CollectionRecord collection;
    collection.mode = CMPath::kRepeat;
    collection.paths = {PathRecord::AlongX({0, 10}, "PolysGroup")};
    auto universe = LoadPaths(PathSection({collection}));
    universe->Go1();
    ASSERT_EQ(universe->pathCollections.GetPathManager().RunningCount(), 1u);

    LoadPaths(PathSection({}), universe.get());
    EXPECT_TRUE(universe->pathCollections.GetCollections().empty());
    EXPECT_EQ(universe->pathCollections.GetPathManager().RunningCount(), 0u);
    // Has no check of its own: it runs a frame over the emptied manager, where a stale entry would
    // be used.
    universe->Go1();
}

// Cuts the section at each length short of the full one. A collection counts only if it was read
// to its end; a partly read one is dropped, while those before it stay.
TEST_F(PathSceneTest, ASectionCutAnywhereKeepsOnlyWholeCollections)
{
    CollectionRecord first;
    first.name = "First";
    first.paths = {PathRecord::AlongX({0, 10}, "PolysGroup"), PathRecord::AlongX({5}, "Viewpoint")};
    CollectionRecord second = first;
    second.name = "Second";
    const RecordBytes::Bytes valid = PathSection({first, second});
    // The section starts with a four-byte collection count, followed by the records. From this
    // length on, the first collection is complete.
    const std::size_t firstEnds = 4 + first.Bytes().size();
    for (std::size_t size = 0; size < valid.size(); ++size) {
        SCOPED_TRACE(size);
        // The capture must exist before the load, and a new one for each size keeps an earlier
        // failure message from satisfying the check.
        LogCapture capture;
        auto universe = LoadPaths(RecordBytes::Bytes(valid.begin(), valid.begin() + static_cast<long>(size)));
        EXPECT_TRUE(LoggedPathFailure(capture));
        const auto& collections = universe->pathCollections.GetCollections();
        ASSERT_EQ(collections.size(), size >= firstEnds ? 1u : 0u);
        for (const auto& collection : collections)
            EXPECT_EQ(collection->GetPaths().size(), 2u);
        // Whatever survived the cut must also be playable.
        universe->Go1();
    }
}

// A count read from the file must be checked against the bytes that are left before memory is
// reserved for it. With ten floats per key, 0x7FFFFFFF keys would ask for about 86 GB.
TEST_F(PathSceneTest, CountsBeyondTheSectionAreRefusedBeforeAllocating)
{
    auto withPath = [](PathRecord path) {
        CollectionRecord collection;
        collection.paths = {std::move(path)};
        return PathSection({collection});
    };
    auto withPathCount = [](int32_t count) {
        CollectionRecord collection;
        // Announces this many paths while none are written.
        collection.announcedPaths = count;
        return PathSection({collection});
    };
    PathRecord hugeKeys = PathRecord::AlongX({0, 1}, "PolysGroup");
    hugeKeys.announcedKeys = 0x7FFFFFFF;
    PathRecord negativeKeys = hugeKeys;
    negativeKeys.announcedKeys = -1;
    // The target name follows the keys, so one key more than written runs into it.
    PathRecord oneKeyTooMany = hugeKeys;
    // Two keys are written, so three is a plausible count that a simple upper limit would let
    // through; the read has to fail by running out of data.
    oneKeyTooMany.announcedKeys = 3;
    struct Row {
        const char* name;
        RecordBytes::Bytes section;
    };
    const Row rows[] = {
        {"huge collection count", PathSection({}, 0x7FFFFFFF)},
        {"negative collection count", PathSection({}, -1)},
        {"huge path count", withPathCount(0x7FFFFFFF)},
        {"negative path count", withPathCount(-3)},
        {"huge key count", withPath(hugeKeys)},
        {"negative key count", withPath(negativeKeys)},
        {"one key too many", withPath(oneKeyTooMany)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        std::unique_ptr<CMUniverse> universe;
        std::size_t largest = 0;
        {
            // The probe lives just for the load, so that allocations made by the checks are not
            // measured, and its result is copied out before it goes.
            AllocationProbe probe;
            universe = LoadPaths(row.section);
            largest = probe.Largest();
        }
        // The limit of 1 MiB leaves room for normal loading but not for an allocation sized by one
        // of the false counts.
        EXPECT_LT(largest, std::size_t{1} << 20);
        EXPECT_TRUE(LoggedPathFailure(capture));
        EXPECT_TRUE(universe->pathCollections.GetCollections().empty());
        EXPECT_EQ(universe->pathCollections.GetPathManager().RunningCount(), 0u);
    }
}

// Out-of-range settings do not make the section fail. Negative step counts become 0, huge ones the
// step limit, and a factor that is not finite is replaced by a finite one.
TEST_F(PathSceneTest, SettingsThatWouldOverflowAreClampedAndPlay)
{
    struct Row {
        const char* name;
        int32_t steps;
        int32_t method;
        float factor;
        int32_t expectedSteps;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Row rows[] = {
        {"no steps", 0, 3, 3.0f, 0},
        {"negative steps", -5, 1, 3.0f, 0},
        {"no steps eased", 0, 4, 3.0f, 0},
        {"huge steps", 0x7FFFFFFF, 2, 3.0f, CMPath::kMaxStepsPerInterval},
        {"huge steps eased", 0x7FFFFFFF, 4, 3.0f, CMPath::kMaxStepsPerInterval},
        {"huge factor", 10, 4, 1e30f, 10},
        {"huge negative factor", 10, 4, -1e30f, 10},
        {"not a number", 10, 4, nan, 10},
        {"infinite factor", 10, 4, inf, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CollectionRecord collection;
        collection.steps = row.steps;
        collection.method = row.method;
        collection.factor = row.factor;
        // Closed adds the interval from the last key back to the first, so four keys give four
        // intervals and the largest table for these settings.
        collection.closed = 1;
        collection.mode = CMPath::kRepeat | CMPath::kReverse;
        collection.paths = {PathRecord::AlongX({0, 10, 20, 30}, "PolysGroup")};
        auto universe = LoadPaths(PathSection({collection}));
        const CMPathCollection& loaded = *universe->pathCollections.GetCollections().front();
        EXPECT_EQ(loaded.interElements, row.expectedSteps);
        EXPECT_TRUE(std::isfinite(loaded.factor));
        const CMPath& path = *loaded.GetPaths().front();
        EXPECT_EQ(path.GetSteps(), row.expectedSteps);
        // The eased method stores its poses in a table whose size grows with keys and steps, so
        // the step limit alone would not bound its memory.
        EXPECT_LE(path.GetTable().size(), CMPath::kMaxTableEntries);
        for (int frame = 0; frame < 5; ++frame) {
            universe->Go1();
            EXPECT_TRUE(std::isfinite(X(Polys(*universe))));
        }
    }
}

} // namespace

// ---- one path in memory ----

namespace {

// The identity quaternion, with w as the last component.
constexpr CVect4D kNoTurn{0, 0, 0, 1};

// Adds one key per value, with the value used for x and for all three stretch components, so that
// stretch can be checked with the same numbers as position. Returns the path it was given.
CMPath& PathAlongX(CMPath& path, std::initializer_list<float> xs)
{
    for (float x : xs)
        path.AddKey({x, 0, 0}, kNoTurn, {x, x, x});
    return path;
}

TEST(EasedTableTest, FactorThreeOverTenStepsRampsInAndOut)
{
    CMPath path(nullptr);
    PathAlongX(path, {0, 60});
    path.SetPlayback(10, kPathEased, false, 3.0f);
    // The increments are 1/30 and 1/20, then eight of 1/10, then 1/20, 1/30 and 1/40. They add up
    // to 119/120 and not to 1, so the last entry lies at 59.5, just short of the key at 60.
    const std::vector<double> sums = {1.0 / 30, 1.0 / 12, 11.0 / 60, 17.0 / 60, 23.0 / 60, 29.0 / 60, 35.0 / 60,
                                      41.0 / 60, 47.0 / 60, 53.0 / 60, 14.0 / 15, 29.0 / 30, 119.0 / 120};
    const std::vector<PathKey>& table = path.GetTable();
    ASSERT_EQ(table.size(), 1 + sums.size());
    // Eased, the last index is one past the final table entry: 14 for entries 0 to 13.
    EXPECT_EQ(path.LastIndex(), static_cast<int32_t>(table.size()));
    EXPECT_FLOAT_EQ(table[0].position.x, 0.0f);
    for (std::size_t i = 0; i < sums.size(); ++i) {
        EXPECT_NEAR(table[i + 1].position.x, 60.0 * sums[i], 1e-3) << i;
        // The second key has a stretch of 60, yet the entries in between stay at 0: easing does
        // not carry stretch.
        EXPECT_FLOAT_EQ(table[i + 1].stretch.x, 0.0f);
    }

    // Closed: a second interval from the last key back to the first; still no final key.
    path.SetPlayback(10, kPathEased, true, 3.0f);
    // Each interval gives 14 entries, the key and 13 eased ones. Entry 14 is therefore the second
    // key, and entry 27 lies 119/120 of the way back: 60 - 59.5 = 0.5.
    ASSERT_EQ(path.GetTable().size(), 28u);
    EXPECT_FLOAT_EQ(path.GetTable()[14].position.x, 60.0f);
    EXPECT_NEAR(path.GetTable()[27].position.x, 0.5f, 1e-3f);
    EXPECT_EQ(path.GetKeys().size(), 2u);
}

// The table needs at least one interval and one step. Each SetPlayback call builds it anew from
// the same keys, so a table from an earlier call must not survive a setting that gives none.
TEST(EasedTableTest, TooFewKeysOrStepsGiveNoTable)
{
    CMPath one(nullptr);
    PathAlongX(one, {5});
    one.SetPlayback(10, kPathEased, false, 3.0f);
    EXPECT_TRUE(one.GetTable().empty());
    // Closed, the single key runs back to itself.
    one.SetPlayback(10, kPathEased, true, 3.0f);
    EXPECT_EQ(one.GetTable().size(), 14u);
    one.SetPlayback(0, kPathEased, true, 3.0f);
    EXPECT_TRUE(one.GetTable().empty());
    PathKey pose;
    EXPECT_FALSE(one.InterpolatedPose(0, pose));
}

// 40000 keys at the step limit give more indices than an int32 can hold. The last index is then
// cut to 2147483646, one below the maximum, so that stepping past it still fits.
TEST(PathIndexTest, KeyCountTimesStepsPastInt32IsClamped)
{
    CMPath path(nullptr);
    for (int i = 0; i < 40000; ++i)
        path.AddKey({static_cast<float>(i), 0, 0}, kNoTurn, {});
    path.SetPlayback(0x7FFFFFFF, kPathLinear, false, 1.0f);
    EXPECT_EQ(path.GetSteps(), CMPath::kMaxStepsPerInterval);
    const int32_t last = path.LastIndex();
    EXPECT_EQ(last, std::numeric_limits<int32_t>::max() - 1);
    PathKey pose;
    ASSERT_TRUE(path.InterpolatedPose(last - 1, pose));
    // The clamped index ends the path early: it reaches about key 32767 and not key 39999.
    EXPECT_NEAR(pose.position.x, 32767.0f, 1.0f);
    path.SetPlayback(0x7FFFFFFF, kPathLinear, true, 1.0f);
    EXPECT_EQ(path.LastIndex(), std::numeric_limits<int32_t>::max() - 1);

    path.mode = CMPath::kRepeat;
    // Puts the path at its clamped end, so that a single Update has to wrap to the start without
    // overflowing.
    path.index = last;
    path.Update(0);
    EXPECT_EQ(path.index, 0);
}

// Stretch is interpolated like position as long as a key follows. With two steps, index 3 lies
// halfway between the second and third key: (3 + 5) / 2 = 4. Index 4 is the last key itself and
// applies nothing.
TEST(PathIndexTest, StretchFollowsTheKeysUpToTheLastOne)
{
    CMPath path(nullptr);
    PathAlongX(path, {1, 3, 5});
    path.SetPlayback(2, kPathLinear, false, 1.0f);
    struct Row {
        int32_t index;
        bool applied;
        float stretch;
    };
    for (const Row& row : {Row{0, true, 1}, Row{1, true, 2}, Row{2, true, 3}, Row{3, true, 4}, Row{4, false, 0},
                           Row{-1, false, 0}}) {
        SCOPED_TRACE(row.index);
        CVect3D stretch;
        EXPECT_EQ(path.InterpolatedStretch(row.index, stretch), row.applied);
        if (row.applied) {
            EXPECT_FLOAT_EQ(stretch.y, row.stretch);
        }
    }
    CMPath single(nullptr);
    PathAlongX(single, {1});
    // Even closed, a single key gives no stretch, although the same setup is enough for an eased
    // table of positions.
    single.SetPlayback(2, kPathLinear, true, 1.0f);
    CVect3D stretch;
    EXPECT_FALSE(single.InterpolatedStretch(0, stretch));
}

TEST(PathIndexTest, OlderFilesHaveKeysWithoutStretch)
{
    RecordBytes r;
    r.String("Old").Int32(1).Int32(0).Float(3.0f).Raw8(0).Int32(2).Int32(3).String("").Raw8(0).Raw8(0).Raw8(0);
    // Two keys of seven floats each, position and rotation, followed directly by the target name.
    r.Int32(2).Floats({1, 2, 3, 0, 0, 0, 1}).Floats({4, 5, 6, 0, 0, 0, 1}).String("x");
    CMemFileSZ memory(r.Data().data(), r.Data().size());
    ArchiveStreams archive(&memory, &memory);
    CMPathCollectionMng collections(nullptr);
    SceneReadContext scene;
    // The version tells the reader to expect the shorter keys. Reading ten floats per key would
    // run into the target name.
    scene.sceneVersion = 1.0f;
    CMPathCollection* collection = collections.AddCollection();
    const bool ok = collection->Read(archive, scene);
    ASSERT_TRUE(ok);
    const CMPath& path = *collection->GetPaths().front();
    ASSERT_EQ(path.GetKeys().size(), 2u);
    EXPECT_FLOAT_EQ(path.GetKeys()[1].position.x, 4.0f);
    EXPECT_FLOAT_EQ(path.GetKeys()[1].rotation.w, 1.0f);
    EXPECT_FLOAT_EQ(path.GetKeys()[1].stretch.x, 0.0f);
    EXPECT_EQ(path.GetTargetName(), L"x");
    // Nothing left over means that the reader took exactly the fields this layout has.
    EXPECT_EQ(memory.BytesLeft(), 0);
}

} // namespace
