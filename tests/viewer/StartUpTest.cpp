#include "StartUp.h"

#include "MvrFixtures.h"

#include "EffectBase.h"
#include "EffectServer.h"
#include "MNurbsGeometry.h"
#include "MUniverse.h"
#include "ObjectCreator.h"

#include "QzApp.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Names(const std::vector<StartUpStep>& steps)
{
    std::vector<std::string> names;
    for (const StartUpStep& step : steps)
        names.emplace_back(step.name);
    return names;
}

TEST(StartUpTest, RowsRunInTheirDefinedOrder)
{
    const std::vector<std::string> expected = {
        "application object",
        "shutdown marker",
        "window message",
        "folders",
        "idle handlers",
        "window lock",
        "view windows",
        "XML flush",
        "clock",
        "value statics",
        "colour tables",
        "image library messages",
        "image library",
        "shader errors",
        "floating-point check",
        "colour profiles",
        "creator CMSwitcher",
        "creator CMNurbsGeometry",
        "effect class",
        "creator CMNode",
        "creator CMViewpoint",
        "creator map",
        "creator CMGeometry",
        "creators of lights",
        "path list",
    };
    EXPECT_EQ(Names(ViewerStartUpSteps()), expected);
    for (const StartUpStep& step : ViewerStartUpSteps()) {
        SCOPED_TRACE(step.name);
        EXPECT_NE(step.setUp, nullptr);
    }
}

// Steps that note what they did, so order and omissions show in one string.
std::string g_trace;
std::string g_failAt;

template <char Id>
void Up()
{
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
    const Row rows[] = {
        {"a", ""},
        {"c", "+a+b-a"},
        {"d", "+a+b+c-c-a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failAt);
        g_trace.clear();
        g_failAt = row.failAt;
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
        std::unique_ptr<CMUniverse> universe = OpenScene(MvrFile());
        EXPECT_EQ(universe->FindNode(L"PolysGroup"), nullptr);
        universe.reset();
    }
    StartUpSequence startUp(ViewerStartUpSteps());
    EXPECT_NE(TheQzApp, nullptr);
    std::unique_ptr<CMUniverse> universe = OpenScene(MvrFile());
    EXPECT_NE(universe->FindNode(L"PolysGroup"), nullptr);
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
