/*
 * Checks the conversions between UTF-8, UTF-16 and wide strings, mostly with tables of input and
 * expected output. Ordinary conversions replace what is malformed with U+FFFD and so lose it.
 * PathToWide instead keeps every byte recoverable, because a file name need not be valid UTF-8.
 */
#include "QzUnicode.h"

#include <gtest/gtest.h>

namespace {

// One row serves either direction: the round trips read both fields as input and result, the
// malformed rows only decode utf8 into wide.
struct Utf8Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
};

// Well-formed text converts both ways unchanged.
const Utf8Case kRoundTrips[] = {
    {"empty", "", L""},
    {"ascii", "abc", L"abc"},
    {"two_byte", "\xC3\xA9", L"\u00E9"},
    {"three_byte", "\xE2\x82\xAC", L"\u20AC"},
    {"outside_bmp", "\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
    {"highest", "\xF4\x8F\xBF\xBF", std::wstring(1, wchar_t(0x10FFFF))},
    {"embedded_nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
};

TEST(QzUnicodeTest, WellFormedTextRoundTrips)
{
    for (const auto& row : kRoundTrips) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf2Wide(row.utf8), row.wide);
        EXPECT_EQ(wide2utf(row.wide), row.utf8);
    }
}

// Each malformed sequence becomes one U+FFFD and decoding resumes after it.
const Utf8Case kMalformed[] = {
    {"lone_continuation", "a\x80z", L"a\uFFFDz"},
    {"cut_two_byte", "a\xC3", L"a\uFFFD"},
    {"cut_then_ascii", "\xE2\x82z", L"\uFFFDz"},
    {"overlong_slash", "\xC0\xAF", L"\uFFFD\uFFFD"},
    {"overlong_three", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
    {"encoded_surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
    {"beyond_unicode", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"invalid_lead", "\xFF" "b", L"\uFFFDb"},
};

TEST(QzUnicodeTest, MalformedUtf8BecomesReplacementCharacters)
{
    // How many replacements appear depends on the bytes. E2 82 is a valid beginning that was cut
    // short and gives one, while C0 can never begin a character, so C0 and AF give one each.
    for (const auto& row : kMalformed) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf2Wide(row.utf8), row.wide);
    }
}

TEST(QzUnicodeTest, InvalidWideCharactersAreReplacedOnEncoding)
{
    // A surrogate and a value above 0x10FFFF are not characters, so each is encoded as EF BF BD.
    std::wstring bad = L"a";
    bad += wchar_t(0xD800);
    bad += wchar_t(0x110000);
    EXPECT_EQ(wide2utf(bad), "a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(qz::WideToUtf16(bad), (std::u16string{u'a', 0xFFFD, 0xFFFD}));
}

TEST(QzUnicodeTest, Utf16SurrogatePairsJoinAndLoneSurrogatesAreReplaced)
{
    // The pair stands for 0x1F600: less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give
    // 0xD83D and lower ten bits 0x200 give 0xDE00.
    const char16_t pair[] = {0xD83D, 0xDE00, u'x'};
    EXPECT_EQ(qz::Utf16ToWide(pair, 3), (std::wstring{wchar_t(0x1F600), L'x'}));
    EXPECT_EQ(qz::Utf16ToUtf8(pair, 3), "\xF0\x9F\x98\x80x");

    // A low half first, a high half followed by a letter and a high half at the end each stand
    // alone. The first two are a pair in the wrong order and must not join.
    const char16_t lone[] = {0xDE00, 0xD83D, u'y', 0xD83D};
    EXPECT_EQ(qz::Utf16ToWide(lone, 4), (std::wstring{0xFFFD, 0xFFFD, L'y', 0xFFFD}));

    std::wstring wide{wchar_t(0x1F600), L'q'};
    EXPECT_EQ(qz::WideToUtf16(wide), (std::u16string{0xD83D, 0xDE00, u'q'}));
}

TEST(QzUnicodeTest, PathBytesSurviveTheWideRoundTripWhateverTheyAre)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;  // as the user is shown it
    };
    const Case cases[] = {
        {"latin1", "/tmp/caf\xE9.qzm", "/tmp/caf\xEF\xBF\xBD.qzm"},
        {"utf8", "/tmp/caf\xC3\xA9.qzm", "/tmp/caf\xC3\xA9.qzm"},
        {"the replacement character itself", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
        {"cut sequence then ascii", "\xE6\xBCx", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {"lone continuation", "\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"every high byte", [] { std::string all; for (int b = 0x80; b < 0x100; ++b) all += char(b); return all; }(), ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The wide form must remember invalid bytes, since the path is later turned back into
        // bytes to open the file: E9 has to come back as E9, not as EF BF BD.
        const std::wstring wide = qz::PathToWide(row.bytes);
        EXPECT_EQ(wide2utf(wide), row.bytes);
        if (!row.shown.empty()) {
            // For display each invalid byte gives its own U+FFFD, so the cut E6 BC shows two where
            // utf2Wide would give one. A row without shown text skips this check.
            EXPECT_EQ(qz::WideToDisplayUtf8(wide), row.shown);
        }
        // Text that is valid reads as utf2Wide reads it.
        if (utf2Wide(row.bytes).find(wchar_t(0xFFFD)) == std::wstring::npos || row.bytes == "a\xEF\xBF\xBD") {
            // A U+FFFD in the result of utf2Wide normally marks invalid input, so such rows are
            // passed over. The row that really contains that character is valid and is let in by
            // name.
            EXPECT_EQ(wide, utf2Wide(row.bytes));
        }
    }
}

} // namespace
