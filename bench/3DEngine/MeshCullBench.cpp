// The view test of a mesh's sections as a camera circles a field of 10,000 small boxes, one
// frame per iteration. BM_MeshCullThreads is the mesh draw's own parallel test (no section
// draws: they are all transparent, so the first pass only culls); its baseline runs the same
// per-section test in one plain loop on one thread. BM_MeshCull is that one-thread loop
// against a loop that only tests each section's box against the planes, the least a frustum
// test of these sections can cost.
#include "GeomMash.h"
#include "PolySection.h"
#include "RenderState.h"

#include "NullRenderDevice.h"

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kSide = 100;
constexpr int kSections = kSide * kSide;
// The number of views in one full lap. Iterations past it start again at the first view, so a run
// may take any number of iterations.
constexpr int kFrames = 64;
// Wider than a unit box, so neighbours stand 2 apart, and the 100 centres along a side span 99 * 3
// = 297 units.
constexpr float kSpacing = 3.0f;

// A unit box around centre, outward faces counter-clockwise.
CPolySection* MakeBox(float cx, float cz)
{
    auto* s = new CPolySection();
    s->Allocate(8, 12);
    for (int i = 0; i < 8; ++i) {
        // The bits of i choose the corner: bit 0 gives x, bit 1 y and bit 2 z. Corner 5 (binary
        // 101) is +x, -y, +z. The face table below relies on this numbering.
        const float x = cx + ((i & 1) ? 0.5f : -0.5f);
        const float y = (i & 2) ? 0.5f : -0.5f;
        const float z = cz + ((i & 4) ? 0.5f : -0.5f);
        s->EditGeo().vertices[static_cast<std::size_t>(i)] = {{x, y, z}, {0, 0, 0}, {0, 0}};
    }
    const int faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (int t = 0; t < 12; ++t)
        for (int k = 0; k < 3; ++k)
            s->SetIndex(static_cast<std::size_t>(t * 3 + k), static_cast<uint32_t>(faces[t][k]));
    s->vertexCount = 8;
    s->triangleCount = 12;
    s->opaque = 0;
    s->GetMaterialSlot(0);
    // Comes last, once positions, indices and counts are in place. The vertices were given zero
    // normals above.
    s->UpdateFaceNormalsAndBounds();
    return s;
}

// One precomputed view: the eye and the frustum planes, kept so that the timed loops copy them
// instead of deriving them again.
struct Frame {
    CVect3D eye;
    float planes[CRenderState::kPlaneCount][4];
};

struct Field {
    NullRenderDevice device;
    std::shared_ptr<CGeomMash> mesh;
    std::vector<Frame> frames;
};

// Builds the scene on the first call and hands the same one to each benchmark, which calls it
// before its timed loop. The object is never deleted, so no teardown runs at exit. The device and
// the sections' visible flags are therefore shared state that carries over from one benchmark to
// the next.
Field& TheField()
{
    static Field* field = [] {
        auto* f = new Field();
        f->mesh = std::make_shared<CGeomMash>(nullptr);
        const float half = (kSide - 1) * kSpacing * 0.5f;
        for (int i = 0; i < kSide; ++i)
            for (int j = 0; j < kSide; ++j)
                f->mesh->sections.push_back(MakeBox(i * kSpacing - half, j * kSpacing - half));
        f->device.SetSize(1024, 768, nullptr);
        f->device.SetPerspective(1.0f, 2000.0f, 0.5f, 1024.0f / 768.0f);
        // The camera circles the field at mid distance, turning as it goes.
        for (int k = 0; k < kFrames; ++k) {
            // With half = 148.5, k = 16 gives a = pi/2: the eye is at about (89.1, 20, 0) and the
            // rotation is a quarter turn about Y, (0, 0.707, 0, 0.707). The quaternion takes half
            // of a because it holds half angles.
            const float a = 6.2831853f * static_cast<float>(k) / kFrames;
            Frame frame;
            frame.eye = {std::sin(a) * half * 0.6f, 20.0f, std::cos(a) * half * 0.6f};
            f->device.SetLookAt(frame.eye, {0.0f, std::sin(a * 0.5f), 0.0f, std::cos(a * 0.5f)});
            f->device.SetWorldTransform({0, 0, 0}, {0, 0, 0, 1}, 1.0f);
            CRenderState state;
            state.device = &f->device;
            // The projection, camera and world transform must be set on the device before this,
            // since the planes saved below are meant for this view.
            state.UpdateFrustum();
            for (int p = 0; p < CRenderState::kPlaneCount; ++p)
                for (int c = 0; c < 4; ++c)
                    frame.planes[p][c] = state.planes[p][c];
            f->frames.push_back(frame);
        }
        return f;
    }();
    return *field;
}

// Makes view k % kFrames current, so k = 70 shows view 6. Both halves are needed: the eye goes to
// the shared device and the planes to the caller's state, and they must belong to the same view.
void Enter(Field& field, CRenderState& state, int k)
{
    const Frame& frame = field.frames[static_cast<std::size_t>(k % kFrames)];
    field.device.SetCameraPosition(frame.eye);
    for (int p = 0; p < CRenderState::kPlaneCount; ++p)
        for (int c = 0; c < 4; ++c)
            state.planes[p][c] = frame.planes[p][c];
}

// Adds up the flags as the last cull left them, so it describes a single view, not an average over
// the run.
int CountVisible(const Field& field)
{
    int visible = 0;
    for (const CPolySection* s : field.mesh->sections)
        visible += s->visible;
    return visible;
}

// Copies the boxes into two parallel arrays, where index i is the same section in both, so the
// baselines need not go through the section objects. It appends, so the vectors must come in
// empty.
void SectionBoxes(const Field& field, std::vector<CVect3D>& minima, std::vector<CVect3D>& maxima)
{
    for (const CPolySection* s : field.mesh->sections) {
        minima.push_back({s->Geo().cullMin.x, s->Geo().cullMin.y, s->Geo().cullMin.z});
        maxima.push_back({s->Geo().cullMax.x, s->Geo().cullMax.y, s->Geo().cullMax.z});
    }
}

void Report(benchmark::State& state, int visible)
{
    state.SetItemsProcessed(state.iterations() * kSections);
    state.counters["visible"] = visible;
    // The flags give time / (iterations * kSections), in seconds: 100 microseconds per iteration
    // comes out as 1e-8, or 10 ns per section.
    state.counters["ns_per_section"] = benchmark::Counter(
        kSections, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MeshCullThreads(benchmark::State& state)
{
    Field& field = TheField();
    CRenderState frame;
    frame.device = &field.device;
    int k = 0;
    for (auto _ : state) {
        Enter(field, frame, k++);
        field.mesh->Draw(frame);
        benchmark::ClobberMemory();
    }
    // Counted after the loop, outside the timing. The view counted depends on the number of
    // iterations: 100 of them end on view 99 % 64 = 35.
    Report(state, CountVisible(field));
}
BENCHMARK(BM_MeshCullThreads)->Unit(benchmark::kMicrosecond);

void CullOneThread(benchmark::State& state)
{
    Field& field = TheField();
    CRenderState frame;
    frame.device = &field.device;
    int k = 0;
    for (auto _ : state) {
        Enter(field, frame, k++);
        for (CPolySection* s : field.mesh->sections)
            s->CullForView(frame);
        benchmark::ClobberMemory();
    }
    Report(state, CountVisible(field));
}

// The same sections' boxes tested on all cores by a plain parallel loop: what the threaded
// cull could at best be.
void BM_MeshCullThreads_Baseline(benchmark::State& state)
{
    Field& field = TheField();
    CRenderState frame;
    frame.device = &field.device;
    std::vector<CVect3D> minima;
    std::vector<CVect3D> maxima;
    SectionBoxes(field, minima, maxima);
    // One byte per section, not vector<bool>: the threads write neighbouring elements at once, and
    // packed bits would share a byte and race.
    std::vector<unsigned char> visible(minima.size());
    int k = 0;
    for (auto _ : state) {
        Enter(field, frame, k++);
        // Returns only when all chunks are done, so the next Enter cannot change the planes while
        // a thread still reads them.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, minima.size()), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i < r.end(); ++i)
                visible[i] = frame.IsBoxVisible(minima[i], maxima[i]) ? 1 : 0;
        });
        benchmark::ClobberMemory();
    }
    int count = 0;
    for (unsigned char v : visible)
        count += v;
    Report(state, count);
}
BENCHMARK(BM_MeshCullThreads_Baseline)->Unit(benchmark::kMicrosecond);

void BM_MeshCull(benchmark::State& state)
{
    CullOneThread(state);
}
BENCHMARK(BM_MeshCull)->Unit(benchmark::kMicrosecond);

void BM_MeshCull_Baseline(benchmark::State& state)
{
    Field& field = TheField();
    CRenderState frame;
    frame.device = &field.device;
    std::vector<CVect3D> minima;
    std::vector<CVect3D> maxima;
    SectionBoxes(field, minima, maxima);
    int k = 0;
    int visible = 0;
    for (auto _ : state) {
        Enter(field, frame, k++);
        // Reset for each view, so the reported count is the last view's and not a running total.
        visible = 0;
        for (std::size_t i = 0; i < minima.size(); ++i)
            visible += frame.IsBoxVisible(minima[i], maxima[i]) ? 1 : 0;
        // Keeps the compiler from dropping the loop, whose sum is otherwise used only after the
        // last iteration.
        benchmark::DoNotOptimize(visible);
    }
    Report(state, visible);
}
BENCHMARK(BM_MeshCull_Baseline)->Unit(benchmark::kMicrosecond);

} // namespace
