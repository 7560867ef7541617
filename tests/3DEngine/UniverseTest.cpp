/*
 * Tests a CMUniverse as the owner of a scene: its registry of node names, opening an environment
 * file, shutdown, release, its saved record and the ambient light. The registry tests use a bare
 * universe and compare FindNode with what each change must leave behind. The others take a
 * universe from the fixture's MakeUniverse, or from OpenScene when a scene has to be loaded
 * already. Where Open falls back to the file dialog, the test sets `answer` beforehand and reads
 * the recorded calls from `requests`. Calls to managers and to the device are checked through the
 * logs kept by NotingManager and FrameDevice.
 */
#include "MvrFixtures.h"

#include "GenTextureManager.h"
#include "MRootNode.h"
#include "MemFileSZ.h"
#include "MvrFileVersion.h"

#include "ArchiveStreams.h"
#include "TextFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

class UniverseTest : public UniverseTestBase {};

TEST_F(UniverseTest, RegistryKeepsTheLaterNodeAndForgetsTheName)
{
    CMUniverse universe;
    CMNode first, second, unnamed;
    first.SetName(L"Twin");
    second.SetName(L"Twin");
    EXPECT_TRUE(universe.RegisterNode(&first));
    EXPECT_TRUE(universe.RegisterNode(&second));
    // A node without a name has no key to be stored under, so it is refused. The second Twin was
    // accepted just before, because a duplicate name replaces the entry instead of failing.
    EXPECT_FALSE(universe.RegisterNode(&unnamed));
    EXPECT_EQ(universe.FindNode(L"Twin"), &second);
    // Names are compared with their case.
    EXPECT_EQ(universe.FindNode(L"twin"), nullptr);
    // Either node takes the name with it.
    universe.UnregisterNode(&first);
    // The entry belonged to `second`, yet unregistering `first` removed it: removal goes by the
    // node's name and does not ask which node is stored there.
    EXPECT_EQ(universe.FindNode(L"Twin"), nullptr);
    EXPECT_TRUE(universe.NodeRegistry().empty());
}

// The registry against what it must keep finding: thousands of names that share slots and
// runs, entries removed between others, replaced names, and nodes renamed with and without
// the registry hearing of it.
TEST_F(UniverseTest, RegistryFindsEveryNameThroughGrowthRemovalAndRenames)
{
    CMUniverse universe;
    auto* root = new CMRootNode(&universe);
    constexpr int kNodes = 6000;
    std::vector<CMNode*> nodes;
    for (int i = 0; i < kNodes; ++i) {
        auto* node = new CMNode();
        root->AddChild(node);
        // The node is named after AddChild on purpose. Inside the tree SetName also enters the
        // node in the registry, which is why no RegisterNode call is needed to reach kNodes
        // entries below.
        node->SetName(FormatW(L"N%d", i).c_str());
        nodes.push_back(node);
    }
    ASSERT_EQ(universe.NodeRegistry().size(), static_cast<std::size_t>(kNodes));
    // Every third goes, so that later entries of each run must still be found past the gaps.
    for (int i = 0; i < kNodes; i += 3)
        universe.UnregisterNode(nodes[i]);
    // N3 must be gone while N4 and N5 are still found, and so on through the whole range.
    for (int i = 0; i < kNodes; ++i)
        ASSERT_EQ(universe.FindNode(FormatW(L"N%d", i).c_str()), i % 3 ? nodes[i] : nullptr) << i;
    for (int i = 0; i < kNodes; i += 3)
        universe.RegisterNode(nodes[i]);
    for (int i = 0; i < kNodes; ++i)
        ASSERT_EQ(universe.FindNode(FormatW(L"N%d", i).c_str()), nodes[i]) << i;

    // A later node of a name replaces the entry; either node's unregistering removes it.
    auto* twin = new CMNode();
    root->AddChild(twin);
    twin->SetName(L"N7");
    EXPECT_EQ(universe.FindNode(L"N7"), twin);
    // nodes[7] lost its entry to the twin but still bears the name N7, so unregistering it takes
    // the twin's entry out. That leaves 5999 entries.
    universe.UnregisterNode(nodes[7]);
    EXPECT_EQ(universe.FindNode(L"N7"), nullptr);
    EXPECT_EQ(universe.NodeRegistry().size(), static_cast<std::size_t>(kNodes - 1));

    // A rename through SetName moves the entry.
    nodes[8]->SetName(L"Moved");
    EXPECT_EQ(universe.FindNode(L"N8"), nullptr);
    EXPECT_EQ(universe.FindNode(L"Moved"), nodes[8]);

    // A copy's name "<source>-new" arrives without the registry: the entry stays under the
    // old name and the new one finds nothing, even once the node goes.
    nodes[9]->CopyFrom(*nodes[10]);
    EXPECT_STREQ(nodes[9]->GetName(), L"N10-new");
    EXPECT_EQ(universe.FindNode(L"N9"), nodes[9]);
    EXPECT_EQ(universe.FindNode(L"N10-new"), nullptr);
    EXPECT_EQ(universe.FindNode(L"N10"), nodes[10]);
    // Removal looks for the node's present name, N10-new, which was never entered. The entry under
    // N9 is therefore not touched.
    universe.UnregisterNode(nodes[9]);
    EXPECT_EQ(universe.FindNode(L"N9"), nodes[9]);
    universe.UnregisterNode(nodes[10]);
    EXPECT_EQ(universe.FindNode(L"N10"), nullptr);

    // A node outside the tree is renamed without the registry too.
    CMNode loose;
    loose.SetName(L"Loose");
    universe.RegisterNode(&loose);
    loose.SetName(L"Renamed");
    // `loose` was registered by hand but hangs under no root, so SetName has no way to the
    // registry and the entry keeps the name it was made with.
    EXPECT_EQ(universe.FindNode(L"Loose"), &loose);
    EXPECT_EQ(universe.FindNode(L"Renamed"), nullptr);
    universe.UnregisterNode(&loose);
    EXPECT_EQ(universe.FindNode(L"Loose"), &loose);

    // Every name kept under its old name still finds its node among thousands of others.
    for (int i = 11; i < kNodes; ++i)
        ASSERT_EQ(universe.FindNode(FormatW(L"N%d", i).c_str()), nodes[i]) << i;
    root->Destroy();
    // Destroying the root takes its children along, and their names leave the registry with them.
    EXPECT_EQ(universe.FindNode(L"N11"), nullptr);
}

// Random registering, removal and renames against a map of what each must leave: runs that
// wrap past the end of the table, replaced names and removals from the middle of a run.
TEST_F(UniverseTest, RegistryAgreesWithAMapOverRandomChanges)
{
    CMUniverse universe;
    auto* root = new CMRootNode(&universe);
    std::vector<CMNode*> nodes(3000);
    for (CMNode*& node : nodes) {
        node = new CMNode();
        // The nodes start without names, so nothing is registered until the first rename.
        root->AddChild(node);
    }
    std::map<std::wstring, CMNode*> expected;
    // The fixed seed makes each run take the same steps, so a failure can be repeated.
    std::mt19937 random(7);
    // There are 3000 nodes but only 2000 names, n0 to n1999, so nodes keep taking names from each
    // other.
    const auto name = [&] { return FormatW(L"n%u", static_cast<unsigned>(random() % 2000)); };
    for (int step = 0; step < 40000; ++step) {
        CMNode* node = nodes[random() % nodes.size()];
        const std::wstring old = node->GetName();
        switch (random() % 3) {
        case 0: {
            const std::wstring renamed = name();
            node->SetName(renamed.c_str());
            // The old name is erased first because the new one may be the same. In the other
            // order, renaming n5 to n5 would drop the entry from the map although the registry
            // keeps it. The erase also ignores which node held the old name, just as the registry
            // does.
            expected.erase(old);
            expected[renamed] = node;
            break;
        }
        case 1:
            universe.UnregisterNode(node);
            expected.erase(old);
            break;
        default:
            // RegisterNode refuses a node that has not been named yet, and then the map must not
            // gain an entry either.
            if (universe.RegisterNode(node))
                expected[old] = node;
            break;
        }
    }
    // The lookups below cannot show a second entry left behind for a name that is still found, but
    // the count can.
    ASSERT_EQ(universe.NodeRegistry().size(), expected.size());
    for (unsigned i = 0; i < 2000; ++i) {
        const std::wstring key = FormatW(L"n%u", i);
        const auto found = expected.find(key);
        ASSERT_EQ(universe.FindNode(key.c_str()), found == expected.end() ? nullptr : found->second) << i;
    }
    root->Destroy();
    EXPECT_TRUE(universe.NodeRegistry().empty());
}

TEST_F(UniverseTest, ShutdownRunsOnceAndLeavesNothingToDraw)
{
    std::vector<std::string> calls;
    FrameDevice* device = nullptr;
    auto universe = OpenScene(MvrFile(), &device);
    NotingManager manager(universe.get(), "M", &calls);
    ASSERT_NE(universe->GetWindow(), nullptr);

    universe->Shutdown();
    EXPECT_FALSE(universe->IsInitialised());
    EXPECT_EQ(universe->GetWindow(), nullptr);
    EXPECT_EQ(universe->GetDevice(), nullptr);
    EXPECT_EQ(universe->FindNode(L"PolysGroup"), nullptr);
    // The manager is reset by the first Shutdown only; the second call below must not reach it
    // again.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Reset M"), 1);

    universe->Shutdown();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Reset M"), 1);
    calls.clear();
    // With the device gone, Go1 returns true at once and no manager hears of a frame.
    EXPECT_TRUE(universe->Go1());
    EXPECT_TRUE(calls.empty());
}

TEST_F(UniverseTest, ReleaseLeavesTheUniverseAndItsMouseInPlace)
{
    FrameDevice* device = nullptr;
    auto universe = OpenScene(MvrFile(), &device);
    ASSERT_NE(universe->GetWindow(), nullptr);
    // Through the base, as any holder of a scene object would release it.
    CMObject* asObject = universe.get();
    // The mouse is a member of the universe and the universe belongs to the unique_ptr, so neither
    // Release may delete its object. If one did, the memory would be freed a second time when the
    // test ends.
    CMObject* mouse = &universe->mouse;
    mouse->Release();
    asObject->Release();
    EXPECT_STREQ(universe->GetName(), L"Universe");
    EXPECT_STREQ(universe->mouse.GetName(), L"Mouse");
    EXPECT_EQ(universe->mouse.universe, universe.get());
    EXPECT_NE(universe->FindNode(L"PolysGroup"), nullptr);
    universe->Go1();
    // OpenScene drew nothing itself, so the one frame counted here comes from Go1 and shows that
    // the universe still works.
    EXPECT_EQ(device->Count("BeginFrame"), 1);
}

TEST_F(UniverseTest, MissingEnvironmentWithTheDialogCancelled)
{
    auto universe = MakeUniverse();
    // The file is never written, so Open cannot find it and has to ask through the dialog.
    universe->environment.SetEnvironmentFile(utf2WideForTest(dir.File("DefEnv.mvr")).c_str());
    answer.confirmed = false;
    // A value other than the expected one is set first, to show that Open sets the version even
    // when it fails.
    MvrFileVersion = 1.0f;
    EXPECT_FALSE(universe->Open());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, qz::DesktopRequest::Kind::OpenFile);
    EXPECT_TRUE(requests[0].filters.empty());
    // Cancelling makes Open fail but undoes nothing: the universe stays initialised with its
    // device, and only the window, which comes with a scene, is absent.
    EXPECT_TRUE(universe->IsInitialised());
    EXPECT_NE(universe->GetDevice(), nullptr);
    EXPECT_EQ(universe->GetWindow(), nullptr);
    EXPECT_FLOAT_EQ(MvrFileVersion, 2.05f);
}

TEST_F(UniverseTest, AnEnvironmentThatIsNoRegularFileIsAskedForLikeAMissingOne)
{
    const std::string folder = dir.File("folder.mvr");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = dir.File("fifo.mvr");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Should the FIFO be opened after all, a writer comes and goes after a while, so the
    // test fails instead of waiting for ever.
    std::atomic<bool> done{false};
    std::thread unblock([&] {
        // 100 waits of 20 ms give the test about two seconds to finish without any writer. Setting
        // `done` ends the wait early.
        for (int i = 0; i < 100 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (!done) {
            // With O_NONBLOCK the open fails at once while nobody reads the FIFO. Without it this
            // thread would block here itself and could not be joined.
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (const std::string& path : {folder, fifo}) {
        SCOPED_TRACE(path);
        // `requests` belongs to the fixture, so the folder's dialog call would otherwise be
        // counted for the FIFO as well.
        requests.clear();
        auto universe = MakeUniverse();
        universe->environment.SetEnvironmentFile(utf2WideForTest(path).c_str());
        answer.confirmed = false;
        EXPECT_FALSE(universe->Open());
        // No ASSERT here: the writer thread must be joined.
        EXPECT_EQ(requests.size(), 1u);
        if (!requests.empty()) {
            EXPECT_EQ(requests[0].kind, qz::DesktopRequest::Kind::OpenFile);
        }
    }
    // The flag must be set before the join, since the writer's second loop has no other end.
    done = true;
    unblock.join();
}

TEST_F(UniverseTest, TheDialogsChoiceIsLoadedOnlyWhenItNamesAnMvrFile)
{
    const std::string chosen = dir.File("Chosen.MVR");
    ASSERT_TRUE(WriteFileBytes(chosen, MvrFile().Bytes()));
    ASSERT_TRUE(WriteFileBytes(dir.File("chosen.txt"), MvrFile().Bytes()));
    // Both files hold the same valid bytes, so only the extension can make the difference. The
    // upper-case .MVR shows that its case does not matter.
    for (const auto& [name, loads] : {std::pair<std::string, bool>{chosen, true}, {dir.File("chosen.txt"), false}}) {
        SCOPED_TRACE(name);
        auto universe = MakeUniverse();
        universe->environment.SetEnvironmentFile(utf2WideForTest(dir.File("missing.mvr")).c_str());
        answer.confirmed = true;
        answer.path = utf2WideForTest(name);
        EXPECT_EQ(universe->Open(), loads);
        EXPECT_EQ(universe->FindNode(L"PolysGroup") != nullptr, loads);
    }
}

TEST_F(UniverseTest, SceneLoadedReachesTheManagersInOrder)
{
    std::vector<std::string> calls;
    auto universe = MakeUniverse();
    // The managers are created before Open so that they are there to be told, and they are told in
    // the order of their creation.
    NotingManager first(universe.get(), "A", &calls);
    NotingManager second(universe.get(), "B", &calls);
    const std::string path = dir.File("scene.mvr");
    ASSERT_TRUE(WriteFileBytes(path, MvrFile().Bytes()));
    universe->environment.SetEnvironmentFile(utf2WideForTest(path).c_str());
    ASSERT_TRUE(universe->Open());
    EXPECT_EQ(calls, (std::vector<std::string>{"SceneLoaded A", "SceneLoaded B"}));
}

TEST_F(UniverseTest, RecordRoundTrip)
{
    auto universe = OpenScene(MvrFile());
    ASSERT_NE(universe->GetWindow(), nullptr);
    universe->ambientColour = {0.1f, 0.2f, 0.3f};
    universe->ambientIntensity = 0.9f;
    universe->recordFlag = true; // the default is false
    universe->mouse.moveSpeed = 0.7f;
    CMWindow& window = *universe->GetWindow();
    window.viewAngle = 0.25f;
    window.nearDistance = 2.0f;
    window.farDistance = 500.0f;
    window.clearColour = 0x123456;

    CMemFileSZ stream;
    ArchiveStreams out(nullptr, &stream);
    ASSERT_TRUE(universe->Save(out));

    auto copy = MakeUniverse();
    // The copy is only initialised, not opened: its window and nodes must come from the record
    // alone.
    copy->Init();
    CMemFileSZ in(stream.GetData(), stream.GetSize());
    ArchiveStreams archive(&in, &in);
    ASSERT_TRUE(copy->Load(archive));
    EXPECT_FLOAT_EQ(copy->ambientColour.x, 0.1f);
    EXPECT_FLOAT_EQ(copy->ambientColour.y, 0.2f);
    EXPECT_FLOAT_EQ(copy->ambientColour.z, 0.3f);
    EXPECT_FLOAT_EQ(copy->ambientIntensity, 0.9f);
    EXPECT_TRUE(copy->recordFlag);
    EXPECT_FLOAT_EQ(copy->mouse.GetMoveSpeed(), 0.7f);
    ASSERT_NE(copy->GetWindow(), nullptr);
    EXPECT_FLOAT_EQ(copy->GetWindow()->viewAngle, 0.25f);
    EXPECT_FLOAT_EQ(copy->GetWindow()->nearDistance, 2.0f);
    EXPECT_FLOAT_EQ(copy->GetWindow()->farDistance, 500.0f);
    EXPECT_EQ(copy->GetWindow()->clearColour, 0x123456);
    EXPECT_NE(copy->FindNode(L"PolysGroup"), nullptr);
    // Nothing may be left over, otherwise Load and Save disagree about the length of the record.
    EXPECT_EQ(in.BytesLeft(), 0);
}

TEST_F(UniverseTest, AmbientIsColourTimesIntensity)
{
    FrameDevice* device = nullptr;
    auto universe = MakeUniverse(&device);
    universe->Init();
    universe->ambientColour = {1.0f, 0.5f, 0.0f};
    universe->ambientIntensity = 0.4f;
    universe->ApplyAmbient();
    // Each channel is multiplied by 0.4: 1.0 gives 0.400, 0.5 gives 0.200 and 0 stays 0.
    EXPECT_EQ(device->Lines("Ambient"), (std::vector<std::string>{"Ambient (0.400,0.200,0.000)"}));
}

} // namespace
