/*
 * Checks the start-up table both with its real rows and with small fake ones. One test wraps each
 * real row in a recorder that notes the application state before the row's own function runs, then
 * compares the recorded order with the table. Others run the real rows and look up scene classes
 * and effects by name, before and after tear-down. The fake steps append to a trace string, which
 * shows order, repeats and the undoing after a failure. The recorders and fake steps are plain
 * functions, so they share namespace-level variables that each test must reset before it builds a
 * sequence.
 */
#include "StartUp.h"

#include "MvrFixtures.h"

#include "EffectBase.h"
#include "EffectServer.h"
#include "MNurbsGeometry.h"
#include "MUniverse.h"
#include "ObjectCreator.h"

#include "QzApp.h"
#include "QzWnd.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// What a row finds already made when it runs, or is undone.
struct RowState {
    std::string event; // "+name" before its set-up, "-name" before its tear-down
    bool application = false;
    bool shuttingDown = false;
};

// Upper limit on table rows, needed because one pair of wrapper functions is instantiated per row
// at compile time. WrapRows would leave later rows out, so the test asserts the size first.
constexpr std::size_t kMaxWrappedRows = 48;
// The wrappers index this table when they run, so it must stay filled until the wrapped sequence
// has been destroyed.
std::vector<StartUpStep> g_realRows;
std::vector<RowState> g_rowStates;

void Note(char sign, std::size_t row)
{
    g_rowStates.push_back({sign + std::string(g_realRows[row].name), TheQzApp != nullptr, AppShuttingDown.load()});
}

// A step holds a plain function pointer, which can't capture a row number, so the number is a
// template argument instead.
template <std::size_t Row>
void WrappedSetUp()
{
    Note('+', Row);
    g_realRows[Row].setUp();
}

template <std::size_t Row>
void WrappedTearDown()
{
    Note('-', Row);
    g_realRows[Row].tearDown();
}

// The real rows, each noting the state it meets before doing its own work.
template <std::size_t... Row>
std::vector<StartUpStep> WrapRows(std::index_sequence<Row...>)
{
    std::vector<StartUpStep> wrapped;
    const auto add = [&wrapped](std::size_t row, void (*setUp)(), void (*tearDown)()) {
        // Instantiations past the end of the table are skipped: with 10 rows, indices 10 to 47 add
        // nothing. A row without a tear-down keeps its null, so wrapping doesn't change which rows
        // get undone.
        if (row < g_realRows.size())
            wrapped.push_back({g_realRows[row].name, setUp, g_realRows[row].tearDown ? tearDown : nullptr});
    };
    (add(Row, WrappedSetUp<Row>, WrappedTearDown<Row>), ...);
    return wrapped;
}

// Returns the first match, or null if the event was never noted. The pointer goes into
// g_rowStates, so it is valid only until another state is noted.
const RowState* FindState(const std::string& event)
{
    for (const RowState& state : g_rowStates)
        if (state.event == event)
            return &state;
    return nullptr;
}

TEST(StartUpTest, RowsFindWhatTheyNeedMadeAndUndoneInReverse)
{
    g_realRows = ViewerStartUpSteps();
    ASSERT_LE(g_realRows.size(), kMaxWrappedRows);
    g_rowStates.clear();
    // An application object left from earlier would make the checks below pass without any row
    // having made it.
    ASSERT_EQ(TheQzApp, nullptr);
    {
        const std::vector<StartUpStep> rows = WrapRows(std::make_index_sequence<kMaxWrappedRows>{});
        StartUpSequence sequence(rows);
        EXPECT_NE(TheQzApp, nullptr);
    }
    // The sequence's destructor has run at the brace above, so both halves of the record are now
    // complete.
    EXPECT_EQ(TheQzApp, nullptr);

    // The image library reads its start-up image from the folders the application object set.
    const RowState* image = FindState("+image library");
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->application);
    // Windows the application object takes down must find the shutdown marked.
    const RowState* application = FindState("-application object");
    ASSERT_NE(application, nullptr);
    EXPECT_TRUE(application->shuttingDown);

    // Every row undone is undone after the rows set up after it.
    std::vector<std::string> setUps;
    std::vector<std::string> tearDowns;
    // Splits the record by sign and drops it: "+image library" goes to setUps as "image library".
    for (const RowState& state : g_rowStates)
        (state.event[0] == '+' ? setUps : tearDowns).push_back(state.event.substr(1));
    ASSERT_EQ(setUps.size(), g_realRows.size());
    std::vector<std::string> expectedTearDowns;
    // Rows without a tear-down leave no "-" entry, so they are left out of the expected list too.
    for (auto row = g_realRows.rbegin(); row != g_realRows.rend(); ++row)
        if (row->tearDown)
            expectedTearDowns.emplace_back(row->name);
    EXPECT_EQ(tearDowns, expectedTearDowns);
    g_realRows.clear();
}

TEST(StartUpTest, SceneClassesAreMadeByNameUntilTearDown)
{
    struct Row {
        const wchar_t* className;
        const wchar_t* baseClassName;
    };
    // Among them the classes registered after the creator map was made.
    const Row rows[] = {
        {L"CMSwitcher", L"CMNode"},     {L"CMNurbsGeometry", L"CMGeometry"}, {L"CMNode", L""},
        {L"CMViewpoint", L""},          {L"CMGeometry", L"CMNode"},          {L"CMLight", L"CMNode"},
        {L"CMDirectedLight", L"CMLight"}, {L"CMPointLight", L"CMLight"},     {L"CMSpotLight", L"CMLight"},
    };
    StartUpSequence startUp(ViewerStartUpSteps());
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.className)));
        std::unique_ptr<CMObject> made(CreateObjectByName(row.className));
        ASSERT_NE(made, nullptr);
        const std::wstring className(row.className);
        // Narrowing one character at a time is enough because the class names in the table are
        // plain ASCII.
        EXPECT_EQ(made->GetClassName(), std::string(className.begin(), className.end()));
        CBaseObjectCreator* creator = FindObjectCreator(row.className);
        ASSERT_NE(creator, nullptr);
        EXPECT_EQ(creator->GetBaseClassName(), row.baseClassName);
    }
    std::unique_ptr<CEffectBase> effect(CEffectServer::CreateEffect(L"CObjToViewEffect"));
    EXPECT_NE(effect, nullptr);
    effect.reset();

    // Called explicitly so the lookups below can see the state after tear-down while still inside
    // the test.
    startUp.TearDown();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.className)));
        EXPECT_EQ(FindObjectCreator(row.className), nullptr);
        std::unique_ptr<CMObject> made(CreateObjectByName(row.className));
        EXPECT_EQ(made, nullptr);
    }
    EXPECT_EQ(CEffectServer::GetCount(), 0);
}

// Steps that note what they did, so order and omissions show in one string.
std::string g_trace;
std::string g_failAt;

template <char Id>
void Up()
{
    // Thrown before the trace is touched, so a failing step leaves no mark of its own. A cleared
    // g_failAt equals no one-character id, and then no step fails.
    if (g_failAt == std::string(1, Id))
        throw std::runtime_error("step failed");
    g_trace += '+';
    g_trace += Id;
}

template <char Id>
void Down()
{
    g_trace += '-';
    g_trace += Id;
}

// Step b has no tear-down, so a full run ends in "-d-c-a" with b passed over.
const std::vector<StartUpStep> kFakeSteps = {
    {"a", Up<'a'>, Down<'a'>},
    {"b", Up<'b'>, nullptr},
    {"c", Up<'c'>, Down<'c'>},
    {"d", Up<'d'>, Down<'d'>},
};

TEST(StartUpTest, TearsDownInExactReverse)
{
    g_trace.clear();
    g_failAt.clear();
    {
        StartUpSequence sequence(kFakeSteps);
        EXPECT_EQ(g_trace, "+a+b+c+d");
    }
    EXPECT_EQ(g_trace, "+a+b+c+d-d-c-a");
}

TEST(StartUpTest, ExplicitTearDownIsNotRepeatedByTheDestructor)
{
    g_trace.clear();
    g_failAt.clear();
    {
        StartUpSequence sequence(kFakeSteps);
        sequence.TearDown();
        sequence.TearDown();
    }
    EXPECT_EQ(g_trace, "+a+b+c+d-d-c-a");
}

TEST(StartUpTest, FailingStepStopsStartUpAndUndoesTheStepsBefore)
{
    struct Row {
        const char* failAt;
        const char* trace;
    };
    // With "c" failing, a and b are up; b has nothing to undo, so only "-a" follows.
    const Row rows[] = {
        {"a", ""},
        {"c", "+a+b-a"},
        {"d", "+a+b+c-c-a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failAt);
        g_trace.clear();
        g_failAt = row.failAt;
        // A constructor that throws never gets its destructor run, so the undoing seen in the
        // trace has to come from the constructor itself.
        EXPECT_THROW(StartUpSequence sequence(kFakeSteps), std::runtime_error);
        EXPECT_EQ(g_trace, row.trace);
    }
    g_failAt.clear();
}

class StartUpSceneTest : public UniverseTestBase {};

// The viewer opens its environment only after start-up; a scene's nodes are made by class
// name, so without the creator rows the same file yields no scene.
TEST_F(StartUpSceneTest, CreatorsAreRegisteredBeforeTheEnvironmentOpens)
{
    {
        // Opened before any sequence exists. The universe itself is still returned, and the
        // missing node is what shows that the creators aren't registered.
        std::unique_ptr<CMUniverse> universe = OpenScene(MvrFile());
        EXPECT_EQ(universe->FindNode(L"PolysGroup"), nullptr);
        universe.reset();
    }
    StartUpSequence startUp(ViewerStartUpSteps());
    EXPECT_NE(TheQzApp, nullptr);
    std::unique_ptr<CMUniverse> universe = OpenScene(MvrFile());
    EXPECT_NE(universe->FindNode(L"PolysGroup"), nullptr);
    // Released while the start-up rows are still in place, ahead of the tear-down below.
    universe.reset();

    std::unique_ptr<CMObject> spot(CreateObjectByName(L"CMSpotLight"));
    EXPECT_NE(spot, nullptr);
    std::unique_ptr<CMObject> nurbs(CreateObjectByName(L"CMNurbsGeometry"));
    EXPECT_NE(dynamic_cast<CMNurbsGeometry*>(nurbs.get()), nullptr);
    CBaseObjectCreator* nurbsCreator = FindObjectCreator(L"CMNurbsGeometry");
    ASSERT_NE(nurbsCreator, nullptr);
    EXPECT_EQ(nurbsCreator->GetBaseClassName(), L"CMGeometry");
    CBaseObjectCreator* light = FindObjectCreator(L"CMLight");
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->GetBaseClassName(), L"CMNode");
    const CEffectServer* server = CEffectServer::GetFirst();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->GetClassName(), L"CObjToViewEffect");
    EXPECT_EQ(server->GetDisplayName(), L"Object To View");
    std::unique_ptr<CEffectBase> effect(CEffectServer::CreateEffect(L"CObjToViewEffect"));
    EXPECT_NE(effect, nullptr);

    startUp.TearDown();
    EXPECT_EQ(TheQzApp, nullptr);
    EXPECT_EQ(FindObjectCreator(L"CMSpotLight"), nullptr);
    EXPECT_EQ(CEffectServer::GetCount(), 0);
}

} // namespace
