// JSON text from arbitrary bytes: validate, parse, read every node, write back, convert.
#include "JsonValue.h"
#include "JsonVariant.h"
#include "QzUnicode.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

// Recurses once per nesting level, so the depth of the parsed tree sets the stack use. The values
// read are dropped; only the reading itself is exercised.
void Walk(const JsonValue& node)
{
    node.AsWString();
    node.AsBool();
    node.AsInt();
    const std::uint32_t count = node.ChildCount();
    for (std::uint32_t i = 0; i < count; ++i) {
        const JsonValue* child = node.Node()->ChildAt(i);
        // Only a non-null result is asked for, so with duplicate names the lookup may return a
        // sibling.
        if (!child || node.Node()->FindChild(child->GetName()) == nullptr)
            __builtin_trap();
        Walk(*child);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text = utf2Wide(reinterpret_cast<const char*>(data), size);
    const bool valid = JsonValue::IsValidLimited(text);
    JsonValue root;
    try {
        root = JsonValue::Parse(text);
    } catch (const std::invalid_argument&) {
        // Parse may accept text that the limited check refused, but must not throw on text it
        // passed.
        if (valid)
            __builtin_trap();
        return 0;
    }
    const std::wstring raw = root.ToText();
    Walk(root);
    // Taken again after the walk, so the text is checked both before and after the nodes were
    // read.
    const std::wstring written = root.ToText();
    if (valid) {
        // What a valid text writes back must read and write again the same.
        if (!JsonValue::IsValid(raw) || !JsonValue::IsValid(written))
            __builtin_trap();
        if (JsonValue::Parse(written).ToText() != written)
            __builtin_trap();
    }
    JsonValue copy(root);
    copy.Detach();
    if (copy.ToText() != written)
        __builtin_trap();

    QzVariantPtr variant = QzVariantFromJson(root);
    if (variant) {
        JsonValue back;
        QzVariantToJson(back, variant);
        const std::wstring again = back.ToText();
        // An empty result passes, and the text may differ from written.
        if (!again.empty() && !JsonValue::IsValid(again))
            __builtin_trap();
    }
    return 0;
}
