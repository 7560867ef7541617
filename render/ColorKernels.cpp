/*
 * Recolours and measures four-channel pixels row by row, spreading the rows over TBB workers
 * except when counting the histogram. Gamma correction takes three calls in order:
 * ComputeHistogram counts the colour bytes, SolveChannelGamma runs those counts through SoftPow
 * and FindRoot to get one exponent per channel, and ApplyChannelGamma maps the pixels with the
 * same SoftPow, so that solver and mapping agree on the curve. Gamma and tint build small byte
 * tables on each call, which keeps their costly maths independent of the image size. The shared
 * lookup tables are only read here.
 */
#include "ColorKernels.h"

#include "ColorTables.h"

#include "ColorPack.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kInv255 = 0.003921569f;
// 1024 / 65535 and 1024 / 255 in single precision: a 16-bit or 8-bit value as a spline position.
constexpr float kWordToSpline = 0.015625238f;
constexpr float kByteToSpline = 4.0156865f;
constexpr int kHistogramAlphaMin = 5;
// One budget for both phases of FindRoot: widening the interval and halving it draw on the same
// count.
constexpr int kMaxRootSteps = 101;
constexpr double kRootTolerance = 0.001;

// The clamp comes before the narrowing cast, which would otherwise turn 256 into 0.
inline uint8_t ClampToByte(long value)
{
    return static_cast<uint8_t>(std::clamp(value, 0L, 255L));
}

// Linear u (times 1024) back to an sRGB byte.
inline uint8_t SplineToSrgbByte(float u)
{
    return ClampToByte(std::lrint(EvaluateSpline(LinearToSrgbSpline, u) * 255.0f));
}

// body runs at the same time for different rows, so it may write only to its own row. No rows
// means no call.
template <class Body>
void ForEachRow(int rows, const Body& body)
{
    tbb::parallel_for(tbb::blocked_range<int>(0, rows), [&](const tbb::blocked_range<int>& range) {
        for (int y = range.begin(); y != range.end(); ++y)
            body(y);
    });
}

// The three per-channel byte tables applied to every pixel's colour bytes.
void MapColourBytes(cv::Mat& image, const uint8_t (&tables)[3][256])
{
    const int width = image.cols;
    ForEachRow(image.rows, [&](int y) {
        uint8_t* p = image.ptr<uint8_t>(y);
        for (int x = 0; x < width; ++x, p += 4) {
            p[0] = tables[0][p[0]];
            p[1] = tables[1][p[1]];
            p[2] = tables[2][p[2]];
        }
    });
}

bool IsBgra8(const cv::Mat& image)
{
    return !image.empty() && image.type() == CV_8UC4;
}

} // namespace

void Srgb8ToLinear16(const cv::Mat& src, cv::Mat& dst)
{
    if (!IsBgra8(src))
        return;
    // src and dst must be different Mat objects: create replaces a buffer of another type, and src
    // would then show the new, unfilled pixels.
    dst.create(src.rows, src.cols, CV_16UC4);
    const int width = src.cols;
    ForEachRow(src.rows, [&](int y) {
        const uint8_t* s = src.ptr<uint8_t>(y);
        uint16_t* d = dst.ptr<uint16_t>(y);
        for (int x = 0; x < width; ++x, s += 4, d += 4) {
            d[0] = Srgb8ToLinear16Table[s[0]];
            d[1] = Srgb8ToLinear16Table[s[1]];
            d[2] = Srgb8ToLinear16Table[s[2]];
            // Alpha is copied as a number, not widened: 255 stays 255, which the low-byte mask in
            // Linear16ToSrgb8 relies on.
            d[3] = s[3];
        }
    });
}

void Linear16ToSrgb8(const cv::Mat& src, cv::Mat& dst)
{
    if (src.empty() || src.type() != CV_16UC4)
        return;
    dst.create(src.rows, src.cols, CV_8UC4);
    const int width = src.cols;
    ForEachRow(dst.rows, [&](int y) {
        const uint16_t* s = src.ptr<uint16_t>(y);
        uint8_t* d = dst.ptr<uint8_t>(y);
        for (int x = 0; x < width; ++x, s += 4, d += 4) {
            d[0] = Linear16ToSrgb8Table[s[0]];
            d[1] = Linear16ToSrgb8Table[s[1]];
            d[2] = Linear16ToSrgb8Table[s[2]];
            d[3] = static_cast<uint8_t>(s[3] & 0xFF);
        }
    });
}

void PremultiplyAlpha(cv::Mat& image, bool linearLight)
{
    if (!IsBgra8(image))
        return;
    const int width = image.cols;
    ForEachRow(image.rows, [&](int y) {
        uint8_t* p = image.ptr<uint8_t>(y);
        for (int x = 0; x < width; ++x, p += 4) {
            const unsigned a = p[3];
            if (a == 255)
                continue;
            // Fully transparent pixels turn black; their colour is lost for good, as
            // UnpremultiplyAlpha cannot bring it back.
            if (a == 0) {
                p[0] = p[1] = p[2] = 0;
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                if (linearLight) {
                    // The linear value times a / 255, moved onto the spline's 0..1024 axis: 65535
                    // at alpha 128 gives about 514.
                    const float u = static_cast<float>(Srgb8ToLinear16Table[p[c]]) * static_cast<float>(a) * kInv255 *
                                    kWordToSpline;
                    p[c] = SplineToSrgbByte(u);
                } else {
                    // Rounded division by 255 without dividing: 200 at alpha 128 gives t = 25728,
                    // t >> 8 = 100 and (25728 + 100) >> 8 = 100; the exact quotient is 100.39.
                    const unsigned t = p[c] * a + 128;
                    p[c] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
                }
            }
        }
    });
}

void UnpremultiplyAlpha(cv::Mat& image, bool linearLight)
{
    if (!IsBgra8(image))
        return;
    const int width = image.cols;
    ForEachRow(image.rows, [&](int y) {
        uint8_t* p = image.ptr<uint8_t>(y);
        for (int x = 0; x < width; ++x, p += 4) {
            const unsigned a = p[3];
            // Leaving out alpha 0 also keeps the division by a below defined.
            if (a == 255 || a == 0)
                continue;
            // 8.24 fixed-point reciprocal of a.
            const uint64_t scale = (0xFF000000u + a / 2) / a;
            for (int c = 0; c < 3; ++c) {
                if (linearLight) {
                    const float u =
                        static_cast<float>(Srgb8ToLinear16Table[p[c]]) * 255.0f * ReciprocalTable[a] * kWordToSpline;
                    p[c] = SplineToSrgbByte(u);
                } else {
                    // 64 bits: a colour byte above its alpha would overflow 32.
                    const uint64_t v = (scale * p[c] + 0x800000u) >> 24;
                    // At alpha 128 scale is 33423360, so byte 100 gives 199.2 and, with the added
                    // half, 199; byte 200 gives 398 and is cut to 255.
                    p[c] = static_cast<uint8_t>(std::min<uint64_t>(v, 255));
                }
            }
        }
    });
}

// Runs on the calling thread alone, as all rows add to the same counters without a lock.
void ComputeHistogram(const cv::Mat& image, ChannelHistogram& histogram)
{
    // Filled before the image is checked, so an unsupported image leaves 256 zeros per channel,
    // for which SolveChannelGamma gives exponents of 1.
    for (auto& channel : histogram)
        channel.assign(256, 0);
    if (!IsBgra8(image))
        return;
    for (int y = 0; y < image.rows; ++y) {
        const uint8_t* p = image.ptr<uint8_t>(y);
        for (int x = 0; x < image.cols; ++x, p += 4) {
            if (p[3] < kHistogramAlphaMin)
                continue;
            ++histogram[0][p[0]];
            ++histogram[1][p[1]];
            ++histogram[2][p[2]];
        }
    }
}

// The slope of x^e at x0 is p * e / x0, hence the factors 400 = 1 / 0.0025 and 1.1080333 = 1 /
// 0.9025. The lower tangent keeps the slope finite near black, where an exponent below 1 makes the
// plain power infinitely steep.
float SoftPow(float base, float exponent)
{
    constexpr float kLow = 0.0025f;
    constexpr float kHigh = 0.9025f;
    // With exponent 0.5 black becomes 0.05 + 0.05 * 0.5 * 400 * -0.0025 = 0.025, not 0.
    if (base < kLow && exponent < 1.0f) {
        const float p = std::pow(kLow, exponent);
        return p + p * exponent * 400.0f * (base - kLow);
    }
    // With exponent 2 white becomes about 0.8145 + 0.1760 = 0.9905, a little under 1.
    if (base > kHigh && exponent > 1.0f) {
        const float p = std::pow(kHigh, exponent);
        return p + p * exponent * 1.1080333f * (base - kHigh);
    }
    return std::pow(base, exponent);
}

int FindRoot(const std::function<double(double)>& f, double target, double& width, double& guess)
{
    const double w = std::fabs(width);
    double lo = guess - w / 2;
    double hi = guess + w / 2;
    double fLo = f(lo) - target;
    double fHi = f(hi) - target;
    int steps = 0;
    // A product of 0 means that one end is already a root, and it ends the widening too.
    while (fLo * fHi > 0 && steps < kMaxRootSteps) {
        // For a monotonic f the end with the smaller error is nearer the root, so that side moves
        // out by one full width; a tie moves hi.
        if (std::fabs(fLo) >= std::fabs(fHi)) {
            hi += w;
            fHi = f(hi) - target;
        } else {
            lo -= w;
            fLo = f(lo) - target;
        }
        ++steps;
    }
    if (steps == kMaxRootSteps) {
        guess = (lo + hi) / 2;
        width = std::fabs(lo - hi);
        return kMaxRootSteps;
    }
    double mid = (lo + hi) / 2;
    double fMid = f(mid) - target;
    do {
        // Only the sign at hi is compared, so fLo need not follow lo.
        if (fMid * fHi > 0) {
            hi = mid;
            fHi = fMid;
        } else {
            lo = mid;
        }
        mid = (lo + hi) / 2;
        fMid = f(mid) - target;
        // The count goes on from the widening. From a width of 1 with the root inside, ten
        // halvings reach 1/1024, which is below the tolerance, and 10 is returned.
        ++steps;
    } while (std::fabs(hi - lo) > kRootTolerance && steps < kMaxRootSteps);
    guess = mid;
    width = std::fabs(hi - lo);
    return steps;
}

// Searches for x = ln(exponent), so each trial exponent is positive and x = 0 means no change; the
// first interval, -0.5 to 0.5, covers exponents from about 0.61 to 1.65.
void SolveChannelGamma(const ChannelHistogram& histogram, float target[3], float exponents[3])
{
    if (histogram[0].empty()) {
        exponents[0] = exponents[1] = exponents[2] = 1.0f;
        return;
    }
    // Grain 1 with the simple partitioner gives each channel its own task, which writes only
    // element c of target and exponents.
    tbb::parallel_for(
        tbb::blocked_range<int>(0, 3, 1),
        [&](const tbb::blocked_range<int>& range) {
            for (int c = range.begin(); c != range.end(); ++c) {
                float& t = target[c];
                // NaN is tested first because std::clamp would let it through.
                t = std::isnan(t) ? 1.0f : std::clamp(t, 0.0f, 1.0f);
                const std::vector<int32_t>& counts = histogram[c];
                const std::size_t bins = std::min<std::size_t>(counts.size(), 256);
                double total = 0.0;
                for (std::size_t k = 0; k < bins; ++k)
                    total += counts[k];
                // The mean linear colour after raising by e^x; -1 for a channel without pixels.
                auto mean = [&](double x) -> double {
                    if (total == 0.0)
                        return -1.0;
                    const float e = std::exp(static_cast<float>(x));
                    double sum = 0.0;
                    for (std::size_t k = 0; k < bins; ++k)
                        sum += static_cast<float>(counts[k]) * SoftPow(SrgbByteToLinearTable[k], e);
                    return sum / total;
                };
                if (mean(0.0) < 0.0) {
                    exponents[c] = 1.0f;
                    continue;
                }
                double width = 1.0;
                double guess = 0.0;
                // t is an sRGB value while mean works in linear light, hence the conversion. The
                // step count is not looked at: without a sign change the exponent comes from the
                // middle of the widened interval.
                FindRoot(mean, SrgbToLinear(t), width, guess);
                exponents[c] = static_cast<float>(std::exp(guess));
            }
        },
        tbb::simple_partitioner());
}

void ApplyChannelGamma(cv::Mat& image, const float exponents[3])
{
    if (!IsBgra8(image))
        return;
    uint8_t tables[3][256];
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) {
            const float x = EvaluateSpline(SrgbToLinearSpline, static_cast<float>(i) * kByteToSpline);
            const float y = SoftPow(x, exponents[c]) * 1024.0f;
            tables[c][i] = SplineToSrgbByte(y);
        }
    MapColourBytes(image, tables);
}

void TintImage(cv::Mat& image, uint32_t colour)
{
    if (!IsBgra8(image))
        return;
    uint8_t tables[3][256];
    for (int c = 0; c < 3; ++c) {
        const float k = static_cast<float>((colour >> (8 * c)) & 0xFF) * kInv255;
        for (int i = 0; i < 256; ++i) {
            const float x = static_cast<float>(i) / 255.0f;
            // Both halves of the overlay give k at x = 0.5. For colour 0xFF8000 the third byte has
            // k = 1, so 64 becomes 128 and 128 becomes 255; the lowest byte has k = 0, so 64
            // becomes 0 while 255 stays.
            const float v = x > 0.5f ? 1.0f - (1.0f - (x - 0.5f) * 2.0f) * (1.0f - k) : 2.0f * x * k;
            tables[c][i] = ClampToByte(std::lrint(v * 255.0f));
        }
    }
    MapColourBytes(image, tables);
}
