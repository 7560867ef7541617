// Cleaning, validation, number texts, unescaping and splitting of JSON text.
#include "JsonValue.h"

#include "internal/JsonDocument.h"

#include "LargeBlockPool.h"

#include <algorithm>
#include <new>

#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <vector>

namespace {

// Takes the place of the '"' in an escaped quote when text is cleaned for parsing. Every '"' left
// in that text then opens or closes a string, so the finders below can look for the next '"'
// without reading escapes. JsonUnescapeInto turns the marker back into '"'.
constexpr wchar_t kQuoteMarker = 0x0001;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsOctal(wchar_t c) { return c >= L'0' && c <= L'7'; }
bool IsHex(wchar_t c) { return IsDigit(c) || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f'); }

// A character that is not a hexadecimal digit counts as 0. ReadHex relies on this, since it does
// not test its characters first.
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

// Gives the index just past the next line feed. A comment on the last line has none, so the end of
// the text is returned and cleaning finishes there.
std::size_t SkipLine(const std::wstring& text, std::size_t i)
{
    const std::size_t lf = text.find(L'\n', i);
    return lf == std::wstring::npos ? text.size() : lf + 1;
}

// What cleaning does with a character outside strings.
enum class CleanClass : unsigned char { Copy, Open, Close, Drop, Hash, Slash, Quote, Stop };

// Space, '#', '/', '"' and the brackets also lie in the range 32 to 126, so their tests must come
// before the final one. Other control characters and anything beyond ASCII give Stop, which ends
// cleaning at that point.
constexpr CleanClass ClassOf(wchar_t c)
{
    if (c == L'\t' || c == L'\n' || c == L'\r' || c == L' ')
        return CleanClass::Drop;
    if (c == L'#')
        return CleanClass::Hash;
    if (c == L'/')
        return CleanClass::Slash;
    if (c == L'"')
        return CleanClass::Quote;
    if (c == L'[' || c == L'{')
        return CleanClass::Open;
    if (c == L']' || c == L'}')
        return CleanClass::Close;
    return c >= 32 && c <= 126 ? CleanClass::Copy : CleanClass::Stop;
}

// ClassOf worked out once for the 128 ASCII codes at compile time, so that Clean needs one lookup
// per character.
struct CleanClasses {
    CleanClass ascii[128];
    constexpr CleanClasses() : ascii()
    {
        for (int c = 0; c < 128; ++c)
            ascii[c] = ClassOf(static_cast<wchar_t>(c));
    }
};

constexpr CleanClasses kCleanClasses;

// Copies what cleaning keeps through out: Quoted for the characters of strings, Plain, Open
// and Close for those outside them.
template <class Out>
void Clean(const std::wstring& text, bool forParse, Out& out)
{
    // At most one character is put out for each one read. ParseOut depends on this, as it writes
    // without a bounds check into a buffer of the text's size. When cleaning stops early, what was
    // already put out stays and the rest of the text is ignored.
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const wchar_t c = text[i];
        // wchar_t is signed on some platforms, so a negative value must be kept from indexing
        // before the table.
        const CleanClass kind = c >= 0 && c < 128 ? kCleanClasses.ascii[c] : CleanClass::Stop;
        if (kind == CleanClass::Copy) {
            out.Plain(c);
            ++i;
        } else if (kind == CleanClass::Open) {
            out.Open(c);
            ++i;
        } else if (kind == CleanClass::Close) {
            out.Close(c);
            ++i;
        } else if (kind == CleanClass::Drop) {
            ++i;
        } else if (kind == CleanClass::Hash) {
            i = SkipLine(text, i);
        } else if (kind == CleanClass::Slash) {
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
        } else if (kind == CleanClass::Quote) {
            out.Quoted(c);
            ++i;
            bool closed = false;
            // Inside a string everything is kept, including blanks, comment marks and characters
            // beyond ASCII.
            while (i < n) {
                const wchar_t d = text[i++];
                out.Quoted(d);
                if (d == L'"') {
                    closed = true;
                    break;
                }
                // The character after a backslash is taken together with it, so an escaped quote
                // does not close the string. In "a\\" the two backslashes form one pair and the
                // quote after them does close it.
                if (d == L'\\' && i < n) {
                    const wchar_t e = text[i++];
                    out.Quoted((forParse && e == L'"') ? kQuoteMarker : e);
                }
            }
            if (!closed)
                break;
        } else {
            break;
        }
    }
}

struct StringOut {
    std::wstring text;
    void Quoted(wchar_t c) { text += c; }
    void Plain(wchar_t c) { text += c; }
    void Open(wchar_t c) { text += c; }
    void Close(wchar_t c) { text += c; }
};

// Writes into a buffer sized for the whole text, and pairs brackets as it goes.
struct ParseOut {
    wchar_t* begin;
    wchar_t* at;
    JsonBracketTable& brackets;
    std::vector<std::size_t>& open;
    int depth = 0;
    bool tooDeep = false;

    void Quoted(wchar_t c) { *at++ = c; }
    void Plain(wchar_t c) { *at++ = c; }
    void Open(wchar_t c)
    {
        // The flag stays set once raised, and cleaning goes on; the caller learns of it when the
        // whole text is done.
        if (++depth > kJsonMaxDepth)
            tooDeep = true;
        // The index is taken before the entry is added, so it is that of the new entry. Its close
        // remains npos until a closer is paired with it.
        open.push_back(brackets.size());
        brackets.push_back(JsonBracket{std::wstring::npos, 0});
        *at++ = c;
    }
    void Close(wchar_t c)
    {
        // The depth may go below zero on stray closers, the pairing never does.
        --depth;
        // A stray closer is written out but changes no entry. The kind of bracket is not compared:
        // any closer ends the innermost open container.
        if (!open.empty()) {
            JsonBracket& opened = brackets[open.back()];
            open.pop_back();
            opened.close = static_cast<std::size_t>(at - begin);
            opened.after = brackets.size();
        }
        *at++ = c;
    }
};

std::wstring CleanToString(const std::wstring& text, bool forParse)
{
    StringOut out;
    out.text.reserve(text.size());
    Clean(text, forParse, out);
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // text would be copied.
    return std::move(out.text);
}

// Recursive descent over cleaned text; depth is bounded by kJsonMaxDepth.
class Validator {
public:
    explicit Validator(const std::wstring& text) : m_text(text) {}

    // The root has to be an array or an object, and nothing may follow it. Levels count from 1, so
    // kJsonMaxDepth containers inside one another still pass.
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
            // Tested again after every ',', which is why both [] and [1,] pass.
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
        // The empty object is dealt with before the loop, because the loop always begins with a
        // name.
        if (!AtEnd() && Peek() == L'}') {
            ++m_at;
            return true;
        }
        if (AtEnd() || Peek() != L'"')
            return false;
        for (;;) {
            // After a ',' the character taken for the name's opening quote is not looked at;
            // a ',' before the '}' fails all the same, since the name then runs to the end.
            if (!String())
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

    // Upper-case ASCII letters match too, so word must be given in lower case. m_at moves only on
    // a full match, which lets Value try one word after another and then Number from the same
    // place. What follows the word is left to the caller: in [truex] the 'x' is neither ',' nor
    // ']' and Array fails.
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
        // A missing value is accepted and its delimiter left for the caller to read. In [1,,2] the
        // second value is empty, and {"a":} passes as well.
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
            // This list is narrower than what JsonUnescapeInto decodes: \v and octal escapes are
            // refused here but understood there.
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

    // Stops at the first character that cannot continue the number and leaves it to the caller, so
    // [12;] fails in Array and not here. After a leading 0 the next character decides between
    // hexadecimal, fraction, exponent, more digits and a plain zero.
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
                // One point at most, and none once the exponent has begun: 1.2.3 and 1e2.5 both
                // fail.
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

// Created on the first call and kept for the life of the process. Reading numbers through it keeps
// '.' as the decimal point whatever locale the program has set.
locale_t CLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// Reads up to count hexadecimal digits, never past the end.
unsigned ReadHex(std::wstring_view text, std::size_t& i, std::size_t count)
{
    unsigned value = 0;
    for (std::size_t k = 0; k < count && i < text.size(); ++k, ++i)
        value = value * 16 + HexValue(text[i]);
    return value;
}

// Decimal texts whose digits fit in 53 bits and whose scale is a power of ten a double holds
// exactly: one multiplication or division then rounds as strtod does. Anything else is left
// to the C library.
bool ReadSimpleDecimal(std::wstring_view text, double& result)
{
    // 1e22 is the largest power of ten that a double holds exactly, so the table ends there and
    // the scale is limited to 22 either way.
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Nineteen nines are still below 2^64, so the mantissa cannot overflow before the digit count
    // stops it.
    constexpr int kMaxDigits = 19;
    // Exponent digits stop being added once this is reached, so the value stays below ten million
    // and an int cannot overflow. Such exponents are far outside the table in any case.
    constexpr int kMaxExponent = 1000000;
    const std::size_t n = text.size();
    std::size_t i = 0;
    bool negative = false;
    if (i < n && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    std::uint64_t mantissa = 0;
    int digits = 0;
    int scale = 0;
    bool any = false;
    for (; i < n && IsDigit(text[i]); ++i) {
        any = true;
        // Leading zeros do not use up the digit limit.
        if (mantissa == 0 && text[i] == L'0')
            continue;
        if (++digits > kMaxDigits)
            return false;
        mantissa = mantissa * 10 + static_cast<unsigned>(text[i] - L'0');
    }
    if (i < n && text[i] == L'.') {
        for (++i; i < n && IsDigit(text[i]); ++i) {
            any = true;
            // Lowered for zeros too, before they are skipped: 0.005 gives mantissa 5 and scale -3,
            // thus 5 / 1000. In the same way 12.50 becomes 1250 / 100.
            --scale;
            if (mantissa == 0 && text[i] == L'0')
                continue;
            if (++digits > kMaxDigits)
                return false;
            mantissa = mantissa * 10 + static_cast<unsigned>(text[i] - L'0');
        }
    }
    if (!any)
        return false;
    if (i < n && (text[i] == L'e' || text[i] == L'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < n && (text[i] == L'+' || text[i] == L'-')) {
            negativeExponent = text[i] == L'-';
            ++i;
        }
        if (i >= n || !IsDigit(text[i]))
            return false;
        int exponent = 0;
        for (; i < n && IsDigit(text[i]); ++i) {
            if (exponent < kMaxExponent)
                exponent = exponent * 10 + static_cast<int>(text[i] - L'0');
        }
        scale += negativeExponent ? -exponent : exponent;
    }
    // Leftover characters send the text to the C library: 0x1F stops at the 'x' with mantissa 0
    // and must not be taken for zero. Above 2^53 the conversion to double could itself round, and
    // a second rounding would follow.
    if (i != n || mantissa > (std::uint64_t(1) << 53))
        return false;
    double value = 0.0;
    // Zero needs no scaling, so 0e500 is answered here despite its exponent. The sign is applied
    // afterwards and -0 keeps it.
    if (mantissa != 0) {
        if (scale > 22 || scale < -22)
            return false;
        value = static_cast<double>(mantissa);
        value = scale >= 0 ? value * kPowers[scale] : value / kPowers[-scale];
    }
    result = negative ? -value : value;
    return true;
}

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

} // namespace

// The pool is given the block's size in bytes, so m_capacity must always match the block m_items
// points to.
JsonBracketTable::~JsonBracketTable() { LargeBlockPool::Free(m_items, m_capacity * sizeof(JsonBracket)); }

// Grows to exactly count entries and never shrinks. The new block is obtained before the old one
// is touched, so the table is unchanged when std::bad_alloc is thrown.
void JsonBracketTable::reserve(std::size_t count)
{
    if (count <= m_capacity)
        return;
    auto* items = static_cast<JsonBracket*>(LargeBlockPool::Allocate(count * sizeof(JsonBracket)));
    if (!items)
        throw std::bad_alloc();
    std::copy(m_items, m_items + m_count, items);
    LargeBlockPool::Free(m_items, m_capacity * sizeof(JsonBracket));
    m_items = items;
    m_capacity = count;
}

// Keeps escaped quotes as they are, the form Validator reads.
std::wstring JsonCleanText(const std::wstring& text) { return CleanToString(text, false); }
// Puts kQuoteMarker in escaped quotes, the form JsonFindEither needs.
std::wstring JsonCleanForParse(const std::wstring& text) { return CleanToString(text, true); }

// out must have room for text.size() characters; no terminating NUL is written, and the length is
// returned. Entries are added to brackets without emptying it first.
std::size_t JsonCleanForParseInto(const std::wstring& text, wchar_t* out, JsonBracketTable& brackets,
                                  bool& tooDeep)
{
    // Kept per thread so that its memory is reused from call to call. It must be cleared, since a
    // text with unclosed brackets leaves indexes behind.
    thread_local std::vector<std::size_t> open;
    open.clear();
    // About one container in every few dozen characters of typical documents.
    brackets.reserve(text.size() / 32 + 8);
    ParseOut sink{out, out, brackets, open};
    Clean(text, true, sink);
    // Containers never closed keep npos as their close, which JsonFindEitherIndexed reports as
    // nothing found. Their after is set past the last entry.
    for (std::size_t index : open)
        brackets[index].after = brackets.size();
    tooDeep = sink.tooDeep;
    return static_cast<std::size_t>(sink.at - out);
}

bool JsonIsValidRoot(const std::wstring& cleaned) { return Validator(cleaned).Root(); }

// Tests the whole text, unlike Validator::Number, which stops at the first foreign character.
// Hexadecimal and octal forms are recognised without a sign only, so 0x1F passes and -0x1F does
// not.
bool JsonIsNumberText(std::wstring_view text)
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
        // A sign must not be followed directly by a point or an exponent: .5 passes, -.5 fails.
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
            // A 0 followed by 1 to 7 commits the rest to octal digits: 017 passes, 018 fails. With
            // 08 or 00 no branch matches and the text is refused.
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
                // Moves onto the first exponent digit, and the loop's own ++i then passes it. For
                // 1e+5 the 'e' is at 1, i becomes 3 and then 4, the end of the text.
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

// Plain decimals are answered by ReadSimpleDecimal; the rest is narrowed to ASCII for strtod_l. No
// error is reported: text that does not begin with a number gives 0, and characters after a number
// are ignored on the strtod_l path.
double JsonReadNumber(std::wstring_view text)
{
    double simple = 0.0;
    if (ReadSimpleDecimal(text, simple))
        return simple;
    char local[64];
    std::string longer;
    char* narrow = local;
    // A text of 64 characters would leave no place for the terminating NUL, so the local buffer
    // serves up to 63.
    if (text.size() >= sizeof(local)) {
        longer.resize(text.size() + 1);
        narrow = longer.data();
    }
    std::size_t k = 0;
    for (wchar_t c : text) {
        if (c == 0)
            break;
        if (c < 0 || c > 127)
            return 0.0;
        narrow[k++] = static_cast<char>(c);
    }
    narrow[k] = 0;
    return strtod_l(narrow, nullptr, CLocale());
}

// out needs room for text.size() characters, which is enough because an escape never yields more
// characters than it takes up. escaped is set when a backslash is met but never cleared, so the
// caller has to initialise it.
std::size_t JsonUnescapeInto(std::wstring_view text, wchar_t* out, bool& escaped)
{
    wchar_t* const begin = out;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const wchar_t c = text[i++];
        if (c != L'\\') {
            *out++ = c;
            continue;
        }
        escaped = true;
        // A backslash with nothing after it is dropped.
        if (i >= n)
            break;
        const wchar_t e = text[i++];
        switch (e) {
        case kQuoteMarker:
        case L'"':
            *out++ = L'"';
            break;
        case L'b': *out++ = L'\b'; break;
        case L'f': *out++ = L'\f'; break;
        case L'n': *out++ = L'\n'; break;
        case L'r': *out++ = L'\r'; break;
        case L't': *out++ = L'\t'; break;
        case L'v': *out++ = L'\v'; break;
        case L'x':
            *out++ = static_cast<wchar_t>(ReadHex(text, i, 2));
            break;
        case L'u': {
            const unsigned unit = ReadHex(text, i, 4);
            if (IsHighSurrogate(unit)) {
                if (i + 1 < n && text[i] == L'\\' && text[i + 1] == L'u') {
                    std::size_t j = i + 2;
                    const unsigned low = ReadHex(text, j, 4);
                    if (IsLowSurrogate(low)) {
                        *out++ = static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                        i = j;
                    }
                    // Otherwise the high half is dropped and the next escape read on its own.
                } else {
                    *out++ = static_cast<wchar_t>(0xFFFD);
                }
            } else if (IsLowSurrogate(unit)) {
                // A lone half has no character of its own in wide text.
                *out++ = static_cast<wchar_t>(0xFFFD);
            } else {
                *out++ = static_cast<wchar_t>(unit);
            }
            break;
        }
        default:
            if (IsOctal(e)) {
                unsigned value = static_cast<unsigned>(e - L'0');
                for (int k = 0; k < 2 && i < n && IsOctal(text[i]); ++k, ++i)
                    value = value * 8 + static_cast<unsigned>(text[i] - L'0');
                *out++ = static_cast<wchar_t>(value);
            } else {
                *out++ = e;
            }
            break;
        }
    }
    return static_cast<std::size_t>(out - begin);
}

std::wstring JsonUnescape(const std::wstring& text, bool& escaped)
{
    std::wstring out(text.size(), L'\0');
    out.resize(JsonUnescapeInto(text, out.data(), escaped));
    return out;
}

// Finds the first sep or other on the level where from lies, passing over strings and nested
// containers. In "a,b":[1,2],3 a search for ',' from 0 gives 11. A closer on this level ends the
// search with npos, unless it is itself one of the two characters sought, as those are tested
// first. The text must come from JsonCleanForParse, since any '"' is taken as a delimiter.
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
                    // Stays on the closing quote; the ++i at the end of the loop steps past it.
                    i = close;
                } else if (d == L'[' || d == L'{') {
                    ++depth;
                } else if (d == L']' || d == L'}') {
                    // Leaves i on the matching closer, which the ++i after the loop passes. Square
                    // and curly brackets share one count.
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

// Gives the same kind of answer as JsonFindEither but jumps over containers by way of the table.
// text must be the start of the buffer filled by JsonCleanForParseInto, because close is counted
// from there. On entry cursor has to be the index of the first opening bracket at or after from.
// In [{},[]] with from 1 and cursor 1, a search for ',' jumps from 1 to 3 and leaves cursor at 2,
// ready for the '[' at 4.
std::size_t JsonFindEitherIndexed(const wchar_t* text, std::size_t from, std::size_t end, wchar_t sep, wchar_t other,
                                  const JsonBracket* brackets, std::size_t& cursor)
{
    std::size_t i = from;
    while (i < end) {
        const wchar_t c = text[i];
        if (c == sep || c == other)
            return i;
        if (c == L'"') {
            // Strings are short: a plain loop beats a call.
            std::size_t close = i + 1;
            while (close < end && text[close] != L'"')
                ++close;
            if (close >= end)
                return std::wstring::npos;
            i = close + 1;
        } else if (c == L'[' || c == L'{') {
            const JsonBracket& bracket = brackets[cursor];
            // A container that closes at or beyond end counts as unclosed, so the search never
            // leaves the given range.
            if (bracket.close == std::wstring::npos || bracket.close >= end)
                return std::wstring::npos;
            i = bracket.close + 1;
            // Skips the entries of everything nested inside as well. Brackets within strings have
            // no entries, so passing over a string leaves cursor alone.
            cursor = bracket.after;
        } else if (c == L']' || c == L'}') {
            return std::wstring::npos;
        } else {
            ++i;
        }
    }
    return std::wstring::npos;
}
