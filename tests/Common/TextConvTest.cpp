/*
 * Checks conversion between UTF-8 and wide text, ASCII lower-casing and list splitting. The wide
 * side is expected to hold one code point per wchar_t, so U+1F600 is a single element.
 */
#include "TextConv.h"

#include <gtest/gtest.h>

namespace {

TEST(TextConvTest, ConvertsBetweenUtf8AndWide)
{
    std::wstring wide = L"junk";
    // Old contents are replaced even when the input is null or empty, which is why the string
    // starts as junk.
    Utf8ToWide(wide, static_cast<const char*>(nullptr));
    EXPECT_EQ(wide, L"");
    Utf8ToWide(wide, std::string());
    EXPECT_EQ(wide, L"");
    Utf8ToWide(wide, "a\xF0\x9F\x98\x80");
    EXPECT_EQ(wide, (std::wstring{L'a', wchar_t(0x1F600)}));

    std::string utf8;
    WideToUtf8(utf8, L"\u00FC");
    EXPECT_EQ(utf8, "\xC3\xBC");
    EXPECT_EQ(WideCStrToUtf8(nullptr), "");
    EXPECT_EQ(WideCStrToUtf8(L"\u00E9t\u00E9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(SafeWString(nullptr), L"");
    EXPECT_EQ(AppendUtf8(L"dir/", "\xC3\xA9.png"), L"dir/\u00E9.png");
}

TEST(TextConvTest, BufferFormsStayInsideTheirCapacity)
{
    wchar_t wide[4] = {L'x', L'x', L'x', L'x'};
    // The capacity includes the terminator, but the returned count does not: 4 slots hold "abc"
    // and a zero.
    EXPECT_EQ(Utf8ToWideBuffer(wide, 4, "abcdef", 6), 3);
    EXPECT_EQ(std::wstring(wide), L"abc");
    EXPECT_EQ(Utf8ToWideBuffer(wide, 4, "abc", 0), 0);
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(Utf8ToWideBuffer(wide, 0, "abc", 3), 0);

    char narrow[5] = "xxxx";
    // U+00FC needs two bytes; the cut may fall inside a character.
    EXPECT_EQ(WideToUtf8Buffer(narrow, 5, L"ab\u00FC\u00FC", 4), 4);
    EXPECT_EQ(std::string(narrow), "ab\xC3\xBC");
    // Three bytes remain beside the terminator, so only the first byte of the last character is
    // kept.
    EXPECT_EQ(WideToUtf8Buffer(narrow, 4, L"ab\u00FC", 3), 3);
    EXPECT_EQ(std::string(narrow), "ab\xC3");
}

TEST(TextConvTest, ToLowerWTouchesOnlyAsciiLetters)
{
    EXPECT_EQ(ToLowerW(L"\u00C4BC"), L"\u00C4bc");
    // The characters @ and [ sit right beside A to Z in ASCII and must stay unchanged.
    EXPECT_EQ(ToLowerW(L"Logo.JPG@[Z]"), L"logo.jpg@[z]");
}

TEST(TextConvTest, SplitListFollowsGetline)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    // Leading and doubled separators give empty pieces, but a final separator adds none: "jpg;" is
    // one piece.
    const Case cases[] = {
        {"", {}},
        {"qzm", {"qzm"}},
        {"jpg;png;bmp", {"jpg", "png", "bmp"}},
        {"jpg;", {"jpg"}},
        {";jpg", {"", "jpg"}},
        {"a;;b", {"a", "", "b"}},
        {";", {""}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(SplitList(row.text), row.pieces);
    }
}

} // namespace
