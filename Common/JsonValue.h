// Compact JSON document model over wide text. Nodes are reference counted, shared by
// handles that copy them on write, and parsed lazily: a node keeps its raw text until
// something asks for its value or its children, and then parses exactly one level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class JsonType : std::uint8_t { Null = 0, String = 1, Number = 2, Bool = 3, Array = 4, Object = 5 };

class JsonValue;
struct JsonDocument;

extern const std::wstring JsonTrueText;
extern const std::wstring JsonFalseText;
extern const std::wstring JsonNullText;

// Deepest nesting accepted, the root being level 1.
constexpr int kJsonMaxDepth = 128;
constexpr std::size_t kJsonMaxTextLength = 33554432;

// A name or value text: a view into a parsed document (kept alive by the node that holds the
// view), a constant, or a copy of its own.
class JsonText {
public:
    JsonText() = default;
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
    ~JsonText() { Reset(); }

    // Copies the text.
    JsonText& operator=(std::wstring_view text);
    // Refers to text that outlives this one, without a copy.
    void Refer(const wchar_t* text, std::size_t size)
    {
        Reset();
        m_data = text;
        m_size = size;
    }
    void Reset()
    {
        if (owned())
            FreeCopy();
        m_data = L"";
        m_size = 0;
    }

    const wchar_t* data() const { return m_data; }
    std::size_t size() const { return m_size & ~kOwnedBit; }
    bool empty() const { return size() == 0; }
    wchar_t front() const { return m_data[0]; }
    wchar_t back() const { return m_data[size() - 1]; }
    bool owned() const { return (m_size & kOwnedBit) != 0; }
    operator std::wstring_view() const { return std::wstring_view(m_data, size()); }
    std::wstring str() const { return std::wstring(m_data, size()); }

    friend bool operator==(const JsonText& text, std::wstring_view other) { return std::wstring_view(text) == other; }
    friend bool operator!=(const JsonText& text, std::wstring_view other) { return !(text == other); }

private:
    void FreeCopy();

    // The top bit of the size marks a copy of its own, which keeps nodes small.
    static constexpr std::size_t kOwnedBit = ~(~std::size_t(0) >> 1);

    const wchar_t* m_data = L"";
    std::size_t m_size = 0;
};

struct JsonChildren {
    JsonValue** items = nullptr;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
};

// The one-byte fields sit together so that a node takes 96 bytes.
struct JsonValueData {
    JsonType type = JsonType::Null;
    bool nameEscaped = false;
    bool valueEscaped = false;
    bool fetched = true;
    // The first parsedHandles child handles live in the document's arena, and so does the
    // array of them while itemsInArena is set; inArena: so does this node.
    bool itemsInArena = false;
    bool inArena = false;
    std::uint32_t parsedHandles = 0;
    JsonText name;
    // Raw cleaned text until fetched; then a string's content or a scalar's text.
    JsonText value;
    // A Bool keeps its truth here as 0 or 1.
    double number = 0.0;
    std::uint64_t refs = 1;
    JsonChildren children;
    // The parsed document that the texts above may point into, and whose arena may hold this
    // node and its children; each node of a document holds one count on it.
    JsonDocument* document = nullptr;
    // Index of a parsed container's opening bracket in the document's bracket table (0 for
    // the root), kNoBracket for other nodes.
    static constexpr std::size_t kNoBracket = ~std::size_t(0);
    std::size_t bracket = kNoBracket;

    JsonValueData() = default;
    JsonValueData(const JsonValueData&) = delete;
    JsonValueData& operator=(const JsonValueData&) = delete;

    static JsonValueData* New(JsonType type);
    // Deep copy with a count of 1; an unfetched container copies its raw text only.
    JsonValueData* Clone() const;
    static void Release(JsonValueData* node);

    void Fetch()
    {
        if (!fetched)
            FetchRaw();
    }
    void Nullify();
    void SetName(const std::wstring& text);
    void SetNumber(double number);
    void SetBool(bool truth);
    void SetString(const std::wstring& text);
    void PushChild(const JsonValue& child);
    // Neither detaches: fetching only finalises what the raw text already says.
    JsonValue* FindChild(const std::wstring& childName);
    JsonValue* ChildAt(std::uint32_t index)
    {
        if (!IsContainer())
            return nullptr;
        Fetch();
        return index < children.count ? children.items[index] : nullptr;
    }
    std::uint32_t ChildCount()
    {
        if (!IsContainer())
            return 0;
        Fetch();
        return children.count;
    }

private:
    bool IsContainer() const { return type == JsonType::Array || type == JsonType::Object; }
    void FetchRaw();
    void FetchString();
    void FetchArray();
    void FetchObject();
    void AdoptParsedChildren();
    void ReleaseChildren();
};

class JsonValue {
public:
    // A new Null node.
    JsonValue();
    // Takes over a node the caller owns (its count is not raised).
    explicit JsonValue(JsonValueData* adopted);
    JsonValue(const JsonValue& other);
    JsonValue& operator=(const JsonValue& other);
    ~JsonValue();

    void Assign(const JsonValue& other);
    void Detach()
    {
        if (m_data->refs >= 2)
            DetachShared();
    }

    // Throws std::invalid_argument (empty message) when the cleaned text is not one array
    // or object, or nests deeper than kJsonMaxDepth.
    static JsonValue Parse(const std::wstring& text);
    static bool IsValid(const std::wstring& text);
    static bool IsValidLimited(const std::wstring& text);

    void SetNull();
    // The type after fetching, since a malformed piece reads as null.
    JsonType GetType() const
    {
        m_data->Fetch();
        return m_data->type;
    }
    std::wstring AsWString() const;
    bool AsBool() const;
    std::int64_t AsInt() const;
    double AsDouble() const;
    std::wstring GetName() const;
    JsonValue* ChildAt(std::uint32_t index)
    {
        Detach();
        return m_data->ChildAt(index);
    }
    std::uint32_t ChildCount() const { return m_data->ChildCount(); }
    std::wstring ToText() const;

    JsonValueData* Node() const { return m_data; }

private:
    void DetachShared();

    JsonValueData* m_data;
};

// Reading texts.
std::wstring JsonCleanText(const std::wstring& text);
// As JsonCleanText, but an escaped quote becomes a backslash and U+0001, so that splitting
// needs to look only for the next quote.
std::wstring JsonCleanForParse(const std::wstring& text);
bool JsonIsValidRoot(const std::wstring& cleaned);
bool JsonIsNumberText(std::wstring_view text);
double JsonReadNumber(std::wstring_view text);
// Sets escaped when the text held a backslash.
std::wstring JsonUnescape(const std::wstring& text, bool& escaped);
// The next sep (',' or ':') at the top level from position from, or npos.
std::size_t JsonFindSeparator(const std::wstring& text, std::size_t from, wchar_t sep);
// The first of either separator at the top level, so that one walk finds both.
std::size_t JsonFindEither(const std::wstring& text, std::size_t from, wchar_t sep, wchar_t other);

// Writing texts. Level -1 is compact; 0 and up indent by one space a level.
void JsonWriteNode(JsonValueData* node, int level, bool parentIsArray, std::wstring& out);
void JsonEscape(std::wstring_view text, bool escape, std::wstring& out);
std::wstring JsonNumberText(double value);
JsonValue JsonMakeIntNode(const std::wstring& name, std::int32_t value);
JsonValue JsonMakeUIntNode(const std::wstring& name, std::uint32_t value);
JsonValue JsonMakeFloatNode(const std::wstring& name, float value);
