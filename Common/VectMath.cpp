/*
 * Supplies quaternion and triangle maths: building a rotation from a direction, blending two
 * rotations, and expressing a point in a triangle's coordinates. The functions share no state, and
 * each handles its degenerate input, such as a near-zero direction, opposite quaternions or a
 * collapsed triangle, before dividing.
 */
#include "VectMath.h"

#include <algorithm>

CVect4D QuatFromDirection(const CVect3D& d)
{
    CVect3D n = d;
    const float len2 = Vect3Length2(n);
    if (len2 <= 1e-7f)
        Vect3Clear(n);
    else
        Vect3Scale(n, 1.0f / std::sqrt(len2));

    // Straight up or down leaves the yaw undefined; the guard makes it 0.
    CVect4D yaw;
    QuatFromEuler(yaw, 0.0f, -SafeNegAtan2(n.x, n.z), 0.0f);
    CVect4D pitch;
    QuatFromEuler(pitch, SafeNegAtan2(n.y, std::sqrt(n.x * n.x + n.z * n.z)), 0.0f, 0.0f);
    // The product is left in pitch, the first argument; the order matters because quaternion
    // multiplication does not commute.
    QuatMultiply(pitch, yaw);
    return pitch;
}

void QuatSlerp(CVect4D& out, const CVect4D& a, const CVect4D& b, float t, float eps)
{
    if (t > 1.0f - eps) {
        out = b;
        return;
    }
    if (std::fabs(a.x - b.x) < eps && std::fabs(a.y - b.y) < eps && std::fabs(a.z - b.z) < eps &&
        std::fabs(a.w - b.w) < eps) {
        out = b;
        return;
    }
    const CVect4D sum{a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
    // The sum nearly vanishes when b is about -a, which is the same rotation, so b already serves
    // as the answer.
    if (QuatNorm2(sum) < 1e-6f) {
        out = b;
        return;
    }

    const float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    // Rounding can push the dot product of unit quaternions just past +-1.
    const double cosine = std::clamp(static_cast<double>(dot), -1.0, 1.0);
    const double theta1 = std::acos(cosine);
    const double theta2 = std::acos(-cosine);
    // q and -q are the same rotation: interpolate towards whichever is nearer.
    const bool flip = theta1 > theta2;
    const double theta = flip ? theta2 : theta1;
    const double sinTheta = std::sin(theta);
    if (sinTheta == 0.0) {
        out = b;
        return;
    }
    const double k0 = std::sin((1.0 - t) * theta) / sinTheta;
    // Flipping negates b's weight: a dot product of -0.5 makes theta 60 degrees, and t = 0.5 then
    // gives k0 = 0.577 and k1 = -0.577.
    const double k1 = (flip ? -1.0 : 1.0) * std::sin(t * theta) / sinTheta;
    // The whole value is built before the assignment, so out may refer to a or b.
    out = CVect4D{static_cast<float>(k0 * a.x + k1 * b.x), static_cast<float>(k0 * a.y + k1 * b.y),
                  static_cast<float>(k0 * a.z + k1 * b.z), static_cast<float>(k0 * a.w + k1 * b.w)};
}

// Solves p - a = u(b - a) + v(c - a) by least squares, so a point off the plane gets the
// coordinates of its projection. Points outside the triangle also return true; the caller must
// check u, v and u + v.
bool Barycentric(const CVect3D& p, const CVect3D& a, const CVect3D& b, const CVect3D& c,
                 float& u, float& v)
{
    // Double precision: thin triangles cancel badly in the determinant.
    const double e1x = double(b.x) - a.x, e1y = double(b.y) - a.y, e1z = double(b.z) - a.z;
    const double e2x = double(c.x) - a.x, e2y = double(c.y) - a.y, e2z = double(c.z) - a.z;
    const double wx = double(p.x) - a.x, wy = double(p.y) - a.y, wz = double(p.z) - a.z;
    const double d00 = e1x * e1x + e1y * e1y + e1z * e1z;
    const double d01 = e1x * e2x + e1y * e2y + e1z * e2z;
    const double d11 = e2x * e2x + e2y * e2y + e2z * e2z;
    const double d20 = wx * e1x + wy * e1y + wz * e1z;
    const double d21 = wx * e2x + wy * e2y + wz * e2z;
    const double det = d00 * d11 - d01 * d01;
    // Zero means the two edges are parallel or one has no length, so no unique u and v exist.
    if (det == 0.0) {
        u = v = 0.0f;
        return false;
    }
    // For a = (0,0,0), b = (2,0,0), c = (0,4,0) and p = (1,1,5), det is 64, so u = 32/64 = 0.5 and
    // v = 16/64 = 0.25.
    u = static_cast<float>((d11 * d20 - d01 * d21) / det);
    v = static_cast<float>((d00 * d21 - d01 * d20) / det);
    return true;
}
