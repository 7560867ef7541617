// Mesh records read ahead on another thread while the main thread makes and destroys meshes
// of its own, as the viewer reads its package while the environment opens.
#include "QZMExport.h"
#include "QZMPrefetch.h"

#include "MvrFixtures.h"
#include "QzmPackageWriter.h"
#include "BusyTurnCounter.h"

#include "GeomMash.h"
#include "MGeometry.h"
#include "MRootNode.h"
#include "MUniverse.h"

#include "QzUnicode.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using MeshList = CObjListMaintainer<CGeomMash>;

constexpr int kMeshes = 20000;

// Many one-triangle meshes: reading them takes long enough to overlap the main thread's work.
qzm::Package ManyMeshes(int count)
{
    qzm::Section triangle;
    triangle.vertices = {{{-1, -1, 0}, {0, 0, -1}, {0, 0}}, {{1, -1, 0}, {0, 0, -1}, {1, 0}}, {{0, 1, 0}, {0, 0, -1}, {0.5f, 1}}};
    triangle.indices = {0, 1, 2};
    qzm::Package package;
    package.meshes.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        package.meshes[static_cast<std::size_t>(i)].name = "Mesh" + std::to_string(i);
        package.meshes[static_cast<std::size_t>(i)].sections = {triangle};
    }
    return package;
}

// The meshes reached from the first along the newer-links, or -1 when a link disagrees with
// its neighbour's, the walk does not end at the head or it runs on past any real count.
int64_t WalkedMeshes()
{
    int64_t walked = 0;
    const CGeomMash* older = nullptr;
    for (const CGeomMash* mesh = MeshList::GetFirst(); mesh; mesh = mesh->GetNewer()) {
        if (mesh->GetOlder() != older || ++walked > 10 * kMeshes + 1000000)
            return -1;
        older = mesh;
    }
    return older == MeshList::GetHead() ? walked : -1;
}

TEST(MeshReadAheadTest, ReadingOnAnotherThreadLeavesTheMeshListWhole)
{
    const qzm::Bytes stream = ManyMeshes(kMeshes).Stream();
    const int32_t before = MeshList::GetCount();
    ASSERT_EQ(WalkedMeshes(), before);

    CQZMMeshRecords records;
    std::atomic<bool> read{false};
    std::thread ahead([&] {
        CQZMExport::ReadMeshRecords(stream.data(), stream.size(), kSceneVersionAfterOpen, records);
        read = true;
    });
    // Meanwhile the main thread's meshes come and go: some at once, from the head of the list,
    // others from its middle, a few dozen makings later.
    std::vector<std::shared_ptr<CGeomMash>> kept(64);
    for (int made = 0; !read || made < kMeshes; ++made) {
        std::make_shared<CGeomMash>(nullptr).reset();
        kept[static_cast<std::size_t>(made) % kept.size()] = std::make_shared<CGeomMash>(nullptr);
    }
    ahead.join();

    ASSERT_TRUE(records.complete) << records.failure;
    ASSERT_EQ(records.meshes.size(), static_cast<std::size_t>(kMeshes));
    EXPECT_EQ(WalkedMeshes(), MeshList::GetCount());
    kept.clear();
    records.meshes.clear();
    EXPECT_EQ(MeshList::GetCount(), before);
    EXPECT_EQ(WalkedMeshes(), before);
}

class MeshReadAheadSceneTest : public UniverseTestBase {};

// What was read ahead joins the list once it is in the scene, and leaves it with the scene.
TEST_F(MeshReadAheadSceneTest, AttachedMeshesAreListed)
{
    const int32_t before = MeshList::GetCount();
    const std::string path = dir.File("many.qzm");
    ASSERT_TRUE(WriteFileBytes(path, qzm::Compress(ManyMeshes(3).Stream())));
    {
        std::unique_ptr<CMUniverse> universe = MakeUniverse();
        auto root = std::make_unique<CMRootNode>(universe.get());
        auto* group = new CMNode();
        root->AddChild(group);
        CQZMExport reader;
        reader.unpackFolder = utf2WideForTest(dir.File("unpack/"));
        CQZMPrefetch prefetch(utf2WideForTest(path), reader.maxUnpackedBytes);
        ASSERT_TRUE(reader.LoadPrefetched(prefetch, group, MakeReadContext(universe.get(), kSceneVersionAfterOpen)))
            << reader.GetFailureReason();
        ASSERT_EQ(reader.meshes.size(), 3u);
        EXPECT_EQ(MeshList::GetCount(), before + 3);
        EXPECT_EQ(WalkedMeshes(), before + 3);
        // Newest at the head, in the order of the package.
        EXPECT_EQ(MeshList::GetHead(), reader.meshes[2].get());
        EXPECT_EQ(reader.meshes[2]->GetOlder(), reader.meshes[1].get());
        EXPECT_EQ(reader.meshes[1]->GetOlder(), reader.meshes[0].get());
        EXPECT_EQ(reader.meshes[0]->universe, universe.get());
        root.reset();
    }
    EXPECT_EQ(MeshList::GetCount(), before);
    EXPECT_EQ(WalkedMeshes(), before);
}

// The scene waits for what is read ahead with the application's turns, so a close request
// is answered while a large package is still being read and unpacked.
TEST_F(MeshReadAheadSceneTest, WaitingForTheReadAheadGivesTheApplicationTurns)
{
    const std::string path = dir.File("waited.qzm");
    ASSERT_TRUE(WriteFileBytes(path, qzm::Compress(ManyMeshes(3).Stream())));
    std::unique_ptr<CMUniverse> universe = MakeUniverse();
    auto root = std::make_unique<CMRootNode>(universe.get());
    auto* group = new CMNode();
    root->AddChild(group);
    CQZMExport reader;
    reader.unpackFolder = utf2WideForTest(dir.File("unpack/"));
    BusyTurnCounter app;
    CQZMPrefetch prefetch(utf2WideForTest(path), reader.maxUnpackedBytes);
    ASSERT_TRUE(reader.LoadPrefetched(prefetch, group, MakeReadContext(universe.get(), kSceneVersionAfterOpen)))
        << reader.GetFailureReason();
    // Nothing else of this load gives a turn.
    EXPECT_GE(app.turns, 1) << "no turn while the read ahead was waited for";
    EXPECT_FALSE(app.offMainThread);
    root.reset();
}

} // namespace
