// GL textures and cube maps on a real context: storage formats, levels, read-back, loading
// (also from worker threads) and binding for a draw.
#include "OglTextureInfo.h"

#include "ColorKernels.h"
#include "ColorTables.h"
#include "GlFunctionTable.h"
#include "GlTestFixture.h"
#include "ImageFixtures.h"
#include "LogCapture.h"
#include "MImage.h"
#include "OglCubeTextureInfo.h"
#include "QzGL.h"
#include "QzWin.h"
#include "RenderDevice_Ogl.h"
#include "SmallPng.h"
#include "TempDir.h"
#include "TextConv.h"

#include "AppFolders.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// GL enum values, typed unsigned as the GL entry points take them. GL writes its answers into an
// int, so a comparison with one of these usually carries a cast to int.
constexpr unsigned int kGlTexture2D = 0x0DE1;
constexpr unsigned int kGlTextureWidth = 0x1000;
constexpr unsigned int kGlTextureHeight = 0x1001;
constexpr unsigned int kGlMaxTextureSize = 0x0D33;
constexpr unsigned int kGlBgra = 0x80E1;
constexpr unsigned int kGlUnsignedByte = 0x1401;
constexpr unsigned int kGlTextureInternalFormat = 0x1003;
constexpr unsigned int kGlTextureMaxLevel = 0x813D;
constexpr unsigned int kGlTextureMinFilter = 0x2801;
constexpr unsigned int kGlLinearMipmapLinear = 0x2703;
constexpr unsigned int kGlSrgb8Alpha8 = 0x8C43;
constexpr unsigned int kGlRgba8 = 0x8058;
constexpr unsigned int kGlRgba = 0x1908;
constexpr unsigned int kGlActiveTexture = 0x84E0;
constexpr unsigned int kGlTexture0 = 0x84C0;
constexpr unsigned int kGlTextureBinding2D = 0x8069;
constexpr unsigned int kGlTextureCubeMapPositiveX = 0x8515;
constexpr unsigned int kGlRgba16f = 0x881A;
// Side of the square window in pixels; the draw test samples its centre at 16, 16.
constexpr int kSize = 32;

using GetTexParameterivFn = void (*)(unsigned int, unsigned int, int*);
using IsTextureFn = unsigned char (*)(unsigned int);

std::wstring Wide(const std::string& utf8)
{
    std::wstring out;
    Utf8ToWide(out, utf8);
    return out;
}

// Sets only the diagonal, elements 0, 5, 10 and 15 of the flat 4 x 4 array. The other twelve keep
// what CMatrix4's default constructor leaves in them.
CMatrix4 Identity4()
{
    CMatrix4 m;
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// The colour is given in the Mat's own channel order, which these tests read as BGRA. setTo writes
// through the Mat that GetMat returns, so this relies on that Mat sharing the image's pixels. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
MImage Uniform(int width, int height, cv::Vec4b colour)
{
    MImage image;
    EXPECT_TRUE(image.Create(width, height));
    image.GetMat().setTo(cv::Scalar(colour[0], colour[1], colour[2], colour[3]));
    return image;
}

// Gives each test a fresh window, device and temporary folder. Tests take their textures from
// MakeTexture, which keeps them alive until TearDown or the next MakeDevice, and look at the GL
// side through Gl() and the small readers below, which make the device's context current first.
class OglTextureInfoGLTest : public GlTestFixture {
protected:
    // Runs once for the whole suite, before the first SetUp: the colour tables, the resources
    // folder and the image library are process-wide and are not set up again for each test.
    static void SetUpTestSuite()
    {
        InitColorTables();
        SetResourcesFolder(Wide(QZ_RESOURCES_DIR "/"));
        InitImageLibrary();
    }

    void SetUp() override
    {
        GlTestFixture::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be checked
        // here or the window and device would still be made.
        if (IsSkipped())
            return;
        m_window = MakeWindow(kSize, kSize);
        ASSERT_NE(nullptr, m_window);
        MakeDevice();
    }

    void TearDown() override
    {
        // Textures go before the device that created them, because their GL objects live in its
        // context; the base fixture is taken down last.
        m_textures.clear();
        m_device.reset();
        GlTestFixture::TearDown();
    }

    // The test's device, made again on the same window.
    void MakeDevice()
    {
        // Drops the old device's textures while that device still exists. References handed out by
        // MakeTexture dangle after this, so a test that makes a new device has to make its
        // textures again.
        m_textures.clear();
        m_device = std::make_unique<CRenderDevice_Ogl>();
        std::wstring shaders;
        Utf8ToWide(shaders, QZ_SHADER_BASE);
        // The shader path is given before the device is attached to the window.
        m_device->SetShaderPath(shaders);
        ASSERT_TRUE(AttachDevice(*m_device, m_window, kSize, kSize));
    }

    // The reference stays good while the vector grows, because the vector moves only the shared
    // pointers and not the textures. It ends when m_textures is cleared.
    OglTextureInfo& MakeTexture()
    {
        m_textures.emplace_back(m_device->CreateTexture(nullptr, nullptr));
        return *m_textures.back();
    }

    // Makes the device's context current before handing out the table, so that calls made through
    // it reach this device. Some callers use it for that effect alone.
    const GlFunctionTable& Gl()
    {
        m_device->MakeCurrent();
        return *m_device->GetFunctionTable();
    }

    // A level's width and the texture's internal format, read with the texture bound.
    int LevelWidth(uint32_t name, int level)
    {
        const GlFunctionTable& gl = Gl();
        gl.BindTexture(kGlTexture2D, name);
        // Starts at -1 so that a call which wrote nothing can be told from the 0 that GL reports
        // for a level that does not exist. The texture stays bound on the active unit afterwards.
        int width = -1;
        gl.GetTexLevelParameteriv(kGlTexture2D, level, kGlTextureWidth, &width);
        return width;
    }

    // Asks level 0 only. The answer is the format GL holds, which is how the tests tell an sRGB
    // texture from a linear one.
    int InternalFormat(uint32_t name)
    {
        const GlFunctionTable& gl = Gl();
        gl.BindTexture(kGlTexture2D, name);
        int format = 0;
        gl.GetTexLevelParameteriv(kGlTexture2D, 0, kGlTextureInternalFormat, &format);
        return format;
    }

    int TexParameter(uint32_t name, unsigned int parameter)
    {
        // Gl() comes first because it also makes the context current for the lookup by name below.
        // The bind replaces whatever 2D texture the active unit had, which matters to a test that
        // goes on to draw or to check bindings.
        Gl().BindTexture(kGlTexture2D, name);
        int value = -1;
        reinterpret_cast<GetTexParameterivFn>(qz::gl::GetProcAddress("glGetTexParameteriv"))(kGlTexture2D, parameter,
                                                                                            &value);
        return value;
    }

    bool IsTexture(uint32_t name)
    {
        // Called only to make the context current; glIsTexture answers for the names of the
        // current context.
        Gl();
        return reinterpret_cast<IsTextureFn>(qz::gl::GetProcAddress("glIsTexture"))(name) != 0;
    }

    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = m_dir.File(name);
        // EXPECT and not ASSERT, since the function returns a value. A failed write still gives
        // back the path, and the load that follows then fails as well.
        EXPECT_TRUE(WriteFileBytes(path, bytes));
        return path;
    }

    HWND m_window = nullptr;
    std::unique_ptr<CRenderDevice_Ogl> m_device;
    std::vector<std::shared_ptr<OglTextureInfo>> m_textures;
    TempDir m_dir;
};

// Uploads the same 300 x 200 image under different settings and checks the format, the number of
// levels and who makes the mipmaps: GL on request, or the CPU during the upload.
TEST_F(OglTextureInfoGLTest, StorageFormatAndLevelCount)
{
    struct Case {
        const char* name;
        bool storage;
        bool srgb;
        bool mipmaps;
        int expectedFormat;
        int levels;
        // Defaults to false so that only the one row about CPU-made mipmaps has to name it.
        bool atiDriver = false;
    };
    // The rows without immutable storage have to come last: the function table factory they
    // install is not put back inside the loop, so a later row would get the reduced table too.
    const Case cases[] = {
        {"sRGB with mipmaps", true, true, true, kGlSrgb8Alpha8, 9},
        {"linear without mipmaps", true, false, false, kGlRgba8, 1},
        {"sRGB with mipmaps made on the CPU", true, true, true, kGlSrgb8Alpha8, 9, true},
        {"sRGB without immutable storage", false, true, true, kGlSrgb8Alpha8, 9},
        // The unsized format of the path without immutable storage.
        {"linear without immutable storage or mipmaps", false, false, false, kGlRgba, 1},
    };
    // The flag is global to the process, so the value found here is kept and written back after
    // the loop.
    const unsigned char atiFlag = ATIWorkaroundFlag;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another test may have met that vendor; the flag is never cleared in a process.
        ATIWorkaroundFlag = c.atiDriver ? 1 : 0;
        if (!c.storage) {
            // Simulates a driver without glTexStorage2D: the native table is copied and that one
            // pointer cleared, while the other functions stay real. The table belongs to a device,
            // so the factory takes effect only with the new device made below.
            SetGlFunctionTableFactory([]() -> std::shared_ptr<const GlFunctionTable> {
                auto native = LoadNativeGlFunctionTable();
                if (!native)
                    return nullptr;
                auto table = std::make_shared<GlFunctionTable>(*native);
                table->TexStorage2D = nullptr;
                return table;
            });
            MakeDevice();
            // Proves that the new device really took the reduced table; otherwise the row would
            // quietly test the immutable path again.
            ASSERT_FALSE(m_device->GetFunctionTable()->HasTexStorage2D());
        }
        OglTextureInfo& texture = MakeTexture();
        texture.SetSRGB(c.srgb);
        texture.SetMipmaps(c.mipmaps);
        texture.SetImage(Uniform(300, 200, {10, 20, 30, 255}));
        // Asking for the name is what uploads the pending image, so the encoding and the mipmap
        // setting are chosen before it.
        const uint32_t name = texture.GetTextureId();
        ASSERT_NE(0u, name);
        EXPECT_EQ(300, texture.GetWidth());
        EXPECT_EQ(200, texture.GetHeight());
        EXPECT_EQ(c.expectedFormat, InternalFormat(name));
        // Mipmaps left to GL are still owed after the upload, while those made on the CPU are
        // uploaded together with level 0 and leave nothing pending.
        EXPECT_EQ(c.mipmaps && !c.atiDriver, texture.IsMipmapsPending());
        // Also called for the rows without mipmaps, where it must not add levels: the width checks
        // below still expect a single one.
        texture.GenerateMipmaps();
        EXPECT_FALSE(texture.IsMipmapsPending());
        if (c.mipmaps) {
            // Every level of a uniform image holds its colour, whoever made it.
            EXPECT_EQ(cv::Vec4b(10, 20, 30, 255), texture.GetLevelImage(4).GetMat().at<cv::Vec4b>(0, 0));
        }
        // log2(300) = 8.2: levels 0 to 8, the last 1 x 1.
        EXPECT_EQ(c.levels == 1 ? 300 : 1, LevelWidth(name, c.levels - 1));
        if (c.levels > 1) {
            // One past the end of the chain, level 9 for this image, does not exist, and GL
            // reports its width as 0.
            EXPECT_EQ(0, LevelWidth(name, c.levels));
        }
        if (!c.storage) {
            // Without immutable storage GL does not know how many levels to expect. A maximum
            // level of 0 makes a texture with one level complete even under a mipmap filter; 100
            // lies beyond the last real level, 8, and so cuts nothing off.
            EXPECT_EQ(c.mipmaps ? 100 : 0, TexParameter(name, kGlTextureMaxLevel));
        }
        EXPECT_EQ(c.levels == 1 ? 300 : 1, texture.GetLevelImage(-1).GetWidth()) << "the smallest level";
        EXPECT_FALSE(texture.IsFromFile());
    }
    ATIWorkaroundFlag = atiFlag;
}

// There are two ways back from a texture: GetLevelImage gives what is stored, with the colour
// multiplied by alpha, and GetImage gives straight colour. The test pins down both for an image
// from memory and for one from a file.
TEST_F(OglTextureInfoGLTest, ReadBackGivesStoredAlphaAndGetImageStraightAlpha)
{
    // Colour 255 at alpha 128, premultiplied in linear light: 188.
    OglTextureInfo& memory = MakeTexture();
    MImage image = Uniform(4, 4, {255, 255, 255, 128});
    cv::Mat pixels = image.GetMat();
    // Works in place on the image's own pixels, so SetImage below receives premultiplied colour.
    // An image set from memory is stored as it is given: the 188 made here is the 188 read back.
    PremultiplyAlpha(pixels, true);
    memory.SetImage(image);
    ASSERT_NE(0u, memory.GetTextureId());
    EXPECT_EQ(cv::Vec4b(188, 188, 188, 128), memory.GetLevelImage(0).GetMat().at<cv::Vec4b>(3, 3));
    EXPECT_EQ(cv::Vec4b(255, 255, 255, 128), memory.GetImage().GetMat().at<cv::Vec4b>(3, 3));

    // From a file: the file's own pixels even after the upload.
    const Bytes bgra = {200, 100, 50, 128, 10, 20, 30, 40, 200, 100, 50, 128, 10, 20, 30, 40};
    // In a BMP a negative height means that rows run from the top down. Both rows are equal here,
    // so the result would be the same either way.
    const std::string path = Write("straight.bmp", MakeBmp32(2, -2, bgra));
    for (bool srgb : {true, false}) {
        SCOPED_TRACE(srgb ? "sRGB" : "linear");
        OglTextureInfo& file = MakeTexture();
        file.SetSRGB(srgb);
        file.SetResolvedPath(Wide(path));
        // Without the request LoadImage(true) refuses to load and returns false.
        file.SetLoadRequested(true);
        ASSERT_TRUE(file.LoadImage(true));
        ASSERT_NE(0u, file.GetTextureId());
        // The pixel at alpha 40 shows that this is not computed back from the texture. In the
        // linear case 10 x 40 / 255 would be stored as 2, and dividing again would give 13 and not
        // 10.
        const MImage straight = file.GetImage();
        ASSERT_TRUE(straight.HasPixels());
        EXPECT_EQ(cv::Vec4b(200, 100, 50, 128), straight.GetMat().at<cv::Vec4b>(0, 0));
        EXPECT_EQ(cv::Vec4b(10, 20, 30, 40), straight.GetMat().at<cv::Vec4b>(0, 1));
        const cv::Vec4b stored = file.GetLevelImage(0).GetMat().at<cv::Vec4b>(0, 0);
        cv::Mat expected(1, 1, CV_8UC4, cv::Scalar(200, 100, 50, 128));
        // The second argument selects multiplication in linear light, matching the texture's
        // encoding. The result is used only in the sRGB case; the linear one expects the file's
        // straight bytes.
        PremultiplyAlpha(expected, srgb);
        EXPECT_EQ(srgb ? expected.at<cv::Vec4b>(0, 0) : cv::Vec4b(200, 100, 50, 128), stored)
            << "a linear texture's file is read as it is";
    }
}

// What the texture stores is the file's straight colour premultiplied once: a 32-bit BMP of
// alpha 0 everywhere draws as the opaque picture it is, a TIFF of associated alpha is not
// darkened a second time, and real straight alpha is premultiplied as it was.
TEST_F(OglTextureInfoGLTest, AFilesColoursArePremultipliedExactlyOnce)
{
    // Builds a 2 x 2 picture from its top row by repeating it, so that the order of the rows
    // cannot affect the result.
    const auto quad = [](cv::Vec4b a, cv::Vec4b b) {
        Bytes out;
        for (const cv::Vec4b& p : {a, b, a, b})
            out.insert(out.end(), {p[0], p[1], p[2], p[3]});
        return out;
    };
    // RGBA samples for the TIFFs: the associated file holds them multiplied by alpha 128/255.
    const Bytes straightRgba = {218, 199, 193, 128, 40, 80, 120, 255, 218, 199, 193, 128, 40, 80, 120, 255};
    // Rounding loses a little here: 218 x 128 / 255 gives 109, and dividing that by the alpha
    // again gives 217. This is the difference of 1 that the comparison below allows for. Pixels of
    // alpha 255 are unchanged.
    Bytes associatedRgba = straightRgba;
    for (std::size_t i = 0; i < 16; i += 4)
        for (std::size_t c = 0; c < 3; ++c)
            associatedRgba[i + c] = static_cast<uint8_t>(std::lround(straightRgba[i + c] * straightRgba[i + 3] / 255.0));
    struct Case {
        const char* name;
        std::string file;
        Bytes bytes;
        cv::Vec4b straight[2]; // BGRA of the top row
    };
    // The two BMP rows differ in one respect: a single pixel with alpha other than 0 makes the
    // whole channel count as real, so the second pixel stays transparent there but becomes opaque
    // in the first row. The TIFF samples are RGBA, so 218, 199, 193 in the file is expected as
    // 193, 199, 218.
    const Case cases[] = {
        {"32-bit BMP, alpha 0 everywhere", "zero.bmp", MakeBmp32(2, -2, quad({200, 100, 50, 0}, {10, 20, 30, 0})),
         {{200, 100, 50, 255}, {10, 20, 30, 255}}},
        {"32-bit BMP, real alpha", "real.bmp", MakeBmp32(2, -2, quad({200, 100, 50, 128}, {10, 20, 30, 0})),
         {{200, 100, 50, 128}, {10, 20, 30, 0}}},
        {"TIFF, associated alpha", "associated.tif", MakeTiff(2, 2, 4, 2, associatedRgba, false, {TiffShort(338, 1)}),
         {{193, 199, 218, 128}, {120, 80, 40, 255}}},
        {"TIFF, unassociated alpha", "unassociated.tif", MakeTiff(2, 2, 4, 2, straightRgba, true),
         {{193, 199, 218, 128}, {120, 80, 40, 255}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.file, c.bytes);
        // Both encodings are tried on the same file, because the premultiplication differs between
        // them: in linear light for sRGB, directly on the bytes otherwise.
        for (bool srgb : {true, false}) {
            SCOPED_TRACE(srgb ? "sRGB" : "linear");
            OglTextureInfo& texture = MakeTexture();
            texture.SetSRGB(srgb);
            texture.SetResolvedPath(Wide(path));
            texture.SetLoadRequested(true);
            ASSERT_TRUE(texture.LoadImage(true));
            const uint32_t name = texture.GetTextureId();
            ASSERT_NE(0u, name);
            // What GL holds: the texture's own read-back would read a from-file texture again.
            Gl().BindTexture(kGlTexture2D, name);
            cv::Mat stored(2, 2, CV_8UC4, cv::Scalar::all(0));
            // At four bytes a pixel each row is a multiple of 4 long, so GL's default pack
            // alignment adds no padding and the rows fit the Mat exactly.
            Gl().GetTexImage(kGlTexture2D, 0, kGlBgra, kGlUnsignedByte, stored.data);
            for (int x = 0; x < 2; ++x) {
                cv::Mat expected(1, 1, CV_8UC4, cv::Scalar(c.straight[x][0], c.straight[x][1], c.straight[x][2],
                                                           c.straight[x][3]));
                // The expected colour goes through the premultiplication once. A second pass in
                // the loader would darken the half transparent pixels well beyond the tolerance.
                PremultiplyAlpha(expected, srgb);
                // Associated alpha comes back to within rounding of the straight colour.
                const cv::Vec4b want = expected.at<cv::Vec4b>(0, 0);
                const cv::Vec4b got = stored.at<cv::Vec4b>(0, x);
                for (int channel = 0; channel < 4; ++channel)
                    EXPECT_NEAR(want[channel], got[channel], 1) << "pixel " << x << ", channel " << channel;
            }
        }
    }
}

// A texture larger than the driver takes would draw black: it is scaled down to the driver's
// limit, its aspect kept, and said once; one at the limit keeps its size and says nothing.
TEST_F(OglTextureInfoGLTest, ATextureLargerThanTheDeviceTakesIsScaledDownToItsLimit)
{
    // The limit differs between drivers, so the sizes below are derived from it and not fixed.
    int limit = 0;
    Gl().GetIntegerv(kGlMaxTextureSize, &limit);
    ASSERT_GT(limit, 16);
    // Shrinks one side by the factor that brings the larger side down to the limit, rounded to the
    // nearest pixel. With a limit of 16384 and a larger side of 16400, a side of 24 gives 23.98
    // and so stays 24.
    const auto scaled = [&](int side, int larger) {
        return static_cast<int>(std::lround(side * static_cast<double>(limit) / larger));
    };
    struct Case {
        const char* name;
        uint32_t width, height;
        int storedWidth, storedHeight;
        std::size_t lines;
    };
    // Only just over the limit, which keeps the files small and the short side nearly unchanged.
    const uint32_t over = static_cast<uint32_t>(limit) + 16;
    const Case cases[] = {
        {"wider", over, 16, limit, scaled(16, static_cast<int>(over)), 1},
        {"taller", 24, over, scaled(24, static_cast<int>(over)), limit, 1},
        {"at the limit", static_cast<uint32_t>(limit), 4, limit, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file. The textures of earlier cases have been uploaded by
        // then and are not asked for again.
        const std::string path = Write("large.png", MakePng(c.width, c.height, c.height, 200, 100, 50));
        OglTextureInfo& texture = MakeTexture();
        // The name set here, with its capital L, is the one searched for in the log below; the
        // path on disk is set separately.
        texture.SetFileName(L"Large.png");
        texture.SetResolvedPath(Wide(path));
        texture.SetLoadRequested(true);
        // Starts before the load and lives for one case, so a message from loading, uploading or
        // rebuilding is counted, but none from another case.
        LogCapture log;
        ASSERT_TRUE(texture.LoadImage(true));
        const uint32_t name = texture.GetTextureId();
        ASSERT_NE(0u, name);
        // Asking again must return the same texture, without a new upload or another message.
        EXPECT_EQ(name, texture.GetTextureId());
        // The texture reports the size it is stored at, not the size of its file.
        EXPECT_EQ(c.storedWidth, texture.GetWidth());
        EXPECT_EQ(c.storedHeight, texture.GetHeight());
        const GlFunctionTable& gl = Gl();
        gl.BindTexture(kGlTexture2D, name);
        int width = 0, height = 0;
        gl.GetTexLevelParameteriv(kGlTexture2D, 0, kGlTextureWidth, &width);
        gl.GetTexLevelParameteriv(kGlTexture2D, 0, kGlTextureHeight, &height);
        ASSERT_EQ(c.storedWidth, width);
        ASSERT_EQ(c.storedHeight, height);
        cv::Mat stored(height, width, CV_8UC4, cv::Scalar::all(0));
        gl.GetTexImage(kGlTexture2D, 0, kGlBgra, kGlUnsignedByte, stored.data);
        // The last corner and the centre show that the scaled picture fills the whole level. The
        // PNG was made from red 200, green 100, blue 50, which reads back as BGRA.
        EXPECT_EQ(cv::Vec4b(50, 100, 200, 255), stored.at<cv::Vec4b>(height - 1, width - 1));
        EXPECT_EQ(cv::Vec4b(50, 100, 200, 255), stored.at<cv::Vec4b>(height / 2, width / 2));
        // Rebuilt from its file in the other encoding: scaled again, not told again.
        texture.SetSRGB(!texture.IsSRGB());
        // Changing the encoding discards the stored texture, so this call reads the oversized file
        // again and has to bring it down to the limit a second time.
        ASSERT_NE(0u, texture.GetTextureId());
        EXPECT_EQ(c.storedWidth, LevelWidth(texture.GetTextureId(), 0));
        std::vector<std::string> told;
        for (const std::string& line : log.Messages())
            if (line.find("Large.png") != std::string::npos)
                told.push_back(line);
        // One line for an oversized texture, although it was scaled twice, and none for the one
        // that fits.
        ASSERT_EQ(c.lines, told.size());
        if (!told.empty()) {
            // The message has to name both sizes, the file's and the stored one, each written as
            // width x height.
            EXPECT_NE(std::string::npos, told[0].find(std::to_string(c.width) + " x " + std::to_string(c.height)))
                << told[0];
            EXPECT_NE(std::string::npos,
                      told[0].find(std::to_string(c.storedWidth) + " x " + std::to_string(c.storedHeight)))
                << told[0];
        }
    }

    // Mip levels made on the CPU start from the scaled pixels, so that each fits its level.
    const unsigned char atiFlag = ATIWorkaroundFlag;
    // Turns on the path that makes mipmaps on the CPU, so that the upload itself fills the levels.
    ATIWorkaroundFlag = 1;
    OglTextureInfo& mipmapped = MakeTexture();
    mipmapped.SetSRGB(true);
    mipmapped.SetMipmaps(true);
    mipmapped.SetImage(Uniform(static_cast<int>(over), 8, {10, 20, 30, 255}));
    ASSERT_NE(0u, mipmapped.GetTextureId());
    EXPECT_FALSE(mipmapped.IsMipmapsPending());
    for (int level : {1, 4}) {
        SCOPED_TRACE(level);
        const MImage image = mipmapped.GetLevelImage(level);
        // With a limit of 16384, level 1 is 8192 wide and level 4 is 1024. Halving the unscaled
        // 16400 would give 8200, which does not fit the level GL has reserved.
        ASSERT_EQ(limit >> level, image.GetWidth());
        EXPECT_EQ(cv::Vec4b(10, 20, 30, 255), image.GetMat().at<cv::Vec4b>(0, image.GetWidth() - 1));
    }
    ATIWorkaroundFlag = atiFlag;
}

// The return value of LoadImage tells whether loading went wrong, not whether pixels arrived: it
// is true with no image when nothing was asked for and when the texture is a mask.
TEST_F(OglTextureInfoGLTest, LoadImageRules)
{
    const std::string path = Write("small.bmp", MakeBmp32(2, 2, Bytes(16, 90)));
    OglTextureInfo& texture = MakeTexture();
    texture.SetResolvedPath(Wide(path));
    EXPECT_TRUE(texture.LoadImage(false));
    EXPECT_FALSE(texture.HasImage()) << "false loads nothing";
    EXPECT_FALSE(texture.LoadImage(true)) << "never requested";
    texture.SetLoadRequested(true);
    ASSERT_TRUE(texture.LoadImage(true));
    EXPECT_TRUE(texture.HasImage());
    EXPECT_TRUE(texture.IsFromFile());

    OglTextureInfo& missing = MakeTexture();
    missing.SetResolvedPath(Wide(m_dir.File("missing.bmp")));
    missing.SetLoadRequested(true);
    // The load was requested, but the file does not exist; the failure is reported and no image is
    // left behind.
    EXPECT_FALSE(missing.LoadImage(true));
    EXPECT_FALSE(missing.HasImage());

    OglTextureInfo& mask = MakeTexture();
    mask.SetResolvedPath(Wide(path));
    mask.SetLoadRequested(true);
    mask.SetRole(CGenTextureInfo::kRoleMask);
    EXPECT_TRUE(mask.LoadImage(true));
    EXPECT_FALSE(mask.HasImage()) << "a mask goes into its colour texture instead";

    // A colour texture with a mask but no owner to combine them has nothing to load.
    OglTextureInfo& masked = MakeTexture();
    masked.SetResolvedPath(Wide(path));
    masked.SetLoadRequested(true);
    masked.SetMaskTexture(m_device->CreateTexture(nullptr, nullptr), true);
    EXPECT_FALSE(masked.LoadImage(true));
}

// An empty image is ignored and does not clear the one waiting. No name is asked for here, so the
// sizes come from the pending image before any upload.
TEST_F(OglTextureInfoGLTest, SetImageWithAnEmptyImageKeepsThePendingOne)
{
    OglTextureInfo& texture = MakeTexture();
    texture.SetImage(Uniform(3, 5, {1, 2, 3, 255}));
    texture.SetImage(MImage());
    ASSERT_TRUE(texture.HasImage());
    EXPECT_EQ(3, texture.GetWidth());
    EXPECT_EQ(5, texture.GetHeight());
}

TEST_F(OglTextureInfoGLTest, ChangingTheEncodingRebuildsFromTheFile)
{
    const std::string path = Write("rebuild.bmp", MakeBmp32(2, 2, Bytes(16, 255)));
    OglTextureInfo& texture = MakeTexture();
    texture.SetResolvedPath(Wide(path));
    texture.SetLoadRequested(true);
    ASSERT_TRUE(texture.LoadImage(true));
    const uint32_t first = texture.GetTextureId();
    // The test never chose an encoding, so this also pins the default: a new texture is sRGB.
    ASSERT_EQ(static_cast<int>(kGlSrgb8Alpha8), InternalFormat(first));
    const int changes = texture.GetChangeCounter();
    texture.SetSRGB(false);
    // The encoding is part of the texture's storage format, so changing it takes a new upload. The
    // two names are not compared, because GL may hand out a deleted name again; the change counter
    // below is what shows the rebuild.
    const uint32_t second = texture.GetTextureId();
    ASSERT_NE(0u, second) << "the texture is rebuilt, not lost";
    EXPECT_EQ(static_cast<int>(kGlRgba8), InternalFormat(second));
    EXPECT_GT(texture.GetChangeCounter(), changes);

    // From memory the texture is rebuilt from its own level 0.
    OglTextureInfo& memory = MakeTexture();
    memory.SetImage(Uniform(2, 2, {9, 8, 7, 255}));
    ASSERT_NE(0u, memory.GetTextureId());
    memory.SetSRGB(false);
    ASSERT_NE(0u, memory.GetTextureId());
    // The bytes survive the rebuild unchanged: a new encoding changes how they are interpreted,
    // not their values.
    EXPECT_EQ(cv::Vec4b(9, 8, 7, 255), memory.GetLevelImage(0).GetMat().at<cv::Vec4b>(1, 1));
}

// Ownership decides what a release does. A texture that the object uploaded is deleted in GL,
// while one taken over through AttachTexture is only let go.
TEST_F(OglTextureInfoGLTest, ReleaseDeletesOwnTexturesButNotAdoptedOnes)
{
    OglTextureInfo& own = MakeTexture();
    own.SetImage(Uniform(2, 2, {1, 1, 1, 255}));
    const uint32_t name = own.GetTextureId();
    ASSERT_TRUE(IsTexture(name));
    own.ReleaseTexture();
    EXPECT_FALSE(IsTexture(name));
    // After a release neither image nor file is left to build from, so asking for the name gives 0
    // and does not bring the texture back.
    EXPECT_EQ(0u, own.GetTextureId());
    EXPECT_FALSE(own.HasImage());

    // A texture made elsewhere.
    OglTextureInfo& maker = MakeTexture();
    maker.SetImage(Uniform(2, 2, {5, 5, 5, 255}));
    // The maker stays the owner of this name throughout, so it must still exist after whatever the
    // adopter does.
    const uint32_t foreign = maker.GetTextureId();
    OglTextureInfo& adopter = MakeTexture();
    // The second argument is the encoding and the third says whether mipmaps are still to be made.
    adopter.AttachTexture(foreign, false, false);
    EXPECT_FALSE(adopter.IsOwned());
    EXPECT_FALSE(adopter.IsSRGB());
    // Attaching the name already held is not a new adoption: the sRGB argument is ignored and the
    // encoding stays linear.
    adopter.AttachTexture(foreign, true, true);
    EXPECT_TRUE(adopter.IsMipmapsPending()) << "the same name only takes the pending flag";
    EXPECT_FALSE(adopter.IsSRGB());
    adopter.ReleaseTexture();
    EXPECT_TRUE(IsTexture(foreign)) << "forgotten, not deleted";

    // Copying an adopted texture makes an own one with the same pixels; an own one is left alone.
    adopter.AttachTexture(foreign, false, true);
    // True means that a copy was made. The second call below finds an own texture and returns
    // false, having nothing to do.
    ASSERT_TRUE(adopter.CopyToOwnTexture());
    EXPECT_TRUE(adopter.IsOwned());
    EXPECT_NE(foreign, adopter.GetTextureId());
    EXPECT_EQ(cv::Vec4b(5, 5, 5, 255), adopter.GetLevelImage(0).GetMat().at<cv::Vec4b>(0, 0));
    EXPECT_FALSE(adopter.CopyToOwnTexture());
    adopter.ReleaseTexture();
    EXPECT_TRUE(IsTexture(foreign));

    // A new image replaces an adopted texture without deleting it.
    adopter.AttachTexture(foreign, false, true);
    adopter.SetImage(Uniform(2, 2, {6, 6, 6, 255}));
    // The replacement takes place with the upload, and that is where deleting the old name would
    // do harm.
    ASSERT_NE(0u, adopter.GetTextureId());
    EXPECT_TRUE(IsTexture(foreign));
}

TEST_F(OglTextureInfoGLTest, ImagesLoadOnWorkerThreadsAndUploadOnTheMainThread)
{
    // Plain pointers are enough: m_textures owns the objects and does not change while the workers
    // run.
    std::vector<OglTextureInfo*> textures;
    for (int i = 0; i < 12; ++i) {
        OglTextureInfo& texture = MakeTexture();
        // Three rows of i + 1 pixels at four bytes each make (i + 1) x 12 bytes. The different
        // widths would reveal a result that ended up in the wrong texture.
        texture.SetResolvedPath(Wide(Write("worker" + std::to_string(i) + ".bmp",
                                           MakeBmp32(i + 1, 3, Bytes(static_cast<std::size_t>(i + 1) * 12, 77)))));
        texture.SetLoadRequested(true);
        textures.push_back(&texture);
    }
    // Ints and not bools, because std::vector<bool> packs its elements into shared words and
    // writes from several threads to neighbouring ones would race.
    std::vector<int> loaded(textures.size(), 0);
    // Each iteration uses its own texture and its own slot. Nothing here asks for a GL name, since
    // the upload needs the context that is current on the main thread.
    tbb::parallel_for(std::size_t(0), textures.size(), [&](std::size_t i) { loaded[i] = textures[i]->LoadImage(true); });
    for (std::size_t i = 0; i < textures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(loaded[i]);
        ASSERT_NE(0u, textures[i]->GetTextureId());
        EXPECT_EQ(static_cast<int>(i) + 1, textures[i]->GetWidth());
    }
}

TEST_F(OglTextureInfoGLTest, BoundTexturesDrawInTheirEncoding)
{
    struct MeshVertex {
        float x, y, z, nx, ny, nz, u, v;
    };
    const VertexFormat format = {{0, 3, 0}, {0, 3, 3}, {0, 2, 5}};
    // The four corners of clip space: with identity matrices the quad fills the window, so the
    // centre pixel is covered.
    const MeshVertex quad[4] = {{-1, -1, 0, 0, 0, 1, 0, 0}, {1, -1, 0, 0, 0, 1, 1, 0}, {1, 1, 0, 0, 0, 1, 1, 1},
                                {-1, 1, 0, 0, 0, 1, 0, 1}};
    // Two triangles that share the diagonal from corner 0 to corner 2.
    const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    const int vertices = m_device->CreateMeshVertexBuffer(quad, 4, 1, 0);
    const int elements = m_device->CreateIndexBuffer16(indices, 6, 0);
    struct Case {
        const char* name;
        bool srgb;
        int expectedRed;
    };
    // The colour bytes 90: as sRGB they come back as they are; as linear data they are taken as
    // linear light and encoded on the way to the sRGB framebuffer (0.353 -> 0.627).
    const Case cases[] = {{"sRGB", true, 90}, {"linear", false, 160}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OglTextureInfo& texture = MakeTexture();
        texture.SetSRGB(c.srgb);
        texture.SetImage(Uniform(4, 4, {90, 90, 90, 255}));
        m_device->BeginFrame();
        m_device->SetViewMatrix(Identity4());
        m_device->SetWorldMatrix(Identity4());
        m_device->SetProjectionMatrix(Identity4());
        m_device->RestoreAmbient(true);
        m_device->SetWhiteAlpha(1.0f, 0.0f);
        m_device->Clear(false, 0);
        // The name has not been asked for yet, so binding has to upload the image as well.
        m_device->BindTexture(&texture, 0);
        EXPECT_FALSE(texture.IsMipmapsPending()) << "binding finishes the mipmaps";
        int active = 0;
        Gl().GetIntegerv(kGlActiveTexture, &active);
        EXPECT_EQ(static_cast<int>(kGlTexture0), active);
        // A mipmap filter needs a complete chain of levels, or GL samples the texture as
        // incomplete. That is why binding cannot leave mipmaps pending.
        EXPECT_EQ(static_cast<int>(kGlLinearMipmapLinear), TexParameter(texture.GetTextureId(), kGlTextureMinFilter));
        // Binding the same texture again must make no difference to the draw.
        m_device->BindTexture(&texture, 0);
        CMatrix3 identity;
        identity.m[0] = identity.m[4] = identity.m[8] = 1.0f;
        m_device->SetTextureMatrix(identity, 0);
        m_device->DrawPrimitive(format, {vertices}, elements, 4, 0, 6);
        const cv::Mat frame = m_device->ReadPixels();
        ASSERT_FALSE(frame.empty());
        // Channel 2 is red in the BGRA frame. The tolerance of 2 covers rounding in the
        // conversions and is far smaller than the gap between 90 and 160.
        EXPECT_NEAR(c.expectedRed, frame.at<cv::Vec4b>(kSize / 2, kSize / 2)[2], 2);
        m_device->EndFrame();
    }
    m_device->DeleteVertexBuffer(vertices);
    m_device->DeleteIndexBuffer(elements);
}

TEST_F(OglTextureInfoGLTest, CubeMapsUploadHalfFloatFacesAndTakeUnitsFromFour)
{
    // The caller owns what CreateCubeTexture returns, here through a shared pointer because
    // SetCubeTexture is given one.
    std::shared_ptr<CubeTextureInfo> cube(m_device->CreateCubeTexture());
    ASSERT_EQ(0u, cube->GetTextureId());
    // Upload is called directly on the cube and not through the device, so the context is made
    // current here.
    m_device->MakeCurrent();
    EXPECT_FALSE(cube->Upload(std::vector<cv::Mat>(5, cv::Mat(4, 4, CV_32FC4, cv::Scalar::all(1))))) << "five faces";
    // Copies of a cv::Mat share their pixels, so all six faces are one buffer. Assigning faces[3]
    // below replaces only that entry. The 2.0 lies above the range of an 8-bit format.
    std::vector<cv::Mat> faces(6, cv::Mat(4, 4, CV_32FC4, cv::Scalar(0.5, 1.0, 2.0, 1.0)));
    faces[3] = cv::Mat(4, 3, CV_32FC4);
    EXPECT_FALSE(cube->Upload(faces)) << "a face that is not square";
    // A refused upload leaves the cube as it was, not ready.
    EXPECT_FALSE(cube->IsReady());
    faces[3] = faces[0];
    ASSERT_TRUE(cube->Upload(faces));
    EXPECT_TRUE(cube->IsReady());
    ASSERT_NE(0u, cube->GetTextureId());

    const GlFunctionTable& gl = Gl();
    EXPECT_TRUE(m_device->SetCubeTexture("hdriDiffuseTexture", cube));
    int active = 0;
    gl.GetIntegerv(kGlActiveTexture, &active);
    EXPECT_EQ(static_cast<int>(kGlTexture0 + 4), active) << "the first sampler without a program";
    int format = 0;
    // The query goes to the cube map bound on the active unit, so it also shows that
    // SetCubeTexture left the cube bound there. The faces were 32-bit floats; GL keeps them as
    // half floats.
    gl.GetTexLevelParameteriv(kGlTextureCubeMapPositiveX, 0, kGlTextureInternalFormat, &format);
    EXPECT_EQ(static_cast<int>(kGlRgba16f), format);
    m_device->SetProgram("basic", "regular_hdri");
    EXPECT_TRUE(m_device->SetCubeTexture("hdriSpecular", cube));
    gl.GetIntegerv(kGlActiveTexture, &active);
    EXPECT_EQ(static_cast<int>(kGlTexture0 + 5), active) << "after the program-less one";
    // The name had unit 4 before a program was set, but under this program it counts as new and
    // gets the next free unit, 6.
    EXPECT_TRUE(m_device->SetCubeTexture("hdriDiffuseTexture", cube));
    gl.GetIntegerv(kGlActiveTexture, &active);
    EXPECT_EQ(static_cast<int>(kGlTexture0 + 6), active);

    std::unique_ptr<OglCubeTextureInfo> copy(m_device->CreateCubeTexture());
    // Takes over the ready state, so the copy counts as ready without an upload of its own.
    copy->CopyReadyFrom(*cube);
    EXPECT_TRUE(copy->IsReady());
    cube->DeleteTexture();
    EXPECT_FALSE(cube->IsReady());
    EXPECT_EQ(0u, cube->GetTextureId());
    // Both a cube whose texture is gone and a null pointer are refused with false.
    EXPECT_FALSE(m_device->SetCubeTexture("hdriDiffuseTexture", cube)) << "no texture";
    EXPECT_FALSE(m_device->SetCubeTexture("hdriDiffuseTexture", nullptr));
}

// A program that samples every unit its flag says is there, so no sampler or flag is left out.
const char kUnitsVertexShader[] = "#version 140\nin vec3 inPosition;\n"
                                  "void regular() { gl_Position = vec4(inPosition, 1.0); }\n"
                                  "void main()\n{\n    functionToCall();\n}\n";
// Writes out one test per unit in place of a loop, because GLSL 1.40 allows only constant indices
// into an array of samplers. main calls functionToCall, which neither shader text defines; it has
// to be resolved to regular when the device builds the program.
std::string UnitsFragmentShader()
{
    std::string text = "#version 140\nuniform sampler2D textures[8];\nuniform int texturesExists[8];\n"
                       "out vec4 c;\nvoid regular()\n{\n    c = vec4(0.0);\n";
    for (int unit = 0; unit < 8; ++unit) {
        const std::string u = std::to_string(unit);
        text += "    if (texturesExists[" + u + "] != 0) c += texture(textures[" + u + "], vec2(0.5));\n";
    }
    return text + "}\nvoid main()\n{\n    functionToCall();\n}\n";
}

// Follows one unit's state through binds of a texture, of null and of a texture without a name,
// comparing three things: the flag and the sampler the shader sees, and GL's own binding.
TEST_F(OglTextureInfoGLTest, BindingNothingOnlyMarksTheUnitAbsent)
{
    constexpr unsigned int kGlTextureWrapS = 0x2802;
    constexpr unsigned int kGlTextureWrapT = 0x2803;
    constexpr int kGlRepeat = 0x2901;
    constexpr int kGlMirroredRepeat = 0x8370;
    constexpr int kGlClampToEdge = 0x812F;
    constexpr int kGlClampToBorder = 0x812D;
    constexpr unsigned int kGlCurrentProgram = 0x8B8D;
    using GetUniformivFn = void (*)(unsigned int, int, int*);

    // The - 1 leaves out the string's terminating zero, which does not belong in a shader source.
    Write("units.v.glsl", Bytes(kUnitsVertexShader, kUnitsVertexShader + sizeof kUnitsVertexShader - 1));
    const std::string fragment = UnitsFragmentShader();
    Write("units.f.glsl", Bytes(fragment.begin(), fragment.end()));
    // The path is the common stem of the two files just written, without their .v.glsl and .f.glsl
    // endings. It replaces the path from MakeDevice before the first draw needs a program.
    m_device->SetShaderPath(Wide(m_dir.File("units")));
    const float quad[4][8] = {{-1, -1, 0, 0, 0, 1, 0, 0}, {1, -1, 0, 0, 0, 1, 1, 0}, {1, 1, 0, 0, 0, 1, 1, 1},
                              {-1, 1, 0, 0, 0, 1, 0, 1}};
    const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    const int vertices = m_device->CreateMeshVertexBuffer(quad, 4, 1, 0);
    const int elements = m_device->CreateIndexBuffer16(indices, 6, 0);
    const VertexFormat format = {{0, 3, 0}, {0, 3, 3}, {0, 2, 5}};
    // Uniforms reach the program with a draw; read back, they are what the shader sees.
    const auto drawAndRead = [&](const std::string& name) {
        m_device->DrawPrimitive(format, {vertices}, elements, 4, 0, 6);
        const GlFunctionTable& gl = Gl();
        int program = 0;
        gl.GetIntegerv(kGlCurrentProgram, &program);
        const int location = gl.GetUniformLocation(static_cast<unsigned int>(program), name.c_str());
        EXPECT_GE(location, 0) << name;
        // A value that is neither a flag nor a unit, so a uniform that was not read cannot pass
        // for a correct one.
        int value = -99;
        if (location >= 0)
            reinterpret_cast<GetUniformivFn>(qz::gl::GetProcAddress("glGetUniformiv"))(
                static_cast<unsigned int>(program), location, &value);
        return value;
    };
    // GL reports the 2D binding of the active unit only, so unit and name are returned as a pair.
    const auto boundOnActiveUnit = [&] {
        int active = 0;
        int bound = 0;
        Gl().GetIntegerv(kGlActiveTexture, &active);
        Gl().GetIntegerv(kGlTextureBinding2D, &bound);
        return std::pair<int, int>(active - static_cast<int>(kGlTexture0), bound);
    };

    OglTextureInfo& texture = MakeTexture();
    texture.SetImage(Uniform(2, 2, {10, 20, 30, 255}));
    // Never given an image or a file, so it has no GL name to bind.
    OglTextureInfo& empty = MakeTexture();
    m_device->BeginFrame();
    m_device->BindTexture(&texture, 3);
    const int name = static_cast<int>(texture.GetTextureId());
    ASSERT_NE(0, name);
    EXPECT_EQ(1, drawAndRead("texturesExists[3]"));
    // A sampler uniform holds the number of its texture unit, not the name of the texture.
    EXPECT_EQ(3, drawAndRead("textures[3]"));
    EXPECT_EQ(std::make_pair(3, name), boundOnActiveUnit());

    // Nothing to bind: only the flag drops; the sampler and GL's binding stay as they were.
    m_device->BindTexture(nullptr, 3);
    EXPECT_EQ(0, drawAndRead("texturesExists[3]"));
    EXPECT_EQ(3, drawAndRead("textures[3]"));
    EXPECT_EQ(std::make_pair(3, name), boundOnActiveUnit());
    // A texture without a GL name counts as nothing.
    m_device->BindTexture(&texture, 5);
    ASSERT_EQ(1, drawAndRead("texturesExists[5]"));
    m_device->BindTexture(&empty, 5);
    EXPECT_EQ(0, drawAndRead("texturesExists[5]"));
    EXPECT_EQ(5, drawAndRead("textures[5]"));
    EXPECT_EQ(std::make_pair(5, name), boundOnActiveUnit());
    // Another unit's flag is its own.
    m_device->BindTexture(&texture, 3);
    EXPECT_EQ(1, drawAndRead("texturesExists[3]"));
    EXPECT_EQ(0, drawAndRead("texturesExists[5]"));

    // The wrap modes go to the texture on the active unit, which binding nothing leaves bound.
    m_device->BindTexture(nullptr, 3);
    struct WrapCase {
        int mode;
        int s;
        int t;
    };
    // The order of the rows matters: the last two expect the result of mode 7 to remain, and so
    // have to follow it directly.
    const WrapCase wraps[] = {
        // First a mode away from GL's own start, so that each row changes something.
        {5, kGlClampToEdge, kGlClampToEdge},
        {0, kGlRepeat, kGlRepeat},
        {1, kGlMirroredRepeat, kGlMirroredRepeat},
        {2, kGlMirroredRepeat, kGlRepeat},
        {3, kGlRepeat, kGlMirroredRepeat},
        {4, kGlClampToBorder, kGlClampToBorder},
        {6, kGlClampToEdge, kGlRepeat},
        {7, kGlRepeat, kGlClampToEdge},
        // Unknown modes keep the last ones.
        {8, kGlRepeat, kGlClampToEdge},
        {-1, kGlRepeat, kGlClampToEdge},
    };
    for (const WrapCase& wrap : wraps) {
        SCOPED_TRACE(wrap.mode);
        m_device->SetTextureWrap(wrap.mode, 3);
        // Wrap modes belong to the texture object, so they are read by its name. The reader binds
        // that same texture on the active unit, which leaves the binding as it was for the next
        // row.
        EXPECT_EQ(wrap.s, TexParameter(texture.GetTextureId(), kGlTextureWrapS));
        EXPECT_EQ(wrap.t, TexParameter(texture.GetTextureId(), kGlTextureWrapT));
    }
    m_device->EndFrame();
    m_device->DeleteVertexBuffer(vertices);
    m_device->DeleteIndexBuffer(elements);
}

} // namespace
