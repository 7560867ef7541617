// One frame's traversal of a 100,000-node scene with half of the nodes outside the view:
// the bounds refresh with nothing to recompute, culling and drawing every node through the
// device, and the queue. The baseline tests the same boxes, already in world space, against
// the frame's planes in one flat loop: the least any culling of these nodes can cost.
#include "GeomMash.h"
#include "MGeometry.h"
#include "MNode.h"
#include "RenderState.h"

#include "NullRenderDevice.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int kGroups = 100;
constexpr int kLeavesPerGroup = 1000;
constexpr int kLeaves = kGroups * kLeavesPerGroup;
// One leaf in this many has transparent parts and goes through the queue as well.
constexpr int kTransparentEvery = 16;

// A unit box that draws nothing but counts the opaque draws, that is the visible leaves.
class BenchGeometry : public CGeomMash {
public:
    explicit BenchGeometry(bool transparent) : CGeomMash(nullptr), m_transparent(transparent)
    {
        halfSize = {1.0f, 1.0f, 1.0f};
        radius = Vect3Length(halfSize);
    }
    std::shared_ptr<CGeomMash> Clone() override { return nullptr; }
    bool Draw(CRenderState& state) override
    {
        if (!state.transparentPass)
            ++drawn;
        return true;
    }
    bool HasTransparency() override { return m_transparent; }
    float SetScale(const CVect3D&, const CVect3D*) override { return radius; }
    void Translate(const CVect3D&) override {}
    int PickRay(PickInfo&, float&, CVect3D&) override { return -1; }

    static inline long long drawn = 0;

private:
    bool m_transparent;
};

struct Scene {
    NullRenderDevice device;
    CMNode root;
    // World-space boxes of the leaves, for the baseline.
    std::vector<CVect3D> minima, maxima;
};

// Groups side by side across the view; in each, every other leaf stands in front of the
// camera and the rest behind it, so every leaf is reached and half of them are culled.
Scene& TheScene()
{
    static Scene* scene = [] {
        auto* s = new Scene();
        s->device.SetLookAt({0, 0, 0}, {0, 0, 0, 1});
        s->device.SetPerspective(1.0f, 5000.0f, 0.7853982f, 1.0f);
        auto opaque = std::make_shared<BenchGeometry>(false);
        auto transparent = std::make_shared<BenchGeometry>(true);
        for (int g = 0; g < kGroups; ++g) {
            auto* group = new CMNode();
            const CVect3D groupPosition{static_cast<float>(g - kGroups / 2) * 10.0f, 0.0f, 0.0f};
            group->SetPosition(groupPosition);
            s->root.AddChild(group);
            for (int i = 0; i < kLeavesPerGroup; ++i) {
                auto* leaf = new CMGeometry();
                const bool inFront = i % 2 == 0;
                leaf->SetGeometry(i % kTransparentEvery == 0 ? transparent : opaque);
                const CVect3D position{static_cast<float>(i % 7) - 3.0f, static_cast<float>(i % 5) - 2.0f,
                                       (inFront ? 1.0f : -1.0f) * (1000.0f + static_cast<float>(i))};
                leaf->SetPosition(position);
                group->AddChild(leaf);
                const CVect3D world{groupPosition.x + position.x, position.y, position.z};
                s->minima.push_back({world.x - 1.0f, world.y - 1.0f, world.z - 1.0f});
                s->maxima.push_back({world.x + 1.0f, world.y + 1.0f, world.z + 1.0f});
            }
        }
        CRenderState state;
        s->root.UpdateBounds(state);
        return s;
    }();
    return *scene;
}

void BM_SceneTraversal(benchmark::State& state)
{
    Scene& scene = TheScene();
    long long visible = 0;
    for (auto _ : state) {
        BenchGeometry::drawn = 0;
        CRenderState frame;
        frame.device = &scene.device;
        scene.root.UpdateBounds(frame);
        scene.root.Render(frame);
        frame.DrawQueue();
        visible = BenchGeometry::drawn;
        benchmark::ClobberMemory();
    }
    if (visible != kLeaves / 2)
        state.SkipWithError("the traversal did not draw exactly the leaves in view");
    state.SetItemsProcessed(state.iterations() * kLeaves);
    state.counters["ns_per_node"] =
        benchmark::Counter(static_cast<double>(kLeaves), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_SceneTraversal)->Unit(benchmark::kMillisecond);

void BM_SceneTraversal_Baseline(benchmark::State& state)
{
    Scene& scene = TheScene();
    CRenderState frame;
    frame.device = &scene.device;
    scene.device.SetWorldTransform({0, 0, 0}, {0, 0, 0, 1}, 1.0f);
    frame.UpdateFrustum();
    long long visible = 0;
    for (auto _ : state) {
        visible = 0;
        for (std::size_t i = 0; i < scene.minima.size(); ++i)
            visible += frame.IsBoxVisible(scene.minima[i], scene.maxima[i]) ? 1 : 0;
        benchmark::DoNotOptimize(visible);
    }
    if (visible != kLeaves / 2)
        state.SkipWithError("the flat loop did not find exactly the leaves in view");
    state.SetItemsProcessed(state.iterations() * kLeaves);
    state.counters["ns_per_node"] =
        benchmark::Counter(static_cast<double>(kLeaves), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_SceneTraversal_Baseline)->Unit(benchmark::kMillisecond);

} // namespace
