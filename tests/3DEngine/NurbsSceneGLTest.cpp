// A generated environment holding a NURBS patch, opened and drawn on a real device: the
// patch covers the part of the view it projects to, in its material's colour, the same as a
// mesh quad of that material beside it.
#include "MvrFixtures.h"
#include "CapturingDevice.h"
#include "NrbFixtures.h"

#include "GeomMash.h"
#include "MNurbsGeometry.h"
#include "MashManager.h"
#include "MatTable.h"
#include "NurbsGeom.h"
#include "PolySection.h"

#include "ArchiveStreams.h"
#include "GlContext.h"
#include "MemFileSZ.h"
#include "OverlayCanvas.h"
#include "RenderDevice_Ogl.h"
#include "TextFormat.h"

#include "QzUnicode.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>

namespace {

constexpr int kViewWidth = 240;
constexpr int kViewHeight = 120;

RecordBytes::Bytes StreamBytes(const CMemFileSZ& stream)
{
    return RecordBytes::Bytes(stream.GetData(), stream.GetData() + stream.GetSize());
}

// A quad over x in [x0, x1], y in [y0, y1] at z = 0, facing the camera at -z.
CPolySection* MakeQuad(float x0, float x1, float y0, float y1)
{
    auto* section = new CPolySection();
    EXPECT_TRUE(section->Allocate(4, 2));
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (int i = 0; i < 4; ++i)
        section->EditGeo().vertices[static_cast<std::size_t>(i)] = {
            {corners[i][0], corners[i][1], 0.0f}, {0.0f, 0.0f, -1.0f}, {0, 0}};
    const uint32_t indices[6] = {0, 2, 1, 0, 3, 2};
    for (std::size_t i = 0; i < 6; ++i)
        section->SetIndex(i, indices[i]);
    section->vertexCount = 4;
    section->triangleCount = 2;
    section->flags |= CPolySection::kTwoSided;
    section->GetMaterialSlot(0);
    return section;
}

class NurbsSceneGLTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!GetSharedGLContext())
            GTEST_SKIP() << "needs a display with OpenGL";
        if (ResourcesFolder().empty())
            SetResourcesFolder(utf2Wide(QZ_TEST_RESOURCES_DIR));
        ASSERT_TRUE(m_host.Make(kViewWidth + 40, kViewHeight + 40));
    }
    void TearDown() override { m_universe.reset(); }

    // The environment: a NURBS patch over x in [-50, -10] and a mesh quad over [10, 50], both
    // of y in [-20, 20], under a CMNurbsGeometry and a CMGeometry node of the root.
    std::string WriteEnvironment()
    {
        CMemFileSZ geometry;
        const int32_t count = 2;
        geometry.Write(&count, sizeof(count));
        auto table = std::make_shared<CMatTable>();
        table->SetName(L"PatchMat");
        table->AddEntry();
        {
            CGeomMash mesh(nullptr);
            mesh.SetMaterialTable(table);
            mesh.sections.push_back(MakeQuad(10, 50, -20, 20));
            const int32_t id = 0;
            geometry.Write(&id, sizeof(id));
            mesh.WriteToStream(&geometry);
        }
        {
            NrbPatch patch = MakeFlatPatch(4, 4, -50, -20, 40);
            patch.twoSided = 1;
            const RecordBytes::Bytes bytes = MakeNrb(2.5f, {patch});
            CMemFileSZ in(bytes.data(), bytes.size());
            ArchiveStreams archive(&in, nullptr);
            CNurbsGeom nurbs(nullptr);
            EXPECT_TRUE(nurbs.LoadNrb(archive, nullptr, nullptr, false));
            nurbs.SetMaterialTable(table);
            const int32_t id = CMashManager::kNurbsBit | 1;
            geometry.Write(&id, sizeof(id));
            nurbs.WriteToStream(&geometry);
        }

        const auto nodeOf = [](const char* name, int32_t id, bool nurbs) {
            NodeRecord node;
            node.name = name;
            RecordBytes fields;
            fields.Floats({0, 0, 0}).Floats({1, 1, 1}).Int32(1).Int32(0).Raw8(0).String("").Int32(id).String("");
            fields.Raw8(1).Raw8(1);
            // Two steps per span each way.
            if (nurbs)
                fields.Int32(2).Int32(2).Int32(0).Int32(0);
            node.tail = fields.Data();
            return node.Bytes();
        };
        MvrFile file;
        file.sections[2] = PatchMaterialSection();
        file.sections[3] = StreamBytes(geometry);
        UniverseRecord universe = MvrFile::DefaultUniverse();
        universe.window.rect[2] = kViewWidth;
        universe.window.rect[3] = kViewHeight;
        universe.window.root.children.push_back({"CMGeometry", nodeOf("Quad", 0, false)});
        universe.window.root.children.push_back(
            {"CMNurbsGeometry", nodeOf("Patch", CMashManager::kNurbsBit | 1, true)});
        file.sections[4] = universe.Bytes();
        const std::string path = m_dir.File("NurbsEnv.mvr");
        EXPECT_TRUE(WriteFileBytes(path, file.Bytes()));
        return path;
    }

    bool Open(const std::string& path)
    {
        auto device = std::make_unique<CapturingDevice>();
        device->SetShaderPath(FormatW(L"%sShaders/basic", ResourcesFolder()));
        if (!device->Attach(m_host.GetHwnd(), GetSharedGLContext()))
            return false;
        m_device = device.get();
        m_universe = std::make_unique<CMUniverse>();
        m_universe->AdoptDevice(std::move(device));
        m_universe->hostWindow = m_host.GetHwnd();
        m_universe->environment.SetEnvironmentFile(utf2Wide(path).c_str());
        return m_universe->Open() && m_universe->GetWindow();
    }

    cv::Mat Frame()
    {
        m_device->frame.release();
        m_universe->Go1();
        return m_device->frame.clone();
    }

    // The pixel rectangle a world box at z = 0 projects to, shrunk by a margin for edges.
    cv::Rect Projected(float x0, float x1, float y0, float y1, int margin = 3)
    {
        float a[2], b[2];
        m_universe->GetWindow()->ProjectToScreen({x0, y0, 0}, a);
        m_universe->GetWindow()->ProjectToScreen({x1, y1, 0}, b);
        const int left = static_cast<int>(std::min(a[0], b[0])) + margin;
        const int right = static_cast<int>(std::max(a[0], b[0])) - margin;
        const int top = static_cast<int>(std::min(a[1], b[1])) + margin;
        const int bottom = static_cast<int>(std::max(a[1], b[1])) - margin;
        return {left, top, right - left, bottom - top};
    }

    HostWnd m_host;
    TempDir m_dir;
    CapturingDevice* m_device = nullptr;
    std::unique_ptr<CMUniverse> m_universe;
};

cv::Vec4b Mean(const cv::Mat& frame, const cv::Rect& box)
{
    const cv::Scalar m = cv::mean(frame(box));
    return {static_cast<uchar>(m[0] + 0.5), static_cast<uchar>(m[1] + 0.5), static_cast<uchar>(m[2] + 0.5),
            static_cast<uchar>(m[3] + 0.5)};
}

int MaxDifference(const cv::Mat& frame, const cv::Rect& box, const cv::Vec4b& colour)
{
    int worst = 0;
    for (int y = box.y; y < box.y + box.height; ++y)
        for (int x = box.x; x < box.x + box.width; ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(frame.at<cv::Vec4b>(y, x)[c] - colour[c]));
    return worst;
}

TEST_F(NurbsSceneGLTest, APatchOfTheEnvironmentIsDrawnInItsMaterialColour)
{
    ASSERT_TRUE(Open(WriteEnvironment()));
    auto* node = dynamic_cast<CMNurbsGeometry*>(m_universe->FindNode(L"Patch"));
    ASSERT_NE(nullptr, node);
    ASSERT_NE(nullptr, node->GetNurbsGeometry());
    // Two steps per span on one span: 3 x 3 samples, from the node's record.
    EXPECT_EQ(3, node->GetNurbsGeometry()->patches[0]->SamplesU());

    Frame();
    const cv::Mat frame = Frame();
    ASSERT_EQ(kViewHeight, frame.rows);
    ASSERT_EQ(kViewWidth, frame.cols);
    std::filesystem::create_directories(QZ_TEST_OUTPUT_DIR);
    EXPECT_TRUE(cv::imwrite(QZ_TEST_OUTPUT_DIR "NurbsScene.png", frame));

    const cv::Rect patch = Projected(-50, -10, -20, 20);
    const cv::Rect quad = Projected(10, 50, -20, 20);
    ASSERT_GT(patch.area(), 100);
    ASSERT_GT(quad.area(), 100);
    // The background as drawn, from the corner.
    const cv::Vec4b clear = frame.at<cv::Vec4b>(0, 0);
    const cv::Vec4b patchColour = Mean(frame, patch);

    // Flat and uniform, not the clear colour, and red over green over blue as the material.
    EXPECT_LE(MaxDifference(frame, patch, patchColour), 2);
    EXPECT_GT(MaxDifference(frame, patch, clear), 20);
    EXPECT_GT(patchColour[2], patchColour[1]);
    EXPECT_GT(patchColour[1], patchColour[0]);
    // The mesh quad of the same material looks the same.
    EXPECT_LE(MaxDifference(frame, quad, patchColour), 3);
    // Between and around them, the clear colour.
    const cv::Rect gap = Projected(-7, 7, -20, 20, 0);
    EXPECT_LE(MaxDifference(frame, gap, clear), 1);
    EXPECT_LE(MaxDifference(frame, cv::Rect(0, 0, kViewWidth, 5), clear), 1);
}

} // namespace
