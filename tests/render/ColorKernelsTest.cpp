/*
 * Checks the colour kernels against values worked out by hand, by a reference formula or from the
 * lookup tables. The fixture fills those tables once for the suite, because the kernels and the
 * expected values both depend on them. The gamma tests cover the steps of one correction apart
 * from each other: ComputeHistogram counts the pixels, SolveChannelGamma turns the counts and a
 * target mean into exponents, and ApplyChannelGamma maps the image through them. Colour pixels are
 * held in blue, green, red, alpha order.
 */
#include "ColorKernels.h"

#include "ColorTables.h"

#include "ColorPack.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

class ColorKernelsTest : public testing::Test {
protected:
    static void SetUpTestSuite() { InitColorTables(); }
};

cv::Mat OnePixel(uint8_t b, uint8_t g, uint8_t r, uint8_t a)
{
    cv::Mat image(1, 1, CV_8UC4);
    image.at<cv::Vec4b>(0, 0) = cv::Vec4b(b, g, r, a);
    return image;
}

double ExactSrgbToLinear(double x)
{
    return x > 0.04045 ? std::pow((x + 0.055) / 1.055, 2.4) : x / 12.92;
}

TEST_F(ColorKernelsTest, PremultiplyAndUnpremultiplyCases)
{
    struct Case {
        const char* name;
        bool premultiply;
        bool linearLight;
        cv::Vec4b in;
        cv::Vec4b out;
    };
    // In 8-bit the colour is scaled directly: 255 * 128 / 255 = 128, and back, 32 * 255 / 128 =
    // 63.75 rounds to 64. In linear light white at alpha 128 is 0.502, which the sRGB curve
    // encodes as 0.737, or 188.
    const Case cases[] = {
        {"8-bit half alpha halves", true, false, {255, 255, 255, 128}, {128, 128, 128, 128}},
        {"linear half alpha gives 188", true, true, {255, 255, 255, 128}, {188, 188, 188, 128}},
        {"opaque is left alone", true, true, {10, 20, 30, 255}, {10, 20, 30, 255}},
        {"transparent becomes black", true, false, {10, 20, 30, 0}, {0, 0, 0, 0}},
        {"8-bit unpremultiply of 128 at 128", false, false, {128, 128, 128, 128}, {255, 255, 255, 128}},
        {"8-bit unpremultiply quarter", false, false, {32, 0, 64, 128}, {64, 0, 128, 128}},
        {"linear unpremultiply undoes 188", false, true, {188, 188, 188, 128}, {255, 255, 255, 128}},
        {"unpremultiply leaves alpha 0 alone", false, false, {7, 8, 9, 0}, {7, 8, 9, 0}},
        // Not premultiplied data: the colour is far above its alpha and must saturate, not wrap.
        {"8-bit unpremultiply saturates", false, false, {255, 200, 2, 1}, {255, 255, 255, 1}},
        {"linear unpremultiply saturates", false, true, {255, 200, 100, 1}, {255, 255, 255, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat image = OnePixel(c.in[0], c.in[1], c.in[2], c.in[3]);
        if (c.premultiply)
            PremultiplyAlpha(image, c.linearLight);
        else
            UnpremultiplyAlpha(image, c.linearLight);
        EXPECT_EQ(c.out, image.at<cv::Vec4b>(0, 0));
    }
}

TEST_F(ColorKernelsTest, RowKernelsCoverEveryRowOfLargeImages)
{
    // Enough rows for the loop to be split; every pixel must be converted exactly once.
    cv::Mat image(257, 33, CV_8UC4);
    // Green and alpha carry the row number and blue and red change along the row, so a skipped or
    // doubly converted row shows. Row 256 wraps to 0.
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<cv::Vec4b>(y, x) = cv::Vec4b(uint8_t(x * 7), uint8_t(y), uint8_t(x + y), uint8_t(y % 256));
    cv::Mat linear;
    Srgb8ToLinear16(image, linear);
    ASSERT_EQ(CV_16UC4, linear.type());
    ASSERT_EQ(image.size(), linear.size());
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec4b s = image.at<cv::Vec4b>(y, x);
            const cv::Vec4w l = linear.at<cv::Vec4w>(y, x);
            ASSERT_EQ(Srgb8ToLinear16Table[s[0]], l[0]);
            ASSERT_EQ(Srgb8ToLinear16Table[s[2]], l[2]);
            ASSERT_EQ(s[3], l[3]) << "alpha keeps its 8-bit value";
        }
    cv::Mat back;
    Linear16ToSrgb8(linear, back);
    ASSERT_EQ(CV_8UC4, back.type());
    // NORM_INF is the largest difference of any channel, so 0 means that the images are equal.
    EXPECT_EQ(0, cv::norm(image, back, cv::NORM_INF)) << "the round trip keeps every byte";
}

TEST_F(ColorKernelsTest, LinearToSrgbConversionMatchesTheSplineForEveryWord)
{
    // The words 0 to 65535 are laid out as the channels of 16384 pixels, which covers the whole
    // range in one call. Every fourth word falls on alpha, which is not converted through the
    // curve, and is left out of the comparison.
    cv::Mat linear(1, 65536 / 4, CV_16UC4);
    for (int word = 0; word < 65536; ++word)
        linear.ptr<uint16_t>(0)[word] = static_cast<uint16_t>(word);
    cv::Mat srgb;
    Linear16ToSrgb8(linear, srgb);
    for (int word = 0; word < 65536; ++word) {
        if (word % 4 == 3)
            continue; // alpha: the low byte
        // The factor takes word 65535 to about 1024 on the spline's axis. Rounding comes before
        // the clamp, which holds a spline value outside 0 to 1 within a byte.
        const long expected = std::lrint(EvaluateSpline(LinearToSrgbSpline, word * 0.015625238f) * 255.0f);
        ASSERT_EQ(std::clamp(expected, 0L, 255L), srgb.ptr<uint8_t>(0)[word]) << word;
    }
    EXPECT_EQ(0xFF, srgb.ptr<uint8_t>(0)[4 * 63 + 3]) << "alpha 255 from word 255";
}

TEST_F(ColorKernelsTest, KernelsLeaveImagesOfOtherTypesAlone)
{
    cv::Mat gray(2, 2, CV_8UC1, cv::Scalar(9));
    PremultiplyAlpha(gray, true);
    UnpremultiplyAlpha(gray, false);
    TintImage(gray, 0);
    EXPECT_EQ(9, gray.at<uint8_t>(1, 1));
    // Starts empty and must stay so: a source of the wrong type gives no output image at all.
    cv::Mat out;
    Srgb8ToLinear16(gray, out);
    EXPECT_TRUE(out.empty());
}

TEST_F(ColorKernelsTest, SoftPowFollowsTangentsAtTheEnds)
{
    struct Case {
        float base, exponent, expected;
    };
    // Beyond 0.0025 and 0.9025 the curve may go on as a straight line. For 0.001 ^ 0.5 the value
    // at 0.0025 is 0.05 and the slope 0.5 * 0.05 / 0.0025 = 10, so the result is 0.05 - 10 *
    // 0.0015 = 0.035.
    const Case cases[] = {
        {0.001f, 0.5f, 0.035f},                                                   // tangent at 0.0025
        {0.0f, 0.5f, 0.025f},                                                     // p (1 - e) at 0
        {0.5f, 2.0f, 0.25f},                                                      // plain pow inside
        {0.001f, 2.0f, 0.000001f},                                                // dark, exponent above 1: pow
        {1.0f, 2.0f, 0.81450625f * (1.0f + 2.0f * 1.1080333f * 0.0975f)},         // tangent at 0.9025
        {0.95f, 0.5f, std::sqrt(0.95f)},                                          // bright, exponent below 1: pow
    };
    for (const Case& c : cases)
        EXPECT_NEAR(c.expected, SoftPow(c.base, c.exponent), 1e-6f) << c.base << " ^ " << c.exponent;
}

TEST_F(ColorKernelsTest, GammaSolverMeetsTheTargetMean)
{
    ChannelHistogram histogram;
    for (auto& channel : histogram)
        channel.assign(256, 0);
    // Channel 0: a spread of values; channel 1: all 128; channel 2: nothing counted.
    for (int k = 0; k < 256; k += 5)
        histogram[0][k] = 3;
    histogram[1][128] = 10;
    float target[3] = {0.3f, 0.8f, 0.5f};
    float exponents[3] = {};
    SolveChannelGamma(histogram, target, exponents);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        // Works out the mean again from the returned exponent, weighting each byte value by its
        // count. The target is an sRGB value while the mean is linear, hence the conversion before
        // they are compared.
        double sum = 0, count = 0;
        for (int k = 0; k < 256; ++k) {
            sum += histogram[c][k] * SoftPow(SrgbByteToLinearTable[k], exponents[c]);
            count += histogram[c][k];
        }
        EXPECT_NEAR(sum / count, ExactSrgbToLinear(target[c]), 2e-3);
    }
    EXPECT_EQ(1.0f, exponents[2]) << "a channel without pixels keeps its colour";
}

TEST_F(ColorKernelsTest, GammaSolverClampsTheTargetAndAnswersOneWithoutHistogram)
{
    ChannelHistogram histogram;
    for (auto& channel : histogram)
        channel.assign(256, 0);
    histogram[0][200] = histogram[1][200] = histogram[2][200] = 1;
    // The solver writes the clamped targets back: 1.7 becomes 1, -0.5 becomes 0 and NaN becomes 1.
    float target[3] = {1.7f, -0.5f, std::numeric_limits<float>::quiet_NaN()};
    float exponents[3] = {};
    SolveChannelGamma(histogram, target, exponents);
    EXPECT_EQ(1.0f, target[0]);
    EXPECT_EQ(0.0f, target[1]);
    EXPECT_EQ(1.0f, target[2]);
    EXPECT_TRUE(std::isfinite(exponents[0]) && std::isfinite(exponents[1]));

    // Its channels have no bins at all, unlike the zero-filled ones above. The exponents start at
    // 5 so that an answer of 1 proves they were written.
    ChannelHistogram empty;
    float t[3] = {0.2f, 0.2f, 0.2f};
    float e[3] = {5, 5, 5};
    SolveChannelGamma(empty, t, e);
    EXPECT_EQ(1.0f, e[0]);
    EXPECT_EQ(1.0f, e[1]);
    EXPECT_EQ(1.0f, e[2]);
    EXPECT_EQ(0.2f, t[0]) << "without a histogram the target is not touched";
}

TEST_F(ColorKernelsTest, FindRootBracketsAndBisects)
{
    // Decreasing, as the mean of a channel is in its exponent; root at x = 2.
    auto f = [](double x) { return -x; };
    // Both go in as the start and come back as the result: the guess as the root, the width as the
    // size of the last interval. They have to be set again before the second search.
    double width = 1.0, guess = 0.0;
    const int steps = FindRoot(f, -2.0, width, guess);
    EXPECT_LT(steps, 101);
    EXPECT_NEAR(2.0, guess, 1e-3);
    EXPECT_LE(width, 1e-3);

    // No root: the bracketing gives up after 101 steps.
    auto flat = [](double) { return 1.0; };
    width = 1.0;
    guess = 0.0;
    EXPECT_EQ(101, FindRoot(flat, 0.0, width, guess));
}

TEST_F(ColorKernelsTest, ApplyChannelGammaMapsEachChannelThroughItsExponent)
{
    cv::Mat image(1, 256, CV_8UC4);
    for (int i = 0; i < 256; ++i)
        image.at<cv::Vec4b>(0, i) = cv::Vec4b(uint8_t(i), uint8_t(i), uint8_t(i), uint8_t(255 - i));
    const float exponents[3] = {1.0f, 2.0f, 0.5f};
    ApplyChannelGamma(image, exponents);
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        const cv::Vec4b p = image.at<cv::Vec4b>(0, i);
        EXPECT_NEAR(i, p[0], 1) << "exponent 1 is the identity";
        EXPECT_LE(p[1], i) << "exponent 2 darkens";
        EXPECT_GE(p[2], i) << "exponent 0.5 brightens";
        EXPECT_EQ(255 - i, p[3]);
    }
    // The bright tangent keeps white a shade below 255; it must never wrap to black.
    EXPECT_GE(image.at<cv::Vec4b>(0, 255)[1], 250);
}

TEST_F(ColorKernelsTest, HistogramCountsOnlyVisiblePixels)
{
    cv::Mat image(1, 4, CV_8UC4);
    image.at<cv::Vec4b>(0, 0) = cv::Vec4b(1, 2, 3, 4);   // alpha 4: not counted
    image.at<cv::Vec4b>(0, 1) = cv::Vec4b(1, 2, 3, 5);   // counted
    image.at<cv::Vec4b>(0, 2) = cv::Vec4b(1, 9, 3, 255); // counted
    image.at<cv::Vec4b>(0, 3) = cv::Vec4b(7, 7, 7, 0);
    ChannelHistogram histogram;
    // A leftover of the wrong length, which the count has to replace with 256 fresh bins rather
    // than add to.
    histogram[0] = {99};
    ComputeHistogram(image, histogram);
    for (const auto& channel : histogram)
        ASSERT_EQ(256u, channel.size());
    // Blue is 1 in three pixels, but the one with alpha 4 is left out, so two remain.
    EXPECT_EQ(2, histogram[0][1]);
    EXPECT_EQ(0, histogram[0][7]);
    EXPECT_EQ(1, histogram[1][2]);
    EXPECT_EQ(1, histogram[1][9]);
    EXPECT_EQ(2, histogram[2][3]);
}

TEST_F(ColorKernelsTest, TintAtBlackAndWhite)
{
    cv::Mat image(1, 256, CV_8UC4);
    for (int i = 0; i < 256; ++i)
        image.at<cv::Vec4b>(0, i) = cv::Vec4b(uint8_t(i), uint8_t(i), uint8_t(i), 77);
    cv::Mat white = image.clone();
    TintImage(white, 0x00FFFFFF);
    EXPECT_EQ(cv::Vec4b(0, 0, 0, 77), white.at<cv::Vec4b>(0, 0));
    EXPECT_EQ(cv::Vec4b(255, 255, 255, 77), white.at<cv::Vec4b>(0, 255));
    cv::Mat black = image.clone();
    TintImage(black, 0x00000000);
    // With a black tint the lower half of the range goes to 0 while 255 stays 255.
    for (int i = 0; i <= 127; ++i)
        EXPECT_EQ(0, black.at<cv::Vec4b>(0, i)[0]) << i;
    EXPECT_EQ(255, black.at<cv::Vec4b>(0, 255)[2]);
    // The lowest byte tints blue only.
    cv::Mat blue = image.clone();
    TintImage(blue, 0x000000FF);
    // Grey 100 is doubled to 200 where the tint byte is 255 and drops to 0 where it is 0.
    EXPECT_EQ(cv::Vec4b(200, 0, 0, 77), blue.at<cv::Vec4b>(0, 100)) << "200 for blue, 0 for a black tint";
}

} // namespace
