// Dropped text from arbitrary bytes through the drop handler, with and without a file. The
// first byte picks whether the handler accepts, which outer member carries the text and a
// payload frame around the rest: the libraries carry no coverage, so plain mutation would
// seldom get past the JSON reader.
#include "QzDropHandler.h"

#include "QzUnicode.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class FuzzDropData : public QzDropDataObject {
public:
    std::wstring text;
    std::wstring file;

    bool HasFormat(int kind) override
    {
        return kind == kDropKindText || (kind == kDropKindFile && !file.empty());
    }
    std::wstring GetData(int kind) override { return kind == kDropKindText ? text : file; }
};

class CountingHandler : public QzDropHandler {
public:
    bool accept = true;
    int asked = 0;
    int dropped = 0;

    void OnDropImageFile(const std::wstring&, int, int) override { ++dropped; }
    void OnDropModelFile(const std::wstring&) override { ++dropped; }
    void OnDropAdfFile(const std::wstring&, bool) override { ++dropped; }
    void OnDropFabric(QzDropFabricRef fabric, int, int) override
    {
        if (!fabric.isSet)
            __builtin_trap();
        ++dropped;
    }
    void OnDropCollectionFabric(int, int, int, int) override { ++dropped; }
    void OnDropColor(int, int, std::int32_t color, int, float, int reserved1, int reserved2, int kind) override
    {
        if ((static_cast<std::uint32_t>(color) >> 24) != 0 || reserved1 != -1 || reserved2 != -1 || kind < 0 ||
            kind > 2)
            __builtin_trap();
        ++dropped;
    }
    bool CanAcceptFabric(QzDropFabricRef, int, int) override { return Ask(); }
    bool CanAcceptColor(int, int, bool) override { return Ask(); }
    bool CanAcceptCollectionFabric(int, int, int, int) override { return Ask(); }

private:
    bool Ask()
    {
        ++asked;
        return accept;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const kMembers[] = {"qz/fabric", "qz/colorway", "qz/element-style", nullptr};
    // The bytes go between an opening and a closing.
    static const char* const kFrames[][2] = {
        {"", ""},
        {R"({"source":"CUSTOM_COLORS","color":[)", R"(],"type":"stroke"})"},
        {R"({"source":"KVR","kvrCollectionId":)", R"(,"kvrFabricId":2})"},
        {R"({"source":"MATERIALS_LIST","fabric":1,"id":)", "}"},
    };
    if (size == 0)
        return 0;
    const std::uint8_t flags = data[0];
    const bool accept = (flags & 1) != 0;
    const char* member = kMembers[(flags >> 1) & 3];
    const auto& frame = kFrames[(flags >> 3) & 3];
    const std::string payload =
        frame[0] + std::string(reinterpret_cast<const char*>(data + 1), size - 1) + frame[1];
    std::string outer;
    if (member) {
        outer = std::string("{\"") + member + "\":\"";
        for (char c : payload) {
            if (c == '"' || c == '\\')
                outer += '\\';
            outer += c;
        }
        outer += "\"}";
    } else {
        outer = payload;
    }
    const std::wstring text = utf2Wide(outer);
    for (const wchar_t* file : {L"", L"/d/a.png", L"/d/b.obj"}) {
        FuzzDropData drag;
        drag.text = text;
        drag.file = file;
        CountingHandler handler;
        handler.accept = accept;
        const bool can = handler.CanDrop(drag, 1, 2);
        if (handler.dropped != 0 || handler.asked > 1)
            __builtin_trap();
        const bool dropped = handler.Drop(drag, 1, 2);
        // Drop follows CanDrop's answer and hands the drop to exactly one operation.
        if (dropped != can || handler.dropped != (dropped ? 1 : 0))
            __builtin_trap();
    }
    return 0;
}
