/*
 * Checks how lights take their ids, what each kind sends to the device when rendered, and what a
 * clone carries over. Ids follow a count of live lights that is shared between tests, so expected
 * ids are worked out from a light's own id and not written as fixed numbers. Rendering is judged
 * by comparing a device log whole, which makes the order of the calls part of the contract.
 */
#include "MLight.h"

#include "MDirectedLight.h"
#include "MPointLight.h"
#include "MSpotLight.h"
#include "SceneReadContext.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "RecordingDevice.h"
#include "SceneFixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(LightTest, IdsCountTheLightsAliveWhenEachWasMade)
{
    auto first = std::make_unique<CMLight>();
    const int32_t base = first->GetLightId();
    auto second = std::make_unique<CMPointLight>();
    auto third = std::make_unique<CMSpotLight>();
    EXPECT_EQ(second->GetLightId(), base + 1);
    EXPECT_EQ(third->GetLightId(), base + 2);
    second.reset();
    // Ids can repeat once a light has gone.
    CMDirectedLight fourth;
    // If base is 1, the second and third lights get 2 and 3. Dropping the second leaves two alive,
    // so the fourth gets 3, the id the third light still holds.
    EXPECT_EQ(fourth.GetLightId(), base + 2);
}

TEST(LightTest, EachKindSendsItsParametersThenSwitchesOn)
{
    struct Case {
        const char* name;
        std::unique_ptr<CMLight> light;
        std::vector<std::string> tail;  // after the parameters every light sends; %d is the id
    };
    // Rows hold a unique_ptr and cannot be copied, so they are pushed one by one; an initializer
    // list would have to copy them.
    std::vector<Case> cases;
    cases.push_back({"plain", std::make_unique<CMLight>(), {}});
    cases.push_back({"directed", std::make_unique<CMDirectedLight>(), {"LightDirection %d (0.000,0.000,1.000)", "EnableLight %d"}});
    cases.push_back({"point", std::make_unique<CMPointLight>(),
                     {"Coefficient0 %d 1.000", "Coefficient1 %d 0.000", "Coefficient2 %d 0.000", "EnableLight %d"}});
    cases.push_back({"spot", std::make_unique<CMSpotLight>(),
                     {"LightDirection %d (0.000,0.000,1.000)", "SpotValue %d 0.400", "SpotFactor %d 1.000",
                      "Coefficient0 %d 1.000", "Coefficient1 %d 0.000", "Coefficient2 %d 0.000", "EnableLight %d"}});
    // Runs parallel to cases by index, so a new row needs its type value at the same position.
    // Plain and directed lights send the same 0.000.
    const char* kinds[] = {"0.000", "0.000", "1.000", "2.000"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case& row = cases[i];
        SCOPED_TRACE(row.name);
        RecordingDevice device;
        device.recordWorld = false;
        CRenderState state;
        state.device = &device;
        const std::string id = std::to_string(row.light->GetLightId());
        std::vector<std::string> expected = {"LightType " + id + " " + kinds[i], "LightPosition " + id + " (0.000,0.000,0.000)",
                                             "LightValue " + id + " 16000000.000",
                                             "LightColor " + id + " (1.000,1.000,1.000) 1.000"};
        // Taken by value because replace edits the line in place.
        for (std::string line : row.tail)
            expected.push_back(line.replace(line.find("%d"), 2, id));
        row.light->Render(state);
        EXPECT_EQ(device.log, expected);
        // Stops here on an empty queue, since the next check reads its first entry.
        ASSERT_EQ(state.queue.size(), 1u) << "queued to switch on again in the queue pass";
        EXPECT_FALSE(state.queue[0].deferred);
        EXPECT_EQ(row.light->GetNodeType(), 7);
        EXPECT_FALSE(row.light->HasBounds());
    }
}

TEST(LightTest, ACloneIsALightOfTheSameKindWithItsOwnId)
{
    CMSpotLight spot;
    NodeRecord record;
    record.name = "Spot";
    // The spot factor comes before the spot value in the record, although Render sends them the
    // other way round. The checks below depend on 0.1 being the factor and 0.9 the value.
    record.tail = RecordBytes().Append(LightTail(3, 0.5f, {0.2f, 0.4f, 0.6f})).Float(0.1f).Float(0.9f).Floats({1, 2, 3}).Data();
    const RecordBytes::Bytes bytes = record.Bytes();
    CMemFileSZ mem(bytes.data(), bytes.size());
    ArchiveStreams archive(&mem, &mem);
    ASSERT_TRUE(spot.LoadInUniverse(nullptr, archive, SceneReadContext{}));

    CMNode parent;
    auto* copy = dynamic_cast<CMSpotLight*>(spot.Clone(&parent));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetParent(), &parent);
    EXPECT_NE(copy->GetLightId(), spot.GetLightId());
    EXPECT_STREQ(copy->GetName(), L"Spot-new");
    EXPECT_EQ(copy->GetScope(), 3);
    EXPECT_FLOAT_EQ(copy->GetIntensity(), 0.5f);
    EXPECT_FLOAT_EQ(copy->GetColor().z, 0.6f);
    EXPECT_FLOAT_EQ(copy->GetSpotFactor(), 0.1f);
    EXPECT_FLOAT_EQ(copy->GetSpotValue(), 0.9f);
    EXPECT_FLOAT_EQ(copy->GetCoefficients().y, 2.0f);

    // A plain light clones as a plain node.
    CMLight plain;
    // Without a parent to delete it, the clone belongs to the caller.
    std::unique_ptr<CMNode> node(plain.Clone(nullptr));
    EXPECT_EQ(node->GetClassName(), "CMNode");
}

} // namespace
