// Reading a 100 MB stream of mixed archive records through CMemFileSZ, beside copying the
// same bytes: the copy is the limit any reader of the stream can reach.
#include "ArchiveString.h"
#include "MemFileSZ.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kStreamBytes = 100u << 20;

// One record: an int count, a name, a vector, a float, a longer text, a 16-bit length
// string now and then; the mix of a scene or mesh record.
struct Stream {
    std::unique_ptr<CMemFileSZ> mem;
    std::size_t records = 0;
};

const Stream& TheStream()
{
    static Stream stream = [] {
        Stream s;
        s.mem = std::make_unique<CMemFileSZ>();
        std::string name = "PolysGroup_Section", text(120, 't'), longText(300, 'L');
        std::wstring wide = L"Logo.jpg \u00E9";
        float v[3] = {1.5f, -2.25f, 3.0f};
        while (s.mem->GetSize() < kStreamBytes) {
            int32_t count = static_cast<int32_t>(s.records);
            WriteValue(s.mem.get(), count);
            WriteString(s.mem.get(), name);
            WriteValue(s.mem.get(), v);
            WriteValue(s.mem.get(), 0.5f);
            WriteString(s.mem.get(), s.records % 2 ? wide : std::wstring(L"x"));
            WriteString(s.mem.get(), s.records % 16 ? text : longText);
            ++s.records;
        }
        return s;
    }();
    return stream;
}

void BM_ArchiveRead(benchmark::State& state)
{
    const Stream& source = TheStream();
    CMemFileSZ& mem = *source.mem;
    std::string name, text;
    std::wstring wide;
    for (auto _ : state) {
        mem.SeekToBegin();
        ArchiveStreams in(&mem, &mem);
        for (std::size_t r = 0; r < source.records; ++r) {
            int32_t count = 0;
            float v[3] = {}, f = 0.0f;
            ReadValue(in, count);
            ReadString(in, name);
            ReadVect3(in, v);
            ReadValue(in, f);
            ReadString(in, wide);
            ReadString(in, text);
            benchmark::DoNotOptimize(count);
            benchmark::DoNotOptimize(v);
        }
        if (in.failed)
            state.SkipWithError("stream read failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * mem.GetLength());
}
BENCHMARK(BM_ArchiveRead)->Unit(benchmark::kMillisecond);

void BM_ArchiveRead_Baseline(benchmark::State& state)
{
    const Stream& source = TheStream();
    std::vector<unsigned char> copy(source.mem->GetSize());
    for (auto _ : state) {
        std::memcpy(copy.data(), source.mem->GetData(), copy.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * source.mem->GetLength());
}
BENCHMARK(BM_ArchiveRead_Baseline)->Unit(benchmark::kMillisecond);

} // namespace
