#include "JsonValue.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

const std::wstring JsonTrueText = L"true";
const std::wstring JsonFalseText = L"false";
const std::wstring JsonNullText = L"null";

namespace {

// Every block of the model comes from the C heap through these three.
void* JsonAlloc(std::size_t size)
{
    void* block = std::malloc(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void* JsonResize(void* block, std::size_t size)
{
    void* grown = std::realloc(block, size);
    if (!grown)
        throw std::bad_alloc();
    return grown;
}

void JsonFree(void* block) { std::free(block); }

// Reading a document makes and drops nodes and child handles by the thousand; a few of their
// blocks are kept per thread for the next ones, which keeps small documents off the heap's
// slow paths. The blocks still come from and go back to the three above.
template <std::size_t Size>
class BlockCache {
public:
    ~BlockCache()
    {
        m_closed = true;
        while (m_top) {
            FreeBlock* next = m_top->next;
            JsonFree(m_top);
            m_top = next;
        }
        m_count = 0;
    }

    void* Take()
    {
        if (!m_top)
            return JsonAlloc(Size);
        FreeBlock* block = m_top;
        m_top = block->next;
        --m_count;
        return block;
    }

    void Give(void* block)
    {
        if (m_closed || m_count >= kMaxBlocks) {
            JsonFree(block);
            return;
        }
        FreeBlock* freed = static_cast<FreeBlock*>(block);
        freed->next = m_top;
        m_top = freed;
        ++m_count;
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    static_assert(Size >= sizeof(FreeBlock), "a cached block holds the link to the next");
    static constexpr std::size_t kMaxBlocks = 4096;

    FreeBlock* m_top = nullptr;
    std::size_t m_count = 0;
    bool m_closed = false;
};

thread_local BlockCache<sizeof(JsonValueData)> t_nodeBlocks;
thread_local BlockCache<sizeof(JsonValue)> t_handleBlocks;

JsonValueData* NewNode()
{
    void* block = t_nodeBlocks.Take();
    return new (block) JsonValueData();
}

void DeleteNode(JsonValueData* node)
{
    node->~JsonValueData();
    t_nodeBlocks.Give(node);
}

JsonValue* NewHandle(JsonValueData* adopted)
{
    return new (t_handleBlocks.Take()) JsonValue(adopted);
}

JsonValue* NewSharingHandle(const JsonValue& shared)
{
    return new (t_handleBlocks.Take()) JsonValue(shared);
}

void DeleteHandle(JsonValue* handle)
{
    handle->~JsonValue();
    t_handleBlocks.Give(handle);
}

bool IsContainer(JsonType type) { return type == JsonType::Array || type == JsonType::Object; }

// Adds an adopted child handle, growing the array from 8 by doubling.
void AppendHandle(JsonChildren& children, JsonValue* handle)
{
    if (children.count == children.capacity) {
        if (children.capacity >= (std::numeric_limits<std::uint32_t>::max() >> 1)) {
            DeleteHandle(handle);
            throw std::length_error("JSON container too large");
        }
        const std::uint32_t capacity = children.capacity ? children.capacity * 2 : 8;
        try {
            children.items = static_cast<JsonValue**>(JsonResize(children.items, capacity * sizeof(JsonValue*)));
        } catch (...) {
            DeleteHandle(handle);
            throw;
        }
        children.capacity = capacity;
    }
    children.items[children.count++] = handle;
}

bool MatchingBrackets(const std::wstring& text, wchar_t open, wchar_t close)
{
    return text.size() >= 2 && text.front() == open && text.back() == close;
}

// Deepest bracket nesting outside strings; escaped quotes are markers by now.
bool NestsTooDeep(const std::wstring& cleaned)
{
    int depth = 0;
    for (std::size_t i = 0; i < cleaned.size(); ++i) {
        const wchar_t c = cleaned[i];
        if (c == L'"') {
            const std::size_t close = cleaned.find(L'"', i + 1);
            if (close == std::wstring::npos)
                return false;
            i = close;
        } else if (c == L'[' || c == L'{') {
            if (++depth > kJsonMaxDepth)
                return true;
        } else if (c == L']' || c == L'}') {
            --depth;
        }
    }
    return false;
}

} // namespace

// ---- Node

JsonValueData* JsonValueData::New(JsonType type)
{
    JsonValueData* node = NewNode();
    node->type = type;
    return node;
}

JsonValueData* JsonValueData::Clone() const
{
    JsonValueData* copy = NewNode();
    copy->type = type;
    copy->nameEscaped = nameEscaped;
    copy->valueEscaped = valueEscaped;
    copy->number = number;
    copy->fetched = fetched;
    try {
        copy->name = name;
        copy->value = value;
        if (children.count) {
            copy->children.items = static_cast<JsonValue**>(JsonAlloc(children.count * sizeof(JsonValue*)));
            copy->children.capacity = children.count;
            for (std::uint32_t i = 0; i < children.count; ++i) {
                JsonValueData* child = children.items[i]->Node()->Clone();
                copy->children.items[copy->children.count++] = NewHandle(child);
            }
        }
    } catch (...) {
        Release(copy);
        throw;
    }
    return copy;
}

void JsonValueData::Release(JsonValueData* node)
{
    if (!node || --node->refs != 0)
        return;
    node->ReleaseChildren();
    DeleteNode(node);
}

void JsonValueData::ReleaseChildren()
{
    for (std::uint32_t i = 0; i < children.count; ++i)
        DeleteHandle(children.items[i]);
    JsonFree(children.items);
    children = JsonChildren();
}

void JsonValueData::Nullify()
{
    ReleaseChildren();
    type = JsonType::Null;
    value = JsonNullText;
    valueEscaped = false;
    number = 0.0;
    fetched = true;
}

void JsonValueData::Fetch()
{
    if (fetched)
        return;
    switch (type) {
    case JsonType::String:
        if (MatchingBrackets(value, L'"', L'"')) {
            bool escaped = false;
            if (value.find(L'\\') == std::wstring::npos) {
                // Nothing to unescape: the quotes go in place, without a copy.
                value.pop_back();
                value.erase(0, 1);
            } else {
                value = JsonUnescape(value.substr(1, value.size() - 2), escaped);
            }
            valueEscaped = escaped;
        } else {
            Nullify();
        }
        break;
    case JsonType::Number:
        number = JsonReadNumber(value);
        break;
    case JsonType::Array:
        FetchArray();
        break;
    case JsonType::Object:
        FetchObject();
        break;
    default:
        Nullify();
        break;
    }
    fetched = true;
}

void JsonValueData::FetchArray()
{
    if (!MatchingBrackets(value, L'[', L']')) {
        Nullify();
        return;
    }
    const std::wstring text = std::move(value);
    value.clear();
    if (text.size() < 3)
        return;
    std::size_t from = 1;
    for (;;) {
        // A ':' at the top level of an element, before its ',', makes no array.
        const std::size_t comma = JsonFindEither(text, from, L',', L':');
        if (comma != std::wstring::npos && text[comma] == L':') {
            Nullify();
            return;
        }
        const std::size_t end = comma == std::wstring::npos ? text.size() - 1 : comma;
        AddParsedChild(std::wstring(), text.substr(from, end - from));
        if (comma == std::wstring::npos)
            break;
        from = comma + 1;
    }
}

void JsonValueData::FetchObject()
{
    if (!MatchingBrackets(value, L'{', L'}')) {
        Nullify();
        return;
    }
    const std::wstring text = std::move(value);
    value.clear();
    if (text.size() < 3)
        return;
    std::size_t from = 1;
    for (;;) {
        const std::size_t colon = JsonFindSeparator(text, from, L':');
        if (colon == std::wstring::npos) {
            Nullify();
            return;
        }
        // The name lies between the quotes that open at from and close just before the ':'.
        std::wstring nameText = colon >= from + 2 ? text.substr(from + 1, colon - from - 2) : std::wstring();
        const std::size_t comma = JsonFindSeparator(text, colon + 1, L',');
        const std::size_t end = comma == std::wstring::npos ? text.size() - 1 : comma;
        AddParsedChild(std::move(nameText), text.substr(colon + 1, end - colon - 1));
        if (comma == std::wstring::npos)
            break;
        from = comma + 1;
    }
}

void JsonValueData::AddParsedChild(std::wstring nameText, std::wstring valueText)
{
    JsonValue* handle = NewHandle(New(JsonType::Null));
    JsonValueData* child = handle->Node();
    try {
        bool escaped = false;
        if (nameText.find(L'\\') == std::wstring::npos)
            child->name = std::move(nameText);
        else
            child->name = JsonUnescape(nameText, escaped);
        child->nameEscaped = escaped;
        const wchar_t first = valueText.empty() ? 0 : valueText.front();
        const wchar_t last = valueText.empty() ? 0 : valueText.back();
        if (valueText.empty()) {
            child->value = JsonNullText;
        } else if (first == L'"' && last == L'"') {
            child->type = JsonType::String;
            child->value = std::move(valueText);
            child->fetched = false;
        } else if (first == L'f' || first == L'F') {
            if (valueText == JsonFalseText)
                child->SetBool(false);
            else
                child->Nullify();
        } else if (first == L'n' || first == L'N') {
            child->Nullify();
        } else if (first == L't' || first == L'T') {
            if (valueText == JsonTrueText)
                child->SetBool(true);
            else
                child->Nullify();
        } else if (first == L'[' || first == L'{') {
            if ((first == L'[' && last == L']') || (first == L'{' && last == L'}')) {
                child->type = first == L'[' ? JsonType::Array : JsonType::Object;
                child->value = std::move(valueText);
                child->fetched = false;
            } else {
                child->Nullify();
            }
        } else if (JsonIsNumberText(valueText)) {
            child->type = JsonType::Number;
            child->value = std::move(valueText);
            child->fetched = false;
        } else {
            child->Nullify();
        }
    } catch (...) {
        DeleteHandle(handle);
        throw;
    }
    AppendHandle(children, handle);
}

void JsonValueData::SetName(const std::wstring& text)
{
    name = text;
    nameEscaped = true;
}

void JsonValueData::SetNumber(double numberValue)
{
    ReleaseChildren();
    type = JsonType::Number;
    number = numberValue;
    value = JsonNumberText(numberValue);
    valueEscaped = false;
    fetched = true;
}

void JsonValueData::SetBool(bool truth)
{
    ReleaseChildren();
    type = JsonType::Bool;
    number = truth ? 1.0 : 0.0;
    value = truth ? JsonTrueText : JsonFalseText;
    valueEscaped = false;
    fetched = true;
}

void JsonValueData::SetString(const std::wstring& text)
{
    ReleaseChildren();
    type = JsonType::String;
    number = 0.0;
    value = text;
    valueEscaped = true;
    fetched = true;
}

void JsonValueData::PushChild(const JsonValue& child)
{
    if (!IsContainer(type))
        return;
    // Raw text and built children must not mix.
    Fetch();
    if (!IsContainer(type))
        return;
    AppendHandle(children, NewSharingHandle(child));
}

JsonValue* JsonValueData::FindChild(const std::wstring& childName)
{
    if (!IsContainer(type))
        return nullptr;
    Fetch();
    for (std::uint32_t i = 0; i < children.count; ++i) {
        if (children.items[i]->Node()->name == childName)
            return children.items[i];
    }
    return nullptr;
}

JsonValue* JsonValueData::ChildAt(std::uint32_t index)
{
    if (!IsContainer(type))
        return nullptr;
    Fetch();
    return index < children.count ? children.items[index] : nullptr;
}

std::uint32_t JsonValueData::ChildCount()
{
    if (!IsContainer(type))
        return 0;
    Fetch();
    return children.count;
}

// ---- Handle

JsonValue::JsonValue() : m_data(JsonValueData::New(JsonType::Null))
{
    m_data->value = JsonNullText;
}

JsonValue::JsonValue(JsonValueData* adopted) : m_data(adopted) {}

JsonValue::JsonValue(const JsonValue& other) : m_data(other.m_data) { ++m_data->refs; }

JsonValue& JsonValue::operator=(const JsonValue& other)
{
    Assign(other);
    return *this;
}

JsonValue::~JsonValue() { JsonValueData::Release(m_data); }

void JsonValue::Assign(const JsonValue& other)
{
    if (other.m_data == m_data)
        return;
    ++other.m_data->refs;
    JsonValueData::Release(m_data);
    m_data = other.m_data;
}

void JsonValue::Detach()
{
    if (m_data->refs < 2)
        return;
    JsonValueData* copy = m_data->Clone();
    --m_data->refs;
    m_data = copy;
}

JsonValue JsonValue::Parse(const std::wstring& text)
{
    std::wstring cleaned = JsonCleanForParse(text);
    const bool array = MatchingBrackets(cleaned, L'[', L']');
    if ((!array && !MatchingBrackets(cleaned, L'{', L'}')) || NestsTooDeep(cleaned))
        throw std::invalid_argument("");
    JsonValueData* root = JsonValueData::New(array ? JsonType::Array : JsonType::Object);
    root->value = std::move(cleaned);
    root->fetched = false;
    return JsonValue(root);
}

bool JsonValue::IsValid(const std::wstring& text) { return JsonIsValidRoot(JsonCleanText(text)); }

bool JsonValue::IsValidLimited(const std::wstring& text)
{
    return text.size() <= kJsonMaxTextLength && IsValid(text);
}

void JsonValue::SetNull()
{
    Detach();
    m_data->Nullify();
}

JsonType JsonValue::GetType() const
{
    m_data->Fetch();
    return m_data->type;
}

std::wstring JsonValue::AsWString() const
{
    m_data->Fetch();
    return m_data->value;
}

bool JsonValue::AsBool() const
{
    m_data->Fetch();
    switch (m_data->type) {
    case JsonType::Number:
    case JsonType::Bool:
        return m_data->number != 0.0 && !std::isnan(m_data->number);
    default:
        return false;
    }
}

double JsonValue::AsDouble() const
{
    m_data->Fetch();
    switch (m_data->type) {
    case JsonType::Number:
    case JsonType::Bool:
        return m_data->number;
    case JsonType::String:
        return JsonReadNumber(m_data->value);
    default:
        return 0.0;
    }
}

std::int64_t JsonValue::AsInt() const
{
    const double x = AsDouble();
    if (std::isnan(x))
        return 0;
    if (x >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::wstring JsonValue::GetName() const { return m_data->name; }

JsonValue* JsonValue::ChildAt(std::uint32_t index)
{
    Detach();
    return m_data->ChildAt(index);
}

std::uint32_t JsonValue::ChildCount() const { return m_data->ChildCount(); }
