#include "TextFormat.h"

#include "QzUnicode.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qz::format_detail {
namespace {

// Keeps long digit runs from overflowing while allowing any field a caller could mean.
constexpr int kMaxField = 1 << 20;
constexpr std::size_t kStackBuffer = 500;

enum class Length { None, Short, Long, LongLong, Int32 };

struct Spec {
    std::size_t start = 0; // index of the '%'
    std::string flags;     // each of "-+0 #" at most once
    int width = -1;
    int precision = -1;
    Length length = Length::None;
    long conversion = 0;
};

bool IsFlag(long c) { return c == '-' || c == '+' || c == '0' || c == ' ' || c == '#'; }
bool IsDigit(long c) { return c >= '0' && c <= '9'; }

void Accumulate(int& value, long digit)
{
    value = value * 10 + static_cast<int>(digit - '0');
    if (value > kMaxField)
        value = kMaxField;
}

// Integer widths of this platform's C library: 'h' 16 bits, 'l'/'L' a long (64 bits here),
// 'll'/"I64" 64, "I32" and none 32.
int IntegerBits(Length length)
{
    switch (length) {
    case Length::Short: return 16;
    case Length::Long: return static_cast<int>(sizeof(long) * CHAR_BIT);
    case Length::LongLong: return 64;
    default: return 32;
    }
}

std::uint64_t LowBits(std::uint64_t value, int bits)
{
    return bits >= 64 ? value : value & ((std::uint64_t{1} << bits) - 1);
}

// Reads the low bits as two's complement without relying on implementation-defined casts.
long long ToSigned(std::uint64_t value, int bits)
{
    std::uint64_t u = LowBits(value, bits);
    if (bits < 64 && (u >> (bits - 1)) != 0)
        u |= ~((std::uint64_t{1} << bits) - 1);
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
        return static_cast<long long>(u);
    return -static_cast<long long>(~u) - 1;
}

// A double given to an integer conversion: clamped to the target's range (NaN as 0).
std::uint64_t Saturate(double value, int bits, bool isSigned)
{
    if (std::isnan(value))
        return 0;
    if (isSigned) {
        const double limit = std::ldexp(1.0, bits - 1);
        const long long hi = static_cast<long long>(LowBits(~std::uint64_t{0}, bits - 1));
        if (value >= limit)
            return static_cast<std::uint64_t>(hi);
        if (value <= -limit)
            return static_cast<std::uint64_t>(-hi - 1);
        return static_cast<std::uint64_t>(static_cast<long long>(value));
    }
    if (value >= std::ldexp(1.0, bits))
        return LowBits(~std::uint64_t{0}, bits);
    if (value <= 0.0)
        return 0;
    return static_cast<std::uint64_t>(value);
}

char32_t ValidChar(std::uint32_t code)
{
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return qz::kReplacementChar;
    return static_cast<char32_t>(code);
}

// Text of either width in the formatter's own width: UTF-8 is decoded, wide is encoded.
std::wstring OwnText(const Arg& arg, wchar_t)
{
    if (arg.length == 0)
        return {};
    if (arg.kind == ArgKind::WideText)
        return std::wstring(static_cast<const wchar_t*>(arg.text), arg.length);
    return utf2Wide(static_cast<const char*>(arg.text), arg.length);
}

std::string OwnText(const Arg& arg, char)
{
    if (arg.length == 0)
        return {};
    if (arg.kind == ArgKind::NarrowText)
        return std::string(static_cast<const char*>(arg.text), arg.length);
    return wide2utf(static_cast<const wchar_t*>(arg.text), arg.length);
}

// A narrow character widens as Latin-1, the byte-wise rule of the "C" locale.
std::wstring OwnChar(std::uint32_t code, bool wide, wchar_t)
{
    return std::wstring(1, static_cast<wchar_t>(wide ? ValidChar(code) : code & 0xFF));
}

std::string OwnChar(std::uint32_t code, bool wide, char)
{
    if (!wide)
        return std::string(1, static_cast<char>(static_cast<unsigned char>(code & 0xFF)));
    const wchar_t c = static_cast<wchar_t>(ValidChar(code));
    return wide2utf(&c, 1);
}

template <class Ch>
class Formatter {
public:
    explicit Formatter(const Ch* format)
        : m_format(format), m_size(std::char_traits<Ch>::length(format))
    {
    }

    // Literal text up to the next single '%' (or the end); "%%" gives one '%'.
    void CopyLiteral()
    {
        while (m_pos < m_size) {
            const Ch c = m_format[m_pos];
            if (c == Ch('%')) {
                if (At(m_pos + 1) != Ch('%'))
                    return;
                ++m_pos;
            }
            m_out += c;
            ++m_pos;
        }
    }

    bool AtConversion() const { return m_pos < m_size; }

    // Formats one conversion with the argument, then copies the literal text after it.
    void Convert(const Arg& arg)
    {
        Spec spec;
        if (!ParseSpec(spec))
            return; // cut short by the end of the format: prints nothing
        switch (spec.conversion) {
        case 'd': case 'i':
            Integer(spec, arg, true);
            break;
        case 'u': case 'x': case 'X': case 'o':
            Integer(spec, arg, false);
            break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            Real(spec, arg);
            break;
        case 'p':
            Pointer(spec, arg);
            break;
        case 's': case 'S':
            Text(spec, arg);
            break;
        case 'c': case 'C':
            Character(spec, arg);
            break;
        case 'n':
            break; // never writes through a pointer
        default:
            m_out.append(m_format + spec.start, m_format + m_pos);
            break;
        }
        CopyLiteral();
    }

    std::basic_string<Ch> Take() { return std::move(m_out); }

private:
    static constexpr bool kWide = std::is_same_v<Ch, wchar_t>;

    long At(std::size_t i) const { return i < m_size ? static_cast<long>(m_format[i]) : 0; }

    // False when the format ends before the conversion character; never reads past it.
    bool ParseSpec(Spec& spec)
    {
        spec.start = m_pos++;
        for (; IsFlag(At(m_pos)); ++m_pos) {
            const char flag = static_cast<char>(At(m_pos));
            if (spec.flags.find(flag) == std::string::npos)
                spec.flags += flag;
        }
        if (IsDigit(At(m_pos))) {
            spec.width = 0;
            for (; IsDigit(At(m_pos)); ++m_pos)
                Accumulate(spec.width, At(m_pos));
        }
        if (At(m_pos) == '.') {
            spec.precision = 0;
            for (++m_pos; IsDigit(At(m_pos)); ++m_pos)
                Accumulate(spec.precision, At(m_pos));
        }
        const long c = At(m_pos);
        if (c == 'h') {
            spec.length = Length::Short;
            ++m_pos;
        } else if (c == 'l' || c == 'L') {
            spec.length = Length::Long;
            if (At(++m_pos) == 'l') {
                spec.length = Length::LongLong;
                ++m_pos;
            }
        } else if (c == 'I' && At(m_pos + 1) == '6' && At(m_pos + 2) == '4') {
            spec.length = Length::LongLong;
            m_pos += 3;
        } else if (c == 'I' && At(m_pos + 1) == '3' && At(m_pos + 2) == '2') {
            spec.length = Length::Int32;
            m_pos += 3;
        }
        if (m_pos >= m_size)
            return false;
        spec.conversion = At(m_pos++);
        return true;
    }

    static std::string NarrowSpec(const Spec& spec, const char* length)
    {
        std::string out = "%" + spec.flags;
        if (spec.width >= 0)
            out += std::to_string(spec.width);
        if (spec.precision >= 0)
            out += "." + std::to_string(spec.precision);
        out += length;
        out += static_cast<char>(spec.conversion);
        return out;
    }

    // The C library formats one number; its output is ASCII, so widening is a plain copy.
    template <class T>
    void Print(const std::string& spec, T value)
    {
        char small[kStackBuffer];
        const int n = std::snprintf(small, sizeof small, spec.c_str(), value);
        if (n < 0)
            return;
        if (static_cast<std::size_t>(n) < sizeof small) {
            m_out.append(small, small + n);
            return;
        }
        std::vector<char> large(static_cast<std::size_t>(n) + 1);
        std::snprintf(large.data(), large.size(), spec.c_str(), value);
        m_out.append(large.data(), large.data() + n);
    }

    // Pads text to the field width with spaces, on the right for '-'.
    void Field(const Spec& spec, const std::basic_string<Ch>& text)
    {
        const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
        const std::size_t pad = width > text.size() ? width - text.size() : 0;
        const bool left = spec.flags.find('-') != std::string::npos;
        if (!left)
            m_out.append(pad, Ch(' '));
        m_out += text;
        if (left)
            m_out.append(pad, Ch(' '));
    }

    void Integer(const Spec& spec, const Arg& arg, bool isSigned)
    {
        const int bits = IntegerBits(spec.length);
        std::uint64_t value;
        switch (arg.kind) {
        case ArgKind::Signed: case ArgKind::Unsigned: case ArgKind::Pointer:
            value = arg.bits;
            break;
        case ArgKind::Real:
            value = Saturate(arg.real, bits, isSigned);
            break;
        default:
            return; // text has no number to print
        }
        const std::string narrow = NarrowSpec(spec, "ll");
        if (isSigned)
            Print(narrow, ToSigned(value, bits));
        else
            Print(narrow, static_cast<unsigned long long>(LowBits(value, bits)));
    }

    void Real(const Spec& spec, const Arg& arg)
    {
        double value;
        switch (arg.kind) {
        case ArgKind::Real: value = arg.real; break;
        case ArgKind::Signed: value = static_cast<double>(ToSigned(arg.bits, 64)); break;
        case ArgKind::Unsigned: value = static_cast<double>(arg.bits); break;
        default: return;
        }
        Print(NarrowSpec(spec, ""), value);
    }

    // Sixteen upper-case digits with leading zeros, as the 64-bit target library prints.
    void Pointer(const Spec& spec, const Arg& arg)
    {
        if (arg.kind == ArgKind::Real || arg.kind == ArgKind::None)
            return;
        std::basic_string<Ch> digits(16, Ch('0'));
        for (int i = 0; i < 16; ++i)
            digits[15 - i] = static_cast<Ch>("0123456789ABCDEF"[(arg.bits >> (4 * i)) & 0xF]);
        Field(spec, digits);
    }

    void Text(const Spec& spec, const Arg& arg)
    {
        std::basic_string<Ch> text;
        if (arg.kind == ArgKind::NarrowText || arg.kind == ArgKind::WideText)
            text = OwnText(arg, Ch());
        else if (!(arg.kind == ArgKind::Pointer && arg.bits == 0))
            return; // a number is no text; a null pointer is empty text
        if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision))
            text.resize(static_cast<std::size_t>(spec.precision));
        Field(spec, text);
    }

    // 'c' is a character of the formatter's own width, 'C' of the other; 'h'/'l' choose.
    void Character(const Spec& spec, const Arg& arg)
    {
        if (arg.kind != ArgKind::Signed && arg.kind != ArgKind::Unsigned)
            return;
        bool wide = spec.conversion == 'c' ? kWide : !kWide;
        if (spec.length == Length::Short)
            wide = false;
        else if (spec.length != Length::None)
            wide = true;
        // A char argument's code is its byte, whatever the signedness of char.
        const std::uint32_t code = arg.size == 1 ? static_cast<std::uint32_t>(arg.bits & 0xFF)
                                                 : static_cast<std::uint32_t>(arg.bits);
        const std::uint32_t effective = wide ? code : (code & 0xFF);
        // A NUL would end the text in a C buffer, so only the padding remains.
        Field(spec, effective == 0 ? std::basic_string<Ch>() : OwnChar(code, wide, Ch()));
    }

    const Ch* m_format;
    std::size_t m_size;
    std::size_t m_pos = 0;
    std::basic_string<Ch> m_out;
};

template <class Ch>
std::basic_string<Ch> Run(const Ch* format, const Arg* args, std::size_t count)
{
    if (!format)
        return {};
    Formatter<Ch> formatter(format);
    formatter.CopyLiteral();
    // Arguments left over once the format has no '%' are ignored.
    for (std::size_t i = 0; i < count && formatter.AtConversion(); ++i)
        formatter.Convert(args[i]);
    return formatter.Take();
}

} // namespace

std::wstring FormatWideArgs(const wchar_t* format, const Arg* args, std::size_t count)
{
    return Run(format, args, count);
}

std::string FormatNarrowArgs(const char* format, const Arg* args, std::size_t count)
{
    return Run(format, args, count);
}

} // namespace qz::format_detail
