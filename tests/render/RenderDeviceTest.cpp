// The device's matrix helpers and colour packing, and a GL device that has no window, no
// context and so no GL function table.
#include "RenderDevice_Ogl.h"

#include "QzGL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace {

// Absolute tolerance, fit for values near one. Tests whose results are larger or pass through more
// roundings give ExpectNear 1e-4f instead.
constexpr float kTol = 1e-5f;
// Defined ahead of the case tables because they read it while being initialised, and
// namespace-scope variables in one file are initialised in order of definition.
const float kHalfRoot2 = std::sqrt(0.5f);

CVect4D Normalised(CVect4D q)
{
    // The root is taken here because QuatNorm2 gives the squared length. A zero quaternion has no
    // direction to keep and would divide by zero.
    const float n = std::sqrt(QuatNorm2(q));
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// Row vector (v, 1) times m, divided by w.
CVect3D TransformPoint(const CMatrix4& m, const CVect3D& v)
{
    // Elements are indexed as row * 4 + column, so the translation sits in 12 to 14. For an affine
    // matrix w is 1 and the division changes nothing; for the projection w is the depth, so a
    // point at depth 0 must not be passed in.
    const float* e = m.m;
    const float x = v.x * e[0] + v.y * e[4] + v.z * e[8] + e[12];
    const float y = v.x * e[1] + v.y * e[5] + v.z * e[9] + e[13];
    const float z = v.x * e[2] + v.y * e[6] + v.z * e[10] + e[14];
    const float w = v.x * e[3] + v.y * e[7] + v.z * e[11] + e[15];
    return {x / w, y / w, z / w};
}

CVect3D Add(const CVect3D& a, const CVect3D& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

void ExpectNear(const CVect3D& expected, const CVect3D& actual, float tol = kTol)
{
    // EXPECT_NEAR doesn't stop the test, so one failure still reports all three components.
    // Failures point at these lines, which is why the table loops add a SCOPED_TRACE naming the
    // case.
    EXPECT_NEAR(expected.x, actual.x, tol);
    EXPECT_NEAR(expected.y, actual.y, tol);
    EXPECT_NEAR(expected.z, actual.z, tol);
}

// --- SetLookAt ---------------------------------------------------------------------------

struct LookAtCase {
    const char* name;
    CVect3D position;
    CVect4D orientation;
    // The camera's right, down-the-screen and forward axes in world space.
    CVect3D right, up, forward;
};

// Quaternions are stored x, y, z, w, so {0, 0, 0, 1} is no rotation. The three axes are (1, 0, 0),
// (0, -1, 0) and (0, 0, 1) after the rotation: the quarter turn about X takes forward from +Z to
// +Y, so from (0, 0, -10) the point (0, 1, -10) must land on (0, 0, 1).
const LookAtCase kLookAtCases[] = {
    {"identity", {1, 2, 3}, {0, 0, 0, 1}, {1, 0, 0}, {0, -1, 0}, {0, 0, 1}},
    {"quarter turn about Z", {-4, 0.5f, 2}, {0, 0, kHalfRoot2, kHalfRoot2}, {0, -1, 0}, {-1, 0, 0}, {0, 0, 1}},
    {"quarter turn about X", {0, 0, -10}, {kHalfRoot2, 0, 0, kHalfRoot2}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
};

TEST(RenderDeviceLookAt, MapsTheCameraFrameOntoTheViewAxes)
{
    CRenderDevice_Ogl device;
    for (const LookAtCase& c : kLookAtCases) {
        SCOPED_TRACE(c.name);
        device.SetLookAt(c.position, c.orientation);
        const CMatrix4& view = *device.GetViewMatrix();
        // The camera position and one step along each axis are four independent points, enough to
        // fix an affine matrix completely.
        ExpectNear({0, 0, 0}, TransformPoint(view, c.position));
        ExpectNear({1, 0, 0}, TransformPoint(view, Add(c.position, c.right)));
        ExpectNear({0, 1, 0}, TransformPoint(view, Add(c.position, c.up)));
        ExpectNear({0, 0, 1}, TransformPoint(view, Add(c.position, c.forward)));
        // TransformPoint divides by w, so a matrix multiplied throughout by 2 would pass the point
        // checks. Pinning the last column to 0, 0, 0, 1 rules that out.
        EXPECT_EQ(0.0f, view.m[3]);
        EXPECT_EQ(0.0f, view.m[7]);
        EXPECT_EQ(0.0f, view.m[11]);
        EXPECT_EQ(1.0f, view.m[15]);
    }
}

TEST(RenderDeviceLookAt, IdentityGivesTheExactMatrixAndTheGetterKeepsItsAddress)
{
    CRenderDevice_Ogl device;
    // Taken before SetLookAt so that the last check proves the matrix is rewritten in place, and a
    // pointer held by a caller sees the new values.
    const CMatrix4* before = device.GetViewMatrix();
    device.SetLookAt({1, 2, 3}, {0, 0, 0, 1});
    // Y is negated, so the translation's y is +2 where x and z are -1 and -3: position (1, 2, 3)
    // gives y = 2 * -1 + 2 = 0.
    const float expected[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, -1, 2, -3, 1};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(expected[i], device.GetViewMatrix()->m[i]) << "element " << i;
    EXPECT_EQ(before, device.GetViewMatrix());
}

// --- SetWorldTransform -------------------------------------------------------------------

struct WorldCase {
    const char* name;
    CVect3D position;
    CVect4D orientation;
    float scale;
    CVect3D point;
    CVect3D expected;
};

// Scale applies to the rotated point, before the position is added. In the scaled turn about X,
// (0, 1, 0) rotates to (0, 0, -1), grows to (0, 0, -3) and moves to (0, 0, -4).
const WorldCase kWorldCases[] = {
    {"scale and move", {1, 2, 3}, {0, 0, 0, 1}, 2.0f, {1, 1, 1}, {3, 4, 5}},
    {"quarter turn about Z", {0, 0, 0}, {0, 0, kHalfRoot2, kHalfRoot2}, 1.0f, {1, 0, 0}, {0, -1, 0}},
    {"quarter turn about X, scaled", {0, 0, -1}, {kHalfRoot2, 0, 0, kHalfRoot2}, 3.0f, {0, 1, 0}, {0, 0, -4}},
    {"no scale collapses the rotation", {5, 6, 7}, {0, 0, kHalfRoot2, kHalfRoot2}, 0.0f, {9, 9, 9}, {5, 6, 7}},
};

TEST(RenderDeviceWorldTransform, PlacesPointsByRotationScaleAndPosition)
{
    CRenderDevice_Ogl device;
    for (const WorldCase& c : kWorldCases) {
        SCOPED_TRACE(c.name);
        device.SetWorldTransform(c.position, c.orientation, c.scale);
        ExpectNear(c.expected, TransformPoint(*device.GetWorldMatrix(), c.point));
    }
}

TEST(RenderDeviceWorldTransform, RotatesAsQuatRotateDoes)
{
    CRenderDevice_Ogl device;
    // All four components are non-zero, so a wrong sign or a transposed rotation shows up that a
    // turn about one axis could miss. The raw values have squared length 1.02, hence the
    // normalising.
    const CVect4D q = Normalised({0.3f, -0.5f, 0.2f, 0.8f});
    const CVect3D position{-1.5f, 0.25f, 4.0f};
    const float scale = 1.75f;
    device.SetWorldTransform(position, q, scale);
    for (const CVect3D& v : {CVect3D{1, 0, 0}, CVect3D{0, 1, 0}, CVect3D{0, 0, 1}, CVect3D{-2, 3, 0.5f}}) {
        CVect3D expected = QuatRotate(q, v);
        // Scales expected in place, after the rotation and before the position is added, the order
        // the matrix has to reproduce.
        Vect3Scale(expected, scale);
        ExpectNear(Add(expected, position), TransformPoint(*device.GetWorldMatrix(), v), 1e-4f);
    }
}

// --- SetPerspective ----------------------------------------------------------------------

TEST(RenderDevicePerspective, MapsTheFrustumOntoTheUnitCube)
{
    CRenderDevice_Ogl device;
    const float nearZ = 0.5f;
    const float farZ = 100.0f;
    const float angle = 0.4f;
    const float aspect = 0.75f;
    device.SetPerspective(nearZ, farZ, angle, aspect);
    EXPECT_EQ(nearZ, device.GetNearPlane());

    const CMatrix4& p = *device.GetProjectionMatrix();
    // The angle is measured from the view axis to the side, so the half width at depth z is t * z,
    // and aspect is height over width. Depth isn't linear: at z = 7 the expected value is 100.5 /
    // 99.5 - 100 / 99.5 / 7, about 0.866.
    const float t = std::tan(angle);
    EXPECT_NEAR(-1.0f, TransformPoint(p, {0, 0, nearZ}).z, kTol);
    EXPECT_NEAR(1.0f, TransformPoint(p, {0, 0, farZ}).z, kTol);
    // The frustum's corner at any depth lands on the corner of the cube.
    for (float z : {nearZ, 7.0f, farZ})
        ExpectNear({1, 1, (nearZ + farZ) / (farZ - nearZ) - 2 * nearZ * farZ / (farZ - nearZ) / z},
                   TransformPoint(p, {t * z, t * aspect * z, z}), 1e-4f);
    // w is the depth; no other element is set.
    EXPECT_EQ(1.0f, p.m[11]);
    // Elements 0, 5, 10 and 14 are left out because they hold the scales and the depth terms,
    // which the point checks cover.
    for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 12, 13, 15})
        EXPECT_EQ(0.0f, p.m[i]) << "element " << i;
}

// --- PackColor ---------------------------------------------------------------------------

struct PackCase {
    CVect3D colour;
    int expected;
};

// Element 0 goes to bits 16 to 23, element 2 to bits 8 to 15 and element 1 to the low byte, so (0,
// 1, 0) packs to 0x0000FF. A NaN element packs as 0.
const PackCase kPackCases[] = {
    // Element 0 clamped high, element 2 rounds 127.5 to 128, element 1 clamped low.
    {{1.2f, -0.1f, 0.5f}, 0xFF8000},
    {{1, 0, 0}, 0xFF0000},
    {{0, 1, 0}, 0x0000FF},
    {{0, 0, 1}, 0x00FF00},
    {{0.2f, 0.4f, 0.6f}, (51 << 16) | (153 << 8) | 102},
    // 2.5 rounds to the even 2, not up to 3.
    {{2.5f / 255.0f, 0, 0}, 0x020000},
    {{std::numeric_limits<float>::quiet_NaN(), 0, 1}, 0x00FF00},
};

TEST(RenderDevicePackColor, PacksRoundedClampedElements)
{
    for (const PackCase& c : kPackCases) {
        SCOPED_TRACE(testing::Message() << c.colour.x << ", " << c.colour.y << ", " << c.colour.z);
        EXPECT_EQ(c.expected, PackColor(c.colour));
    }
}

// --- A device without a context ----------------------------------------------------------

TEST(RenderDeviceOglWithoutContext, DoesNoGlWork)
{
    CRenderDevice_Ogl device;
    EXPECT_EQ(nullptr, device.GetFunctionTable());
    EXPECT_FALSE(device.SetSize(64, 64, nullptr));
    // These three return nothing to check; the test is that they come back without calling through
    // the null function table.
    device.BeginFrame();
    device.Clear(false, 0x123456);
    device.EndFrame();
    EXPECT_FALSE(device.CreateOffscreenTarget(true, 32, 16));
    EXPECT_FALSE(device.IsOffscreen());
    EXPECT_TRUE(device.ReadPixels().empty());
    EXPECT_TRUE(device.ReadDepth().empty());
    EXPECT_EQ(0, device.GetMaxRenderbufferSize());
    EXPECT_EQ(nullptr, device.GetContext());
    EXPECT_FALSE(device.MakeCurrent());
    // The failed MakeCurrent must not leave a context bound on this thread.
    EXPECT_EQ(nullptr, qz::gl::GetCurrentContext());
    EXPECT_FLOAT_EQ(1.0f, device.GetDpiScale());
}

TEST(RenderDeviceOglWithoutContext, ViewportFollowsTheStoredSize)
{
    CRenderDevice_Ogl device;
    // Seeded with -1 so that the zeros below must have been written by GetViewport.
    int rect[4] = {-1, -1, -1, -1};
    device.GetViewport(rect);
    EXPECT_EQ(0, rect[0]);
    EXPECT_EQ(0, rect[1]);
    EXPECT_EQ(0, rect[2]);
    EXPECT_EQ(0, rect[3]);

    // Without a window SetSize fails, but the size is taken first.
    EXPECT_FALSE(device.Resize(640, 480));
    device.GetViewport(rect);
    EXPECT_EQ(0, rect[0]);
    EXPECT_EQ(0, rect[1]);
    EXPECT_EQ(640, rect[2]);
    EXPECT_EQ(480, rect[3]);
}

TEST(RenderDeviceOglWithoutContext, ResizeOffTheMainThreadChangesNothing)
{
    CRenderDevice_Ogl device;
    // Returns false for want of a window but still stores 10 x 10, the size the worker's call must
    // leave alone.
    device.Resize(10, 10);
    // Starts as true so that the false below can only come from the worker's call. The join makes
    // reading it here free of a data race.
    bool result = true;
    std::thread worker([&] { result = device.Resize(20, 30); });
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(10, device.GetWidth());
    EXPECT_EQ(10, device.GetHeight());
}

TEST(RenderDeviceOglWithoutContext, ResizeComparesBeforeZeroBecomesOne)
{
    struct Step {
        int width, height;
        bool expected; // false: it went on to SetSize, which has no window
        int widthAfter, heightAfter;
    };
    // The steps share one device and depend on their order, each starting from the size the
    // previous one stored. The first differs from the initial 0 x 0. In the third, clamping before
    // comparing would turn 0 x 0 into the stored 1 x 1 and return true.
    const Step steps[] = {
        {1, 1, false, 1, 1},
        {1, 1, true, 1, 1}, // same size: nothing to do
        {0, 0, false, 1, 1}, // 0 x 0 is not 1 x 1, so SetSize(1, 1) again
        {0, 5, false, 1, 5},
        {1, 5, true, 1, 5},
    };
    CRenderDevice_Ogl device;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
        EXPECT_EQ(s.expected, device.Resize(s.width, s.height));
        EXPECT_EQ(s.widthAfter, device.GetWidth());
        EXPECT_EQ(s.heightAfter, device.GetHeight());
    }
}

} // namespace
