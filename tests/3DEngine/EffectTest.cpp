#include "ObjToViewEffect.h"

#include "EffectServer.h"
#include "MNode.h"
#include "RenderState.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "RecordBytes.h"
#include "SceneCreators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

constexpr float kTol = 1e-4f;

CVect3D ZAxis(const CMNode& node)
{
    CVect4D q;
    node.GetRotation(q);
    return QuatZAxis(q);
}

// A node at position under a parent frame at the origin, with a loaded billboard effect.
struct Billboard {
    CMNode node;
    CObjToViewEffect* effect = nullptr;

    Billboard(CVect3D position, uint8_t smoothing, float factor, uint8_t keepPitch)
    {
        node.SetPosition(position);
        effect = static_cast<CObjToViewEffect*>(node.AddEffect(L"CObjToViewEffect"));
        const auto bytes = RecordBytes().String("fx").Int32(0).Raw8(smoothing).Float(factor).Raw8(keepPitch).Data();
        CMemFileSZ mem(bytes.data(), bytes.size());
        ArchiveStreams archive(&mem, &mem);
        EXPECT_TRUE(effect->Load(archive));
        EXPECT_EQ(mem.BytesLeft(), 0);
        node.AttachEffects();
    }
};

TEST(EffectServerTest, EffectsAreMadeByExactClassName)
{
    std::unique_ptr<CEffectBase> effect(CEffectServer::CreateEffect(L"CObjToViewEffect"));
    auto* billboard = dynamic_cast<CObjToViewEffect*>(effect.get());
    ASSERT_NE(billboard, nullptr);
    EXPECT_FALSE(billboard->GetSmoothing());
    EXPECT_FLOAT_EQ(billboard->GetSmoothingFactor(), 0.5f);
    EXPECT_TRUE(billboard->IsEnabled());
    EXPECT_FALSE(billboard->GetKeepPitch());
    EXPECT_EQ(billboard->GetTarget(), nullptr);
    EXPECT_EQ(g_objToViewServer.GetDisplayName(), L"Object To View");

    for (const wchar_t* name : {L"cobjtovieweffect", L"CObjToViewEffect ", L"ObjToViewEffect", L"", L"CMNode"})
        EXPECT_EQ(CEffectServer::CreateEffect(name), nullptr) << testing::PrintToString(std::wstring(name));
    EXPECT_EQ(CEffectServer::CreateEffect(nullptr), nullptr);
}

TEST(EffectTest, TheRecordFollowsTheObjectRecord)
{
    CObjToViewEffect effect;
    CMemFileSZ mem;
    ArchiveStreams archive(&mem, &mem);
    ASSERT_TRUE(effect.Save(archive));
    // Empty name and no properties, then smoothing, factor and keep pitch: 6 bytes.
    EXPECT_EQ(std::vector<unsigned char>(mem.GetData(), mem.GetData() + mem.GetSize()),
              RecordBytes().String("").Int32(0).Raw8(0).Float(0.5f).Raw8(0).Data());

    // Non-zero flag bytes read as set; a cut record fails.
    const auto bytes = RecordBytes().String("").Int32(0).Raw8(7).Float(0.1f).Raw8(9).Data();
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        CObjToViewEffect loaded;
        CMemFileSZ in(bytes.data(), cut);
        ArchiveStreams read(&in, &in);
        EXPECT_EQ(loaded.Load(read), cut == bytes.size());
        if (cut == bytes.size()) {
            EXPECT_TRUE(loaded.GetSmoothing());
            EXPECT_TRUE(loaded.GetKeepPitch());
        }
    }
}

TEST(EffectTest, TheBillboardTurnsItsNodeAwayFromTheEye)
{
    CRenderState state;
    state.eyePosition = {0, 0, -10};

    // An effect not attached yet does nothing.
    CObjToViewEffect loose;
    loose.Apply(state);

    Billboard ahead({0, 0, 10}, 0, 0.5f, 0);
    ahead.effect->Apply(state);
    const CVect3D z = ZAxis(ahead.node);
    EXPECT_NEAR(z.x, 0.0f, kTol);
    EXPECT_NEAR(z.z, 1.0f, kTol);

    Billboard aside({10, 0, -10}, 0, 0.5f, 0);
    aside.effect->Apply(state);
    const CVect3D x = ZAxis(aside.node);
    EXPECT_NEAR(x.x, 1.0f, kTol);
    EXPECT_NEAR(x.z, 0.0f, kTol);

    // The eye is taken into the parent's frame: in a parent turned half a turn about Y the
    // eye at (0, 0, -10) stands at (0, 0, 10), beyond a node at (0, 0, 5).
    state.orientation = {0, 1, 0, 0};
    Billboard turned({0, 0, 5}, 0, 0.5f, 0);
    turned.effect->Apply(state);
    EXPECT_NEAR(ZAxis(turned.node).z, -1.0f, kTol);
    // And a parent frame moved to (0, 0, -20) puts the eye at (0, 0, -10) in it again.
    state.position = {0, 0, -20};
    turned.effect->Apply(state);
    EXPECT_NEAR(ZAxis(turned.node).z, 1.0f, kTol);
    state.orientation = {0, 0, 0, 1};
    state.position = {0, 0, 0};

    // The eye on the node: no direction, the identity.
    Billboard onEye({0, 0, -10}, 0, 0.5f, 0);
    onEye.node.RotateY(1.0f);
    onEye.effect->Apply(state);
    CVect4D q;
    onEye.node.GetRotation(q);
    EXPECT_NEAR(q.w, 1.0f, kTol);
}

TEST(EffectTest, SmoothingTurnsAFractionOfTheWayEachFrame)
{
    CRenderState state;
    state.eyePosition = {0, 0, 0};

    // Factor 0.5: a quarter turn to make becomes an eighth, then three sixteenths.
    Billboard half({10, 0, 0}, 1, 0.5f, 0);
    half.effect->Apply(state);
    const CVect3D once = ZAxis(half.node);
    EXPECT_NEAR(std::atan2(once.x, once.z), 0.7853982f, 1e-3f);
    half.effect->Apply(state);
    const CVect3D twice = ZAxis(half.node);
    EXPECT_NEAR(std::atan2(twice.x, twice.z), 0.7853982f * 1.5f, 1e-3f);

    // Below the slerp threshold the node never turns.
    Billboard frozen({10, 0, 0}, 1, 0.0001f, 0);
    for (int frame = 0; frame < 5; ++frame)
        frozen.effect->Apply(state);
    EXPECT_EQ(ZAxis(frozen.node).x, 0.0f);

    // Keep pitch: the vertical part of the direction is the node's own.
    Billboard level({0, 10, 10}, 0, 0.5f, 1);
    level.effect->Apply(state);
    const CVect3D z = ZAxis(level.node);
    EXPECT_NEAR(z.y, 0.0f, kTol) << "the node kept its level +Z";
    EXPECT_GT(z.z, 0.9f);
}

TEST(EffectTest, ReleasingAnEffectTakesItOutOfItsNode)
{
    CMNode node;
    CEffectBase* kept = node.AddEffect(L"CObjToViewEffect");
    CEffectBase* released = node.AddEffect(L"CObjToViewEffect");
    EXPECT_EQ(node.AddEffect(L"CNoSuchEffect"), nullptr);
    node.AttachEffects();
    ASSERT_EQ(node.GetEffects().size(), 2u);
    released->Release();
    ASSERT_EQ(node.GetEffects().size(), 1u);
    EXPECT_EQ(node.GetEffects()[0], kept);

    // An effect taken out of its node forgets it, so it outlives the node safely.
    node.RemoveEffect(kept);
    EXPECT_EQ(kept->GetTarget(), nullptr);
    EXPECT_TRUE(node.GetEffects().empty());
    kept->Release();
}

} // namespace
