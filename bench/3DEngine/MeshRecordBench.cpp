// Reading section records beside copying the same bytes, and face plus vertex normals of a
// million triangles: four at a time on one thread beside a plain scalar loop, and on all
// threads beside one.
#include "MeshFixtures.h"

#include "PolySection.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kSections = 16;
constexpr int kSectionVertices = 60000;
constexpr int kSectionTriangles = 120000;
constexpr int kNormalTriangles = 1000000;
constexpr int kNormalVertices = 500000;

const std::vector<unsigned char>& SectionBytes()
{
    static const std::vector<unsigned char> bytes = [] {
        CMemFileSZ out;
        ArchiveStreams archive(nullptr, &out);
        for (int i = 0; i < kSections; ++i)
            MakeRandomSection(kSectionVertices, kSectionTriangles, static_cast<uint32_t>(i))->Write(archive);
        return std::vector<unsigned char>(out.GetData(), out.GetData() + out.GetSize());
    }();
    return bytes;
}

void BM_ReadSectionRecords(benchmark::State& state)
{
    const std::vector<unsigned char>& bytes = SectionBytes();
    CMemFileSZ in(bytes.data(), bytes.size());
    for (auto _ : state) {
        in.SeekToBegin();
        ArchiveStreams archive(&in, nullptr);
        for (int i = 0; i < kSections; ++i) {
            CPolySection section;
            if (!section.Read(archive))
                state.SkipWithError("a section did not read");
            benchmark::DoNotOptimize(section.Geo().vertices.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadSectionRecords)->Unit(benchmark::kMillisecond);

// The same bytes copied into freshly allocated arrays, as the reader's arrays are.
void BM_ReadSectionRecords_Baseline(benchmark::State& state)
{
    const std::vector<unsigned char>& bytes = SectionBytes();
    const std::size_t piece = bytes.size() / kSections;
    for (auto _ : state) {
        for (int i = 0; i < kSections; ++i) {
            std::unique_ptr<unsigned char[]> copy(new unsigned char[piece]);
            std::memcpy(copy.get(), bytes.data() + piece * static_cast<std::size_t>(i), piece);
            benchmark::DoNotOptimize(copy.get());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadSectionRecords_Baseline)->Unit(benchmark::kMillisecond);

CPolySection& NormalSection()
{
    static std::unique_ptr<CPolySection> section = MakeRandomSection(kNormalVertices, kNormalTriangles, 5);
    return *section;
}

int Threads(const benchmark::State& state)
{
    return static_cast<int>(state.range(0));
}

void BM_FaceAndVertexNormals(benchmark::State& state)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(Threads(state)));
    CPolySection& section = NormalSection();
    for (auto _ : state) {
        section.UpdateFaceNormalsAndBounds();
        section.ComputeVertexNormals(true);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNormalTriangles);
}

// What a straightforward loop does for the same result on as many threads: the triangles
// in parallel straight from the vertex and index arrays, the sums into the vertices in one
// pass, then the vertex sums normalised in parallel.
void BM_FaceAndVertexNormals_Baseline(benchmark::State& state)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(Threads(state)));
    CPolySection& section = NormalSection();
    std::vector<float> faces(static_cast<std::size_t>(kNormalTriangles) * 3);
    const auto triangles = static_cast<std::size_t>(kNormalTriangles);
    for (auto _ : state) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, triangles), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t t = r.begin(); t < r.end(); ++t) {
                const float* p0 = section.Geo().vertices[section.GetIndex(3 * t)].position;
                const float* p1 = section.Geo().vertices[section.GetIndex(3 * t + 1)].position;
                const float* p2 = section.Geo().vertices[section.GetIndex(3 * t + 2)].position;
                const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
                const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
                float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
                const float l2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
                const float s = l2 < 1e-12f ? 0.0f : 1.0f / std::sqrt(l2);
                for (int k = 0; k < 3; ++k)
                    faces[3 * t + static_cast<std::size_t>(k)] = n[k] * s;
            }
        });
        for (int v = 0; v < kNormalVertices; ++v)
            std::memset(section.EditGeo().vertices[static_cast<std::size_t>(v)].normal, 0, 12);
        for (std::size_t t = 0; t < static_cast<std::size_t>(kNormalTriangles); ++t) {
            for (std::size_t k = 0; k < 3; ++k) {
                float* out = section.EditGeo().vertices[section.GetIndex(3 * t + k)].normal;
                for (int c = 0; c < 3; ++c)
                    out[c] += faces[3 * t + static_cast<std::size_t>(c)];
            }
        }
        tbb::parallel_for(tbb::blocked_range<int>(0, kNormalVertices), [&](const tbb::blocked_range<int>& r) {
            for (int v = r.begin(); v < r.end(); ++v) {
                float* n = section.EditGeo().vertices[static_cast<std::size_t>(v)].normal;
                const float l2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
                const float s = l2 < 1e-12f ? 0.0f : 1.0f / std::sqrt(l2);
                for (int c = 0; c < 3; ++c)
                    n[c] *= s;
            }
        });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNormalTriangles);
}

// The face normals alone, the part that runs in parallel.
void BM_FaceNormals(benchmark::State& state)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(Threads(state)));
    static const auto input = [] {
        CPolySection& section = NormalSection();
        std::pair<std::vector<float>, std::vector<int32_t>> in;
        in.first.resize(static_cast<std::size_t>(kNormalVertices) * 3 + 1);
        for (std::size_t v = 0; v < static_cast<std::size_t>(kNormalVertices); ++v)
            std::memcpy(&in.first[3 * v], section.Geo().vertices[v].position, 12);
        for (std::size_t t = 0; t < static_cast<std::size_t>(kNormalTriangles); ++t) {
            for (std::size_t k = 0; k < 3; ++k)
                in.second.push_back(static_cast<int32_t>(section.GetIndex(3 * t + k)));
            in.second.push_back(1);
        }
        return in;
    }();
    std::vector<float> normals(static_cast<std::size_t>(kNormalTriangles) * 3);
    for (auto _ : state) {
        CPolySection::ComputeTriangleNormals(input.first.data(), input.second.data(), normals.data(), kNormalTriangles);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNormalTriangles);
}

void ThreadArgs(benchmark::internal::Benchmark* b)
{
    b->Arg(1);
    const auto cores = static_cast<int>(std::thread::hardware_concurrency());
    if (cores > 1)
        b->Arg(cores);
    b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_FaceAndVertexNormals)->Apply(ThreadArgs);
BENCHMARK(BM_FaceAndVertexNormals_Baseline)->Apply(ThreadArgs);
BENCHMARK(BM_FaceNormals)->Apply(ThreadArgs);

} // namespace
