// JSON documents read and written by our tree beside RapidJSON on the same wide text: a
// large one (8M characters, a quarter of the most the program accepts) and a small one (the
// size of a placement record or a dropped payload), and the lazy first look at one member
// beside reading the whole tree. Every benchmark runs one untimed round first, so that both
// sides meet a heap already grown to the document's size whatever ran before them.
#include "JsonValue.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace {

constexpr std::size_t kLargeChars = 8u << 20;
constexpr std::size_t kSmallChars = 2048;

using WideEncoding = rapidjson::UTF32<wchar_t>;
using RapidDocument = rapidjson::GenericDocument<WideEncoding>;
using RapidValue = rapidjson::GenericValue<WideEncoding>;

// Records with the mix of a saved scene: numbers, names with escapes, vectors, nested objects.
std::wstring MakeText(std::size_t chars)
{
    std::wstring t = L"{\"meta\":{\"version\":3,\"name\":\"bench\"},\"items\":[";
    t.reserve(chars + 4096);
    for (int i = 0; t.size() < chars; ++i) {
        if (i)
            t += L',';
        t += L"{\"id\":" + std::to_wstring(i) + L",\"name\":\"Section_" + std::to_wstring(i % 977) +
             L" \\u00e9\\\"q\\\"\",\"pos\":[1.5,-2.25," + std::to_wstring(i % 100) +
             L".125],\"visible\":true,\"tags\":[\"front\",\"logo\",null],\"size\":{\"w\":0.0001,\"h\":1e9}}";
    }
    t += L"]}";
    return t;
}

const std::wstring& TheText(bool large)
{
    static const std::wstring largeText = MakeText(kLargeChars);
    static const std::wstring smallText = MakeText(kSmallChars);
    return large ? largeText : smallText;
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

JsonValue ParseAll(const std::wstring& text)
{
    JsonValue root = JsonValue::Parse(text);
    benchmark::DoNotOptimize(Walk(root));
    return root;
}

bool ParseRapid(const std::wstring& text, RapidDocument& document)
{
    document.Parse(text.c_str());
    if (document.HasParseError())
        return false;
    benchmark::DoNotOptimize(Walk(document));
    return true;
}

void SetBytes(benchmark::State& state, const std::wstring& text)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Argument 1: the large document; 0: the small one.
void BM_JsonParse(benchmark::State& state)
{
    const std::wstring& text = TheText(state.range(0) != 0);
    ParseAll(text);
    for (auto _ : state)
        ParseAll(text);
    SetBytes(state, text);
}

void BM_JsonParse_Baseline(benchmark::State& state)
{
    const std::wstring& text = TheText(state.range(0) != 0);
    {
        RapidDocument warm;
        ParseRapid(text, warm);
    }
    for (auto _ : state) {
        RapidDocument document;
        if (!ParseRapid(text, document)) {
            state.SkipWithError("RapidJSON refused the text");
            break;
        }
    }
    SetBytes(state, text);
}

// A tree whose every node was read, so the writer has no raw text to copy through.
void BM_JsonWrite(benchmark::State& state)
{
    const std::wstring& text = TheText(state.range(0) != 0);
    JsonValue root = ParseAll(text);
    benchmark::DoNotOptimize(root.ToText().data());
    for (auto _ : state) {
        std::wstring out = root.ToText();
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state, text);
}

void BM_JsonWrite_Baseline(benchmark::State& state)
{
    const std::wstring& text = TheText(state.range(0) != 0);
    RapidDocument document;
    document.Parse(text.c_str());
    const auto write = [&document] {
        rapidjson::GenericStringBuffer<WideEncoding> buffer;
        rapidjson::Writer<rapidjson::GenericStringBuffer<WideEncoding>, WideEncoding, WideEncoding> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    };
    write();
    for (auto _ : state)
        write();
    SetBytes(state, text);
}

// One member of an untouched document, against reading all of it.
void BM_JsonLazyFirstMember(benchmark::State& state)
{
    const std::wstring& text = TheText(true);
    ParseAll(text);
    for (auto _ : state) {
        JsonValue root = JsonValue::Parse(text);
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
    const std::wstring& text = TheText(true);
    ParseAll(text);
    for (auto _ : state)
        ParseAll(text);
}

BENCHMARK(BM_JsonParse)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParse_Baseline)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite_Baseline)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLazyFirstMember)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLazyFirstMember_Baseline)->Unit(benchmark::kMillisecond);

} // namespace
