#include "RenderState.h"

#include "MGeometry.h"
#include "MLight.h"

#include "RecordingDevice.h"
#include "SceneFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

CMatrix4 Rows(std::initializer_list<float> values)
{
    CMatrix4 m;
    int i = 0;
    for (float v : values)
        m.m[i++] = v;
    return m;
}

TEST(MatrixConventionTest, ProductReadsTheSameInBothConventions)
{
    // Row-major with row vectors: a point goes through a first, then b.
    const CMatrix4 a = Rows({1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1});
    const CMatrix4 b = Rows({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1});
    CMatrix4 out;
    MultiplyMatrix4(out, a, b);
    // Worked by hand: row i of a times b.
    const CMatrix4 expected = Rows({-2, 1, 0, 0, -1, 0, 0, 0, 0, 0, 2, 0, -4, 3, 10, 1});
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(out.m[i], expected.m[i]) << "element " << i;

    // Read column-major, the same floats are B x A: column n of the result is B applied to
    // column n of A.
    for (int n = 0; n < 4; ++n) {
        for (int i = 0; i < 4; ++i) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += b.m[4 * k + i] * a.m[4 * n + k];
            EXPECT_FLOAT_EQ(out.m[4 * n + i], sum);
        }
    }

    // The output may be one of the inputs.
    CMatrix4 alias = a;
    MultiplyMatrix4(alias, alias, b);
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(alias.m[i], expected.m[i]);
}

struct BoxCase {
    const char* name;
    CVect3D min, max;
    bool visible;
};

// Camera at the origin looking along +Z, 90 degrees wide, planes at 1 and 100.
const BoxCase kBoxCases[] = {
    {"inside", {-1, -1, 10}, {1, 1, 12}, true},
    {"straddles the left plane", {-20, -1, 10}, {-9, 1, 12}, true},
    {"straddles the near plane", {-1, -1, 0}, {1, 1, 2}, true},
    {"straddles the far plane", {-1, -1, 90}, {1, 1, 110}, true},
    {"surrounds the camera", {-5, -5, -5}, {5, 5, 5}, true},
    // The box of a node that holds only lights: min above max, the same eight corners.
    {"inverted box of a lights-only node", {1e8f, 1e8f, 1e8f}, {-1e8f, -1e8f, -1e8f}, true},
    {"inverted box inside", {1, 1, 12}, {-1, -1, 10}, true},
    {"just across the left plane", {-20, -1, 10}, {-12.5f, 1, 12}, false},
    {"left of the view", {-30, -1, 10}, {-13, 1, 12}, false},
    {"right of the view", {13, -1, 10}, {30, 1, 12}, false},
    {"past -Y", {-1, -30, 10}, {1, -13, 12}, false},
    {"past +Y", {-1, 13, 10}, {1, 30, 12}, false},
    {"behind the camera", {-1, -1, -12}, {1, 1, -10}, false},
    {"beyond the far plane", {-1, -1, 101}, {1, 1, 120}, false},
    // Outside the left and the bottom planes together only at its corner region, yet each
    // plane alone has corners inside: a box test keeps it.
    {"outside only across two planes", {-14, -14, 10}, {-9.5f, -9.5f, 10.5f}, true},
};

TEST(FrustumTest, BoxesAgainstTheViewOfACamera)
{
    RecordingDevice device;
    LookDownZ(device);
    CRenderState state;
    state.device = &device;
    device.SetWorldTransform({0, 0, 0}, {0, 0, 0, 1}, 1.0f);
    state.UpdateFrustum();
    for (const BoxCase& row : kBoxCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(state.IsBoxVisible(row.min, row.max), row.visible);
    }

    // The planes in the order left, right, bottom, top, near, far: a point just inside each
    // plane is on its inner side and the same point moved out is not. The view's y axis is
    // the world's -Y (the camera's second axis), so the bottom plane bounds +Y.
    struct PlanePoint {
        int plane;
        CVect3D inside, outside;
    };
    const PlanePoint points[] = {
        {CRenderState::kLeft, {-9.9f, 0, 10}, {-10.1f, 0, 10}},
        {CRenderState::kRight, {9.9f, 0, 10}, {10.1f, 0, 10}},
        {CRenderState::kBottom, {0, 9.9f, 10}, {0, 10.1f, 10}},
        {CRenderState::kTop, {0, -9.9f, 10}, {0, -10.1f, 10}},
        {CRenderState::kNear, {0, 0, 1.1f}, {0, 0, 0.9f}},
        {CRenderState::kFar, {0, 0, 99.0f}, {0, 0, 101.0f}},
    };
    for (const PlanePoint& p : points) {
        SCOPED_TRACE(p.plane);
        const float* e = state.planes[p.plane];
        EXPECT_GT(e[0] * p.inside.x + e[1] * p.inside.y + e[2] * p.inside.z + e[3], 0.0f);
        EXPECT_LT(e[0] * p.outside.x + e[1] * p.outside.y + e[2] * p.outside.z + e[3], 0.0f);
    }
}

TEST(FrustumTest, BoxesAreTestedInTheFrameOfTheWorldMatrix)
{
    RecordingDevice device;
    LookDownZ(device);
    CRenderState state;
    state.device = &device;
    const CVect3D min{-1, -1, -1}, max{1, 1, 1};

    // A unit box in a frame moved 10 ahead is in view; moved 10 back it is behind the camera.
    device.SetWorldTransform({0, 0, 10}, {0, 0, 0, 1}, 1.0f);
    state.UpdateFrustum();
    EXPECT_TRUE(state.IsBoxVisible(min, max));
    device.SetWorldTransform({0, 0, -10}, {0, 0, 0, 1}, 1.0f);
    state.UpdateFrustum();
    EXPECT_FALSE(state.IsBoxVisible(min, max));

    // A frame turned half a turn about Y looks back: the box 10 along its +Z lies behind.
    device.SetWorldTransform({0, 0, 0}, {0, 1, 0, 0}, 1.0f);
    state.UpdateFrustum();
    EXPECT_FALSE(state.IsBoxVisible({-1, -1, 9}, {1, 1, 11}));
    EXPECT_TRUE(state.IsBoxVisible({-1, -1, -11}, {1, 1, -9}));

    // The camera moving after the planes were made for it is seen at the next update.
    device.SetWorldTransform({0, 0, 0}, {0, 0, 0, 1}, 1.0f);
    device.SetLookAt({0, 0, 50}, {0, 0, 0, 1});
    state.UpdateFrustum();
    EXPECT_FALSE(state.IsBoxVisible({-1, -1, 9}, {1, 1, 11}));
    EXPECT_TRUE(state.IsBoxVisible({-1, -1, 60}, {1, 1, 62}));
}

TEST(DrawQueueTest, AQueueWithoutGeometryIsDroppedUndrawn)
{
    RecordingDevice device;
    CRenderState state;
    state.device = &device;
    CMLight light;
    state.Enqueue(&light, false);
    state.Enqueue(&light, true);
    EXPECT_FALSE(state.queueHasGeometry);
    state.DrawQueue();
    EXPECT_TRUE(device.log.empty());
    EXPECT_TRUE(state.queue.empty());
}

TEST(DrawQueueTest, EntriesAreDrawnWithTheTransformTheyWereQueuedWith)
{
    RecordingDevice device;
    CRenderState state;
    state.device = &device;
    CMGeometry first;
    first.SetGeometry(std::make_shared<FakeGeometry>("first"));
    CMGeometry second;
    second.SetGeometry(std::make_shared<FakeGeometry>("second"));

    state.position = {1, 2, 3};
    state.Enqueue(&first, false);
    state.position = {4, 5, 6};
    state.orientation = {0, 1, 0, 0};
    state.Enqueue(&second, false);
    EXPECT_TRUE(state.queueHasGeometry);
    state.position = {100, 100, 100};
    state.orientation = {0, 0, 0, 1};

    device.recordWorld = true;
    state.DrawQueue();
    const std::vector<std::string> expected = {
        "World (1.000,2.000,3.000) scale 1.000", "Camera (-1.000,-2.000,-3.000)", "Draw first transparent",
        "World (4.000,5.000,6.000) scale 1.000", "Camera (4.000,-5.000,6.000)", "Draw second transparent",
    };
    EXPECT_EQ(device.log, expected);
    EXPECT_TRUE(state.queue.empty());
    EXPECT_FALSE(state.transparentPass);
    // The pass leaves the state's own transform as it found it.
    EXPECT_EQ(state.position.x, 100.0f);
}

} // namespace
