// Owners of GL names on real devices: moving hands a name over, a late release after the
// device is gone does nothing, the device frees its own names when released, and the overlay's
// shader failures are reported as the device's are.
#include "GlName.h"

#include "GlTestFixture.h"

#include "GlContext.h"
#include "GlFunctionTable.h"
#include "LiveGlNames.h"
#include "RenderDevice_Ogl.h"

#include "QzGL.h"
#include "QzUnicode.h"
#include "QzWin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 16;
constexpr unsigned int kGlNoError = 0;

// Devices here are the tests' own: when each goes away is what is tested.
class GlNameGLTest : public GlTestFixture {
protected:
    void SetUp() override
    {
        GlTestFixture::SetUp();
        // The base fixture may have skipped, and its skip does not end this function by itself.
        if (IsSkipped())
            return;
        m_window = MakeWindow(kSize, kSize);
        ASSERT_NE(nullptr, m_window);
    }

    void TearDown() override
    {
        // The reporter set by a test can hold a reference to that test's local vector, which is
        // gone by now, so it is cleared before the base fixture tears down.
        SetShaderErrorReporter({});
        GlTestFixture::TearDown();
    }

    std::unique_ptr<CRenderDevice_Ogl> MakeDevice()
    {
        auto device = std::make_unique<CRenderDevice_Ogl>();
        // EXPECT is used because ASSERT can only return from a void function; the device is handed
        // back even when attaching failed.
        EXPECT_TRUE(AttachDevice(*device, m_window, kSize, kSize));
        return device;
    }

    unsigned int MakeBuffer(CRenderDevice& device)
    {
        const float data[3] = {1.0f, 2.0f, 3.0f};
        const int name = device.CreateVertexBuffer(data, 1, sizeof(data), 0);
        // The name comes back signed. It must be above 0 for the cast below to keep its value; -1
        // would become 4294967295.
        EXPECT_GT(name, 0);
        return static_cast<unsigned int>(name);
    }

    HWND m_window = nullptr;
    LiveGlNames m_names;
};

TEST_F(GlNameGLTest, MovingHandsTheNameOverAndTheMovedFromFreesNothing)
{
    auto device = MakeDevice();
    const unsigned int a = MakeBuffer(*device);
    const unsigned int b = MakeBuffer(*device);

    GlName first = OwnVertexBuffer(device.get(), static_cast<int>(a));
    GlName second(std::move(first));
    // After the move only the second owner holds the name, so the Reset on the first must leave
    // buffer a live.
    EXPECT_FALSE(first);
    EXPECT_EQ(a, second.Get());
    EXPECT_TRUE(second.IsOwnedBy(device.get()));
    first.Reset();
    EXPECT_TRUE(m_names.IsLive(LiveGlNames::kBuffer, a));

    // Assigning frees what the target held and takes the source's name.
    GlName third = OwnVertexBuffer(device.get(), static_cast<int>(b));
    // The target held b and the source a: b is freed at once, a lives on under its new owner.
    third = std::move(second);
    EXPECT_FALSE(m_names.IsLive(LiveGlNames::kBuffer, b));
    EXPECT_TRUE(m_names.IsLive(LiveGlNames::kBuffer, a));
    EXPECT_FALSE(second);
    EXPECT_EQ(a, third.Get());

    {
        // Nothing calls Reset on this owner, so the end of the block shows that the destructor
        // alone frees the name.
        const GlName last(std::move(third));
    }
    EXPECT_FALSE(m_names.IsLive(LiveGlNames::kBuffer, a));
    EXPECT_EQ(kGlNoError, device->GetFunctionTable()->GetError());
}

TEST_F(GlNameGLTest, AReleaseAfterTheDeviceIsGoneDoesNothing)
{
    auto device = MakeDevice();
    std::vector<GlName> owners;
    owners.push_back(OwnVertexBuffer(device.get(), static_cast<int>(MakeBuffer(*device))));
    // A GL buffer name is not tied to one use, so the same helper can supply the name for an index
    // buffer owner.
    owners.push_back(OwnIndexBuffer(device.get(), static_cast<int>(MakeBuffer(*device))));
    owners.push_back(device->Own<GlObjectKind::Buffer>(MakeBuffer(*device)));
    // Dangles once the device is reset; it is kept just as the address to ask the owners about.
    CRenderDevice* gone = device.get();
    device.reset();

    // Counted after the device is destroyed, so that frees made during its destruction do not hide
    // a later one by the owners.
    const int freeCalls = m_names.FreeCalls();
    for (GlName& owner : owners) {
        EXPECT_FALSE(owner.IsOwnedBy(gone));
        owner.Reset();
        EXPECT_FALSE(owner);
    }
    // Runs the owners' destructors as well, which must add no free call after the Resets.
    owners.clear();
    EXPECT_EQ(freeCalls, m_names.FreeCalls());

    // The old device took its function table along, so a new device is made, and made current, to
    // read the GL error.
    auto next = MakeDevice();
    ASSERT_TRUE(next->MakeCurrent());
    EXPECT_EQ(kGlNoError, next->GetFunctionTable()->GetError());
}

TEST_F(GlNameGLTest, AReleasedDeviceFreesNothingLater)
{
    auto device = MakeDevice();
    GlName owner = OwnVertexBuffer(device.get(), static_cast<int>(MakeBuffer(*device)));
    // Unlike the test above, the device object still exists here; only its GL side has been
    // released before the owner lets go.
    device->Release();
    const int freeCalls = m_names.FreeCalls();
    owner.Reset();
    EXPECT_EQ(freeCalls, m_names.FreeCalls());
}

TEST_F(GlNameGLTest, TheDeviceFreesItsOwnNamesWhenReleased)
{
    auto device = MakeDevice();
    device->SetShaderPath(utf2Wide(QZ_SHADER_BASE));
    ASSERT_TRUE(device->CreateOffscreenTarget(true, kSize, kSize));
    const CVect3D points[3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    // The drawing gives the device names to free. Each kind listed below must have at least one
    // live, or the count of zero after Release would prove nothing.
    device->BeginFrame();
    device->DrawLines(points, nullptr, 3, false, 4.0f);
    device->DrawLineColored(points[0], points[1], {1, 1, 1, 1});
    device->EndFrame();
    for (LiveGlNames::Kind kind : {LiveGlNames::kBuffer, LiveGlNames::kVertexArray, LiveGlNames::kTexture,
                                   LiveGlNames::kFramebuffer, LiveGlNames::kRenderbuffer, LiveGlNames::kProgram})
        EXPECT_NE(0u, m_names.LiveCount(kind)) << kind;
    EXPECT_EQ(kGlNoError, device->GetFunctionTable()->GetError());

    device->Release();
    // Without a kind the count is taken over the names as a whole, so one left behind fails the
    // test.
    EXPECT_EQ(0u, m_names.LiveCount());
}

// Holds the native entry for BrokenOverlaySource, which is a plain function and cannot capture it.
// The factory fills it before it hands out the table that calls through it.
void (*g_shaderSource)(GlFunctionTable::Uint, GlFunctionTable::Sizei, const GlFunctionTable::Char* const*,
                       const GlFunctionTable::Int*) = nullptr;

// Breaks the overlay's fragment stage, which alone declares the glyph atlas.
void BrokenOverlaySource(GlFunctionTable::Uint shader, GlFunctionTable::Sizei count,
                         const GlFunctionTable::Char* const* text, const GlFunctionTable::Int* length)
{
    // Only a source given as one string with this declaration is swapped; the others go to the
    // driver untouched, so the device's own shaders still build.
    if (count == 1 && std::strstr(text[0], "uniform sampler2D atlas;")) {
        const GlFunctionTable::Char* broken = "#version 140\nvoid main() { undeclared = 1.0; }\n";
        // With null lengths GL reads each string up to its terminating zero.
        g_shaderSource(shader, 1, &broken, nullptr);
        return;
    }
    g_shaderSource(shader, count, text, length);
}

TEST_F(GlNameGLTest, OverlayShaderFailuresAreReportedOnceAsTheDevicesAre)
{
    SetGlFunctionTableFactory([]() -> std::shared_ptr<const GlFunctionTable> {
        auto native = LoadNativeGlFunctionTable();
        if (!native)
            return nullptr;
        // The native table is const, so one entry is changed in a copy and the rest keep pointing
        // at the driver.
        auto table = std::make_shared<GlFunctionTable>(*native);
        g_shaderSource = native->ShaderSource;
        table->ShaderSource = BrokenOverlaySource;
        return table;
    });
    std::vector<std::wstring> reports;
    // The vector is captured by reference and declared before the device, so it outlives reports
    // made while the device is destroyed.
    SetShaderErrorReporter([&reports](const std::wstring& message) { reports.push_back(message); });

    auto device = MakeDevice();
    EXPECT_EQ(nullptr, device->GetOverlayCanvas());
    // Another try at the overlay meets the same log, which was shown already.
    device->SetSize(kSize, kSize, m_window);
    // Put back before the first ASSERT, which could return early and leave the broken table to
    // later tests.
    SetGlFunctionTableFactory({});

    // Two tries with the same log must give one report.
    ASSERT_EQ(1u, reports.size());
    const std::wstring prefix = L"OpenGL shader error:\n";
    EXPECT_EQ(prefix, reports[0].substr(0, prefix.size()));
    // The replaced source assigns to a name it never declares, so the compiler's log should
    // mention it.
    EXPECT_NE(std::wstring::npos, reports[0].find(L"undeclared"));
}

} // namespace
