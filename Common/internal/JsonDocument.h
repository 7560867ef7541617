// What a parse shares between the reader and the node code: the cleaned text of a document,
// the brackets found in it, and the splitter that jumps over nested containers through them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct JsonDocument;

// One opening bracket outside strings, in the order of the text: the position of the closing
// bracket that returns to its depth (npos when there is none), and the index of the next
// bracket after everything nested in it.
struct JsonBracket {
    std::size_t close;
    std::size_t after;
};

// The brackets of a document. A large table comes from the shared pool of large blocks and
// goes back to it, since a fresh one would be first touched page by page on every parse.
class JsonBracketTable {
public:
    JsonBracketTable() = default;
    JsonBracketTable(const JsonBracketTable&) = delete;
    JsonBracketTable& operator=(const JsonBracketTable&) = delete;
    ~JsonBracketTable();

    void reserve(std::size_t count);
    std::size_t size() const { return m_count; }
    const JsonBracket* data() const { return m_items; }
    JsonBracket& operator[](std::size_t index) { return m_items[index]; }
    void push_back(const JsonBracket& bracket)
    {
        if (m_count == m_capacity)
            reserve(m_capacity ? m_capacity * 2 : 64);
        m_items[m_count++] = bracket;
    }

private:
    JsonBracket* m_items = nullptr;
    std::size_t m_count = 0;
    std::size_t m_capacity = 0;
};

// Cleans as JsonCleanForParse into out, which has room for text.size() characters, and
// records the brackets. Returns the cleaned length; tooDeep tells whether brackets nest
// deeper than kJsonMaxDepth.
std::size_t JsonCleanForParseInto(const std::wstring& text, wchar_t* out, JsonBracketTable& brackets,
                                  bool& tooDeep);

// As JsonFindEither over text[from, end), where cursor is the index of the first bracket at
// or after from; it is moved on past every container passed over.
std::size_t JsonFindEitherIndexed(const wchar_t* text, std::size_t from, std::size_t end, wchar_t sep, wchar_t other,
                                  const JsonBracket* brackets, std::size_t& cursor);

// Unescapes text into out, which has room for text.size() characters (no escape is shorter
// than what it gives); returns the length written.
std::size_t JsonUnescapeInto(std::wstring_view text, wchar_t* out, bool& escaped);

// The length of a parsed document's cleaned text.
std::size_t JsonDocumentLength(const JsonDocument* document);
