/*
 * Checks the vector, matrix and quaternion functions of VectMath.h against hand-worked numbers and
 * against one another. Small helpers build inputs and compare results component by component
 * within an absolute tolerance. Larger tests loop over a table of rows, with a trace message that
 * tells which row failed. The sign conventions matter most here: QuatRotate turns by the
 * conjugate, and QuatFromEuler builds its quaternions from negated half angles, so the two
 * together give an ordinary right-handed turn. The tests share constants and helpers but no
 * changing state, so their order does not matter.
 */
#include "VectMath.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float kPi = 3.14159265358979f;
// Absolute, not relative: near 1.0 it allows about eight float steps, but near 10 only about one.
// Checks that pass through several trigonometric steps therefore hand in 1e-5 instead.
constexpr float kTol = 1e-6f;

CMatrix3 Identity3()
{
    return CMatrix3{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
}

// Rotation by angle about Z, in the convention QuatRotate applies.
CVect4D AboutZ(float angle)
{
    // A quaternion holds half the angle, so a quarter turn gives (0, 0, 0.7071, 0.7071).
    return {0.0f, 0.0f, std::sin(angle / 2), std::cos(angle / 2)};
}

// A tolerance of 0 demands equal values. The non-fatal EXPECT form lets one failure report all the
// components that are off.
void ExpectVect3Near(const CVect3D& expected, const CVect3D& actual, float tol = kTol)
{
    EXPECT_NEAR(expected.x, actual.x, tol);
    EXPECT_NEAR(expected.y, actual.y, tol);
    EXPECT_NEAR(expected.z, actual.z, tol);
}

// Compares components, not rotations: q and -q turn a vector alike but fail here, so the tests
// also pin the sign that a function returns.
void ExpectQuatNear(const CVect4D& expected, const CVect4D& actual, float tol = kTol)
{
    EXPECT_NEAR(expected.x, actual.x, tol);
    EXPECT_NEAR(expected.y, actual.y, tol);
    EXPECT_NEAR(expected.z, actual.z, tol);
    EXPECT_NEAR(expected.w, actual.w, tol);
}

TEST(VectMathTest, ValueTypesDefaultToZero)
{
    // A const object without an initialiser compiles only if its type initialises its own members,
    // so these declarations are already part of the check.
    const CVect2D v2;
    const CVect3D v3;
    const CVect4D v4;
    const CMatrix3 m;
    EXPECT_TRUE(v2.x == 0.0f && v2.y == 0.0f);
    EXPECT_TRUE(v3.x == 0.0f && v3.y == 0.0f && v3.z == 0.0f);
    EXPECT_TRUE(v4.x == 0.0f && v4.y == 0.0f && v4.z == 0.0f && v4.w == 0.0f);
    for (float e : m.m)
        EXPECT_EQ(0.0f, e);
}

TEST(VectMathTest, Vect3InPlaceOperations)
{
    CVect3D v;
    Vect3Set(v, 3.0f, -4.0f, 12.0f);
    // 9 + 16 + 144 = 169, whose root is exactly 13.
    EXPECT_FLOAT_EQ(169.0f, Vect3Length2(v));
    EXPECT_FLOAT_EQ(13.0f, Vect3Length(v));

    // Each call changes v in place and the next one starts from that result: (3, -4, 12) becomes
    // (-1.5, 2, -6), then the signs flip.
    Vect3Scale(v, -0.5f);
    ExpectVect3Near({-1.5f, 2.0f, -6.0f}, v);
    Vect3Negate(v);
    ExpectVect3Near({1.5f, -2.0f, 6.0f}, v);

    Vect3Clear(v);
    EXPECT_EQ(0.0f, Vect3Length2(v));
}

TEST(VectMathTest, Mat3MulVect3IsRowMajor)
{
    // The first row gives 1*1 + 2*2 + 3*3 = 14. Reading the same nine numbers by columns would
    // give 1*1 + 4*2 + 7*3 = 30, so a swapped layout cannot pass.
    const CMatrix3 m{{1, 2, 3, 4, 5, 6, 7, 8, 9}};
    ExpectVect3Near({14.0f, 32.0f, 50.0f}, Mat3MulVect3(m, {1.0f, 2.0f, 3.0f}));
    ExpectVect3Near({-2.0f, 0.5f, 4.0f}, Mat3MulVect3(Identity3(), {-2.0f, 0.5f, 4.0f}));
}

TEST(VectMathTest, ProjectPoint2D)
{
    struct Row {
        CMatrix3 m;
        CVect2D p;
        CVect2D expected;
    };
    // The point is extended to (x, y, 1), multiplied by the matrix and divided by the resulting w.
    // In the last row that gives (3, 8, 4), hence (0.75, 2); the other rows have w = 1 and would
    // not notice a missing division.
    const Row rows[] = {
        {Identity3(), {0.0f, 0.0f}, {0.0f, 0.0f}},
        {Identity3(), {-3.5f, 7.25f}, {-3.5f, 7.25f}},
        // Translation in the third column.
        {CMatrix3{{1, 0, 5, 0, 1, -2, 0, 0, 1}}, {1.0f, 1.0f}, {6.0f, -1.0f}},
        // w = 0 * 1 + 1 * 2 + 2 = 4.
        {CMatrix3{{2, 0, 1, 0, 3, 2, 0, 1, 2}}, {1.0f, 2.0f}, {0.75f, 2.0f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "p = (" << row.p.x << ", " << row.p.y << ")");
        const CVect2D q = ProjectPoint2D(row.m, row.p);
        EXPECT_NEAR(row.expected.x, q.x, kTol);
        EXPECT_NEAR(row.expected.y, q.y, kTol);
    }
}

TEST(VectMathTest, RotateAboutY)
{
    struct Row {
        CVect3D v;
        float angle;
        CVect3D expected;
    };
    // A positive quarter turn takes X to -Z and Z to X, while y passes through unchanged. The
    // negative angle in the last row shows that the direction follows the sign.
    const Row rows[] = {
        {{1.0f, 0.0f, 0.0f}, kPi / 2, {0.0f, 0.0f, -1.0f}},
        {{0.0f, 0.0f, 1.0f}, kPi / 2, {1.0f, 0.0f, 0.0f}},
        {{1.0f, 5.0f, 2.0f}, kPi, {-1.0f, 5.0f, -2.0f}},
        {{1.0f, -3.0f, 0.0f}, -kPi / 2, {0.0f, -3.0f, 1.0f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "angle " << row.angle);
        ExpectVect3Near(row.expected, RotateAboutY(row.v, row.angle), 1e-5f);
    }
}

TEST(VectMathTest, InvSqrtIsAccurateOverTheFloatRange)
{
    EXPECT_NEAR(1.0f, InvSqrt(1.0f), 1e-6f);
    EXPECT_NEAR(0.5f, InvSqrt(4.0f), 1e-6f);
    // Growing by a factor instead of a fixed step spreads about 440 samples evenly over the
    // exponents. As 1.37 is less than 2, no power of two in the range is skipped.
    for (float x = 1e-30f; x < 1e30f; x *= 1.37f) {
        const double exact = 1.0 / std::sqrt(static_cast<double>(x));
        // Dividing by the double result makes this a relative error, the only kind that means the
        // same at 1e-30 and 1e30. ASSERT stops at the first bad sample instead of printing
        // hundreds.
        ASSERT_NEAR(1.0, InvSqrt(x) / exact, 1e-6) << "x = " << x;
    }
}

TEST(VectMathTest, QuatIdentityAndNorm)
{
    // Starting from four non-identity values shows that QuatIdentity overwrites each component.
    // The norm is the squared one: 25 + 36 + 49 + 64 = 174.
    CVect4D q{5.0f, 6.0f, 7.0f, 8.0f};
    EXPECT_FLOAT_EQ(174.0f, QuatNorm2(q));
    QuatIdentity(q);
    ExpectQuatNear({0.0f, 0.0f, 0.0f, 1.0f}, q, 0.0f);
}

TEST(VectMathTest, QuatMultiplyIsTheHamiltonProductInOrder)
{
    const float s = std::sqrt(0.5f);
    const CVect4D x90{s, 0.0f, 0.0f, s};
    const CVect4D y90{0.0f, s, 0.0f, s};

    // QuatMultiply stores target * argument in the target. The two orders of these quarter turns
    // differ only in the sign of z, which is what tells them apart.
    CVect4D q = x90;
    QuatMultiply(q, y90);
    ExpectQuatNear({0.5f, 0.5f, 0.5f, 0.5f}, q);

    q = y90;
    QuatMultiply(q, x90);
    ExpectQuatNear({0.5f, 0.5f, -0.5f, 0.5f}, q);

    // Rotations about one axis add up; the argument may alias the target.
    q = AboutZ(kPi / 4);
    QuatMultiply(q, q);
    ExpectQuatNear(AboutZ(kPi / 2), q);
}

TEST(VectMathTest, QuatMultiplyNormalises)
{
    // The raw product has w = 2 * 3 = 6; the expected 1 shows that the result is scaled to unit
    // length even when neither input has it.
    CVect4D q{0.0f, 0.0f, 0.0f, 2.0f};
    QuatMultiply(q, CVect4D{0.0f, 0.0f, 0.0f, 3.0f});
    ExpectQuatNear({0.0f, 0.0f, 0.0f, 1.0f}, q);

    q = {1.0f, 2.0f, 3.0f, 4.0f};
    QuatMultiply(q, CVect4D{0.0f, 0.0f, 0.0f, 1.0f});
    // 1 + 4 + 9 + 16 = 30, so multiplying by the identity still divides each component by the root
    // of 30.
    const float n = std::sqrt(30.0f);
    ExpectQuatNear({1.0f / n, 2.0f / n, 3.0f / n, 4.0f / n}, q);

    // A zero product has no direction and stays zero.
    q = {};
    QuatMultiply(q, CVect4D{0.0f, 0.0f, 0.0f, 1.0f});
    ExpectQuatNear({0.0f, 0.0f, 0.0f, 0.0f}, q, 0.0f);
}

TEST(VectMathTest, QuatFromEulerSingleAxes)
{
    for (float a : {0.0f, 0.3f, -1.2f, kPi / 2, 3.0f}) {
        SCOPED_TRACE(::testing::Message() << "a = " << a);
        // The half angle is negated: for a = pi/2 the axis component is -0.7071 and w is 0.7071.
        // Changing this sign would turn Euler rotations the other way under QuatRotate.
        const float s = std::sin(-a / 2);
        const float c = std::cos(-a / 2);
        CVect4D q;
        QuatFromEuler(q, a, 0.0f, 0.0f);
        ExpectQuatNear({s, 0.0f, 0.0f, c}, q);
        QuatFromEuler(q, 0.0f, a, 0.0f);
        ExpectQuatNear({0.0f, s, 0.0f, c}, q);
        QuatFromEuler(q, 0.0f, 0.0f, a);
        ExpectQuatNear({0.0f, 0.0f, s, c}, q);
    }
}

TEST(VectMathTest, QuatFromEulerComposesZThenYThenX)
{
    const float angles[][3] = {{0.3f, -0.7f, 1.1f}, {-2.0f, 0.4f, 0.9f}, {1.5f, 1.5f, -1.5f}};
    for (const auto& a : angles) {
        SCOPED_TRACE(::testing::Message() << a[0] << ", " << a[1] << ", " << a[2]);
        CVect4D x, y, z, combined;
        QuatFromEuler(x, a[0], 0.0f, 0.0f);
        QuatFromEuler(y, 0.0f, a[1], 0.0f);
        QuatFromEuler(z, 0.0f, 0.0f, a[2]);
        QuatFromEuler(combined, a[0], a[1], a[2]);
        // Builds z * y * x by multiplying on the right. Because QuatRotate puts the conjugate on
        // the left, the leftmost factor acts on a vector first, which gives the order Z, Y, X.
        CVect4D product = z;
        QuatMultiply(product, y);
        QuatMultiply(product, x);
        ExpectQuatNear(product, combined, 1e-5f);
    }
}

TEST(VectMathTest, SafeNegAtan2)
{
    struct Row {
        float y, x, expected;
    };
    // The rows bracket the guard radius without fixing it: 2e-5 still yields an angle, 3e-6 yields
    // 0. For (0, -1) the positive zero matters, since atan2 then returns +pi and the negated
    // result is -pi.
    const Row rows[] = {
        {1.0f, 0.0f, -kPi / 2}, {0.0f, 1.0f, 0.0f},     {1.0f, 1.0f, -kPi / 4},
        {0.0f, -1.0f, -kPi},    {-1.0f, 0.0f, kPi / 2}, {2e-5f, 0.0f, -kPi / 2},
        // Inside the guard radius the angle is meaningless: 0, not -atan2.
        {3e-6f, 0.0f, 0.0f},    {-1e-6f, -1e-6f, 0.0f}, {0.0f, 0.0f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "y = " << row.y << ", x = " << row.x);
        EXPECT_NEAR(row.expected, SafeNegAtan2(row.y, row.x), 1e-6f);
    }
}

TEST(VectMathTest, QuatRotateAppliesTheConjugateFirst)
{
    // Under this convention a positive quarter turn about Z takes X to -Y and Y to X, the reverse
    // of the usual q * v * conjugate(q). A vector on the axis stays put.
    const CVect4D z90 = AboutZ(kPi / 2);
    ExpectVect3Near({0.0f, -1.0f, 0.0f}, QuatRotate(z90, {1.0f, 0.0f, 0.0f}));
    ExpectVect3Near({1.0f, 0.0f, 0.0f}, QuatRotate(z90, {0.0f, 1.0f, 0.0f}));
    ExpectVect3Near({0.0f, 0.0f, 2.0f}, QuatRotate(z90, {0.0f, 0.0f, 2.0f}));

    CVect4D identity;
    QuatIdentity(identity);
    ExpectVect3Near({1.5f, -2.0f, 3.0f}, QuatRotate(identity, {1.5f, -2.0f, 3.0f}), 0.0f);

    // The Y-only Euler quaternion turns like RotateAboutY.
    CVect4D yaw;
    // The negated half angle in QuatFromEuler and the conjugate in QuatRotate cancel, so both
    // sides turn by +0.8. Changing only one of the two conventions would break this line.
    QuatFromEuler(yaw, 0.0f, 0.8f, 0.0f);
    ExpectVect3Near(RotateAboutY({1.0f, 2.0f, 3.0f}, 0.8f), QuatRotate(yaw, {1.0f, 2.0f, 3.0f}),
                    1e-5f);
}

TEST(VectMathTest, QuatZAxisMatchesQuatRotate)
{
    CVect4D q;
    QuatIdentity(q);
    ExpectVect3Near({0.0f, 0.0f, 1.0f}, QuatZAxis(q), 0.0f);

    const float angles[][3] = {{0.3f, -0.7f, 1.1f}, {-2.0f, 0.4f, 0.9f}, {kPi / 2, 0.0f, 0.0f}};
    for (const auto& a : angles) {
        SCOPED_TRACE(::testing::Message() << a[0] << ", " << a[1] << ", " << a[2]);
        QuatFromEuler(q, a[0], a[1], a[2]);
        // QuatZAxis has to stay equal to rotating (0, 0, 1) by QuatRotate, so a change of
        // convention in one must be made in the other.
        ExpectVect3Near(QuatRotate(q, {0.0f, 0.0f, 1.0f}), QuatZAxis(q), 1e-5f);
    }
}

TEST(VectMathTest, QuatFromDirectionDegenerateInputsGiveIdentity)
{
    // A direction along +Z needs no turn whatever its length, and a zero or tiny one has no usable
    // direction. Both kinds give the identity rather than a division by almost nothing.
    const CVect3D inputs[] = {{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 7.0f}, {0.0f, 0.0f, 0.0f},
                              // Squared length 1e-8 is below the 1e-7 cut-off.
                              {1e-4f, 0.0f, 0.0f}};
    for (const CVect3D& d : inputs) {
        SCOPED_TRACE(::testing::Message() << d.x << ", " << d.y << ", " << d.z);
        ExpectQuatNear({0.0f, 0.0f, 0.0f, 1.0f}, QuatFromDirection(d));
    }
}

TEST(VectMathTest, QuatFromDirectionPointsZAxisAlongDirection)
{
    // Includes the awkward directions: straight up and down, almost straight up, and -Z, which
    // needs a half turn. The length 1e-3 has a squared length of 1e-6, just above the cut-off.
    const CVect3D inputs[] = {
        {1.0f, 0.0f, 0.0f},  {-1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f},    {0.0f, -1.0f, 0.0f},
        {0.0f, 0.0f, -1.0f}, {1.0f, 2.0f, 3.0f},  {-3.0f, 0.5f, -2.0f},  {5.0f, -5.0f, 0.0f},
        {0.0f, 0.0f, 1e-3f}, {1e-6f, 1.0f, 0.0f}, {0.2f, -0.9f, -0.1f},
    };
    for (const CVect3D& d : inputs) {
        SCOPED_TRACE(::testing::Message() << d.x << ", " << d.y << ", " << d.z);
        const CVect4D q = QuatFromDirection(d);
        EXPECT_NEAR(1.0f, QuatNorm2(q), 1e-5f);
        CVect3D unit = d;
        // The inputs are not all unit vectors, so they are scaled before the comparison. None has
        // zero length, which keeps the division finite.
        Vect3Scale(unit, 1.0f / Vect3Length(d));
        ExpectVect3Near(unit, QuatZAxis(q), 1e-5f);
    }

    // Pure yaw: a quarter turn about Y.
    CVect4D yaw;
    // Comparing Z axes alone would accept any roll about the direction. This check pins the whole
    // quaternion for one case, sign included.
    QuatFromEuler(yaw, 0.0f, kPi / 2, 0.0f);
    ExpectQuatNear(yaw, QuatFromDirection({2.0f, 0.0f, 0.0f}));
}

TEST(VectMathTest, QuatSlerp)
{
    CVect4D identity;
    QuatIdentity(identity);
    const CVect4D z90 = AboutZ(kPi / 2);
    const CVect4D z90Negated{-z90.x, -z90.y, -z90.z, -z90.w};
    // Its squared norm is 0.3, not 1, so the rows that use it also show that an endpoint comes
    // back as given, not normalised.
    const CVect4D odd{0.1f, 0.2f, 0.3f, 0.4f};
    const CVect4D oddNegated{-0.1f, -0.2f, -0.3f, -0.4f};
    const float eps = 1e-4f;

    struct Row {
        const char* name;
        CVect4D a, b;
        float t;
        CVect4D expected;
    };
    // In the eps row b differs from a by 5e-5, less than 1e-4, and b itself is expected; a true
    // midpoint would have z = 2.5e-5 and miss the tolerance. In the last row t = 0.99995 is within
    // eps of 1 and also gives b.
    const Row rows[] = {
        {"halfway", identity, z90, 0.5f, AboutZ(kPi / 4)},
        {"quarter", identity, z90, 0.25f, AboutZ(kPi / 8)},
        {"start", identity, z90, 0.0f, identity},
        {"end", identity, z90, 1.0f, z90},
        // -b is the same rotation and nearer: the path goes there.
        {"shorter arc", identity, z90Negated, 0.5f, AboutZ(kPi / 4)},
        // Opposite quaternions have no defined arc: b comes back unchanged.
        {"b = -a", odd, oddNegated, 0.5f, oddNegated},
        {"within eps", identity, {0.0f, 0.0f, 5e-5f, 1.0f}, 0.5f, {0.0f, 0.0f, 5e-5f, 1.0f}},
        {"t near 1", odd, identity, 1.0f - eps / 2, identity},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The nines cannot pass for a result, so a component left unwritten shows up.
        CVect4D out{9.0f, 9.0f, 9.0f, 9.0f};
        QuatSlerp(out, row.a, row.b, row.t, eps);
        ExpectQuatNear(row.expected, out);
    }

    // The output may alias an input.
    CVect4D q = identity;
    QuatSlerp(q, q, z90, 0.5f, eps);
    ExpectQuatNear(AboutZ(kPi / 4), q);
}

TEST(VectMathTest, BarycentricOfATriangle)
{
    // Tilted triangle, so that all three coordinates matter.
    const CVect3D a{1.0f, 2.0f, 3.0f};
    const CVect3D b{4.0f, 2.5f, 1.0f};
    const CVect3D c{0.0f, 5.0f, 4.0f};
    // Gives a + u * (b - a) + v * (c - a), so u is the weight of b and v that of c: at(1, 0) is b
    // and at(0, 0) is a.
    auto at = [&](float u, float v) {
        return CVect3D{a.x + u * (b.x - a.x) + v * (c.x - a.x), a.y + u * (b.y - a.y) + v * (c.y - a.y),
                       a.z + u * (b.z - a.z) + v * (c.z - a.z)};
    };
    struct Row {
        float u, v;
    };
    // The last two points lie outside the triangle, yet Barycentric must return true for them. Its
    // result tells whether the triangle has an area, not whether the point is inside; callers have
    // to test u and v for that.
    const Row rows[] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f / 3, 1.0f / 3},
                        {0.25f, 0.5f}, {2.0f, -1.0f}, {-0.5f, 1.5f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "u = " << row.u << ", v = " << row.v);
        float u = -7.0f, v = -7.0f;
        ASSERT_TRUE(Barycentric(at(row.u, row.v), a, b, c, u, v));
        EXPECT_NEAR(row.u, u, 1e-5f);
        EXPECT_NEAR(row.v, v, 1e-5f);
    }

    // A point off the plane answers for its projection onto it.
    const CVect3D e1{b.x - a.x, b.y - a.y, b.z - a.z};
    const CVect3D e2{c.x - a.x, c.y - a.y, c.z - a.z};
    const CVect3D normal{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z,
                         e1.x * e2.y - e1.y * e2.x};
    CVect3D p = at(0.2f, 0.3f);
    // The cross product is perpendicular to both edges, so moving along it changes neither u nor
    // v.
    p = {p.x + 0.5f * normal.x, p.y + 0.5f * normal.y, p.z + 0.5f * normal.z};
    float u = 0.0f, v = 0.0f;
    ASSERT_TRUE(Barycentric(p, a, b, c, u, v));
    EXPECT_NEAR(0.2f, u, 1e-5f);
    EXPECT_NEAR(0.3f, v, 1e-5f);
}

TEST(VectMathTest, BarycentricOfADegenerateTriangle)
{
    struct Row {
        const char* name;
        CVect3D p, a, b, c;
    };
    // In each row the edges from a are parallel or zero, so no unique u and v exist, not even for
    // the first point, which lies on the line. The small whole numbers let the zero area come out
    // exactly.
    const Row rows[] = {
        {"collinear", {1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, {2.0f, 2.0f, 2.0f}},
        {"collinear, point off the line", {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f},
         {3.0f, 0.0f, 0.0f}},
        {"one point", {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starting at 5 proves that a failed call sets both outputs to 0 instead of leaving them
        // as they were.
        float u = 5.0f, v = 5.0f;
        EXPECT_FALSE(Barycentric(row.p, row.a, row.b, row.c, u, v));
        EXPECT_EQ(0.0f, u);
        EXPECT_EQ(0.0f, v);
    }
}

} // namespace
