// Cleaning, validation, number texts, unescaping and splitting of JSON text.
#include "JsonValue.h"

#include <cstdlib>
#include <locale.h>
#include <string>

namespace {

constexpr wchar_t kQuoteMarker = 0x0001;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsOctal(wchar_t c) { return c >= L'0' && c <= L'7'; }
bool IsHex(wchar_t c) { return IsDigit(c) || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f'); }

unsigned HexValue(wchar_t c)
{
    if (IsDigit(c))
        return static_cast<unsigned>(c - L'0');
    if (c >= L'A' && c <= L'F')
        return static_cast<unsigned>(c - L'A' + 10);
    if (c >= L'a' && c <= L'f')
        return static_cast<unsigned>(c - L'a' + 10);
    return 0;
}

std::size_t SkipLine(const std::wstring& text, std::size_t i)
{
    const std::size_t lf = text.find(L'\n', i);
    return lf == std::wstring::npos ? text.size() : lf + 1;
}

std::wstring Clean(const std::wstring& text, bool forParse)
{
    std::wstring out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const wchar_t c = text[i];
        if (c == L'\t' || c == L'\n' || c == L'\r' || c == L' ') {
            ++i;
        } else if (c == L'#') {
            i = SkipLine(text, i);
        } else if (c == L'/') {
            if (i + 1 < n && text[i + 1] == L'/') {
                i = SkipLine(text, i);
            } else if (i + 1 < n && text[i + 1] == L'*') {
                const std::size_t close = text.find(L"*/", i + 2);
                if (close == std::wstring::npos)
                    break;
                i = close + 2;
            } else {
                break;
            }
        } else if (c == L'"') {
            out += c;
            ++i;
            bool closed = false;
            while (i < n) {
                const wchar_t d = text[i++];
                out += d;
                if (d == L'"') {
                    closed = true;
                    break;
                }
                if (d == L'\\' && i < n) {
                    const wchar_t e = text[i++];
                    out += (forParse && e == L'"') ? kQuoteMarker : e;
                }
            }
            if (!closed)
                break;
        } else if (c >= 32 && c <= 126) {
            out += c;
            ++i;
        } else {
            break;
        }
    }
    return out;
}

// Recursive descent over cleaned text; depth is bounded by kJsonMaxDepth.
class Validator {
public:
    explicit Validator(const std::wstring& text) : m_text(text) {}

    bool Root()
    {
        if (m_text.empty())
            return false;
        bool ok = false;
        if (m_text[0] == L'[')
            ok = Array(1);
        else if (m_text[0] == L'{')
            ok = Object(1);
        return ok && m_at == m_text.size();
    }

private:
    bool AtEnd() const { return m_at >= m_text.size(); }
    wchar_t Peek() const { return m_text[m_at]; }

    bool Array(int level)
    {
        if (level > kJsonMaxDepth)
            return false;
        ++m_at;
        for (;;) {
            if (AtEnd())
                return false;
            if (Peek() == L']')
                break;
            if (!Value(level) || AtEnd())
                return false;
            if (Peek() == L']')
                break;
            if (Peek() != L',')
                return false;
            ++m_at;
        }
        ++m_at;
        return true;
    }

    bool Object(int level)
    {
        if (level > kJsonMaxDepth)
            return false;
        ++m_at;
        if (!AtEnd() && Peek() == L'}') {
            ++m_at;
            return true;
        }
        for (;;) {
            // A ',' before the '}' fails here too, since a name must follow.
            if (AtEnd() || Peek() != L'"' || !String())
                return false;
            if (AtEnd() || Peek() != L':')
                return false;
            ++m_at;
            if (!Value(level) || AtEnd())
                return false;
            if (Peek() == L'}')
                break;
            if (Peek() != L',')
                return false;
            ++m_at;
        }
        ++m_at;
        return true;
    }

    bool Word(const wchar_t* word)
    {
        std::size_t k = 0;
        for (; word[k]; ++k) {
            const std::size_t at = m_at + k;
            if (at >= m_text.size())
                return false;
            wchar_t c = m_text[at];
            if (c >= L'A' && c <= L'Z')
                c = static_cast<wchar_t>(c - L'A' + L'a');
            if (c != word[k])
                return false;
        }
        m_at += k;
        return true;
    }

    bool Value(int level)
    {
        if (AtEnd())
            return false;
        const wchar_t c = Peek();
        if (c == L'"')
            return String();
        if (c == L',' || c == L']' || c == L'}')
            return true;
        if (c == L'[')
            return Array(level + 1);
        if (c == L'{')
            return Object(level + 1);
        if (Word(L"true") || Word(L"false") || Word(L"null"))
            return true;
        return Number();
    }

    bool Hex(std::size_t count)
    {
        for (std::size_t k = 0; k < count; ++k, ++m_at) {
            if (AtEnd() || !IsHex(Peek()))
                return false;
        }
        return true;
    }

    bool String()
    {
        ++m_at;
        for (;;) {
            if (AtEnd())
                return false;
            const wchar_t c = m_text[m_at++];
            if (c == L'"')
                return true;
            if (c != L'\\')
                continue;
            if (AtEnd())
                return false;
            const wchar_t e = m_text[m_at++];
            switch (e) {
            case L'"': case L'/': case L'\\': case L'b': case L'f': case L'n': case L'r': case L't':
                break;
            case L'u':
                if (!Hex(4))
                    return false;
                break;
            case L'x':
                if (!Hex(2))
                    return false;
                break;
            default:
                return false;
            }
        }
    }

    // Signed exponent start: '+', '-' or a digit must follow the 'e'.
    bool ExponentStart()
    {
        ++m_at;
        if (AtEnd())
            return false;
        const wchar_t c = Peek();
        if (c != L'+' && c != L'-' && !IsDigit(c))
            return false;
        ++m_at;
        return true;
    }

    bool Number()
    {
        bool dot = false;
        bool exponent = false;
        const wchar_t first = Peek();
        if (first == L'+' || first == L'-' || (first >= L'1' && first <= L'9')) {
            ++m_at;
        } else if (first == L'.') {
            dot = true;
            ++m_at;
        } else if (first == L'0') {
            ++m_at;
            if (AtEnd())
                return true;
            const wchar_t next = Peek();
            if (next == L'x') {
                ++m_at;
                while (!AtEnd() && IsHex(Peek()))
                    ++m_at;
                return true;
            }
            if (next == L'.') {
                dot = true;
                ++m_at;
            } else if (next == L'e' || next == L'E') {
                if (!ExponentStart())
                    return false;
                exponent = true;
            } else if (!IsDigit(next)) {
                return true;
            }
        } else {
            return false;
        }
        while (!AtEnd()) {
            const wchar_t c = Peek();
            if (IsDigit(c)) {
                ++m_at;
            } else if (c == L'.') {
                if (dot || exponent)
                    return false;
                dot = true;
                ++m_at;
            } else if (c == L'e' || c == L'E') {
                if (exponent || !ExponentStart())
                    return false;
                exponent = true;
            } else {
                break;
            }
        }
        return true;
    }

    const std::wstring& m_text;
    std::size_t m_at = 0;
};

locale_t CLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// Reads up to count hexadecimal digits, never past the end.
unsigned ReadHex(const std::wstring& text, std::size_t& i, std::size_t count)
{
    unsigned value = 0;
    for (std::size_t k = 0; k < count && i < text.size(); ++k, ++i)
        value = value * 16 + HexValue(text[i]);
    return value;
}

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

} // namespace

std::wstring JsonCleanText(const std::wstring& text) { return Clean(text, false); }
std::wstring JsonCleanForParse(const std::wstring& text) { return Clean(text, true); }

bool JsonIsValidRoot(const std::wstring& cleaned) { return Validator(cleaned).Root(); }

bool JsonIsNumberText(const std::wstring& text)
{
    const std::size_t n = text.size();
    if (n == 0)
        return false;
    bool dot = false;
    bool exponent = false;
    std::size_t i = 0;
    const wchar_t first = text[0];
    if (first == L'+' || first == L'-') {
        i = 1;
        if (i >= n || text[i] == L'.' || text[i] == L'e' || text[i] == L'E')
            return false;
        if (text[i] == L'0')
            ++i;
    } else if (first >= L'1' && first <= L'9') {
        i = 1;
    } else if (first == L'.') {
        dot = true;
        i = 1;
    } else if (first == L'0') {
        if (n == 1)
            return true;
        const wchar_t next = text[1];
        if (next == L'.') {
            dot = true;
            i = 2;
        } else if (next >= L'1' && next <= L'7') {
            for (i = 2; i < n; ++i) {
                if (!IsOctal(text[i]))
                    return false;
            }
            return true;
        } else if (next == L'x') {
            for (i = 2; i < n; ++i) {
                if (!IsHex(text[i]))
                    return false;
            }
            return true;
        } else if (next == L'e' || next == L'E') {
            if (n < 3 || !(text[2] == L'+' || text[2] == L'-' || IsDigit(text[2])))
                return false;
            exponent = true;
            i = 3;
        } else {
            return false;
        }
    } else {
        return false;
    }
    for (; i < n; ++i) {
        const wchar_t c = text[i];
        if (IsDigit(c))
            continue;
        if (c == L'.') {
            if (dot || exponent)
                return false;
            dot = true;
        } else if (c == L'e' || c == L'E') {
            if (exponent || i + 1 >= n)
                return false;
            const wchar_t s = text[i + 1];
            if (IsDigit(s)) {
                i += 1;
            } else if ((s == L'+' || s == L'-') && i + 2 < n && IsDigit(text[i + 2])) {
                i += 2;
            } else {
                return false;
            }
            exponent = true;
        } else {
            return false;
        }
    }
    return true;
}

double JsonReadNumber(const std::wstring& text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        if (c == 0)
            break;
        if (c < 0 || c > 127)
            return 0.0;
        narrow += static_cast<char>(c);
    }
    return strtod_l(narrow.c_str(), nullptr, CLocale());
}

std::wstring JsonUnescape(const std::wstring& text, bool& escaped)
{
    std::wstring out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const wchar_t c = text[i++];
        if (c != L'\\') {
            out += c;
            continue;
        }
        escaped = true;
        if (i >= n)
            break;
        const wchar_t e = text[i++];
        switch (e) {
        case kQuoteMarker:
        case L'"':
            out += L'"';
            break;
        case L'b': out += L'\b'; break;
        case L'f': out += L'\f'; break;
        case L'n': out += L'\n'; break;
        case L'r': out += L'\r'; break;
        case L't': out += L'\t'; break;
        case L'v': out += L'\v'; break;
        case L'x':
            out += static_cast<wchar_t>(ReadHex(text, i, 2));
            break;
        case L'u': {
            const unsigned unit = ReadHex(text, i, 4);
            if (IsHighSurrogate(unit)) {
                if (i + 1 < n && text[i] == L'\\' && text[i + 1] == L'u') {
                    std::size_t j = i + 2;
                    const unsigned low = ReadHex(text, j, 4);
                    if (IsLowSurrogate(low)) {
                        out += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                        i = j;
                    }
                    // Otherwise the high half is dropped and the next escape read on its own.
                } else {
                    out += static_cast<wchar_t>(0xFFFD);
                }
            } else if (IsLowSurrogate(unit)) {
                // A lone half has no character of its own in wide text.
                out += static_cast<wchar_t>(0xFFFD);
            } else {
                out += static_cast<wchar_t>(unit);
            }
            break;
        }
        default:
            if (IsOctal(e)) {
                unsigned value = static_cast<unsigned>(e - L'0');
                for (int k = 0; k < 2 && i < n && IsOctal(text[i]); ++k, ++i)
                    value = value * 8 + static_cast<unsigned>(text[i] - L'0');
                out += static_cast<wchar_t>(value);
            } else {
                out += e;
            }
            break;
        }
    }
    return out;
}

std::size_t JsonFindEither(const std::wstring& text, std::size_t from, wchar_t sep, wchar_t other)
{
    const std::size_t n = text.size();
    std::size_t i = from;
    while (i < n) {
        const wchar_t c = text[i];
        if (c == sep || c == other)
            return i;
        if (c == L'"') {
            const std::size_t close = text.find(L'"', i + 1);
            if (close == std::wstring::npos)
                return std::wstring::npos;
            i = close + 1;
        } else if (c == L'[' || c == L'{') {
            // Strings inside are skipped too, so brackets in their text do not count.
            std::size_t depth = 0;
            while (i < n) {
                const wchar_t d = text[i];
                if (d == L'"') {
                    const std::size_t close = text.find(L'"', i + 1);
                    if (close == std::wstring::npos)
                        return std::wstring::npos;
                    i = close;
                } else if (d == L'[' || d == L'{') {
                    ++depth;
                } else if (d == L']' || d == L'}') {
                    if (--depth == 0)
                        break;
                }
                ++i;
            }
            if (i >= n)
                return std::wstring::npos;
            ++i;
        } else if (c == L']' || c == L'}') {
            return std::wstring::npos;
        } else {
            ++i;
        }
    }
    return std::wstring::npos;
}

std::size_t JsonFindSeparator(const std::wstring& text, std::size_t from, wchar_t sep)
{
    return JsonFindEither(text, from, sep, sep);
}
