/*
 * Builds the lookup tables between sRGB-encoded values and linear light. InitColorTables samples
 * the two exact curves at 1025 points, fits a cubic spline through each, then fills the byte and
 * 16-bit tables by evaluating those splines, so the fitting must come first. SrgbToLinear and
 * LinearToSrgb only evaluate the splines and return 0 until it has run.
 */
#include "ColorTables.h"

#include "ColorPack.h"

#include <cmath>
#include <vector>

SplineSegment SrgbToLinearSpline[kSplineSegments];
SplineSegment LinearToSrgbSpline[kSplineSegments];
float ReciprocalTable[256];
float SrgbByteToLinearTable[256];
uint8_t Linear16ToSrgb8Table[65536];

namespace {

bool g_built = false;
bool g_byteTableFilled = false;

float ExactSrgbToLinear(float x)
{
    if (x > 0.04045f)
        return static_cast<float>(std::pow((static_cast<double>(x) + 0.055) * 0.9478672985781991, 2.4));
    return x * 0.07739938f;
}

float ExactLinearToSrgb(float x)
{
    if (x > 0.0031308f)
        return static_cast<float>(1.055 * std::pow(static_cast<double>(x), 0.4166666666666667) - 0.055);
    return x * 12.92f;
}

// Natural cubic spline through y[0..1024] at unit spacing.
void FitSpline(const std::vector<float>& y, SplineSegment* out)
{
    const int n = kSplineSegments;
    std::vector<float> m(n + 1, 0.0f), z(n + 1, 0.0f), b(n + 1, 0.0f);
    // Eliminates forward through b[k-1] + 4 b[k] + b[k+1] = 3 (y[k+1] - 2 y[k] + y[k-1]), starting
    // with m[1] = 1/4; the loop after it substitutes back from the top.
    for (int k = 1; k < n; ++k) {
        m[k] = 1.0f / (4.0f - m[k - 1]);
        z[k] = (3.0f * (y[k + 1] - 2.0f * y[k] + y[k - 1]) - z[k - 1]) * m[k];
    }
    b[n] = 0.0f;
    for (int k = n - 1; k >= 1; --k)
        b[k] = z[k] - m[k] * b[k + 1];
    b[0] = 0.0f;
    for (int k = 0; k < n; ++k) {
        out[k].c0 = y[k];
        // With this slope the four coefficients sum to y[k + 1] at t = 1, so neighbouring segments
        // meet.
        out[k].c1 = (y[k + 1] - y[k]) - (2.0f * b[k] + b[k + 1]) * 0.33333334f;
        out[k].c2 = b[k];
        out[k].c3 = (b[k + 1] - b[k]) * 0.33333334f;
    }
}

} // namespace

void InitColorTables()
{
    if (g_built)
        return;
    // Entry 0 stays 0, since zero has no reciprocal.
    for (int i = 1; i < 256; ++i) {
        float value = static_cast<float>(i);
        float r = 1.0f / value;
        ReciprocalTable[i] = 2.0f * r - r * r * value;
    }
    std::vector<float> toLinear(kSplineSegments + 1), toSrgb(kSplineSegments + 1);
    for (int k = 0; k <= kSplineSegments; ++k) {
        float x = static_cast<float>(k) * 0.0009765625f;
        toLinear[k] = ExactSrgbToLinear(x);
        toSrgb[k] = ExactLinearToSrgb(x);
    }
    FitSpline(toLinear, SrgbToLinearSpline);
    FitSpline(toSrgb, LinearToSrgbSpline);
    FillSrgb8ToLinear16Table();
    // The factor is 1024 / 65535: word 65535 lands at about 1024, which EvaluateSpline takes as
    // the end of segment 1023.
    for (int word = 0; word < 65536; ++word) {
        const long byte = std::lrint(EvaluateSpline(LinearToSrgbSpline, static_cast<float>(word) * 0.015625238f) * 255.0f);
        Linear16ToSrgb8Table[word] = static_cast<uint8_t>(byte < 0 ? 0 : byte > 255 ? 255 : byte);
    }
    g_built = true;
    if (!g_byteTableFilled) {
        for (int k = 0; k < 256; ++k)
            SrgbByteToLinearTable[k] = EvaluateSpline(SrgbToLinearSpline, static_cast<float>(k) * 4.0156865f);
        g_byteTableFilled = true;
    }
}

float SrgbToLinear(float x) { return EvaluateSpline(SrgbToLinearSpline, x * 1024.0f); }

float LinearToSrgb(float u) { return EvaluateSpline(LinearToSrgbSpline, u); }
