// Meshes drawn through a universe's real device: a section in its material colour, a textured
// section, and a tinted copy of a texture made and uploaded on the way.
#include "GeomMash.h"
#include "PolySection.h"

#include "EntryTable.h"
#include "GenTextureManager.h"
#include "MImage.h"
#include "MUniverse.h"
#include "MatTable.h"
#include "RenderState.h"

#include "ColorKernels.h"
#include "ColorTables.h"
#include "OglTextureInfo.h"
#include "RenderDevice_Ogl.h"

#include "GlTestFixture.h"

#include "AppFolders.h"

#include "QzGL.h"
#include "QzUnicode.h"
#include "QzWin.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

// Pixels are sampled at kSize / 4 = 8 and 3 * kSize / 4 = 24, well inside the two halves of the
// window and clear of the seam at 16.
constexpr int kSize = 32;

// Writes the diagonal and relies on a default CMatrix4 holding zeros elsewhere. Used for view,
// world and projection alike, it makes mesh coordinates clip coordinates, so x from -1 to 1 spans
// the window.
CMatrix4 Identity()
{
    CMatrix4 m;
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// A quad over x in [x0, x1] and all of y, facing +z, with uv running 0..1 across it.
CPolySection* MakeQuad(float x0, float x1)
{
    // A raw pointer, because the tests push it into the mesh's sections, and the mesh then owns
    // it.
    auto* section = new CPolySection();
    EXPECT_TRUE(section->Allocate(4, 2));
    const float corners[4][4] = {{x0, -1, 0, 0}, {x1, -1, 1, 0}, {x1, 1, 1, 1}, {x0, 1, 0, 1}};
    for (int i = 0; i < 4; ++i)
        section->EditGeo().vertices[static_cast<std::size_t>(i)] = {
            {corners[i][0], corners[i][1], 0.0f}, {0.0f, 0.0f, 1.0f}, {corners[i][2], corners[i][3]}};
    // Both triangles run counter-clockwise seen from +z, the side on which DrawFrame puts the eye.
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    for (std::size_t i = 0; i < 6; ++i)
        section->SetIndex(i, indices[i]);
    section->vertexCount = 4;
    section->triangleCount = 2;
    section->opaque = 1;
    section->GetMaterialSlot(0);
    // Must follow the vertices, indices and counts, since the view test reads the normals and
    // bounds computed here.
    section->UpdateFaceNormalsAndBounds();
    return section;
}

// Left half one colour, right half another (blue, green, red, alpha).
MImage Halves(const cv::Vec4b& left, const cv::Vec4b& right)
{
    MImage image;
    EXPECT_TRUE(image.Create(4, 4));
    cv::Mat m = image.GetMat();
    // Columns 0 and 1 are left, 2 and 3 right. Pixel 8 of 32 samples at 8.5 / 32 * 4 = 1.06
    // texels, between the centres 0.5 and 1.5, so even linear filtering mixes two equal texels.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            m.at<cv::Vec4b>(y, x) = x < 2 ? left : right;
    return image;
}

// Compares blue, green and red on the middle row and ignores alpha. A failed ASSERT leaves this
// helper, not the calling test.
void ExpectPixel(const cv::Mat& frame, int x, const cv::Vec4b& expected, int tolerance = 2)
{
    ASSERT_FALSE(frame.empty());
    const cv::Vec4b p = frame.at<cv::Vec4b>(kSize / 2, x);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(expected[c], p[c], tolerance) << "x " << x << " channel " << c;
}

// The universe owns the device and m_device merely points at it, so that pointer is good until
// m_universe is reset.
class MeshDrawGLTest : public GlTestFixture {
protected:
    static void SetUpTestSuite()
    {
        InitColorTables();
        SetResourcesFolder(utf2Wide(QZ_TEST_RESOURCES_DIR));
        InitImageLibrary();
    }

    void SetUp() override
    {
        GlTestFixture::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be asked for
        // here. TearDown still runs afterwards and finds null pointers, which reset accepts.
        if (IsSkipped())
            return;
        m_window = MakeWindow(kSize, kSize);
        ASSERT_NE(nullptr, m_window);
        auto device = std::make_unique<CRenderDevice_Ogl>();
        ASSERT_TRUE(AttachDevice(*device, m_window, kSize, kSize));
        // Taken before the move below empties the unique_ptr.
        m_device = device.get();
        m_universe = std::make_unique<CMUniverse>();
        m_universe->AdoptDevice(std::move(device));
        m_universe->LoadBasicShader();
        m_table = std::make_shared<CMatTable>();
        m_table->AddEntry();
        m_mesh = std::make_shared<CGeomMash>(m_universe.get());
        m_mesh->SetMaterialTable(m_table);
    }

    void TearDown() override
    {
        // The sections give their buffers back to the device, so they go first.
        m_mesh.reset();
        m_universe.reset();
        GlTestFixture::TearDown();
    }

    CEntryTable& Entry() { return *m_table->EditEntry(0); }

    cv::Mat DrawFrame()
    {
        m_device->BeginFrame();
        m_device->SetViewMatrix(Identity());
        m_device->SetWorldMatrix(Identity());
        m_device->SetProjectionMatrix(Identity());
        m_device->RestoreAmbient(true);
        m_device->Clear(false, 0);
        // The eye stands on the side the quads face. From behind, the view test would drop them as
        // facing away.
        m_device->SetCameraPosition({0.0f, 0.0f, 5.0f});
        CRenderState state;
        state.device = m_device;
        state.universe = m_universe.get();
        // A point is inside where ax + by + cz + d is not negative. These six bound the cube from
        // -1 to 1, the same volume the identity projection shows.
        const float planes[6][4] = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1},
                                    {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}};
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 4; ++j)
                state.planes[i][j] = planes[i][j];
        m_mesh->Draw(state);
        // The clone owns its pixels, so the returned frame does not depend on the device after
        // EndFrame or on the next frame.
        cv::Mat frame = m_device->ReadPixels().clone();
        m_device->EndFrame();
        return frame;
    }

    std::shared_ptr<CGenTextureInfo> MakeTexture(const MImage& image)
    {
        std::shared_ptr<CGenTextureInfo> texture =
            m_device->CreateTexture(m_universe->GetTextureManager(), m_universe.get());
        texture->SetFileName(L"cloth.png");
        texture->SetImage(image);
        return texture;
    }

    HWND m_window = nullptr;
    CRenderDevice_Ogl* m_device = nullptr;
    std::unique_ptr<CMUniverse> m_universe;
    std::shared_ptr<CMatTable> m_table;
    std::shared_ptr<CGeomMash> m_mesh;
};

TEST_F(MeshDrawGLTest, AColourMaterialFillsItsSection)
{
    // Red 1, green 0.5, blue 0.25, held red, blue, green.
    Entry().diffuse = {1.0f, 0.25f, 0.5f};
    m_mesh->sections.push_back(MakeQuad(-1.0f, 0.0f));
    const cv::Mat frame = DrawFrame();
    // The material's blue 0.25 gives 64 and its green 0.5 gives 128, in the pixel's order blue,
    // green, red. The other half is not covered and keeps the clear colour.
    ExpectPixel(frame, kSize / 4, {64, 128, 255, 255});
    ExpectPixel(frame, 3 * kSize / 4, {0, 0, 0, 255});
    EXPECT_NE(0u, m_mesh->sections[0]->VertexBuffer().Get());
    EXPECT_NE(0u, m_mesh->sections[0]->IndexBuffer().Get());
    // A second frame redraws from the same buffers.
    const unsigned int vertexBuffer = m_mesh->sections[0]->VertexBuffer().Get();
    ExpectPixel(DrawFrame(), kSize / 4, {64, 128, 255, 255});
    EXPECT_EQ(vertexBuffer, m_mesh->sections[0]->VertexBuffer().Get());
}

TEST_F(MeshDrawGLTest, ATexturedSectionShowsItsTexture)
{
    const cv::Vec4b left{200, 40, 20, 255};
    const cv::Vec4b right{30, 220, 90, 255};
    CPolySection* section = MakeQuad(-1.0f, 1.0f);
    m_mesh->sections.push_back(section);
    section->GetMaterialSlot(0).textures[0].texture = MakeTexture(Halves(left, right));
    const cv::Mat frame = DrawFrame();
    ExpectPixel(frame, kSize / 4, left);
    ExpectPixel(frame, 3 * kSize / 4, right);
}

TEST_F(MeshDrawGLTest, ATintedTextureIsMadeFromTheGlTextureAndDrawn)
{
    const cv::Vec4b left{100, 128, 160, 255};
    const cv::Vec4b right{40, 200, 70, 255};
    // Mode 2 asks for a tinted copy of the texture, which the section keeps as its
    // processedTexture.
    Entry().mode = 2;
    Entry().diffuse = {0.9f, 0.3f, 0.6f};
    CPolySection* section = MakeQuad(-1.0f, 1.0f);
    m_mesh->sections.push_back(section);
    const MImage source = Halves(left, right);
    // The texture gets its own copy of the pixels, so source stays as it was for the expected
    // values below.
    const std::shared_ptr<CGenTextureInfo> texture = MakeTexture(source.CloneRGBA8());
    ASSERT_NE(0u, texture->GetTextureId()) << "the source is a GL texture before the tint reads it back";
    section->GetMaterialSlot(0).textures[0].texture = texture;
    const cv::Mat frame = DrawFrame();
    ASSERT_TRUE(section->Rare().processedTexture);
    EXPECT_NE(texture, section->Rare().processedTexture);

    // The same tint done on the processor gives the expected colours. Row 0 is enough because the
    // rows are equal, and columns 0 and 3 stand for the two halves.
    cv::Mat tinted = source.GetMat().clone();
    TintImage(tinted, static_cast<uint32_t>(PackColor(Entry().diffuse)));
    ExpectPixel(frame, kSize / 4, tinted.at<cv::Vec4b>(0, 0), 3);
    ExpectPixel(frame, 3 * kSize / 4, tinted.at<cv::Vec4b>(0, 3), 3);
    // The tint changed the colours, so the pixels cannot have come from the source.
    EXPECT_GT(cv::norm(tinted, source.GetMat(), cv::NORM_INF), 20.0);
}

} // namespace
