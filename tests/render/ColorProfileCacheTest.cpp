/*
 * Builds small profile setups in two temporary folders, then asks the cache for profiles and
 * transforms and compares the handles it gives back. Equal handles show that an entry was reused,
 * different ones that it was not, and null stands for no profile or no conversion. The two folders
 * and the cache are shared by the whole process, so the fixture points the folders at its own
 * directories and empties the cache before a test, and undoes this afterwards. Later tests run
 * real pixels and float colours through the transforms.
 */
#include "ColorProfileCache.h"

#include "AppFolders.h"
#include "TempDir.h"
#include "TextConv.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <lcms2.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The slash matters because the names below are appended by plain concatenation.
const std::string kResources = QZ_RESOURCES_DIR "/";
// Relative to either folder, so one name gives the source, the resources copy and the application
// data copy.
const std::string kRgb = "ColorProfiles/RGB Profiles/";
const std::string kCmyk = "ColorProfiles/CMYK Profiles/";

std::wstring Wide(const std::string& utf8)
{
    std::wstring out;
    Utf8ToWide(out, utf8);
    return out;
}

// An RGB profile of our own with the given description.
void WriteProfile(const std::string& path, const char* description, bool srgbPrimaries)
{
    // A temporary folder starts without the profile subfolders, and saving does not create them.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    cmsHPROFILE profile = nullptr;
    if (srgbPrimaries) {
        profile = cmsCreate_sRGBProfile();
    } else {
        cmsCIExyY white = {0.3127, 0.3290, 1.0};
        // Primaries wider than those of sRGB (red at x 0.70 against 0.64) with gamma 1.8, so this
        // profile really differs from sRGB and not just in its description.
        cmsCIExyYTRIPLE primaries = {{0.70, 0.29, 1.0}, {0.17, 0.80, 1.0}, {0.13, 0.04, 1.0}};
        cmsToneCurve* gamma = cmsBuildGamma(nullptr, 1.8);
        cmsToneCurve* curves[3] = {gamma, gamma, gamma};
        profile = cmsCreateRGBProfile(&white, &primaries, curves);
        // The profile has its own copy of the curve by now. The three slots hold one pointer, so
        // it is freed once.
        cmsFreeToneCurve(gamma);
    }
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", description);
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    // A fatal assertion can stand only in a function that returns void, so this helper returns
    // nothing.
    ASSERT_TRUE(cmsSaveProfileToFile(profile, path.c_str()));
    cmsCloseProfile(profile);
}

// An RGB profile with sRGB primaries and one gamma curve, opened from its bytes.
ColorProfile MakeGammaProfile(const char* description, double gamma)
{
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    // The primaries are the same for each call, so two profiles made here differ only in their
    // tone curve and description.
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", description);
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    cmsUInt32Number size = 0;
    // With a null buffer the call only reports the size needed, and the second call fills a buffer
    // of that size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    // The buffer is gone once this returns, so the opened profile must not go on reading from it.
    return OpenColorProfile(bytes.data(), bytes.size());
}

void CopyFile(const std::string& from, const std::string& to)
{
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    // Overwriting lets InstallResources run after a test has already put one of the files in
    // place.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// A new fixture object is made for each test, so both folders start out empty and a test installs
// just the files it needs. A missing file is therefore a deliberate part of a test.
class ColorProfileCacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetResourcesFolder(Wide(m_resources.Path()));
        SetAppDataFolder(Wide(m_appData.Path()));
        // Cleared after the folders are set, so that no profile found by an earlier test in this
        // process answers for the new folders.
        ClearColorProfileCache();
    }

    void TearDown() override
    {
        // TearDown runs before the TempDir members are destroyed, so the process stops pointing at
        // these folders while they still exist.
        SetResourcesFolder(Wide(kResources));
        SetAppDataFolder(L"");
        ClearColorProfileCache();
    }

    // The system's profiles in the temporary resources folder, as the build puts them.
    void InstallResources()
    {
        for (const std::string& name : {kRgb + "AdobeRGB1998.icc", kRgb + "sRGB.icc", kCmyk + "USWebCoatedSWOP.icc"})
            CopyFile(kResources + name, m_resources.File(name));
    }

    TempDir m_resources;
    TempDir m_appData;
};

TEST_F(ColorProfileCacheTest, ProfilesAreLookedUpInTheApplicationDataFolderFirst)
{
    // A file found nowhere gives an empty path, not the path where it would have been.
    EXPECT_EQ("", FindColorProfilePath(ColorProfileKind::RGB, "AdobeRGB1998.icc")) << "in neither folder";
    InstallResources();
    EXPECT_EQ(m_resources.File(kRgb + "AdobeRGB1998.icc"), FindColorProfilePath(ColorProfileKind::RGB, "AdobeRGB1998.icc"));
    EXPECT_EQ(m_resources.File(kCmyk + "USWebCoatedSWOP.icc"),
              FindColorProfilePath(ColorProfileKind::CMYK, "USWebCoatedSWOP.icc"));
    // Written before the first GetRgbProfile call of this test, so no working profile is cached
    // yet that could answer in its place.
    WriteProfile(m_appData.File(kRgb + "AdobeRGB1998.icc"), "Own working space", false);
    EXPECT_EQ(m_appData.File(kRgb + "AdobeRGB1998.icc"), FindColorProfilePath(ColorProfileKind::RGB, "AdobeRGB1998.icc"));
    EXPECT_EQ("Own working space", GetProfileDescription(GetRgbProfile()));

    // The sRGB profile is read from the resources folder only.
    WriteProfile(m_appData.File(kRgb + "sRGB.icc"), "Not the display", false);
    EXPECT_EQ("sRGB", GetProfileDescription(GetSrgbProfile()));
}

TEST_F(ColorProfileCacheTest, EverySrgbProfileIsTheOneDefaultHandle)
{
    InstallResources();
    // A working profile whose description begins "sRGB" is the default sRGB profile itself.
    WriteProfile(m_appData.File(kRgb + "AdobeRGB1998.icc"), "sRGB built here", true);
    // The file in the application data folder hides the installed Adobe RGB profile, so this call
    // opens the sRGB one written above.
    const ColorProfile working = GetRgbProfile();
    ASSERT_TRUE(working);
    // The handles are compared, not the contents: the working profile and the one read from
    // sRGB.icc both give way to the single default handle.
    EXPECT_EQ(GetDefaultSrgbProfile(), working);
    EXPECT_EQ(GetDefaultSrgbProfile(), GetSrgbProfile());
    // Null is the answer for "no conversion needed" here, not a sign of failure.
    EXPECT_EQ(nullptr, GetImageTransform(GetSrgbProfile(), working)) << "converting sRGB into it does nothing";
    EXPECT_EQ(working, GetRgbProfile()) << "cached";
}

TEST_F(ColorProfileCacheTest, ProfilesOfTheWrongKindAreDropped)
{
    // A CMYK file as the working RGB profile and an RGB file as the CMYK profile.
    CopyFile(kResources + kCmyk + "USWebCoatedSWOP.icc", m_resources.File(kRgb + "AdobeRGB1998.icc"));
    // Names and folders are right and only the contents are swapped, so the kind has to be judged
    // by the colour space inside the file.
    CopyFile(kResources + kRgb + "AdobeRGB1998.icc", m_resources.File(kCmyk + "USWebCoatedSWOP.icc"));
    EXPECT_EQ(nullptr, GetRgbProfile());
    EXPECT_EQ(nullptr, GetCmykProfile());
    // Not a profile at all.
    std::filesystem::remove(m_resources.File(kRgb + "AdobeRGB1998.icc"));
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the getter looks for it.
    std::ofstream(m_resources.File(kRgb + "AdobeRGB1998.icc"), std::ios::binary) << "not a colour profile";
    EXPECT_EQ(nullptr, GetRgbProfile());
    // Four bytes cannot hold even the 128-byte header of an ICC profile.
    EXPECT_EQ(nullptr, OpenColorProfile("junk", 4));
}

TEST_F(ColorProfileCacheTest, TransformsAreMadeOnlyBetweenDifferentProfiles)
{
    InstallResources();
    const ColorProfile working = GetRgbProfile();
    const ColorProfile srgb = GetSrgbProfile();
    ASSERT_TRUE(working && srgb);
    // The description comes from inside the file and is not its file name.
    EXPECT_EQ("Compatible with Adobe RGB (1998)", GetProfileDescription(working));
    EXPECT_EQ(nullptr, GetImageTransform(nullptr, working));
    EXPECT_EQ(nullptr, GetImageTransform(working, nullptr)) << "nothing to convert into";
    EXPECT_EQ(nullptr, GetImageTransform(working, working));
    // The same description in another handle counts as the same profile.
    const std::vector<uint8_t> bytes = SaveProfileToBytes(working);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(nullptr, GetImageTransform(OpenColorProfile(bytes.data(), bytes.size()), working));

    const ColorTransform transform = GetImageTransform(srgb, working);
    ASSERT_NE(nullptr, transform);
    EXPECT_EQ(transform, GetImageTransform(srgb, working)) << "cached by the pair";
    // The pair is ordered: the way back is a different conversion and needs its own entry.
    EXPECT_NE(transform, GetImageTransform(working, srgb));
    // The same pair must not find the image transform here, because colour transforms run on
    // floats and image transforms on 8-bit pixels.
    EXPECT_NE(transform, GetColorTransform(srgb, working)) << "colour transforms have their own cache";
}

TEST_F(ColorProfileCacheTest, ProfilesSharingADescriptionGetTheirOwnTransforms)
{
    InstallResources();
    const ColorProfile srgb = GetSrgbProfile();
    // Gamma 1.0 and 2.6 lie on either side of the sRGB curve, so a transform taken from the wrong
    // profile shows clearly in the values below. The shared description makes a cache keyed by
    // description alone mix them up.
    const ColorProfile linear = MakeGammaProfile("Scanner RGB", 1.0);
    const ColorProfile dark = MakeGammaProfile("Scanner RGB", 2.6);
    ASSERT_TRUE(srgb && linear && dark);
    ASSERT_EQ(GetProfileDescription(linear), GetProfileDescription(dark));
    const std::vector<uint8_t> linearBytes = SaveProfileToBytes(linear);
    const ColorProfile linearAgain = OpenColorProfile(linearBytes.data(), linearBytes.size());

    // Both getters have the same signature, so one loop puts the image cache and the colour cache
    // through the same checks.
    struct Getter {
        const char* name;
        ColorTransform (*get)(const ColorProfile&, const ColorProfile&);
    };
    const Getter getters[] = {{"image", GetImageTransform}, {"colour", GetColorTransform}};
    for (const Getter& getter : getters) {
        SCOPED_TRACE(getter.name);
        const ColorTransform fromLinear = getter.get(linear, srgb);
        const ColorTransform fromDark = getter.get(dark, srgb);
        // Null is ruled out first, since two nulls would pass the last comparison of this loop and
        // prove nothing.
        ASSERT_TRUE(fromLinear && fromDark);
        EXPECT_NE(fromLinear, fromDark) << "as the source";
        EXPECT_NE(getter.get(srgb, linear), getter.get(srgb, dark)) << "as the destination";
        EXPECT_EQ(fromLinear, getter.get(linearAgain, srgb)) << "the same bytes in another handle share one";
    }

    // Mid gray: a linear source lightens it on the way to sRGB, a gamma of 2.6 darkens it.
    cv::Mat fromLinear(1, 1, CV_8UC4, cv::Scalar(100, 100, 100, 255));
    // A plain assignment would share the pixels, and TransformImage converts in place.
    cv::Mat fromDark = fromLinear.clone();
    ASSERT_TRUE(TransformImage(fromLinear, linear, srgb));
    ASSERT_TRUE(TransformImage(fromDark, dark, srgb));
    EXPECT_GT(fromLinear.at<cv::Vec4b>(0, 0)[1], 150);
    EXPECT_LT(fromDark.at<cv::Vec4b>(0, 0)[1], 100);

    std::array<float, 4> linearColour = {0.4f, 0.4f, 0.4f, 1.0f};
    std::array<float, 4> darkColour = linearColour;
    // The returned handle lives until the end of the statement, which covers the call. The last
    // argument counts pixels, so one colour of four floats is converted in place. From 0.4 the
    // linear source gives about 0.67 and the dark one about 0.34.
    cmsDoTransform(GetColorTransform(linear, srgb).get(), linearColour.data(), linearColour.data(), 1);
    cmsDoTransform(GetColorTransform(dark, srgb).get(), darkColour.data(), darkColour.data(), 1);
    EXPECT_GT(linearColour[1], darkColour[1] + 0.2f);
}

TEST_F(ColorProfileCacheTest, TransformImageConvertsRowsAndKeepsAlpha)
{
    InstallResources();
    // Channels are blue, green, red, alpha. An alpha of 77 would show both a reset to 255 and a
    // conversion as if it were colour.
    cv::Mat image(300, 7, CV_8UC4, cv::Scalar(40, 200, 90, 77));
    const cv::Mat before = image.clone();
    ASSERT_TRUE(TransformImage(image, GetSrgbProfile(), GetRgbProfile()));
    const cv::Vec4b first = image.at<cv::Vec4b>(0, 0);
    EXPECT_NE(before.at<cv::Vec4b>(0, 0), first);
    EXPECT_EQ(77, first[3]);
    // The input has one colour throughout, so the result must equal an image filled with its first
    // pixel. The infinity norm is the largest difference in a channel, so 0 allows no stray row.
    EXPECT_EQ(0, cv::norm(image, cv::Mat(300, 7, CV_8UC4, cv::Scalar(first)), cv::NORM_INF)) << "every row converted";

    cv::Mat untouched = before.clone();
    // Equal profiles count as success although there is no transform to run, and the pixels stay
    // as they were.
    ASSERT_TRUE(TransformImage(untouched, GetSrgbProfile(), GetSrgbProfile()));
    EXPECT_EQ(0, cv::norm(untouched, before, cv::NORM_INF));
    cv::Mat gray(1, 1, CV_8UC1);
    // One channel is not a layout the function converts, and it reports this by returning false.
    EXPECT_FALSE(TransformImage(gray, GetSrgbProfile(), GetRgbProfile()));
}

TEST_F(ColorProfileCacheTest, CmykSourceConvertsAndLeavesAlphaOpaque)
{
    InstallResources();
    // The fourth byte is black ink going in and alpha coming out. It starts at 0, so a byte merely
    // carried over would fail the check for 255.
    cv::Mat image(2, 2, CV_8UC4, cv::Scalar(255, 0, 0, 0)); // cyan, no black
    ASSERT_TRUE(TransformImage(image, GetCmykProfile(), GetRgbProfile()));
    for (int i = 0; i < 4; ++i) {
        const cv::Vec4b p = image.at<cv::Vec4b>(i / 2, i % 2);
        EXPECT_EQ(255, p[3]);
        EXPECT_GT(p[0], p[2] + 60) << "cyan: blue well above red";
    }
}

TEST_F(ColorProfileCacheTest, TransformColorWithoutAWorkingProfileIsTheIdentity)
{
    // Only the sRGB profile is there.
    CopyFile(kResources + kRgb + "sRGB.icc", m_resources.File(kRgb + "sRGB.icc"));
    // Values on both sides of the range 0 to 1 show whether clamping took place.
    const std::array<float, 4> colour = {1.2f, 0.5f, -0.1f, 1.0f};
    EXPECT_EQ(colour, TransformColor(colour)) << "no clamping without a transform";

    // The first half asked for a working profile while there was none. Clearing keeps that answer
    // from deciding the second half.
    ClearColorProfileCache();
    InstallResources();
    const std::array<float, 4> converted = TransformColor(colour);
    EXPECT_EQ(1.0f, converted[3]);
    for (float v : converted) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    // Adobe RGB's green is beyond sRGB: its red comes out negative and is clamped.
    const std::array<float, 4> green = TransformColor({0.0f, 1.0f, 0.0f, 0.5f});
    EXPECT_EQ(0.0f, green[0]);
    EXPECT_GT(green[1], 0.99f);
    EXPECT_EQ(0.5f, green[3]) << "alpha passes through";
}

TEST_F(ColorProfileCacheTest, GettersAreSafeFromManyThreads)
{
    InstallResources();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves.
    std::vector<ColorTransform> seen(8);
    // SetUp has emptied the cache, so the threads compete to load both profiles and make the
    // transform. The index is captured by value because the loop goes on changing it.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = GetImageTransform(GetSrgbProfile(), GetRgbProfile()); });
    for (std::thread& t : threads)
        t.join();
    // Eight nulls would also be equal to each other, so null is excluded before the comparison.
    ASSERT_NE(nullptr, seen[0]);
    for (const ColorTransform& t : seen)
        EXPECT_EQ(seen[0], t) << "one transform for the pair";
}

} // namespace
