// The texture manager of a universe on a real device: the images asked for since the last
// frame load in one parallel loop and become GL textures on the main thread; loading at once,
// the purge, the combined colour-and-mask image and allocation failures on the loading threads.
#include "GenTextureManager.h"

#include "GlTestFixture.h"
#include "LogCapture.h"
#include "RecordBytes.h"
#include "TempDir.h"

#include "MImage.h"
#include "MUniverse.h"
#include "QzApp.h"

#include "ColorTables.h"
#include "LoadMessages.h"
#include "GlFunctionTable.h"
#include "RenderDevice_Ogl.h"
#include "ShowMessage.h"

#include "AppFolders.h"
#include "IOUtils.h"
#include "TextConv.h"

#include "QzDesktop.h"
#include "QzGL.h"
#include "QzLog.h"
#include "QzThread.h"
#include "QzUnicode.h"
#include "QzWin.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned int kGlTexture2D = 0x0DE1;
constexpr unsigned int kGlBgra = 0x80E1;
constexpr unsigned int kGlUnsignedByte = 0x1401;
constexpr int kWindowSize = 16;

using IsTextureFn = unsigned char (*)(unsigned int);
using PixelFn = std::function<cv::Vec4b(int x, int y)>;

// Which threads made GL texture names, and which names were deleted.
struct GlTrace {
    std::mutex mutex;
    std::vector<std::thread::id> madeOn;
    std::vector<unsigned int> deleted;
    // Textures of this width get no storage and GL_OUT_OF_MEMORY, as from a driver out of memory.
    std::atomic<int> noMemoryForWidth{0};
    std::atomic<bool> outOfMemory{false};
} g_trace;
constexpr unsigned int kGlOutOfMemory = 0x0505;
std::shared_ptr<const GlFunctionTable> g_native;

void InstallTracingTable()
{
    SetGlFunctionTableFactory([]() -> std::shared_ptr<const GlFunctionTable> {
        g_native = LoadNativeGlFunctionTable();
        if (!g_native)
            return nullptr;
        auto table = std::make_shared<GlFunctionTable>(*g_native);
        using T = GlFunctionTable;
        table->GenTextures = [](T::Sizei n, T::Uint* names) {
            g_native->GenTextures(n, names);
            std::lock_guard<std::mutex> lock(g_trace.mutex);
            g_trace.madeOn.insert(g_trace.madeOn.end(), static_cast<std::size_t>(n), std::this_thread::get_id());
        };
        table->DeleteTextures = [](T::Sizei n, const T::Uint* names) {
            {
                std::lock_guard<std::mutex> lock(g_trace.mutex);
                g_trace.deleted.insert(g_trace.deleted.end(), names, names + n);
            }
            g_native->DeleteTextures(n, names);
        };
        if (g_native->TexStorage2D)
            table->TexStorage2D = [](T::Enum target, T::Sizei levels, T::Enum format, T::Sizei width, T::Sizei height) {
                if (width == g_trace.noMemoryForWidth)
                    g_trace.outOfMemory = true;
                else
                    g_native->TexStorage2D(target, levels, format, width, height);
            };
        table->TexImage2D = [](T::Enum target, T::Int level, T::Int format, T::Sizei width, T::Sizei height,
                               T::Int border, T::Enum type, T::Enum layout, const void* pixels) {
            if (width == g_trace.noMemoryForWidth)
                g_trace.outOfMemory = true;
            else
                g_native->TexImage2D(target, level, format, width, height, border, type, layout, pixels);
        };
        table->GetError = []() -> T::Enum {
            const T::Enum native = g_native->GetError();
            return g_trace.outOfMemory.exchange(false) ? kGlOutOfMemory : native;
        };
        return table;
    });
}

// A top-down BMP of 32 (BGRA) or 24 (BGR) bits per pixel; rows of widths that keep them
// 4-byte aligned.
RecordBytes::Bytes MakeBmp(int width, int height, const PixelFn& pixel, int bits = 32)
{
    const int32_t imageBytes = width * height * bits / 8;
    RecordBytes r;
    r.Raw8('B').Raw8('M').Int32(54 + imageBytes).Int32(0).Int32(54);
    r.Int32(40).Int32(width).Int32(-height).UInt16(1).UInt16(static_cast<uint16_t>(bits)).Int32(0).Int32(imageBytes);
    r.Int32(2835).Int32(2835).Int32(0).Int32(0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const cv::Vec4b p = pixel(x, y);
            r.Raw8(p[0]).Raw8(p[1]).Raw8(p[2]);
            if (bits == 32)
                r.Raw8(p[3]);
        }
    }
    return r.Data();
}

// Opaque and different at every pixel, so rows and columns cannot trade places unseen.
cv::Vec4b Gradient(int x, int y)
{
    return cv::Vec4b(static_cast<unsigned char>(10 + 30 * x), static_cast<unsigned char>(20 + 50 * y), 200, 255);
}

// Refuses every matrix of at least limitBytes, as if memory had run out; the rest go to the
// allocator it replaced, which also frees them.
class RefusingAllocator : public cv::MatAllocator {
public:
    RefusingAllocator(const cv::MatAllocator* next, std::size_t limitBytes) : m_next(next), m_limit(limitBytes) {}

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override
    {
        std::size_t bytes = CV_ELEM_SIZE(type);
        for (int i = 0; i < dims; ++i)
            bytes *= static_cast<std::size_t>(sizes[i]);
        if (!data && bytes >= m_limit)
            CV_Error(cv::Error::StsNoMem, "refused by the test");
        return m_next->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
    {
        return m_next->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData* data) const override { m_next->deallocate(data); }

private:
    const cv::MatAllocator* m_next;
    std::size_t m_limit;
};

// Notes the threads its records resolve their files on. The first callers wait a little for
// company, so that a loop that runs its bodies one after another shows as such.
class WatchingManager : public CGenTextureManager {
public:
    using CGenTextureManager::CGenTextureManager;

    std::wstring ResolveImagePath(const wchar_t* name) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.insert(std::this_thread::get_id());
        }
        const int now = ++m_inside;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (peak.load() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --m_inside;
        return CGenTextureManager::ResolveImagePath(name);
    }

    std::set<std::thread::id> threads;
    std::atomic<int> peak{0};

private:
    std::mutex m_mutex;
    std::atomic<int> m_inside{0};
};

// Takes its time over each file, as the decoding of a large image would, and notes whether
// any of it ran on the main thread.
class SlowManager : public CGenTextureManager {
public:
    using CGenTextureManager::CGenTextureManager;

    std::wstring ResolveImagePath(const wchar_t* name) override
    {
        if (IsMainThread())
            resolvedOnMainThread = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return CGenTextureManager::ResolveImagePath(name);
    }

    std::atomic<bool> resolvedOnMainThread{false};
};

// Counts the calls of the main thread's waits.
class WaitingApp : public QzApp {
public:
    void OnBusyWait() override
    {
        ++waits;
        if (!IsMainThread())
            calledOffTheMainThread = true;
    }

    int waits = 0;
    bool calledOffTheMainThread = false;
};

class TextureManagerGLTest : public GlTestFixture {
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
        if (IsSkipped())
            return;
        InstallTracingTable();
        m_window = MakeWindow(kWindowSize, kWindowSize);
        ASSERT_NE(nullptr, m_window);
        auto device = std::make_unique<CRenderDevice_Ogl>();
        ASSERT_TRUE(AttachDevice(*device, m_window, kWindowSize, kWindowSize));
        m_device = device.get();
        m_universe = std::make_unique<CMUniverse>();
        m_universe->AdoptDevice(std::move(device));
        // Images are found by name in the environment's folder.
        m_universe->environment.SetEnvironmentFile(utf2Wide(m_dir.File("env.mvr")).c_str());
        ASSERT_TRUE(m_universe->Init());
        // Only what the tests themselves cause is traced; the device made its own textures.
        {
            std::lock_guard<std::mutex> lock(g_trace.mutex);
            g_trace.madeOn.clear();
            g_trace.deleted.clear();
        }
        BeginLoadMessages();
        qz::SetDesktopScript([this](const qz::DesktopRequest& request) {
            m_messages.push_back(request.text);
            m_messageThreads.push_back(std::this_thread::get_id());
            return qz::DesktopAnswer{};
        });
    }

    void TearDown() override
    {
        m_universe.reset();
        GlTestFixture::TearDown();
        g_native.reset();
        qz::SetDesktopScript({});
        for (const std::wstring& path : m_tempFiles)
            std::remove(wide2utf(path).c_str());
    }

    CGenTextureManager& Manager() { return *m_universe->GetTextureManager(); }

    std::wstring Write(const std::string& name, int width, int height, const PixelFn& pixel, int bits = 32)
    {
        const std::string path = m_dir.File(name);
        const RecordBytes::Bytes bytes = MakeBmp(width, height, pixel, bits);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f) {
            EXPECT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
            std::fclose(f);
        }
        return utf2Wide(name);
    }

    std::vector<std::thread::id> MadeOn()
    {
        std::lock_guard<std::mutex> lock(g_trace.mutex);
        return g_trace.madeOn;
    }

    // Level 0 of a GL texture as stored, rows top-down as uploaded.
    cv::Mat TexturePixels(unsigned int name, int width, int height)
    {
        EXPECT_TRUE(m_device->MakeCurrent());
        const GlFunctionTable& gl = *m_device->GetFunctionTable();
        cv::Mat pixels(height, width, CV_8UC4, cv::Scalar::all(0));
        gl.BindTexture(kGlTexture2D, name);
        gl.GetTexImage(kGlTexture2D, 0, kGlBgra, kGlUnsignedByte, pixels.data);
        gl.BindTexture(kGlTexture2D, 0);
        return pixels;
    }

    bool IsTexture(unsigned int name)
    {
        EXPECT_TRUE(m_device->MakeCurrent());
        return reinterpret_cast<IsTextureFn>(qz::gl::GetProcAddress("glIsTexture"))(name) != 0;
    }

    static void ExpectPixels(const cv::Mat& actual, const PixelFn& expected)
    {
        for (int y = 0; y < actual.rows; ++y)
            for (int x = 0; x < actual.cols; ++x)
                EXPECT_EQ(expected(x, y), actual.at<cv::Vec4b>(y, x)) << "at " << x << ", " << y;
    }

    HWND m_window = nullptr;
    CRenderDevice_Ogl* m_device = nullptr;
    std::unique_ptr<CMUniverse> m_universe;
    TempDir m_dir;
    std::vector<std::wstring> m_messages;
    std::vector<std::thread::id> m_messageThreads;
    std::vector<std::wstring> m_tempFiles;
};

TEST_F(TextureManagerGLTest, PendingImagesLoadInOneParallelLoopAndBecomeTexturesOnTheMainThread)
{
    WatchingManager manager(m_universe.get());
    manager.FinalizeTextures();
    std::vector<std::shared_ptr<CGenTextureInfo>> records;
    for (int i = 0; i < 8; ++i) {
        const std::wstring path = Write("worker" + std::to_string(i) + ".bmp", i + 1, 3, Gradient);
        records.push_back(manager.LoadTexture(path.c_str()));
        ASSERT_NE(nullptr, records.back());
        EXPECT_FALSE(records.back()->HasImage()) << "requests only queue";
    }
    EXPECT_EQ(8u, manager.Pending().size());

    EXPECT_TRUE(manager.Update(0));
    EXPECT_TRUE(manager.Pending().empty());
    for (const auto& record : records)
        EXPECT_TRUE(record->HasImage()) << "every load is done when the update returns";
    EXPECT_TRUE(MadeOn().empty()) << "the loading threads make no GL texture";
    if (tbb::this_task_arena::max_concurrency() > 1) {
        EXPECT_GE(manager.peak.load(), 2) << "the loads run side by side";
        EXPECT_GE(manager.threads.size(), 2u);
    }

    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const int width = static_cast<int>(i) + 1;
        const uint32_t name = records[i]->GetTextureId();
        ASSERT_NE(0u, name);
        EXPECT_EQ(width, records[i]->GetWidth());
        EXPECT_EQ(3, records[i]->GetHeight());
        ExpectPixels(TexturePixels(name, width, 3), Gradient);
    }
    const std::vector<std::thread::id> madeOn = MadeOn();
    EXPECT_EQ(records.size(), madeOn.size());
    for (const std::thread::id& id : madeOn)
        EXPECT_EQ(GetMainThreadId(), id);

    // A record that has its image is not queued again; a new request is.
    manager.LoadTexture(records[0]->GetFileName().c_str());
    EXPECT_TRUE(manager.Pending().empty());
    const std::wstring later = Write("later.bmp", 2, 2, Gradient);
    manager.LoadTexture(later.c_str());
    EXPECT_EQ(std::vector<CGenTextureInfo*>{manager.FindTexture(later.c_str()).get()}, manager.Pending());
}

TEST_F(TextureManagerGLTest, TheMainThreadOnlyWaitsForTheLoadsAndKeepsWatching)
{
    WaitingApp app;
    // The application object fixes the folders for the process; the test's own come back.
    SetResourcesFolder(utf2Wide(QZ_TEST_RESOURCES_DIR));
    for (bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "loaded at once by finalizing" : "loaded by the update");
        SlowManager manager(m_universe.get());
        manager.SetLoadAtOnce(atOnce);
        if (!atOnce)
            manager.FinalizeTextures();
        const std::shared_ptr<CGenTextureInfo> record =
            manager.LoadTexture(Write(atOnce ? "once.bmp" : "later.bmp", 3, 2, Gradient).c_str());
        ASSERT_NE(nullptr, record);
        app.waits = 0;
        if (atOnce)
            manager.FinalizeTextures();
        else
            manager.Update(0);
        EXPECT_TRUE(record->HasImage()) << "the load is done when the call returns";
        EXPECT_FALSE(manager.resolvedOnMainThread);
        // 200 ms of loading in slices of 20 ms.
        EXPECT_GE(app.waits, 4);
        EXPECT_FALSE(app.calledOffTheMainThread);
    }
}

TEST_F(TextureManagerGLTest, FinalizingLoadsAtOnceOnlyWhenAskedTo)
{
    struct Case {
        const char* name;
        bool loadAtOnce;
        int32_t loadMode;
        bool loadedByFinalize;
    };
    const Case cases[] = {
        {"queued for the next update", false, 0, false},
        {"record that loads at once", false, -1, true},
        {"manager that loads at once", true, 0, true},
    };
    const std::wstring path = Write("once.bmp", 3, 2, Gradient);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CGenTextureManager manager(m_universe.get());
        manager.SetLoadAtOnce(c.loadAtOnce);
        const std::shared_ptr<CGenTextureInfo> record = manager.LoadTexture(path.c_str());
        ASSERT_NE(nullptr, record);
        record->SetLoadMode(c.loadMode);
        EXPECT_TRUE(manager.Pending().empty()) << "nothing is queued before the scene is finalized";
        manager.FinalizeTextures();
        EXPECT_EQ(c.loadedByFinalize, record->HasImage());
        EXPECT_EQ(c.loadedByFinalize ? 0u : 1u, manager.Pending().size());
        manager.Update(0);
        const uint32_t name = record->GetTextureId();
        ASSERT_NE(0u, name);
        ExpectPixels(TexturePixels(name, 3, 2), Gradient);
    }
}

TEST_F(TextureManagerGLTest, APurgeDropsOnlyTheRecordsNothingElseHolds)
{
    CGenTextureManager& manager = Manager();
    manager.FinalizeTextures();
    const std::wstring keptPath = Write("kept.bmp", 2, 2, Gradient);
    const std::wstring colourPath = Write("GLPurgeColour.bmp", 2, 2, Gradient);
    const std::wstring maskPath = Write("GLPurgeColour_mask.bmp", 2, 2, Gradient);
    m_tempFiles.push_back(GetTempFolder(true) + L"_GLPurgeColour.bmp");
    const std::wstring droppedPath = Write("dropped.bmp", 2, 2, Gradient);
    std::shared_ptr<CGenTextureInfo> kept = manager.LoadTexture(keptPath.c_str());
    std::shared_ptr<CGenTextureInfo> colour = manager.LoadTexture(colourPath.c_str());
    std::shared_ptr<CGenTextureInfo> dropped = manager.LoadTexture(droppedPath.c_str());
    ASSERT_TRUE(kept && colour && dropped);
    {
        // Held only by its colour texture.
        const std::shared_ptr<CGenTextureInfo> mask = manager.LoadTexture(maskPath.c_str());
        ASSERT_NE(nullptr, mask);
        mask->SetRole(CGenTextureInfo::kRoleMask);
        colour->SetMaskTexture(mask, true);
    }
    manager.Update(0);
    const uint32_t keptName = kept->GetTextureId();
    const uint32_t droppedName = dropped->GetTextureId();
    ASSERT_NE(0u, keptName);
    ASSERT_NE(0u, droppedName);
    dropped.reset();

    manager.Update(0);
    EXPECT_EQ(4u, manager.Textures().size()) << "no purge without a request";

    manager.RequestPurge();
    manager.Update(0);
    const auto& cache = manager.Textures();
    EXPECT_EQ(0u, cache.count(wide2utf(ToLowerW(droppedPath))));
    EXPECT_EQ(1u, cache.count(wide2utf(ToLowerW(keptPath))));
    EXPECT_EQ(1u, cache.count(wide2utf(ToLowerW(colourPath))));
    EXPECT_EQ(1u, cache.count(wide2utf(ToLowerW(maskPath)))) << "the mask is held by its colour texture";
    EXPECT_FALSE(IsTexture(droppedName)) << "a dropped record deletes its texture";
    EXPECT_TRUE(IsTexture(keptName));
    EXPECT_EQ(keptName, kept->GetTextureId());

    // The request is used up: a record let go afterwards stays until the next one.
    kept.reset();
    manager.Update(0);
    EXPECT_EQ(1u, manager.Textures().count(wide2utf(ToLowerW(keptPath))));
    EXPECT_TRUE(IsTexture(keptName));
}

TEST_F(TextureManagerGLTest, AColourTextureWithAMaskShowsTheCombinedImage)
{
    CGenTextureManager& manager = Manager();
    manager.FinalizeTextures();
    // The mask's blue channel becomes the alpha: opaque on the left half, clear on the right.
    const auto maskPixel = [](int x, int) { return cv::Vec4b(x < 2 ? 255 : 0, 7, 7, 255); };
    const std::wstring colourPath = Write("GLMaskedCloth.bmp", 4, 2, Gradient);
    const std::wstring maskPath = Write("GLMaskedCloth_mask.bmp", 4, 2, maskPixel);
    const std::wstring combinedPath = GetTempFolder(true) + L"_GLMaskedCloth.bmp";
    std::remove(wide2utf(combinedPath).c_str());
    m_tempFiles.push_back(combinedPath);

    const std::shared_ptr<CGenTextureInfo> colour = manager.LoadTexture(colourPath.c_str());
    const std::shared_ptr<CGenTextureInfo> mask = manager.LoadTexture(maskPath.c_str());
    ASSERT_TRUE(colour && mask);
    colour->SetRole(CGenTextureInfo::kRoleColourWithMask);
    mask->SetRole(CGenTextureInfo::kRoleMask);
    colour->SetMaskTexture(mask, true);
    manager.Update(0);

    EXPECT_FALSE(mask->HasImage()) << "a mask has no texture of its own";
    EXPECT_TRUE(FileExists(wide2utf(combinedPath)));
    const uint32_t name = colour->GetTextureId();
    ASSERT_NE(0u, name);
    // Stored premultiplied: the clear half keeps no colour.
    ExpectPixels(TexturePixels(name, 4, 2),
                 [](int x, int y) { return x < 2 ? Gradient(x, y) : cv::Vec4b(0, 0, 0, 0); });

    // A mask of another size gives no combined image, and the colour texture no image at all.
    const std::wstring otherColour = Write("GLMaskedOther.bmp", 4, 2, Gradient);
    const std::wstring smallMask = Write("GLMaskedOther_mask.bmp", 2, 2, maskPixel);
    const std::wstring otherCombined = GetTempFolder(true) + L"_GLMaskedOther.bmp";
    std::remove(wide2utf(otherCombined).c_str());
    m_tempFiles.push_back(otherCombined);
    const std::shared_ptr<CGenTextureInfo> mismatched = manager.LoadTexture(otherColour.c_str());
    const std::shared_ptr<CGenTextureInfo> mismatchedMask = manager.LoadTexture(smallMask.c_str());
    ASSERT_TRUE(mismatched && mismatchedMask);
    mismatchedMask->SetRole(CGenTextureInfo::kRoleMask);
    mismatched->SetMaskTexture(mismatchedMask, true);
    {
        LogCapture log;
        manager.Update(0);
        std::vector<std::string> told;
        for (const std::string& line : log.Messages())
            if (line.find("GLMaskedOther") != std::string::npos)
                told.push_back(line);
        ASSERT_EQ(1u, told.size());
        EXPECT_EQ("texture 'GLMaskedOther.bmp' refused: it is 4 x 2 pixels and its mask 'GLMaskedOther_mask.bmp' "
                  "2 x 2: they cannot be combined",
                  told[0]);
    }
    EXPECT_FALSE(mismatched->HasImage());
    EXPECT_EQ(0u, mismatched->GetTextureId());
    EXPECT_FALSE(FileExists(wide2utf(otherCombined)));
    EXPECT_TRUE(m_messages.empty()) << "the mismatch is not shown";

    // A mask clear everywhere leaves a combined file of alpha 0 throughout: it stays clear,
    // not the opaque picture that such a file from elsewhere would be.
    const std::wstring hiddenColour = Write("GLMaskedHidden.bmp", 4, 2, Gradient);
    const std::wstring clearMask =
        Write("GLMaskedHidden_mask.bmp", 4, 2, [](int, int) { return cv::Vec4b(0, 7, 7, 255); });
    m_tempFiles.push_back(GetTempFolder(true) + L"_GLMaskedHidden.bmp");
    std::remove(wide2utf(m_tempFiles.back()).c_str());
    const std::shared_ptr<CGenTextureInfo> hidden = manager.LoadTexture(hiddenColour.c_str());
    const std::shared_ptr<CGenTextureInfo> hiddenMask = manager.LoadTexture(clearMask.c_str());
    ASSERT_TRUE(hidden && hiddenMask);
    hidden->SetRole(CGenTextureInfo::kRoleColourWithMask);
    hiddenMask->SetRole(CGenTextureInfo::kRoleMask);
    hidden->SetMaskTexture(hiddenMask, true);
    manager.Update(0);
    const uint32_t hiddenName = hidden->GetTextureId();
    ASSERT_NE(0u, hiddenName);
    ExpectPixels(TexturePixels(hiddenName, 4, 2), [](int, int) { return cv::Vec4b(0, 0, 0, 0); });
}

TEST_F(TextureManagerGLTest, OutOfMemoryWhileLoadingIsShownOnTheMainThread)
{
    CGenTextureManager& manager = Manager();
    manager.FinalizeTextures();
    const int big = 64;
    std::vector<std::shared_ptr<CGenTextureInfo>> refused;
    for (int i = 0; i < 4; ++i) {
        // 24 bits, so that only the image library's decode asks for the pixels.
        const std::wstring path = Write("big" + std::to_string(i) + ".bmp", big, big, Gradient, 24);
        refused.push_back(manager.LoadTexture(path.c_str()));
        ASSERT_NE(nullptr, refused.back());
    }
    const std::shared_ptr<CGenTextureInfo> small =
        manager.LoadTexture(Write("small.bmp", 2, 2, Gradient).c_str());
    ASSERT_NE(nullptr, small);
    LogCapture log;
    {
        cv::MatAllocator* previous = cv::Mat::getDefaultAllocator();
        RefusingAllocator refusing(previous, static_cast<std::size_t>(big * big * 4));
        cv::Mat::setDefaultAllocator(&refusing);
        manager.Update(0);
        cv::Mat::setDefaultAllocator(previous);
    }
    for (const auto& record : refused)
        EXPECT_FALSE(record->HasImage());
    EXPECT_TRUE(small->HasImage()) << "the other loads go on";
    EXPECT_TRUE(manager.Pending().empty());

    // Failures on the loading threads wait for the main thread's message loop: one box for
    // the load, while the log counts every refused image.
    ShowPendingAsyncMessages();
    EXPECT_EQ(std::vector<std::wstring>{L"Out of memory"}, m_messages);
    const std::vector<std::string> lines = log.Messages();
    EXPECT_EQ(refused.size(), static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.rfind("Out of memory (", 0) == 0;
              })));
    for (const std::thread::id& id : m_messageThreads)
        EXPECT_EQ(GetMainThreadId(), id);

    // A later request loads them once memory is there again.
    for (const auto& record : refused)
        manager.LoadTexture(record->GetFileName().c_str());
    manager.Update(0);
    for (const auto& record : refused)
        EXPECT_TRUE(record->HasImage());
}

// The default log level: what a user sees without asking for more.
constexpr int kDefaultLogLevel = 3;

std::vector<std::string> Shown(const LogCapture& log)
{
    std::vector<std::string> shown;
    for (const qz::LogLine& line : log.Lines())
        if (line.level <= kDefaultLogLevel)
            shown.push_back(line.message);
    return shown;
}

// A style of more large textures than the decoded-pixel budget holds at once: 36 images of
// 64 x 64 under a budget of 32 of them (as 36 fabrics' 4096 x 4096 maps are under a budget
// of 2 GiB), and one image larger than the whole budget.
TEST_F(TextureManagerGLTest, TexturesPastThePixelBudgetWaitForUploadsAndAllLoad)
{
    constexpr int kSide = 64;
    constexpr int kTextures = 36;
    constexpr long long kBudget = 32LL * kSide * kSide;
    struct BudgetScope {
        BudgetScope() { ImagePixelReservation::SetBudgetPixels(kBudget); }
        ~BudgetScope() { ImagePixelReservation::SetBudgetPixels(0); }
    } budget;
    const long long heldBefore = ImagePixelReservation::PixelsInUse();
    ASSERT_EQ(0, heldBefore);
    CGenTextureManager& manager = Manager();
    manager.FinalizeTextures();
    std::vector<std::shared_ptr<CGenTextureInfo>> records;
    for (int i = 0; i < kTextures; ++i) {
        records.push_back(manager.LoadTexture(Write("t" + std::to_string(i) + ".bmp", kSide, kSide, Gradient).c_str()));
        ASSERT_NE(nullptr, records.back());
    }
    // 400 x 400 pixels can never be held: refused, and never tried again.
    const std::shared_ptr<CGenTextureInfo> huge = manager.LoadTexture(Write("huge.bmp", 400, 400, Gradient).c_str());
    ASSERT_NE(nullptr, huge);
    const auto withImage = [&] {
        return std::count_if(records.begin(), records.end(), [](const auto& r) { return r->HasImage(); });
    };

    LogCapture log;
    manager.Update(0);
    EXPECT_EQ(32, withImage());
    EXPECT_EQ(4u, manager.WaitingForBudget().size());
    EXPECT_LE(ImagePixelReservation::PixelsInUse(), kBudget) << "the budget bounds what is in flight";
    EXPECT_FALSE(huge->HasImage());
    const std::vector<std::string> shown = Shown(log);
    ASSERT_EQ(1u, shown.size()) << "only the image larger than the budget is refused";
    EXPECT_EQ(0u, shown[0].rfind("texture 'huge.bmp' refused: too large for the memory images may take: 400 x 400 "
                                 "pixels",
                                 0))
        << shown[0];
    // Nothing was given back: no frame is worth drawing yet.
    EXPECT_FALSE(manager.HasImagesToRetry());
    EXPECT_FALSE(m_universe->Go1());

    // A frame binds the loaded ones: their pixels go to GL and their shares come back.
    for (const auto& record : records) {
        if (record->HasImage()) {
            EXPECT_NE(0u, record->GetTextureId());
        }
    }
    EXPECT_TRUE(m_universe->Go1()) << "the next frame would load the rest";
    manager.Update(0);
    EXPECT_EQ(kTextures, withImage());
    EXPECT_TRUE(manager.WaitingForBudget().empty());
    EXPECT_LE(ImagePixelReservation::PixelsInUse(), kBudget);
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const uint32_t name = records[i]->GetTextureId();
        ASSERT_NE(0u, name);
        ExpectPixels(TexturePixels(name, kSide, kSide), Gradient);
    }
    EXPECT_FALSE(huge->HasImage());
    EXPECT_EQ(1u, Shown(log).size());
    EXPECT_EQ(heldBefore, ImagePixelReservation::PixelsInUse());
    EXPECT_FALSE(m_universe->Go1()) << "nothing is left to wait for";
}

// Budgets for the test's few small images, put back when it ends.
struct Budgets {
    Budgets(long long pixels, long long addressBytes)
    {
        ImagePixelReservation::SetBudgetPixels(pixels);
        ImageAddressReservation::SetBudgetBytes(addressBytes);
    }
    ~Budgets()
    {
        ImagePixelReservation::SetBudgetPixels(0);
        ImageAddressReservation::SetBudgetBytes(0);
        g_trace.noMemoryForWidth = 0;
    }
};

cv::Vec4b Other(int x, int y)
{
    return cv::Vec4b(90, static_cast<unsigned char>(5 * x), static_cast<unsigned char>(7 * y), 255);
}

// Three decoded images that no frame draws (hidden or out of view) hold the whole budget; the
// texture drawn is read last, beside two more undrawn ones that wait with it. Frames come
// without input until the drawn one is in, then stop.
TEST_F(TextureManagerGLTest, UndrawnImagesGiveTheBudgetBackToATextureThatIsDrawn)
{
    constexpr int kSide = 64;
    const Budgets budget(3LL * kSide * kSide, 0);
    CGenTextureManager& manager = Manager();
    manager.FinalizeTextures();
    std::vector<std::shared_ptr<CGenTextureInfo>> holders;
    for (int i = 0; i < 3; ++i)
        holders.push_back(manager.LoadTexture(Write("holder" + std::to_string(i) + ".bmp", kSide, kSide, Gradient).c_str()));
    manager.Update(0);
    for (const auto& holder : holders)
        ASSERT_TRUE(holder->HasImage());
    for (int i = 3; i < 5; ++i)
        holders.push_back(manager.LoadTexture(Write("holder" + std::to_string(i) + ".bmp", kSide, kSide, Gradient).c_str()));
    const std::shared_ptr<CGenTextureInfo> drawn = manager.LoadTexture(Write("drawn.bmp", kSide, kSide, Other).c_str());
    manager.Update(0);
    ASSERT_TRUE(drawn->IsWaitingForBudget());
    EXPECT_FALSE(manager.HasImagesToRetry()) << "no frame has drawn it yet";
    // The frame draws it untextured while it waits.
    EXPECT_EQ(0u, drawn->GetTextureId());

    // Each frame updates the manager and draws only the one texture.
    int frames = 0;
    while (manager.HasImagesToRetry() && frames < 10) {
        ++frames;
        manager.Update(0);
        drawn->GetTextureId();
    }
    const uint32_t name = drawn->GetTextureId();
    ASSERT_NE(0u, name) << "after " << frames << " frames";
    ExpectPixels(TexturePixels(name, kSide, kSide), Other);
    EXPECT_FALSE(manager.HasImagesToRetry()) << "idle once it is in";
    EXPECT_LE(ImagePixelReservation::PixelsInUse(), 3LL * kSide * kSide);

    // A holder that comes into view reads its file again.
    const auto given = std::find_if(holders.begin(), holders.end(), [](const auto& h) { return !h->HasImage(); });
    ASSERT_NE(holders.end(), given);
    EXPECT_EQ(0u, (*given)->GetTextureId());
    for (frames = 0; manager.HasImagesToRetry() && frames < 10; ++frames) {
        manager.Update(0);
        (*given)->GetTextureId();
    }
    const uint32_t again = (*given)->GetTextureId();
    ASSERT_NE(0u, again);
    ExpectPixels(TexturePixels(again, kSide, kSide), Gradient);
    EXPECT_FALSE(manager.HasImagesToRetry());
}

// A driver without memory for one texture: it is drawn untextured (no texture without
// storage, which samples as black), told once, and uploaded once memory is given back.
TEST_F(TextureManagerGLTest, AFailedUploadIsDrawnUntexturedAndTriedAgainWhenMemoryComesBack)
{
    const Budgets budget(0, 0);
    CGenTextureManager& manager = Manager();
    manager.FinalizeTextures();
    const auto big = manager.LoadTexture(Write("big.bmp", 32, 32, Gradient).c_str());
    const auto small = manager.LoadTexture(Write("small.bmp", 8, 8, Gradient).c_str());
    const auto spare = manager.LoadTexture(Write("spare.bmp", 4, 4, Gradient).c_str());
    manager.Update(0);
    ASSERT_NE(0u, spare->GetTextureId());
    g_trace.noMemoryForWidth = 32;
    LogCapture log;
    EXPECT_EQ(0u, big->GetTextureId());
    EXPECT_EQ(0u, big->GetTextureId());
    EXPECT_NE(0u, small->GetTextureId()) << "the others are drawn";
    EXPECT_TRUE(big->IsWaitingForMemory());
    std::vector<std::string> shown = Shown(log);
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(0u, shown[0].rfind("texture 'big.bmp' is drawn untextured: the GL driver has no memory for its 32 x 32 "
                                 "pixels",
                                 0))
        << shown[0];
    manager.Update(0);
    EXPECT_FALSE(manager.HasImagesToRetry()) << "nothing came back to try with";
    EXPECT_FALSE(big->HasImage());

    // Tried again when a texture goes, and still failing: no second line.
    small->ReleaseTexture();
    EXPECT_TRUE(manager.HasImagesToRetry());
    manager.Update(0);
    EXPECT_EQ(0u, big->GetTextureId());
    EXPECT_EQ(1u, Shown(log).size());

    g_trace.noMemoryForWidth = 0;
    spare->ReleaseTexture();
    EXPECT_TRUE(manager.HasImagesToRetry());
    manager.Update(0);
    const uint32_t name = big->GetTextureId();
    ASSERT_NE(0u, name);
    ExpectPixels(TexturePixels(name, 32, 32), Gradient);
    EXPECT_FALSE(big->IsWaitingForMemory());
    EXPECT_EQ(1u, Shown(log).size());
}

// Under an address-space limit, room for two textures' GL copies and nearly a third decode:
// the third is refused as out of memory (not as a bad file), told once, drawn untextured,
// and loads once a texture is released.
TEST_F(TextureManagerGLTest, TexturesPastTheAddressSpaceLeftWaitForATextureToGo)
{
    constexpr int kSide = 64;
    const long long copy = [] {
        ImageLogName sizes("texture", L"sizes");
        sizes.ReserveDeviceCopy(0, true);
        return sizes.DeviceCopyBytes(kSide, kSide);
    }();
    const long long pixelBytes = 4LL * kSide * kSide;
    const Budgets budget(0, 3 * copy + 2 * pixelBytes - 1);
    CGenTextureManager& manager = Manager();
    manager.FinalizeTextures();
    std::vector<std::shared_ptr<CGenTextureInfo>> records;
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        records.push_back(manager.LoadTexture(Write("t" + std::to_string(i) + ".bmp", kSide, kSide, Gradient).c_str()));
        manager.Update(0);
        records.back()->GetTextureId();
    }
    EXPECT_NE(0u, records[0]->GetTextureId());
    EXPECT_NE(0u, records[1]->GetTextureId());
    EXPECT_EQ(0u, records[2]->GetTextureId());
    EXPECT_TRUE(records[2]->IsWaitingForMemory());
    EXPECT_EQ(2 * copy, ImageAddressReservation::BytesInDevice());
    const std::vector<std::string> shown = Shown(log);
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(0u, shown[0].rfind("texture 't2.bmp' refused: out of memory: ", 0)) << shown[0];
    manager.Update(0);
    EXPECT_FALSE(manager.HasImagesToRetry());

    records[0]->ReleaseTexture();
    EXPECT_TRUE(manager.HasImagesToRetry());
    manager.Update(0);
    const uint32_t name = records[2]->GetTextureId();
    ASSERT_NE(0u, name);
    ExpectPixels(TexturePixels(name, kSide, kSide), Gradient);
    EXPECT_EQ(1u, Shown(log).size());
    EXPECT_FALSE(manager.HasImagesToRetry());
}

} // namespace
