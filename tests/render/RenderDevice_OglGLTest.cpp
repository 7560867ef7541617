// The GL device on real windows under the display the test command provides.
#include "RenderDevice_Ogl.h"

#include "DesktopDpi.h"
#include "GlContext.h"
#include "GlFunctionTable.h"
#include "GlTestFixture.h"
#include "LogCapture.h"
#include "QzGL.h"
#include "QzLog.h"
#include "QzWin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The few GL values the tests name themselves; the GL headers belong to the render library.
constexpr unsigned int kGlVendor = 0x1F00;
// Switched on and off through the device's function table, around the one clear that must touch
// half a target.
constexpr unsigned int kGlScissorTest = 0x0C11;

// Whether a device of this process initialised a context before the current test.
bool g_deviceInitialised = false;

// Read when the vendor is queried and not when the factory is installed, so a test can change it
// between two devices.
const char* g_fakeVendor = nullptr;
// A table entry is a plain function pointer and can carry no state, so the driver's own function
// is kept here for FakeGetString to reach.
const GlFunctionTable::Ubyte* (*g_realGetString)(GlFunctionTable::Enum) = nullptr;

// Replaces the vendor string alone; a query for the renderer or the version still gets the
// driver's answer.
const GlFunctionTable::Ubyte* FakeGetString(GlFunctionTable::Enum name)
{
    if (name == kGlVendor)
        return reinterpret_cast<const GlFunctionTable::Ubyte*>(g_fakeVendor);
    return g_realGetString(name);
}

// Makes every new table report g_fakeVendor as the GL vendor.
void InstallFakeVendor()
{
    // The factory stays installed, so each table it is asked for is loaded and patched anew. When
    // the native functions can't be loaded it passes that on as null.
    SetGlFunctionTableFactory([]() -> std::shared_ptr<const GlFunctionTable> {
        auto native = LoadNativeGlFunctionTable();
        if (!native)
            return nullptr;
        // The native table is left as it was loaded; the replacement goes into this copy.
        auto table = std::make_shared<GlFunctionTable>(*native);
        // Taken from the unpatched native table. Read back from the patched copy, it would be
        // FakeGetString itself, which would then call itself without end.
        g_realGetString = native->GetString;
        table->GetString = FakeGetString;
        return table;
    });
}

// Members stand in the byte order of a CV_8UC4 pixel from ReadPixels, so red is {0, 0, 255, 0}. A
// 0xBBGGRR clear colour lists them the same way from its high byte down.
struct Bgra {
    unsigned char b, g, r, a;
};

// Alpha counts too: a pixel of the right colour with alpha 255 differs from an expected alpha of
// 0.
bool operator==(const Bgra& x, const Bgra& y)
{
    return x.b == y.b && x.g == y.g && x.r == y.r && x.a == y.a;
}

std::ostream& operator<<(std::ostream& out, const Bgra& p)
{
    // The casts make the stream print numbers; an unsigned char would be written as a character.
    return out << "BGRA(" << int(p.b) << ", " << int(p.g) << ", " << int(p.r) << ", " << int(p.a) << ")";
}

// The pixels of rows [firstRow, lastRow) that differ from expected, as a count.
int CountOtherPixels(const cv::Mat& image, int firstRow, int lastRow, Bgra expected)
{
    int other = 0;
    for (int y = firstRow; y < lastRow; ++y)
        for (int x = 0; x < image.cols; ++x) {
            // Reads four bytes per pixel, so the image must be CV_8UC4 and lastRow no more than
            // image.rows. Neither is checked here.
            const cv::Vec4b& p = image.at<cv::Vec4b>(y, x);
            if (!(Bgra{p[0], p[1], p[2], p[3]} == expected))
                ++other;
        }
    return other;
}

// Takes the row first, as cv::Mat does, so the arguments are (y, x). The position must lie inside
// the image.
Bgra PixelAt(const cv::Mat& image, int row, int col)
{
    const cv::Vec4b& p = image.at<cv::Vec4b>(row, col);
    return {p[0], p[1], p[2], p[3]};
}

// Adds two pieces of process-wide bookkeeping to the GL fixture: the log level is put back after
// each test, and device creation is noted for the test that needs the very first initialisation.
class RenderDeviceOglGLTest : public GlTestFixture {
protected:
    void TearDown() override
    {
        GlTestFixture::TearDown();
        qz::SetLogLevel(m_logLevel);
    }

    // The default size matches that of MakeDevice, so MakeDevice(MakeWindow()) fits. A test that
    // wants another size has to pass it to both.
    HWND MakeWindow(int width = 64, int height = 64) { return GlTestFixture::MakeWindow(width, height); }

    CRenderDevice_Ogl& MakeDevice(HWND window, int width = 64, int height = 64)
    {
        // Set before the device is made, so an attempt that fails counts as well.
        // GpuLinesAreLoggedByTheFirstInitialisationOnly skips itself once this is true.
        g_deviceInitialised = true;
        return GlTestFixture::MakeDevice(window, width, height);
    }

    // Read while the fixture object is built, before the test body can change the level.
    // GoogleTest builds a new object for each test, so TearDown restores the level this test
    // started with.
    int m_logLevel = qz::GetLogLevel();
};

// The channels here are only 0 or 255, the two values that the sRGB encoding leaves unchanged, so
// the pixels can be compared exactly.
TEST_F(RenderDeviceOglGLTest, ClearOfTheWindowReadsBackInBgra)
{
    struct Case {
        int rgb;
        Bgra expected;
    };
    // Red in bits 0-7, blue in bits 16-23; alpha always 0.
    const Case cases[] = {
        {0x0000FF, {0, 0, 255, 0}},
        {0x00FF00, {0, 255, 0, 0}},
        {0xFF0000, {255, 0, 0, 0}},
        {0xFFFFFF, {255, 255, 255, 0}},
    };
    CRenderDevice_Ogl& device = MakeDevice(MakeWindow());
    ASSERT_NE(nullptr, device.GetContext());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.rgb);
        device.BeginFrame();
        device.Clear(false, c.rgb);
        // Read while the frame is still open, before EndFrame.
        const cv::Mat image = device.ReadPixels();
        ASSERT_EQ(CV_8UC4, image.type());
        ASSERT_EQ(64, image.rows);
        ASSERT_EQ(64, image.cols);
        EXPECT_EQ(0, CountOtherPixels(image, 0, 64, c.expected)) << "pixel 0, 0 is " << PixelAt(image, 0, 0);
        device.EndFrame();
    }
}

TEST_F(RenderDeviceOglGLTest, ClearGoesThroughTheSrgbEncoding)
{
    // The framebuffer is sRGB-capable and GL_FRAMEBUFFER_SRGB is on: the clear colour is taken
    // as linear light and stored encoded, so 128 / 255 (0.502) is stored as 188.
    CRenderDevice_Ogl& device = MakeDevice(MakeWindow());
    device.BeginFrame();
    device.Clear(false, 0x808080);
    const cv::Mat image = device.ReadPixels();
    ASSERT_FALSE(image.empty());
    const Bgra p = PixelAt(image, 10, 10);
    // Stored without the encoding, the value would be 128. One step of tolerance allows for
    // rounding, while the three channels of a grey must agree exactly.
    EXPECT_NEAR(188, p.r, 1);
    EXPECT_EQ(p.r, p.g);
    EXPECT_EQ(p.r, p.b);
}

TEST_F(RenderDeviceOglGLTest, OffscreenTargetReadsBackBottomRowFirst)
{
    using ScissorFn = void (*)(int, int, int, int);
    auto scissor = reinterpret_cast<ScissorFn>(qz::gl::GetProcAddress("glScissor"));
    ASSERT_NE(nullptr, scissor);

    CRenderDevice_Ogl& device = MakeDevice(MakeWindow());
    // Width and height differ from each other and from the 64 x 64 window, so a swapped pair or a
    // read of the wrong surface shows up in the sizes below.
    ASSERT_TRUE(device.CreateOffscreenTarget(true, 32, 16));
    EXPECT_TRUE(device.IsOffscreen());
    EXPECT_EQ(32, device.GetWidth());
    EXPECT_EQ(16, device.GetHeight());

    device.BeginFrame();
    device.Clear(false, 0x0000FF);
    // The upper half of the target (GL rows 8 to 15) in blue.
    device.GetFunctionTable()->Enable(kGlScissorTest);
    // GL counts y from the bottom, and a clear respects the scissor box: rows 0 to 7 keep the red
    // of the first clear.
    scissor(0, 8, 32, 8);
    device.Clear(false, 0xFF0000);
    device.GetFunctionTable()->Disable(kGlScissorTest);

    const cv::Mat image = device.ReadPixels();
    ASSERT_EQ(CV_8UC4, image.type());
    ASSERT_EQ(16, image.rows);
    ASSERT_EQ(32, image.cols);
    // Image row 0 is GL row 0, so the red lower half comes first. A readback flipped to top row
    // first would fail both counts.
    EXPECT_EQ(0, CountOtherPixels(image, 0, 8, Bgra{0, 0, 255, 0})) << PixelAt(image, 0, 0);
    EXPECT_EQ(0, CountOtherPixels(image, 8, 16, Bgra{255, 0, 0, 0})) << PixelAt(image, 15, 0);
    device.EndFrame();

    // The depth of the offscreen target can still be read after EndFrame.
    const cv::Mat depth = device.ReadDepth();
    ASSERT_EQ(CV_32FC1, depth.type());
    ASSERT_EQ(16, depth.rows);
    ASSERT_EQ(32, depth.cols);
    // The clear leaves the far plane everywhere.
    EXPECT_FLOAT_EQ(1.0f, depth.at<float>(0, 0));
    // The corner opposite to (0, 0), so a depth clear that covered just part of the target is
    // likely to show.
    EXPECT_FLOAT_EQ(1.0f, depth.at<float>(15, 31));
}

TEST_F(RenderDeviceOglGLTest, OffscreenTargetAboveTheRenderbufferLimitFails)
{
    CRenderDevice_Ogl& device = MakeDevice(MakeWindow());
    const int limit = device.GetMaxRenderbufferSize();
    ASSERT_GT(limit, 0);
    EXPECT_EQ(limit, device.GetMaxOffscreenSize());

    // Only the width is over the limit, and by one; a height of 16 can't be the cause of the
    // failure.
    EXPECT_FALSE(device.CreateOffscreenTarget(true, limit + 1, 16));
    EXPECT_FALSE(device.IsOffscreen());
    // Nothing of the failed target is left to get in the way of the next one.
    EXPECT_TRUE(device.CreateOffscreenTarget(true, 32, 16));
    EXPECT_TRUE(device.IsOffscreen());
}

TEST_F(RenderDeviceOglGLTest, BackFromOffscreenDrawsToTheWindowAgain)
{
    HWND window = MakeWindow();
    CRenderDevice_Ogl& device = MakeDevice(window);
    ASSERT_TRUE(device.CreateOffscreenTarget(true, 32, 16));
    // With false the device returns to its window; the size given is the window's own.
    EXPECT_TRUE(device.CreateOffscreenTarget(false, 64, 64));
    EXPECT_FALSE(device.IsOffscreen());
    EXPECT_EQ(64, device.GetWidth());

    device.BeginFrame();
    device.Clear(false, 0x00FF00);
    const cv::Mat image = device.ReadPixels();
    // 64 rows and not 16 tell that the read came from the window.
    ASSERT_EQ(64, image.rows);
    EXPECT_EQ(0, CountOtherPixels(image, 0, 64, Bgra{0, 255, 0, 0})) << PixelAt(image, 0, 0);
    device.EndFrame();
}

TEST_F(RenderDeviceOglGLTest, SizingForAnotherWindowRebindsAndDropsTheOffscreenTarget)
{
    HWND first = MakeWindow();
    HWND second = MakeWindow(48, 48);
    CRenderDevice_Ogl& device = MakeDevice(first);
    ASSERT_TRUE(device.CreateOffscreenTarget(true, 32, 16));

    // 48 matches neither the first window (64) nor the offscreen target (32 x 16), so the image
    // size below tells which surface was read.
    ASSERT_TRUE(device.SetSize(48, 48, second));
    EXPECT_FALSE(device.IsOffscreen());
    ASSERT_NE(nullptr, device.GetContext());
    EXPECT_TRUE(device.MakeCurrent());

    device.BeginFrame();
    device.Clear(false, 0xFF0000);
    const cv::Mat image = device.ReadPixels();
    ASSERT_EQ(48, image.rows);
    ASSERT_EQ(48, image.cols);
    EXPECT_EQ(0, CountOtherPixels(image, 0, 48, Bgra{255, 0, 0, 0})) << PixelAt(image, 0, 0);
    device.EndFrame();
}

TEST_F(RenderDeviceOglGLTest, AResizedWindowIsDrawnWholeInTheFirstFrame)
{
    struct Case {
        const char* name;
        int width, height;
    };
    // From 64 x 32, before any frame was presented, as a 3D window moved into its parent.
    const Case cases[] = {
        {"wider and taller", 128, 96},
        {"narrower and taller", 48, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window and device for each case, because the one before has already been through a
        // whole frame.
        HWND window = MakeWindow(64, 32);
        CRenderDevice_Ogl& device = MakeDevice(window, 64, 32);
        // This changes the window alone; the device learns the new size from Resize below.
        MoveWindow(window, 0, 0, c.width, c.height, TRUE);
        RECT client{};
        GetClientRect(window, &client);
        // A client rectangle starts at 0, 0, so right and bottom are its width and height. They
        // equal the size passed to MoveWindow only for a window without a frame.
        ASSERT_EQ(c.width, client.right);
        ASSERT_EQ(c.height, client.bottom);
        ASSERT_TRUE(device.Resize(c.width, c.height));

        device.BeginFrame();
        device.Clear(false, 0x0000FF);
        const cv::Mat image = device.ReadPixels();
        ASSERT_EQ(c.height, image.rows);
        ASSERT_EQ(c.width, image.cols);
        EXPECT_EQ(0, CountOtherPixels(image, 0, c.height, Bgra{0, 0, 255, 0}))
            << "the top right pixel is " << PixelAt(image, 0, c.width - 1);
        device.EndFrame();
    }
}

TEST_F(RenderDeviceOglGLTest, AttachingTheBoundWindowAgainChangesNothing)
{
    HWND window = MakeWindow();
    CRenderDevice_Ogl& device = MakeDevice(window);
    HGLRC context = device.GetContext();
    auto table = device.GetFunctionTable();
    ASSERT_NE(nullptr, context);

    // Same window as before, so the context and the function table must be the ones noted above; a
    // different value would mean they had been built again.
    EXPECT_TRUE(device.Attach(window, GetSharedGLContext()));
    EXPECT_EQ(context, device.GetContext());
    EXPECT_EQ(table, device.GetFunctionTable());
}

TEST_F(RenderDeviceOglGLTest, BeginFrameMakesTheDeviceContextCurrentAndLeavesIt)
{
    HWND window = MakeWindow();
    CRenderDevice_Ogl& device = MakeDevice(window);
    // Another context current, as after loading under the start-up context.
    HWND other = MakeWindow();
    CRenderDevice_Ogl& otherDevice = MakeDevice(other);
    // Without this the device's own context might already be current, and the check after
    // BeginFrame would prove nothing.
    ASSERT_TRUE(otherDevice.MakeCurrent());

    device.BeginFrame();
    EXPECT_EQ(device.GetContext(), qz::gl::GetCurrentContext());
    device.EndFrame();
    // EndFrame does not hand the thread back to the context that was current before BeginFrame.
    EXPECT_EQ(device.GetContext(), qz::gl::GetCurrentContext());
}

TEST_F(RenderDeviceOglGLTest, ReleaseLeavesNoContext)
{
    HWND window = MakeWindow();
    CRenderDevice_Ogl& device = MakeDevice(window);
    ASSERT_NE(nullptr, device.GetContext());
    // Makes the context current first, so that finding none current afterwards is the work of
    // Release.
    ASSERT_TRUE(device.MakeCurrent());

    device.Release();
    EXPECT_EQ(nullptr, device.GetContext());
    EXPECT_FALSE(device.MakeCurrent());
    EXPECT_EQ(nullptr, device.GetFunctionTable());
    EXPECT_EQ(nullptr, qz::gl::GetCurrentContext());
    // A released device's frame does nothing.
    device.BeginFrame();
    device.Clear(false, 0xFFFFFF);
    device.EndFrame();
    EXPECT_TRUE(device.ReadPixels().empty());
    EXPECT_EQ(nullptr, qz::gl::GetCurrentContext());

    // It can be bound again.
    EXPECT_TRUE(device.Attach(window, GetSharedGLContext()));
    EXPECT_NE(nullptr, device.GetContext());
}

TEST_F(RenderDeviceOglGLTest, DpiScaleFollowsTheWindow)
{
    // At 96 the scale is 1 whether or not the DPI was read.
    DesktopDpi desktop(144);
    ASSERT_TRUE(desktop.IsSet());
    HWND window = MakeWindow();
    ASSERT_EQ(144u, GetDpiForWindow(window)) << "the desktop's DPI does not reach the window";
    CRenderDevice_Ogl& device = MakeDevice(window);
    // 144 / 96 = 1.5.
    EXPECT_FLOAT_EQ(1.5f, device.GetDpiScale());
}

TEST_F(RenderDeviceOglGLTest, GpuLinesAreLoggedByTheFirstInitialisationOnly)
{
    // The lines appear once per process, so after any earlier device there would be nothing to
    // capture.
    if (g_deviceInitialised)
        GTEST_SKIP() << "an earlier test of this process initialised a device; run this test alone";
    g_fakeVendor = "QZ Test Vendor";
    InstallFakeVendor();
    // The three lines are logged at level 6, as the last loop checks. TearDown restores the old
    // level.
    qz::SetLogLevel(6);
    LogCapture capture;

    HWND firstWindow = MakeWindow();
    CRenderDevice_Ogl& first = MakeDevice(firstWindow);
    ASSERT_NE(nullptr, first.GetContext());
    // SetSize initialises the context again, and so do more devices: no more lines.
    first.SetSize(32, 32, firstWindow);
    MakeDevice(MakeWindow());

    // The capture may hold lines from other sources, so those of the device are picked out before
    // they are counted.
    std::vector<qz::LogLine> lines;
    for (const qz::LogLine& line : capture.Lines())
        if (line.sourceFile == "RenderDevice_Ogl")
            lines.push_back(line);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("GPU Vendor: QZ Test Vendor", lines[0].message);
    // A find result of 0 means the message starts with the prefix, and the size check that
    // something follows it. Renderer and version come from the real driver, so their text can't be
    // fixed as the vendor's is.
    EXPECT_EQ(0u, lines[1].message.find("GL_RENDERER: "));
    EXPECT_GT(lines[1].message.size(), std::string("GL_RENDERER: ").size());
    EXPECT_EQ(0u, lines[2].message.find("GPU Version: "));
    EXPECT_GT(lines[2].message.size(), std::string("GPU Version: ").size());
    for (const qz::LogLine& line : lines)
        EXPECT_EQ(6, line.level);
}

TEST_F(RenderDeviceOglGLTest, VendorCheckRunsOnEveryInitialisationAndWantsTheExactName)
{
    // The flag is never cleared, so the rows that expect 0 could not pass in a process that has
    // set it.
    if (ATIWorkaroundFlag)
        GTEST_SKIP() << "the flag is already set in this process";
    // Each a new initialisation after the first; only the exact name sets the flag.
    const struct {
        const char* vendor;
        unsigned char flagAfter;
    } cases[] = {
        {"ATI Technologies Inc. ", 0},
        {"ATI Technologies Inc", 0},
        {"ati technologies inc.", 0},
        {"ATI Technologies Inc.", 1},
        {"Mesa", 1}, // never cleared
    };
    // Uses up the first initialisation with the driver's real vendor, so that each case below is a
    // later one.
    MakeDevice(MakeWindow());
    InstallFakeVendor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor);
        // Set before the device is made, since the vendor is queried during its initialisation.
        g_fakeVendor = c.vendor;
        CRenderDevice_Ogl& device = MakeDevice(MakeWindow(16, 16), 16, 16);
        ASSERT_NE(nullptr, device.GetContext());
        // The order of the rows matters: the near misses with an extra space, a missing dot or
        // lower case must come before the exact name, and "Mesa" after it to show that the flag
        // stays 1.
        EXPECT_EQ(c.flagAfter, ATIWorkaroundFlag);
    }
}

} // namespace
