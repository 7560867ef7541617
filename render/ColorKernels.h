// Kernels over 8-bit BGRA images (CV_8UC4) and their 16-bit linear working form (CV_16UC4:
// linear colour 0..65535 in channels 0..2, the 8-bit alpha 0..255 unchanged in channel 3).
// Channel c always means byte (or word) c of a pixel: 0 blue, 1 green, 2 red. Every kernel
// needs InitColorTables first; rows are split over the worker threads and the call returns
// when all are done. An image of another type is left alone.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <functional>
#include <vector>

// Per colour channel, 256 counts of the byte values.
using ChannelHistogram = std::vector<int32_t>[3];

// dst is (re)made with src's size when it does not have it already.
void Srgb8ToLinear16(const cv::Mat& src, cv::Mat& dst);
void Linear16ToSrgb8(const cv::Mat& src, cv::Mat& dst);

// In place. linearLight: scale the colour in linear light (sRGB textures), else in plain
// 8-bit arithmetic. Pixels with alpha 255 (and, when unpremultiplying, 0) are left alone.
void PremultiplyAlpha(cv::Mat& image, bool linearLight);
// Colour bytes above their alpha (not premultiplied data) saturate at 255.
void UnpremultiplyAlpha(cv::Mat& image, bool linearLight);

// Counts the colour bytes of the pixels with alpha 5 or more; each vector becomes 256 long.
void ComputeHistogram(const cv::Mat& image, ChannelHistogram& histogram);

// pow(base, exponent) with straight tangents below 0.0025 (exponents below 1) and above
// 0.9025 (exponents above 1).
float SoftPow(float base, float exponent);

// The per-channel exponents that bring the histogram's mean linear colour to target (linear
// values are SoftPow'ed by them). target is clamped into [0, 1] in place (NaN becomes 1). An
// empty first vector gives (1, 1, 1); a channel without counted pixels gives 1.
void SolveChannelGamma(const ChannelHistogram& histogram, float target[3], float exponents[3]);
// Maps the colour bytes through SoftPow in linear light with the channel's exponent.
void ApplyChannelGamma(cv::Mat& image, const float exponents[3]);

// Brackets and bisects a root of f(x) - target starting from guess with the given width;
// both are updated to the final interval's middle and width. Returns the steps taken (101
// when no sign change was found).
int FindRoot(const std::function<double(double)>& f, double target, double& width, double& guess);

// Tints with a packed 0x00RRGGBB colour: the lowest byte tints byte 0 (blue) of each pixel,
// the next byte 1, the third byte 2 (an overlay blend); alpha is left alone.
void TintImage(cv::Mat& image, uint32_t colour);
