// Loading a generated scene file of 100,000 nodes into a universe on a null device, beside
// reading the same file's bytes (the floor any loader stands on); and reading class-alias
// chains in the order that needs one pass per name.
#include "BinarySaver.h"
#include "MNode.h"
#include "MUniverse.h"
#include "MViewpoint.h"
#include "ObjectCreator.h"

#include "FileSZ.h"

#include "NullRenderDevice.h"

#include "QzDesktop.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kGroups = 100;
constexpr int kNodesPerGroup = 999; // with the groups: 100,000 nodes under the root

CObjectCreatorMapper<CMNode> g_nodeCreator(L"CMNode", nullptr);
CObjectCreatorMapper<CMViewpoint> g_viewpointCreator(L"CMViewpoint", nullptr);

class Writer {
public:
    void Int32(int32_t v) { Raw(&v, 4); }
    void Float(float v) { Raw(&v, 4); }
    void Byte(uint8_t v) { Raw(&v, 1); }
    void String(const std::string& s)
    {
        Byte(static_cast<uint8_t>(s.size()));
        Raw(s.data(), s.size());
    }
    void Raw(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const unsigned char*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    std::vector<unsigned char> bytes;
};

// A node record: object, children, transform, shown count, group flag, effects.
void Node(Writer& w, const std::string& name, int children, int depth)
{
    w.String(name);
    w.Int32(0);
    w.Int32(children);
    for (int i = 0; i < children; ++i) {
        w.String("CMNode");
        if (depth == 0)
            Node(w, "G" + std::to_string(i), kNodesPerGroup, 1);
        else
            Node(w, name + "_" + std::to_string(i), 0, 2);
    }
    for (int i = 0; i < 3; ++i)
        w.Float(static_cast<float>(depth));
    for (float q : {0.0f, 0.0f, 0.0f, 1.0f})
        w.Float(q);
    w.Int32(1);
    w.Byte(0);
    w.Int32(0);
}

std::string WriteScene()
{
    Writer u;
    u.String("Universe");
    u.Int32(0);
    for (float v : {1.0f, 1.0f, 1.0f, 0.4f})
        u.Float(v);
    u.Byte(0);
    u.String("MWindow");
    u.Int32(0);
    for (int32_t v : {0, 0, 0, 64, 64})
        u.Int32(v);
    for (float v : {0.5f, 10.0f, 2000.0f})
        u.Float(v);
    u.Int32(0xC08000);
    u.String("Viewpoint");
    u.Int32(0);
    for (float v : {0.0f, 0.0f, -200.0f, 0.0f, 0.0f, 0.0f, 1.0f})
        u.Float(v);
    Node(u, "Root", kGroups, 0);
    u.String("Mouse");
    u.Int32(0);
    u.Float(0.1f);
    u.Float(0.1f);
    u.Byte(0);
    u.Byte(0);
    u.Float(0.0f);

    Writer f;
    f.Int32(0);
    f.Int32(0x4D565249);
    f.Float(2.05f);
    f.Int32(0);
    const std::vector<std::vector<unsigned char>> sections = {
        {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0}, u.bytes, {0, 0, 0, 0}};
    for (const auto& body : sections) {
        f.Int32(static_cast<int32_t>(body.size()));
        f.Raw(body.data(), body.size());
    }
    const std::string path = "/tmp/qz-mvr-bench-" + std::to_string(getpid()) + ".mvr";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out) {
        std::fwrite(f.bytes.data(), 1, f.bytes.size(), out);
        std::fclose(out);
    }
    return path;
}

const std::string& ScenePath()
{
    static const std::string path = [] {
        qz::InitWindowing(qz::WindowingBackend::Headless);
        return WriteScene();
    }();
    return path;
}

void BM_MvrLoad(benchmark::State& state)
{
    const std::wstring path(ScenePath().begin(), ScenePath().end());
    std::size_t nodes = 0;
    for (auto _ : state) {
        CMUniverse universe;
        universe.AdoptDevice(std::make_unique<NullRenderDevice>());
        universe.Init();
        CBinarySaver saver;
        if (!saver.Load(path.c_str(), &universe))
            state.SkipWithError("the scene did not load");
        nodes = universe.NodeRegistry().size();
        benchmark::DoNotOptimize(nodes);
        state.PauseTiming();
        universe.Shutdown();
        qz::ResetWindowingForTests();
        state.ResumeTiming();
    }
    if (nodes != 1 + kGroups + kGroups * kNodesPerGroup)
        state.SkipWithError("unexpected node count");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes));
}
BENCHMARK(BM_MvrLoad)->Unit(benchmark::kMillisecond);

void BM_MvrLoad_Baseline(benchmark::State& state)
{
    const std::string& path = ScenePath();
    std::vector<unsigned char> buffer;
    for (auto _ : state) {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (!in) {
            state.SkipWithError("no scene file");
            break;
        }
        std::fseek(in, 0, SEEK_END);
        buffer.resize(static_cast<std::size_t>(std::ftell(in)));
        std::fseek(in, 0, SEEK_SET);
        const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), in);
        std::fclose(in);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::DoNotOptimize(read);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (1 + kGroups + kGroups * kNodesPerGroup));
}
BENCHMARK(BM_MvrLoad_Baseline)->Unit(benchmark::kMillisecond);

// An alias table of n names, each naming the one after it, the last naming CMNode. Every
// round writes new names: aliases, once made, stay known.
void BM_AliasChain(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    const std::string path = "/tmp/qz-alias-bench-" + std::to_string(getpid()) + ".bin";
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Writer w;
        w.Int32(n);
        const std::string prefix = "CChain" + std::to_string(round++) + "_";
        for (int i = 0; i < n; ++i) {
            w.String(prefix + std::to_string(i));
            w.String(i + 1 == n ? "CMNode" : prefix + std::to_string(i + 1));
        }
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (out) {
            std::fwrite(w.bytes.data(), 1, w.bytes.size(), out);
            std::fclose(out);
        }
        CFileSZ file;
        if (!file.Open(path.c_str(), CFileSZ::kRead))
            state.SkipWithError("no table file");
        state.ResumeTiming();
        ReadClassAliasTable(file);
        state.PauseTiming();
        const std::wstring first(prefix.begin(), prefix.end());
        if (!FindObjectCreator((first + L"0").c_str()))
            state.SkipWithError("the chain did not resolve");
        state.ResumeTiming();
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AliasChain)->Arg(2000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace
