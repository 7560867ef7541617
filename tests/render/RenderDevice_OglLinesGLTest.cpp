// The line batch, polylines, the overlay canvas, text and the text panel on a real context.
#include "RenderDevice_Ogl.h"
#include "EntryTable.h"

#include "GlFunctionTable.h"
#include "GlTestFixture.h"
#include "OverlayCanvas.h"
#include "QzGL.h"
#include "QzWin.h"
#include "TextConv.h"
#include "TextPanel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The draw modes that the recorded calls are compared with.
constexpr unsigned int kGlLines = 0x0001;
constexpr unsigned int kGlLineLoop = 0x0002;
constexpr unsigned int kGlLineStrip = 0x0003;
constexpr unsigned int kGlUnsignedShort = 0x1403;

// Writes the diagonal alone, at every fifth of the sixteen elements, which is the same place in
// row and column order. The rest keep what the default construction of CMatrix4 gives them.
CMatrix4 Identity()
{
    CMatrix4 m;
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// One recorded draw. The index type stays 0 for DrawArrays, which has none.
struct Call {
    unsigned int mode = 0;
    int count = 0;
    unsigned int type = 0;
};

// What the recording table has seen since the last reset. Draws pile up in call order, while
// lastSubData holds just the latest upload.
struct Record {
    std::vector<Call> arrays;
    std::vector<Call> elements;
    std::vector<unsigned char> lastSubData;
} g_record;
// The recording functions are plain function pointers without captures, so they find the driver's
// functions here. It has to outlive every use of a recording table.
std::shared_ptr<const GlFunctionTable> g_native;

void InstallRecordingTable()
{
    SetGlFunctionTableFactory([]() -> std::shared_ptr<const GlFunctionTable> {
        g_native = LoadNativeGlFunctionTable();
        if (!g_native)
            return nullptr;
        // The changes go into a copy; g_native keeps the driver's entries, which the replacements
        // call to do the real drawing.
        auto t = std::make_shared<GlFunctionTable>(*g_native);
        using T = GlFunctionTable;
        t->DrawArrays = [](T::Enum m, T::Int f, T::Sizei n) {
            // The first-vertex argument is passed on but not recorded, so a test can check how
            // much was drawn and not from where.
            g_record.arrays.push_back({m, n, 0});
            g_native->DrawArrays(m, f, n);
        };
        t->DrawElements = [](T::Enum m, T::Sizei n, T::Enum type, const void* i) {
            g_record.elements.push_back({m, n, type});
            g_native->DrawElements(m, n, type, i);
        };
        t->BufferSubData = [](T::Enum target, T::Intptr offset, T::Sizeiptr size, const void* data) {
            const auto* bytes = static_cast<const unsigned char*>(data);
            // The size is in bytes. They are copied because the caller's memory need not stay
            // valid after the call, and assign drops the upload before.
            g_record.lastSubData.assign(bytes, bytes + size);
            g_native->BufferSubData(target, offset, size, data);
        };
        return t;
    });
}

// Runs the device on a real context with a recording function table, so a test can check both the
// GL calls made and the pixels they leave.
class RenderDeviceLinesGLTest : public GlTestFixture {
protected:
    void SetUp() override
    {
        GlTestFixture::SetUp();
        // The base set-up may skip the test, and its return does not end this function; without
        // the check the factory would be installed for a test that won't run.
        if (IsSkipped())
            return;
        g_record = Record{};
        InstallRecordingTable();
    }

    void TearDown() override
    {
        // The display scale is shared state, so it is put back to 1 for the next test.
        SetDisplayScale(1.0f);
        GlTestFixture::TearDown();
        // Released after the base teardown, because a recording table used during it would still
        // forward through this pointer.
        g_native.reset();
    }

    CRenderDevice_Ogl& MakeDevice(int w = 32, int h = 32)
    {
        // The shader base is a UTF-8 string from the build, while the fixture takes a wide path.
        std::wstring base;
        Utf8ToWide(base, QZ_SHADER_BASE);
        return GlTestFixture::MakeDevice(MakeWindow(w, h), w, h, base);
    }

    // Opens a frame with all three matrices at identity, so positions are clip coordinates: x and
    // y from -1 to 1 span the target.
    static void StartFrame(CRenderDevice_Ogl& device, int clearRgb = 0)
    {
        device.BeginFrame();
        device.SetViewMatrix(Identity());
        device.SetWorldMatrix(Identity());
        device.SetProjectionMatrix(Identity());
        device.Clear(false, clearRgb);
        // Emptied last, so that whatever the set-up drew or uploaded is not counted as the test's
        // own.
        g_record = Record{};
    }

    // The pixel at (x, y) counted from the top, as B, G, R, A.
    static cv::Vec4b At(const cv::Mat& image, int x, int y) { return image.at<cv::Vec4b>(image.rows - 1 - y, x); }

    // True if any of the colour channels is above the threshold; alpha is not looked at.
    static bool Lit(const cv::Vec4b& p, int threshold = 40) { return p[0] > threshold || p[1] > threshold || p[2] > threshold; }

};

// --- the segment batch -------------------------------------------------------------------

TEST_F(RenderDeviceLinesGLTest, The1991stSegmentFlushesTheFirst1990)
{
    CRenderDevice_Ogl& device = MakeDevice();
    StartFrame(device);
    const CVect4D red{1, 0, 0, 1};
    for (int i = 0; i < 1990; ++i)
        device.DrawLineColored({-1, 0, 0}, {1, 0, 0}, red);
    // A full batch of 1990 still waits; filling it does not draw it.
    EXPECT_TRUE(g_record.arrays.empty());
    EXPECT_EQ(1990, device.GetQueuedLineCount());
    device.DrawLineColored({-1, 0, 0}, {1, 0, 0}, red);
    ASSERT_EQ(1u, g_record.arrays.size());
    EXPECT_EQ(kGlLines, g_record.arrays[0].mode);
    // Two vertices for each of the 1990 segments. The 1991st is not among them: it starts the next
    // batch.
    EXPECT_EQ(3980, g_record.arrays[0].count);
    EXPECT_EQ(1, device.GetQueuedLineCount());
    device.EndFrame();
    ASSERT_EQ(2u, g_record.arrays.size());
    // EndFrame draws what is left, here one segment with its two vertices.
    EXPECT_EQ(2, g_record.arrays[1].count);
    EXPECT_EQ(0, device.GetQueuedLineCount());
}

TEST_F(RenderDeviceLinesGLTest, TransformAndMaterialChangesDrawTheQueuedSegments)
{
    CEntryTable entry;
    const struct {
        const char* name;
        std::function<void(CRenderDevice_Ogl&)> change;
        // Draws expected for two segments with the change between them: 2 if the change sends off
        // the first segment, 1 if both stay in the same batch. A colour change needs no split,
        // since each LineVertex carries its own colour.
        std::size_t draws;
    } rows[] = {
        {"WorldMatrix", [](CRenderDevice_Ogl& d) { d.SetWorldMatrix(Identity()); }, 2},
        {"ViewMatrix", [](CRenderDevice_Ogl& d) { d.SetViewMatrix(Identity()); }, 2},
        {"Material", [&](CRenderDevice_Ogl& d) { d.SetMaterial(entry); }, 2},
        {"ProjectionMatrix", [](CRenderDevice_Ogl& d) { d.SetProjectionMatrix(Identity()); }, 1},
        {"Colour", [](CRenderDevice_Ogl& d) { d.SetColor(1, 2, 3); }, 1},
    };
    CRenderDevice_Ogl& device = MakeDevice();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StartFrame(device);
        // Has to be queued before the change, or there would be nothing for it to draw.
        device.DrawLine({0, 0, 0}, {1, 1, 0});
        row.change(device);
        device.DrawLine({0, 0, 0}, {-1, 1, 0});
        device.EndFrame();
        EXPECT_EQ(row.draws, g_record.arrays.size());
    }
}

TEST_F(RenderDeviceLinesGLTest, BatchedSegmentIsDrawnInItsColour)
{
    CRenderDevice_Ogl& device = MakeDevice();
    StartFrame(device);
    // y = 0.03 lies at (0.03 + 1) * 16 = 16.48 pixel rows from the bottom, which is row 15 from
    // the top. Row 16 is tried below in case the line is rasterised one row lower.
    device.DrawLineColored({-1, 0.03f, 0}, {1, 0.03f, 0}, {1, 0.5f, 0, 1});
    // A world-matrix change draws the batch.
    device.SetWorldMatrix(Identity());
    const cv::Mat image = device.ReadPixels();
    ASSERT_FALSE(image.empty());
    cv::Vec4b p = At(image, 16, 15);
    if (!Lit(p))
        p = At(image, 16, 16);
    // Channels are in B, G, R order: red 1 gives 255, green 0.5 gives 128 and blue stays 0.
    EXPECT_NEAR(255, p[2], 2);
    EXPECT_NEAR(128, p[1], 2);
    EXPECT_NEAR(0, p[0], 2);
    EXPECT_FALSE(Lit(At(image, 16, 4)));
    device.EndFrame();
}

TEST_F(RenderDeviceLinesGLTest, LockedProgramWithoutColoursEmptiesTheBatchWithoutDrawing)
{
    CRenderDevice_Ogl& device = MakeDevice();
    StartFrame(device);
    // Queued segments are drawn with colours per vertex. With this program locked they are dropped
    // at the end of the frame, so the queue can't grow from frame to frame.
    device.LockProgram("", "regular");
    device.DrawLine({0, 0, 0}, {1, 0, 0});
    device.EndFrame();
    EXPECT_TRUE(g_record.arrays.empty());
    EXPECT_EQ(0, device.GetQueuedLineCount());
    EXPECT_EQ("regular", device.GetProgramName());
    device.UnlockProgram();
}

TEST_F(RenderDeviceLinesGLTest, CrossAndWireSphereSegments)
{
    CRenderDevice_Ogl& device = MakeDevice();
    StartFrame(device);
    device.SetColor(255, 255, 255);
    const CVect3D c{1, 2, 3};
    device.DrawWireSphere(c, 2);
    device.DrawCross(c, 0.5f);
    // Three circles of eight segments make 24, and the cross adds three.
    EXPECT_EQ(27, device.GetQueuedLineCount());
    // Setting the world matrix draws the batch, which uploads its vertices into lastSubData.
    device.SetWorldMatrix(Identity());
    ASSERT_EQ(27u * 2 * sizeof(LineVertex), g_record.lastSubData.size());
    std::vector<LineVertex> v(54);
    // The upload is read back as the vertices themselves: 27 segments of two, so 54. The size
    // check above must hold first, or the copy would run past the vector.
    std::memcpy(v.data(), g_record.lastSubData.data(), g_record.lastSubData.size());
    // Three circles of radius 2 in the XY, YZ and XZ planes through the centre.
    for (int i = 0; i < 48; ++i) {
        SCOPED_TRACE(i);
        const CVect3D d{v[i].position.x - c.x, v[i].position.y - c.y, v[i].position.z - c.z};
        EXPECT_NEAR(2.0f, std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), 1e-5f);
        // The offset from the plane of the circle: z for vertices 0 to 15 (XY), x for 16 to 31
        // (YZ) and y for 32 to 47 (XZ).
        const float off = i < 16 ? d.z : i < 32 ? d.x : d.y;
        EXPECT_NEAR(0.0f, off, 1e-6f);
        EXPECT_FLOAT_EQ(1.0f, v[i].colour.w);
    }
    // Consecutive segments of a circle meet, and each circle closes.
    for (int k = 0; k < 3; ++k) {
        for (int s = 0; s + 1 < 8; ++s) {
            // Each circle owns 16 vertices, two per segment. For k = 1 and s = 0 this compares
            // vertex 17, the end of a segment, with 18, the start of the next.
            const CVect3D& end = v[k * 16 + s * 2 + 1].position;
            const CVect3D& start = v[k * 16 + s * 2 + 2].position;
            EXPECT_FLOAT_EQ(end.x, start.x);
            EXPECT_FLOAT_EQ(end.y, start.y);
            EXPECT_FLOAT_EQ(end.z, start.z);
        }
        // The last point comes from a full turn and the first from angle 0, so they may differ by
        // rounding, hence a tolerance.
        EXPECT_NEAR(v[k * 16].position.x, v[k * 16 + 15].position.x, 1e-5f);
    }
    // The cross follows the sphere from vertex 48. Its arms reach 0.5 to each side of the centre
    // (1, 2, 3): x runs from 0.5 to 1.5, and the last z is 3.5.
    EXPECT_FLOAT_EQ(0.5f, v[48].position.x);
    EXPECT_FLOAT_EQ(1.5f, v[49].position.x);
    EXPECT_FLOAT_EQ(3.5f, v[53].position.z);
    device.EndFrame();
}

// --- polylines ---------------------------------------------------------------------------

TEST_F(RenderDeviceLinesGLTest, WidthChoosesThePathAndShortListsDrawNothingThick)
{
    // The limit lies just above 1: a width of 1.0 is one DrawArrays call, while 1.01 goes through
    // DrawElements. A thick line needs two points to draw anything.
    const struct {
        const char* name;
        int count;
        bool loop;
        float width;
        std::size_t arrays;
        // Compared only where a DrawArrays call is expected; the thick rows leave it 0.
        unsigned int mode;
        std::size_t elements;
    } rows[] = {
        {"WidthOneIsThin", 4, false, 1.0f, 1, kGlLineStrip, 0},
        {"ThinLoop", 4, true, 1.0f, 1, kGlLineLoop, 0},
        {"WiderIsThick", 4, false, 1.01f, 0, 0, 1},
        {"ThickOnePoint", 1, false, 3.0f, 0, 0, 0},
        {"ThickNoPoint", 0, false, 3.0f, 0, 0, 0},
    };
    const CVect3D points[4] = {{-0.5f, 0, 0.5f}, {0, 0.5f, 0.5f}, {0.5f, 0, 0.5f}, {0, -0.5f, 0.5f}};
    CRenderDevice_Ogl& device = MakeDevice();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StartFrame(device);
        device.SetCameraPosition({0, 0, -5});
        device.DrawLines(points, nullptr, row.count, row.loop, row.width);
        ASSERT_EQ(row.arrays, g_record.arrays.size());
        if (row.arrays) {
            EXPECT_EQ(row.mode, g_record.arrays[0].mode);
        }
        ASSERT_EQ(row.elements, g_record.elements.size());
        if (row.elements) {
            EXPECT_EQ(kGlUnsignedShort, g_record.elements[0].type);
            // Each point gives two vertices and each pair of neighbours two triangles, so n points
            // need 3 * (2n - 2) indices: 18 for four points.
            EXPECT_EQ(3 * (2 * row.count - 2), g_record.elements[0].count);
        }
        device.EndFrame();
    }
}

TEST_F(RenderDeviceLinesGLTest, LongThickLineIsDrawnInOverlappingSixteenBitRuns)
{
    CRenderDevice_Ogl& device = MakeDevice();
    StartFrame(device);
    device.SetCameraPosition({0, 0, -5});
    // More than two runs can hold, so the split happens twice and leaves a short third run.
    const int count = 70000;
    std::vector<CVect3D> points(count);
    for (int i = 0; i < count; ++i)
        points[i] = {-0.9f + 1.8f * static_cast<float>(i) / count, 0.0f, 0.5f};
    device.DrawLines(points.data(), nullptr, count, false, 4.0f);
    // Runs of 32,767 points starting at 0, 32,766 and 65,532.
    ASSERT_EQ(3u, g_record.elements.size());
    // Neighbouring runs share a point, 32,766 being the last of the first run and the first of the
    // second; without it a gap would open there. A run of 32,767 points has 65,534 vertices, which
    // 16-bit indices can still address. The last run holds 70,000 - 65,532 = 4,468 points.
    const int sizes[3] = {32767, 32767, count - 65532};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kGlUnsignedShort, g_record.elements[i].type);
        EXPECT_EQ(3 * (2 * sizes[i] - 2), g_record.elements[i].count);
    }
    // The calls were forwarded to the driver, so this shows that it accepted all three.
    EXPECT_EQ(0u, device.GetFunctionTable()->GetError());
    device.EndFrame();
}

TEST_F(RenderDeviceLinesGLTest, ThickLineWidthOnScreenDoesNotFollowTheFieldOfView)
{
    const int size = 64;
    CRenderDevice_Ogl& device = MakeDevice(size, size);
    // Draws one horizontal line at depth 5 and returns how many pixel rows it covers in the middle
    // column.
    auto rowsCovered = [&](float fieldOfView, float width) {
        StartFrame(device);
        device.SetPerspective(1.0f, 100.0f, fieldOfView, 1.0f);
        device.SetCameraPosition({0, 0, 0});
        device.SetColor(255, 255, 255);
        // Grows with the tangent of the angle, so the line spans the same share of the view each
        // time. Only the thickness could then change between calls.
        const float reach = 0.8f * 5.0f * std::tan(fieldOfView);
        const CVect3D points[2] = {{-reach, 0, 5}, {reach, 0, 5}};
        device.DrawLines(points, nullptr, 2, false, width);
        const cv::Mat image = device.ReadPixels();
        int rows = 0;
        for (int y = 0; y < size; ++y)
            rows += Lit(At(image, size / 2, y), 128) ? 1 : 0;
        device.EndFrame();
        return rows;
    };
    const int narrow = rowsCovered(0.3f, 40.0f);
    EXPECT_GE(narrow, 6);
    // Twice and half the angle must give the same thickness, to within one row. A width fixed in
    // world units would roughly halve or double instead.
    EXPECT_NEAR(narrow, rowsCovered(0.6f, 40.0f), 1);
    EXPECT_NEAR(narrow, rowsCovered(0.15f, 40.0f), 1);
    // The width itself does show.
    EXPECT_GE(rowsCovered(0.3f, 80.0f), 2 * narrow - 2);
}

// --- the canvas, text and the panel --------------------------------------------------------

TEST_F(RenderDeviceLinesGLTest, CanvasClipsToTheSavedStateAndRestores)
{
    const int size = 64;
    CRenderDevice_Ogl& device = MakeDevice(size, size);
    StartFrame(device);
    COverlayCanvas* canvas = device.GetOverlayCanvas();
    ASSERT_NE(nullptr, canvas);
    EXPECT_EQ(1, canvas->GetSaveCount());
    CanvasPaint white;
    white.rgba = 0xFFFFFFFFu;
    // Save returns the count from before the call, and that count is 2 until Restore.
    EXPECT_EQ(1, canvas->Save());
    canvas->Translate(10, 10);
    // The clip is given in the translated coordinates, so it covers pixels 10 to 19 in both
    // directions.
    canvas->ClipRect({0, 0, 10, 10}, false);
    // Far larger than the clip, so the clip alone decides which pixels are lit.
    canvas->DrawRoundRect({-100, -100, 100, 100}, 0, 0, white);
    canvas->Restore();
    EXPECT_EQ(1, canvas->GetSaveCount());
    EXPECT_FLOAT_EQ(0, canvas->GetTotalMatrix().tx);
    cv::Mat image = device.ReadPixels();
    int lit = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (Lit(At(image, x, y))) {
                ++lit;
                EXPECT_TRUE(x >= 10 && x < 20 && y >= 10 && y < 20) << x << ", " << y;
            }
    // 10 x 10 pixels. Together with the position check this means the clipped square is filled
    // completely and nothing is lit outside it.
    EXPECT_EQ(100, lit);

    // Stroked: the outline is drawn, the inside is not.
    canvas->DrawRoundRect({30.5f, 30.5f, 60.5f, 60.5f}, 6, 6, [] {
        CanvasPaint p;
        p.rgba = 0xFFFFFFFFu;
        p.stroke = true;
        p.strokeWidth = 2;
        return p;
    }());
    image = device.ReadPixels();
    EXPECT_TRUE(Lit(At(image, 45, 30)));
    EXPECT_FALSE(Lit(At(image, 45, 45)));
    // The rounded corner leaves the rectangle's corner pixel empty.
    EXPECT_FALSE(Lit(At(image, 30, 30)));
    device.EndFrame();
}

TEST_F(RenderDeviceLinesGLTest, TextPixelsFollowTheGlyphsCoverage)
{
    const int size = 64;
    CRenderDevice_Ogl& device = MakeDevice(size, size);
    const QzTypefacePtr face = GetTypeface(GetDefaultFamily(0), 0);
    if (!face)
        GTEST_SKIP() << "no fonts installed";
    StartFrame(device);
    COverlayCanvas* canvas = device.GetOverlayCanvas();
    ASSERT_NE(nullptr, canvas);
    CanvasPaint paint;
    paint.rgba = 0xFFFFFFFFu;
    paint.typeface = face;
    paint.textSize = 40;
    canvas->DrawText(U"H", 10, 50, paint);
    const cv::Mat image = device.ReadPixels();
    // The same face, character and size as drawn above, so its coverage can be compared pixel by
    // pixel with the image.
    const QzGlyph& g = face->GetGlyph(U'H', 40, 0);
    ASSERT_GT(g.width, 10);
    int full = 0;
    int empty = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // The glyph's bitmap starts g.left to the right of the pen at x = 10, and its first
            // row lies g.top above the baseline at y = 50.
            const int gx = x - 10 - g.left;
            const int gy = y - 50 + g.top;
            const bool inside = gx >= 0 && gx < g.width && gy >= 0 && gy < g.rows;
            const int coverage = inside ? g.coverage[static_cast<std::size_t>(gy * g.width + gx)] : 0;
            const cv::Vec4b p = At(image, x, y);
            // Only full and empty coverage are compared. Partly covered edge pixels are passed
            // over, as their value depends on blending.
            if (coverage >= 250) {
                EXPECT_GE(p[2], 240) << x << ", " << y;
                ++full;
            } else if (coverage == 0) {
                EXPECT_LE(p[2], 8) << x << ", " << y;
                ++empty;
            }
        }
    // Both the stems and the gaps between them were looked at.
    EXPECT_GT(full, 100);
    EXPECT_GT(empty, 1000);
    device.EndFrame();
}

TEST_F(RenderDeviceLinesGLTest, DrawTextIsOpaqueAndOutlined)
{
    const int size = 64;
    CRenderDevice_Ogl& device = MakeDevice(size, size);
    if (!GetTypeface("", 0))
        GTEST_SKIP() << "no fonts installed";
    auto litCount = [&](float outline) {
        StartFrame(device);
        // Alpha 0 in the colour: drawn opaque all the same.
        device.DrawText("Ho", 4, 8, nullptr, 36, 0x00FFFFFF, outline);
        const cv::Mat image = device.ReadPixels();
        int lit = 0;
        // Starts below the last row, so a frame without any text fails the check on the top of the
        // ink.
        int top = size;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                if (Lit(At(image, x, y), 128)) {
                    ++lit;
                    top = std::min(top, y);
                }
        device.EndFrame();
        // y is near the top of the ink.
        EXPECT_NEAR(8, top, 3);
        return lit;
    };
    const int filled = litCount(0);
    EXPECT_GT(filled, 100);
    const int outlined = litCount(1.0f);
    EXPECT_GT(outlined, 50);
    // The outline must change the number of lit pixels; otherwise it had no effect.
    EXPECT_NE(filled, outlined);
}

TEST_F(RenderDeviceLinesGLTest, PanelTextStaysInsideItsBox)
{
    const int w = 200, h = 80;
    CRenderDevice_Ogl& device = MakeDevice(w, h);
    if (!GetTypeface("", 0))
        GTEST_SKIP() << "no fonts installed";
    TextPanelStyle style;
    style.textSize = 11;
    style.textColor = 0xFFFFFFFF;
    style.backgroundColor = 0;
    // With this alignment the text ends at the anchor and grows to the left, which the box below
    // relies on.
    style.horizontalAlignment = 2;
    style.lineSpacing = 0.25f;
    const float anchor = 190;

    StartFrame(device);
    device.BeginOverlay();
    EXPECT_TRUE(device.IsOverlayActive());
    COverlayCanvas* canvas = device.GetOverlayCanvas();
    ASSERT_NE(nullptr, canvas);
    const TextPanelSize panel = DrawTextPanel(canvas, "fps: 60.0\nframe: 16.7 ms", anchor, style);
    EXPECT_EQ(1, canvas->GetSaveCount());
    ASSERT_GT(panel.width, 30);
    // Two lines of 11 and one gap of a quarter line: 22 + 2.75 = 24.75.
    EXPECT_FLOAT_EQ(2 * 11 + 11 * 0.25f, panel.height);
    const float pad = 4;
    // The padding widens the text's box on all sides: it ends at 190 + 4 = 194 and runs from y = 6
    // to 10 + 24.75 + 4 = 38.75.
    const float left = anchor - panel.width - pad, right = anchor + pad;
    const float top = 10 - pad, bottom = 10 + panel.height + pad;
    const cv::Mat image = device.ReadPixels();
    int inside = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A low threshold, so that even faint edge pixels outside the box are caught.
            if (!Lit(At(image, x, y), 8))
                continue;
            const bool in = x >= left && x < right && y >= top && y < bottom;
            EXPECT_TRUE(in) << x << ", " << y;
            inside += in ? 1 : 0;
        }
    EXPECT_GT(inside, 60);
    device.EndFrame();
    // The overlay was begun by hand above, and EndFrame has closed it.
    EXPECT_FALSE(device.IsOverlayActive());
    EXPECT_FLOAT_EQ(1.0f, GetDisplayScale());
}

TEST_F(RenderDeviceLinesGLTest, PanelBackgroundIsARoundedTranslucentBox)
{
    const int w = 200, h = 80;
    CRenderDevice_Ogl& device = MakeDevice(w, h);
    if (!GetTypeface("", 0))
        GTEST_SKIP() << "no fonts installed";
    TextPanelStyle style;
    style.textSize = 11;
    style.textColor = 0xFFFFFFFF;
    // Alpha 200 in the top byte over black.
    style.backgroundColor = 0xC8000000;
    style.horizontalAlignment = 2;
    style.lineSpacing = 0.25f;
    StartFrame(device, 0xFFFFFF);
    const TextPanelSize panel = DrawTextPanel(device.GetOverlayCanvas(), "fps: 60", 190, style);
    const cv::Mat image = device.ReadPixels();
    // The left edge of the padded box, 4 beyond the text, which ends at 190.
    const int left = static_cast<int>(190 - panel.width - 4);
    const int bottom = static_cast<int>(10 + panel.height + 4);
    // Inside the padding: 200/255 black over white.
    const cv::Vec4b padding = At(image, left + 2, 10 + static_cast<int>(panel.height / 2));
    // Blending happens in linear light: white keeps 55/255, about 0.216, and the sRGB encoding
    // stores that as 128. Blended on the stored values it would be 55.
    EXPECT_NEAR(128, padding[2], 12);
    // Outside the box and in its rounded corner the white clear shows.
    EXPECT_EQ(255, At(image, left - 2, 10)[2]);
    EXPECT_EQ(255, At(image, 190, bottom + 2)[2]);
    // The box's top left corner pixel, at y = 10 - 4 = 6. A square corner would be as dark as the
    // padding, near 128.
    EXPECT_GT(At(image, left, 6)[2], 200);
    device.EndFrame();
}

} // namespace
