// Meshes without sections are held as records under the package's target until their names
// are looked up or the tree is written; what is then made, found and bounded must be what
// attaching each mesh with its node at once would have given.
#include "EmptyMeshes.h"

#include "GeomMash.h"
#include "MGeometry.h"
#include "MRootNode.h"
#include "MSwitcher.h"
#include "MUniverse.h"
#include "MatTable.h"
#include "NodeNameIndex.h"
#include "QZMExport.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "QzUnicode.h"
#include "TextConv.h"

#include "MvrFixtures.h"
#include "QzmPackageWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

qzm::Section Panel(float y)
{
    qzm::Section s;
    s.vertices = {{{10, y, 10}, {0, 0, -1}, {0, 0}}, {{20, y, 10}, {0, 0, -1}, {1, 0}}, {{20, y + 100, 20}, {0, 0, -1}, {1, 1}}};
    s.indices = {0, 1, 2};
    return s;
}

qzm::Mesh Empty(const std::string& name)
{
    qzm::Mesh mesh;
    mesh.name = name;
    mesh.table.entries.clear();
    return mesh;
}

qzm::Mesh Drawn(const std::string& name)
{
    qzm::Mesh mesh;
    mesh.name = name;
    mesh.sections = {Panel(100)};
    return mesh;
}

qzm::Bytes RecordOf(const qzm::Mesh& mesh)
{
    qzm::Writer w;
    mesh.WriteRecord(w);
    return w.Data();
}

qzm::Bytes Written(CGeomMash& mesh)
{
    CMemFileSZ out;
    ArchiveStreams archive(nullptr, &out);
    mesh.Write(archive);
    return qzm::Bytes(out.GetData(), out.GetData() + out.GetSize());
}

class EmptyMeshesTest : public UniverseTestBase {
protected:
    void SetUp() override
    {
        UniverseTestBase::SetUp();
        universe = std::make_unique<CMUniverse>();
        root = std::make_unique<CMRootNode>(universe.get());
        target = new CMNode();
        root->AddChild(target);
        target->SetName(L"PolysGroup");
        reader.unpackFolder = utf2WideForTest(dir.File("unpack/"));
    }
    void TearDown() override
    {
        root.reset();
        reader.meshes.clear();
        universe.reset();
        UniverseTestBase::TearDown();
    }
    bool Load(const std::vector<qzm::Mesh>& meshes, CMNode* into = nullptr)
    {
        qzm::Package package;
        package.meshes = meshes;
        const qzm::Bytes packed = qzm::Compress(package.Stream());
        return reader.LoadBuffer(packed.data(), static_cast<int>(packed.size()), into ? into : target,
                                 MakeReadContext(universe.get(), kSceneVersionAfterOpen));
    }
    CMEmptyMeshes* Group() const
    {
        for (CMNode* child : target->GetChildren()) {
            if (auto* group = dynamic_cast<CMEmptyMeshes*>(child))
                return group;
        }
        return nullptr;
    }
    // Every group's records still waiting.
    std::size_t Waiting() const
    {
        std::size_t n = 0;
        for (CMNode* child : target->GetChildren()) {
            if (auto* group = dynamic_cast<CMEmptyMeshes*>(child))
                n += group->Waiting();
        }
        return n;
    }
    std::vector<CMEmptyMeshes*> Groups() const
    {
        std::vector<CMEmptyMeshes*> groups;
        for (CMNode* child : target->GetChildren()) {
            if (auto* group = dynamic_cast<CMEmptyMeshes*>(child))
                groups.push_back(group);
        }
        return groups;
    }
    CMGeometry* Find(const wchar_t* name) { return dynamic_cast<CMGeometry*>(universe->FindNode(name)); }

    std::unique_ptr<CMUniverse> universe;
    std::unique_ptr<CMRootNode> root;
    CMNode* target = nullptr;
    CQZMExport reader;
};

TEST_F(EmptyMeshesTest, AMeshIsMadeFromItsRecordAsTheReaderWouldHaveAttachedIt)
{
    struct Case {
        const char* what;
        std::function<void(qzm::Mesh&)> change;
        // Held as a record until found; otherwise attached at once.
        bool held;
        // The name as the reader takes it, where that differs from the bytes stored.
        const char* readAs = nullptr;
    };
    const Case cases[] = {
        {"plain", [](qzm::Mesh&) {}, true},
        {"15-byte name", [](qzm::Mesh& m) { m.name = std::string(15, 'n'); }, true},
        {"16-byte name", [](qzm::Mesh& m) { m.name = std::string(16, 'n'); }, true},
        {"300-byte name and table name",
         [](qzm::Mesh& m) {
             m.name = std::string(300, 'l');
             m.table.name = std::string(280, 't');
         },
         true},
        {"non-ASCII names", [](qzm::Mesh& m) {
             m.name = "\xC3\x84rmel-\xE8\xA2\x96";
             m.table.name = "Tabelle-\xC3\xA4";
         },
         true},
        {"every field set",
         [](qzm::Mesh& m) {
             m.pickMode = -3;
             m.userValue = -0.0f;
             m.drawFlags = 0x7FFFFFFF;
             m.scale[0] = 2.5f;
             m.scale[1] = -0.0f;
             m.scale[2] = 1e-30f;
             m.texturedColorMode = -1;
             m.autoTransparency = 0;
         },
         true},
        {"a table with entries", [](qzm::Mesh& m) { m.table.entries.resize(2); }, true},
        {"section tables and no sections", [](qzm::Mesh& m) { m.sectionTables = {{"S", qzm::Table{}}}; }, true},
        // Read as replacement characters, which its node takes and the mesh writes back.
        {"a name that is not UTF-8", [](qzm::Mesh& m) { m.name = "bad\xFF\xFEname"; }, true,
         "bad\xEF\xBF\xBD\xEF\xBF\xBDname"},
        {"one section", [](qzm::Mesh& m) { m.sections = {Panel(0)}; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qzm::Mesh mesh = Empty("Sleeve");
        mesh.table.name = "Table";
        c.change(mesh);
        // The record as the mesh writes it back: its table's name in place of "NoName".
        mesh.recordTableName = mesh.table.name;
        const std::size_t listed = reader.meshes.size();
        ASSERT_TRUE(Load({mesh})) << reader.GetFailureReason();
        CMEmptyMeshes* group = Group();
        EXPECT_EQ(c.held, group && group->Waiting() == 1);
        EXPECT_EQ(c.held ? listed : listed + 1, reader.meshes.size());

        qzm::Mesh read = mesh;
        if (c.readAs)
            read.name = c.readAs;
        const std::wstring wide = utf2Wide(read.name);
        CMGeometry* node = Find(wide.c_str());
        ASSERT_NE(nullptr, node);
        EXPECT_EQ(target, node->GetParent());
        EXPECT_EQ(wide, node->GetName());
        if (group) {
            EXPECT_EQ(0u, group->Waiting());
        }
        EXPECT_EQ(node, Find(wide.c_str())) << "made twice";
        const std::shared_ptr<CGeomMash>& made = node->GetGeometry();
        ASSERT_TRUE(made);
        EXPECT_EQ(RecordOf(read), Written(*made));
        EXPECT_EQ(mesh.autoTransparency, made->autoTransparency);
        EXPECT_EQ(universe.get(), made->universe);
        ASSERT_TRUE(made->materialTable);
        EXPECT_EQ(utf2Wide(mesh.table.name), made->materialTable->GetName());
        EXPECT_EQ(static_cast<int>(mesh.table.entries.size()), made->materialTable->GetEntryCount());
        // The cache holds the mesh's table under its name, or one of the same name and entries.
        const auto& cache = universe->materialManager.Cache();
        const auto cached = cache.find(ToLowerW(utf2Wide(mesh.table.name)));
        ASSERT_NE(cache.end(), cached);
        EXPECT_EQ(made->materialTable->GetName(), std::wstring(cached->second->GetName()));
        if (!mesh.table.entries.empty()) {
            EXPECT_EQ(made->materialTable, cached->second);
        }

        for (CMNode* child : std::vector<CMNode*>(target->GetChildren())) {
            target->RemoveChild(child);
            child->Destroy();
        }
    }
}

TEST_F(EmptyMeshesTest, UnderASwitcherEveryMeshIsANodeAtOnce)
{
    auto* switcher = new CMSwitcher();
    target->AddChild(switcher);
    ASSERT_TRUE(Load({Empty("A"), Drawn("B"), Empty("C")}, switcher));
    ASSERT_EQ(3u, switcher->GetChildren().size());
    for (CMNode* child : switcher->GetChildren())
        EXPECT_NE(nullptr, dynamic_cast<CMGeometry*>(child));
    EXPECT_STREQ(L"C", switcher->GetChildren()[2]->GetName());
}

// A later node of a name takes it from an earlier one, and an entry that goes is gone for
// every node of the name, as the registry does for nodes.
TEST_F(EmptyMeshesTest, NamesAreFoundAsTheNodesWouldHaveBeen)
{
    auto* before = new CMNode();
    root->AddChild(before);
    before->SetName(L"A");
    ASSERT_TRUE(Load({Drawn("B"), Empty("A"), Empty("B"), Empty("C"), Drawn("C"), Empty("D"), Empty("D"),
                      Empty("E"), Drawn("F")}));
    // One group for each run of meshes without sections.
    ASSERT_EQ(2u, Groups().size());
    EXPECT_EQ(6u, Waiting());

    const auto sectionsOf = [&](const wchar_t* name) {
        CMGeometry* node = Find(name);
        return node && node->GetGeometry() ? static_cast<int>(node->GetGeometry()->sections.size()) : -1;
    };
    EXPECT_EQ(0, sectionsOf(L"A")) << "the package's mesh is later than the scene's node";
    EXPECT_EQ(0, sectionsOf(L"B"));
    EXPECT_EQ(1, sectionsOf(L"C"));
    EXPECT_EQ(1, sectionsOf(L"F"));
    // Of two records of one name the later is found; the earlier, made with the rest when the
    // tree is written, takes no name from it.
    CMGeometry* laterD = Find(L"D");
    ASSERT_NE(nullptr, laterD);
    // A, B and the later D made; the earlier D, E and the C a node took the name from wait.
    EXPECT_EQ(3u, Waiting());
    for (CMEmptyMeshes* group : Groups())
        group->MakeAll();
    EXPECT_EQ(laterD, Find(L"D"));
    EXPECT_EQ(0u, Waiting());

    // The entry of "C" goes with the node that holds it: no earlier mesh of the name comes back.
    CMGeometry* drawnC = Find(L"C");
    target->RemoveChild(drawnC);
    drawnC->Destroy();
    EXPECT_EQ(nullptr, universe->FindNode(L"C"));
    EXPECT_EQ(nullptr, universe->FindNode(L"Z"));
}

// Made in any order, the meshes stand among the target's children in the package's order, so
// a tree that enters a universe again, or is written, gives each name to the same mesh.
TEST_F(EmptyMeshesTest, MeshesKeepThePackagesOrder)
{
    ASSERT_TRUE(Load({Empty("A"), Drawn("x"), Empty("C"), Empty("x"), Drawn("E"), Empty("F")}));
    const auto namesInOrder = [&] {
        std::wstring names;
        for (CMNode* child : target->GetChildren()) {
            if (!dynamic_cast<CMEmptyMeshes*>(child))
                names += child->GetName();
        }
        return names;
    };
    EXPECT_EQ(L"xE", namesInOrder());
    Find(L"F");
    Find(L"C");
    EXPECT_EQ(L"xCE", namesInOrder().substr(0, 3));
    // Taken out and put back: the later mesh of "x", the empty one, wins again.
    root->RemoveChild(target);
    root->AddChild(target);
    CMGeometry* x = Find(L"x");
    ASSERT_NE(nullptr, x);
    EXPECT_TRUE(x->GetGeometry()->sections.empty());
    CMemFileSZ out;
    ArchiveStreams archive(nullptr, &out);
    EXPECT_TRUE(target->Save(archive));
    EXPECT_EQ(L"AxCxEF", namesInOrder());
}

TEST_F(EmptyMeshesTest, RecordsLeaveTheRegistryWithTheirGroup)
{
    const std::size_t registered = universe->NodeRegistry().size();
    ASSERT_TRUE(Load({Empty("A"), Empty("B"), Drawn("C"), Empty("D")}));
    EXPECT_EQ(registered + 4, universe->NodeRegistry().size());
    // Taken out, as the viewer clears the target before the next package.
    ASSERT_EQ(2u, Groups().size());
    CMEmptyMeshes* first = Groups()[0];
    CMEmptyMeshes* second = Groups()[1];
    target->RemoveChild(first);
    target->RemoveChild(second);
    EXPECT_EQ(registered + 1, universe->NodeRegistry().size());
    EXPECT_EQ(nullptr, universe->FindNode(L"A"));
    EXPECT_EQ(nullptr, universe->FindNode(L"D"));
    // Put back, its records are found again.
    target->AddChild(second);
    ASSERT_NE(nullptr, Find(L"D"));
    second->Destroy();
    first->Destroy();
    EXPECT_EQ(nullptr, universe->FindNode(L"A"));
    EXPECT_EQ(registered + 2, universe->NodeRegistry().size());
    // Records still waiting when the whole tree goes leave nothing behind.
    ASSERT_TRUE(Load({Empty("G"), Empty("H")}));
    root.reset();
    EXPECT_EQ(nullptr, universe->FindNode(L"G"));
}

TEST_F(EmptyMeshesTest, TheGroupAddsTheOriginToTheBoundsAsTheMeshesWould)
{
    ASSERT_TRUE(Load({Drawn("Body")}));
    CVect3D centre, half;
    target->GetBoundsCenter(centre);
    target->GetBoundsHalfSize(half);
    EXPECT_NEAR(150.0f, centre.y, 1e-3f);
    EXPECT_NEAR(50.0f, half.y, 1e-3f);

    // Each mesh without sections is a box of no size at the origin of its node.
    ASSERT_TRUE(Load({Empty("Nothing"), Empty("Neither")}));
    target->GetBoundsCenter(centre);
    target->GetBoundsHalfSize(half);
    EXPECT_NEAR(100.0f, centre.y, 1e-3f);
    EXPECT_NEAR(100.0f, half.y, 1e-3f);
    EXPECT_NEAR(10.0f, centre.x, 1e-3f);
    // Made into nodes, they give the same box.
    Find(L"Nothing");
    Groups().back()->MakeAll();
    CVect3D after;
    target->GetBoundsCenter(after);
    EXPECT_EQ(0, std::memcmp(&centre, &after, sizeof after));
    // Without them, the group that stood for them adds nothing.
    for (const wchar_t* name : {L"Nothing", L"Neither"}) {
        CMNode* node = universe->FindNode(name);
        target->RemoveChild(node);
        node->Destroy();
    }
    CMNode::InvalidateBounds(target);
    target->GetBoundsCenter(centre);
    EXPECT_NEAR(150.0f, centre.y, 1e-3f);
}

TEST_F(EmptyMeshesTest, WritingTheTreeWritesEveryMeshAsANode)
{
    ASSERT_TRUE(Load({Empty("A"), Drawn("B"), Empty("C")}));
    CMemFileSZ out;
    ArchiveStreams archive(nullptr, &out);
    EXPECT_TRUE(target->Save(archive));
    EXPECT_EQ(0u, Waiting());
    // The name, no properties, then the children: the three meshes and not their group.
    int32_t children = 0;
    const std::size_t at = 1 + std::strlen("PolysGroup") + 4;
    ASSERT_GE(out.GetSize(), at + 4);
    std::memcpy(&children, out.GetData() + at, 4);
    EXPECT_EQ(3, children);
    for (const wchar_t* name : {L"A", L"B", L"C"})
        EXPECT_NE(nullptr, Find(name)) << name;
}

// The registry against a map of what each name was last given to, over random changes of
// nodes and records with few names, so that they meet often.
TEST(NodeNameIndexRecordsTest, AgreesWithAMapOverRandomNodesAndRecords)
{
    constexpr int kNames = 12;
    std::vector<std::unique_ptr<CMNode>> nodes;
    std::deque<EmptyMeshRecord> records;
    std::vector<std::wstring> names;
    for (int i = 0; i < kNames; ++i) {
        names.push_back(L"n" + std::to_wstring(i) + (i % 3 ? L"" : L"-\u00e9"));
        nodes.push_back(std::make_unique<CMNode>());
        nodes.back()->CMObject::SetName(names.back().c_str());
        records.emplace_back();
        records.back().name = wide2utf(names.back());
    }
    NodeNameIndex index;
    // Per name: the node or record that holds it.
    std::map<std::wstring, std::pair<CMNode*, EmptyMeshRecord*>> model;
    std::mt19937 random(7);
    for (int step = 0; step < 40000; ++step) {
        const int i = static_cast<int>(random() % kNames);
        const std::wstring& name = names[static_cast<std::size_t>(i)];
        switch (random() % 5) {
        case 0:
            index.Insert(nodes[static_cast<std::size_t>(i)].get(), random() % 2 == 0);
            model[name] = {nodes[static_cast<std::size_t>(i)].get(), nullptr};
            break;
        case 1:
            index.InsertRecord(&records[static_cast<std::size_t>(i)]);
            model[name] = {nullptr, &records[static_cast<std::size_t>(i)]};
            break;
        case 2:
            index.Erase(name);
            model.erase(name);
            break;
        case 3:
            index.EraseRecord(&records[static_cast<std::size_t>(i)]);
            if (model.count(name) && model[name].second)
                model.erase(name);
            break;
        default:
            break;
        }
        const auto it = model.find(name);
        ASSERT_EQ(it == model.end() ? nullptr : it->second.first, index.Find(name)) << step;
        ASSERT_EQ(it == model.end() ? nullptr : it->second.second, index.FindRecord(name)) << step;
        ASSERT_EQ(model.size(), index.size()) << step;
    }
}

} // namespace
