// 100,000 segments a frame through the device's line batch against the same segments in one
// vertex buffer drawn with bare GL (the limit); one statistics panel laid out and drawn a
// frame against the same frame without it.
#include "GlContext.h"
#include "GlFunctionTable.h"
#include "OverlayCanvas.h"
#include "QzWin.h"
#include "RenderDevice_Ogl.h"
#include "TextConv.h"
#include "TextPanel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Both line benchmarks draw this many segments and SegmentPoint divides the circle by it, so a
// change alters their work alike. Each segment takes two vertices, 200,000 in all.
constexpr int kSegments = 100000;
constexpr unsigned int kGlArrayBuffer = 0x8892;
constexpr unsigned int kGlLines = 0x0001;
constexpr unsigned int kGlFloat = 0x1406;
constexpr unsigned int kGlStaticDraw = 0x88E4;
constexpr unsigned int kGlRgba = 0x1908;
constexpr unsigned int kGlUnsignedByte = 0x1401;
constexpr unsigned int kGlCurrentProgram = 0x8B8D;

// Indices 0, 5, 10 and 15 are the diagonal in row and column order alike; the other elements are
// left to CMatrix4's constructor.
CMatrix4 Identity()
{
    CMatrix4 m;
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

struct Scene {
    HWND window = nullptr;
    std::unique_ptr<CRenderDevice_Ogl> device;

    // The device was attached to the window, so it goes first. Left to member destruction, it
    // would outlive the window, because members are destroyed after this body.
    ~Scene()
    {
        device.reset();
        if (window)
            DestroyWindow(window);
    }
};

// Returns null when there is no shared context, no window, no size or no function table, and the
// callers then skip. A half-built scene is cleaned up by its own destructor on the early returns.
std::unique_ptr<Scene> MakeScene(int width, int height)
{
    if (!GetSharedGLContext())
        return nullptr;
    // The class name may be registered only once per process, while every benchmark run that needs
    // a window comes through here.
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = L"LinesBench";
        RegisterClassExW(&wc);
        registered = true;
    }
    auto scene = std::make_unique<Scene>();
    scene->window = CreateWindowExW(0, L"LinesBench", L"lines bench", WS_OVERLAPPED, 0, 0, width, height, nullptr,
                                    nullptr, nullptr, nullptr);
    if (!scene->window)
        return nullptr;
    scene->device = std::make_unique<CRenderDevice_Ogl>();
    CRenderDevice_Ogl& device = *scene->device;
    std::wstring base;
    Utf8ToWide(base, QZ_SHADER_BASE);
    device.SetShaderPath(base);
    device.Attach(scene->window, GetSharedGLContext());
    if (!device.SetSize(width, height, scene->window) || !device.GetFunctionTable())
        return nullptr;
    return scene;
}

// Short segments around a circle, a few pixels each, so the rasteriser is not what is timed.
CVect3D SegmentPoint(int i, float r)
{
    // For i = 25000 the angle is a quarter turn, giving about (0, r, 0). The benchmarks join
    // radius 0.8 to 0.85 at one angle, so with identity matrices a segment is 0.05 long, or 1.6
    // pixels where 64 pixels span -1 to 1.
    const float a = static_cast<float>(i) * 6.2831853f / static_cast<float>(kSegments);
    return {r * std::cos(a), r * std::sin(a), 0.0f};
}

// Waits for the GPU, so each frame's drawing is counted in its own iteration.
void Finish(const GlFunctionTable& gl)
{
    std::uint8_t pixel[4];
    // Reading into client memory cannot return before the drawing that affects the pixel is done.
    // One RGBA pixel of unsigned bytes fills the four-byte array exactly.
    gl.ReadPixels(0, 0, 1, 1, kGlRgba, kGlUnsignedByte, pixel);
    benchmark::DoNotOptimize(pixel);
}

void StartFrame(CRenderDevice_Ogl& device)
{
    device.BeginFrame();
    device.SetViewMatrix(Identity());
    device.SetWorldMatrix(Identity());
    device.SetProjectionMatrix(Identity());
    device.Clear(false, 0);
}

void BM_LineBatch(benchmark::State& state)
{
    auto scene = MakeScene(64, 64);
    if (!scene) {
        state.SkipWithError("needs a display with OpenGL");
        return;
    }
    CRenderDevice_Ogl& device = *scene->device;
    // The end points are computed before the timed loop, which keeps the sine and cosine out of
    // the result.
    std::vector<CVect3D> from(kSegments), to(kSegments);
    for (int i = 0; i < kSegments; ++i) {
        from[i] = SegmentPoint(i, 0.8f);
        to[i] = SegmentPoint(i, 0.85f);
    }
    const CVect4D colour{1.0f, 0.5f, 0.0f, 1.0f};
    // One frame spans all iterations, so neither the clear nor EndFrame is timed.
    StartFrame(device);
    for (auto _ : state) {
        for (int i = 0; i < kSegments; ++i)
            device.DrawLineColored(from[i], to[i], colour);
        // The end of a frame draws what is left in the batch.
        device.SetWorldMatrix(Identity());
        // Setting the matrix stands in for the end of the frame, as EndFrame comes only after the
        // loop. The pixel is read afterwards so that the remainder of the batch is counted too.
        Finish(*device.GetFunctionTable());
    }
    state.SetItemsProcessed(state.iterations() * kSegments);
    device.EndFrame();
}

void BM_LineBatch_Baseline(benchmark::State& state)
{
    auto scene = MakeScene(64, 64);
    if (!scene) {
        state.SkipWithError("needs a display with OpenGL");
        return;
    }
    CRenderDevice_Ogl& device = *scene->device;
    const GlFunctionTable& gl = *device.GetFunctionTable();
    // The same vertices, already in one buffer, drawn with one call of the batch's program.
    std::vector<LineVertex> vertices(2 * kSegments);
    // This is BM_LineBatch's colour in linear form: sRGB 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4,
    // about 0.214, while 0 and 1 stay as they are.
    const CVect4D linear{1.0f, 0.214f, 0.0f, 1.0f};
    for (int i = 0; i < kSegments; ++i) {
        // Separate lines take their vertices in pairs, so segment 3 fills elements 6 and 7.
        vertices[2 * i] = {SegmentPoint(i, 0.8f), linear};
        vertices[2 * i + 1] = {SegmentPoint(i, 0.85f), linear};
    }
    const int buffer = device.CreateVertexBuffer(vertices.data(), 2 * kSegments, sizeof(LineVertex), kGlStaticDraw);
    StartFrame(device);
    device.DrawLineColored({0, 0, 0}, {0, 0, 0}, {0, 0, 0, 0});
    device.SetProgram("", "constant_color");
    ProgramEntry* entry = device.UseProgram();
    device.ApplyUniforms(*entry);
    device.SetWorldMatrix(Identity());
    int program = 0;
    // The loop binds the program with bare GL, so its name is read back from the context once the
    // device has made it current.
    gl.GetIntegerv(kGlCurrentProgram, &program);
    const unsigned int p = static_cast<unsigned int>(program);
    const int position = gl.GetAttribLocation(p, "inPosition");
    const int colour = gl.GetAttribLocation(p, "inColor");
    for (auto _ : state) {
        gl.UseProgram(p);
        // VertexAttribPointer records the buffer bound at the time of the call, so the binding
        // must come first, and it can be cleared before the draw.
        gl.BindBuffer(kGlArrayBuffer, static_cast<unsigned int>(buffer));
        gl.VertexAttribPointer(static_cast<unsigned int>(position), 3, kGlFloat, 0, sizeof(LineVertex), nullptr);
        gl.EnableVertexAttribArray(static_cast<unsigned int>(position));
        // The colour follows the position within a vertex, hence the offset of one CVect3D; the
        // stride steps over both.
        gl.VertexAttribPointer(static_cast<unsigned int>(colour), 4, kGlFloat, 0, sizeof(LineVertex),
                               reinterpret_cast<const void*>(sizeof(CVect3D)));
        gl.EnableVertexAttribArray(static_cast<unsigned int>(colour));
        gl.BindBuffer(kGlArrayBuffer, 0);
        gl.DrawArrays(kGlLines, 0, 2 * kSegments);
        gl.DisableVertexAttribArray(static_cast<unsigned int>(position));
        gl.DisableVertexAttribArray(static_cast<unsigned int>(colour));
        Finish(gl);
    }
    state.SetItemsProcessed(state.iterations() * kSegments);
    device.DeleteVertexBuffer(buffer);
    device.EndFrame();
}

// Shared by the frame and layout benchmarks, so that both handle the same kind of panel.
TextPanelStyle StatisticsStyle()
{
    TextPanelStyle style;
    style.textSize = 11;
    style.textColor = 0xFFFFFFFF;
    style.haloColor = 0xFF000000;
    style.backgroundColor = 0xC8000000;
    style.borderColor = 0xFF000000;
    style.horizontalAlignment = 2;
    style.lineSpacing = 0.25f;
    return style;
}

// Here the whole frame is inside the loop, so the panel's cost is this time less that of
// BM_TextPanelFrame_Baseline.
void BM_TextPanelFrame(benchmark::State& state)
{
    auto scene = MakeScene(320, 240);
    if (!scene) {
        state.SkipWithError("needs a display with OpenGL");
        return;
    }
    CRenderDevice_Ogl& device = *scene->device;
    const TextPanelStyle style = StatisticsStyle();
    const std::string text = "Draw calls: 143\nFPS: 59.8\nTriangles: 1048576";
    for (auto _ : state) {
        StartFrame(device);
        device.BeginOverlay();
        const TextPanelSize size = DrawTextPanel(device.GetOverlayCanvas(), text, 310, style);
        benchmark::DoNotOptimize(size);
        Finish(*device.GetFunctionTable());
        device.EndFrame();
    }
}

// Keep these steps the same as in BM_TextPanelFrame except for the panel; any other difference
// would be counted as the panel's cost.
void BM_TextPanelFrame_Baseline(benchmark::State& state)
{
    auto scene = MakeScene(320, 240);
    if (!scene) {
        state.SkipWithError("needs a display with OpenGL");
        return;
    }
    CRenderDevice_Ogl& device = *scene->device;
    for (auto _ : state) {
        StartFrame(device);
        device.BeginOverlay();
        Finish(*device.GetFunctionTable());
        device.EndFrame();
    }
}

// The layout alone, with the glyphs already measured once.
void BM_TextPanelLayout(benchmark::State& state)
{
    TextPanelStyle style = StatisticsStyle();
    style.measureOnly = true;
    style.wrapWidth = 90;
    const std::string text = "Draw calls: 143\nFPS: 59.8\nTriangles: 1048576";
    for (auto _ : state) {
        // No scene is made, so there is no canvas to pass; measureOnly asks for the size alone.
        const TextPanelSize size = DrawTextPanel(nullptr, text, 310, style);
        benchmark::DoNotOptimize(size);
    }
}

} // namespace

// A time covers one iteration, not one segment: 2 ms here would mean 20 ns a segment.
BENCHMARK(BM_LineBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineBatch_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextPanelFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextPanelFrame_Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextPanelLayout)->Unit(benchmark::kMicrosecond);
