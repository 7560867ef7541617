/*
 * Tests a CMViewpoint on its own, without a universe or a window: how it holds its position and
 * rotation, converts points between its own frame and the world, turns about its own axes, and
 * reads and writes its record. Rotations are quaternions in the order x, y, z, w. Some turns are
 * checked by undoing them, others against directions worked out by hand, because going there and
 * back cannot reveal a turn in the wrong sense.
 */
#include "MViewpoint.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "RecordBytes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float kTol = 1e-5f;

void ExpectNear(const CVect3D& expected, const CVect3D& actual)
{
    EXPECT_NEAR(expected.x, actual.x, kTol);
    EXPECT_NEAR(expected.y, actual.y, kTol);
    EXPECT_NEAR(expected.z, actual.z, kTol);
}

void ExpectSameRotation(const CVect4D& expected, const CVect4D& actual)
{
    // q and -q describe the same rotation, so the dot product of two equal unit quaternions may be
    // 1 or -1. Comparing the components would reject the second case.
    const float dot = expected.x * actual.x + expected.y * actual.y + expected.z * actual.z + expected.w * actual.w;
    EXPECT_NEAR(std::fabs(dot), 1.0f, kTol);
}

TEST(ViewpointTest, LocalAndWorldFramesAreOne)
{
    CMViewpoint view;
    view.SetWorldPosition({1, 2, 3});
    // A quaternion holds half the angle, so this is a turn of 0.7 radians about Y.
    const CVect4D turn{0, std::sin(0.35f), 0, std::cos(0.35f)};
    view.SetWorldRotation(turn);
    CVect3D position;
    CVect4D rotation;
    view.GetWorldPosition(position);
    view.GetWorldRotation(rotation);
    ExpectNear({1, 2, 3}, position);
    ExpectSameRotation(turn, rotation);

    CVect3D world, back;
    view.LocalToWorldPoint({0, 0, 5}, world);
    view.WorldToLocalPoint(world, back);
    ExpectNear({0, 0, 5}, back);
    // Moving along its own +Z is moving along where it looks.
    view.MoveLocal({0, 0, 5});
    view.GetPosition(position);
    ExpectNear(world, position);
}

TEST(ViewpointTest, DirectionAndAxisTurns)
{
    CMViewpoint view;
    view.SetDirection({1, 0, 0});
    CVect4D q;
    view.GetRotation(q);
    ExpectNear({1, 0, 0}, QuatZAxis(q));
    // A zero vector points nowhere: the view goes back to no rotation instead of keeping the turn
    // to +X.
    view.SetDirection({0, 0, 0});
    view.GetRotation(q);
    ExpectSameRotation({0, 0, 0, 1}, q);

    // 0.01 + 0.04 + 0.09 is 0.14, so this w gives the quaternion unit length.
    const CVect4D start{0.1f, 0.2f, 0.3f, std::sqrt(1.0f - 0.14f)};
    for (int16_t axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        view.SetRotation(start);
        view.RotateAboutAxis(axis, 0.7f);
        view.GetRotation(q);
        // Without this check a RotateAboutAxis that did nothing would pass the test below. A turn
        // of 0.7 gives a dot product of cos(0.35), about 0.94.
        EXPECT_LT(std::fabs(q.x * start.x + q.y * start.y + q.z * start.z + q.w * start.w), 0.999f) << "it turned";
        view.RotateAboutAxis(axis, -0.7f);
        view.GetRotation(q);
        ExpectSameRotation(start, q);
    }
    view.SetRotation(start);
    // Axes outside 0 to 2 are ignored and leave the rotation as it was.
    view.RotateAboutAxis(3, 0.7f);
    view.RotateAboutAxis(-1, 0.7f);
    view.GetRotation(q);
    ExpectSameRotation(start, q);
}

TEST(ViewpointTest, AxisTurnsGoTheWayWorkedByHand)
{
    // This is both the sine and the cosine of 45 degrees, the half angle of a quarter turn. The
    // start {0, -h, 0, h} below equals a positive quarter turn about Y, so a positive angle goes
    // with a negative quaternion component.
    const float h = std::sqrt(0.5f);
    const float quarter = 1.5707963f;
    struct Row {
        const char* name;
        CVect4D start;
        int16_t axis;
        float radians;
        CVect3D local;
        CVect3D world;
    };
    const Row rows[] = {
        {"a quarter about Y takes the view from +Z to +X", {0, 0, 0, 1}, 1, quarter, {0, 0, 1}, {1, 0, 0}},
        {"back the other way, to -X", {0, 0, 0, 1}, 1, -quarter, {0, 0, 1}, {-1, 0, 0}},
        {"and +X to -Z", {0, 0, 0, 1}, 1, quarter, {1, 0, 0}, {0, 0, -1}},
        {"a quarter about X takes +Z down to -Y", {0, 0, 0, 1}, 0, quarter, {0, 0, 1}, {0, -1, 0}},
        {"a quarter about Z takes +X up to +Y", {0, 0, 0, 1}, 2, quarter, {1, 0, 0}, {0, 1, 0}},
        // Already looking along +X: the turn is about the view's own X axis, so it looks down.
        {"about its own axis after a turn", {0, -h, 0, h}, 0, quarter, {0, 0, 1}, {0, -1, 0}},
        {"its own X axis stays put", {0, -h, 0, h}, 0, quarter, {1, 0, 0}, {0, 0, -1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMViewpoint view;
        view.SetPosition({0, 0, 0});
        view.SetRotation(row.start);
        view.RotateAboutAxis(row.axis, row.radians);
        CVect3D world;
        view.LocalToWorldPoint(row.local, world);
        ExpectNear(row.world, world);
    }
}

TEST(ViewpointTest, TheRecordIsReadWholeAlsoWhenDiscarded)
{
    const auto record = RecordBytes().String("Cam").Int32(0).Floats({1, 2, 3}).Floats({0, 0.6f, 0, 0.8f}).Data();
    for (bool discard : {false, true}) {
        SCOPED_TRACE(discard);
        CMViewpoint view;
        view.SetPosition({9, 9, 9});
        CMemFileSZ mem(record.data(), record.size());
        ArchiveStreams archive(&mem, &mem);
        ASSERT_TRUE(view.LoadView(archive, discard));
        // A discarded record is still read to its end, so that whatever follows it in the stream
        // starts at the right place. The name is taken over in both cases; the position is not.
        EXPECT_EQ(mem.BytesLeft(), 0);
        EXPECT_STREQ(view.GetName(), L"Cam");
        CVect3D position;
        view.GetPosition(position);
        ExpectNear(discard ? CVect3D{9, 9, 9} : CVect3D{1, 2, 3}, position);
        if (!discard) {
            CMemFileSZ out;
            ArchiveStreams save(&out, &out);
            ASSERT_TRUE(view.Save(save));
            EXPECT_EQ(std::vector<unsigned char>(out.GetData(), out.GetData() + out.GetSize()), record);
        }
    }
    // Cut short: refused, and the camera stays.
    CMViewpoint view;
    // Only the last byte of the rotation is missing. The position could be read in full by then,
    // but it must not be applied on its own.
    CMemFileSZ mem(record.data(), record.size() - 1);
    ArchiveStreams archive(&mem, &mem);
    EXPECT_FALSE(view.LoadView(archive, false));
    CVect3D position;
    view.GetPosition(position);
    ExpectNear({0, 0, 0}, position);
}

} // namespace
