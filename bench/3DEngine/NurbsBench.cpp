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

// Cox-de Boor by recursion over every basis function of the direction.
float PlainBasis(const std::vector<float>& knots, int i, int p, float t, bool last)
{
    if (p == 0) {
        const float a = knots[static_cast<std::size_t>(i)];
        const float b = knots[static_cast<std::size_t>(i + 1)];
        return (a <= t && t < b) || (last && t == b && a < b) ? 1.0f : 0.0f;
    }
    float value = 0.0f;
    const float d1 = knots[static_cast<std::size_t>(i + p)] - knots[static_cast<std::size_t>(i)];
    const float d2 = knots[static_cast<std::size_t>(i + p + 1)] - knots[static_cast<std::size_t>(i + 1)];
    if (d1 > 0.0f)
        value += (t - knots[static_cast<std::size_t>(i)]) / d1 * PlainBasis(knots, i, p - 1, t, last);
    if (d2 > 0.0f)
        value += (knots[static_cast<std::size_t>(i + p + 1)] - t) / d2 * PlainBasis(knots, i + 1, p - 1, t, last);
    return value;
}

void BM_NurbsTessellate_Baseline(benchmark::State& state)
{
    auto geom = MakeGrid(kRows, kColumns, false);
    for (auto& patch : geom->patches)
        Retessellate(*patch);
    for (auto _ : state) {
        for (auto& patch : geom->patches) {
            const CNurbsSurface& s = *patch;
            const float tu = s.knotsU.back();
            const float tv = s.knotsV.back();
            for (float u : s.ParametersU()) {
                for (float v : s.ParametersV()) {
                    float x = 0, y = 0, z = 0, w = 0;
                    for (int a = 0; a < s.countU; ++a) {
                        const float nu = PlainBasis(s.knotsU, a, s.degreeU, u, u == tu);
                        for (int b = 0; b < s.countV; ++b) {
                            const float n = nu * PlainBasis(s.knotsV, b, s.degreeV, v, v == tv);
                            const CVect4D& p = s.controlPoints[static_cast<std::size_t>(a * s.countV + b)];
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
    }
    state.SetItemsProcessed(state.iterations() * SamplesOf(*geom));
}
BENCHMARK(BM_NurbsTessellate_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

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
