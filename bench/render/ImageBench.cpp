// The image kernels on a 4096 x 4096 image against plain loops and the libraries' own calls:
// the row conversion and premultiply against single-threaded loops, the mip chain against
// OpenCV's area chain, the colour transform against one call over the whole buffer, and the
// loading of 16 texture files on all workers against one thread.
#include "ColorKernels.h"
#include "ColorProfileCache.h"
#include "ColorTables.h"
#include "MImage.h"

#include "AppFolders.h"
#include "ColorPack.h"
#include "TextConv.h"

#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kSide = 4096;
constexpr int kFiles = 16;
constexpr int kFileSide = 1024;

// Runs its body once per process, and each benchmark calls it first. The flag is not locked, so
// calls must not overlap on several threads.
void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    InitColorTables();
    std::wstring folder;
    Utf8ToWide(folder, QZ_RESOURCES_DIR "/");
    SetResourcesFolder(folder);
    InitImageLibrary();
}

// Smooth gradients with partial alpha, so that no pixel takes the kernels' shortcuts.
const cv::Mat& Source()
{
    // Built on first use and shared by the benchmarks. It is handed out as const, and those that
    // work in place take a copy.
    static cv::Mat image = [] {
        cv::Mat m(kSide, kSide, CV_8UC4);
        for (int y = 0; y < kSide; ++y) {
            uint8_t* p = m.ptr<uint8_t>(y);
            for (int x = 0; x < kSide; ++x, p += 4) {
                // The casts keep the low 8 bits, so the ramps restart every 256 pixels.
                p[0] = static_cast<uint8_t>(x);
                p[1] = static_cast<uint8_t>(y);
                p[2] = static_cast<uint8_t>(x ^ y);
                // Alpha runs from 1 to 254 and is never fully clear or fully opaque: x + y = 253
                // gives 254, and x + y = 254 starts again at 1.
                p[3] = static_cast<uint8_t>(1 + (x + y) % 254);
            }
        }
        return m;
    }();
    return image;
}

void BM_Srgb8ToLinear16(benchmark::State& state)
{
    Setup();
    cv::Mat dst;
    for (auto _ : state) {
        Srgb8ToLinear16(Source(), dst);
        benchmark::ClobberMemory();
    }
    // One item is one pixel, 16,777,216 per round. The product starts from the 64-bit iteration
    // count, so it is not computed in int.
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// OpenCV's own table kernel (all cores), with the alpha channel's entries the identity.
void BM_Srgb8ToLinear16_Baseline(benchmark::State& state)
{
    Setup();
    cv::Mat table(1, 256, CV_16UC4);
    for (int i = 0; i < 256; ++i) {
        const auto linear = static_cast<uint16_t>(Srgb8ToLinear16Table[i]);
        // Four channels per entry let one lookup treat colour and alpha differently. Alpha is only
        // widened: 200 stays 200 in 16 bits.
        table.at<cv::Vec<uint16_t, 4>>(0, i) = {linear, linear, linear, static_cast<uint16_t>(i)};
    }
    // Kept outside the loop, so OpenCV allocates the output in the first round and reuses it
    // afterwards.
    cv::Mat dst;
    for (auto _ : state) {
        cv::LUT(Source(), table, dst);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_PremultiplyAlpha(benchmark::State& state)
{
    Setup();
    cv::Mat image = Source().clone();
    for (auto _ : state) {
        state.PauseTiming();
        // The kernel works in place, so each round needs the untouched pixels back; otherwise
        // colours would be multiplied by alpha again and again. The copy goes into the existing
        // buffer, off the clock.
        Source().copyTo(image);
        state.ResumeTiming();
        PremultiplyAlpha(image, true);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_PremultiplyAlpha_Baseline(benchmark::State& state)
{
    Setup();
    cv::Mat image = Source().clone();
    for (auto _ : state) {
        state.PauseTiming();
        Source().copyTo(image);
        state.ResumeTiming();
        for (int y = 0; y < kSide; ++y) {
            uint8_t* p = image.ptr<uint8_t>(y);
            for (int x = 0; x < kSide; ++x, p += 4) {
                const float a = p[3];
                for (int c = 0; c < 3; ++c) {
                    // The first factor is 1/255 and turns alpha into a fraction. The second scales
                    // the 16-bit linear value for the spline: 65535 at alpha 255 gives about 1024,
                    // and at alpha 51 about 205.
                    const float u = static_cast<float>(Srgb8ToLinear16Table[p[c]]) * a * 0.003921569f * 0.015625238f;
                    const long v = std::lrint(EvaluateSpline(LinearToSrgbSpline, u) * 255.0f);
                    // Clamped while still a long, since a cast alone would wrap 256 to 0. Alpha
                    // itself is left as it was.
                    p[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// The vector of levels lives across rounds and is passed in again each time. No item count is set,
// so only times are reported here and in the baseline.
void BM_BuildMipChain(benchmark::State& state)
{
    Setup();
    MImage image;
    image.CreateFromPixels(kSide, kSide, Source().data);
    std::vector<MImage> levels;
    for (auto _ : state) {
        image.BuildMipChain(levels);
        benchmark::DoNotOptimize(levels.data());
    }
}

// OpenCV's own chain: each level resized from the one above with area interpolation.
void BM_BuildMipChain_Baseline(benchmark::State& state)
{
    Setup();
    std::vector<cv::Mat> levels;
    for (auto _ : state) {
        // Drops the previous round's levels, so each round allocates its images anew.
        levels.clear();
        cv::Mat previous = Source();
        // Runs until both sides are 1: from 4096 that makes 12 levels, 2048 down to 1, without the
        // base image. The max calls below would hold a shorter side at 1 while the longer one goes
        // on halving.
        for (int w = kSide, h = kSide; w > 1 || h > 1;) {
            w = std::max(w / 2, 1);
            h = std::max(h / 2, 1);
            cv::Mat next;
            cv::resize(previous, next, cv::Size(w, h), 0, 0, cv::INTER_AREA);
            levels.push_back(next);
            // Copies only the matrix header; both names share the pixels, so the next level is
            // read from this one without a copy.
            previous = next;
        }
        benchmark::DoNotOptimize(levels.data());
    }
}

void BM_TransformImage(benchmark::State& state)
{
    Setup();
    cv::Mat image = Source().clone();
    const ColorProfile from = GetSrgbProfile();
    const ColorProfile to = GetRgbProfile();
    // Asked for before the loop, so that missing profiles end in an error instead of a time for no
    // work.
    if (!GetImageTransform(from, to)) {
        state.SkipWithError("no colour profiles in the resources folder");
        return;
    }
    for (auto _ : state) {
        TransformImage(image, from, to);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_TransformImage_Baseline(benchmark::State& state)
{
    Setup();
    cv::Mat image = Source().clone();
    // Held for the whole loop, because the tasks use the raw handle taken from it.
    const ColorTransform transform = GetImageTransform(GetSrgbProfile(), GetRgbProfile());
    if (!transform) {
        state.SkipWithError("no colour profiles in the resources folder");
        return;
    }
    // Little CMS has no threaded call of its own here; a user shares the cache-free transform
    // across the cores by rows, as far as the library goes.
    for (auto _ : state) {
        tbb::parallel_for(tbb::blocked_range<int>(0, image.rows), [&](const tbb::blocked_range<int>& rows) {
            // Input and output are the same row, and the tasks' rows do not overlap. The last
            // argument counts pixels, not bytes. The image is not restored between rounds, so
            // later rounds convert already converted colours; only the time is of use.
            for (int y = rows.begin(); y < rows.end(); ++y)
                cmsDoTransform(transform.get(), image.ptr(y), image.ptr(y), static_cast<cmsUInt32Number>(kSide));
        });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// A folder of this process's own, removed at exit: a second run rewriting shared files while
// this one decodes them crashed the decoder.
struct BenchFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("qz_image_bench_" + std::to_string(static_cast<long>(getpid())));
    ~BenchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Sixteen Adobe-RGB-tagged JPEG files: decoding and colour conversion, as textures load them.
const std::vector<std::wstring>& TextureFiles()
{
    // Declared before the list because building the list uses the folder; the static files below
    // are then written into a folder that is removed at exit.
    static BenchFolder benchFolder;
    static std::vector<std::wstring> files = [] {
        std::vector<std::wstring> paths;
        const std::string folder = benchFolder.path.string();
        std::filesystem::create_directories(folder);
        std::ifstream in(QZ_RESOURCES_DIR "/ColorProfiles/RGB Profiles/AdobeRGB1998.icc", std::ios::binary);
        const std::vector<uint8_t> profile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (int i = 0; i < kFiles; ++i) {
            cv::Mat bgr;
            // Each crop starts 64 pixels further along the diagonal, so the files differ. The last
            // one covers 960 to 1983, well inside the source. Alpha is dropped, as JPEG has no
            // channel for it.
            cv::cvtColor(Source()(cv::Rect(i * 64, i * 64, kFileSide, kFileSide)), bgr, cv::COLOR_BGRA2BGR);
            std::vector<uint8_t> jpeg;
            cv::imencode(".jpg", bgr, jpeg);
            std::vector<uint8_t> app2 = {0xFF, 0xE2};
            // The segment length counts its own 2 bytes, the 12-byte signature, the 2 chunk bytes
            // and the profile, but not the marker FF E2. A 560-byte profile gives 576, written
            // high byte first as 02 40. The field has 16 bits, so a single segment holds at most
            // 65519 bytes of profile.
            const size_t length = 2 + 12 + 2 + profile.size();
            app2.push_back(static_cast<uint8_t>(length >> 8));
            app2.push_back(static_cast<uint8_t>(length));
            const char marker[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
            app2.insert(app2.end(), marker, marker + 12);
            // Chunk number, then chunk count: this is 1 of 1, since the profile is not split.
            app2.push_back(1);
            app2.push_back(1);
            app2.insert(app2.end(), profile.begin(), profile.end());
            // Goes in right after the two-byte start-of-image marker, which has to stay first in a
            // JPEG file.
            jpeg.insert(jpeg.begin() + 2, app2.begin(), app2.end());
            const std::string path = folder + "/texture" + std::to_string(i) + ".jpg";
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the path joins the list.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                         static_cast<std::streamsize>(jpeg.size()));
            std::wstring wide;
            Utf8ToWide(wide, path);
            paths.push_back(wide);
        }
        return paths;
    }();
    return files;
}

// What a texture's image load does: read, decode, convert into sRGB, premultiply.
void LoadTexture(const std::wstring& path)
{
    MImage image;
    if (image.Load(path, true, true, false)) {
        cv::Mat pixels = image.GetMat();
        PremultiplyAlpha(pixels, true);
    }
    benchmark::DoNotOptimize(image.GetMat().data);
}

void BM_LoadTextures(benchmark::State& state)
{
    Setup();
    // Fetched ahead of the loop, so encoding and writing the files is not timed. Each round then
    // reads and decodes all 16 again.
    const std::vector<std::wstring>& files = TextureFiles();
    for (auto _ : state)
        tbb::parallel_for(0, kFiles, [&](int i) { LoadTexture(files[static_cast<size_t>(i)]); });
}

void BM_LoadTextures_Baseline(benchmark::State& state)
{
    Setup();
    const std::vector<std::wstring>& files = TextureFiles();
    // An arena with one slot holds the work to the calling thread. That includes TBB loops started
    // inside the loading itself, which a plain loop over the files would let spread to other
    // workers.
    tbb::task_arena one(1);
    for (auto _ : state)
        one.execute([&] {
            for (const std::wstring& file : files)
                LoadTexture(file);
        });
}

} // namespace

// Benchmarks run in the order they are registered, so each kernel's result is printed directly
// above its baseline.
BENCHMARK(BM_Srgb8ToLinear16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Srgb8ToLinear16_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PremultiplyAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PremultiplyAlpha_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildMipChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildMipChain_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformImage_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTextures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTextures_Baseline)->Unit(benchmark::kMillisecond);
