// The CPU cost of one draw through the device (uniform caches, vertex format) against the
// same draw made with bare GL calls on the same program and buffers.
#include "GlContext.h"
#include "GlFunctionTable.h"
#include "QzWin.h"
#include "RenderDevice_Ogl.h"
#include "TextConv.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

constexpr unsigned int kGlArrayBuffer = 0x8892;
constexpr unsigned int kGlElementArrayBuffer = 0x8893;
constexpr unsigned int kGlTriangles = 0x0004;
constexpr unsigned int kGlUnsignedShort = 0x1403;
constexpr unsigned int kGlFloat = 0x1406;
constexpr unsigned int kGlCurrentProgram = 0x8B8D;
// Flushing now and then keeps the driver's queue from growing without bound.
constexpr int kDrawsPerFlush = 256;

// Writes the diagonal only, at indices 0, 5, 10 and 15, and relies on a new CMatrix4 holding zeros
// elsewhere.
CMatrix4 Identity()
{
    CMatrix4 m;
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// Row-major product: element (i, j) sits at i * 4 + j. The left matrix applies first to row
// vectors, so world, view and projection are multiplied in that order.
CMatrix4 Multiply(const CMatrix4& a, const CMatrix4& b)
{
    CMatrix4 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += a.m[i * 4 + k] * b.m[k * 4 + j];
            r.m[i * 4 + j] = sum;
        }
    return r;
}

// One device on a small window with a quad's buffers; null when there is no GL display.
struct Scene {
    HWND window = nullptr;
    std::unique_ptr<CRenderDevice_Ogl> device;
    int vertices = 0;
    int indices = 0;
    // Two world matrices and two colours, alternated so that every draw sends new values.
    CMatrix4 worlds[2];

    // The buffers are deleted through the device, so they go first. The device is then reset by
    // hand, because as a member it would otherwise outlive this body and with it the window it is
    // attached to. The tests cover a scene given up halfway through MakeScene.
    ~Scene()
    {
        if (device) {
            device->DeleteVertexBuffer(vertices);
            device->DeleteIndexBuffer(indices);
        }
        device.reset();
        if (window)
            DestroyWindow(window);
    }
};

// Returns a scene with its frame already begun, so the caller has to call EndFrame before letting
// it go. An early null return destroys the partly built scene through its destructor.
std::unique_ptr<Scene> MakeScene()
{
    if (!GetSharedGLContext())
        return nullptr;
    // Both benchmarks come through here, perhaps repeatedly, while a window class name can be
    // registered only once per process.
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = L"DrawBench";
        RegisterClassExW(&wc);
        registered = true;
    }
    auto scene = std::make_unique<Scene>();
    scene->window = CreateWindowExW(0, L"DrawBench", L"draw bench", WS_OVERLAPPED, 0, 0, 32, 32, nullptr, nullptr,
                                    nullptr, nullptr);
    if (!scene->window)
        return nullptr;
    scene->device = std::make_unique<CRenderDevice_Ogl>();
    CRenderDevice_Ogl& device = *scene->device;
    std::wstring base;
    Utf8ToWide(base, QZ_SHADER_BASE);
    device.SetShaderPath(base);
    device.Attach(scene->window, GetSharedGLContext());
    if (!device.SetSize(32, 32, scene->window) || !device.GetFunctionTable())
        return nullptr;
    // A quad of a few pixels: the CPU side of the draw is what is measured, not the rasteriser.
    const float h = 0.1f;
    // Each row is 8 floats, or 32 bytes: position, normal, then texture coordinates. The
    // baseline's stride and offsets repeat this layout and must change with it.
    const float v[4][8] = {{-h, -h, 0, 0, 0, 1, 0, 0}, {h, -h, 0, 0, 0, 1, 1, 0}, {h, h, 0, 0, 0, 1, 1, 1},
                           {-h, h, 0, 0, 0, 1, 0, 1}};
    // Two triangles sharing the diagonal from corner 0 to corner 2. The 16-bit type has to agree
    // with kGlUnsignedShort in the baseline's draw.
    const std::uint16_t i[6] = {0, 1, 2, 0, 2, 3};
    scene->vertices = device.CreateMeshVertexBuffer(v, 4, 1, 0);
    scene->indices = device.CreateIndexBuffer16(i, 6, 0);
    scene->worlds[0] = Identity();
    scene->worlds[1] = Identity();
    // Element 12 begins the last row, which holds the translation for row vectors, so the second
    // matrix shifts the quad by 0.25 in x.
    scene->worlds[1].m[12] = 0.25f;
    device.BeginFrame();
    device.SetViewMatrix(Identity());
    device.SetWorldMatrix(Identity());
    device.SetProjectionMatrix(Identity());
    device.RestoreAmbient(true);
    return scene;
}

// The middle numbers, 3, 3 and 2, are the float counts of the three parts of a vertex row.
const VertexFormat kFormat = {{0, 3, 0}, {0, 3, 3}, {0, 2, 5}};

void BM_DeviceDraw(benchmark::State& state)
{
    auto scene = MakeScene();
    if (!scene) {
        state.SkipWithError("needs a display with OpenGL");
        return;
    }
    CRenderDevice_Ogl& device = *scene->device;
    // Made once outside the loop, so that its allocation is not charged to the draws.
    const std::vector<int> buffers = {scene->vertices};
    int n = 0;
    for (auto _ : state) {
        const int k = n & 1;
        device.SetWorldMatrix(scene->worlds[k]);
        device.SetColor(200, k ? 100 : 50, 0);
        device.DrawPrimitive(kFormat, buffers, scene->indices, 4, 0, 6);
        // The count is raised before the test, so the first flush follows draw 256, the next draw
        // 512.
        if (++n % kDrawsPerFlush == 0)
            device.GetFunctionTable()->Flush();
    }
    device.EndFrame();
}

void BM_DeviceDraw_Baseline(benchmark::State& state)
{
    auto scene = MakeScene();
    if (!scene) {
        state.SkipWithError("needs a display with OpenGL");
        return;
    }
    CRenderDevice_Ogl& device = *scene->device;
    const GlFunctionTable& gl = *device.GetFunctionTable();
    // The device's own program, built by one draw.
    device.SetColor(200, 50, 0);
    // This draw leaves the device's program current, which is how the query below can pick it up.
    // The uniforms are then looked up once, so the loop pays for no name lookups.
    device.DrawPrimitive(kFormat, {scene->vertices}, scene->indices, 4, 0, 6);
    int program = 0;
    gl.GetIntegerv(kGlCurrentProgram, &program);
    const unsigned int p = static_cast<unsigned int>(program);
    const int worldAt = gl.GetUniformLocation(p, "worldMat");
    const int wvpAt = gl.GetUniformLocation(p, "matWorldViewProj");
    const int diffuseAt = gl.GetUniformLocation(p, "material.diffuse");
    const int attribs[3] = {gl.GetAttribLocation(p, "inPosition"), gl.GetAttribLocation(p, "inNormal"),
                            gl.GetAttribLocation(p, "inUV")};
    const int sizes[3] = {3, 3, 2};
    // Byte offsets into the 32-byte vertex: 3 floats of position end at 12, 3 of normal at 24.
    const int offsets[3] = {0, 12, 24};
    const CMatrix4 view = Identity();
    const CMatrix4 projection = Identity();
    // The device run's colour bytes as linear values: 200 becomes about 0.58, 50 about 0.03 and
    // 100 about 0.13.
    const float colours[2][4] = {{0.58f, 0.03f, 0.0f, 1.0f}, {0.58f, 0.13f, 0.0f, 1.0f}};
    int n = 0;
    for (auto _ : state) {
        const int k = n & 1;
        const CMatrix4& world = scene->worlds[k];
        // Computed for every draw although view and projection are identities here, so that the
        // matrix work is part of the measured cost.
        const CMatrix4 wvp = Multiply(Multiply(world, view), projection);
        gl.UseProgram(p);
        gl.UniformMatrix4fv(worldAt, 1, 0, world.m);
        gl.UniformMatrix4fv(wvpAt, 1, 0, wvp.m);
        gl.Uniform4fv(diffuseAt, 1, colours[k]);
        gl.BindBuffer(kGlArrayBuffer, static_cast<unsigned int>(scene->vertices));
        for (int a = 0; a < 3; ++a) {
            // A location of -1 means the program has no such active attribute; cast to unsigned it
            // would be an invalid index. Uniforms need no such test, as GL ignores location -1 for
            // them.
            if (attribs[a] < 0)
                continue;
            gl.VertexAttribPointer(static_cast<unsigned int>(attribs[a]), sizes[a], kGlFloat, 0, 32,
                                   reinterpret_cast<const void*>(static_cast<std::uintptr_t>(offsets[a])));
            gl.EnableVertexAttribArray(static_cast<unsigned int>(attribs[a]));
        }
        // Safe to unbind already, because each VertexAttribPointer call recorded the buffer bound
        // at that moment.
        gl.BindBuffer(kGlArrayBuffer, 0);
        gl.BindBuffer(kGlElementArrayBuffer, static_cast<unsigned int>(scene->indices));
        // The null pointer is a byte offset into the bound index buffer, so that buffer may only
        // be unbound after the draw.
        gl.DrawElements(kGlTriangles, 6, kGlUnsignedShort, nullptr);
        gl.BindBuffer(kGlElementArrayBuffer, 0);
        for (int a = 0; a < 3; ++a)
            if (attribs[a] >= 0)
                gl.DisableVertexAttribArray(static_cast<unsigned int>(attribs[a]));
        if (++n % kDrawsPerFlush == 0)
            gl.Flush();
    }
    device.EndFrame();
}

} // namespace

BENCHMARK(BM_DeviceDraw);
BENCHMARK(BM_DeviceDraw_Baseline);
