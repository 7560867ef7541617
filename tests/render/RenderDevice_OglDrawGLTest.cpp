// Programs, uniforms, lights and drawing of the GL device on a real context, with the
// shader pair of the resources.
#include "RenderDevice_Ogl.h"
#include "EntryTable.h"

#include "ColorTables.h"
#include "GlContext.h"
#include "GlFunctionTable.h"
#include "GlTestFixture.h"
#include "LogCapture.h"
#include "QzGL.h"
#include "QzLog.h"
#include "QzWin.h"
#include "TempDir.h"
#include "TextConv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned int kGlCurrentProgram = 0x8B8D;
constexpr unsigned int kGlDynamicDraw = 0x88E8;
// Windows are square with this side, so x = kSize / 2 is the centre column, and a quad edge at x =
// 0 in clip space falls between columns 15 and 16.
constexpr int kSize = 32;

using GetUniformfvFn = void (*)(unsigned int, int, float*);
using GetUniformivFn = void (*)(unsigned int, int, int*);

// Writes just the diagonal, so the other twelve elements have to be zero after default
// construction. With identity view, world and projection matrices, vertex coordinates are clip
// coordinates, and a quad from -1 to 1 fills the window.
CMatrix4 Identity()
{
    CMatrix4 m;
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// Position, normal and one UV pair: the mesh layout.
struct MeshVertex {
    float x, y, z, nx, ny, nz, u, v;
};
// The second number is the float count and the third the usage code. 3 + 3 + 2 floats must add up
// to the 32 bytes of MeshVertex, or the attributes are read from the wrong offsets.
const VertexFormat kMeshFormat = {{0, 3, 0}, {0, 3, 3}, {0, 2, 5}};

// The normal is fixed at +Z, which the lighting test relies on when it shines a light along -Z.
// The UV pair stays at zero.
MeshVertex At(float x, float y, float z = 0.0f)
{
    return {x, y, z, 0, 0, 1, 0, 0};
}

// --- a table that counts uniform calls and forwards them to the driver -----------------

struct Counts {
    // Keyed by uniform location. Locations belong to one program, so counts from different
    // programs would mix under the same key; compare them after drawing with a single program.
    std::map<int, int> perLocation;
    int total = 0;
    int useProgram = 0;
    int drawElements = 0;
    int genBuffers = 0;
} g_counts;
// The driver's own table, which the counting wrappers forward to. It is a global because the
// wrappers are lambdas without captures, and it has to stay set as long as a device can still call
// through them.
std::shared_ptr<const GlFunctionTable> g_native;

void Count(int location)
{
    ++g_counts.perLocation[location];
    ++g_counts.total;
}

// Replaces the factory, so a table obtained earlier is not counted. Tests that count a device's
// own calls therefore install this before MakeDevice. Afterwards they assign a fresh Counts to
// drop the calls made during setup.
void InstallCountingTable()
{
    SetGlFunctionTableFactory([]() -> std::shared_ptr<const GlFunctionTable> {
        g_native = LoadNativeGlFunctionTable();
        // Passes a failed load on as a null table; without this check the copy below would
        // dereference null.
        if (!g_native)
            return nullptr;
        // Starts from a copy of the driver's table, so entries that are not replaced below go
        // straight to the driver and are not counted.
        auto t = std::make_shared<GlFunctionTable>(*g_native);
        using T = GlFunctionTable;
        // The comma operator counts first and then forwards, so GL state ends up the same as
        // without counting and pixels can be checked in the same test.
        t->Uniform1i = [](T::Int l, T::Int v) { Count(l), g_native->Uniform1i(l, v); };
        t->Uniform1f = [](T::Int l, T::Float v) { Count(l), g_native->Uniform1f(l, v); };
        t->Uniform3fv = [](T::Int l, T::Sizei n, const T::Float* v) { Count(l), g_native->Uniform3fv(l, n, v); };
        t->Uniform4fv = [](T::Int l, T::Sizei n, const T::Float* v) { Count(l), g_native->Uniform4fv(l, n, v); };
        t->UniformMatrix3fv = [](T::Int l, T::Sizei n, T::Boolean tr, const T::Float* v) {
            Count(l), g_native->UniformMatrix3fv(l, n, tr, v);
        };
        t->UniformMatrix4fv = [](T::Int l, T::Sizei n, T::Boolean tr, const T::Float* v) {
            Count(l), g_native->UniformMatrix4fv(l, n, tr, v);
        };
        t->UseProgram = [](T::Uint p) { ++g_counts.useProgram, g_native->UseProgram(p); };
        t->DrawElements = [](T::Enum m, T::Sizei n, T::Enum type, const void* i) {
            ++g_counts.drawElements, g_native->DrawElements(m, n, type, i);
        };
        t->GenBuffers = [](T::Sizei n, T::Uint* b) { ++g_counts.genBuffers, g_native->GenBuffers(n, b); };
        return t;
    });
}

class RenderDeviceDrawGLTest : public GlTestFixture {
protected:
    void SetUp() override
    {
        GlTestFixture::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked again
        // here before going on.
        if (IsSkipped())
            return;
        // The counters are global and would otherwise carry the calls of the previous test into
        // this one.
        g_counts = Counts{};
    }

    void TearDown() override
    {
        // A test may have installed a reporter that captures its local variables by reference. The
        // test body has returned by now, so the reporter goes before the fixture's teardown can
        // trigger a report into a dead object.
        SetShaderErrorReporter({});
        GlTestFixture::TearDown();
        // Released last: a counted call made while the base class tears down still dereferences
        // g_native.
        g_native.reset();
    }

    CRenderDevice_Ogl& MakeDevice()
    {
        return GlTestFixture::MakeDevice(MakeWindow(kSize, kSize), kSize, kSize, WideShaderBase());
    }

    static std::wstring WideShaderBase()
    {
        std::wstring path;
        Utf8ToWide(path, QZ_SHADER_BASE);
        return path;
    }

    // A frame with identity matrices, white ambient light and the given clear colour.
    static void StartFrame(CRenderDevice_Ogl& device, int clearRgb = 0)
    {
        // BeginFrame comes first because it drops the program selected earlier, unless that one is
        // locked. The state set below then belongs to the new frame.
        device.BeginFrame();
        device.SetViewMatrix(Identity());
        device.SetWorldMatrix(Identity());
        device.SetProjectionMatrix(Identity());
        device.RestoreAmbient(true);
        // The low byte of the clear colour is red: 0x0000FF reads back as the BGRA pixel (0, 0,
        // 255, 0) and 0xFF0000 as blue. The cleared alpha is 0, while an opaque draw leaves 255.
        device.Clear(false, clearRgb);
    }

    // Buffers of a quad over x in [x0, x1], all of y, drawn with 16-bit indices.
    struct Quad {
        int vertices = 0;
        int indices = 0;
    };
    Quad MakeQuad(CRenderDevice_Ogl& device, float x0, float x1, bool clockwise = false)
    {
        // Corners run bottom left, bottom right, top right, top left. Both windings share these
        // vertices and differ in the index order alone: 0, 1, 2 turns counter-clockwise and 0, 2,
        // 1 clockwise.
        const MeshVertex v[4] = {At(x0, -1), At(x1, -1), At(x1, 1), At(x0, 1)};
        const std::uint16_t ccw[6] = {0, 1, 2, 0, 2, 3};
        const std::uint16_t cw[6] = {0, 2, 1, 0, 3, 2};
        Quad q;
        q.vertices = device.CreateMeshVertexBuffer(v, 4, 1, 0);
        q.indices = device.CreateIndexBuffer16(clockwise ? cw : ccw, 6, 0);
        // A buffer name of 0 means that creation failed. The expectation reports it here, but the
        // test goes on with the zero name.
        EXPECT_NE(0, q.vertices);
        EXPECT_NE(0, q.indices);
        return q;
    }

    static void DrawQuad(CRenderDevice_Ogl& device, const Quad& q)
    {
        // The last three arguments are the vertex count, the first index and the index count. The
        // vertex count matters although the draw is indexed, because it decides between 16-bit and
        // 32-bit indices.
        device.DrawPrimitive(kMeshFormat, {q.vertices}, q.indices, 4, 0, 6);
    }

    // Returns one pixel in the order blue, green, red, alpha, so red is element 2. Each call reads
    // back the whole image; the tests call it before EndFrame.
    static cv::Vec4b Pixel(CRenderDevice_Ogl& device, int x, int y = kSize / 2)
    {
        const cv::Mat image = device.ReadPixels();
        EXPECT_FALSE(image.empty());
        // An empty image has already failed the expectation above; a zero pixel is returned
        // because at() on an empty image would read outside its data. The row comes first in at().
        return image.empty() ? cv::Vec4b() : image.at<cv::Vec4b>(y, x);
    }

    // The current program's uniform, read back from GL.
    static std::vector<float> UniformFloats(CRenderDevice_Ogl& device, const char* name, int count)
    {
        const GlFunctionTable& gl = *device.GetFunctionTable();
        int program = 0;
        // Asks GL for the bound program instead of the device, so a draw has to come first: it is
        // what binds the program and sends the pending values.
        gl.GetIntegerv(kGlCurrentProgram, &program);
        const int location = gl.GetUniformLocation(static_cast<unsigned int>(program), name);
        EXPECT_GE(location, 0) << name;
        // glGetUniformfv is not told the buffer size and writes as many floats as the uniform has,
        // up to 16 for a 4x4 matrix. The filler -99 makes a uniform that was not found fail the
        // comparison as well.
        std::vector<float> values(16, -99.0f);
        if (location >= 0) {
            auto get = reinterpret_cast<GetUniformfvFn>(qz::gl::GetProcAddress("glGetUniformfv"));
            get(static_cast<unsigned int>(program), location, values.data());
        }
        // Cuts the result down to what the caller compares. Asking for 3 of a four-component
        // uniform ignores the last one; a count above 16 would append zeros that GL never
        // returned.
        values.resize(static_cast<std::size_t>(count));
        return values;
    }

    static int UniformInt(CRenderDevice_Ogl& device, const char* name)
    {
        const GlFunctionTable& gl = *device.GetFunctionTable();
        int program = 0;
        gl.GetIntegerv(kGlCurrentProgram, &program);
        const int location = gl.GetUniformLocation(static_cast<unsigned int>(program), name);
        EXPECT_GE(location, 0) << name;
        // Stays -99 when the name is unknown, which differs from the 0, 1 and 2 the tests expect.
        int value = -99;
        if (location >= 0)
            reinterpret_cast<GetUniformivFn>(qz::gl::GetProcAddress("glGetUniformiv"))(
                static_cast<unsigned int>(program), location, &value);
        return value;
    }

};

// Returns void because ASSERT_EQ needs that to leave the function. Different sizes end this helper
// before it indexes past the shorter vector, while the calling test continues.
void ExpectFloats(const std::vector<float>& expected, const std::vector<float>& actual, float tol = 1e-5f)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(expected[i], actual[i], tol) << "element " << i;
}

// --- drawing -----------------------------------------------------------------------------

TEST_F(RenderDeviceDrawGLTest, SetColorDrawsTheColourThroughTheSrgbFramebuffer)
{
    const struct {
        unsigned char r, g, b;
    } cases[] = {{255, 128, 0}, {0, 0, 255}, {64, 200, 32}, {255, 255, 255}};
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad quad = MakeQuad(device, -1, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.r) << ", " << int(c.g) << ", " << int(c.b));
        StartFrame(device);
        device.SetColor(c.r, c.g, c.b);
        DrawQuad(device, quad);
        const cv::Vec4b p = Pixel(device, kSize / 2);
        // Allows one step for rounding: the colour is turned to linear and encoded back by the
        // framebuffer. 128 / 255 = 0.502 becomes about 0.216 linear and has to come back as 127 to
        // 129.
        EXPECT_NEAR(c.b, p[0], 1);
        EXPECT_NEAR(c.g, p[1], 1);
        EXPECT_NEAR(c.r, p[2], 1);
        EXPECT_EQ(255, p[3]);
        device.EndFrame();
    }
}

TEST_F(RenderDeviceDrawGLTest, MeshesPastSixteenBitsDrawWithThirtyTwoBitIndices)
{
    // Only the last four vertices make the visible quad (left half); the leading indices
    // are skipped by firstIndex, so a wrong index size or offset shows in the pixels.
    for (const int count : {65535, 65536}) {
        SCOPED_TRACE(count);
        CRenderDevice_Ogl& device = MakeDevice();
        // The filler vertices at (5, 5) lie outside the clip volume, so triangles made of them
        // leave no pixels.
        std::vector<MeshVertex> vertices(static_cast<std::size_t>(count), At(5, 5));
        // The visible corners take the highest vertex numbers: 65531 to 65534 in the first round
        // and 65532 to 65535 in the second. Indices that lose their upper bits or are read at the
        // wrong width would miss them.
        const int last = count - 4;
        vertices[static_cast<std::size_t>(last)] = At(-1, -1);
        vertices[static_cast<std::size_t>(last + 1)] = At(0, -1);
        vertices[static_cast<std::size_t>(last + 2)] = At(0, 1);
        vertices[static_cast<std::size_t>(last + 3)] = At(-1, 1);
        const std::vector<std::uint32_t> indices = {0, 1, 2, 1, 2, 3, // skipped
                                                    std::uint32_t(last), std::uint32_t(last + 1),
                                                    std::uint32_t(last + 2), std::uint32_t(last),
                                                    std::uint32_t(last + 2), std::uint32_t(last + 3)};
        const int vb = device.CreateMeshVertexBuffer(vertices.data(), count, 1, 0);
        int ib = 0;
        // Has to match the width that DrawPrimitive derives from the vertex count: 65535 vertices
        // still use 16-bit indices, 65536 use 32-bit ones. The narrowing loses nothing, since the
        // largest index here is 65534.
        if (count <= 0xFFFF) {
            const std::vector<std::uint16_t> narrow(indices.begin(), indices.end());
            ib = device.CreateIndexBuffer16(narrow.data(), static_cast<int>(narrow.size()), 0);
        } else {
            ib = device.CreateIndexBuffer32(indices.data(), static_cast<int>(indices.size()), 0);
        }
        ASSERT_NE(0, vb);
        ASSERT_NE(0, ib);
        StartFrame(device);
        device.SetColor(0, 255, 0);
        // Starts at index 6, which is byte 12 of the 16-bit buffer but byte 24 of the 32-bit one,
        // so the offset has to follow the index size.
        device.DrawPrimitive(kMeshFormat, {vb}, ib, count, 6, 6);
        EXPECT_EQ(255, Pixel(device, 4)[1]);
        // The quad ends at the middle of the window, so column 28 must still show the black clear
        // colour.
        EXPECT_EQ(0, Pixel(device, kSize - 4)[1]);
        device.EndFrame();
        device.DeleteVertexBuffer(vb);
        device.DeleteIndexBuffer(ib);
    }
}

TEST_F(RenderDeviceDrawGLTest, AttributesWithoutLocationKeepTheOffsetsOfTheOthers)
{
    // Tangent (not in the shaders), then an unknown code, then the position.
    const VertexFormat format = {{0, 3, 6}, {0, 1, 42}, {0, 3, 0}};
    // Each vertex holds three floats for the tangent, one for the unknown code and three for the
    // position, so the position starts at float 4. If the skipped attributes did not advance the
    // offset, all four corners would read (9, 9, 9) and nothing would be drawn.
    const float v[4][7] = {{9, 9, 9, 9, -1, -1, 0}, {9, 9, 9, 9, 1, -1, 0}, {9, 9, 9, 9, 1, 1, 0},
                           {9, 9, 9, 9, -1, 1, 0}};
    const std::uint16_t i[6] = {0, 1, 2, 0, 2, 3};
    CRenderDevice_Ogl& device = MakeDevice();
    // The stride is 7 floats of 4 bytes, 28 bytes, and covers the attributes that the shader does
    // not take.
    const int vb = device.CreateVertexBuffer(v, 4, 28, 0);
    const int ib = device.CreateIndexBuffer16(i, 6, 0);
    StartFrame(device);
    device.SetColor(255, 255, 255);
    device.DrawPrimitive(format, {vb}, ib, 4, 0, 6);
    // Two opposite corners are checked because a shifted position could still cover one of them.
    EXPECT_EQ(255, Pixel(device, 2, 2)[0]);
    EXPECT_EQ(255, Pixel(device, kSize - 2, kSize - 2)[0]);
    device.EndFrame();
}

TEST_F(RenderDeviceDrawGLTest, CullingFollowsTheWinding)
{
    // The second flag names the winding that counts as front. With culling on, a quad is drawn
    // when its winding agrees with that flag; with culling off the winding does not matter.
    const struct {
        bool enable, counterClockwise, clockwiseQuad, drawn;
    } cases[] = {
        {false, true, true, true},
        {true, true, false, true},
        {true, true, true, false},
        {true, false, true, true},
        {true, false, false, false},
    };
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad ccw = MakeQuad(device, -1, 1, false);
    const Quad cw = MakeQuad(device, -1, 1, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enable << c.counterClockwise << c.clockwiseQuad);
        StartFrame(device);
        device.SetCulling(c.enable, c.counterClockwise);
        device.SetColor(255, 0, 0);
        DrawQuad(device, c.clockwiseQuad ? cw : ccw);
        EXPECT_EQ(c.drawn ? 255 : 0, Pixel(device, kSize / 2)[2]);
        device.EndFrame();
    }
}

TEST_F(RenderDeviceDrawGLTest, DepthTestOffLetsTheFartherQuadOverwrite)
{
    CRenderDevice_Ogl& device = MakeDevice();
    // With identity matrices z goes to clip space unchanged, where -0.5 is nearer than 0.5.
    const MeshVertex nearQuad[4] = {At(-1, -1, -0.5f), At(1, -1, -0.5f), At(1, 1, -0.5f), At(-1, 1, -0.5f)};
    const MeshVertex farQuad[4] = {At(-1, -1, 0.5f), At(1, -1, 0.5f), At(1, 1, 0.5f), At(-1, 1, 0.5f)};
    const std::uint16_t i[6] = {0, 1, 2, 0, 2, 3};
    const int nearVb = device.CreateMeshVertexBuffer(nearQuad, 4, 1, 0);
    const int farVb = device.CreateMeshVertexBuffer(farQuad, 4, 1, 0);
    const int ib = device.CreateIndexBuffer16(i, 6, 0);
    for (const bool test : {true, false}) {
        SCOPED_TRACE(test);
        StartFrame(device);
        device.SetColor(255, 0, 0);
        // The near quad goes first, so the far one can appear only by overwriting it. In the
        // opposite order the far quad would be covered with or without the test.
        device.DrawPrimitive(kMeshFormat, {nearVb}, ib, 4, 0, 6);
        device.SetDepthTest(test);
        device.SetColor(0, 0, 255);
        device.DrawPrimitive(kMeshFormat, {farVb}, ib, 4, 0, 6);
        // Switches the test back on, so the round that turned it off does not leave that state
        // behind.
        device.SetDepthTest(true);
        const cv::Vec4b p = Pixel(device, kSize / 2);
        EXPECT_EQ(test ? 255 : 0, p[2]);
        EXPECT_EQ(test ? 0 : 255, p[0]);
        device.EndFrame();
    }
}

TEST_F(RenderDeviceDrawGLTest, ADeviceWithoutAContextDrawsNothingIntoTheCurrentOne)
{
    // This device takes its table before the counting factory is installed, so its own calls are
    // not counted. Counts other than zero would have to come from the device without a context.
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad quad = MakeQuad(device, -1, 1);
    // Any table taken from here on counts its calls.
    InstallCountingTable();
    // The frame is cleared to red, while the other device would draw green.
    StartFrame(device, 0x0000FF);
    CRenderDevice_Ogl contextless;
    contextless.SetShaderPath(WideShaderBase());
    contextless.SetViewMatrix(Identity());
    contextless.SetWorldMatrix(Identity());
    contextless.SetProjectionMatrix(Identity());
    contextless.SetColor(0, 255, 0);
    const MeshVertex v[4] = {At(-1, -1), At(1, -1), At(1, 1), At(-1, 1)};
    EXPECT_EQ(0, contextless.CreateMeshVertexBuffer(v, 4, 1, 0));
    // The other device's buffers, while its context is current.
    contextless.DrawPrimitive(kMeshFormat, {quad.vertices}, quad.indices, 4, 0, 6);
    EXPECT_EQ(nullptr, contextless.UseProgram());
    EXPECT_EQ(nullptr, contextless.GetFunctionTable());
    EXPECT_EQ(0, g_counts.drawElements);
    EXPECT_EQ(0, g_counts.genBuffers);
    EXPECT_EQ(0, g_counts.useProgram);
    const cv::Vec4b p = Pixel(device, kSize / 2);
    // The alpha of 0 belongs to the clear; a quad drawn over it would leave green and an alpha of
    // 255.
    EXPECT_EQ(cv::Vec4b(0, 0, 255, 0), p) << "the clear colour is drawn over";
    device.EndFrame();
}

TEST_F(RenderDeviceDrawGLTest, NoIndicesDrawNothingAndSelectNoProgram)
{
    InstallCountingTable();
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad quad = MakeQuad(device, -1, 1);
    StartFrame(device);
    // Creating the buffers and starting the frame may already have made counted calls, so the
    // count starts here.
    g_counts = Counts{};
    device.DrawPrimitive(kMeshFormat, {quad.vertices}, quad.indices, 4, 0, 0);
    // The name is empty after BeginFrame until a draw needs a program, so an empty name shows that
    // the call returned before choosing one.
    EXPECT_EQ("", device.GetProgramName());
    EXPECT_EQ(0, g_counts.useProgram);
    EXPECT_EQ(0, g_counts.drawElements);
    // The same buffers with six indices do draw, which shows that the index count alone held back
    // the first call.
    DrawQuad(device, quad);
    EXPECT_EQ("regular", device.GetProgramName());
    EXPECT_EQ(1, g_counts.drawElements);
}

// --- uniforms ----------------------------------------------------------------------------

TEST_F(RenderDeviceDrawGLTest, AValueAlreadySentIsNotSentAgainEvenInTheNextFrame)
{
    InstallCountingTable();
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad quad = MakeQuad(device, -1, 1);
    StartFrame(device);
    device.SetColor(10, 20, 30);
    DrawQuad(device, quad);
    // Looked up after the draw, when the program exists. The single upload expected below also
    // means that this UseProgram call sends nothing again.
    const int diffuse = device.UseProgram()->GetUniformLocation("material.diffuse");
    ASSERT_GE(diffuse, 0);
    EXPECT_EQ(1, g_counts.perLocation[diffuse]);
    EXPECT_GT(g_counts.total, 5);
    device.EndFrame();

    // The same values in a new frame: nothing at all to send.
    g_counts = Counts{};
    // StartFrame sets the matrices and the ambient light again with equal values. Zero uploads
    // therefore need a comparison by value that outlives the frame; a flag raised by each setter
    // would send them all.
    StartFrame(device);
    device.SetColor(10, 20, 30);
    DrawQuad(device, quad);
    EXPECT_EQ(0, g_counts.total);
    EXPECT_EQ(1, g_counts.drawElements);

    // One channel changes by one step, so the diffuse colour is the single upload and the other
    // uniforms stay as sent.
    device.SetColor(10, 20, 31);
    DrawQuad(device, quad);
    EXPECT_EQ(1, g_counts.perLocation[diffuse]);
    EXPECT_EQ(1, g_counts.total);
    device.EndFrame();
}

TEST_F(RenderDeviceDrawGLTest, ANewFrameStartsWithRegularUnlessLocked)
{
    CRenderDevice_Ogl& device = MakeDevice();
    device.SetProgram("basic", "constant_color");
    StartFrame(device);
    // The program chosen before the frame is forgotten. An empty name stands for no choice yet,
    // and the first draw then falls back to regular.
    EXPECT_EQ("", device.GetProgramName());
    // A locked program survives BeginFrame, so its name is there before a draw.
    device.LockProgram("basic", "constant_color");
    StartFrame(device);
    EXPECT_EQ("constant_color", device.GetProgramName());
    device.UnlockProgram();
}

TEST_F(RenderDeviceDrawGLTest, MaterialAndTextureMatrixReachTheProgram)
{
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad quad = MakeQuad(device, -1, 1);
    StartFrame(device);
    device.SetColor(255, 128, 0);
    CMatrix3 identity;
    identity.m[0] = identity.m[4] = identity.m[8] = 1.0f;
    device.SetTextureMatrix(identity, 0);
    DrawQuad(device, quad);
    // The colour arrives in linear space: 128 / 255 gives about 0.216. Red at 1 and blue at 0 are
    // the same in both spaces.
    ExpectFloats({1.0f, SrgbToLinear(128.0f / 255.0f), 0.0f, 1.0f}, UniformFloats(device, "material.diffuse", 4));
    ExpectFloats({0, 0, 0, 1}, UniformFloats(device, "material.specular", 4));
    // GL hands the matrix back by columns: (u, v, 1) goes to (u, 1 - v, 1).
    ExpectFloats({1, 0, 0, 0, -1, 0, 0, 1, 1}, UniformFloats(device, "textureMat[0]", 9));

    // Premultiplied diffuse, specular as it is.
    device.SetColorF(0.5f, 1.0f, 0.0f, 0.5f, 0.25f);
    DrawQuad(device, quad);
    // The conversion to linear comes before the multiplication by opacity: 0.5 becomes about 0.214
    // and then 0.107. The other order would convert 0.25 and give about 0.051.
    ExpectFloats({SrgbToLinear(0.5f) * 0.5f, 0.5f, 0.0f, 0.5f}, UniformFloats(device, "material.diffuse", 4));
    ExpectFloats({0.25f}, UniformFloats(device, "material.shininess", 1));

    // An entry's colours are held red, blue, green; opacity 0.5 premultiplies the diffuse.
    CEntryTable entry;
    // In this order the triple means red 1, blue 0, green 0.5, so the shader has to receive the
    // 0.5 as its second component.
    entry.diffuse = {1.0f, 0.0f, 0.5f};
    entry.specular = {0.0f, 1.0f, 0.0f};
    entry.opacity = 0.5f;
    entry.shininess = 8.0f;
    device.SetMaterial(entry);
    DrawQuad(device, quad);
    ExpectFloats({0.5f, SrgbToLinear(0.5f) * 0.5f, 0.0f, 0.5f}, UniformFloats(device, "material.diffuse", 4));
    // The specular blue arrives as a full 1.0 although the opacity is 0.5: the specular colour is
    // not premultiplied.
    ExpectFloats({0.0f, 0.0f, 1.0f, 1.0f}, UniformFloats(device, "material.specular", 4));
    ExpectFloats({8.0f}, UniformFloats(device, "material.shininess", 1));
    device.EndFrame();
}

// --- lights ------------------------------------------------------------------------------

TEST_F(RenderDeviceDrawGLTest, LightsTakeShaderSlotsInEnableOrder)
{
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad quad = MakeQuad(device, -1, 1);
    StartFrame(device);
    // Deliberately unsorted: slots handed out by light number would hold 2, 5, 9 instead of 5, 2,
    // 9.
    const int indices[3] = {5, 2, 9};
    for (int i = 0; i < 3; ++i) {
        device.SetLightType(indices[i], 1.0f);
        device.SetLightColor(indices[i], {1.0f, 0.5f, 0.25f}, static_cast<float>(i + 1));
        device.SetLightPosition(indices[i], {0, 0, 0});
        CMatrix4 world = Identity();
        // Elements 12 to 14 hold the translation, so the light at the origin moves to x = 5, 2 or
        // 9. The world matrix has to be set before EnableLight, which takes it into the position.
        world.m[12] = static_cast<float>(indices[i]);
        device.SetWorldMatrix(world);
        device.EnableLight(indices[i]);
    }
    // The world matrix is the identity again when the quad is drawn, so the positions below show
    // that the matrix was applied while enabling and not at the draw.
    device.SetWorldMatrix(Identity());
    device.SetColor(0, 0, 0);
    DrawQuad(device, quad);
    for (int slot = 0; slot < 3; ++slot) {
        SCOPED_TRACE(slot);
        const std::string prefix = FormatIndexedName("lights_%d.", slot);
        const float k = static_cast<float>(slot + 1);
        EXPECT_EQ(1, UniformInt(device, (prefix + "Enabled").c_str()));
        EXPECT_EQ(1, UniformInt(device, (prefix + "Type").c_str()));
        ExpectFloats({static_cast<float>(indices[slot]), 0, 0, 1}, UniformFloats(device, (prefix + "Position").c_str(), 4));
        // The intensity multiplies the colour and may push it past 1: slot 1 has k = 2 and gets
        // (2, 1, 0.5). The alpha stays 1.
        ExpectFloats({k, k * 0.5f, k * 0.25f, 1}, UniformFloats(device, (prefix + "diffuse").c_str(), 4));
        ExpectFloats({0, 0, 0, 1}, UniformFloats(device, (prefix + "ambient").c_str(), 4));
        // All three components come from the intensity alone, without the light's colour, and the
        // fourth is 0, unlike the diffuse and ambient values.
        ExpectFloats({k, k, k, 0}, UniformFloats(device, (prefix + "specular").c_str(), 3 + 1));
    }
    EXPECT_EQ(0, UniformInt(device, "lights_3.Enabled"));

    // Off in reverse order: each clears its own slot.
    device.DisableLight(9);
    device.DisableLight(2);
    // Switching a light off reaches GL with the next draw, so the uniforms are read after this
    // one. Light 5 keeps slot 0.
    DrawQuad(device, quad);
    EXPECT_EQ(1, UniformInt(device, "lights_0.Enabled"));
    EXPECT_EQ(0, UniformInt(device, "lights_1.Enabled"));
    EXPECT_EQ(0, UniformInt(device, "lights_2.Enabled"));
    device.EndFrame();
}

TEST_F(RenderDeviceDrawGLTest, SpotLightsScaleTheirColoursAndPointLightsLeaveTheNormal)
{
    // The diffuse scale is 0.2 for a factor of 0.1, twice the factor, but 0.5 and not 0.6 for 0.3,
    // so the doubling has an upper limit. A factor of 0 turns the light black.
    const struct {
        float spotFactor;
        float scale;
    } cases[] = {{0.1f, 0.2f}, {0.3f, 0.5f}, {0.0f, 0.0f}};
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad quad = MakeQuad(device, -1, 1);
    // A quarter turn about Z: (0, 0, 1) stays, (1, 0, 0) goes to (0, 1, 0).
    CMatrix4 turn;
    turn.m[1] = 1;
    turn.m[4] = -1;
    turn.m[10] = 1;
    turn.m[15] = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spotFactor);
        StartFrame(device);
        device.SetLightType(1, 2.0f);
        device.SetLightColor(1, {1.0f, 1.0f, 0.5f}, 2.0f);
        device.SetSpotFactor(1, c.spotFactor);
        // Traced through the turn, (2, 0, 0) becomes (0, 2, 0), and its negation (0, -2, 0) is
        // what the shader gets. The length of 2 would show a normalisation.
        device.SetLightDirection(1, {2, 0, 0});
        device.SetWorldMatrix(turn);
        device.EnableLight(1);
        device.SetWorldMatrix(Identity());
        DrawQuad(device, quad);
        EXPECT_EQ(2, UniformInt(device, "lights_0.Type"));
        // For the factor 0.1 the colour (1, 1, 0.5) at intensity 2 gives (0.4, 0.4, 0.2); the
        // alpha is not scaled.
        ExpectFloats({2 * c.scale, 2 * c.scale, c.scale, 1}, UniformFloats(device, "lights_0.diffuse", 4));
        ExpectFloats({2 * c.scale, 2 * c.scale, 2 * c.scale}, UniformFloats(device, "lights_0.specular", 3));
        // Negated and not normalised.
        ExpectFloats({0, -2, 0}, UniformFloats(device, "lights_0.Normal", 3));
        // Frees slot 0. A light left on would keep it, and light 4 below would land in another
        // slot.
        device.DisableLight(1);
        device.EndFrame();
    }

    // A point light in the same slot sends no normal: the previous one stays.
    StartFrame(device);
    device.SetLightType(4, 1.0f);
    // If this direction were sent, the normal would read (0, 0, -7) and could not be mistaken for
    // the old value.
    device.SetLightDirection(4, {0, 0, 7});
    device.EnableLight(4);
    DrawQuad(device, quad);
    EXPECT_EQ(1, UniformInt(device, "lights_0.Type"));
    ExpectFloats({0, -2, 0}, UniformFloats(device, "lights_0.Normal", 3));
    device.EndFrame();
}

TEST_F(RenderDeviceDrawGLTest, ALightLitsTheSurfaceFacingIt)
{
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad quad = MakeQuad(device, -1, 1);
    StartFrame(device);
    // Replaces the white ambient light of StartFrame, which would already show the white quad at
    // full brightness without a light.
    device.SetGlobalAmbient({0, 0, 0});
    device.SetColor(255, 255, 255);
    DrawQuad(device, quad);
    // The dark reading first makes sure that the brightness measured later comes from the light.
    EXPECT_EQ(0, Pixel(device, kSize / 2)[1]);
    // A directional light along -Z: "Normal" is +Z, the quad's normal.
    device.SetLightType(0, 0.0f);
    device.SetLightColor(0, {1, 1, 1}, 1.0f);
    device.SetLightDirection(0, {0, 0, -1});
    device.EnableLight(0);
    DrawQuad(device, quad);
    EXPECT_GE(Pixel(device, kSize / 2)[1], 250);
    device.DisableLight(0);
    device.EndFrame();
}

// --- failing programs --------------------------------------------------------------------

void WriteFile(const std::string& path, const char* text)
{
    FILE* f = std::fopen(path.c_str(), "w");
    // On failure this leaves the helper before the null file is used; the calling test is not
    // stopped.
    ASSERT_NE(nullptr, f);
    std::fputs(text, f);
    std::fclose(f);
}

// Sources that compile but do not link: the entry function is declared and never defined,
// so each program's log names its function.
void WriteBrokenPair(const std::string& base)
{
    // The vertex stage declares both functions without a body. The bodies in the fragment stage do
    // not help, because GLSL resolves functions within one stage.
    WriteFile(base + ".v.glsl", "#version 140\nin vec3 inPosition;\nvoid regular();\nvoid other();\n"
                                "void main()\n{\n    gl_Position = vec4(inPosition, 1.0);\n    functionToCall();\n}\n");
    WriteFile(base + ".f.glsl", "#version 140\nout vec4 c;\nvoid regular() {}\nvoid other() {}\n"
                                "void main()\n{\n    c = vec4(1.0);\n    functionToCall();\n}\n");
}

std::wstring Wide(const std::string& text)
{
    std::wstring wide;
    Utf8ToWide(wide, text);
    return wide;
}

TEST_F(RenderDeviceDrawGLTest, EachDistinctLinkLogIsShownOnceAndItsDrawsAreSkipped)
{
    TempDir dir;
    WriteBrokenPair(dir.File("a"));
    // Holds the same text as the first pair under another path, so the logs can be told apart by
    // path but not by content.
    WriteBrokenPair(dir.File("b"));
    std::vector<std::wstring> shown;
    SetShaderErrorReporter([&](const std::wstring& message) { shown.push_back(message); });
    InstallCountingTable();
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad quad = MakeQuad(device, -1, 1);

    device.SetShaderPath(Wide(dir.File("a")));
    // Blue is the clear colour and red the draw colour, so a quad that got through would show in
    // both checked channels.
    StartFrame(device, 0xFF0000);
    device.SetColor(255, 0, 0);
    g_counts = Counts{};
    DrawQuad(device, quad);
    // The second draw with the same failed program must neither draw nor report again.
    DrawQuad(device, quad);
    EXPECT_EQ(0, g_counts.drawElements);
    EXPECT_EQ(0, g_counts.useProgram);
    EXPECT_EQ(0, g_counts.total);
    const cv::Vec4b p = Pixel(device, kSize / 2);
    EXPECT_EQ(255, p[0]);
    EXPECT_EQ(0, p[2]);
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(0u, shown[0].find(L"OpenGL shader error:\n"));
    EXPECT_GT(shown[0].size(), std::wstring(L"OpenGL shader error:\n").size());

    // Another program of the pair fails with another log.
    device.SetProgram("basic", "other");
    DrawQuad(device, quad);
    ASSERT_EQ(2u, shown.size());
    EXPECT_NE(shown[0], shown[1]);

    // The same sources under another path: the programs are built again, their logs are
    // the ones already shown.
    device.SetShaderPath(Wide(dir.File("b")));
    // The program chosen last, other, is still selected here. Together with regular below, both
    // failures are repeated from the new path, so reports must be held back by their text.
    DrawQuad(device, quad);
    device.SetProgram("basic", "regular");
    DrawQuad(device, quad);
    EXPECT_EQ(2u, shown.size());
    EXPECT_EQ(0, g_counts.drawElements);

    // Good sources again: drawing resumes.
    device.SetShaderPath(WideShaderBase());
    DrawQuad(device, quad);
    // The counter was last reset before the first failing draw, so this one call is the sum over
    // the whole test.
    EXPECT_EQ(1, g_counts.drawElements);
    EXPECT_EQ(255, Pixel(device, kSize / 2)[2]);
    device.EndFrame();
}

TEST_F(RenderDeviceDrawGLTest, MissingSourcesFailAndWithoutAReporterTheLogIsWritten)
{
    TempDir dir;
    CRenderDevice_Ogl& device = MakeDevice();
    const Quad quad = MakeQuad(device, -1, 1);
    // This vertex stage is complete; its fragment file is never written. The second pair has both
    // files, with a syntax error in the fragment stage.
    WriteFile(dir.File("nofrag.v.glsl"), "#version 140\nin vec3 inPosition;\nvoid regular() {}\n"
                                         "void main()\n{\n    gl_Position = vec4(inPosition, 1.0);\n    functionToCall();\n}\n");
    WriteFile(dir.File("badfrag.v.glsl"), "#version 140\nin vec3 inPosition;\nvoid regular() {}\n"
                                          "void main()\n{\n    gl_Position = vec4(inPosition, 1.0);\n    functionToCall();\n}\n");
    WriteFile(dir.File("badfrag.f.glsl"), "#version 140\nout vec4 c;\nvoid main() { c = vec4(1.0) + ; }\n");
    struct Row {
        const char* base;
        std::string expected; // in the one report of the row
    } rows[] = {
        // The driver may link the lone stage without a word: the report names the missing file.
        {"nofrag", "cannot read the shader file " + dir.File("nofrag.f.glsl") + ": No such file or directory"},
        {"badfrag", "error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.base);
        // A new capture for each row keeps the report of one row out of the count of the next.
        LogCapture capture;
        // Building the programs of the same path again finds its report already shown.
        for (int pass = 0; pass < 2; ++pass) {
            // Sets the path again in both passes, so the second one has to recognise the report as
            // already shown.
            device.SetShaderPath(Wide(dir.File(row.base)));
            StartFrame(device, 0xFF0000);
            device.SetColor(255, 0, 0);
            DrawQuad(device, quad);
            EXPECT_EQ(0, Pixel(device, kSize / 2)[2]);
            device.EndFrame();
        }
        // Other lines may be logged too, so the reports are picked out by their prefix.
        std::vector<std::string> errors;
        for (const qz::LogLine& line : capture.Lines())
            if (line.message.rfind("OpenGL shader error:\n", 0) == 0) {
                errors.push_back(line.message);
                EXPECT_EQ(3, line.level);
            }
        ASSERT_EQ(1u, errors.size());
        EXPECT_NE(std::string::npos, errors[0].find(row.expected)) << errors[0];
    }
}

// --- buffers -----------------------------------------------------------------------------

TEST_F(RenderDeviceDrawGLTest, SizesBeyondThirtyTwoBitsAreRefused)
{
    InstallCountingTable();
    CRenderDevice_Ogl& device = MakeDevice();
    g_counts = Counts{};
    // Each of these wraps to a small size in a 32-bit product.
    EXPECT_EQ(0, device.CreateVertexBuffer(nullptr, 0x20000000, 8, 0));
    EXPECT_EQ(0, device.CreateMeshVertexBuffer(nullptr, 0x08000000, 2, 0));
    // One vertex with 0x20000000 UV pairs needs 24 + 2^32 bytes, which a 32-bit product would cut
    // down to 24.
    EXPECT_EQ(0, device.CreateMeshVertexBuffer(nullptr, 1, 0x20000000, 0));
    EXPECT_EQ(0, device.CreateIndexBuffer32(nullptr, 0x40000000, 0));
    // A negative count is refused as well; converted to an unsigned size it would become huge.
    EXPECT_EQ(0, device.CreateVertexBuffer(nullptr, -1, 8, 0));
    // The refusals come before a buffer name is generated, so nothing is left to delete.
    EXPECT_EQ(0, g_counts.genBuffers);
    // A null pointer is accepted for a size that fits, so the zeros above are due to the sizes and
    // not to the missing data.
    const int fits = device.CreateVertexBuffer(nullptr, 16, 28, static_cast<int>(kGlDynamicDraw));
    EXPECT_NE(0, fits);
    device.DeleteVertexBuffer(fits);
}

TEST_F(RenderDeviceDrawGLTest, BufferCallsSwitchToTheDeviceContextAndBack)
{
    CRenderDevice_Ogl& device = MakeDevice();
    CRenderDevice_Ogl& other = MakeDevice();
    // Makes the second context current, so the buffer calls on the first device have to switch
    // contexts and restore this one, both for creation and for deletion.
    ASSERT_TRUE(other.MakeCurrent());
    const std::uint16_t indices[3] = {0, 1, 2};
    const int name = device.CreateIndexBuffer16(indices, 3, 0);
    EXPECT_NE(0, name);
    EXPECT_EQ(other.GetContext(), qz::gl::GetCurrentContext());
    device.DeleteIndexBuffer(name);
    EXPECT_EQ(other.GetContext(), qz::gl::GetCurrentContext());
}

} // namespace
