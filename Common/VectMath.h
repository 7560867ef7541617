// Small value types and operations shared by the scene, camera and geometry code.
// Rotations are quaternions (x, y, z, w) with w last; products are Hamilton products.
#pragma once

#include <cmath>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

struct CVect2D {
    float x = 0.0f;
    float y = 0.0f;
};

struct CVect3D {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Also the quaternion type.
struct CVect4D {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 0.0f;
};

// Row-major: m[0] m[1] m[2] is the first row.
struct CMatrix3 {
    float m[9] = {};
};

inline void Vect3Clear(CVect3D& v)
{
    v.x = v.y = v.z = 0.0f;
}

inline void Vect3Set(CVect3D& v, float x, float y, float z)
{
    v.x = x;
    v.y = y;
    v.z = z;
}

inline float Vect3Length2(const CVect3D& v)
{
    return v.x * v.x + v.y * v.y + v.z * v.z;
}

inline float Vect3Length(const CVect3D& v)
{
    return std::sqrt(Vect3Length2(v));
}

inline CVect3D Vect3Add(const CVect3D& a, const CVect3D& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

inline CVect3D Vect3Sub(const CVect3D& a, const CVect3D& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

inline float Vect3Dot(const CVect3D& a, const CVect3D& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline CVect3D Vect3Cross(const CVect3D& a, const CVect3D& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline void Vect3Negate(CVect3D& v)
{
    v.x = -v.x;
    v.y = -v.y;
    v.z = -v.z;
}

inline void Vect3Scale(CVect3D& v, float s)
{
    v.x *= s;
    v.y *= s;
    v.z *= s;
}

inline CVect3D Mat3MulVect3(const CMatrix3& m, const CVect3D& v)
{
    const float* e = m.m;
    return {e[0] * v.x + e[1] * v.y + e[2] * v.z,
            e[3] * v.x + e[4] * v.y + e[5] * v.z,
            e[6] * v.x + e[7] * v.y + e[8] * v.z};
}

// Homogeneous 2D transform of a point.
inline CVect2D ProjectPoint2D(const CMatrix3& m, const CVect2D& p)
{
    const float* e = m.m;
    const float invW = 1.0f / (e[6] * p.x + e[7] * p.y + e[8]);
    return {(e[0] * p.x + e[1] * p.y + e[2]) * invW, (e[3] * p.x + e[4] * p.y + e[5]) * invW};
}

// Angle in radians.
inline CVect3D RotateAboutY(const CVect3D& v, float angle)
{
    const float s = std::sin(angle);
    const float c = std::cos(angle);
    return {s * v.z + c * v.x, v.y, c * v.z - s * v.x};
}

// 1 / sqrt(x) to about single precision, without a division or a square root.
inline float InvSqrt(float x)
{
#if defined(__SSE__) || defined(_M_X64)
    const float a = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
    // One Newton step takes the 12-bit estimate to about 23 bits.
    return (3.0f - a * x * a) * (a * 0.5f);
#else
    return 1.0f / std::sqrt(x);
#endif
}

inline void QuatIdentity(CVect4D& q)
{
    q.x = q.y = q.z = 0.0f;
    q.w = 1.0f;
}

inline float QuatNorm2(const CVect4D& q)
{
    return q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
}

// q = q * r, renormalised so that long chains of products stay rotations.
inline void QuatMultiply(CVect4D& q, const CVect4D& r)
{
    // Copies, so that QuatMultiply(q, q) works.
    const CVect4D a = q;
    const CVect4D b = r;
    q.x = a.w * b.x + b.w * a.x + a.y * b.z - a.z * b.y;
    q.y = a.w * b.y + b.w * a.y + a.z * b.x - a.x * b.z;
    q.z = a.w * b.z + b.w * a.z + a.x * b.y - a.y * b.x;
    q.w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
    const float n2 = QuatNorm2(q);
    if (n2 > 0.0f) {
        const float s = InvSqrt(n2);
        q.x *= s;
        q.y *= s;
        q.z *= s;
        q.w *= s;
    }
}

// Angles in radians; the half angles are negated to match QuatRotate's conjugate-first product.
inline void QuatFromEuler(CVect4D& q, float ax, float ay, float az)
{
    const float hx = -ax / 2.0f;
    const float hy = -ay / 2.0f;
    const float hz = -az / 2.0f;
    const float sx = std::sin(hx), cx = std::cos(hx);
    const float sy = std::sin(hy), cy = std::cos(hy);
    const float sz = std::sin(hz), cz = std::cos(hz);
    q.x = sx * cy * cz - sy * cx * sz;
    q.y = sx * cy * sz + sy * cx * cz;
    q.z = cy * cx * sz - sy * sx * cz;
    q.w = sy * sx * sz + cy * cx * cz;
}

// -atan2(y, x), with 0 for the undefined angle near the origin.
inline float SafeNegAtan2(float y, float x)
{
    if (x * x + y * y < 1e-10f)
        return 0.0f;
    return -std::atan2(y, x);
}

// Vector part of conj(q) * (v, 0) * q.
inline CVect3D QuatRotate(const CVect4D& q, const CVect3D& v)
{
    // t = conj(q) * (v, 0)
    const float tx = q.w * v.x - q.y * v.z + q.z * v.y;
    const float ty = q.w * v.y - q.z * v.x + q.x * v.z;
    const float tz = q.w * v.z - q.x * v.y + q.y * v.x;
    const float tw = q.x * v.x + q.y * v.y + q.z * v.z;
    // t * q, vector part only
    return {tw * q.x + q.w * tx + ty * q.z - tz * q.y,
            tw * q.y + q.w * ty + tz * q.x - tx * q.z,
            tw * q.z + q.w * tz + tx * q.y - ty * q.x};
}

// QuatRotate(q, (0, 0, 1)) for a unit quaternion, in closed form.
inline CVect3D QuatZAxis(const CVect4D& q)
{
    return {2.0f * q.x * q.z - 2.0f * q.y * q.w,
            2.0f * q.y * q.z + 2.0f * q.x * q.w,
            q.w * q.w + q.z * q.z - q.x * q.x - q.y * q.y};
}

// Unit rotation whose QuatZAxis points along d (yaw about Y, then pitch); identity for a
// (near) zero vector.
CVect4D QuatFromDirection(const CVect3D& d);

// Spherical interpolation from a (t = 0) to b (t = 1) along the shorter arc; falls back to b
// near t = 1, when a and b agree to within eps, and when a is nearly -b. Not renormalised.
void QuatSlerp(CVect4D& out, const CVect4D& a, const CVect4D& b, float t, float eps);

// (u, v) with p ~ a + u (b - a) + v (c - a), p projected onto the triangle's plane;
// false with (0, 0) for a degenerate triangle.
bool Barycentric(const CVect3D& p, const CVect3D& a, const CVect3D& b, const CVect3D& c,
                 float& u, float& v);
