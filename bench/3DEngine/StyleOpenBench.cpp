// Opening a generated style of 1,000,000 triangles and two 2048 x 2048 textures into a
// universe, beside reading the same file and inflating it with libdeflate alone (the limit
// any opening stands on). All report bytes of the unpacked stream per second; the reader's own
// inflater alone is measured too, to show how much of the gap it is.
#include "StyleFixture.h"

#include "QZMExport.h"

#include "GeomMash.h"
#include "MGeometry.h"
#include "MImage.h"
#include "MRootNode.h"
#include "MUniverse.h"
#include "OglTextureInfo.h"
#include "PolySection.h"

#include "NullRenderDevice.h"

#include "QzDesktop.h"
#include "QzZip.h"
#include "QzUnicode.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Texture records without GL, as the reader needs them to take the images.
class TextureDevice : public NullRenderDevice {
public:
    // The record is tied to the owner and universe it is asked for, and its first argument stays
    // null, so no GL object is made here.
    std::shared_ptr<OglTextureInfo> CreateTexture(CGenTextureInfoTarget* owner, CMUniverse* universe) override
    {
        return std::make_shared<OglTextureInfo>(nullptr, owner, universe);
    }
};

struct Fixture {
    std::string folder;
    std::string path;
    // Size of the inflated stream as the writer reports it. Zero means the style was not written,
    // and each benchmark tests for that before its loop. It also sizes the baseline's output
    // buffer and scales the reported throughput.
    std::size_t unpacked = 0;
};

// A copy of the folder name outside the fixture, because the exit handler is registered while the
// fixture is still being built. The fixture's destructor is registered after that and so runs
// before the handler, which could no longer read the folder from it.
std::string g_fixtureFolder;

// Builds the style on the first call and returns the same one afterwards. The benchmarks call it
// ahead of their loops, so generating and writing the file is not timed.
const Fixture& Style()
{
    static const Fixture fixture = [] {
        qz::InitWindowing(qz::WindowingBackend::Headless);
        InitImageLibrary();
        Fixture f;
        // The process id keeps concurrent runs apart. The trailing slash is needed because file
        // and folder names are appended directly.
        f.folder = "/tmp/qz-style-bench-" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(f.folder);
        g_fixtureFolder = f.folder;
        std::atexit([] {
            // The overload taking an error code does not throw on a file system error; an
            // exception leaving an exit handler would terminate the process.
            std::error_code ignored;
            std::filesystem::remove_all(g_fixtureFolder, ignored);
        });
        f.path = f.folder + "style.qzm";
        f.unpacked = style::WriteQzm(f.path, style::MakeSections());
        return f;
    }();
    return fixture;
}

// Returns the whole file, or an empty vector if it cannot be opened or is read short. Callers need
// no check of their own, as empty input fails in the inflater and ends the benchmark with an
// error.
std::vector<unsigned char> ReadAll(const std::string& path)
{
    std::vector<unsigned char> bytes;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return bytes;
    std::fseek(in, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(std::ftell(in)));
    std::fseek(in, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size())
        bytes.clear();
    std::fclose(in);
    return bytes;
}

void BM_StyleOpen(benchmark::State& state)
{
    const Fixture& f = Style();
    if (!f.unpacked) {
        state.SkipWithError("the style was not written");
        return;
    }
    const std::wstring path = utf2Wide(f.path);
    std::size_t triangles = 0;
    for (auto _ : state) {
        // Building the universe, device, scene and reader is kept off the clock, so that only
        // LoadFile is timed. Each round gets fresh objects, and nothing loaded earlier is met
        // again.
        state.PauseTiming();
        auto universe = std::make_unique<CMUniverse>();
        universe->AdoptDevice(std::make_unique<TextureDevice>());
        auto root = std::make_unique<CMRootNode>(universe.get());
        auto* group = new CMNode();
        root->AddChild(group);
        auto reader = std::make_unique<CQZMExport>();
        // Lies inside the fixture folder, so the exit handler removes whatever is unpacked there.
        reader->unpackFolder = utf2Wide(f.folder + "unpack/");
        state.ResumeTiming();

        // As after the environment was opened: mesh records carry their extra byte.
        if (!reader->LoadFile(path.c_str(), group, MakeReadContext(universe.get(), kSceneVersionAfterOpen))) {
            state.SkipWithError("the style did not open");
            break;
        }

        state.PauseTiming();
        // Reset each round, so the check after the loop sees the triangles of one opening and not
        // a running sum.
        triangles = 0;
        for (const auto& mesh : reader->meshes)
            for (const CPolySection* section : mesh->sections)
                triangles += section ? static_cast<std::size_t>(section->triangleCount) : 0;
        // The universe goes last, since the root node was built on a raw pointer to it. The
        // reader's meshes have been counted by now.
        root.reset();
        reader.reset();
        universe.reset();
        state.ResumeTiming();
    }
    if (triangles != static_cast<std::size_t>(style::kTriangles))
        state.SkipWithError("unexpected triangle count");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.unpacked));
}
BENCHMARK(BM_StyleOpen)->Unit(benchmark::kMillisecond);

void BM_StyleOpen_Baseline(benchmark::State& state)
{
    const Fixture& f = Style();
    if (!f.unpacked) {
        state.SkipWithError("the style was not written");
        return;
    }
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    std::vector<unsigned char> out(f.unpacked);
    for (auto _ : state) {
        const std::vector<unsigned char> packed = ReadAll(f.path);
        std::size_t size = 0;
        // With a size pointer given, libdeflate reports success even when the output is shorter
        // than the buffer, so the size has to be compared as well. A longer stream fails for lack
        // of space.
        if (libdeflate_zlib_decompress(inflater, packed.data(), packed.size(), out.data(), out.size(), &size) !=
                LIBDEFLATE_SUCCESS ||
            size != f.unpacked) {
            state.SkipWithError("libdeflate did not inflate the style");
            // Leaves the loop rather than the function, so the decompressor below is still freed.
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    libdeflate_free_decompressor(inflater);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.unpacked));
}
BENCHMARK(BM_StyleOpen_Baseline)->Unit(benchmark::kMillisecond);

// Not a baseline: the share of the opening that is the reader's inflater.
void BM_StyleInflateOnly(benchmark::State& state)
{
    const Fixture& f = Style();
    if (!f.unpacked) {
        state.SkipWithError("the style was not written");
        return;
    }
    for (auto _ : state) {
        const std::vector<unsigned char> packed = ReadAll(f.path);
        CUnZip unzip(true);
        // The limit has to be in place before unpacking starts; it is the reader's own constant.
        unzip.SetOutputLimit(CQZMExport::kMaxUnpackedBytes);
        if (!unzip.UnZipBuffer(packed.data(), static_cast<int>(packed.size())) ||
            static_cast<std::size_t>(unzip.GetLength()) != f.unpacked) {
            state.SkipWithError("the inflater did not unpack the style");
            break;
        }
        benchmark::DoNotOptimize(unzip.GetBuffer());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.unpacked));
}
BENCHMARK(BM_StyleInflateOnly)->Unit(benchmark::kMillisecond);

} // namespace
