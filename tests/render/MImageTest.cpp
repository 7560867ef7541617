/*
 * Builds small picture files in memory, writes them to a temporary folder, loads them through
 * MImage and compares the pixels with values worked out by hand or by calling Little CMS and
 * libjpeg directly. The fixture puts the process-wide state back before each test: folders,
 * profile cache, the messages of a load and the desktop script that records message boxes. Later
 * tests turn to refusals: too many scans, budgets of pixels and address space, and paths that are
 * not regular files. The pixel budget is shared by the whole process, so a test that changes it in
 * this process hands it back when it ends.
 */
#include "MImage.h"

#include "ColorProfileCache.h"
#include "ColorTables.h"
#include "ImageFixtures.h"

#include "AddressSpaceLimit.h"
#include "AppFolders.h"
#include "LoadMessages.h"
#include "LogCapture.h"
#include "ShowMessage.h"
#include "TempDir.h"
#include "TextConv.h"

#include "QzDesktop.h"
#include "TestTimeScale.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <lcms2.h>
#include <jpeglib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// The image and folder functions take wide paths, while the temporary folders and file writers
// deal in UTF-8 strings, so nearly each call of Load passes through here.
std::wstring Wide(const std::string& utf8)
{
    std::wstring out;
    Utf8ToWide(out, utf8);
    return out;
}

// The closing slash matters: the profile paths below are made by plain concatenation. They also
// rely on this string being defined first, since globals of one source file are initialised in the
// order they are written.
const std::string kResources = QZ_RESOURCES_DIR "/";
// Expected as the working RGB profile: a load whose third argument is false is compared with a
// conversion into this one, and a load with true into sRGB.
const std::string kAdobeProfile = kResources + "ColorProfiles/RGB Profiles/AdobeRGB1998.icc";
const std::string kSrgbProfile = kResources + "ColorProfiles/RGB Profiles/sRGB.icc";
const std::string kCmykProfile = kResources + "ColorProfiles/CMYK Profiles/USWebCoatedSWOP.icc";

// BGRA pixels of a 2 x 2 image: each pixel tells its place.
Bytes Pixels2x2()
{
    // The tens digit is the channel and the units digit the pixel: 32 is byte 2 (red) of pixel 2,
    // which lies at row 1, column 0. Swapped rows, columns or channels each give a different wrong
    // number, and alpha of 40 to 43 is neither 0 nor 255, so alpha that was lost or forced shows
    // as well.
    return {10, 20, 30, 40, 11, 21, 31, 41, 12, 22, 32, 42, 13, 23, 33, 43};
}

// The reference conversion, straight through Little CMS.
cv::Vec4b Converted(const std::string& from, const std::string& to, uint32_t inputFormat, const uint8_t* pixel)
{
    // Both profiles are opened from disk for each pixel. That is slow, but it keeps the expected
    // value independent of the profile cache the tests exercise.
    cmsHPROFILE source = cmsOpenProfileFromFile(from.c_str(), "r");
    cmsHPROFILE target = cmsOpenProfileFromFile(to.c_str(), "r");
    // Callers mostly compare the result exactly, so the intent has to be the one the image code
    // converts with; another intent could shift values by a few steps and fail them.
    cmsHTRANSFORM t = cmsCreateTransform(source, inputFormat, target, TYPE_BGRA_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    uint8_t out[4] = {0, 0, 0, 0};
    // Little CMS leaves the extra channel of its output untouched unless told to copy alpha, so
    // the fourth byte is seeded with the input's. For BGRA input that is the alpha; for CMYK input
    // it is the black ink, which is why the CMYK tests use only the first three channels of the
    // answer.
    std::memcpy(out, pixel, 4);
    cmsDoTransform(t, pixel, out, 1);
    cmsDeleteTransform(t);
    cmsCloseProfile(source);
    cmsCloseProfile(target);
    return cv::Vec4b(out[0], out[1], out[2], out[3]);
}

// Gives each test two temporary folders, one for its files and one as application data, and
// collects the text of any message box the code asks for.
class MImageTest : public testing::Test {
protected:
    // Runs once before the first test of the suite. The resources folder is set here and again in
    // SetUp, so a test starts from it whatever an earlier one left.
    static void SetUpTestSuite()
    {
        InitColorTables();
        SetResourcesFolder(Wide(kResources));
        InitImageLibrary();
    }

    void SetUp() override
    {
        SetResourcesFolder(Wide(kResources));
        // Application data goes to a temporary folder too, so that a test neither reads nor
        // changes the settings of whoever runs it.
        SetAppDataFolder(Wide(m_appData.Path()));
        // A profile kept from an earlier test would otherwise answer for this one, although the
        // folders have changed since.
        ClearColorProfileCache();
        // Each test is a load of its own: what an earlier one showed is shown again.
        BeginLoadMessages();
        // Stands in for the desktop: each request is recorded and gets a default answer at once,
        // so no box opens and tests can check how many were asked for and with what text. The
        // function holds this fixture's address, so it must be taken away before the fixture is
        // destroyed.
        qz::SetDesktopScript([this](const qz::DesktopRequest& request) {
            m_messages.push_back(request.text);
            return qz::DesktopAnswer{};
        });
    }

    void TearDown() override
    {
        // First of all the script goes, since it writes into m_messages of a fixture that is about
        // to end; a later request must not reach it.
        qz::SetDesktopScript({});
        SetAppDataFolder(L"");
        ClearColorProfileCache();
    }

    std::string Write(const std::string& name, const Bytes& bytes)
    {
        // The same name gives the same path, so loops over cases reuse one name, and a path kept
        // from an earlier case then names the newer content.
        const std::string path = m_dir.File(name);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot stand in
        // a function that returns a string. A failed write is reported, and the test goes on to
        // fail at its load.
        EXPECT_TRUE(WriteFileBytes(path, bytes));
        return path;
    }

    // Row comes before column, and the bytes are blue, green, red, alpha. OpenCV checks the
    // position only in debug builds, so tests assert the size before they read pixels.
    static cv::Vec4b At(const MImage& image, int row, int col) { return image.GetMat().at<cv::Vec4b>(row, col); }

    TempDir m_dir;
    TempDir m_appData;
    // In the order the boxes were asked for. Tests of damaged files expect it empty, which tells a
    // refused file from one that ran out of memory.
    std::vector<std::wstring> m_messages;
};

TEST_F(MImageTest, EmptyImageHasNoPixelsAndNoResolution)
{
    const MImage image;
    EXPECT_FALSE(image.HasPixels());
    EXPECT_FALSE(image.IsTransparent());
    // -1 means that no resolution was ever set. A loaded file that states none reports 3780
    // instead, so the two cases stay distinguishable.
    EXPECT_EQ(-1, image.GetDotsPerMeterX());
    EXPECT_EQ(-1, image.GetDotsPerMeterY());
    // A default cv::Mat reports one channel, so the matrix of an empty image has to be given the
    // four-channel type for callers that look at the type before the size.
    EXPECT_EQ(CV_8UC4, image.GetMat().type());
}

TEST_F(MImageTest, Bmp32RowOrderFollowsHeightSignAndRequest)
{
    // In flipped, true means that row 0 of the image is the second row stored in the file. That is
    // so when a positive height meets a request for top-down rows, or a negative height a request
    // for bottom-up rows; in the other two cases the rows are taken as stored.
    struct Case {
        const char* name;
        int32_t height;
        bool topDown;
        bool flipped;
    };
    // A positive height stores the bottom row first, a negative one the top row.
    const Case cases[] = {
        {"bottom-up file, bottom-up rows", 2, false, false},
        {"bottom-up file, top-down rows", 2, true, true},
        {"top-down file, top-down rows", -2, true, false},
        {"top-down file, bottom-up rows", -2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two resolutions differ so that horizontal and vertical values that trade places are
        // noticed.
        const std::string path = Write("rows.bmp", MakeBmp32(2, c.height, Pixels2x2(), 5000, 6000));
        MImage image;
        ASSERT_TRUE(image.ReadBmp32(Wide(path), c.topDown));
        ASSERT_EQ(2, image.GetWidth());
        ASSERT_EQ(2, image.GetHeight());
        EXPECT_EQ(c.flipped ? cv::Vec4b(12, 22, 32, 42) : cv::Vec4b(10, 20, 30, 40), At(image, 0, 0));
        EXPECT_EQ(c.flipped ? cv::Vec4b(10, 20, 30, 40) : cv::Vec4b(12, 22, 32, 42), At(image, 1, 0));
        EXPECT_EQ(5000, image.GetDotsPerMeterX());
        EXPECT_EQ(6000, image.GetDotsPerMeterY());
        // Whatever the alpha bytes hold.
        EXPECT_TRUE(image.IsTransparent());
    }
}

TEST_F(MImageTest, Bmp32ThroughLoadKeepsItsAlphaAndDefaultResolution)
{
    const std::string path = Write("plain.bmp", MakeBmp32(2, -2, Pixels2x2()));
    MImage image;
    // The flags of Load, as used all through these tests: rows top-down, sRGB as the target
    // instead of the working profile, and embedded profiles kept without comparison or conversion.
    // Here the negative height and the top-down request agree, so the pixels come back in stored
    // order.
    ASSERT_TRUE(image.Load(Wide(path), true, true, false));
    EXPECT_EQ(cv::Vec4b(10, 20, 30, 40), At(image, 0, 0));
    EXPECT_EQ(cv::Vec4b(13, 23, 33, 43), At(image, 1, 1));
    // 3780 dots per metre is 96 dots per inch: 96 / 0.0254 = 3779.5, rounded up.
    EXPECT_EQ(3780, image.GetDotsPerMeterX()) << "no resolution in the file";
    EXPECT_EQ(3780, image.GetDotsPerMeterY());
}

// Most writers leave the fourth byte 0 in an opaque picture: alpha that is 0 everywhere makes it
// opaque, unless the caller keeps it (a combined image of this program's); one byte of real
// alpha keeps every byte as it is.
TEST_F(MImageTest, Bmp32WhoseAlphaIsZeroEverywhereIsOpaque)
{
    // firstAlpha is the expected alpha of the first pixel, and keep is passed to KeepZeroBmpAlpha
    // before the file is read. The flag has to be set first, because the decision about zero alpha
    // falls while reading.
    struct Case {
        const char* name;
        Bytes pixels;
        bool keep;
        uint8_t firstAlpha;
        bool transparent;
    };
    // Alpha is byte 3 of each pixel, hence the start at 3 and the step of 4; the colours stay as
    // they were.
    Bytes zero = Pixels2x2();
    for (std::size_t i = 3; i < zero.size(); i += 4)
        zero[i] = 0;
    Bytes oneByte = zero;
    // Byte 15 is the alpha of the last pixel, with the smallest value that is not 0. A reader that
    // looked only at the first pixels, or took 1 for nothing, would wrongly make the picture
    // opaque.
    oneByte[15] = 1;
    const Case cases[] = {
        {"alpha 0 everywhere", zero, false, 255, false},
        {"alpha 0 everywhere, kept", zero, true, 0, true},
        {"one pixel of alpha 1", oneByte, false, 0, true},
        {"real alpha", Pixels2x2(), false, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("alpha.bmp", MakeBmp32(2, -2, c.pixels));
        for (const bool throughLoad : {false, true}) {
            SCOPED_TRACE(throughLoad ? "Load" : "ReadBmp32");
            MImage image;
            image.KeepZeroBmpAlpha(c.keep);
            // Both entrances are tried with the same file, because the rule about zero alpha must
            // hold for the reader alone and for the full load that goes through it.
            ASSERT_TRUE(throughLoad ? image.Load(Wide(path), true, true, false) : image.ReadBmp32(Wide(path), true));
            EXPECT_EQ(cv::Vec4b(10, 20, 30, c.firstAlpha), At(image, 0, 0));
            // The four cases give 255 (all zero), 0 (all zero but kept), 1 (one real byte) and 43
            // (real alpha) for the last pixel.
            EXPECT_EQ(c.pixels[15] == 0 && !c.keep ? 255 : c.pixels[15], At(image, 1, 1)[3]);
            EXPECT_EQ(cv::Vec3b(13, 23, 33), cv::Vec3b(At(image, 1, 1)[0], At(image, 1, 1)[1], At(image, 1, 1)[2]));
            EXPECT_EQ(c.transparent, image.IsTransparent());
        }
    }
}

TEST_F(MImageTest, Bmp24IsRefusedByTheOwnReaderAndDecodedByTheLibrary)
{
    // ReadBmp32 takes 32-bit files only. Its refusal must not end the load: Load has to go on to
    // the image library, which fills alpha with 255 and leaves the image marked as not
    // transparent.
    const std::string path = Write("rgb.bmp", MakeBmp24(2, 1, {1, 2, 3, 4, 5, 6}));
    MImage own;
    EXPECT_FALSE(own.ReadBmp32(Wide(path), false));
    MImage image;
    ASSERT_TRUE(image.Load(Wide(path), false, true, false));
    EXPECT_EQ(cv::Vec4b(1, 2, 3, 255), At(image, 0, 0));
    EXPECT_EQ(cv::Vec4b(4, 5, 6, 255), At(image, 0, 1));
    EXPECT_FALSE(image.IsTransparent());
    EXPECT_EQ(3780, image.GetDotsPerMeterX());
}

// The six colours of a 3 x 2 picture, top row first (0x00RRGGBB): every channel full or
// empty, so that a channel read from the wrong bits shows as a whole wrong colour.
const uint32_t kBmpColours[6] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0xFFFF00};

// The picture in palette indices; rows in the file's order.
std::vector<std::vector<uint8_t>> BmpIndexRows(const std::vector<uint8_t>& topDownIndices, bool fileTopDown)
{
    // Needs exactly six indices: the first three are the top row, the rest the bottom one. A
    // bottom-up file stores the bottom row first, so the rows trade places for it.
    std::vector<std::vector<uint8_t>> rows = {{topDownIndices.begin(), topDownIndices.begin() + 3},
                                              {topDownIndices.begin() + 3, topDownIndices.end()}};
    if (!fileTopDown)
        std::swap(rows[0], rows[1]);
    return rows;
}

BmpLayout PalettedBmp(uint16_t bits, uint32_t compression, bool fileTopDown, std::vector<uint32_t> palette,
                      const std::vector<uint8_t>& indices)
{
    // Width and height come first, then depth and compression, then the colour masks (none here),
    // the palette and the pixel data. A negative height is how a BMP says that its top row is
    // stored first.
    BmpLayout layout{3, fileTopDown ? -2 : 2, bits, compression, {}, std::move(palette), {}};
    const auto rows = BmpIndexRows(indices, fileTopDown);
    // Compression 1 is RLE8 and 2 is RLE4, so the comparison tells the encoder whether it packs
    // two pixels into a byte. Run-length rows are not padded to four bytes as plain rows are, and
    // so leave before the loop below.
    if (compression != 0) {
        layout.data = RleRows(rows, compression == 2);
        return layout;
    }
    for (const auto& row : rows) {
        // A row takes whole groups of 32 bits. For three pixels of 1, 4 or 8 bits the sum is (3 +
        // 31) / 32, (12 + 31) / 32 or (24 + 31) / 32, each 1, so each of these rows is 4 bytes.
        Bytes packed((3 * bits + 31) / 32 * 4, 0);
        for (std::size_t x = 0; x < row.size(); ++x) {
            const std::size_t bit = x * bits;
            // The leftmost pixel sits in the highest bits. With 4 bits, pixel 1 starts at bit 4
            // and is shifted by 8 - 4 - 4 = 0 into the low half of byte 0; pixel 2 starts at bit 8
            // and is shifted by 4 into the high half of byte 1.
            packed[bit / 8] |= static_cast<uint8_t>(row[x] << (8 - bits - bit % 8));
        }
        layout.data.insert(layout.data.end(), packed.begin(), packed.end());
    }
    return layout;
}

// Direct colour: 16 bits with red, green and blue of 5, 6 (or 5) and 5 bits, or 24 or 32 bits.
BmpLayout DirectBmp(uint16_t bits, bool fileTopDown, std::vector<uint32_t> masks = {}, bool greenSixBits = false)
{
    // Members in braces are evaluated from left to right, so masks.empty() is asked before masks
    // is moved away; the order of these two must stay. Compression 3 means that the file carries
    // its own colour masks.
    BmpLayout layout{3, fileTopDown ? -2 : 2, bits, masks.empty() ? 0u : 3u, std::move(masks), {}, {}};
    std::vector<uint8_t> order = {0, 1, 2, 3, 4, 5};
    // The indices 0 to 5 stand for kBmpColours in order, so this file shows the same picture as a
    // paletted one whose palette is those six colours.
    for (const auto& row : BmpIndexRows(order, fileTopDown)) {
        Bytes packed;
        for (uint8_t i : row) {
            const uint32_t c = kBmpColours[i];
            const uint32_t r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
            if (bits == 16) {
                // Each channel loses its low bits before it is moved into place. Yellow, 0xFFFF00,
                // becomes 31 << 11 | 63 << 5 = 0xFFE0 with six bits of green, and 31 << 10 | 31 <<
                // 5 = 0x7FE0 with five. Full and empty channels survive this without loss, so the
                // test can compare exactly.
                const uint32_t v = greenSixBits ? (r >> 3) << 11 | (g >> 2) << 5 | b >> 3
                                                : (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
                // Low byte first, as BMP stores its numbers.
                packed.push_back(static_cast<uint8_t>(v));
                packed.push_back(static_cast<uint8_t>(v >> 8));
            } else {
                packed.insert(packed.end(), {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)});
                // The fourth byte is 255 and not 0, so that the rule that turns all-zero alpha
                // opaque plays no part in these cases.
                if (bits == 32)
                    packed.push_back(255);
            }
        }
        // Pads the row to a multiple of four bytes: 6 bytes of 16-bit pixels become 8, 9 bytes of
        // 24-bit pixels become 12, and 12 bytes of 32-bit pixels stay.
        packed.resize((packed.size() + 3) / 4 * 4, 0);
        layout.data.insert(layout.data.end(), packed.begin(), packed.end());
    }
    return layout;
}

BmpLayout Header(uint32_t bytes, BmpLayout layout)
{
    // The layout is a copy, so the same picture can be wrapped in a larger information header
    // without touching the original. The callers pass the mask list that goes with that header,
    // four masks instead of three where there are bit fields.
    layout.headerBytes = bytes;
    return layout;
}

// Every BMP layout the library reads comes out as the same picture through the load, in
// either row order.
TEST_F(MImageTest, EveryBmpLayoutLoadsAsItsPicture)
{
    const std::vector<uint32_t> six(std::begin(kBmpColours), std::end(kBmpColours));
    const std::vector<uint8_t> picture = {0, 1, 2, 3, 4, 5};
    const std::vector<uint8_t> twoColours = {1, 0, 1, 0, 0, 1};
    struct Case {
        const char* name;
        BmpLayout layout;
        std::vector<uint32_t> palette; // the colours the indices name
        std::vector<uint8_t> indices;  // top row first
    };
    // The picture is stated twice in each case, as the encoded file and as palette and indices,
    // and the check uses only the second. The direct-colour cases name the six colours as if they
    // were a palette, so one loop serves every layout. The run-length cases have repeated pixels,
    // so that there are runs to encode.
    const Case cases[] = {
        {"1 bit", PalettedBmp(1, 0, false, {0x000000, 0xFF00FF}, twoColours), {0x000000, 0xFF00FF}, twoColours},
        {"4 bits", PalettedBmp(4, 0, false, six, picture), six, picture},
        {"8 bits", PalettedBmp(8, 0, false, six, picture), six, picture},
        {"8 bits top-down", PalettedBmp(8, 0, true, six, picture), six, picture},
        {"RLE4", PalettedBmp(4, 2, false, six, {1, 1, 2, 3, 3, 3}), six, {1, 1, 2, 3, 3, 3}},
        {"RLE8", PalettedBmp(8, 1, false, six, {5, 5, 5, 0, 1, 1}), six, {5, 5, 5, 0, 1, 1}},
        {"16 bits 5-5-5", DirectBmp(16, false), six, picture},
        {"16 bits 5-5-5 top-down", DirectBmp(16, true), six, picture},
        {"16 bits 5-5-5 bit fields", DirectBmp(16, false, {0x7C00, 0x03E0, 0x001F}), six, picture},
        {"16 bits 5-6-5 bit fields", DirectBmp(16, false, {0xF800, 0x07E0, 0x001F}, true), six, picture},
        {"16 bits 5-6-5 top-down", DirectBmp(16, true, {0xF800, 0x07E0, 0x001F}, true), six, picture},
        {"24 bits", DirectBmp(24, false), six, picture},
        {"24 bits top-down", DirectBmp(24, true), six, picture},
        {"32 bits bit fields", DirectBmp(32, false, {0xFF0000, 0x00FF00, 0x0000FF}), six, picture},
        {"v3 header, 16 bits 5-6-5", Header(56, DirectBmp(16, false, {0xF800, 0x07E0, 0x001F, 0}, true)), six, picture},
        {"v4 header, 16 bits 5-6-5", Header(108, DirectBmp(16, false, {0xF800, 0x07E0, 0x001F, 0}, true)), six, picture},
        {"v5 header, 16 bits 5-5-5", Header(124, DirectBmp(16, true, {0x7C00, 0x03E0, 0x001F, 0})), six, picture},
        {"v5 header, 24 bits", Header(124, DirectBmp(24, false)), six, picture},
        {"v5 header, 8 bits", Header(124, PalettedBmp(8, 0, false, six, picture)), six, picture},
        {"v5 header, RLE8", Header(124, PalettedBmp(8, 1, false, six, {5, 5, 5, 0, 1, 1})), six, {5, 5, 5, 0, 1, 1}},
        {"v5 header, 32 bits with alpha mask", Header(124, DirectBmp(32, false, {0xFF0000, 0x00FF00, 0x0000FF, 0xFF000000})), six, picture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("layout.bmp", MakeBmp(c.layout));
        for (bool topDown : {true, false}) {
            SCOPED_TRACE(topDown ? "loaded top-down" : "loaded bottom-up");
            MImage image;
            ASSERT_TRUE(image.Load(Wide(path), topDown, true, true));
            ASSERT_EQ(3, image.GetWidth());
            ASSERT_EQ(2, image.GetHeight());
            for (int i = 0; i < 6; ++i) {
                // The colour is 0x00RRGGBB and the image stores blue first: index 5, 0xFFFF00, is
                // expected as 0, 255, 255 with alpha 255.
                const uint32_t colour = c.palette[c.indices[i]];
                const cv::Vec4b expected(colour & 0xFF, colour >> 8 & 0xFF, colour >> 16 & 0xFF, 255);
                // Indices are listed top row first, so a bottom-up load mirrors the row: pixel 4
                // is at row 1 when loaded top-down and at row 1 - 1 = 0 otherwise, in column 1
                // both times.
                const int row = topDown ? i / 3 : 1 - i / 3;
                EXPECT_EQ(expected, At(image, row, i % 3)) << "pixel " << i;
            }
            // The flag follows the depth and not the values: the 32-bit files are reported as
            // transparent although each of their alpha bytes is 255, with an alpha mask or
            // without.
            EXPECT_EQ(c.layout.bits == 32, image.IsTransparent());
        }
    }
}

TEST_F(MImageTest, AWrittenFileDecodesAsAReadOne)
{
    // 45 bytes for 5 x 3 pixels. The values jump about, so rows or pixels out of place change the
    // comparison.
    Bytes bgr(5 * 3 * 3);
    for (std::size_t i = 0; i < bgr.size(); ++i)
        bgr[i] = static_cast<uint8_t>(i * 37 % 251);
    // One file for each way through the loader: the program's own 32-bit reader, the image
    // library's BMP decoder and the JPEG decoder.
    const std::pair<const char*, Bytes> files[] = {
        {"own.bmp", MakeBmp32(2, 2, Pixels2x2())},
        {"library.bmp", MakeBmp24(2, 1, {1, 2, 3, 4, 5, 6})},
        {"photo.jpg", EncodeJpeg(5, 3, bgr)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        qz::FileIdentity identity;
        // Written with WriteFileInFolder and not with the fixture's Write, because the identity it
        // fills in is what LoadWrittenFile needs to recognise the file later.
        ASSERT_TRUE(qz::WriteFileInFolder(m_dir.Path(), name, bytes.data(), bytes.size(), &identity));
        const std::wstring path = Wide(m_dir.File(name));
        MImage read;
        ASSERT_TRUE(read.Load(path, true, true, false));
        MImage mapped;
        ASSERT_TRUE(mapped.LoadWrittenFile(path, identity, true, true, false));
        // cv::norm throws when the sizes differ, so the size is asserted first; a mismatch then
        // reads as a failed check.
        ASSERT_EQ(read.GetMat().size(), mapped.GetMat().size());
        EXPECT_EQ(0, cv::norm(read.GetMat(), mapped.GetMat(), cv::NORM_INF));
        EXPECT_EQ(read.IsTransparent(), mapped.IsTransparent());
        EXPECT_EQ(read.GetDotsPerMeterX(), mapped.GetDotsPerMeterX());
    }
    // A file put in the written one's place since is read as any other.
    qz::FileIdentity stale;
    // The identity describes a one-byte file that has been overwritten by the time of the load. If
    // the loader relied on it, it would work with the old length of 1; it must notice the change
    // and read the file as it is now.
    ASSERT_TRUE(qz::WriteFileInFolder(m_dir.Path(), "swapped.bmp", "x", 1, &stale));
    const std::string swapped = Write("swapped.bmp", MakeBmp32(2, 2, Pixels2x2()));
    MImage image;
    ASSERT_TRUE(image.LoadWrittenFile(Wide(swapped), stale, false, true, false));
    EXPECT_EQ(cv::Vec4b(10, 20, 30, 40), At(image, 0, 0));
}

TEST_F(MImageTest, Bmp32CutAtEveryFieldFailsCleanly)
{
    // The whole file is 70 bytes: 14 of file header, 40 of information header and 4 pixels of 4
    // bytes. The pixels therefore start at 54, and a cut at 58 leaves exactly one of them.
    const Bytes valid = MakeBmp32(2, 2, Pixels2x2());
    // The file header, the information header and the pixels, cut at each boundary and inside.
    const std::size_t cuts[] = {0, 1, 2, 10, 13, 14, 20, 28, 29, 54, 57, 58, 60, valid.size() - 1};
    for (std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        const std::string path = Write("cut.bmp", Bytes(valid.begin(), valid.begin() + static_cast<long>(cut)));
        MImage image;
        // The own reader wants all its pixels: even one missing byte, 69 of 70, makes it refuse.
        EXPECT_FALSE(image.ReadBmp32(Wide(path), false));
        // Cut pixels are the image library's to fill; cut headers fail there too.
        MImage loaded;
        if (cut < 54) {
            EXPECT_FALSE(loaded.Load(Wide(path), false, true, false));
        }
    }
}

// Rows a cut file lacks are filled, but only as far as the file's size allows: a few bytes
// announcing a huge picture are refused before anything is decoded.
TEST_F(MImageTest, ACutBmpIsFilledOnlyAsFarAsItsSizeAllows)
{
    // A budget that holds every case, so that only the cut decides.
    struct BudgetScope {
        // A destructor, so that the shared budget is handed back also when an ASSERT leaves the
        // test early; otherwise later tests would run with this one's budget.
        ~BudgetScope() { ImagePixelReservation::SetBudgetPixels(0); }
    } restore;
    // 64M pixels. The largest picture announced below is 8 x 4M = 32M pixels, so none of the cases
    // is refused for the budget.
    ImagePixelReservation::SetBudgetPixels(64LL << 20);
    // Overwrites width (at 18) and height (at 22) in the headers, low byte first, and leaves
    // everything else. A height of 1 << 20 becomes the bytes 0, 0, 0x10, 0. The argument is a
    // copy, so the caller's bytes stay as they are.
    const auto announcing = [](Bytes bytes, int32_t width, int32_t height) {
        for (int i = 0; i < 4; ++i) {
            bytes[18 + i] = uint8_t(uint32_t(width) >> (8 * i));
            bytes[22 + i] = uint8_t(uint32_t(height) >> (8 * i));
        }
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        bool opens;
    };
    // Cutting 8 bytes takes one row of two 4-byte pixels. In the 24-bit case a row is 8 x 3 = 24
    // bytes, so 4M rows leave about 96 MB missing, which is refused just as the 80 MB at 32 bits
    // are.
    const Case cases[] = {
        {"32 bits, the last row cut", [] { Bytes b = MakeBmp32(2, 2, Pixels2x2()); b.resize(b.size() - 8); return b; }(), true},
        // 4 MB of rows missing: within what a small file may be filled to.
        {"32 bits, 1 x 1M announced", announcing(MakeBmp32(2, 2, Pixels2x2()), 1, 1 << 20), true},
        // 80 MB of rows missing from a 70-byte file.
        {"32 bits, 1 x 20M announced", announcing(MakeBmp32(2, 2, Pixels2x2()), 1, 20 << 20), false},
        {"24 bits, 8 x 4M announced", announcing(MakeBmp24(2, 1, {1, 2, 3, 4, 5, 6}), 8, 4 << 20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("cut.bmp", c.bytes);
        MImage image;
        EXPECT_EQ(c.opens, image.Load(Wide(path), false, true, false));
        EXPECT_EQ(c.opens, image.HasPixels());
    }
}

TEST_F(MImageTest, Bmp32HeadersThatDoNotFitTheFileAreRefused)
{
    // Writes one 32-bit header field, low byte first, into an otherwise valid file, so each case
    // has a single thing wrong. Offset 10 holds the start of the pixels, 18 the width and 22 the
    // height.
    auto patched = [](uint32_t offset, uint32_t value) {
        Bytes bytes = MakeBmp32(2, 2, Pixels2x2());
        for (int i = 0; i < 4; ++i)
            bytes[offset + i] = uint8_t(value >> (8 * i));
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The sums behind the names: width 3 needs 2 rows of 12 bytes where 16 are left; pixels from
    // 60 would end at 76 in a file of 70. A height of 0x80000000 cannot be negated in 32 bits, and
    // 0x40000000 rows of 8 bytes make 2^33, which no 32-bit size holds, so the checks have to be
    // done in wider numbers.
    const Case cases[] = {
        {"wider than the file", patched(18, 3)},
        {"huge width", patched(18, 0x7FFFFFFF)},
        {"negative width", patched(18, 0xFFFFFFFE)},
        {"zero height", patched(22, 0)},
        {"most negative height", patched(22, 0x80000000)},
        {"huge height", patched(22, 0x40000000)},
        {"pixels past the end", patched(10, 60)},
        {"pixels far past the end", patched(10, 0xFFFFFFF0)},
        {"pixels inside the headers", patched(10, 4)},
        {"not 32 bits", [] { Bytes b = MakeBmp32(2, 2, Pixels2x2()); b[28] = 24; return b; }()},
        {"not BM", [] { Bytes b = MakeBmp32(2, 2, Pixels2x2()); b[0] = 'X'; return b; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("bad.bmp", c.bytes);
        MImage image;
        EXPECT_FALSE(image.ReadBmp32(Wide(path), false));
        EXPECT_FALSE(image.HasPixels());
    }
    // Sizes this large must be turned down by comparing them with the file. Had the reader tried
    // to allocate them first, the user would be told of memory running out.
    EXPECT_TRUE(m_messages.empty()) << "a bad file is not an allocation failure";
}

TEST_F(MImageTest, TiffResolutionAndRows)
{
    const Bytes rgba = {10, 20, 30, 255, 11, 21, 31, 255, 12, 22, 32, 255, 13, 23, 33, 255};
    // Tags 282 and 283 are the horizontal and vertical resolution, and 296 with value 2 says that
    // they count per inch. 300 / 0.0254 = 11811.02 and 150 / 0.0254 = 5905.5 give the rounded
    // values expected below.
    const std::string withRes = Write(
        "res.tif", MakeTiff(2, 2, 4, 2, rgba, true,
                            {TiffResolution(282, 300, 1), TiffResolution(283, 150, 1), TiffShort(296, 2)}));
    MImage image;
    ASSERT_TRUE(image.Load(Wide(withRes), true, true, false));
    EXPECT_EQ(11811, image.GetDotsPerMeterX());
    EXPECT_EQ(5906, image.GetDotsPerMeterY());
    // Red byte of the TIFF (first sample) lands in byte 2; the top row first as asked.
    EXPECT_EQ(cv::Vec4b(30, 20, 10, 255), At(image, 0, 0));
    MImage bottomUp;
    ASSERT_TRUE(bottomUp.Load(Wide(withRes), false, true, false));
    // Loaded bottom-up, row 0 is the second row of the file. Its first pixel is red 12, green 22,
    // blue 32, and is stored blue first.
    EXPECT_EQ(cv::Vec4b(32, 22, 12, 255), At(bottomUp, 0, 0));
}

TEST_F(MImageTest, JpegResolutionComesFromExifWhenTheLibraryGivesItsDefault)
{
    struct Case {
        const char* name;
        uint32_t numerator, denominator;
        int expected;
    };
    // The EXIF value is cut to a whole number and not rounded: 72 / 0.0254 = 2834.6 gives 2834.
    // The library's own 72 dpi, checked at the end of this test, is rounded to 2835, so the last
    // digit tells which source was used. 3000000 / 10000 is again 300 and must give the same
    // 11811.
    const Case cases[] = {
        {"300 / 1", 300, 1, 11811},
        {"a numerator above 10000 is scaled down", 3000000, 10000, 11811},
        {"72 / 1", 72, 1, 2834},
        {"0 / 1 gives the default", 0, 1, 3780},
    };
    const Bytes jpeg = EncodeJpeg(2, 2, Bytes(12, 128));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("exif.jpg", InsertSegments(jpeg, {ExifSegment(c.numerator, c.denominator)}));
        MImage image;
        ASSERT_TRUE(image.Load(Wide(path), true, true, false));
        EXPECT_EQ(c.expected, image.GetDotsPerMeterX());
        EXPECT_EQ(c.expected, image.GetDotsPerMeterY());
    }
    // Without EXIF the library's 72 dpi stands.
    const std::string plain = Write("plain.jpg", jpeg);
    MImage image;
    ASSERT_TRUE(image.Load(Wide(plain), true, true, false));
    EXPECT_EQ(2835, image.GetDotsPerMeterX());
}

TEST_F(MImageTest, JpegIsReadUnrotatedWithOpaqueAlpha)
{
    // 4 wide, 2 high: left half dark, right half bright; EXIF says rotate by 90 degrees.
    Bytes bgr;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                bgr.push_back(x < 2 ? 20 : 230);
    // The last argument is the orientation. Had it been applied, the image would be 2 wide and 4
    // high, and the size checks below would fail before any pixel is looked at.
    const std::string path = Write("turned.jpg", InsertSegments(EncodeJpeg(4, 2, bgr), {ExifSegment(72, 1, 6)}));
    MImage image;
    ASSERT_TRUE(image.Load(Wide(path), true, true, false));
    ASSERT_EQ(4, image.GetWidth());
    ASSERT_EQ(2, image.GetHeight());
    // JPEG is lossy, so each half is only expected near its value; 20 and 230 are far enough apart
    // for a tolerance of 8 to tell them.
    EXPECT_NEAR(20, At(image, 0, 0)[0], 8);
    EXPECT_NEAR(230, At(image, 0, 3)[0], 8);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(255, At(image, y, x)[3]);
    EXPECT_FALSE(image.IsTransparent());
}

// libjpeg, used directly: errors end the call through longjmp, warnings (a cut stream) are
// counted and decoding goes on, as the library's default handler does.
struct JpegErrors {
    // Must stay the first member. libjpeg knows only the address of this manager, and
    // JpegErrorExit casts that address back to the whole struct to find the jump buffer.
    jpeg_error_mgr manager;
    std::jmp_buf exit;
};

void JpegErrorExit(j_common_ptr info)
{
    // libjpeg does not expect its error handler to return, as it would go on with a broken state.
    // The jump goes back to the setjmp in DecodeWithLibjpeg, whose frame is still active while
    // libjpeg runs.
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->exit, 1);
}

// Replaces only the printing. Warnings are still counted by the standard handler, and the test
// uses the count to recognise a cut file.
void JpegQuiet(j_common_ptr) {}

// The decoder's own pixels at its default settings: BGRA with alpha 255 for colour and grey
// files, or for CMYK and YCCK files their CMYK samples. adobe: the file has Adobe's marker.
struct LibjpegPixels {
    cv::Mat pixels; // CV_8UC4
    bool cmyk = false;
    bool adobe = false;
    long warnings = 0;
};

// The second picture of each JPEG, made without the code under test. An error gives an empty
// matrix, so the caller checks pixels.empty() before it compares.
LibjpegPixels DecodeWithLibjpeg(const Bytes& jpeg, bool fastForCmyk)
{
    LibjpegPixels out;
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    // The error manager has to be in place before jpeg_create_decompress, since creating the
    // decoder can already report an error.
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegErrorExit;
    errors.manager.output_message = JpegQuiet;
    // Reached a second time through longjmp when libjpeg gives up. The half-filled result is
    // dropped for a fresh empty one, as locals changed since setjmp cannot be relied on after the
    // jump. As info started zeroed, destroying it is also fine if creation failed halfway.
    if (setjmp(errors.exit)) {
        jpeg_destroy_decompress(&info);
        return LibjpegPixels{};
    }
    jpeg_create_decompress(&info);
    // libjpeg reads straight from these bytes without copying them, so jpeg has to live until
    // decoding has ended.
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Known only after the header is read. libjpeg turns YCCK into CMYK but neither of them into
    // BGRA, so four-channel files come out as raw samples and the caller converts them.
    out.cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    out.adobe = info.saw_Adobe_marker;
    info.out_color_space = out.cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    // The expected pixels are compared without tolerance, so these settings have to equal the
    // loader's. They must be set after jpeg_read_header, which fills in the defaults, and before
    // jpeg_start_decompress, which fixes them.
    if (out.cmyk && fastForCmyk) {
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
    }
    jpeg_start_decompress(&info);
    out.pixels.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC4);
    // jpeg_read_scanlines moves output_scanline on by itself. A cut file does not stall the loop:
    // the decoder raises a warning, makes up the missing data and still delivers every row.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.pixels.ptr(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    out.warnings = errors.manager.num_warnings;
    jpeg_destroy_decompress(&info);
    return out;
}

// A four-channel JPEG of the samples: CMYK as they are, or YCCK.
Bytes EncodeCmykJpeg(int width, int height, const Bytes& cmyk, bool ycck)
{
    // Takes the samples as they are to stand in the file; the overload with three parameters
    // further down takes ink amounts and inverts them. The standard error manager is left alone
    // here, so an encoder error ends the whole test program.
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the memory itself and lets it grow. It belongs to the
    // caller afterwards, hence the copy into out and the free at the end.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    // The defaults depend on in_color_space, so that comes first, and they choose a file colour
    // space themselves, so jpeg_set_colorspace must follow. For both four-channel spaces it also
    // switches on Adobe's marker, which the test requires.
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, ycck ? JCS_YCCK : JCS_CMYK);
    jpeg_set_quality(&info, 85, TRUE);
    jpeg_start_compress(&info, TRUE);
    for (int y = 0; y < height; ++y) {
        // The row length is multiplied as size_t so that large pictures do not overflow int. The
        // const_cast is only for libjpeg's signature; the encoder reads the row.
        JSAMPROW row = const_cast<JSAMPROW>(cmyk.data() + static_cast<std::size_t>(y) * width * 4);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// The start of a JPEG, cut inside its entropy-coded data.
Bytes CutJpeg(const Bytes& jpeg, double keep)
{
    // keep is the share of bytes that stays. It has to be large enough to leave the headers whole,
    // or the file would fail to open instead of decoding with a warning.
    return Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(static_cast<double>(jpeg.size()) * keep));
}

// JPEG pixels are exactly what libjpeg gives at its default settings (accurate DCT, smooth
// upsampling), across the encodings a texture may come in, in either row order; a cut file
// shows what the decoder makes of it; CMYK and YCCK samples are the decoder's, read as
// Adobe's inverted CMYK and converted with the CMYK profile.
TEST_F(MImageTest, JpegPixelsAreTheDecodersOwn)
{
    // A gradient with sharp edges, an odd size so chroma blocks are cut at the borders.
    const int width = 37, height = 23;
    // All values fit a byte: 36 x 7 = 252, 22 x 11 = 242, and the fourth sample falls from 200 to
    // 200 - 108 = 92. The third channel jumps between 10 and 240 in squares of 4 pixels, which is
    // where smooth and plain chroma upsampling differ most.
    cv::Mat colour(height, width, CV_8UC3);
    Bytes cmyk;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            colour.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 7), static_cast<uchar>(y * 11),
                                                   static_cast<uchar>((x / 4 + y / 4) % 2 ? 240 : 10));
            cmyk.insert(cmyk.end(), {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 11),
                                     static_cast<uint8_t>((x / 4 + y / 4) % 2 ? 240 : 10), static_cast<uint8_t>(200 - x * 3)});
        }
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    const auto encode = [](const cv::Mat& image, std::vector<int> params) {
        Bytes out;
        EXPECT_TRUE(cv::imencode(".jpg", image, out, params));
        return out;
    };
    struct Case {
        const char* name;
        Bytes jpeg;
        bool cut;
    };
    const Case cases[] = {
        {"baseline", encode(colour, {cv::IMWRITE_JPEG_QUALITY, 90}), false},
        {"quality 100", encode(colour, {cv::IMWRITE_JPEG_QUALITY, 100}), false},
        {"own chroma quality", encode(colour, {cv::IMWRITE_JPEG_LUMA_QUALITY, 90, cv::IMWRITE_JPEG_CHROMA_QUALITY, 20}), false},
        {"progressive", encode(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_QUALITY, 75}), false},
        {"optimised tables, restarts", encode(colour, {cv::IMWRITE_JPEG_OPTIMIZE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 2}), false},
        {"low quality", encode(colour, {cv::IMWRITE_JPEG_QUALITY, 5}), false},
        {"greyscale", encode(grey, {}), false},
        {"progressive greyscale", encode(grey, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), false},
        {"EXIF orientation is not applied", InsertSegments(encode(colour, {}), {ExifSegment(72, 1, 6)}), false},
        {"CMYK", EncodeCmykJpeg(width, height, cmyk, false), false},
        {"YCCK", EncodeCmykJpeg(width, height, cmyk, true), false},
        {"baseline cut in its rows", CutJpeg(encode(colour, {cv::IMWRITE_JPEG_QUALITY, 90}), 0.6), true},
        {"progressive cut in a scan", CutJpeg(encode(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 0.6), true},
        {"CMYK cut in its rows", CutJpeg(EncodeCmykJpeg(width, height, cmyk, false), 0.6), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LibjpegPixels decoded = DecodeWithLibjpeg(c.jpeg, true);
        ASSERT_FALSE(decoded.pixels.empty());
        // Checks the case itself: a file meant to be cut must make the decoder warn, and a whole
        // one must not. Otherwise a cut that missed the pixel data would pass without testing
        // anything.
        EXPECT_EQ(c.cut, decoded.warnings > 0);
        cv::Mat expected = decoded.pixels.clone();
        if (decoded.cmyk) {
            ASSERT_TRUE(decoded.adobe);
            // Adobe's files store inks inverted, 0 being full ink, while Little CMS expects 255
            // for full ink. A stored 200 is thus an ink of 55.
            cv::Mat samples = cv::Scalar::all(255) - decoded.pixels;
            cmsHPROFILE from = cmsOpenProfileFromFile(kCmykProfile.c_str(), "r");
            cmsHPROFILE to = cmsOpenProfileFromFile(kSrgbProfile.c_str(), "r");
            // CMYK is converted although the load below asks to keep embedded profiles, because
            // ink amounts cannot be shown as colours. The target is sRGB as that load's third
            // argument is true.
            cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_CMYK_8, to, TYPE_BGRA_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
            for (int y = 0; y < height; ++y)
                cmsDoTransform(t, samples.ptr(y), expected.ptr(y), static_cast<cmsUInt32Number>(width));
            cmsDeleteTransform(t);
            cmsCloseProfile(from);
            cmsCloseProfile(to);
            // The transform leaves the fourth byte alone, and expected was cloned from the
            // samples, so it still holds black ink there. It is set to 255 as the loader is to
            // deliver opaque pixels.
            expected.forEach<cv::Vec4b>([](cv::Vec4b& pixel, const int*) { pixel[3] = 255; });
        }
        if (std::string(c.name) == "baseline cut in its rows") {
            // Rows past the cut are mid grey.
            EXPECT_EQ(cv::Scalar(128, 128, 128, 255), cv::mean(expected.row(height - 1)));
        }
        const std::string path = Write("case.jpg", c.jpeg);
        for (bool topDown : {true, false}) {
            SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
            MImage image;
            ASSERT_TRUE(image.Load(Wide(path), topDown, true, true));
            // A fresh copy in each pass, since the flip works in place and expected is still
            // needed unflipped.
            cv::Mat rows = expected.clone();
            if (!topDown)
                cv::flip(rows, rows, 0);
            ASSERT_EQ(rows.size(), image.GetMat().size());
            ASSERT_EQ(CV_8UC4, image.GetMat().type());
            EXPECT_EQ(0, cv::norm(rows, image.GetMat(), cv::NORM_INF));
            EXPECT_FALSE(image.IsTransparent());
        }
    }
}

// A progressive grey JPEG of width x height whose first scan codes the DC coefficients and
// each further one the whole AC band again, every scan with no data: many scans in a few
// bytes each.
Bytes ManyScanJpeg(int width, int height, int scans)
{
    // Opens with the marker that starts a JPEG. The segments follow in the order a decoder needs
    // them: quantisation table, frame header, code tables, then the scans that use them.
    Bytes out = {0xFF, 0xD8};
    auto segment = [&](uint8_t marker, const Bytes& body) {
        // A segment's length counts its own two bytes but not the marker, hence size + 2, high
        // byte first.
        out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>((body.size() + 2) >> 8),
                               static_cast<uint8_t>(body.size() + 2)});
        out.insert(out.end(), body.begin(), body.end());
    };
    Bytes quantisation(65, 1);
    quantisation[0] = 0;
    segment(0xDB, quantisation);
    // 0xC2 announces a progressive frame; only such a frame may split one component over many
    // scans. Height comes before width, and there is a single grey component.
    segment(0xC2, {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8),
                   static_cast<uint8_t>(width), 1, 1, 0x11, 0});
    // One byte naming the table, then 16 counts, one for each code length. A 1 in the first count
    // means a single code of one bit, and the value it stands for is appended after the counts.
    Bytes dcTable(17, 0), acTable(17, 0);
    dcTable[0] = 0x00, dcTable[1] = 1, dcTable.push_back(0);    // one code: difference 0
    acTable[0] = 0x10, acTable[1] = 1, acTable.push_back(0xE0); // one code: a run of ended blocks
    segment(0xC4, dcTable);
    segment(0xC4, acTable);
    for (int i = 0; i < scans; ++i) {
        // A progressive picture must begin with the DC scan, coefficient 0 alone; each further
        // scan covers coefficients 1 to 63. A scan costs 10 bytes of header and 1 of data, so
        // 1,000 scans make about 11 KB and 20,000 about 220 KB.
        if (i == 0)
            segment(0xDA, {1, 1, 0x00, 0, 0, 0});
        else
            segment(0xDA, {1, 1, 0x00, 1, 63, 0});
        // One zero byte is less than the first scan's blocks ask for. libjpeg supplies zero bits
        // when it meets the next marker early, so the scan decodes with a warning and not an
        // error.
        out.push_back(0x00);
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// Every scan is a pass over the whole image: a JPEG of more scans than any encoder writes is
// refused before it is decoded, with a line naming it; a real progressive JPEG still loads.
TEST_F(MImageTest, JpegsOfTooManyScansAreRefusedBeforeDecoding)
{
    cv::Mat grey(64, 64, CV_8UC1, cv::Scalar(90));
    Bytes progressive;
    ASSERT_TRUE(cv::imencode(".jpg", grey, progressive, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    struct Case {
        const char* name;
        Bytes jpeg;
        bool loads;
    };
    // 1,000 scans still load and 1,001 do not, which pins the limit to the exact number and shows
    // that the damaged data alone is no reason for refusal. The largest case would take longest to
    // decode and so gives the time check its meaning.
    const Case cases[] = {
        {"an encoder's progressive JPEG", progressive, true},
        {"1,000 scans", ManyScanJpeg(64, 64, 1000), true},
        {"1,001 scans", ManyScanJpeg(64, 64, 1001), false},
        {"20,000 scans", ManyScanJpeg(64, 64, 20000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("scans.jpg", c.jpeg);
        LogCapture log;
        MImage image;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.loads, image.Load(Wide(path), true, true, true));
        if (c.loads) {
            EXPECT_EQ(64, image.GetWidth());
            continue;
        }
        // Measured only for refused files: counting the scans must be quick, while decoding them
        // would pass over the image each time. Scaled stretches the limit where the tests run
        // slowly.
        EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(std::chrono::seconds(1)));
        std::vector<std::string> refusals;
        // Keeps lines of level 2 or below that name this file, as the decoder may log other things
        // at other levels. Exactly one must remain, so the refusal is told once.
        for (const qz::LogLine& line : log.Lines())
            if (line.level <= 2 && line.message.find(path) != std::string::npos)
                refusals.push_back(line.message);
        ASSERT_EQ(1u, refusals.size());
        EXPECT_NE(std::string::npos, refusals[0].find("1000 JPEG scans")) << refusals[0];
    }
}

TEST_F(MImageTest, EmbeddedProfilesAreConvertedAsTheTargetAsks)
{
    // A colour away from the grey axis, so that the two spaces differ visibly.
    const Bytes bgr = {40, 200, 90, 40, 200, 90, 40, 200, 90, 40, 200, 90};
    const Bytes jpeg = EncodeJpeg(2, 2, bgr);
    const std::string adobe = Write("adobe.jpg", InsertSegments(jpeg, {IccSegment(ReadFileBytes(kAdobeProfile))}));
    const std::string srgb = Write("srgb.jpg", InsertSegments(jpeg, {IccSegment(ReadFileBytes(kSrgbProfile))}));
    MImage decoded;
    ASSERT_TRUE(decoded.Load(Wide(Write("untagged.jpg", jpeg)), true, true, true));
    // JPEG changes the colour slightly, so the starting point is what an untagged copy decodes to
    // and not 40, 200, 90. The tagged files hold the same compressed data and therefore the same
    // decoded pixels.
    const cv::Vec4b raw = At(decoded, 0, 0);

    struct Case {
        const char* name;
        std::string path;
        bool srgbTarget;
        std::string from, to; // empty: no conversion
    };
    // A conversion happens only when the embedded profile differs from the target. The two files
    // and two targets give all four pairs, with AdobeRGB as the working profile.
    const Case cases[] = {
        {"sRGB-tagged to sRGB is not converted", srgb, true, "", ""},
        {"Adobe-tagged to sRGB is converted into sRGB", adobe, true, kAdobeProfile, kSrgbProfile},
        {"Adobe-tagged to the working profile is not converted", adobe, false, "", ""},
        {"sRGB-tagged to the working profile is converted", srgb, false, kSrgbProfile, kAdobeProfile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MImage image;
        ASSERT_TRUE(image.Load(Wide(c.path), true, c.srgbTarget, false));
        const cv::Vec4b expected =
            c.from.empty() ? raw : Converted(c.from, c.to, TYPE_BGRA_8, reinterpret_cast<const uint8_t*>(&raw));
        EXPECT_EQ(expected, At(image, 0, 0));
        if (!c.from.empty()) {
            // Guards against a test that proves nothing: if the two profiles gave the same value
            // here, a skipped conversion would pass the comparison above.
            EXPECT_NE(raw, At(image, 0, 0));
        }
        EXPECT_EQ(255, At(image, 0, 0)[3]);
    }
    // keepEmbeddedProfile: no comparison, no conversion.
    MImage kept;
    ASSERT_TRUE(kept.Load(Wide(adobe), true, true, true));
    EXPECT_EQ(raw, At(kept, 0, 0));
}

// An RGB profile with sRGB's primaries and curve, red and green trading places: a pixel
// converted from it has red and green swapped, one left unconverted does not. padding: the
// bytes of a private tag that makes the profile that much larger.
Bytes SwappedPrimariesProfile(std::size_t padding = 0)
{
    const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    // Little CMS takes the primaries as red, green, blue. The first triple is sRGB's green and the
    // second its red, which is the whole trick of this profile.
    const cmsCIExyYTRIPLE primaries = {{0.30, 0.60, 1.0}, {0.64, 0.33, 1.0}, {0.15, 0.06, 1.0}};
    const cmsFloat64Number srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    // Curve type 4 is a power curve with a straight piece near black; the five numbers are sRGB's
    // exponent, scale, offset, slope and the point where the pieces meet.
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
    // One curve serves all three channels, so it is freed once below, not three times.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(description, "en", "US", "Red and green swapped");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
    if (padding > 0) {
        const Bytes zeros(padding, 0);
        // Written raw, so Little CMS stores the zeros without trying to interpret them. The
        // profile grows by that much while its colours stay the same.
        cmsWriteRawTag(profile, static_cast<cmsTagSignature>(0x7170616Du), zeros.data(),
                       static_cast<cmsUInt32Number>(zeros.size()));
    }
    cmsUInt32Number size = 0;
    // The first call, with no buffer, only reports the size needed; the second fills the bytes.
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsMLUfree(description);
    cmsFreeToneCurve(curve);
    cmsCloseProfile(profile);
    return bytes;
}

// A profile embedded in any format is the source of the conversion, as long as its colour
// space is the one of the pixels decoded; one of other pixels is ignored.
TEST_F(MImageTest, EmbeddedProfilesOfEveryFormatAreConvertedWhenTheyFitThePixels)
{
    const Bytes swapped = SwappedPrimariesProfile();
    // The loader gets the profile from inside the picture, but Converted opens its profiles by
    // path, so the same bytes are needed as a file too.
    const std::string swappedPath = Write("swapped.icc", swapped);
    // Too large to be copied: read where it lies, its transform not kept.
    const Bytes large = SwappedPrimariesProfile(kMaxCachedProfileBytes + 1000);
    // The same colour twice, in the two orders the formats take it: blue first for the JPEG and
    // PNG writers, red first for TIFF samples.
    const Bytes red = {20, 10, 240, 20, 10, 240, 20, 10, 240, 20, 10, 240};
    const Bytes rgb = {240, 10, 20, 240, 10, 20, 240, 10, 20, 240, 10, 20};
    struct Case {
        const char* name;
        Bytes file;
        const char* extension;
        bool converted;
    };
    // The large profiles are expected to give the same colours as the small one, so the limit of
    // the cache may change how a profile is used but not the result. In a JPEG they take several
    // segments, since one holds less than 64 KB, and the loader has to put the pieces together.
    const Case cases[] = {
        {"JPEG", InsertSegments(EncodeJpeg(2, 2, red), {IccSegment(swapped)}), ".jpg", true},
        {"PNG", EncodePngWithProfile(2, 2, red, swapped), ".png", true},
        {"TIFF", MakeTiff(2, 2, 3, 2, rgb, false, {TiffBytes(34675, swapped)}), ".tif", true},
        {"large profile in a JPEG", InsertSegments(EncodeJpeg(2, 2, red), IccSegments(large)), ".jpg", true},
        {"large profile in a PNG", EncodePngWithProfile(2, 2, red, large), ".png", true},
        {"large profile in a TIFF", MakeTiff(2, 2, 3, 2, rgb, false, {TiffBytes(34675, large)}), ".tif", true},
        {"CMYK profile in an RGB JPEG", InsertSegments(EncodeJpeg(2, 2, red), IccSegments(ReadFileBytes(kCmykProfile))),
         ".jpg", false},
        {"CMYK profile in an RGB PNG", EncodePngWithProfile(2, 2, red, ReadFileBytes(kCmykProfile)), ".png", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(std::string("tagged") + c.extension, c.file);
        MImage raw;
        // Loaded with profiles kept, this gives the decoded pixel before any conversion, loss from
        // JPEG included. The converted load is then compared with exactly that pixel sent through
        // the profile.
        ASSERT_TRUE(raw.Load(Wide(path), true, true, true));
        const cv::Vec4b decoded = At(raw, 0, 0);
        ASSERT_GT(decoded[2], 200);
        MImage image;
        ASSERT_TRUE(image.Load(Wide(path), true, true, false));
        const cv::Vec4b got = At(image, 0, 0);
        if (c.converted) {
            EXPECT_EQ(Converted(swappedPath, kSrgbProfile, TYPE_BGRA_8, &decoded[0]), got);
            EXPECT_GT(got[1], 200) << "red is green in the swapped space";
            EXPECT_LT(got[2], 60);
        } else {
            EXPECT_EQ(decoded, got);
        }
    }
}

// Also when the embedded profile is one of RGB pixels.
TEST_F(MImageTest, UntaggedCmykIsConvertedWithTheCmykProfileAndMadeOpaque)
{
    // Paper, full cyan, full magenta and full black, one pixel each.
    const Bytes cmyk = {0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255};
    const std::string path = Write("cmyk.tif", MakeTiff(2, 2, 4, 5, cmyk));
    const std::string rgbTagged =
        Write("rgb-tagged.tif", MakeTiff(2, 2, 4, 5, cmyk, false, {TiffBytes(34675, ReadFileBytes(kAdobeProfile))}));
    // All four pairs of tagged or untagged with kept or compared must give the same colours. An
    // RGB profile says nothing about inks, so it is passed over for the default CMYK profile, and
    // keeping profiles does not keep CMYK from being converted.
    for (const auto& [file, keep] : {std::pair{path, false}, {path, true}, {rgbTagged, false}, {rgbTagged, true}}) {
        SCOPED_TRACE(file + (keep ? ", embedded profiles kept" : ", embedded profiles compared"));
        MImage image;
        ASSERT_TRUE(image.Load(Wide(file), true, false, keep));
        for (int i = 0; i < 4; ++i) {
            const cv::Vec4b expected = Converted(kCmykProfile, kAdobeProfile, TYPE_CMYK_8, cmyk.data() + 4 * i);
            const cv::Vec4b got = At(image, i / 2, i % 2);
            // Only three channels are compared because the fourth byte of Converted is the black
            // ink for CMYK input.
            EXPECT_EQ(cv::Vec3b(expected[0], expected[1], expected[2]), cv::Vec3b(got[0], got[1], got[2])) << i;
            EXPECT_EQ(255, got[3]) << i;
        }
    }
    // Cyan comes out with far more blue and green than red.
    MImage image;
    ASSERT_TRUE(image.Load(Wide(path), true, false, false));
    EXPECT_GT(At(image, 0, 1)[0], At(image, 0, 1)[2] + 60);
}

// The profile's bytes with the given description; the profile is closed.
Bytes ProfileBytes(cmsHPROFILE profile, const char* description)
{
    // Takes over the profile: it is closed here, so callers create it inside the call and must not
    // use it afterwards. cmsWriteTag keeps a copy of the text, which is why that can be freed
    // before the profile is closed.
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", description);
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsMLUfree(text);
    cmsCloseProfile(profile);
    return bytes;
}

// Grey and RGB profiles of a linear curve: a mid grey read through either comes out lighter in
// sRGB, so a profile that was used where it should not be shows.
Bytes LinearGreyProfile()
{
    // With a straight curve the stored value is the amount of light itself. A grey of 100 is 39
    // percent light, which sRGB writes as roughly 168, so a conversion is easy to tell from none.
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    Bytes bytes = ProfileBytes(cmsCreateGrayProfile(cmsD50_xyY(), linear), "Linear grey");
    cmsFreeToneCurve(linear);
    return bytes;
}

Bytes LinearRgbProfile()
{
    const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    Bytes bytes = ProfileBytes(cmsCreateRGBProfile(&d65, &primaries, curves), "Linear RGB");
    cmsFreeToneCurve(linear);
    return bytes;
}

// A CMYK profile unlike any printer's: cyan ink gives red, magenta green, yellow blue; paper is
// white. Colours through it differ plainly from those through the default CMYK profile.
Bytes OddInkCmykProfile()
{
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    // Little CMS has no ready function for a CMYK profile with a table of one's own, so the header
    // is filled in by hand: an output device with four inks, connected through Lab.
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    // Two grid points per ink: the corners, c slowest, k fastest; Lab in its 16-bit encoding.
    std::vector<cmsUInt16Number> table;
    for (int c = 0; c < 2; ++c)
        for (int m = 0; m < 2; ++m)
            for (int y = 0; y < 2; ++y)
                for (int k = 0; k < 2; ++k) {
                    // Each of the three inks takes a quarter of the lightness and black takes all
                    // of it. Cyan alone is lightness 75 with a = 60, a red; magenta has a = -60
                    // and b = 30, a green; yellow has b = -60, a blue.
                    const double lightness = 100.0 * (1 - k) * (1 - 0.25 * (c + m + y));
                    const double a = 60.0 * c - 60.0 * m;
                    const double b = -60.0 * y + 30.0 * m;
                    table.push_back(static_cast<cmsUInt16Number>(lightness / 100.0 * 65535 + 0.5));
                    table.push_back(static_cast<cmsUInt16Number>((a + 128.0) / 255.0 * 65535 + 0.5));
                    table.push_back(static_cast<cmsUInt16Number>((b + 128.0) / 255.0 * 65535 + 0.5));
                }
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    // Two grid points for each of four inks and three output values: 2^4 x 3 = 48 numbers, just
    // what the loops push. The table is copied into the stage, and the pipeline owns the stage
    // from here on, so only the pipeline is freed.
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, cmsStageAllocCLut16bit(nullptr, 2, 4, 3, table.data()));
    cmsWriteTag(profile, cmsSigAToB0Tag, lut);
    cmsPipelineFree(lut);
    Bytes bytes = ProfileBytes(profile, "Odd inks");
    // A profile that cannot be saved would come back as no bytes and let later cases run with an
    // untagged picture.
    EXPECT_FALSE(bytes.empty());
    return bytes;
}

// A CMYK JPEG of the ink amounts, stored inverted (0 is full ink) as the encoder's APP14 marker
// tells readers.
Bytes EncodeCmykJpeg(int width, int height, Bytes cmyk)
{
    // cmyk is this function's own copy, so inverting it leaves the caller's ink amounts as they
    // are for the comparison.
    for (uint8_t& ink : cmyk)
        ink = static_cast<uint8_t>(255 - ink);
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    // Quality 100 keeps the loss small enough for the tolerance of 3 that the test allows for JPEG
    // inks.
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(cmyk.data() + static_cast<std::size_t>(info.next_scanline) * width * 4);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    Bytes bytes(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

// The lcms input format of the image transform for grey profiles: the grey value in the first
// byte of each four.
constexpr uint32_t kGreyInFirstByte = COLORSPACE_SH(PT_GRAY) | EXTRA_SH(3) | CHANNELS_SH(1) | BYTES_SH(1);

// A profile is the source only for pixels of its own space: grey for grey, RGB for RGB, CMYK
// for CMYK. A grey profile on colour pixels would read each pixel's first byte as its grey.
TEST_F(MImageTest, AProfileIsUsedOnlyForPixelsOfItsOwnSpace)
{
    const Bytes grey = LinearGreyProfile();
    const std::string greyPath = Write("grey.icc", grey);
    const Bytes rgbLinear = LinearRgbProfile();
    const std::string rgbLinearPath = Write("rgb.icc", rgbLinear);
    const Bytes cmyk = ReadFileBytes(kCmykProfile);
    const Bytes red = {20, 10, 240, 20, 10, 240, 20, 10, 240, 20, 10, 240};
    const Bytes rgb = {240, 10, 20, 240, 10, 20, 240, 10, 20, 240, 10, 20};
    const Bytes rgba = {240, 10, 20, 200, 240, 10, 20, 200, 240, 10, 20, 200, 240, 10, 20, 200};
    const Bytes greys = {100, 100, 100, 100};
    const Bytes greyAlpha = {100, 200, 100, 200, 100, 200, 100, 200};
    // Encoded from a one-channel matrix, so the file has a single component and is grey for the
    // decoder as well, not a colour JPEG that happens to look grey.
    Bytes greyJpeg;
    cv::imencode(".jpg", cv::Mat(2, 2, CV_8UC1, cv::Scalar(100)), greyJpeg);
    const auto tiffProfile = [](const Bytes& profile) { return std::vector<TiffTag>{TiffBytes(34675, profile)}; };
    struct Case {
        const char* name;
        Bytes file;
        const char* extension;
        std::string source; // empty: not converted
    };
    // Each file carries a well-formed profile, so those with an empty source stay unconverted only
    // because the profile's space differs from that of the pixels. The last five are the
    // counterpart: the same profiles do convert pixels that fit them.
    const Case cases[] = {
        {"grey profile in an RGB JPEG", InsertSegments(EncodeJpeg(2, 2, red), {IccSegment(grey)}), ".jpg", ""},
        {"grey profile in an RGB PNG", EncodePngWithProfile(2, 2, red, grey), ".png", ""},
        {"grey profile in an RGBA PNG", MakePngOfSamples(2, 2, 8, 6, rgba, grey), ".png", ""},
        {"grey profile in an RGB TIFF", MakeTiff(2, 2, 3, 2, rgb, false, tiffProfile(grey)), ".tif", ""},
        {"RGB profile in a grey JPEG", InsertSegments(greyJpeg, {IccSegment(rgbLinear)}), ".jpg", ""},
        {"RGB profile in a grey PNG", MakePngOfSamples(2, 2, 8, 0, greys, rgbLinear), ".png", ""},
        {"RGB profile in a grey and alpha PNG", MakePngOfSamples(2, 2, 8, 4, greyAlpha, rgbLinear), ".png", ""},
        {"RGB profile in a grey TIFF", MakeTiff(2, 2, 1, 1, greys, false, tiffProfile(rgbLinear)), ".tif", ""},
        {"CMYK profile in a grey PNG", MakePngOfSamples(2, 2, 8, 0, greys, cmyk), ".png", ""},
        {"CMYK profile in a grey TIFF", MakeTiff(2, 2, 1, 1, greys, false, tiffProfile(cmyk)), ".tif", ""},
        {"grey profile in a grey JPEG", InsertSegments(greyJpeg, {IccSegment(grey)}), ".jpg", greyPath},
        {"grey profile in a grey PNG", MakePngOfSamples(2, 2, 8, 0, greys, grey), ".png", greyPath},
        {"grey profile in a grey and alpha PNG", MakePngOfSamples(2, 2, 8, 4, greyAlpha, grey), ".png", greyPath},
        {"grey profile in a grey TIFF", MakeTiff(2, 2, 1, 1, greys, false, tiffProfile(grey)), ".tif", greyPath},
        {"RGB profile in an RGB PNG", EncodePngWithProfile(2, 2, red, rgbLinear), ".png", rgbLinearPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(std::string("tagged") + c.extension, c.file);
        MImage raw;
        ASSERT_TRUE(raw.Load(Wide(path), true, true, true));
        const cv::Vec4b decoded = At(raw, 0, 0);
        MImage image;
        ASSERT_TRUE(image.Load(Wide(path), true, true, false));
        const cv::Vec4b got = At(image, 0, 0);
        if (c.source.empty()) {
            EXPECT_EQ(decoded, got);
            continue;
        }
        // After loading, grey pixels hold their value three times over. Through a grey profile
        // only the first byte is read; through an RGB profile the pixel is taken as BGRA.
        const bool greySource = c.source == greyPath;
        EXPECT_EQ(Converted(c.source, kSrgbProfile, greySource ? kGreyInFirstByte : TYPE_BGRA_8, &decoded[0]), got);
        EXPECT_NE(decoded, got) << "a linear curve lightens in sRGB";
        // The cases with alpha carry 200, which a colour conversion has no business changing.
        EXPECT_EQ(decoded[3], got[3]);
    }
}

// CMYK pixels are ink amounts, never colours: they are converted through their own profile when
// it is one of CMYK, else the default one, also when the caller keeps embedded profiles (a
// linear texture), into the target the caller asks for.
TEST_F(MImageTest, CmykPixelsAreAlwaysConvertedThroughTheirOwnProfileWhenItFits)
{
    const Bytes odd = OddInkCmykProfile();
    const std::string oddPath = Write("odd.icc", odd);
    // Paper, cyan, magenta, black.
    const Bytes inks = {0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255};
    Bytes blocks; // 16 x 16, each ink an 8 x 8 block, so that the JPEG keeps it near enough
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // The block's row counts twice, its column once, times 4 bytes per ink. At x = 3, y =
            // 9 this is (1 x 2 + 0) x 4 = 8, where magenta starts.
            const std::size_t i = static_cast<std::size_t>((y / 8) * 2 + x / 8) * 4;
            blocks.insert(blocks.end(), inks.begin() + static_cast<std::ptrdiff_t>(i),
                          inks.begin() + static_cast<std::ptrdiff_t>(i) + 4);
        }
    const auto tiffProfile = [](const Bytes& profile) { return std::vector<TiffTag>{TiffBytes(34675, profile)}; };
    struct Case {
        const char* name;
        Bytes file;
        const char* extension;
        std::string source;
        int tolerance;
    };
    // TIFF stores the inks without loss and is compared exactly, while JPEG may be off by 3. The
    // odd profile swaps the hues of the inks, so using the default one in its place misses by far
    // more than that.
    const Case cases[] = {
        {"own profile in a TIFF", MakeTiff(16, 16, 4, 5, blocks, false, tiffProfile(odd)), ".tif", oddPath, 0},
        {"own profile in a JPEG", InsertSegments(EncodeCmykJpeg(16, 16, blocks), IccSegments(odd)), ".jpg", oddPath, 3},
        {"grey profile in a TIFF", MakeTiff(16, 16, 4, 5, blocks, false, tiffProfile(LinearGreyProfile())), ".tif",
         kCmykProfile, 0},
        {"no profile in a JPEG", EncodeCmykJpeg(16, 16, blocks), ".jpg", kCmykProfile, 3},
    };
    struct Mode {
        const char* name;
        bool srgbTarget;
        bool keepEmbeddedProfile;
    };
    const Mode modes[] = {{"linear texture", false, true}, {"sRGB texture", true, false}, {"compared", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(std::string("cmyk") + c.extension, c.file);
        for (const Mode& mode : modes) {
            SCOPED_TRACE(mode.name);
            MImage image;
            // The expected source stays the same in all three modes; only the target changes. In
            // particular the linear texture, which keeps embedded profiles, is still converted.
            ASSERT_TRUE(image.Load(Wide(path), true, mode.srgbTarget, mode.keepEmbeddedProfile));
            ASSERT_EQ(16, image.GetWidth());
            const std::string target = mode.srgbTarget ? kSrgbProfile : kAdobeProfile;
            for (int i = 0; i < 4; ++i) {
                const cv::Vec4b expected = Converted(c.source, target, TYPE_CMYK_8, inks.data() + 4 * i);
                // Reads at 3, 3 inside each 8 x 8 block, away from its edges; for black, i = 3,
                // that is row 11, column 11.
                const cv::Vec4b got = At(image, (i / 2) * 8 + 3, (i % 2) * 8 + 3);
                for (int channel = 0; channel < 3; ++channel)
                    EXPECT_NEAR(expected[channel], got[channel], c.tolerance) << "ink " << i << ", channel " << channel;
                EXPECT_EQ(255, got[3]) << "ink " << i;
            }
            // White paper stays white and opaque, not transparent black.
            const cv::Vec4b paper = At(image, 0, 0);
            // The smallest of the four channels must be bright, which checks white and opaque in
            // one go. Ink amounts taken for colours would make paper 0, 0, 0, 0.
            EXPECT_GT(std::min({paper[0], paper[1], paper[2], paper[3]}), 230) << paper;
        }
    }
}

// Every CMYK layout a TIFF stores, 8 or 16 bits, with or without alpha and profile, comes out
// as its inks through its profile; alpha comes through, associated alpha taken out of the inks
// once. The inks differ between cyan and yellow, so that one read for the other shows.
TEST_F(MImageTest, CmykTiffsOfEveryLayoutConvertAsTheirInks)
{
    const Bytes odd = OddInkCmykProfile();
    const std::string oddPath = Write("odd.icc", odd);
    // Cyan, yellow, paper, a mix; the second and fourth pixels are partly clear, their inks
    // multiples of 5 so that alpha 51 (a fifth) matts and unmatts them exactly.
    const Bytes inks = {200, 100, 0, 0, 0, 0, 250, 0, 0, 0, 0, 0, 100, 200, 50, 20};
    const uint8_t alphas[4] = {255, 51, 255, 51};
    // The numbers are those TIFF uses for its extra samples, since the associated case writes its
    // value straight into tag 338.
    enum Alpha : uint16_t { kNone = 0, kAssociated = 1, kUnassociated = 2 };
    struct Case {
        const char* name;
        uint16_t bits;
        Alpha alpha;
        bool ownProfile;
    };
    const Case cases[] = {
        {"8-bit", 8, kNone, false},
        {"16-bit", 16, kNone, false},
        {"16-bit with its profile", 16, kNone, true},
        {"8-bit with alpha", 8, kUnassociated, false},
        {"16-bit with alpha", 16, kUnassociated, false},
        {"16-bit with alpha and its profile", 16, kUnassociated, true},
        {"8-bit with associated alpha", 8, kAssociated, false},
        {"16-bit with associated alpha and its profile", 16, kAssociated, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes samples;
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> pixel(inks.begin() + 4 * i, inks.begin() + 4 * i + 4);
            // Associated alpha means that the inks are stored already multiplied by alpha. The
            // expected colours come from the unmultiplied inks, so a loader that skips the
            // division, or does it twice, fails.
            if (c.alpha == kAssociated)
                for (uint8_t& ink : pixel)
                    ink = static_cast<uint8_t>(ink * alphas[i] / 255);
            if (c.alpha != kNone)
                pixel.push_back(alphas[i]);
            for (uint8_t v : pixel) {
                samples.push_back(v);
                if (c.bits == 16)
                    samples.push_back(v); // little-endian v * 257: the top byte is v
            }
        }
        std::vector<TiffTag> tags;
        if (c.ownProfile)
            tags.push_back(TiffBytes(34675, odd));
        // Associated alpha is declared by this tag, unassociated alpha through the flag given to
        // MakeTiff below. That flag stays off here, so the file carries one statement about its
        // fifth sample.
        if (c.alpha == kAssociated)
            tags.push_back(TiffShort(338, kAssociated));
        const uint16_t count = c.alpha == kNone ? 4 : 5;
        const std::string path = Write("inks.tif", MakeTiff(2, 2, count, 5, samples, c.alpha == kUnassociated, tags, c.bits));
        MImage image;
        ASSERT_TRUE(image.Load(Wide(path), true, false, false));
        ASSERT_EQ(2, image.GetWidth());
        ASSERT_EQ(2, image.GetHeight());
        EXPECT_EQ(c.alpha != kNone, image.IsTransparent());
        for (int i = 0; i < 4; ++i) {
            const cv::Vec4b expected = Converted(c.ownProfile ? oddPath : kCmykProfile, kAdobeProfile, TYPE_CMYK_8,
                                                 inks.data() + 4 * i);
            const uint8_t alpha = c.alpha == kNone ? 255 : alphas[i];
            EXPECT_EQ(cv::Vec4b(expected[0], expected[1], expected[2], alpha), At(image, i / 2, i % 2)) << "pixel " << i;
        }
    }
    // Rows bottom-up as asked, alpha with them.
    MImage image;
    // Reads the file the last case left behind: 16 bits, associated alpha, own profile. That is
    // why oddPath and alpha 51 are expected here; a case added at the end of the list has to be
    // matched here. Bottom-up, pixel 3 moves from row 1 to row 0.
    ASSERT_TRUE(image.Load(Wide(m_dir.File("inks.tif")), false, false, false));
    const cv::Vec4b expected = Converted(oddPath, kAdobeProfile, TYPE_CMYK_8, inks.data() + 4 * 3);
    EXPECT_EQ(cv::Vec4b(expected[0], expected[1], expected[2], 51), At(image, 0, 1));
}

// CMYK with alpha in several strips, in tiles that the picture's edges cut, and in planes:
// each comes out as the same picture as one strip of interleaved samples.
TEST_F(MImageTest, CmykTiffsWithAlphaOfEveryPieceLayoutLoadAlike)
{
    // 18 x 17 with tiles of 16 needs two tiles each way. The right ones carry only 2 columns of
    // the picture and the bottom ones only 1 row, so most of their content is padding.
    constexpr uint32_t kWidth = 18, kHeight = 17, kTile = 16;
    constexpr uint16_t kSamples = 5;
    const auto sample = [](uint32_t x, uint32_t y, int s) {
        // Alpha is made odd and so cannot be 0. The sums wrap at 256: at x = 17, y = 16 alpha is
        // 119 + 176 = 295, stored as 39. The factor 61 sets the four inks apart, so planes in the
        // wrong order show.
        return static_cast<uint8_t>(s == 4 ? (x * 7 + y * 11) | 1 : x * 13 + y * 29 + static_cast<uint32_t>(s) * 61);
    };
    // The samples of the rows [y0, y1) and columns [x0, x0 + width), the picture's own or
    // padding past its edges; all samples, or only sample `only`.
    const auto piece = [&](uint32_t x0, uint32_t width, uint32_t y0, uint32_t y1, uint16_t bits, int only) {
        // A negative only gives interleaved samples, any other value one plane. Pixels past the
        // picture are 0xEE, a value that would show in the comparison if padding were taken for
        // picture.
        Bytes out;
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x0 + width; ++x)
                for (int s = 0; s < kSamples; ++s) {
                    if (only >= 0 && s != only)
                        continue;
                    const uint8_t v = x < kWidth && y < kHeight ? sample(x, y, s) : 0xEE;
                    // At 16 bits the byte is written twice, so the sample's top byte equals the
                    // 8-bit value and every case can be held against the same 8-bit reference.
                    out.push_back(v);
                    if (bits == 16)
                        out.push_back(v);
                }
        return out;
    };
    struct Case {
        const char* name;
        uint16_t bits;
        uint16_t planar;
        bool tiled;
    };
    const Case cases[] = {
        {"strips of 5 rows", 8, 1, false},
        {"strips of 5 rows, 16-bit", 16, 1, false},
        {"planes of strips", 8, 2, false},
        {"tiles", 8, 1, true},
        {"planes of tiles, 16-bit", 16, 2, true},
    };
    MImage reference;
    const Bytes oneStrip = MakeTiff(kWidth, kHeight, kSamples, 5, piece(0, kWidth, 0, kHeight, 8, -1), true);
    ASSERT_TRUE(reference.Load(Wide(Write("one.tif", oneStrip)), true, false, false));
    // Checks the reference itself at its last pixel; the cases below are only compared with it,
    // and would all pass if it were wrong in the same way.
    EXPECT_EQ(sample(17, 16, 4), At(reference, 16, 17)[3]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffLayout layout;
        layout.width = kWidth;
        layout.height = kHeight;
        layout.samples = kSamples;
        layout.photometric = 5;
        layout.bits = c.bits;
        layout.planar = c.planar;
        layout.extra = {2};
        layout.tileWidth = c.tiled ? kTile : 0;
        // For tiles this is the tile height, for strips the number of rows. 17 rows in strips of 5
        // make four strips, the last with 2 rows.
        layout.rowsPerPiece = c.tiled ? kTile : 5;
        // The order of the pieces is the order TIFF numbers them in: all pieces of one plane
        // before the next plane, rows of pieces from the top, and tiles from left to right.
        for (int plane = 0; plane < (c.planar == 2 ? kSamples : 1); ++plane) {
            const int only = c.planar == 2 ? plane : -1;
            for (uint32_t y = 0; y < kHeight; y += layout.rowsPerPiece)
                if (c.tiled)
                    for (uint32_t x = 0; x < kWidth; x += kTile)
                        layout.pieces.push_back(piece(x, kTile, y, y + kTile, c.bits, only));
                else
                    layout.pieces.push_back(
                        piece(0, kWidth, y, std::min(kHeight, y + layout.rowsPerPiece), c.bits, only));
        }
        MImage image;
        ASSERT_TRUE(image.Load(Wide(Write("pieces.tif", MakeTiffOfPieces(layout))), true, false, false));
        ASSERT_EQ(reference.GetWidth(), image.GetWidth());
        ASSERT_EQ(reference.GetHeight(), image.GetHeight());
        EXPECT_EQ(0, cv::norm(reference.GetMat(), image.GetMat(), cv::NORM_INF));
    }
}

// Unspecified extra samples are no alpha; inks that are not CMYK, or samples of a depth the
// viewer does not read, are refused with their reason.
TEST_F(MImageTest, CmykTiffsWithOtherExtraSamplesLoadOpaqueOrAreRefusedWithTheirReason)
{
    // Five samples for each pixel, the fifth being 7. If that were taken for alpha the picture
    // would be almost clear; tag 338 with value 0 says that its meaning is not stated, so it is
    // dropped.
    const Bytes inks = {200, 100, 0, 0, 7, 0, 0, 250, 0, 7, 0, 0, 0, 0, 7, 100, 200, 50, 20, 7};
    MImage opaque;
    ASSERT_TRUE(opaque.Load(Wide(Write("spot.tif", MakeTiff(2, 2, 5, 5, inks, false, {TiffShort(338, 0)}))), true,
                            false, false));
    EXPECT_FALSE(opaque.IsTransparent());
    const cv::Vec4b expected = Converted(kCmykProfile, kAdobeProfile, TYPE_CMYK_8, inks.data());
    EXPECT_EQ(cv::Vec4b(expected[0], expected[1], expected[2], 255), At(opaque, 0, 0));

    struct Case {
        const char* name;
        Bytes file;
        std::string reason;
    };
    const std::string kNotCmyk = "its inks are not cyan, magenta, yellow and black";
    // A tile of 65536 x 65536 is 2^32 pixels, one more than a 32-bit count can hold, in a file
    // with 20 bytes of pixel data. The refusal has to come from the announced sizes, before a
    // buffer for a tile is made.
    TiffLayout hugeTiles;
    hugeTiles.width = 2;
    hugeTiles.height = 2;
    hugeTiles.samples = 5;
    hugeTiles.photometric = 5;
    hugeTiles.extra = {2};
    hugeTiles.tileWidth = 65536;
    hugeTiles.rowsPerPiece = 65536;
    hugeTiles.pieces = {inks};
    const Case cases[] = {
        {"tiles of more pixels than the picture", MakeTiffOfPieces(hugeTiles),
         "its TIFF tiles of 65536 x 65536 pixels are larger than the 2 x 2 picture"},
        {"16-bit floating-point samples", MakeTiff(2, 2, 5, 5, Bytes(40, 0x3C), true, {TiffShort(339, 3)}, 16),
         "its 16-bit CMYK samples are not the 8 or 16-bit unsigned integers the viewer reads"},
        {"4-bit samples", MakeTiff(2, 2, 5, 5, Bytes(10, 0x11), true, {}, 4),
         "not readable as TIFF (TIFF: Unable to handle this format: bitspersample = 4, samplesperpixel = 5"},
        {"an ink set of other inks", MakeTiff(2, 2, 5, 5, inks, true, {TiffShort(332, 2)}), kNotCmyk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        MImage image;
        EXPECT_FALSE(image.Load(Wide(Write("refused.tif", c.file)), true, false, false));
        const std::vector<std::string> lines = log.Messages();
        // One line for each refused file, so the reason is not preceded by a separate complaint of
        // the TIFF library. For the 4-bit case the library's own words are part of that line.
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find(" refused: " + c.reason)) << lines[0];
    }
}

// 16-bit samples as their top byte.
struct DeepPixel {
    uint16_t red, green, blue, alpha;
};
// The low bytes are chosen to catch rounding: 0xC8FF must give 0xC8 and 0x00FF must give 0, where
// rounding would give 0xC9 and 1.
const DeepPixel kDeepPixels[4] = {
    {0xF001, 0x0A02, 0x1403, 0x8000}, {0x0101, 0x0202, 0x0303, 0xFFFF},
    {0xC8FF, 0x64FF, 0x32FF, 0x4000}, {0x00FF, 0xFF00, 0x7F7F, 0xFF00}};

// The pixels' samples as a file stores them: 1 grey (the red), 2 grey and alpha, 3 RGB, 4 RGBA.
Bytes DeepSamples(int channels, int bits, bool bigEndian)
{
    Bytes out;
    for (const DeepPixel& p : kDeepPixels) {
        const uint16_t all[4] = {p.red, p.green, p.blue, p.alpha};
        // Grey files take the red value as their grey, so the expected picture can be worked out
        // from the same table of pixels for any number of channels.
        std::vector<uint16_t> samples(all, all + (channels >= 3 ? 3 : 1));
        if (channels == 2 || channels == 4)
            samples.push_back(p.alpha);
        for (uint16_t v : samples) {
            // 8-bit files store the top byte directly, which is also what the 16-bit files must
            // come down to; both therefore share one expectation.
            if (bits == 8)
                out.push_back(static_cast<uint8_t>(v >> 8));
            else if (bigEndian)
                out.insert(out.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
            else
                out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        }
    }
    return out;
}

// Grey and 16-bit PNG and TIFF files come out as their picture, loaded as a colour texture or as
// a mask loads them; a 16-bit sample gives its top byte.
TEST_F(MImageTest, GreyAndSixteenBitFilesLoadAsTheirPicture)
{
    struct Case {
        const char* name;
        int channels;
        int bits;
        bool png;
        bool whiteIsZero = false;
    };
    const Case cases[] = {
        {"8-bit grey PNG", 1, 8, true},
        {"8-bit grey and alpha PNG", 2, 8, true},
        {"16-bit grey PNG", 1, 16, true},
        {"16-bit grey and alpha PNG", 2, 16, true},
        {"16-bit RGB PNG", 3, 16, true},
        {"16-bit RGBA PNG", 4, 16, true},
        {"8-bit grey TIFF", 1, 8, false},
        {"8-bit grey and alpha TIFF", 2, 8, false},
        {"16-bit grey TIFF", 1, 16, false},
        {"16-bit grey and alpha TIFF", 2, 16, false},
        {"16-bit RGB TIFF", 3, 16, false},
        {"16-bit RGBA TIFF", 4, 16, false},
        {"8-bit white-is-zero grey TIFF", 1, 8, false, true},
        {"16-bit white-is-zero grey and alpha TIFF", 2, 16, false, true},
    };
    // Indexed by the number of channels: 1 is PNG's grey, 2 grey with alpha, 3 RGB and 4 RGBA. The
    // first entry is only there to fill index 0.
    const uint8_t pngTypes[5] = {0, 0, 4, 2, 6};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // PNG stores 16-bit samples high byte first, and the TIFF files made here low byte first,
        // so whether it is a PNG doubles as the byte order.
        const Bytes samples = DeepSamples(c.channels, c.bits, c.png);
        const bool alpha = c.channels == 2 || c.channels == 4;
        const Bytes file = c.png ? MakePngOfSamples(2, 2, static_cast<uint8_t>(c.bits), pngTypes[c.channels], samples)
                                 : MakeTiff(2, 2, static_cast<uint16_t>(c.channels),
                                            c.channels >= 3 ? 2 : (c.whiteIsZero ? 0 : 1), samples,
                                            alpha, {}, static_cast<uint16_t>(c.bits));
        const std::string path = Write(c.png ? "deep.png" : "deep.tif", file);
        for (const bool mask : {false, true}) {
            SCOPED_TRACE(mask ? "as a mask" : "as colour");
            MImage image;
            // A mask is read bottom-up, its bytes kept; a colour texture top-down, compared with sRGB.
            ASSERT_TRUE(mask ? image.Load(Wide(path), false, false, true) : image.Load(Wide(path), true, true, false));
            ASSERT_EQ(2, image.GetWidth());
            ASSERT_EQ(2, image.GetHeight());
            for (int i = 0; i < 4; ++i) {
                const DeepPixel& p = kDeepPixels[i];
                // With white as zero the grey is inverted after it has come down to 8 bits: 0xF001
                // gives 255 - 240 = 15. The alpha in the same file is not inverted.
                const uint8_t red = static_cast<uint8_t>(c.whiteIsZero ? 255 - (p.red >> 8) : p.red >> 8);
                const cv::Vec4b expected = c.channels >= 3
                                               ? cv::Vec4b(p.blue >> 8, p.green >> 8, red, alpha ? p.alpha >> 8 : 255)
                                               : cv::Vec4b(red, red, red, alpha ? p.alpha >> 8 : 255);
                const int row = mask ? 1 - i / 2 : i / 2;
                EXPECT_EQ(expected, At(image, row, i % 2)) << "pixel " << i;
            }
            EXPECT_EQ(alpha, image.IsTransparent());
        }
    }
}

TEST_F(MImageTest, TransparencyChannelsAreUnmatted)
{
    // Alpha 128 throughout; colours matted with black (TIFF) or white (PSD).
    const Bytes resources = AlphaNamesResource({"Transparency"});
    struct Case {
        const char* name;
        bool psd;
        uint8_t colour;
        uint8_t expected;
    };
    // Black matte is undone by c x 255 / 128: 64 gives 127.5, rounded to 128, 100 gives 199, and
    // 200 gives 398, held at 255. White matte is undone from the other end, 255 - (255 - c) x 255
    // / 128: 200 gives 145, and 10 would fall below 0 and stays there.
    const Case cases[] = {
        {"TIFF 64 at 128", false, 64, 128},
        {"TIFF 100 at 128", false, 100, 199},
        {"TIFF above its alpha saturates", false, 200, 255},
        {"PSD 200 at 128", true, 200, 145},
        {"PSD below the matte saturates at 0", true, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        if (c.psd) {
            // PSD data is planar: twelve bytes for the three colour planes of 4 pixels, then the
            // alpha plane. The TIFF below has the same values interleaved.
            Bytes planes(4 * 3, c.colour);
            planes.insert(planes.end(), 4, 128);
            path = Write("matted.psd", MakePsd(2, 2, planes, resources));
        } else {
            Bytes rgba;
            for (int i = 0; i < 4; ++i)
                rgba.insert(rgba.end(), {c.colour, c.colour, c.colour, 128});
            path = Write("matted.tif", MakeTiff(2, 2, 4, 2, rgba, true, {TiffBytes(34377, resources)}));
        }
        MImage image;
        ASSERT_TRUE(image.Load(Wide(path), true, true, true));
        EXPECT_EQ(cv::Vec4b(c.expected, c.expected, c.expected, 128), At(image, 1, 1));
    }
    // Another channel name leaves the colours alone.
    Bytes rgba(16, 64);
    for (int i = 3; i < 16; i += 4)
        rgba[i] = 128;
    // The same kind of file with alpha 128, differing only in the channel's name. Colours are
    // unmatted because the channel is called Transparency, not because there is alpha.
    const std::string other =
        Write("other.tif", MakeTiff(2, 2, 4, 2, rgba, true, {TiffBytes(34377, AlphaNamesResource({"Alpha 1"}))}));
    MImage image;
    ASSERT_TRUE(image.Load(Wide(other), true, true, true));
    EXPECT_EQ(cv::Vec4b(64, 64, 64, 128), At(image, 0, 0));
}

TEST_F(MImageTest, AlphaChannelNameScanStaysInsideWhatItRead)
{
    const Bytes block = AlphaNamesResource({"Transparency", "Second"});
    // Puts the block of names behind a run of filler, optionally with more bytes after it, so that
    // the scan meets it at different places in its reading chunks.
    auto at = [&](std::size_t offset, const Bytes& tail = {}) {
        Bytes bytes(offset, 'x');
        bytes.insert(bytes.end(), block.begin(), block.end());
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    Bytes cutName = at(10);
    cutName.resize(10 + 12 + 5); // the name's length byte says 12, five bytes follow
    Bytes longName = at(0);
    // Byte 12 of the block is the length of the first name. A scan that believed it would read 250
    // bytes from a file that has far fewer.
    longName[12] = 250; // a name longer than the file
    const Case cases[] = {
        {"at the start", at(0), "Transparency"},
        {"across two chunks", at(995, Bytes(2000, 'y')), "Transparency"},
        {"near the end of a full chunk", at(950, Bytes(2000, 'y')), "Transparency"},
        {"in the third chunk", at(2500), "Transparency"},
        {"absent", Bytes(3000, 'z'), ""},
        {"name cut by the end of the file", cutName, ""},
        {"name longer than the file", longName, ""},
        {"signature at the very end", Bytes{'8', 'B', 'I', 'M', 0x03, 0xEE}, ""},
        {"empty file", Bytes{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, ReadFirstAlphaChannelName(Write("names.bin", c.bytes)));
    }
    // A file that cannot be opened gives the same empty name as one without the block, so callers
    // need no separate check.
    EXPECT_EQ("", ReadFirstAlphaChannelName(m_dir.File("missing.bin")));
}

TEST_F(MImageTest, SaveRules)
{
    MImage image;
    ASSERT_TRUE(image.CreateFromPixels(2, 2, Pixels2x2().data()));
    image.SetDotsPerMeter(11811, 11811);

    // JPEG: three components (24 bits) and the working profile in an APP2 segment.
    const std::string jpegPath = m_dir.File("out/sub/saved.jpg");
    ASSERT_TRUE(image.Save(Wide(jpegPath))) << "the folder is created";
    const Bytes jpeg = ReadFileBytes(jpegPath);
    ASSERT_GT(jpeg.size(), 4u);
    int components = -1;
    Bytes icc;
    // Walks the segments, starting after the two bytes of the start marker. The length counts its
    // own two bytes but not the marker, so the next segment is 2 + length further on. A byte other
    // than 0xFF where a marker should be ends the walk.
    for (std::size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF;) {
        const uint8_t marker = jpeg[i + 1];
        const std::size_t length = (jpeg[i + 2] << 8) | jpeg[i + 3];
        // The component count follows marker, length, precision, height and width: 2 + 2 + 1 + 2 +
        // 2 = 9 bytes in.
        if (marker == 0xC0 || marker == 0xC2)
            components = jpeg[i + 9];
        // The profile bytes start after the name with its closing zero (12 bytes) and the two
        // bytes that number the pieces: 4 + 14 = 18. A large profile is spread over several
        // segments, so the pieces are appended in file order.
        if (marker == 0xE2 && std::memcmp(&jpeg[i + 4], "ICC_PROFILE", 11) == 0)
            icc.insert(icc.end(), jpeg.begin() + static_cast<long>(i + 18), jpeg.begin() + static_cast<long>(i + 2 + length));
        // Compressed data follows the scan header and has no length fields, so the walk has to
        // stop here.
        if (marker == 0xDA)
            break;
        i += 2 + length;
    }
    EXPECT_EQ(3, components);
    EXPECT_EQ(SaveProfileToBytes(GetRgbProfile()), icc);

    // GIF and PSD names get BMP data.
    for (const char* name : {"saved.gif", "saved.psd"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(image.Save(Wide(m_dir.File(name))));
        const Bytes bytes = ReadFileBytes(m_dir.File(name));
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ('B', bytes[0]);
        EXPECT_EQ('M', bytes[1]);
    }

    // PNG keeps alpha and rows: saved bottom-up, read back bottom-up.
    ASSERT_TRUE(image.Save(Wide(m_dir.File("saved.png"))));
    MImage back;
    // Loaded with embedded profiles kept, so that no colour conversion comes between the saved and
    // the reloaded bytes.
    ASSERT_TRUE(back.Load(Wide(m_dir.File("saved.png")), false, false, true));
    EXPECT_EQ(cv::Vec4b(10, 20, 30, 40), At(back, 0, 0));
    EXPECT_EQ(cv::Vec4b(13, 23, 33, 43), At(back, 1, 1));
    EXPECT_EQ(11811, back.GetDotsPerMeterX());

    EXPECT_FALSE(MImage().Save(Wide(m_dir.File("empty.png"))));
}

TEST_F(MImageTest, CreateAndCopies)
{
    MImage zero;
    ASSERT_TRUE(zero.CreateFromPixels(3, 2, nullptr));
    // countNonZero takes one channel only, so the four are laid out side by side first. Without
    // pixels to copy the image must be zeroed, not left with whatever the memory held.
    EXPECT_EQ(0, cv::countNonZero(zero.GetMat().reshape(1)));

    MImage image;
    ASSERT_TRUE(image.CreateFromPixels(2, 2, Pixels2x2().data()));
    image.SetTransparent(true);
    const MImage shared = image;
    const MImage clone = image.CloneRGBA8();
    // Writes through the original after both copies were made: the plain copy sees the change and
    // the clone does not. Code that wants to edit a copy alone has to clone it.
    image.GetMat().at<cv::Vec4b>(0, 0) = cv::Vec4b(1, 1, 1, 1);
    EXPECT_EQ(cv::Vec4b(1, 1, 1, 1), At(shared, 0, 0)) << "copies share the pixels";
    EXPECT_EQ(cv::Vec4b(10, 20, 30, 40), At(clone, 0, 0)) << "a clone does not";
    EXPECT_TRUE(clone.IsTransparent());

    ASSERT_TRUE(image.FlipVertical());
    // The clone and the original part ways here; the row that was second is now first, so the
    // changed pixel has moved to row 1.
    EXPECT_EQ(cv::Vec4b(12, 22, 32, 42), At(image, 0, 0));
    EXPECT_FALSE(MImage().FlipVertical());
    EXPECT_FALSE(MImage().CloneRGBA8().HasPixels());

    // A size of zero is refused without a message box, unlike a size that is too large.
    EXPECT_FALSE(image.Create(0, 5));
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(MImageTest, ToRGBA8ConvertsDepthAndRefusesOtherChannelCounts)
{
    // Values are limited to 255 and not scaled down: 7 stays 7 and 300 becomes 255. That differs
    // from 16-bit files, which give their top byte when they are loaded.
    cv::Mat wide(1, 1, CV_16UC4, cv::Scalar(7, 300, 65535, 1));
    const cv::Mat narrow = ToRGBA8(wide);
    ASSERT_EQ(CV_8UC4, narrow.type());
    EXPECT_EQ(cv::Vec4b(7, 255, 255, 1), narrow.at<cv::Vec4b>(0, 0));
    // Four channels are a precondition of ToRGBA8; it throws instead of making up an alpha
    // channel.
    EXPECT_THROW(ToRGBA8(cv::Mat(1, 1, CV_8UC3)), cv::Exception);
}

// A matrix one row past what the pixel budget holds.
bool CreatePastTheBudget(MImage& image)
{
    // For a budget of 2^26 pixels this asks for 65536 x 1025, one row beyond the 1024 that fit.
    // Working from the budget keeps the test right whatever its size is.
    const int width = 1 << 16;
    return image.Create(width, static_cast<int>(ImagePixelReservation::BudgetPixels() / width + 1));
}

TEST_F(MImageTest, ImagesTooLargeAreOutOfMemoryWithoutAllocating)
{
    MImage image;
    // The request is refused by counting pixels, so the test does not need a machine that is
    // really short of memory.
    EXPECT_FALSE(CreatePastTheBudget(image));
    ASSERT_EQ(1u, m_messages.size());
    EXPECT_EQ(L"Out of memory", m_messages[0]);
    EXPECT_FALSE(image.HasPixels());
}

TEST_F(MImageTest, OutOfMemoryOnAWorkerReachesTheUserThroughTheMainThread)
{
    std::thread worker([] {
        MImage image;
        // Nothing is asserted inside the thread; what counts is that the message waits there until
        // the main thread asks for the pending ones.
        CreatePastTheBudget(image);
    });
    worker.join();
    EXPECT_TRUE(m_messages.empty()) << "a worker shows nothing itself";
    ShowPendingAsyncMessages();
    ASSERT_EQ(1u, m_messages.size());
    EXPECT_EQ(L"Out of memory", m_messages[0]);
}

TEST_F(MImageTest, OutOfMemoryIsShownOncePerLoadAndEveryTimeIsCounted)
{
    const auto runShort = [] {
        MImage image;
        EXPECT_FALSE(CreatePastTheBudget(image));
    };
    // Picks the lines with the running count out of whatever else was logged.
    const auto countedLines = [](const LogCapture& log) {
        std::vector<std::string> lines;
        for (const std::string& line : log.Messages())
            if (line.rfind("Out of memory (", 0) == 0)
                lines.push_back(line);
        return lines;
    };
    LogCapture log;
    constexpr int kWorkers = 6;
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back(runShort);
    for (std::thread& worker : workers)
        worker.join();
    // One more failure on the main thread after the workers have ended, so seven in all. Since it
    // surely comes last, the last line must carry the full count of 7.
    runShort();
    ShowPendingAsyncMessages();
    EXPECT_EQ(std::vector<std::wstring>{L"Out of memory"}, m_messages) << "one box for the load, not one per image";
    const std::vector<std::string> lines = countedLines(log);
    ASSERT_EQ(static_cast<std::size_t>(kWorkers + 1), lines.size());
    EXPECT_NE(std::string::npos, lines.back().find(std::to_string(kWorkers + 1) + " in this load"));

    // Another reason in the same load still has its box.
    ShowOncePerLoad(L"Cannot convert JPEG to 24 bpp");
    EXPECT_EQ(2u, m_messages.size());

    // The next load tells it again, once.
    BeginLoadMessages();
    // The recorded boxes are not cleared in between, so the list below is the whole sequence: the
    // first load's two reasons, then the new load's single one, though two images failed in it.
    std::thread(runShort).join();
    runShort();
    ShowPendingAsyncMessages();
    EXPECT_EQ((std::vector<std::wstring>{L"Out of memory", L"Cannot convert JPEG to 24 bpp", L"Out of memory"}),
              m_messages);
}

TEST_F(MImageTest, HostileAndBrokenFilesFailCleanly)
{
    const Bytes jpeg = EncodeJpeg(8, 8, Bytes(8 * 8 * 3, 100));
    Bytes hugeJpeg = jpeg;
    // The frame header's height and width: 65500 x 65500 announced by 8 x 8 of data.
    for (std::size_t i = 2; i + 9 < hugeJpeg.size(); ++i)
        if (hugeJpeg[i] == 0xFF && hugeJpeg[i + 1] == 0xC0) {
            // In the frame header the height is 5 bytes and the width 7 bytes after the start of
            // the marker. 0xFFDC is 65500, set for both, while the compressed data still describes
            // 8 x 8 pixels.
            hugeJpeg[i + 5] = hugeJpeg[i + 7] = 0xFF;
            hugeJpeg[i + 6] = hugeJpeg[i + 8] = 0xDC;
            break;
        }
    Bytes hugeTiff = MakeTiff(2, 2, 4, 2, Bytes(16, 1), true);
    // The values of the first two entries, width and height: 65535 x 65535.
    hugeTiff[30] = hugeTiff[31] = hugeTiff[42] = hugeTiff[43] = 0xFF;
    struct Case {
        const char* name;
        std::string file;
        Bytes bytes;
    };
    const Case cases[] = {
        {"garbage named png", "junk.png", Bytes(100, 0x5A)},
        {"empty file", "empty.tif", Bytes{}},
        {"JPEG cut in its header", "cut.jpg", Bytes(jpeg.begin(), jpeg.begin() + 20)},
        {"JPEG announcing a huge frame", "huge.jpg", hugeJpeg},
        {"TIFF cut in its IFD", "cut.tif", [&] { Bytes b = MakeTiff(2, 2, 4, 2, Bytes(16, 1), true); b.resize(30); return b; }()},
        {"TIFF announcing a huge image", "huge.tif", hugeTiff},
        {"no extension, no known content", "noext", Bytes(64, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MImage image;
        EXPECT_FALSE(image.Load(Wide(Write(c.file, c.bytes)), true, true, false));
        EXPECT_FALSE(image.HasPixels());
    }
    // The two huge files are the point here: had their announced sizes been tried, there would be
    // an out-of-memory box.
    EXPECT_TRUE(m_messages.empty()) << "refused before anything was allocated";
    MImage missing;
    EXPECT_FALSE(missing.Load(Wide(m_dir.File("missing.png")), true, true, false));
    EXPECT_FALSE(missing.Load(L"", true, true, false));
}

// Runs read on a thread and answers whether it ended within the time limit. A FIFO reader
// still blocked is then let go (a writer opens and closes the FIFO), so the test can end.
bool EndsInTime(const std::function<void()>& read, const std::string& fifoToRelease)
{
    // The future of std::async waits in its destructor until the thread has ended. A read stuck on
    // the FIFO would therefore hang this function on return, which is why it has to be released
    // first. The same wait means that the caller's variables, captured by reference, are not
    // touched after the return.
    std::future<void> done = std::async(std::launch::async, read);
    if (done.wait_for(std::chrono::seconds(3)) == std::future_status::ready)
        return true;
    if (!fifoToRelease.empty()) {
        for (int attempt = 0; attempt < 100 && done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
             ++attempt) {
            // Opening for writing without blocking fails at once when nobody is reading, so this
            // thread cannot get stuck itself. When it succeeds, closing it gives the reader an end
            // of file. It is repeated because the reader may open the FIFO more than once.
            const int fd = ::open(fifoToRelease.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    }
    // A read that had to be released still counts as too late, even though it has ended by now.
    return false;
}

TEST_F(MImageTest, OnlyRegularFilesAreReadAndNothingWaitsForOthers)
{
    const std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string socketPath = m_dir.File("sock");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address holds the path in a fixed array, so a long temporary folder would not fit.
    // Strictly less leaves room for the closing zero that strcpy writes.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::mkdir(m_dir.File("folder.png").c_str(), 0700));
    struct Link {
        const char* name;
        std::string target;
    };
    // Texture names resolve to paths like these; the extension picks the decoder tried first.
    const Link links[] = {
        {"fifo.png", fifo}, {"fifo.jpg", fifo}, {"fifo.bmp", fifo}, {"fifo.tif", fifo}, {"fifo.psd", fifo},
        {"fifo-no-extension", fifo}, {"zero.bmp", "/dev/zero"}, {"null.png", "/dev/null"}, {"sock.png", socketPath},
    };
    for (const Link& link : links)
        ASSERT_EQ(0, ::symlink(link.target.c_str(), m_dir.File(link.name).c_str())) << link.name;
    std::vector<std::string> paths = {m_dir.File("folder.png")};
    for (const Link& link : links)
        paths.push_back(m_dir.File(link.name));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // The three results start with values the checks below reject, so a call that did not
        // assign its result cannot pass.
        bool loaded = true;
        bool bmp = true;
        std::string alphaName = "unset";
        EXPECT_TRUE(EndsInTime([&] { loaded = MImage().Load(Wide(path), true, true, false); }, fifo));
        EXPECT_TRUE(EndsInTime([&] { bmp = MImage().ReadBmp32(Wide(path), false); }, fifo));
        EXPECT_TRUE(EndsInTime([&] { alphaName = ReadFirstAlphaChannelName(path); }, fifo));
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(bmp);
        EXPECT_EQ("", alphaName);
    }
    ::close(listener);

    // A symbolic link to a regular file is still a regular file.
    const std::string real = Write("real.bmp", MakeBmp32(2, 2, Pixels2x2()));
    // The check has to look at what the link leads to and not at the link, as the cases above are
    // links too.
    ASSERT_EQ(0, ::symlink(real.c_str(), m_dir.File("link.bmp").c_str()));
    MImage image;
    EXPECT_TRUE(image.Load(Wide(m_dir.File("link.bmp")), false, true, true));
    EXPECT_EQ(2, image.GetWidth());
}

// A BMP whose header announces width x height 8-bit pixels held in RLE, ended at once: a few
// bytes that a decoder would expand to the whole announced bitmap.
Bytes RleBmp(int32_t width, int32_t height)
{
    Bytes b;
    auto u16 = [&](uint32_t v) { b.push_back(v & 0xFF); b.push_back((v >> 8) & 0xFF); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    const uint32_t paletteBytes = 256 * 4;
    // Only the end mark is stored. The file is 14 + 40 + 1024 + 2 = 1080 bytes, whatever width and
    // height it announces.
    const uint32_t dataBytes = 2;
    u16(0x4D42);
    u32(14 + 40 + paletteBytes + dataBytes);
    u32(0);
    u32(14 + 40 + paletteBytes);
    u32(40);
    u32(static_cast<uint32_t>(width));
    u32(static_cast<uint32_t>(height));
    u16(1);
    u16(8);
    u32(1); // BI_RLE8
    u32(dataBytes);
    u32(2835);
    u32(2835);
    u32(256);
    u32(0);
    for (int i = 0; i < 256; ++i)
        u32(static_cast<uint32_t>(i * 0x010101));
    b.push_back(0);
    b.push_back(1); // end of bitmap
    return b;
}

long PeakResidentKb()
{
    // The highest memory use of the process so far, in kilobytes on Linux. It does not go down
    // again, so only the growth between two calls says something about the work in between.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(MImageTest, LoadsPastThePixelBudgetAreRefusedBeforeDecoding)
{
    InitImageLibrary();
    // Counts what is already in use, so the test does not depend on the budget being untouched
    // when it starts.
    const long long freeBefore = ImagePixelReservation::BudgetPixels() - ImagePixelReservation::PixelsInUse();
    // Other loads hold all but a little of the budget.
    const long long little = 64 * 64;
    // Leaves room for 4096 pixels: the 64 x 64 file takes exactly that, and the 65 x 64 one needs
    // 64 more. A real large image is not needed to fill the budget, as a reservation alone counts.
    auto others = ImagePixelReservation::Reserve(freeBefore - little);
    ASSERT_TRUE(others);

    // 2 KiB of file that would decode to gigabytes.
    const std::string hostile = Write("huge.bmp", RleBmp(16384, 16384));
    const std::string fits = Write("fits.bmp", MakeBmp32(64, 64, Bytes(64 * 64 * 4, 7)));
    const std::string over = Write("over.bmp", MakeBmp32(65, 64, Bytes(65 * 64 * 4, 7)));
    const long peakBefore = PeakResidentKb();
    {
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        MImage image;
        EXPECT_FALSE(image.Load(Wide(hostile), false, true, true));
        // 16384 x 16384 pixels of 4 bytes would be 1 GB. Refusal within half a second shows that
        // the header alone was looked at, and the memory check below shows the same from another
        // side.
        EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(std::chrono::milliseconds(500)));
        EXPECT_FALSE(image.HasPixels());
        EXPECT_FALSE(image.Load(Wide(over), false, true, true));
        std::vector<std::string> refusals;
        for (const qz::LogLine& line : log.Lines())
            if (line.level <= 2)
                refusals.push_back(line.message);
        ASSERT_EQ(2u, refusals.size());
        EXPECT_NE(std::string::npos, refusals[0].find(hostile)) << refusals[0];
        EXPECT_NE(std::string::npos, refusals[0].find("16384 x 16384")) << refusals[0];
        EXPECT_NE(std::string::npos, refusals[1].find("65 x 64")) << refusals[1];
    }
    EXPECT_LT(PeakResidentKb() - peakBefore, 64 * 1024) << "the announced pixels were allocated";

    // What still fits loads, and holds its share until the last copy lets go.
    MImage image;
    ASSERT_TRUE(image.Load(Wide(fits), false, true, true));
    EXPECT_EQ(ImagePixelReservation::BudgetPixels(), ImagePixelReservation::PixelsInUse());
    // Copies share one reservation. Releasing the first image leaves the budget full, and only
    // assigning an empty image to the last copy gives the 4096 pixels back.
    MImage copy = image;
    image.Release();
    EXPECT_EQ(ImagePixelReservation::BudgetPixels(), ImagePixelReservation::PixelsInUse());
    copy = MImage();
    EXPECT_EQ(ImagePixelReservation::BudgetPixels() - little, ImagePixelReservation::PixelsInUse());
    others.reset();
    EXPECT_EQ(ImagePixelReservation::BudgetPixels() - freeBefore, ImagePixelReservation::PixelsInUse());
    // With the budget free again the larger one loads too.
    MImage later;
    EXPECT_TRUE(later.Load(Wide(over), false, true, true));
}

// No fixed size bounds an image past the pixel budget: 20000 x 14000 (more than 2^28 pixels)
// is made, and read past its header, when the budget holds it, and refused when it does not.
TEST_F(MImageTest, ImageSizesAreBoundByThePixelBudgetAlone)
{
    InitImageLibrary();
    constexpr int kWidth = 20000;
    constexpr int kHeight = 14000;
    constexpr long long kPixels = static_cast<long long>(kWidth) * kHeight;
    struct BudgetScope {
        ~BudgetScope() { ImagePixelReservation::SetBudgetPixels(0); }
    } restore;
    // Header only: the rows are missing, so nothing is decoded.
    const std::string header = Write("wide.png", MakePngOfSamples(kWidth, kHeight, 8, 2, Bytes()));
    const struct {
        const char* name;
        long long budget;
        bool fits;
    } cases[] = {{"the budget holds it", kPixels, true}, {"one pixel short", kPixels - 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImagePixelReservation::SetBudgetPixels(c.budget);
        m_messages.clear();
        {
            // In a block of its own, so that the image gives its pixels back before the file is
            // loaded. Held any longer it would fill the budget, and the load would be refused for
            // that.
            MImage image;
            EXPECT_EQ(c.fits, image.Create(kWidth, kHeight));
            EXPECT_EQ(c.fits, image.HasPixels());
        }
        EXPECT_EQ(c.fits ? 0u : 1u, m_messages.size()) << "\"Out of memory\" only when refused";
        LogCapture log;
        MImage read;
        EXPECT_FALSE(read.Load(Wide(header), false, true, true));
        const std::vector<std::string> lines = log.Messages();
        ASSERT_FALSE(lines.empty());
        const std::string& line = lines.back();
        // The last line must give one reason and not the other, so both searches are tied to
        // whether the size fits.
        EXPECT_EQ(c.fits, line.find("too large") == std::string::npos) << line;
        EXPECT_EQ(c.fits, line.find("not readable as PNG") != std::string::npos) << line;
    }
}

// Under an address-space limit the image library cannot allocate a large image's bitmap:
// the line says memory ran out, not that the file is unreadable, and the load may be tried
// again (the texture's name is marked out of memory).
TEST_F(MImageTest, ALibraryOutOfMemoryIsToldAsMemoryNotAsABadFile)
{
#ifdef QZ_TEST_UNDER_ASAN
    GTEST_SKIP() << kNoAddressSpaceLimitUnderAsan;
#endif
    // In this style the child process starts the test program afresh and runs the test up to the
    // exit check, instead of forking a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InitImageLibrary();
    // 1.9 GB of 24-bit bitmap, past what the headroom leaves; the rows are missing.
    const std::string path = Write("big.png", MakePngOfSamples(25000, 25000, 8, 2, Bytes()));
    EXPECT_EXIT(RunUnderAddressSpaceLimit(64 << 20,
                                          [&path] {
                                              // Only the library stands in the way.
                                              ImagePixelReservation::SetBudgetPixels(1LL << 40);
                                              ImageAddressReservation::SetBudgetBytes(1LL << 50);
                                              LogCapture log;
                                              ImageLogName name("texture", L"big.png");
                                              MImage image;
                                              // The function answers with an empty text for
                                              // success and otherwise says which step went wrong,
                                              // so each early return names its own failure.
                                              if (image.Load(Wide(path), false, true, true))
                                                  return std::string("it loaded");
                                              const std::vector<std::string> lines = log.Messages();
                                              if (lines.empty())
                                                  return std::string("no line");
                                              const std::string& line = lines.back();
                                              if (line.rfind("texture 'big.png' refused: out of memory for the PNG "
                                                             "decoder's 25000 x 25000 pixels (PNG: ",
                                                             0) != 0)
                                                  return "the line: " + line;
                                              // Callers learn from this mark that the same file
                                              // may load later, when memory is free, which is not
                                              // so for a damaged one.
                                              if (!name.OutOfMemory())
                                                  return std::string("not marked out of memory");
                                              return std::string();
                                          }),
                ::testing::ExitedWithCode(0), "");
}

// With no room left past the headroom, a small picture still loads: only large ones are
// refused for the address space.
TEST_F(MImageTest, ASmallImageLoadsWhereTheAddressSpaceLeavesNoRoom)
{
#ifdef QZ_TEST_UNDER_ASAN
    GTEST_SKIP() << kNoAddressSpaceLimitUnderAsan;
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InitImageLibrary();
    const std::string small = Write("small.bmp", MakeBmp32(16, 16, Bytes(16 * 16 * 4, 200)));
    // 4096 x 4096 x 4 bytes are 64 MB, against 1 KB for the small picture. Both files are written
    // before the child's limit applies.
    const std::string large = Write("large.bmp", MakeBmp32(4096, 4096, Bytes(4096 * 4096 * 4, 200)));
    EXPECT_EXIT(RunUnderAddressSpaceLimit(0,
                                          [&] {
                                              // No room at all is left for reservations, so the
                                              // small image can load only because sizes like its
                                              // own are not held against this budget.
                                              ImageAddressReservation::SetBudgetBytes(0);
                                              LogCapture log;
                                              MImage image;
                                              if (!image.Load(Wide(small), false, true, true))
                                                  return std::string("the small image was refused");
                                              MImage big;
                                              if (big.Load(Wide(large), false, true, true))
                                                  return std::string("the large image loaded");
                                              return std::string();
                                          }),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(MImageTest, ConcurrentReservationsNeverPassTheBudget)
{
    // One pixel more than a quarter, so that three fit and four do not, whichever threads come
    // first. With a budget of 100 this is 26: 78 fits and 104 does not.
    const long long quarter = ImagePixelReservation::BudgetPixels() / 4 + 1;
    constexpr int kThreads = 8;
    // A slot for each thread, sized beforehand, so the threads write to different elements and
    // need no lock. Holding the results keeps the reservations alive until they are counted.
    std::vector<std::shared_ptr<const ImagePixelReservation>> held(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // The threads wait here until all have been started, so that their requests really
            // meet. Without it the first might be done before the last begins.
            while (!go)
                std::this_thread::yield();
            held[static_cast<std::size_t>(i)] = ImagePixelReservation::Reserve(quarter);
        });
    go = true;
    for (std::thread& t : threads)
        t.join();
    int granted = 0;
    for (const auto& r : held)
        granted += r ? 1 : 0;
    // Exactly three: a fourth would mean that two threads had passed the check on the same free
    // pixels, and fewer that a refused request had kept its share.
    EXPECT_EQ(3, granted);
    EXPECT_LE(ImagePixelReservation::PixelsInUse(), ImagePixelReservation::BudgetPixels());
    held.clear();
    EXPECT_EQ(0, ImagePixelReservation::PixelsInUse());
    // More than the whole budget fails even when nothing is held, and a negative count is refused
    // instead of enlarging what is free.
    EXPECT_FALSE(ImagePixelReservation::Reserve(ImagePixelReservation::BudgetPixels() + 1));
    EXPECT_FALSE(ImagePixelReservation::Reserve(-1));
}

} // namespace
