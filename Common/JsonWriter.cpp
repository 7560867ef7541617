// Writing a document tree back to compact (or indented) JSON text.
#include "JsonValue.h"

#include "internal/JsonDocument.h"

#include "QzUnicode.h"
#include "QzVariantNumber.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr wchar_t kQuoteMarker = 0x0001;

// Emits four uppercase hex digits, highest first: for unit 0xE9 the shifts 12, 8, 4 and 0 pick 0,
// 0, E and 9.
void AppendUnitEscape(unsigned unit, std::wstring& out)
{
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    out += L"\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(unit >> shift) & 0xF];
}

// Raw cleaned text; the marker stands for a quote only as the second half of an escape pair.
void WriteRaw(std::wstring_view raw, std::wstring& out)
{
    const std::size_t n = raw.size();
    for (std::size_t i = 0; i < n; ++i) {
        out += raw[i];
        if (raw[i] == L'\\' && i + 1 < n) {
            // Taking both halves of a pair at once keeps an escaped backslash from opening a new
            // pair with the character after it. A lone backslash at the very end is copied as it
            // is.
            ++i;
            out += raw[i] == kQuoteMarker ? L'"' : raw[i];
        }
    }
}

// Needs a level of zero or more, since the cast would turn a negative one into a huge count;
// WriteChildren tests for that first.
void Indent(int level, std::wstring& out)
{
    out += L'\n';
    out.append(static_cast<std::size_t>(level), L' ');
}

void WriteName(const JsonValueData* node, bool indented, std::wstring& out)
{
    out += L'"';
    JsonEscape(node->name, node->nameEscaped, out);
    out += indented ? L"\" : " : L"\":";
}

void WriteChildren(JsonValueData* node, int level, std::wstring& out)
{
    const std::uint32_t count = node->children.count;
    const bool isArray = node->type == JsonType::Array;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (level >= 0)
            Indent(level + 1, out);
        // A level of -1 means compact output and must be passed on unchanged, as -1 + 1 would
        // switch the children to indented layout.
        JsonWriteNode(node->children.items[i]->Node(), level >= 0 ? level + 1 : -1, isArray, out);
        if (i + 1 < count)
            out += L',';
    }
    // An empty container gets no line break, so it stays [] or {}.
    if (level >= 0 && count)
        Indent(level, out);
}

} // namespace

void JsonEscape(std::wstring_view text, bool escape, std::wstring& out)
{
    if (!escape) {
        out += text;
        return;
    }
    for (wchar_t c : text) {
        switch (c) {
        case L'\b': out += L"\\b"; break;
        case L'\t': out += L"\\t"; break;
        case L'\n': out += L"\\n"; break;
        case L'\f': out += L"\\f"; break;
        case L'\r': out += L"\\r"; break;
        case L'"': out += L"\\\""; break;
        case L'/': out += L"\\/"; break;
        case L'\\': out += L"\\\\"; break;
        default: {
            const auto code = static_cast<std::uint32_t>(c);
            // Quote, slash and backslash were taken by the cases above, so the rest of printable
            // ASCII can pass unchanged.
            if (code >= 32 && code <= 126) {
                out += c;
            } else if (code <= 0xFFFF) {
                AppendUnitEscape(code, out);
            } else if (code <= 0x10FFFF) {
                // Escapes are UTF-16 units, so a character beyond the BMP takes two.
                AppendUnitEscape(0xD800 + ((code - 0x10000) >> 10), out);
                // U+1F600 leaves 0xF600 after the subtraction: the top bits 0x3D give D83D and the
                // low ten bits 0x200 give DE00.
                AppendUnitEscape(0xDC00 + ((code - 0x10000) & 0x3FF), out);
            } else {
                AppendUnitEscape(0xFFFD, out);
            }
            break;
        }
        }
    }
}

void JsonWriteNode(JsonValueData* node, int level, bool parentIsArray, std::wstring& out)
{
    const bool indented = level >= 0;
    // Compact output can copy the text of an unfetched node whole, so its subtree need not be
    // fetched. Indented output cannot, because line breaks have to go between the children.
    if (!indented && !node->fetched) {
        if (!parentIsArray)
            WriteName(node, false, out);
        WriteRaw(node->value, out);
        return;
    }
    if (!parentIsArray)
        WriteName(node, indented, out);
    switch (node->type) {
    case JsonType::String:
        if (node->fetched) {
            out += L'"';
            JsonEscape(node->value, node->valueEscaped, out);
            out += L'"';
        } else {
            // Raw text brings its own quotes, so none are added here.
            WriteRaw(node->value, out);
        }
        break;
    case JsonType::Array:
    case JsonType::Object: {
        node->Fetch();
        // Fetching may have found the raw text malformed.
        if (node->type == JsonType::Null) {
            out += node->value;
            break;
        }
        const bool isArray = node->type == JsonType::Array;
        out += isArray ? L'[' : L'{';
        WriteChildren(node, level, out);
        out += isArray ? L']' : L'}';
        break;
    }
    default:
        // Numbers, booleans and nulls are written from the text stored in value, not formatted
        // anew.
        out += node->value;
        break;
    }
}

std::wstring JsonNumberText(double value)
{
    // JSON has no text for these; null keeps the document readable.
    if (!std::isfinite(value))
        return JsonNullText;
    return utf2Wide(QzNumberText(value));
}

namespace {

// Sets number and value together, as JsonWriteNode prints only value and the two have to agree.
// Every 32-bit integer fits a double exactly, so the integer makers lose nothing: 4294967295 keeps
// both its number and its ten digits.
JsonValue MakeNumberNode(const std::wstring& name, double number, std::wstring text)
{
    JsonValue node(JsonValueData::New(JsonType::Number));
    node.Node()->number = number;
    node.Node()->value = std::move(text);
    node.Node()->SetName(name);
    return node;
}

} // namespace

JsonValue JsonMakeIntNode(const std::wstring& name, std::int32_t value)
{
    return MakeNumberNode(name, value, std::to_wstring(value));
}

JsonValue JsonMakeUIntNode(const std::wstring& name, std::uint32_t value)
{
    return MakeNumberNode(name, value, std::to_wstring(value));
}

JsonValue JsonMakeFloatNode(const std::wstring& name, float value)
{
    return MakeNumberNode(name, value, JsonNumberText(value));
}

// Gives text for arrays and objects only; other roots yield an empty string.
std::wstring JsonValue::ToText() const
{
    std::wstring out;
    if (m_data->type != JsonType::Array && m_data->type != JsonType::Object)
        return out;
    // A parsed root writes back about as much as it read; growing to that size step by step
    // would copy the text over and over.
    std::size_t reserve = 1024;
    if (m_data->document && m_data->bracket == 0)
        reserve = std::max(reserve, JsonDocumentLength(m_data->document));
    out.reserve(reserve);
    // Passing true for parentIsArray keeps the root from being written with a name.
    JsonWriteNode(m_data, -1, true, out);
    return out;
}
