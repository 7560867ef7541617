// Conversion between 8-bit sRGB-encoded values and linear light: cubic spline tables built once
// at start-up (InitColorTables) and read-only afterwards, from any thread.
#pragma once

#include <cstdint>

struct SplineSegment {
    float c0, c1, c2, c3;
};

constexpr int kSplineSegments = 1024;

extern SplineSegment SrgbToLinearSpline[kSplineSegments];
extern SplineSegment LinearToSrgbSpline[kSplineSegments];
extern float ReciprocalTable[256];
extern float SrgbByteToLinearTable[256];
// The sRGB byte of each 16-bit linear value: the LinearToSrgbSpline evaluation at
// word * 1024 / 65535, times 255, rounded and clamped, looked up instead of evaluated.
extern uint8_t Linear16ToSrgb8Table[65536];

// Builds the tables; a second call does nothing.
void InitColorTables();

// x in 0..1 (sRGB-encoded) to linear light.
float SrgbToLinear(float x);
// u is the linear value times 1024; the result is sRGB-encoded in 0..1.
float LinearToSrgb(float u);

// The cubic of the segment holding u (u = value times 1024).
inline float EvaluateSpline(const SplineSegment* spline, float u)
{
    // floor as round-to-nearest minus one when that overshoots, as the tables were fitted.
    int k = static_cast<int>(__builtin_lrintf(u));
    if (static_cast<float>(k) > u)
        --k;
    if (k < 0)
        k = 0;
    if (k > kSplineSegments - 1)
        k = kSplineSegments - 1;
    float t = u - static_cast<float>(k);
    const SplineSegment& s = spline[k];
    return ((s.c3 * t + s.c2) * t + s.c1) * t + s.c0;
}
