// A section's GPU buffers on a real device: freed with the section, forgotten once their device
// is gone, and made again for a device that took the old one's place.
#include "PolySection.h"

#include "GlTestFixture.h"

#include "GlContext.h"
#include "GlFunctionTable.h"
#include "LiveGlNames.h"
#include "RenderDevice_Ogl.h"

#include "QzGL.h"
#include "QzUnicode.h"
#include "QzWin.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int kSize = 16;
constexpr unsigned int kGlNoError = 0;

// One triangle with vertex colours, so that all four buffers can be made.
std::unique_ptr<CPolySection> MakeTriangle()
{
    auto section = std::make_unique<CPolySection>();
    EXPECT_TRUE(section->Allocate(3, 1));
    const float corners[3][2] = {{-1, -1}, {1, -1}, {0, 1}};
    for (int i = 0; i < 3; ++i) {
        section->EditGeo().vertices[static_cast<std::size_t>(i)] = {
            {corners[i][0], corners[i][1], 0.0f}, {0.0f, 0.0f, 1.0f}, {corners[i][0], corners[i][1]}};
        section->SetIndex(static_cast<std::size_t>(i), static_cast<uint32_t>(i));
    }
    section->vertexCount = 3;
    section->triangleCount = 1;
    section->flags |= CPolySection::kVertexColors;
    section->EditRare().vertexColors.assign(3, CVect4D{1.0f, 0.0f, 0.0f, 1.0f});
    section->GetMaterialSlot(0);
    section->UpdateFaceNormalsAndBounds();
    return section;
}

std::vector<unsigned int> BufferNames(const CPolySection& section)
{
    return {section.VertexBuffer().Get(), section.IndexBuffer().Get(), section.TangentBuffer().Get(),
            section.ColorBuffer().Get()};
}

// Devices here are the tests' own: when each goes away is what is tested.
class PolySectionBuffersGLTest : public GlTestFixture {
protected:
    void SetUp() override
    {
        GlTestFixture::SetUp();
        if (IsSkipped())
            return;
        m_window = MakeWindow(kSize, kSize);
        ASSERT_NE(nullptr, m_window);
    }

    std::unique_ptr<CRenderDevice_Ogl> MakeDevice()
    {
        auto device = std::make_unique<CRenderDevice_Ogl>();
        EXPECT_TRUE(AttachDevice(*device, m_window, kSize, kSize));
        device->SetShaderPath(utf2Wide(QZ_TEST_RESOURCES_DIR "Shaders/basic"));
        return device;
    }

    // The section's four buffers, made on device.
    void Upload(CPolySection& section, CRenderDevice_Ogl& device)
    {
        section.UploadBuffers(&device, true);
        section.BuildTangentBuffer(&device);
        for (unsigned int name : BufferNames(section)) {
            ASSERT_NE(0u, name);
            EXPECT_TRUE(m_names.IsLive(LiveGlNames::kBuffer, name)) << name;
        }
    }

    HWND m_window = nullptr;
    LiveGlNames m_names;
};

TEST_F(PolySectionBuffersGLTest, BuffersAreFreedWithTheSection)
{
    auto device = MakeDevice();
    auto section = MakeTriangle();
    Upload(*section, *device);
    const std::vector<unsigned int> names = BufferNames(*section);

    // Made current elsewhere, so that the release has to switch to the device's context.
    qz::gl::MakeCurrent(nullptr, nullptr);
    section.reset();
    for (unsigned int name : names)
        EXPECT_FALSE(m_names.IsLive(LiveGlNames::kBuffer, name)) << name;
    ASSERT_TRUE(device->MakeCurrent());
    EXPECT_EQ(kGlNoError, device->GetFunctionTable()->GetError());
}

TEST_F(PolySectionBuffersGLTest, ASectionOutlivingItsDeviceFreesNothing)
{
    auto device = MakeDevice();
    auto section = MakeTriangle();
    Upload(*section, *device);
    device.reset();

    const int freeCalls = m_names.FreeCalls();
    section->ReleaseBuffers();
    for (unsigned int name : BufferNames(*section))
        EXPECT_EQ(0u, name);
    section.reset();
    EXPECT_EQ(freeCalls, m_names.FreeCalls());

    auto next = MakeDevice();
    ASSERT_TRUE(next->MakeCurrent());
    EXPECT_EQ(kGlNoError, next->GetFunctionTable()->GetError());
}

TEST_F(PolySectionBuffersGLTest, ADeviceInTheOldOnesPlaceGetsBuffersOfItsOwn)
{
    auto device = MakeDevice();
    auto section = MakeTriangle();
    section->Draw(device.get(), 0);
    ASSERT_TRUE(section->VertexBuffer().IsOwnedBy(device.get()));
    device.reset();

    // Often at the same address as the one just destroyed.
    auto next = MakeDevice();
    next->BeginFrame();
    section->Draw(next.get(), 0);
    next->EndFrame();
    EXPECT_TRUE(section->VertexBuffer().IsOwnedBy(next.get()));
    EXPECT_TRUE(section->IndexBuffer().IsOwnedBy(next.get()));
    EXPECT_TRUE(section->ColorBuffer().IsOwnedBy(next.get()));
    EXPECT_EQ(kGlNoError, next->GetFunctionTable()->GetError());
    section.reset();
    EXPECT_EQ(kGlNoError, next->GetFunctionTable()->GetError());
}

} // namespace
