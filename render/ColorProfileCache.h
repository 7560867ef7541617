// The ICC profiles the program works with (the working RGB profile, the CMYK profile for
// untagged CMYK images, the display's sRGB profile), kept for the life of the process, and the
// colour transforms between them, built once per pair of profiles (matched by their bytes,
// not only their descriptions, which different profiles may share). Every cache
// test and update happens under one recursive lock, the only lock image loading takes on the
// worker threads; the transforms themselves are shared without it.
#pragma once

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Little CMS handles (untyped pointers in its API), closed or deleted with the last owner.
using ColorProfile = std::shared_ptr<void>;
using ColorTransform = std::shared_ptr<void>;

enum class ColorProfileKind { RGB, CMYK };

// What a file's pixels are, whatever they are widened to on decoding.
enum class PixelSpace { Grey, Rgb, Cmyk };

constexpr std::size_t kMaxCachedProfileBytes = std::size_t{4} << 20;

// "ColorProfiles/RGB Profiles/" or "ColorProfiles/CMYK Profiles/" + name, under the
// application-data folder when the file is there, else under the resources folder; empty
// when it is in neither. UTF-8.
std::string FindColorProfilePath(ColorProfileKind kind, const std::string& name);

// Each may be empty (no file, or a file of the wrong kind). Every sRGB profile the program
// uses is the one handle GetDefaultSrgbProfile gives, so same-profile tests by pointer hold.
ColorProfile GetRgbProfile();
ColorProfile GetCmykProfile();
ColorProfile GetSrgbProfile();
ColorProfile GetDefaultSrgbProfile();

// Null when the bytes are not a profile.
ColorProfile OpenColorProfile(const void* bytes, std::size_t size);
// The same, read where the bytes are instead of from a copy: keeper keeps them for the life of
// the profile, or, when empty, the caller lets the profile go before the bytes.
ColorProfile OpenColorProfileInPlace(const void* bytes, std::size_t size, std::shared_ptr<const void> keeper);

// The English (US) description, UTF-8; empty for an empty handle or a profile without one.
std::string GetProfileDescription(const ColorProfile& profile);
bool IsSrgbProfile(const ColorProfile& profile);
bool IsCmykProfile(const ColorProfile& profile);
// Whether the profile describes pixels of that kind: grey, RGB or CMYK, each only its own.
bool ProfileFitsPixels(const ColorProfile& profile, PixelSpace pixels);
std::vector<uint8_t> SaveProfileToBytes(const ColorProfile& profile);

// Empty when no conversion is needed (a missing or identical profile, equal descriptions, or
// two sRGB profiles) or the transform cannot be made. A transform from or to a profile of more
// than kMaxCachedProfileBytes is made for the caller alone: caching it would keep a copy of
// the profile's bytes to match it by. The image transform takes 8-bit pixels
// of the source's space (BGRA, CMYK, or gray in the first byte) to 8-bit BGRA; the colour
// transform takes floats to RGBA floats.
ColorTransform GetImageTransform(const ColorProfile& source, const ColorProfile& destination);
ColorTransform GetColorTransform(const ColorProfile& source, const ColorProfile& destination);

// Converts an 8-bit four-channel image in place, rows in parallel; alpha is kept, except that
// a CMYK source leaves every alpha at 255. Without a transform the image is left as it is.
// False only for an image of another type.
bool TransformImage(cv::Mat& image, const ColorProfile& source, const ColorProfile& destination);

// Red, green, blue, alpha from the working RGB space to sRGB, each result clamped to [0, 1];
// unchanged when there is no transform.
std::array<float, 4> TransformColor(const std::array<float, 4>& colour);

// Builds the cache (its lock, maps and default profile names) at start-up, so that its
// destructor, which releases the cached profiles, runs in its place in the exit order.
void InitColorProfileCache();

// Forgets every cached profile and transform, so that the next request looks for the files
// again (tests change the folders).
void ClearColorProfileCache();
