/*
 * Covers the texture record and the pixel helpers beneath it. The record is driven through a
 * subclass that logs device calls instead of making them, so the tests can compare exact call
 * sequences, stored bytes and cached results without a graphics device. The helper tests build mip
 * chains and half floats and compare them with hand-worked values or with a plain reference built
 * from library calls. Tests that touch histograms or mip chains call InitColorTables first.
 */
#include "GenTextureInfo.h"

#include "ColorKernels.h"
#include "ColorTables.h"
#include "MImage.h"
#include "OglCubeTextureInfo.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The base record with the device's part replaced by a recorder.
class FakeTexture : public CGenTextureInfo {
public:
    // The owner is optional: only the test that resolves file names passes one.
    explicit FakeTexture(CGenTextureInfoTarget* owner = nullptr) : CGenTextureInfo(owner, nullptr) {}

    void SetSRGB(bool srgb) override { m_srgb = srgb; }
    // Logs the argument as well, so a test can tell an immediate load from a deferred one, and
    // reports success without loading anything.
    bool LoadImage(bool now) override
    {
        calls.push_back(now ? "LoadImage(true)" : "LoadImage(false)");
        return true;
    }
    uint32_t GetTextureId() override { return 0; }
    bool HasImage() override { return hasImage; }
    // The base version still has to run after the logging, because it is what empties the cached
    // histogram.
    void ReleaseTexture() override
    {
        calls.push_back("ReleaseTexture");
        CGenTextureInfo::ReleaseTexture();
    }
    void SetImage(MImage) override {}
    void GenerateMipmaps() override {}
    bool UploadMipLevels(const std::vector<MImage>&) override { return false; }
    bool CopyToOwnTexture() override { return false; }
    // Logged so that a test can count how often the histogram goes back to the pixels.
    MImage GetImage() override
    {
        calls.push_back("GetImage");
        return image;
    }
    MImage GetLevelImage(int32_t) override { return image; }

    // Set by the tests to switch the setters between their behaviour with and without an image.
    bool hasImage = false;
    MImage image;
    std::vector<std::string> calls;
};

// Puts a fixed prefix before the name, so a path that went through the owner can be told from one
// set directly.
class NameResolver : public CGenTextureInfoTarget {
public:
    std::wstring ResolveImagePath(const wchar_t* name) override { return L"/images/" + std::wstring(name); }
    std::wstring MakeMaskedImage(const wchar_t*, const wchar_t*) override { return {}; }
};

std::vector<uint8_t> Saved(CGenTextureInfo& texture, bool extended)
{
    CMemFileSZ out;
    // The first stream is for reading and the second for writing, and the unused side is null.
    ArchiveStreams archive(nullptr, &out);
    EXPECT_TRUE(texture.Save(archive, extended));
    // Copied out because the memory file ends with this function.
    return std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetSize());
}

TEST(GenTextureInfoTest, RecordRoundTripInBothForms)
{
    // 15 bytes: the length 4 and the name in 5, two flag bytes, four reserved bytes, and the load
    // mode as four bytes of 0xFF, which read as -1.
    const std::vector<uint8_t> plain = {4, 'c', '.', 'p', 'g', 1, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<uint8_t> extended = plain;
    extended.insert(extended.end(), {1, 0, 0, 0, 0});
    // Bytes as stored: the name, transparent, mipmaps, a reserved word, the load mode (-1), and
    // in the extended form the extra flag and another reserved word.
    for (bool isExtended : {false, true}) {
        SCOPED_TRACE(isExtended ? "extended" : "plain");
        const std::vector<uint8_t>& bytes = isExtended ? extended : plain;
        CMemFileSZ in(bytes.data(), bytes.size());
        ArchiveStreams archive(&in, nullptr);
        FakeTexture texture;
        // Nothing in the record tells which form it has, so the caller must pass the same flag to
        // Load and to Save.
        ASSERT_TRUE(texture.Load(archive, isExtended));
        EXPECT_EQ(L"c.pg", texture.GetFileName());
        EXPECT_TRUE(texture.IsTransparent());
        EXPECT_FALSE(texture.GetMipmaps());
        EXPECT_EQ(-1, texture.GetLoadMode());
        EXPECT_EQ(isExtended, texture.GetExtraFlag());
        EXPECT_EQ(bytes, Saved(texture, isExtended));
    }
}

TEST(GenTextureInfoTest, AnyNonZeroFlagByteIsTrue)
{
    // Read in order: an empty name, transparent 2, mipmaps 7, a reserved word of nines, load mode
    // 3 with its low byte first, extra flag 0x80, and a last reserved word. The reserved words are
    // not zero, to show that their contents do not make a load fail.
    const std::vector<uint8_t> bytes = {0, 2, 7, 9, 9, 9, 9, 3, 0, 0, 0, 0x80, 1, 2, 3, 4};
    CMemFileSZ in(bytes.data(), bytes.size());
    ArchiveStreams archive(&in, nullptr);
    FakeTexture texture;
    ASSERT_TRUE(texture.Load(archive, true));
    EXPECT_TRUE(texture.IsTransparent());
    EXPECT_TRUE(texture.GetMipmaps());
    EXPECT_EQ(3, texture.GetLoadMode());
    EXPECT_TRUE(texture.GetExtraFlag());
}

TEST(GenTextureInfoTest, ACutRecordFailsAndChangesNothing)
{
    const std::vector<uint8_t> bytes = {4, 'c', '.', 'p', 'g', 1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0};
    // Tries each length from 0 to 19 of the 20 bytes. At 15 the bytes would make a whole plain
    // record, but the extended form was asked for, so that cut has to fail too.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        CMemFileSZ in(bytes.data(), cut);
        ArchiveStreams archive(&in, nullptr);
        FakeTexture texture;
        texture.SetFileName(L"before.png");
        EXPECT_FALSE(texture.Load(archive, true));
        EXPECT_TRUE(archive.failed);
        // Load has to read the whole record before it stores anything. The record holds another
        // name, mipmaps off and load mode 5, so a value stored too early would replace the ones
        // expected here.
        EXPECT_EQ(L"before.png", texture.GetFileName());
        EXPECT_TRUE(texture.GetMipmaps());
        EXPECT_EQ(0, texture.GetLoadMode());
    }
}

TEST(GenTextureInfoTest, SettingsRebuildThroughUpdate)
{
    FakeTexture texture;
    // Without image or texture mipmaps always take the value and still call Update, which has
    // nothing to rebuild.
    texture.SetMipmaps(true);
    EXPECT_TRUE(texture.GetMipmaps());
    EXPECT_TRUE(texture.calls.empty());

    texture.hasImage = true;
    texture.SetMipmaps(true);
    EXPECT_TRUE(texture.calls.empty()) << "same value with an image: nothing";
    // A changed value with an image present rebuilds: the old texture is released first, then the
    // image is loaded at once.
    texture.SetMipmaps(false);
    EXPECT_EQ((std::vector<std::string>{"ReleaseTexture", "LoadImage(true)"}), texture.calls);
    texture.calls.clear();
    // False is already the value, so no rebuild follows.
    texture.SetTransparent(false);
    EXPECT_TRUE(texture.calls.empty());
    texture.SetTransparent(true);
    EXPECT_EQ((std::vector<std::string>{"ReleaseTexture", "LoadImage(true)"}), texture.calls);
    // Of the five setter calls only SetMipmaps(false) and SetTransparent(true) rebuilt, and the
    // counter follows those rebuilds.
    EXPECT_EQ(2, texture.GetChangeCounter());
}

TEST(GenTextureInfoTest, HistogramIsMadeOnceUntilTheTextureIsReleased)
{
    InitColorTables();
    FakeTexture texture;
    ASSERT_TRUE(texture.image.CreateFromPixels(2, 1, nullptr)); // fully transparent
    // A reference into the texture's own storage, which is how the check after the release can see
    // it emptied.
    const ChannelHistogram& first = texture.GetHistogram();
    for (const auto& channel : first) {
        // Fully transparent pixels are left out of the counts, yet each channel still has its 256
        // bins.
        ASSERT_EQ(256u, channel.size());
        for (int32_t count : channel)
            EXPECT_EQ(0, count);
    }
    texture.GetHistogram();
    EXPECT_EQ(1, std::count(texture.calls.begin(), texture.calls.end(), "GetImage"));
    texture.ReleaseTexture();
    EXPECT_TRUE(first[0].empty());
    const uint8_t opaque[8] = {7, 8, 9, 255, 7, 8, 9, 255};
    texture.image.CreateFromPixels(2, 1, opaque);
    // Both opaque pixels have 7 in their first channel, so bin 7 holds 2. The emptied histogram
    // was built again from the new image.
    EXPECT_EQ(2, texture.GetHistogram()[0][7]);
    EXPECT_EQ(2, std::count(texture.calls.begin(), texture.calls.end(), "GetImage"));
}

TEST(GenTextureInfoTest, FilePathMaskLinkAndOwner)
{
    NameResolver resolver;
    FakeTexture texture(&resolver);
    texture.SetFileName(L"Cloth.jpg");
    EXPECT_EQ(L"/images/Cloth.jpg", texture.GetFilePath());
    // A path set directly wins over the one the owner would make from the name.
    texture.SetResolvedPath(L"/scene/Images/Cloth.jpg");
    EXPECT_EQ(L"/scene/Images/Cloth.jpg", texture.GetFilePath());
    EXPECT_EQ(L"", FakeTexture().GetFilePath()) << "no owner, no path";

    auto mask = std::make_shared<FakeTexture>();
    texture.SetMaskTexture(mask, true);
    EXPECT_EQ(mask, texture.GetMaskTexture());
    EXPECT_TRUE(texture.GetMaskFlag());
    // The flag is taken over only together with a different mask, so passing false here has no
    // effect.
    texture.SetMaskTexture(mask, false);
    EXPECT_TRUE(texture.GetMaskFlag()) << "the same mask changes nothing";
    texture.SetMaskTexture(nullptr, false);
    EXPECT_EQ(nullptr, texture.GetMaskTexture());
    EXPECT_FALSE(texture.GetMaskFlag());
}

TEST(GenTextureInfoTest, TextureFileNames)
{
    // Case is ignored and only the text after the last point counts, so x.png.bak is refused. A
    // bare "png" has no extension, and a trailing blank makes a different one.
    const struct {
        const wchar_t* name;
        bool texture;
    } cases[] = {
        {L"cloth.jpg", true},   {L"cloth.JPEG", true},       {L"a/b.tga", true},    {L"x.tgaz", true},
        {L"x.bmp", true},       {L"x.bmpz", true},           {L"x.TIF", true},      {L"x.tiff", true},
        {L"logo.PNG", true},    {L"x.gif", false},           {L"x.psd", false},     {L"png", false},
        {L"x.png.bak", false},  {L"", false},                {L"x.jpg ", false},
    };
    // Narrowing the name character by character is enough for the failure message, as the names
    // are plain ASCII.
    for (const auto& c : cases)
        EXPECT_EQ(c.texture, IsTextureFileName(c.name)) << std::string(c.name, c.name + std::wcslen(c.name));
    EXPECT_EQ(nullptr, CreateTextureForFile(nullptr, nullptr, nullptr, L"a.png"));
}

TEST(TextureHelpersTest, MipChainSizes)
{
    InitColorTables();
    // Each side is halved and rounded down, but not below 1, until both are 1: 5 x 3 gives 2 x 1,
    // then 1 x 1. The full-size image is not part of the chain, so 1 x 1 gives an empty one.
    const struct {
        int width, height;
        std::vector<std::pair<int, int>> levels;
    } cases[] = {
        {1, 1, {}},
        {5, 3, {{2, 1}, {1, 1}}},
        {256, 1, {{128, 1}, {64, 1}, {32, 1}, {16, 1}, {8, 1}, {4, 1}, {2, 1}, {1, 1}}},
        {300, 200, {{150, 100}, {75, 50}, {37, 25}, {18, 12}, {9, 6}, {4, 3}, {2, 1}, {1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        MImage image;
        ASSERT_TRUE(image.CreateFromPixels(c.width, c.height, nullptr));
        std::vector<MImage> chain;
        image.BuildMipChain(chain);
        ASSERT_EQ(c.levels.size(), chain.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            EXPECT_EQ(c.levels[i].first, chain[i].GetWidth());
            EXPECT_EQ(c.levels[i].second, chain[i].GetHeight());
            EXPECT_EQ(-1, chain[i].GetDotsPerMeterX());
        }
    }
}

TEST(TextureHelpersTest, MipChainAveragesInLinearLight)
{
    InitColorTables();
    // Black and white side by side: the 1 x 1 level is half the light, 188 in sRGB, not 128.
    const uint8_t pixels[8] = {0, 0, 0, 255, 255, 255, 255, 255};
    MImage image;
    ASSERT_TRUE(image.CreateFromPixels(2, 1, pixels));
    std::vector<MImage> chain;
    image.BuildMipChain(chain);
    ASSERT_EQ(1u, chain.size());
    const cv::Vec4b p = chain[0].GetMat().at<cv::Vec4b>(0, 0);
    // The mean of 0 and 1 in linear light is 0.5, which encodes to 0.7354, or 187.5 of 255. The
    // tolerance of 1 allows for rounding either way.
    EXPECT_NEAR(188, p[0], 1);
    EXPECT_EQ(p[0], p[2]);
    EXPECT_EQ(255, p[3]);
    EXPECT_EQ(cv::Vec4b(0, 0, 0, 255), image.GetMat().at<cv::Vec4b>(0, 0)) << "the image itself is unchanged";
}

// The plain chain: the whole image in 16-bit linear light, each level the library's area
// resize of the one above, encoded back to 8 bits.
std::vector<cv::Mat> ReferenceMipChain(const cv::Mat& image)
{
    std::vector<cv::Mat> levels;
    cv::Mat previous;
    // Converted to linear light just once. The later levels start from 16-bit values, so the
    // rounding to 8 bits does not add up down the chain.
    Srgb8ToLinear16(image, previous);
    for (int width = image.cols, height = image.rows; width > 1 || height > 1;) {
        width = std::max(width / 2, 1);
        height = std::max(height / 2, 1);
        // Declared inside the loop so that each level gets its own pixels. The list stores only a
        // Mat header, and a reused buffer would overwrite the levels already in it.
        cv::Mat next, srgb;
        cv::resize(previous, next, cv::Size(width, height), 0.0, 0.0, cv::INTER_AREA);
        Linear16ToSrgb8(next, srgb);
        levels.push_back(srgb);
        previous = next;
    }
    return levels;
}

TEST(TextureHelpersTest, MipChainEqualsTheAreaResizeOfEachLevel)
{
    InitColorTables();
    // Odd sides give fractional cells, a side of 3 whole cells three wide, a side of 1 two-pixel
    // means rounded half to even. The even sizes take the banded 2 x 2 boxes: 96 x 64 until a
    // side turns odd, 320 x 192 and 512 x 256 to the band depth, the latter then with plain
    // 2 x 2 levels; 401 x 301 starts with a fractional level split over the workers.
    const cv::Size sizes[] = {{5, 3},     {300, 200}, {2, 1},    {1, 2},    {3, 3},     {3, 2},
                              {2, 3},     {7, 1},     {1, 9},    {6, 5},    {1000, 1},  {1, 999},
                              {64, 128},  {96, 64},   {320, 192}, {512, 256}, {258, 130}, {1000, 3},
                              {401, 301}};
    // A fixed seed gives the same pixels in each run, so a failure can be repeated.
    cv::RNG rng(20240607);
    for (const cv::Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        // Dark colours, where one 8-bit step is fewest linear words, show a word off soonest.
        cv::Mat pixels(size, CV_8UC4);
        // The upper bound is exclusive: the first channel stays within 0 to 63 while the others,
        // alpha included, cover 0 to 255.
        rng.fill(pixels, cv::RNG::UNIFORM, cv::Scalar(0, 0, 0, 0), cv::Scalar(64, 256, 256, 256));
        MImage image;
        ASSERT_TRUE(image.CreateFromPixels(size.width, size.height, pixels.data));
        std::vector<MImage> chain;
        image.BuildMipChain(chain);
        const std::vector<cv::Mat> expected = ReferenceMipChain(pixels);
        ASSERT_EQ(expected.size(), chain.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            // The sizes must agree before the next line, since the norm is defined only for
            // matrices of equal size.
            ASSERT_EQ(expected[i].size(), chain[i].GetMat().size()) << "level " << i + 1;
            // Exact equality is required, so a faster path in BuildMipChain may not differ from
            // the plain resize by a single step.
            EXPECT_EQ(0.0, cv::norm(expected[i], chain[i].GetMat(), cv::NORM_INF)) << "level " << i + 1;
        }
    }
}

TEST(TextureHelpersTest, FloatToHalfTruncates)
{
    // 1.0009765 lies just below 1 + 1/1024, the next half after 1, so it drops to 0x3C00 where
    // rounding would give 0x3C01. 65504 is the largest finite half and 65536 becomes infinity.
    // 6.1035156e-5 is the smallest normal half, and 1e-5 below it becomes zero. The sign is kept
    // even when the value vanishes.
    const struct {
        float value;
        uint16_t half;
    } cases[] = {
        {1.0f, 0x3C00},      {65536.0f, 0x7C00}, {1e-5f, 0x0000},        {-2.0f, 0xC000},
        {-1e-9f, 0x8000},    {65504.0f, 0x7BFF}, {1.0009765f, 0x3C00},   {std::numeric_limits<float>::infinity(), 0x7C00},
        {0.5f, 0x3800},      {6.1035156e-5f, 0x0400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.half, FloatToHalf(c.value)) << c.value;
    // Checked by its bits, because a NaN has many valid patterns: the sign and the five exponent
    // bits must be set and the fraction must not be zero, or it would read as infinity.
    const uint16_t nan = FloatToHalf(-std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(0xFC00, nan & 0xFC00);
    EXPECT_NE(0, nan & 0x03FF) << "still a NaN";
}

} // namespace
