// A texture that takes a new image while a style is shown asks for the frame that shows it,
// and once nothing changes no more frames come: an environment's quad on a real device,
// drawn by the frame step as the message loop calls it.
#include "MvrFixtures.h"
#include "CapturingDevice.h"
#include "NrbFixtures.h"

#include "EntryTable.h"
#include "GenTextureManager.h"
#include "GeomMash.h"
#include "MGeometry.h"
#include "MatTable.h"
#include "PolySection.h"

#include "ColorKernels.h"
#include "GlContext.h"
#include "RenderDevice.h"

#include "IOUtils.h"
#include "MemFileSZ.h"
#include "TextFormat.h"

#include "QzUnicode.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kViewWidth = 160;
constexpr int kViewHeight = 120;
// More frames than any change needs: a loop that runs this long never settles.
constexpr int kFrameLimit = 12;
// White light only: the quad shows its texture's bytes, give or take llvmpipe's rounding.
constexpr double kTolerance = 3.0;

// Blue, green, red, alpha.
const cv::Vec4b kOrange{30, 120, 230, 255};
const cv::Vec4b kGreen{40, 200, 60, 255};
const cv::Vec4b kGrey{200, 200, 200, 255};
const cv::Vec4b kFlatNormal{255, 128, 128, 255};
// Its combined image with the mask is named after it in the shared temporary folder.
constexpr const char* kMaskedName = "TextureFrameMasked.bmp";

RecordBytes::Bytes SolidBmp(int side, const cv::Vec4b& colour)
{
    const int32_t imageBytes = side * side * 4;
    RecordBytes r;
    r.Raw8('B').Raw8('M').Int32(54 + imageBytes).Int32(0).Int32(54);
    r.Int32(40).Int32(side).Int32(-side).UInt16(1).UInt16(32).Int32(0).Int32(imageBytes);
    r.Int32(2835).Int32(2835).Int32(0).Int32(0);
    for (int i = 0; i < side * side; ++i)
        r.Raw8(colour[0]).Raw8(colour[1]).Raw8(colour[2]).Raw8(colour[3]);
    return r.Data();
}

// A quad over x and y in [x0, x1] at z = 0, seen from both sides, uv 0..1 across it.
CPolySection* MakeQuad(float x0, float x1)
{
    auto* section = new CPolySection();
    EXPECT_TRUE(section->Allocate(4, 2));
    const float corners[4][4] = {{x0, x0, 0, 0}, {x1, x0, 1, 0}, {x1, x1, 1, 1}, {x0, x1, 0, 1}};
    for (int i = 0; i < 4; ++i)
        section->EditGeo().vertices[static_cast<std::size_t>(i)] = {
            {corners[i][0], corners[i][1], 0.0f}, {0.0f, 0.0f, -1.0f}, {corners[i][2], corners[i][3]}};
    const uint32_t indices[6] = {0, 2, 1, 0, 3, 2};
    for (std::size_t i = 0; i < 6; ++i)
        section->SetIndex(i, indices[i]);
    section->vertexCount = 4;
    section->triangleCount = 2;
    section->flags |= CPolySection::kTwoSided;
    section->GetMaterialSlot(0);
    return section;
}

// What the message loop saw: each frame's answer, and the last frame drawn.
struct LoopRun {
    std::vector<bool> answers;
    cv::Mat first;
    cv::Mat last;
    bool Settled() const { return !answers.empty() && !answers.back(); }
};

class TextureFrameGLTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!GetSharedGLContext())
            GTEST_SKIP() << "needs a display with OpenGL";
        if (ResourcesFolder().empty())
            SetResourcesFolder(utf2Wide(QZ_TEST_RESOURCES_DIR));
        InitImageLibrary();
        ASSERT_TRUE(m_host.Make(kViewWidth + 40, kViewHeight + 40));
        ASSERT_TRUE(Open());
        m_mesh = FindMesh(L"Quad");
        ASSERT_NE(nullptr, m_mesh);
        m_table = std::make_shared<CMatTable>();
        m_table->AddEntry();
        m_mesh->SetMaterialTable(m_table);
        ASSERT_EQ(2u, m_mesh->sections.size());
        // The second quad stays out of view until a case places it.
        m_mesh->sections[1]->flags |= CPolySection::kHidden;
        for (const auto& [name, colour] : {std::pair<const char*, cv::Vec4b>{"orange.bmp", kOrange},
                                           {"green.bmp", kGreen},
                                           {"grey.bmp", kGrey},
                                           {"normal.bmp", kFlatNormal},
                                           {kMaskedName, kOrange},
                                           {"mask.bmp", cv::Vec4b{255, 255, 255, 255}}})
            ASSERT_TRUE(WriteFileBytes(m_dir.File(name), SolidBmp(4, colour)));
    }

    void TearDown() override
    {
        m_mesh.reset();
        m_universe.reset();
        IdleWakeFlag = false;
        // The combined image goes to this process's temporary folder.
        std::remove(wide2utf(GetTempFolder(true) + L"_" + utf2Wide(kMaskedName)).c_str());
    }

    bool Open()
    {
        CMemFileSZ geometry;
        const int32_t count = 1;
        geometry.Write(&count, sizeof(count));
        {
            CGeomMash mesh(nullptr);
            auto table = std::make_shared<CMatTable>();
            table->SetName(L"PatchMat");
            table->AddEntry();
            mesh.SetMaterialTable(table);
            mesh.sections.push_back(MakeQuad(-30, 30));
            mesh.sections.push_back(MakeQuad(-30, 30));
            const int32_t id = 0;
            geometry.Write(&id, sizeof(id));
            mesh.WriteToStream(&geometry);
        }
        NodeRecord node;
        node.name = "Quad";
        RecordBytes fields;
        fields.Floats({0, 0, 0}).Floats({1, 1, 1}).Int32(1).Int32(0).Raw8(0).String("").Int32(0).String("");
        fields.Raw8(1).Raw8(1);
        node.tail = fields.Data();
        MvrFile file;
        file.sections[2] = PatchMaterialSection();
        file.sections[3] = RecordBytes::Bytes(geometry.GetData(), geometry.GetData() + geometry.GetSize());
        UniverseRecord universe = MvrFile::DefaultUniverse();
        // White light only, so that the quad shows its texture's colours.
        universe.ambient = {1, 1, 1};
        universe.intensity = 1.0f;
        universe.window.rect[2] = kViewWidth;
        universe.window.rect[3] = kViewHeight;
        universe.window.root.children.push_back({"CMGeometry", node.Bytes()});
        file.sections[4] = universe.Bytes();
        const std::string path = m_dir.File("env.mvr");
        if (!WriteFileBytes(path, file.Bytes()))
            return false;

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

    std::shared_ptr<CGeomMash> FindMesh(const wchar_t* name)
    {
        auto* node = dynamic_cast<CMGeometry*>(m_universe->FindNode(name));
        return node ? node->GetGeometry() : nullptr;
    }

    CGenTextureManager& Manager() { return *m_universe->GetTextureManager(); }
    CPolySection& Section(int i) { return *m_mesh->sections[static_cast<std::size_t>(i)]; }
    std::shared_ptr<CGenTextureInfo> Texture(const wchar_t* name) { return Manager().LoadTexture(name); }

    // Frames as the message loop draws them once woken: one, then more while the frame step
    // answers true, up to the limit.
    LoopRun RunLoop()
    {
        LoopRun run;
        IdleWakeFlag = false;
        do {
            m_device->frame.release();
            run.answers.push_back(m_universe->Go1());
            if (!m_device->frame.empty()) {
                run.last = m_device->frame.clone();
                if (run.first.empty())
                    run.first = run.last;
            }
        } while (run.answers.back() && static_cast<int>(run.answers.size()) < kFrameLimit);
        return run;
    }

    // The middle of the view, away from the quad's edges.
    cv::Vec4b Middle(const cv::Mat& frame)
    {
        const cv::Scalar m = cv::mean(frame(cv::Rect(kViewWidth / 2 - 8, kViewHeight / 2 - 8, 16, 16)));
        return {static_cast<uchar>(m[0] + 0.5), static_cast<uchar>(m[1] + 0.5), static_cast<uchar>(m[2] + 0.5), 255};
    }

    void Save(const cv::Mat& frame, const std::string& name)
    {
        std::filesystem::create_directories(QZ_TEST_OUTPUT_DIR);
        cv::imwrite(QZ_TEST_OUTPUT_DIR + name + ".png", frame);
    }

    HostWnd m_host;
    TempDir m_dir;
    CapturingDevice* m_device = nullptr;
    std::unique_ptr<CMUniverse> m_universe;
    std::shared_ptr<CGeomMash> m_mesh;
    std::shared_ptr<CMatTable> m_table;
};

// Held red, blue, green, as material tables hold colours.
const CVect3D kTint{0.1f, 0.9f, 0.3f};

cv::Vec4b Orange()
{
    return kOrange;
}

cv::Vec4b Green()
{
    return kGreen;
}

cv::Vec4b TintedGrey()
{
    cv::Mat pixel(1, 1, CV_8UC4, cv::Scalar(kGrey[0], kGrey[1], kGrey[2], kGrey[3]));
    TintImage(pixel, static_cast<uint32_t>(PackColor(kTint)));
    return pixel.at<cv::Vec4b>(0, 0);
}

class TextureFrameCases;

struct ChangeCase {
    const char* name;
    // Sets the quad up as a style opens it, before its first frame.
    std::function<void(TextureFrameCases&)> open;
    // Done once the picture has settled, between frames; none: the change comes in a frame.
    std::function<void(TextureFrameCases&)> between;
    cv::Vec4b (*expected)();
};

void PrintTo(const ChangeCase& c, std::ostream* out)
{
    *out << c.name;
}

class TextureFrameCases : public TextureFrameGLTest, public testing::WithParamInterface<ChangeCase> {
public:
    using TextureFrameGLTest::Manager;
    using TextureFrameGLTest::Section;
    using TextureFrameGLTest::Texture;
    CMatTable& Table() { return *m_table; }
    std::wstring Path(const char* name) { return utf2Wide(m_dir.File(name)); }
};

const ChangeCase kChanges[] = {
    {"ImageLoaded",
     [](TextureFrameCases& t) { t.Section(0).GetMaterialSlot(0).textures[0].texture = t.Texture(L"orange.bmp"); },
     nullptr, Orange},
    // A reader asks for a texture while the style is shown.
    {"ImageAskedForBetweenFrames", [](TextureFrameCases&) {},
     [](TextureFrameCases& t) { t.Section(0).GetMaterialSlot(0).textures[0].texture = t.Texture(L"orange.bmp"); },
     Orange},
    // The package reader puts a new image into a record it already has (the logo's).
    {"ImageLoadedFromAnotherFile",
     [](TextureFrameCases& t) { t.Section(0).GetMaterialSlot(0).textures[0].texture = t.Texture(L"orange.bmp"); },
     [](TextureFrameCases& t) {
         const std::shared_ptr<CGenTextureInfo> texture = t.Texture(L"orange.bmp");
         texture->SetResolvedPath(t.Path("green.bmp"));
         texture->Update();
     },
     Green},
    // Records are made sRGB; channel 1 holds linear data, so its first bind reads it again.
    {"ReloadedInTheOtherColourSpace",
     [](TextureFrameCases& t) {
         MaterialSlot& slot = t.Section(0).GetMaterialSlot(0);
         slot.textures[0].texture = t.Texture(L"orange.bmp");
         slot.textures[1].texture = t.Texture(L"normal.bmp");
     },
     nullptr, Orange},
    {"ProcessedTextureMade",
     [](TextureFrameCases& t) {
         CEntryTable& entry = *t.Table().EditEntry(0);
         entry.mode = 2;
         entry.diffuse = kTint;
         t.Section(0).GetMaterialSlot(0).textures[0].texture = t.Texture(L"grey.bmp");
     },
     nullptr, TintedGrey},
    {"MaskCombined",
     [](TextureFrameCases& t) {
         const std::shared_ptr<CGenTextureInfo> colour = t.Texture(utf2Wide(kMaskedName).c_str());
         const std::shared_ptr<CGenTextureInfo> mask = t.Texture(L"mask.bmp");
         mask->SetRole(CGenTextureInfo::kRoleMask);
         colour->SetRole(CGenTextureInfo::kRoleColourWithMask);
         colour->SetMaskTexture(mask, true);
         t.Section(0).GetMaterialSlot(0).textures[0].texture = colour;
     },
     nullptr, Orange},
};

TEST_P(TextureFrameCases, TheChangeAsksForTheFrameThatShowsItThenFramesStop)
{
    const ChangeCase& c = GetParam();
    c.open(*this);
    LoopRun run = RunLoop();
    if (c.between) {
        ASSERT_TRUE(run.Settled()) << "frames kept coming before the change";
        c.between(*this);
        EXPECT_TRUE(m_universe->IsFrameRequested()) << "a change between frames asks for one";
        EXPECT_TRUE(IdleWakeFlag) << "and wakes the message loop for it";
        if (!m_universe->IsFrameRequested())
            return;
        run = RunLoop();
    } else {
        EXPECT_TRUE(run.answers[0]) << "the frame in which the texture changed asks for one more";
        // Its other textures stay bound while one is read again.
        ASSERT_FALSE(run.first.empty());
        EXPECT_LE(cv::norm(Middle(run.first), c.expected(), cv::NORM_INF), kTolerance)
            << "the first frame shows " << Middle(run.first);
    }
    ASSERT_FALSE(run.last.empty());
    Save(run.last, c.name);
    EXPECT_TRUE(run.Settled()) << "frames still came after " << run.answers.size();
    const cv::Vec4b shown = Middle(run.last);
    EXPECT_LE(cv::norm(shown, c.expected(), cv::NORM_INF), kTolerance)
        << "the quad shows " << shown << ", not " << c.expected() << " (blue, green, red)";

    // A frame forced later (a pointer move) shows the same and asks for none.
    m_device->frame.release();
    EXPECT_FALSE(m_universe->Go1());
    ASSERT_FALSE(m_device->frame.empty());
    EXPECT_LE(cv::norm(Middle(m_device->frame), shown, cv::NORM_INF), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Changes, TextureFrameCases, testing::ValuesIn(kChanges),
                         [](const testing::TestParamInfo<ChangeCase>& row) { return std::string(row.param.name); });

// A record bound as colour in one section and as linear data in another is read again in
// every frame; asking each time would draw for ever.
TEST_F(TextureFrameGLTest, ARecordThatChangesInEveryFrameDoesNotKeepFramesComing)
{
    const std::shared_ptr<CGenTextureInfo> shared = Texture(L"orange.bmp");
    Section(0).GetMaterialSlot(0).textures[0].texture = shared;
    Section(1).flags &= ~CPolySection::kHidden;
    Section(1).GetMaterialSlot(0).textures[0].texture = Texture(L"grey.bmp");
    Section(1).GetMaterialSlot(0).textures[1].texture = shared;
    const LoopRun run = RunLoop();
    EXPECT_TRUE(run.Settled()) << "frames still came after " << run.answers.size();
    // A frame forced later reads it again, and still asks for none.
    const int32_t changes = shared->GetChangeCounter();
    EXPECT_FALSE(m_universe->Go1());
    EXPECT_NE(changes, shared->GetChangeCounter()) << "the record was not read again: nothing to guard against";
}

} // namespace
