// The statistics panel of a frame on a real device: its text lands in a box at the top right
// of the view and nothing else in the frame changes.
#include "MvrFixtures.h"
#include "CapturingDevice.h"

#include "GlContext.h"
#include "OverlayCanvas.h"
#include "RenderDevice_Ogl.h"
#include "TextPanel.h"

#include "TextFormat.h"

#include "QzUnicode.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>

namespace {

constexpr int kViewWidth = 240;
constexpr int kViewHeight = 120;
// Where the panel is anchored, and the padding its background adds around the text.
constexpr float kAnchorMargin = 10.0f;
constexpr float kAnchorY = 10.0f;
constexpr float kPadding = 4.0f;
// Antialiased edges may reach into the next pixel.
constexpr float kEdgeTolerance = 1.5f;

class StatisticsPanelGLTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!GetSharedGLContext())
            GTEST_SKIP() << "needs a display with OpenGL";
        if (ResourcesFolder().empty())
            SetResourcesFolder(utf2Wide(QZ_TEST_RESOURCES_DIR));
        ASSERT_TRUE(m_host.Make(kViewWidth + 40, kViewHeight + 40));
        auto device = std::make_unique<CapturingDevice>();
        device->SetShaderPath(FormatW(L"%sShaders/basic", ResourcesFolder()));
        ASSERT_TRUE(device->Attach(m_host.GetHwnd(), GetSharedGLContext()));
        m_device = device.get();
        m_universe = std::make_unique<CMUniverse>();
        m_universe->AdoptDevice(std::move(device));
        m_universe->hostWindow = m_host.GetHwnd();

        MvrFile file;
        UniverseRecord record = MvrFile::DefaultUniverse();
        record.window.rect[2] = kViewWidth;
        record.window.rect[3] = kViewHeight;
        file.sections[4] = record.Bytes();
        const std::string path = m_dir.File("scene.mvr");
        ASSERT_TRUE(WriteFileBytes(path, file.Bytes()));
        m_universe->environment.SetEnvironmentFile(utf2Wide(path).c_str());
        ASSERT_TRUE(m_universe->Open());
        m_window = m_universe->GetWindow();
        ASSERT_NE(nullptr, m_window);
        int viewport[4];
        m_device->GetViewport(viewport);
        ASSERT_EQ(kViewWidth, viewport[2] - viewport[0]);
        ASSERT_EQ(kViewHeight, viewport[3] - viewport[1]);
    }

    void TearDown() override { m_universe.reset(); }

    cv::Mat Frame(bool statistics)
    {
        m_window->showStatistics = statistics;
        m_device->frame.release();
        m_universe->Go1();
        EXPECT_EQ(kViewHeight, m_device->frame.rows);
        EXPECT_EQ(kViewWidth, m_device->frame.cols);
        return m_device->frame.clone();
    }

    // The panel's text as the window holds it, one line per statistic in name order.
    std::string PanelText() const
    {
        std::string text;
        for (const auto& [name, value] : m_window->Statistics())
            text += (text.empty() ? "" : "\n") + name + ": " + value;
        return text;
    }

    HostWnd m_host;
    TempDir m_dir;
    CapturingDevice* m_device = nullptr;
    std::unique_ptr<CMUniverse> m_universe;
    CMWindow* m_window = nullptr;
};

TEST_F(StatisticsPanelGLTest, ThePanelDrawsOnlyInsideItsBoxAtTheTopRight)
{
    const cv::Mat plain = Frame(false);
    EXPECT_TRUE(m_window->Statistics().empty()) << "nothing is measured while the panel is off";
    // A second line, named to come before "FPS".
    m_window->SetStatistic("Calls", 12);
    const cv::Mat panel = Frame(true);
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(panel.empty());
    ASSERT_EQ(2u, m_window->Statistics().size());
    ASSERT_EQ(1u, m_window->Statistics().count("FPS"));

    // The text's size as the panel lays it out: 11 pixels a line, a quarter of that between.
    const float scale = m_device->GetDpiScale();
    TextPanelStyle measure;
    measure.textSize = 11.0f;
    measure.lineSpacing = 0.25f;
    measure.measureOnly = true;
    SetDisplayScale(scale);
    const TextPanelSize text = DrawTextPanel(nullptr, PanelText(), 0.0f, measure);
    SetDisplayScale(1.0f);
    ASSERT_GT(text.width, 0.0f);
    EXPECT_FLOAT_EQ(scale * (2 * 11.0f + 11.0f * 0.25f), text.height) << "two lines";
    const float right = static_cast<float>(kViewWidth) - kAnchorMargin + scale * kPadding;
    const float left = static_cast<float>(kViewWidth) - kAnchorMargin - text.width - scale * kPadding;
    const float top = kAnchorY - scale * kPadding;
    const float bottom = kAnchorY + text.height + scale * kPadding;

    cv::Mat changed;
    cv::Mat difference;
    cv::absdiff(plain, panel, difference);
    cv::cvtColor(difference, changed, cv::COLOR_BGRA2GRAY);
    const cv::Rect box = cv::boundingRect(changed > 0);
    ASSERT_FALSE(box.empty()) << "the panel draws something";
    EXPECT_NEAR(left, static_cast<float>(box.x), kEdgeTolerance);
    EXPECT_NEAR(right, static_cast<float>(box.x + box.width), kEdgeTolerance);
    EXPECT_NEAR(top, static_cast<float>(box.y), kEdgeTolerance);
    EXPECT_NEAR(bottom, static_cast<float>(box.y + box.height), kEdgeTolerance);

    // White glyphs on a dark background over the clear colour.
    const cv::Mat inside = panel(box);
    int white = 0;
    int darker = 0;
    for (int y = 0; y < inside.rows; ++y) {
        for (int x = 0; x < inside.cols; ++x) {
            const cv::Vec4b p = inside.at<cv::Vec4b>(y, x);
            const cv::Vec4b before = plain.at<cv::Vec4b>(box.y + y, box.x + x);
            white += p[0] > 200 && p[1] > 200 && p[2] > 200;
            darker += p[0] + p[1] + p[2] < before[0] + before[1] + before[2];
        }
    }
    EXPECT_GT(white, 20) << "the text is there";
    EXPECT_GT(darker, inside.rows * inside.cols / 2) << "over its background";

    // For a person to read: the panel and a little around it, four times enlarged.
    const cv::Rect around = (box + cv::Size(16, 16) - cv::Point(8, 8)) & cv::Rect(0, 0, kViewWidth, kViewHeight);
    cv::Mat opaque;
    cv::Mat enlarged;
    cv::cvtColor(panel(around), opaque, cv::COLOR_BGRA2BGR);
    cv::resize(opaque, enlarged, cv::Size(), 4.0, 4.0, cv::INTER_NEAREST);
    std::filesystem::create_directories(QZ_TEST_OUTPUT_DIR);
    EXPECT_TRUE(cv::imwrite(QZ_TEST_OUTPUT_DIR "StatisticsPanel.png", enlarged));
}

TEST_F(StatisticsPanelGLTest, AnOffscreenFrameShowsNoPanel)
{
    ASSERT_TRUE(m_device->CreateOffscreenTarget(true, kViewWidth, kViewHeight));
    ASSERT_TRUE(m_device->IsOffscreen());
    m_window->showStatistics = true;
    m_universe->Go1();
    EXPECT_TRUE(m_window->Statistics().empty());
}

} // namespace
