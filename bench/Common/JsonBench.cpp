// A 50 MB JSON document read and written by our tree beside RapidJSON on the same wide
// text, and the lazy first look at one member beside reading the whole tree.
#include "JsonValue.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace {

constexpr std::size_t kTextChars = 50u << 20;

using WideEncoding = rapidjson::UTF32<wchar_t>;
using RapidDocument = rapidjson::GenericDocument<WideEncoding>;
using RapidValue = rapidjson::GenericValue<WideEncoding>;

// Records with the mix of a saved scene: numbers, names with escapes, vectors, nested objects.
const std::wstring& TheText()
{
    static const std::wstring text = [] {
        std::wstring t = L"{\"meta\":{\"version\":3,\"name\":\"bench\"},\"items\":[";
        t.reserve(kTextChars + 4096);
        for (int i = 0; t.size() < kTextChars; ++i) {
            if (i)
                t += L',';
            t += L"{\"id\":" + std::to_wstring(i) + L",\"name\":\"Section_" + std::to_wstring(i % 977) +
                 L" \\u00e9\\\"q\\\"\",\"pos\":[1.5,-2.25," + std::to_wstring(i % 100) +
                 L".125],\"visible\":true,\"tags\":[\"front\",\"logo\",null],\"size\":{\"w\":0.0001,\"h\":1e9}}";
        }
        t += L"]}";
        return t;
    }();
    return text;
}

// Touches every node, so every level of the lazy tree is parsed.
double Walk(JsonValue& node)
{
    double sum = 0.0;
    switch (node.GetType()) {
    case JsonType::Array:
    case JsonType::Object: {
        std::uint32_t count = node.ChildCount();
        for (std::uint32_t i = 0; i < count; ++i)
            sum += Walk(*node.ChildAt(i));
        break;
    }
    case JsonType::Number:
        sum += node.AsDouble();
        break;
    case JsonType::String:
        sum += static_cast<double>(node.AsWString().size());
        break;
    case JsonType::Bool:
        sum += node.AsBool() ? 1.0 : 0.0;
        break;
    case JsonType::Null:
        break;
    }
    return sum;
}

double Walk(const RapidValue& node)
{
    double sum = 0.0;
    if (node.IsArray()) {
        for (const auto& element : node.GetArray())
            sum += Walk(element);
    } else if (node.IsObject()) {
        for (const auto& member : node.GetObject())
            sum += Walk(member.value);
    } else if (node.IsNumber()) {
        sum += node.GetDouble();
    } else if (node.IsString()) {
        sum += static_cast<double>(node.GetStringLength());
    } else if (node.IsBool()) {
        sum += node.GetBool() ? 1.0 : 0.0;
    }
    return sum;
}

JsonValue ParseAll()
{
    JsonValue root = JsonValue::Parse(TheText());
    benchmark::DoNotOptimize(Walk(root));
    return root;
}

void SetBytes(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheText().size()));
}

void BM_JsonParse(benchmark::State& state)
{
    TheText(); // built once, outside every timing
    for (auto _ : state)
        ParseAll();
    SetBytes(state);
}

void BM_JsonParse_Baseline(benchmark::State& state)
{
    for (auto _ : state) {
        RapidDocument document;
        document.Parse(TheText().c_str());
        if (document.HasParseError()) {
            state.SkipWithError("RapidJSON refused the text");
            break;
        }
        benchmark::DoNotOptimize(Walk(document));
    }
    SetBytes(state);
}

// A tree whose every node was read, so the writer has no raw text to copy through.
void BM_JsonWrite(benchmark::State& state)
{
    JsonValue root = ParseAll();
    for (auto _ : state) {
        std::wstring out = root.ToText();
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state);
}

void BM_JsonWrite_Baseline(benchmark::State& state)
{
    RapidDocument document;
    document.Parse(TheText().c_str());
    for (auto _ : state) {
        rapidjson::GenericStringBuffer<WideEncoding> buffer;
        rapidjson::Writer<rapidjson::GenericStringBuffer<WideEncoding>, WideEncoding, WideEncoding> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    SetBytes(state);
}

// One member of an untouched document, against reading all of it.
void BM_JsonLazyFirstMember(benchmark::State& state)
{
    for (auto _ : state) {
        JsonValue root = JsonValue::Parse(TheText());
        JsonValue* meta = root.Node()->FindChild(L"meta");
        if (!meta) {
            state.SkipWithError("member not found");
            break;
        }
        benchmark::DoNotOptimize(meta->Node()->FindChild(L"version")->AsInt());
    }
}

void BM_JsonLazyFirstMember_Baseline(benchmark::State& state)
{
    for (auto _ : state)
        ParseAll();
}

BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParse_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLazyFirstMember)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLazyFirstMember_Baseline)->Unit(benchmark::kMillisecond);

} // namespace
