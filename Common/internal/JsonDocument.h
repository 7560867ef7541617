// What a parse shares between the reader and the node code: the cleaned text of a document,
// the brackets found in it, and the splitter that jumps over nested containers through them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct JsonDocument;

// One opening bracket outside strings, in the order of the text: the position of the closing
// bracket that returns to its depth (npos when there is none), and the index of the next
// bracket after everything nested in it.
struct JsonBracket {
    std::size_t close;
    std::size_t after;
};

// Cleans as JsonCleanForParse into out, which has room for text.size() characters, and
// records the brackets. Returns the cleaned length; tooDeep tells whether brackets nest
// deeper than kJsonMaxDepth.
std::size_t JsonCleanForParseInto(const std::wstring& text, wchar_t* out, std::vector<JsonBracket>& brackets,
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
