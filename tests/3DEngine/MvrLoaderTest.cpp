/*
 * Writes small binary scene files, built from MvrFile and its record structs, and checks what the
 * loader makes of them. Most tests call CBinarySaver directly, so they see the result of Load and
 * can still look into the universe after a failure; the others open a whole scene. A file is a
 * 16-byte header followed by sections, each a 4-byte length and its body. The sections array
 * counts from 0, the log messages from 1. MvrFileVersion is a global that a load changes, so its
 * value carries over from one load to the next.
 */
#include "MvrFixtures.h"

#include "BinarySaver.h"
#include "EffectBase.h"
#include "GeomMash.h"
#include "MRootNode.h"
#include "MViewpoint.h"
#include "MvrFileVersion.h"
#include "NurbsGeom.h"

#include "MDirectedLight.h"
#include "MGeometry.h"

#include "QzApp.h"

#include <algorithm>
#include <cmath>

namespace {

class MvrLoaderTest : public UniverseTestBase {
protected:
    // Loads bytes straight through the loader into a fresh initialised universe.
    bool LoadBytes(const RecordBytes::Bytes& bytes, std::unique_ptr<CMUniverse>& universe)
    {
        // The universe goes out through the parameter, not the result, so that a test can inspect
        // what a failed load left in it. Whatever the caller's pointer held before is destroyed
        // here.
        universe = MakeUniverse();
        universe->Init();
        const std::string path = dir.File("cut.mvr");
        EXPECT_TRUE(WriteFileBytes(path, bytes));
        CBinarySaver saver;
        return saver.Load(utf2WideForTest(path).c_str(), universe.get());
    }
    // Looks for a message box with exactly this text among the desktop requests collected so far.
    // Requests pile up during a test, so a loop over several loads has to clear them before each
    // one.
    bool SawMessage(const std::wstring& text) const
    {
        for (const qz::DesktopRequest& request : requests) {
            if (request.kind == qz::DesktopRequest::Kind::MessageBox && request.text == text)
                return true;
        }
        return false;
    }
};

TEST_F(MvrLoaderTest, OpensTheEnvironmentIntoTheUniverse)
{
    MvrFile file;
    file.firstWord = 0x7EADBEEF; // not interpreted
    // Newer than the 2.05 expected in MvrFileVersion below, so the check shows that the global
    // does not keep this file's version once the scene is open.
    file.version = 2.1f;
    FrameDevice* device = nullptr;
    std::unique_ptr<CMUniverse> universe = OpenScene(file, &device);

    ASSERT_NE(universe->GetWindow(), nullptr);
    EXPECT_NE(universe->FindNode(L"PolysGroup"), nullptr);
    EXPECT_NE(universe->FindNode(L"LightSwitcer-2"), nullptr);
    EXPECT_FLOAT_EQ(MvrFileVersion, 2.05f);
    EXPECT_TRUE(universe->IsInitialised());

    CMWindow& window = *universe->GetWindow();
    EXPECT_EQ(window.clearColour, 0x00336699);
    EXPECT_FLOAT_EQ(window.viewAngle, 0.5f);
    CVect3D eye;
    window.GetViewpoint()->GetPosition(eye);
    EXPECT_FLOAT_EQ(eye.z, -200.0f);
    EXPECT_TRUE(window.IsCreated());
    EXPECT_EQ(window.GetParentHwnd(), host.GetHwnd());
    // The device takes the 3D window's client size.
    EXPECT_EQ(device->GetWidth(), 200);
    EXPECT_EQ(device->GetHeight(), 100);

    EXPECT_FLOAT_EQ(universe->ambientIntensity, 0.75f);
    EXPECT_FLOAT_EQ(universe->ambientColour.y, 0.25f);
    EXPECT_TRUE(universe->recordFlag);
    EXPECT_FLOAT_EQ(universe->mouse.GetMoveSpeed(), 0.2f);
    EXPECT_FLOAT_EQ(universe->mouse.GetRotateSpeed(), 0.3f);
}

TEST_F(MvrLoaderTest, RejectsBadHeaders)
{
    const RecordBytes::Bytes valid = MvrFile().Bytes();
    MvrFile wrongMagic;
    // Each of these three files differs from a valid one in a single header field, so a rejection
    // can only come from that field.
    wrongMagic.magic = 0x4D565248;
    MvrFile tooOld;
    tooOld.version = 1.9f;
    MvrFile notANumber;
    // Every ordered comparison with NaN is false, so a check that only asks whether the version is
    // below a limit would let this file through.
    notANumber.version = std::nanf("");
    struct Row {
        const char* name;
        RecordBytes::Bytes bytes;
        bool message;
    };
    // The first two rows have less than the 16 bytes of a header: none at all, and one byte short.
    // Only a wrong version is reported to the user; the other rejections are silent.
    const Row rows[] = {
        {"empty", {}, false},
        {"short header", RecordBytes::Bytes(valid.begin(), valid.begin() + 15), false},
        {"wrong magic", wrongMagic.Bytes(), false},
        {"version 1.9", tooOld.Bytes(), true},
        {"version NaN", notANumber.Bytes(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the message box of the "version 1.9" row would still be found in the row
        // after it.
        requests.clear();
        std::unique_ptr<CMUniverse> universe;
        EXPECT_FALSE(LoadBytes(row.bytes, universe));
        EXPECT_EQ(universe->GetWindow(), nullptr);
        EXPECT_EQ(SawMessage(L"Wrong Mvr file format !!!"), row.message);
    }
    // The file's own version stays until the next open.
    std::unique_ptr<CMUniverse> universe;
    // The result does not matter here. The load is repeated because the last row left NaN in play,
    // and the check needs a known version from a rejected file.
    LoadBytes(tooOld.Bytes(), universe);
    EXPECT_FLOAT_EQ(MvrFileVersion, 1.9f);
}

TEST_F(MvrLoaderTest, MissingFileFailsWithoutMessage)
{
    auto universe = MakeUniverse();
    universe->Init();
    CBinarySaver saver;
    EXPECT_FALSE(saver.Load(utf2WideForTest(dir.File("none.mvr")).c_str(), universe.get()));
    // No desktop request at all may have been made, which is stricter than looking for one message
    // text.
    EXPECT_TRUE(requests.empty());
}

TEST_F(MvrLoaderTest, ReadsTheIdsOnlyGeometryForm)
{
    MvrFile file;
    // In this form the geometry section holds just a count and one id per geometry, with no record
    // after each id.
    file.idsOnly = 1;
    // Three ids: 0, 1 and 2, the middle one with the bit 0x10000000 set. That bit asks for a
    // CNurbsGeom and does not count towards the slot, so the geometry lands in table[1], yet its
    // sceneId keeps the bit.
    file.sections[3] = RecordBytes().Int32(3).Int32(0).Int32(1 | 0x10000000).Int32(2).Data();
    std::unique_ptr<CMUniverse> universe;
    ASSERT_TRUE(LoadBytes(file.Bytes(), universe));
    const auto& table = universe->meshManager.Geometries();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(dynamic_cast<CNurbsGeom*>(table[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<CNurbsGeom*>(table[1].get()), nullptr);
    EXPECT_EQ(dynamic_cast<CNurbsGeom*>(table[2].get()), nullptr);
    EXPECT_EQ(table[1]->sceneId, 1 | 0x10000000);
    EXPECT_EQ(universe->GetGeometryById(2), table[2]);
    // Ids just outside the table on both sides, -1 and 3 for three entries, give null instead of
    // reading past the ends.
    EXPECT_EQ(universe->GetGeometryById(-1), nullptr);
    EXPECT_EQ(universe->GetGeometryById(3), nullptr);
    // The universe section after it is read as ever.
    EXPECT_NE(universe->FindNode(L"PolysGroup"), nullptr);
}

TEST_F(MvrLoaderTest, ASectionThatFailsLeavesTheNextOnesAlone)
{
    struct Row {
        const char* name;
        int section;
        RecordBytes::Bytes body;
    };
    // Each row replaces the body of one section and leaves its length correct, so the loader can
    // still step to the next section. The huge counts come without any entries, and the last row
    // has eight bytes more than its reader takes; those must be skipped, or the next section would
    // start in the wrong place.
    const Row rows[] = {
        // No record can be made for a texture on this device, so the reader stops there.
        {"texture without record", 0, RecordBytes().Int32(2).String("a.jpg").Int32(7).Int32(7).Data()},
        {"huge texture count", 0, RecordBytes().Int32(0x7FFFFFFF).Data()},
        {"huge image path count", 1, RecordBytes().Int32(0x7FFFFFFF).Data()},
        {"huge material count", 2, RecordBytes().Raw8(0).Int32(0x7FFFFFFF).Data()},
        {"huge geometry count", 3, RecordBytes().Int32(0x7FFFFFFF).Data()},
        {"geometry id out of range", 3, RecordBytes().Int32(1).Int32(5).Data()},
        {"negative geometry id", 3, RecordBytes().Int32(1).Int32(-7).Data()},
        {"geometry record", 3, RecordBytes().Int32(1).Int32(0).Int32(99).Data()},
        {"reader reads less than the section", 1, RecordBytes().Int32(0).Int32(0).Int32(1234).Int32(5678).Data()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MvrFile file;
        file.sections[row.section] = row.body;
        std::unique_ptr<CMUniverse> universe;
        LogCapture capture;
        // A section that cannot be read does not fail the load as long as its frame is intact.
        EXPECT_TRUE(LoadBytes(file.Bytes(), universe));
        EXPECT_NE(universe->FindNode(L"PolysGroup"), nullptr);
        // The ids 5 and -7 do not fit a table of one, so no geometry may carry them. An empty slot
        // is fine, and so is a geometry with id 0.
        for (const auto& geometry : universe->meshManager.Geometries())
            EXPECT_TRUE(geometry == nullptr || geometry->sceneId == 0);
    }
    // Loads the huge texture count once more to check the log: one line of level 3, in which the
    // section at index 0 is called section 1.
    MvrFile file;
    file.sections[0] = RecordBytes().Int32(0x7FFFFFFF).Data();
    std::unique_ptr<CMUniverse> universe;
    LogCapture capture;
    LoadBytes(file.Bytes(), universe);
    bool logged = false;
    for (const qz::LogLine& line : capture.Lines())
        logged = logged || (line.level == 3 && line.message == "scene file section 1 could not be read");
    EXPECT_TRUE(logged);
}

TEST_F(MvrLoaderTest, ANegativeImagePathCountStillReadsTheAliasTableAfterIt)
{
    // Both counts mean no paths. INT32_MIN is included because negating it overflows an int32.
    for (int32_t count : {-1, INT32_MIN}) {
        SCOPED_TRACE(count);
        // "PolysGroup" is stored under a class only the alias table makes known; each row has
        // its own alias, since aliases outlive the universe.
        const std::string alias = "NegativeCountGroup" + std::to_string(count);
        UniverseRecord universe = MvrFile::DefaultUniverse();
        NodeRecord polys;
        polys.name = "PolysGroup";
        NodeRecord switcher;
        switcher.name = "LightSwitcer-2";
        universe.window.root.children = {{alias, polys.Bytes()}, {"CMNode", switcher.Bytes()}};
        MvrFile file;
        // The body is the path count, then the alias count 1, then the pair of alias and real
        // class. If the reader gave up at the negative count, the alias would stay unknown and the
        // node stored under it could not be made.
        file.sections[1] = RecordBytes().Int32(count).Int32(1).String(alias).String("CMNode").Data();
        file.sections[4] = universe.Bytes();
        std::unique_ptr<CMUniverse> loaded;
        EXPECT_TRUE(LoadBytes(file.Bytes(), loaded));
        CMNode* found = loaded->FindNode(L"PolysGroup");
        ASSERT_NE(found, nullptr);
        // The node reports the class it was made as, not the alias it was stored under.
        EXPECT_EQ(found->GetClassName(), std::string("CMNode"));
    }
}

TEST_F(MvrLoaderTest, SectionLengthsOutsideTheFileStopTheLoad)
{
    const RecordBytes::Bytes valid = MvrFile().Bytes();
    // Two negative lengths, the largest int32, which overflows when added to a position, and 1 <<
    // 20, a plain 1048576 bytes that the small file does not have.
    for (int32_t length : {-1, -0x7FFFFFFF, 0x7FFFFFFF, 1 << 20}) {
        SCOPED_TRACE(length);
        RecordBytes::Bytes bytes = valid;
        // Offset 16 is the length of the first section, directly behind the header. With it
        // unusable the loader cannot find any later section, so no window is made.
        std::memcpy(bytes.data() + 16, &length, 4);
        std::unique_ptr<CMUniverse> universe;
        EXPECT_FALSE(LoadBytes(bytes, universe));
        EXPECT_EQ(universe->GetWindow(), nullptr);
    }
}

TEST_F(MvrLoaderTest, FilesCutAnywhereFailCleanly)
{
    const RecordBytes::Bytes valid = MvrFile().Bytes();
    // Starts at 16 because shorter files fail in the header, which has its own test. The whole
    // file is left out, since it loads. Sizes that end exactly between two sections are covered
    // too and must fail as well.
    for (std::size_t size = 16; size < valid.size(); ++size) {
        SCOPED_TRACE(size);
        std::unique_ptr<CMUniverse> universe;
        LogCapture capture;
        // A file cut inside a section frame never reaches the end.
        EXPECT_FALSE(LoadBytes(RecordBytes::Bytes(valid.begin(), valid.begin() + static_cast<long>(size)), universe));
    }
}

TEST_F(MvrLoaderTest, ACutPathsSectionStillFinishesTheScene)
{
    MvrFile file;
    UniverseRecord record = MvrFile::DefaultUniverse();
    NodeRecord polys;
    polys.name = "PolysGroup";
    // The effect is there to be checked after the load: its target is set only if the scene gets
    // finished.
    polys.effects = {{"CObjToViewEffect", RecordBytes().String("fx").Int32(0).Raw8(0).Float(0.5f).Raw8(0).Data()}};
    record.window.root.children[0].second = polys.Bytes();
    file.sections[4] = record.Bytes();
    // One collection announced, its record never written.
    file.sections[5] = RecordBytes().Int32(1).Data();
    const RecordBytes::Bytes whole = file.Bytes();
    // The paths section is the last one, so its 4-byte length lies just before its body. With a
    // body of 4 bytes the frame starts 8 bytes before the end of the file.
    const std::size_t pathsFrame = whole.size() - file.sections[5].size() - 4;
    RecordBytes::Bytes longLength = whole;
    const int32_t tooLong = 1 << 20;
    std::memcpy(longLength.data() + pathsFrame, &tooLong, 4);
    struct Row {
        const char* name;
        RecordBytes::Bytes bytes;
    };
    // The three ways the last frame can break: the count in the body is cut in half, the length
    // itself is cut in half, or the length is whole but promises 1048576 bytes.
    const Row rows[] = {
        {"cut inside the body", RecordBytes::Bytes(whole.begin(), whole.end() - 2)},
        {"cut inside the length", RecordBytes::Bytes(whole.begin(), whole.begin() + static_cast<long>(pathsFrame) + 2)},
        {"length past the end", longLength},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> calls;
        auto universe = MakeUniverse();
        universe->Init();
        // Writes its notifications into calls, which lets the test see that the manager is told
        // about the loaded scene exactly once although Load returns false.
        NotingManager manager(universe.get(), "M", &calls);
        universe->pathCollections.AddCollection(); // of an earlier scene
        const std::string path = dir.File("cut.mvr");
        ASSERT_TRUE(WriteFileBytes(path, row.bytes));
        LogCapture capture;
        CBinarySaver saver;
        EXPECT_FALSE(saver.Load(utf2WideForTest(path).c_str(), universe.get()));

        // The tree of section 5 stays, and the scene is finished as a whole one is.
        ASSERT_NE(universe->GetWindow(), nullptr);
        CMNode* group = universe->FindNode(L"PolysGroup");
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(calls, (std::vector<std::string>{"SceneLoaded M"}));
        ASSERT_EQ(group->GetEffects().size(), 1u);
        EXPECT_EQ(group->GetEffects()[0]->GetTarget(), group);
        // Even though the new paths could not be read, the collection added above must be gone, or
        // paths of the old scene would act on the new tree.
        EXPECT_TRUE(universe->pathCollections.GetCollections().empty());
        bool logged = false;
        for (const qz::LogLine& line : capture.Lines())
            logged = logged || line.message == "scene file section 6 could not be read";
        EXPECT_TRUE(logged);
    }
}

TEST_F(MvrLoaderTest, ALargeSceneGivesTheApplicationTurnsWhileItIsRead)
{
    // Notes how much of the tree each turn saw.
    class WaitingApp : public QzApp {
    public:
        // Runs in the middle of a load, while the tree is incomplete, so it takes nothing but the
        // size of the registry.
        void OnBusyWait() override { seen.push_back(universe ? universe->NodeRegistry().size() : 0); }
        CMUniverse* universe = nullptr;
        std::vector<std::size_t> seen;
    };
    constexpr std::size_t kNodes = 3000;
    MvrFile file;
    UniverseRecord record = MvrFile::DefaultUniverse();
    for (std::size_t i = 0; i < kNodes; ++i) {
        NodeRecord node;
        node.name = "N" + std::to_string(i);
        record.window.root.children.push_back({"CMNode", node.Bytes()});
    }
    file.sections[4] = record.Bytes();
    auto universe = MakeUniverse();
    universe->Init();
    const std::string path = dir.File("large.mvr");
    ASSERT_TRUE(WriteFileBytes(path, file.Bytes()));
    // The saver is not handed this object; constructing it is enough for the load to give it
    // turns.
    WaitingApp app;
    app.universe = universe.get();
    CBinarySaver saver;
    ASSERT_TRUE(saver.Load(utf2WideForTest(path).c_str(), universe.get()));
    const std::size_t all = universe->NodeRegistry().size();
    // The 3000 nodes added here and three that are in the universe without them.
    ASSERT_EQ(all, kNodes + 3);
    // One turn before each section at least, and turns in the middle of the tree.
    EXPECT_GE(app.seen.size(), 6u);
    // Counts the turns that saw some nodes but not all of them. Turns taken only between sections
    // would see either none or the full number.
    const auto midTree = std::count_if(app.seen.begin(), app.seen.end(), [&](std::size_t n) { return n > 0 && n < all; });
    EXPECT_GE(midTree, 10);
}

TEST_F(MvrLoaderTest, PathsSectionWithoutPathsLeavesNone)
{
    MvrFile file;
    // A count of 0 is a valid section, unlike a section that cannot be read, so the load succeeds
    // and logs nothing about section 6.
    file.sections[5] = RecordBytes().Int32(0).Data();
    const std::string path = dir.File("nopaths.mvr");
    ASSERT_TRUE(WriteFileBytes(path, file.Bytes()));
    std::unique_ptr<CMUniverse> universe = MakeUniverse();
    universe->Init();
    // Collections of an earlier scene, which the section replaces.
    universe->pathCollections.AddCollection();
    universe->pathCollections.AddCollection();
    ASSERT_EQ(universe->pathCollections.GetCollections().size(), 2u);

    LogCapture capture;
    CBinarySaver saver;
    EXPECT_TRUE(saver.Load(utf2WideForTest(path).c_str(), universe.get()));
    EXPECT_TRUE(universe->pathCollections.GetCollections().empty());
    for (const qz::LogLine& line : capture.Lines())
        EXPECT_NE(line.message, "scene file section 6 could not be read");
}

} // namespace

namespace {

class DefaultEnvironmentTest : public UniverseTestBase {};

// Opens the environment file shipped in the resources, so a change to that file that drops or
// renames a node shows up here.
TEST_F(DefaultEnvironmentTest, LoadsWithTheNodesTheViewerLooksFor)
{
    const std::string path = std::string(QZ_TEST_RESOURCES_DIR) + "DefEnv.mvr";
    FrameDevice* device = nullptr;
    auto universe = MakeUniverse(&device);
    universe->environment.SetEnvironmentFile(utf2WideForTest(path).c_str());
    // A value that differs from the expected 2.05, so the check after Open cannot pass on what an
    // earlier test left behind.
    MvrFileVersion = 1.0f;
    ASSERT_TRUE(universe->Open());
    EXPECT_FLOAT_EQ(MvrFileVersion, 2.05f);
    EXPECT_TRUE(requests.empty());

    CMNode* polys = universe->FindNode(L"PolysGroup");
    ASSERT_NE(polys, nullptr);
    EXPECT_TRUE(polys->GetChildren().empty());
    CMNode* switcher = universe->FindNode(L"LightSwitcer-2");
    ASSERT_NE(switcher, nullptr);
    ASSERT_EQ(switcher->GetChildren().size(), 1u);
    EXPECT_NE(dynamic_cast<CMDirectedLight*>(switcher->GetChildren()[0]), nullptr);
    for (const wchar_t* name : {L"Logo", L"TopLeft", L"TopRight", L"BottomLeft", L"BottomRight"})
        EXPECT_NE(universe->FindNode(name), nullptr) << name;
    // These must exist and also be geometry nodes; the cast gives null for a missing node and for
    // one of another class alike.
    for (const wchar_t* name : {L"TopLeft_F", L"TopLeft_B", L"TopRight_B", L"BottomLeft_B", L"BottomRight_B"})
        EXPECT_NE(dynamic_cast<CMGeometry*>(universe->FindNode(name)), nullptr) << name;

    CMWindow* window = universe->GetWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(device->GetWidth(), 500);
    EXPECT_EQ(device->GetHeight(), 400);
    EXPECT_GT(window->viewAngle, 0.1f);
    EXPECT_LT(window->viewAngle, 1.2f);
    EXPECT_LT(window->nearDistance, window->farDistance);
    CVect3D eye;
    window->GetViewpoint()->GetPosition(eye);
    EXPECT_FLOAT_EQ(eye.z, -200.0f);

    // The light is on for the nodes drawn after the switcher.
    device->log.clear();
    universe->Go1();
    EXPECT_EQ(device->Lines("EnableLight").size(), 1u);
    EXPECT_EQ(device->Count("BeginFrame"), 1);
}

} // namespace
