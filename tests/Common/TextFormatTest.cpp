/*
 * Checks FormatA and FormatW, printf-style functions that know the real type of each argument. The
 * conversion and length choose how a value is shown, and a kind that does not fit prints nothing.
 * Tests with one argument type loop over a format and a value, while mixed types are formatted as
 * the rows are built and compared by CheckRows. Narrow results are UTF-8 and count width and
 * precision in bytes; wide results count them in characters.
 */
#include "TextFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// Holds a finished result instead of a format and a value, because the argument types differ from
// row to row and one loop could not make the calls.
struct NarrowRow {
    const char* name;
    std::string actual;
    std::string expected;
};

struct WideRow {
    const char* name;
    std::wstring actual;
    std::wstring expected;
};

// Taking the array by reference lets the compiler deduce its length, and the row type is a
// parameter so that narrow and wide tables share one loop.
template <class Row, std::size_t N>
void CheckRows(const Row (&rows)[N])
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.actual, row.expected);
    }
}

// The value is passed as a long long in each case, so the length in the format alone decides how
// many bits are kept.
struct IntCase {
    const char* name;
    const char* format;
    long long value;
    const char* expected;
};

TEST(TextFormatTest, IntegerFlagsWidthPrecisionAndLength)
{
    // With no length, or with I32, the low 32 bits count: 0x100000005 prints 5 and 0xFFFFFFFF
    // prints -1. A single l or L keeps 64 bits, as ll does. With h, 16 bits remain: 70000 - 65536
    // = 4464 and 40000 - 65536 = -25536. Precision adds zeros before the width pads with spaces,
    // so "%6.3d" of -7 gives two spaces and -007.
    static const IntCase cases[] = {
        {"plain", "%d", 42, "42"},
        {"i", "%i", -42, "-42"},
        {"width", "[%5d]", 42, "[   42]"},
        {"left", "[%-5d]", 42, "[42   ]"},
        {"zero pad", "%05d", -42, "-0042"},
        {"plus", "%+d", 42, "+42"},
        {"space", "% d", 42, " 42"},
        {"repeated flags", "[%--+5d]", 7, "[+7   ]"},
        {"precision", "%.3d", 7, "007"},
        {"width and precision", "[%6.3d]", -7, "[  -007]"},
        {"hex", "%x", 255, "ff"},
        {"upper hex", "%X", 255, "FF"},
        {"alternate hex", "%#x", 255, "0xff"},
        {"octal", "%o", 8, "10"},
        {"alternate octal", "%#o", 8, "010"},
        {"eight hex digits", "%08x", 0x1A2B, "00001a2b"},
        {"unsigned of negative is 32 bits", "%u", -1, "4294967295"},
        {"no length keeps low 32 bits", "%d", 0x100000005LL, "5"},
        {"low 32 bits read as signed", "%d", 0xFFFFFFFFLL, "-1"},
        {"l is a long", "%ld", 0x100000007LL, "4294967303"},
        {"l of a negative long", "%ld", -5LL, "-5"},
        {"L is a long", "%Lx", 0x1FFFFFFFFLL, "1ffffffff"},
        {"lu of a long", "%lu", 0x100000007LL, "4294967303"},
        {"I32 is 32 bits", "%I32d", 0x100000007LL, "7"},
        {"h is 16 bits", "%hd", 70000, "4464"},
        {"h signed wraps", "%hd", 40000, "-25536"},
        {"h unsigned", "%hu", -1, "65535"},
        {"ll is 64 bits", "%lld", std::numeric_limits<long long>::min(), "-9223372036854775808"},
        {"I64 is 64 bits", "%I64d", 1LL << 40, "1099511627776"},
        {"ll unsigned hex", "%llx", -1, "ffffffffffffffff"},
        {"I64 upper hex", "%I64X", 0xABCDEF0123LL, "ABCDEF0123"},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatA(c.format, c.value), c.expected);
    }
}

struct RealCase {
    const char* name;
    const char* format;
    double value;
    const char* expected;
};

TEST(TextFormatTest, FloatingConversions)
{
    // 0.25 is an exact tie at one decimal and rounds to the even digit, 0.2. In the last row one
    // argument meets two conversions, so the output stops after the space, before the second one.
    static const RealCase cases[] = {
        {"f default precision", "%f", 3.14159, "3.141590"},
        {"precision", "%.2f", 3.14159, "3.14"},
        {"width", "[%8.3f]", 3.14159, "[   3.142]"},
        {"left", "[%-8.2f]", 3.14159, "[3.14    ]"},
        {"zero pad negative", "%010.2f", -3.5, "-000003.50"},
        {"plus", "%+.1f", 2.0, "+2.0"},
        {"alternate keeps point", "%#.0f", 3.0, "3."},
        {"F", "%.1F", 0.25, "0.2"},
        {"e", "%e", 12345.678, "1.234568e+04"},
        {"E", "%.2E", 12345.678, "1.23E+04"},
        {"g small", "%g", 0.0001, "0.0001"},
        {"G exponent", "%G", 1e-10, "1E-10"},
        {"l and L take a double", "%lf %Lf", 1.5, "1.500000 "},
    };
    for (const RealCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatA(c.format, c.value), c.expected);
    }
    // Longest fixed notation of a double: more than the small buffer holds.
    const std::string huge = FormatA("%.2f", 1e300);
    // 1e300 has 301 digits before the point, and ".00" adds three more.
    EXPECT_EQ(huge.size(), 301u + 3u);
    EXPECT_EQ(huge.substr(0, 4), "1000");
    EXPECT_EQ(huge.substr(huge.size() - 3), ".00");
}

// The underlying type is a character type, so this shows that an enum prints as the number 3 and
// not as a character.
enum class Color : unsigned char { Red = 3 };

TEST(TextFormatTest, ArgumentTypesMeetConversions)
{
    // A double given to an integer conversion is cut towards zero and then saturates at the target
    // type: 2.9 gives 2, 1e20 gives 2147483647, and 1e6 with h gives 32767. NaN gives 0, and -1.0
    // as unsigned gives 0, while an integer -1 would wrap to 4294967295. The largest uint64 prints
    // one higher with "%.0f", because the nearest double is 2^64.
    const NarrowRow rows[] = {
        {"int to float", FormatA("%.1f", 3), "3.0"},
        {"uint64 to float", FormatA("%.0f", 18446744073709551615ull), "18446744073709551616"},
        {"float", FormatA("%.2f", 1.25f), "1.25"},
        {"long double", FormatA("%.3f", 2.5L), "2.500"},
        {"double to int truncates", FormatA("%d", 2.9), "2"},
        {"double to int saturates high", FormatA("%d", 1e20), "2147483647"},
        {"double to int saturates low", FormatA("%d", -1e20), "-2147483648"},
        {"double to short saturates", FormatA("%hd", 1e6), "32767"},
        {"negative double to unsigned", FormatA("%u", -1.0), "0"},
        {"double to 64-bit unsigned", FormatA("%llu", 1e30), "18446744073709551615"},
        {"NaN to int", FormatA("%d", std::nan("")), "0"},
        {"uint64 max", FormatA("%llu", std::numeric_limits<std::uint64_t>::max()),
         "18446744073709551615"},
        {"unsigned 32", FormatA("%d", 4294967295u), "-1"},
        {"bool", FormatA("%d%d", true, false), "10"},
        {"char counts as integer", FormatA("%d", 'A'), "65"},
        {"wchar_t counts as integer", FormatA("%x", L'\u00e9'), "e9"},
        {"enum as its value", FormatA("%d", Color::Red), "3"},
        {"short negative", FormatA("%d", static_cast<short>(-5)), "-5"},
        // Mismatched kinds print nothing for that conversion but still consume the argument.
        {"text to integer", FormatA("[%d][%d]", "12", 5), "[][5]"},
        {"text to float", FormatA("[%f]", std::string("1.5")), "[]"},
        {"number to text", FormatA("[%s][%s]", 5, "x"), "[][x]"},
        {"double to char", FormatA("[%c]", 65.0), "[]"},
    };
    CheckRows(rows);
}

TEST(TextFormatTest, WideStrings)
{
    // Typed null pointers go through the string overloads, unlike a bare nullptr. They print as
    // empty text, but a width still pads them.
    const wchar_t* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    wchar_t buffer[8] = L"buf";
    // The argument type decides how text is read: narrow strings are taken as UTF-8, and h, l or S
    // do not change that. Precision counts characters of the result, so "%.1s" of a two-byte
    // letter keeps the whole letter.
    const WideRow rows[] = {
        {"wide literal", FormatW(L"<%s>", L"abc"), L"<abc>"},
        {"wide buffer", FormatW(L"%s", buffer), L"buf"},
        {"std::wstring", FormatW(L"%s", std::wstring(L"path")), L"path"},
        {"UTF-8 std::string", FormatW(L"%s", std::string("\xC3\xA9")), L"\u00e9"},
        {"UTF-8 outside the BMP", FormatW(L"%s", "\xF0\x9F\x98\x80"), L"\U0001F600"},
        {"wide outside the BMP", FormatW(L"%s!", L"\U0001F600"), L"\U0001F600!"},
        {"S means s", FormatW(L"%S", L"abc"), L"abc"},
        {"h and l do not reinterpret", FormatW(L"%hs %ls", L"w", "n"), L"w n"},
        {"width", FormatW(L"[%5s]", L"ab"), L"[   ab]"},
        {"left", FormatW(L"[%-5s]", L"ab"), L"[ab   ]"},
        {"width narrower than text", FormatW(L"[%1s]", L"abc"), L"[abc]"},
        {"precision", FormatW(L"[%.2s]", L"abcdef"), L"[ab]"},
        {"precision in characters", FormatW(L"[%.1s]", "\xC3\xA9z"), L"[\u00e9]"},
        {"empty precision", FormatW(L"[%.s]", L"abc"), L"[]"},
        {"width and precision", FormatW(L"[%-4.2s]", L"abc"), L"[ab  ]"},
        {"null wide", FormatW(L"[%s]", nullWide), L"[]"},
        {"null narrow padded", FormatW(L"[%3s]", nullNarrow), L"[   ]"},
        {"nullptr", FormatW(L"[%s]", nullptr), L"[]"},
    };
    CheckRows(rows);
}

TEST(TextFormatTest, NarrowStrings)
{
    char buffer[8] = "buf";
    // Here width and precision count bytes: the accented letter takes two of the four in "%4s", so
    // only two spaces are added.
    const NarrowRow rows[] = {
        {"literal", FormatA("GPU Vendor: %s", "Acme"), "GPU Vendor: Acme"},
        {"buffer", FormatA("%s", buffer), "buf"},
        {"std::string", FormatA("%s", std::string("x")), "x"},
        {"wstring to UTF-8", FormatA("%s", std::wstring(L"\u00fc")), "\xC3\xBC"},
        {"wide outside the BMP", FormatA("%s", L"\U0001F600"), "\xF0\x9F\x98\x80"},
        {"precision in bytes", FormatA("[%.3s]", "abcdef"), "[abc]"},
        {"width in bytes", FormatA("[%4s]", "\xC3\xA9"), "[  \xC3\xA9]"},
        {"two wide strings", FormatA("GenerateTempFile falied for %s %s", std::wstring(L"a"),
                                     std::wstring(L"b")),
         "GenerateTempFile falied for a b"},
    };
    CheckRows(rows);
}

TEST(TextFormatTest, Characters)
{
    // In wide output "%c" takes the whole code, while "%C" and "%hc" keep the low byte: 0x1E9
    // becomes 0xE9 and 0x141 becomes 0x41, the letter A. A negative char is read as its unsigned
    // byte. 0xD800 is a surrogate and no character, so U+FFFD replaces it. Code 0 prints no
    // character, and the full width is filled with spaces.
    const WideRow wide[] = {
        {"c is wide", FormatW(L"%c", L'x'), L"x"},
        {"c outside the BMP", FormatW(L"%c", 0x1F600), L"\U0001F600"},
        {"C is narrow, Latin-1", FormatW(L"%C", 0x1E9), L"\u00e9"},
        {"hc is narrow", FormatW(L"%hc", 0x141), L"A"},
        {"lC is wide", FormatW(L"%lC", 0x141), L"\u0141"},
        {"signed char byte", FormatW(L"%c", static_cast<char>(0xE9)), L"\u00e9"},
        {"invalid code", FormatW(L"%c", 0xD800), L"\uFFFD"},
        {"width", FormatW(L"[%3c]", L'x'), L"[  x]"},
        {"left", FormatW(L"[%-3c]", L'x'), L"[x  ]"},
        {"NUL keeps only padding", FormatW(L"[%2c]", 0), L"[  ]"},
    };
    CheckRows(wide);
    // The roles swap in narrow output: "%c" writes the low byte, while "%C" and "%lc" take a code
    // point and write it as UTF-8. 0x110000 is just past the last code point, 0x10FFFF, and
    // becomes U+FFFD.
    const NarrowRow narrow[] = {
        {"c is narrow", FormatA("%c%c", 'o', 'k'), "ok"},
        {"c keeps the low byte", FormatA("%c", 0x141), "A"},
        {"C is wide, as UTF-8", FormatA("%C", L'\u00e9'), "\xC3\xA9"},
        {"C outside the BMP", FormatA("%C", 0x1F600), "\xF0\x9F\x98\x80"},
        {"lc is wide", FormatA("%lc", 0x20AC), "\xE2\x82\xAC"},
        {"invalid code", FormatA("%C", 0x110000), "\xEF\xBF\xBD"},
    };
    CheckRows(narrow);
}

TEST(TextFormatTest, Pointers)
{
    int local = 0;
    const std::string own = FormatA("%p", &local);
    // A pointer prints as 16 hex digits without a prefix. The size is asserted first, because the
    // parse below throws if it finds no digits.
    ASSERT_EQ(own.size(), 16u);
    EXPECT_EQ(std::stoull(own, nullptr, 16), reinterpret_cast<std::uintptr_t>(&local));

    // This made-up address is only printed, never read through. Its leading zeros show that the
    // field is filled to 16 digits before any width applies.
    const void* p = reinterpret_cast<const void*>(std::uintptr_t{0xABCDEF12});
    const NarrowRow rows[] = {
        {"sixteen upper-case digits", FormatA("%p", p), "00000000ABCDEF12"},
        {"null", FormatA("%p", nullptr), "0000000000000000"},
        {"width", FormatA("[%18p]", p), "[  00000000ABCDEF12]"},
        {"left", FormatA("[%-18p]", p), "[00000000ABCDEF12  ]"},
    };
    CheckRows(rows);
    EXPECT_EQ(FormatW(L"%p", p), L"00000000ABCDEF12");
}

TEST(TextFormatTest, ProgramFormats)
{
    const std::wstring folder = L"C:\\Temp\\";
    // "%08x" pads 1a2b to eight digits, which gives the temporary file name a number part of fixed
    // length.
    const WideRow wide[] = {
        {"suffix", FormatW(L"%s-new", std::wstring(L"a")), L"a-new"},
        {"percent then string", FormatW(L"100%% %s", L"x"), L"100% x"},
        {"temp file", FormatW(L"%s%s%08x%s", folder, L"movedfile", 0x1A2Bu, L".tmp"),
         folder + L"movedfile00001a2b.tmp"},
        {"folder and number", FormatW(L"%s/qz/%d/", std::string("/home/u"), 12),
         L"/home/u/qz/12/"},
        {"three strings", FormatW(L"%s%s%s", std::wstring(L"a"), L"b", std::wstring(L"c")),
         L"abc"},
    };
    CheckRows(wide);
    // The first row makes a format for a later call: "%%" becomes one percent sign and "%d"
    // becomes 2, giving "%.2f".
    const NarrowRow narrow[] = {
        {"format built from a format", FormatA("%%.%df", 2), "%.2f"},
        {"shader name", FormatA("hdriSpecTexture_%d", 3), "hdriSpecTexture_3"},
    };
    CheckRows(narrow);
}

TEST(TextFormatTest, ArgumentCountAndLiteralText)
{
    int target = 1234;
    // Output ends at the first conversion that has no argument left, and the text before it stays:
    // "%s and %s" with one argument gives "a and ". A call without arguments is still parsed, so
    // "%%" shrinks to one sign there too. Surplus arguments are ignored.
    const WideRow wide[] = {
        {"fewer arguments stop at the next %", FormatW(L"%s and %s", L"a"), L"a and "},
        {"no arguments stop at the first %", FormatW(L"x%dy"), L"x"},
        {"no conversion collapses %%", FormatW(L"50%% done, 100%%", L"ignored"),
         L"50% done, 100%"},
        {"no arguments collapse %%", FormatW(L"%%%%"), L"%%"},
        {"extra arguments ignored", FormatW(L"%d!", 1, 2, L"three"), L"1!"},
        {"empty format", FormatW(L"", 1), L""},
        {"n writes nothing and consumes", FormatW(L"a%nb%d", &target, 5), L"ab5"},
    };
    CheckRows(wide);
    // The "%n" above took the pointer as its argument but wrote nothing through it, so the value
    // is unchanged.
    EXPECT_EQ(target, 1234);
    // A null format gives an empty string, whatever the arguments are.
    EXPECT_EQ(FormatW(nullptr, 1), L"");
    EXPECT_EQ(FormatA(nullptr, "x"), "");
}

TEST(TextFormatTest, MalformedConversions)
{
    const NarrowRow rows[] = {
        {"trailing %", FormatA("abc%", 1), "abc"},
        {"cut short after flags and width", FormatA("abc%-5", 1), "abc"},
        {"cut short after length", FormatA("abc%ll", 1), "abc"},
        {"cut short after I64", FormatA("abc%I64", 1), "abc"},
        {"unknown conversion is literal and consumes", FormatA("%y %d", 1, 2), "%y 2"},
        {"unknown keeps its full text", FormatA("[%-05.2y]", 1), "[%-05.2y]"},
        {"incomplete I prefix is the conversion", FormatA("%I8d", 1), "%I8d"},
    };
    CheckRows(rows);
}

TEST(TextFormatTest, LargeFields)
{
    const std::string wide600 = FormatA("%600d", 7);
    ASSERT_EQ(wide600.size(), 600u);
    // The value sits in the last of 600 places, after 599 spaces at positions 0 to 598.
    EXPECT_EQ(wide600.find_first_not_of(' '), 599u);
    EXPECT_EQ(wide600.back(), '7');

    const std::wstring w600 = FormatW(L"%-600d|", -7);
    // The left-aligned field takes 600 characters, and the bar after it makes 601.
    ASSERT_EQ(w600.size(), 601u);
    EXPECT_EQ(w600.substr(0, 3), L"-7 ");
    EXPECT_EQ(w600.back(), L'|');

    // A precision this large fills with zeros instead of spaces: 599 of them and the digit 1.
    EXPECT_EQ(FormatA("%.600d", 1).size(), 600u);
    EXPECT_EQ(FormatW(L"%700s", L"x").size(), 700u);

    // Digit runs beyond any int are capped instead of overflowing.
    const std::string capped = FormatA("%99999999999999999999d", 1);
    // The width is capped at 2^20, which is 1048576 characters, and the value still ends the
    // field.
    EXPECT_EQ(capped.size(), std::size_t{1} << 20);
    EXPECT_EQ(capped.back(), '1');
    // For text the precision is only an upper limit, so even a capped one leaves the three letters
    // as they are.
    EXPECT_EQ(FormatA("%.99999999999999999999s", "abc"), "abc");
}

} // namespace
