// NURBS tessellation of a 40 x 50 grid of bicubic patches on one thread and on all threads,
// beside a plain evaluation of the same sample points with a full basis loop per point; and
// the stitching of a square grid of patches against its patch count.
#include "NurbsGeom.h"
#include "NurbsSurface.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"

#include "NrbFixtures.h"

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include <memory>
#include <vector>

namespace {

constexpr int kRows = 40;
constexpr int kColumns = 50;
constexpr int kSteps = 8;

std::unique_ptr<CNurbsGeom> MakeGrid(int rows, int columns, bool stitched)
{
    std::vector<NrbPatch> patches;
    NrbStitching lists;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            NrbPatch patch = MakeFlatPatch(4, 4, static_cast<float>(r), static_cast<float>(c), 1.0f);
            for (std::size_t i = 0; i < patch.points.size(); i += 4)
                patch.points[i + 2] = 0.1f * patch.points[i] * patch.points[i + 1];
            patches.push_back(patch);
            const int self = r * columns + c;
            lists.push_back({{}, {}, {}, {}});
            if (r > 0)
                lists.back()[0].push_back(self - columns);
            if (r + 1 < rows)
                lists.back()[1].push_back(self + columns);
            if (c > 0)
                lists.back()[2].push_back(self - 1);
            if (c + 1 < columns)
                lists.back()[3].push_back(self + 1);
        }
    }
    const RecordBytes::Bytes bytes = MakeNrb(2.6f, patches, stitched ? &lists : nullptr);
    CMemFileSZ file(bytes.data(), bytes.size());
    ArchiveStreams archive(&file, nullptr);
    auto geom = std::make_unique<CNurbsGeom>(nullptr);
    geom->LoadNrb(archive, nullptr, nullptr, false);
    return geom;
}

// From scratch: the sample count changes, so tables, basis and section are made again.
void Retessellate(CNurbsSurface& patch)
{
    patch.SetTessellationU(1);
    patch.SetTessellationV(1);
    patch.SetTessellationU(kSteps);
    patch.SetTessellationV(kSteps);
    patch.Tessellate();
}

int64_t SamplesOf(const CNurbsGeom& geom)
{
    int64_t n = 0;
    for (const auto& patch : geom.patches)
        n += int64_t{patch->SamplesU()} * patch->SamplesV();
    return n;
}

void BM_NurbsTessellate(benchmark::State& state)
{
    auto geom = MakeGrid(kRows, kColumns, false);
    const bool parallel = state.range(0) != 0;
    for (auto _ : state) {
        if (parallel) {
            tbb::parallel_for(std::size_t{0}, geom->patches.size(),
                              [&](std::size_t i) { Retessellate(*geom->patches[i]); });
        } else {
            for (auto& patch : geom->patches)
                Retessellate(*patch);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * SamplesOf(*geom));
}
BENCHMARK(BM_NurbsTessellate)->Arg(0)->Arg(1)->ArgName("threads_all")->UseRealTime()->Unit(benchmark::kMillisecond);

// The textbook evaluation: the knot span by binary search, then the degree + 1 basis
// functions that are not zero there, by the triangular Cox-de Boor recurrence.
int FindSpan(const std::vector<float>& knots, int count, int degree, float t)
{
    if (t >= knots[static_cast<std::size_t>(count)])
        return count - 1;
    int low = degree;
    int high = count;
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        (t < knots[static_cast<std::size_t>(mid)] ? high : low) = mid;
    }
    return low;
}

void BasisFunctions(const std::vector<float>& knots, int span, int degree, float t, float* out)
{
    float left[16];
    float right[16];
    out[0] = 1.0f;
    for (int j = 1; j <= degree; ++j) {
        left[j] = t - knots[static_cast<std::size_t>(span + 1 - j)];
        right[j] = knots[static_cast<std::size_t>(span + j)] - t;
        float saved = 0.0f;
        for (int r = 0; r < j; ++r) {
            const float denominator = right[r + 1] + left[j - r];
            const float temp = denominator > 0.0f ? out[r] / denominator : 0.0f;
            out[r] = saved + right[r + 1] * temp;
            saved = left[j - r] * temp;
        }
        out[j] = saved;
    }
}

void EvaluatePatch(const CNurbsSurface& s)
{
    float nu[16];
    float nv[16];
    for (float u : s.ParametersU()) {
        const int spanU = FindSpan(s.knotsU, s.countU, s.degreeU, u);
        BasisFunctions(s.knotsU, spanU, s.degreeU, u, nu);
        for (float v : s.ParametersV()) {
            const int spanV = FindSpan(s.knotsV, s.countV, s.degreeV, v);
            BasisFunctions(s.knotsV, spanV, s.degreeV, v, nv);
            float x = 0, y = 0, z = 0, w = 0;
            for (int a = 0; a <= s.degreeU; ++a) {
                const int row = (spanU - s.degreeU + a) * s.countV + spanV - s.degreeV;
                for (int b = 0; b <= s.degreeV; ++b) {
                    const float n = nu[a] * nv[b];
                    const CVect4D& p = s.controlPoints[static_cast<std::size_t>(row + b)];
                    x += n * p.x;
                    y += n * p.y;
                    z += n * p.z;
                    w += n * p.w;
                }
            }
            benchmark::DoNotOptimize(x / w + y / w + z / w);
        }
    }
}

// The same samples by the textbook algorithm, on as many threads as the measured run.
void BM_NurbsTessellate_Baseline(benchmark::State& state)
{
    auto geom = MakeGrid(kRows, kColumns, false);
    for (auto& patch : geom->patches) {
        Retessellate(*patch);
        if (patch->degreeU > 15 || patch->degreeV > 15) {
            state.SkipWithError("degree beyond the baseline's tables");
            return;
        }
    }
    const bool parallel = state.range(0) != 0;
    for (auto _ : state) {
        if (parallel) {
            tbb::parallel_for(std::size_t{0}, geom->patches.size(),
                              [&](std::size_t i) { EvaluatePatch(*geom->patches[i]); });
        } else {
            for (auto& patch : geom->patches)
                EvaluatePatch(*patch);
        }
    }
    state.SetItemsProcessed(state.iterations() * SamplesOf(*geom));
}
BENCHMARK(BM_NurbsTessellate_Baseline)->Arg(0)->Arg(1)->ArgName("threads_all")->UseRealTime()->Unit(benchmark::kMillisecond);

// A square grid of side n, each patch listing its four neighbours.
void BM_NurbsStitch(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    auto geom = MakeGrid(side, side, true);
    geom->SetTessellationU(kSteps);
    geom->SetTessellationV(kSteps);
    for (auto _ : state) {
        geom->stitched = false;
        geom->RebuildStitching();
        benchmark::DoNotOptimize(geom->stitchPairs.data());
    }
    state.SetItemsProcessed(state.iterations() * side * side);
    state.counters["patches"] = side * side;
}
BENCHMARK(BM_NurbsStitch)->Arg(5)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

} // namespace
