/*
 * Converts text between wide and UTF-8 through utf2Wide and wide2utf, adding the handling of null
 * pointers and fixed-size buffers. The string forms replace their output, and a null source gives
 * empty text; the buffer forms cut the result to fit and terminate it. Small helpers for joining,
 * lower-casing and splitting complete the set.
 */
#include "TextConv.h"

#include "QzUnicode.h"

#include <Poco/Ascii.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <sstream>

void Utf8ToWide(std::wstring& out, const std::string& in) { out = utf2Wide(in); }

void Utf8ToWide(std::wstring& out, const char* in)
{
    if (!in)
        out.clear();
    else
        out = utf2Wide(in, std::strlen(in));
}

int Utf8ToWideBuffer(wchar_t* dst, int capacity, const char* src, int length)
{
    if (!dst || capacity <= 0)
        return 0;
    // Terminated before the source is checked, so a null or empty source still leaves a valid
    // empty string.
    dst[0] = 0;
    if (!src || length <= 0)
        return 0;
    std::wstring wide = utf2Wide(src, static_cast<std::size_t>(length));
    // One unit is kept for the terminator: with capacity 4, a ten-unit text is cut to 3 and dst[3]
    // gets the 0.
    int count = static_cast<int>(std::min<std::size_t>(wide.size(), static_cast<std::size_t>(capacity - 1)));
    std::copy_n(wide.data(), count, dst);
    dst[count] = 0;
    return count;
}

void WideToUtf8(std::string& out, const std::wstring& in) { out = wide2utf(in); }

int WideToUtf8Buffer(char* dst, int capacity, const wchar_t* src, int count)
{
    if (!dst || capacity <= 0)
        return 0;
    dst[0] = 0;
    if (!src || count <= 0)
        return 0;
    std::string utf8 = wide2utf(src, static_cast<std::size_t>(count));
    int bytes = static_cast<int>(std::min<std::size_t>(utf8.size(), static_cast<std::size_t>(capacity - 1)));
    std::memcpy(dst, utf8.data(), static_cast<std::size_t>(bytes));
    dst[bytes] = 0;
    return bytes;
}

void AssignUtf8FromWideCStr(std::string& out, const wchar_t* in)
{
    if (!in)
        out.clear();
    else
        out = wide2utf(in, std::wcslen(in));
}

std::string WideCStrToUtf8(const wchar_t* in)
{
    std::string out;
    AssignUtf8FromWideCStr(out, in);
    return out;
}

// Building a std::wstring from a null pointer is undefined, hence the test.
std::wstring SafeWString(const wchar_t* in) { return in ? std::wstring(in) : std::wstring(); }

void SafeAssignW(std::wstring& out, const wchar_t* in) { out = SafeWString(in); }

std::wstring AppendUtf8(const std::wstring& a, const char* utf8)
{
    std::wstring tail;
    Utf8ToWide(tail, utf8);
    return a + tail;
}

std::wstring ToLowerW(const std::wstring& text)
{
    std::wstring out(text);
    for (wchar_t& c : out) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(Poco::Ascii::toLower(static_cast<int>(c)));
    }
    return out;
}

std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    // "a;;b;" gives "a", "" and "b": an empty piece in the middle is kept.
    while (std::getline(stream, piece, ';'))
        pieces.push_back(piece);
    return pieces;
}
