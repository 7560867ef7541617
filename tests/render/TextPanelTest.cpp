// Text panel layout with a measurer of fixed-width characters, and the typeface lookup over
// the installed fonts.
#include "TextPanel.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// Every character, spaces included, is half the text size wide; ink from 0.75 of the size
// above the baseline to 0.25 below.
class FixedMeasurer : public TextPanelMeasurer {
public:
    explicit FixedMeasurer(float size) : m_size(size) {}
    void ChooseTypefaceFor(const std::u32string& text) override
    {
        if (chosenFor.empty())
            chosenFor = text;
    }
    CanvasRect Measure(const std::u32string& text) override
    {
        if (text.empty())
            return {};
        return {0.0f, -0.75f * m_size, 0.5f * m_size * static_cast<float>(text.size()), 0.25f * m_size};
    }
    std::u32string chosenFor;

private:
    float m_size;
};

std::vector<std::u32string> Texts(const TextPanelLayout& layout)
{
    std::vector<std::u32string> out;
    for (const TextPanelLine& line : layout.lines)
        out.push_back(line.text);
    return out;
}

TextPanelStyle Style(float size)
{
    TextPanelStyle style;
    style.textSize = size;
    return style;
}

// Size 20: characters 10 wide.
TEST(TextPanelTest, LinesWrapAndEllipsis)
{
    struct Row {
        const char* name;
        std::string text;
        float wrap;
        int maxLines;
        std::vector<std::u32string> expected;
    };
    const Row rows[] = {
        {"CrLfRunsAreOneBreak", "a\r\n\r\nb", 0, 0, {U"a", U"b"}},
        {"LeadingAndTrailingBreaksMakeNoLines", "\n\nab\r", 0, 0, {U"ab"}},
        // "one " is 40 wide and fits 45 only with its trailing space counted.
        {"SpaceStaysWithTheFirstPiece", "one two", 45, 0, {U"one ", U"two"}},
        {"PiecesJoinWhileTheyFit", "a b c", 55, 0, {U"a b c"}},
        {"BreakCharacters", "a.b,c;d:e\uFF1Af", 25, 0, {U"a.", U"b,", U"c;", U"d:", U"e\uFF1A", U"f"}},
        // A piece "fits" only when narrower than the width: 30 does not fit 30.
        {"LongWordBrokenIntoLongestPrefixes", "abcdefghij", 35, 0, {U"abc", U"def", U"ghi", U"j"}},
        {"NothingFitsStillOneCharacterALine", "abc", 5, 0, {U"a", U"b", U"c"}},
        {"RestOfABrokenWordJoinsTheNext", "ab abcdefgh x", 45, 0, {U"ab ", U"abcd", U"efgh", U" x"}},
        {"MaxLinesShortensTheLastKeptLine", "alpha\nbetagammadelta\nx\ny", 95, 2, {U"alpha", U"betagamm\u2026"}},
        {"MaxLinesAtLineCountChangesNothing", "a\nb", 0, 2, {U"a", U"b"}},
        {"EllipsisAloneWhenNothingElseFits", "abc\ndef\nghi", 15, 2, {U"a", U"\u2026"}},
        {"EllipsisCandidateIsTrimmed", "a\n  b  c\nd", 45, 2, {U"a", U"b\u2026"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FixedMeasurer measurer(20);
        TextPanelStyle style = Style(20);
        style.wrapWidth = row.wrap;
        style.maxLines = row.maxLines;
        const TextPanelLayout layout = LayoutTextPanel(row.text, 0, 0, style, 1.0f, measurer);
        EXPECT_EQ(row.expected, Texts(layout));
    }
}

// Measured with the installed fonts, as the panel on the canvas is.
TEST(TextPanelTest, LineLimitWithoutWrapWidthLeavesTheEllipsisAlone)
{
    if (!GetTypeface(std::string(), 0) || GetDefaultFamily(0).empty())
        GTEST_SKIP() << "needs a default font and a stand-in for Arial (fonts-dejavu-core, fonts-liberation)";
    struct Row {
        const char* name;
        std::string family;
        std::string text;
        int maxLines;
        std::vector<std::u32string> expected;
    };
    // Without a wrap width no candidate is narrow enough, whichever face measures it: before a
    // face is chosen for an empty family, the default one does.
    const Row rows[] = {
        {"EmptyFamily", "", "one\ntwo\nthree", 2, {U"one", U"\u2026"}},
        {"EmptyFamilyOneLine", "", "one\ntwo", 1, {U"\u2026"}},
        {"NamedFamily", "Arial", "one\ntwo\nthree", 2, {U"one", U"\u2026"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TextPanelStyle style = Style(20);
        style.family = row.family;
        style.maxLines = row.maxLines;
        const TextPanelLayout layout = LayoutTextPanel(row.text, 0, 0, style, 1.0f);
        EXPECT_EQ(row.expected, Texts(layout));
        // The lines are drawn with the face that measured them last.
        ASSERT_NE(nullptr, layout.typeface);
        EXPECT_GT(layout.size.width, 0);
    }
}

TEST(TextPanelTest, AlignmentPlacesTheBlockAndEachLine)
{
    struct Row {
        const char* name;
        int horizontal;
        int vertical;
        float x;
        float y;
        float firstLineX;
        float secondLineX;
    };
    // Lines "abcdefghijkl" (120 wide) and "abcdef" (60), size 20, spacing 0.25: height 45.
    const Row rows[] = {
        {"LeftTop", 0, 0, 790, 10, 790, 790},
        {"RightTop", 2, 0, 670, 10, 670, 730},
        {"CentreMiddle", 1, 1, 730, -12.5f, 730, 760},
        {"LeftBottom", 0, 2, 790, -35, 790, 790},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FixedMeasurer measurer(20);
        TextPanelStyle style = Style(20);
        style.lineSpacing = 0.25f;
        style.horizontalAlignment = row.horizontal;
        style.verticalAlignment = row.vertical;
        const TextPanelLayout layout = LayoutTextPanel("abcdefghijkl\nabcdef", 790, 10, style, 1.0f, measurer);
        ASSERT_EQ(2u, layout.lines.size());
        EXPECT_FLOAT_EQ(120, layout.size.width);
        EXPECT_FLOAT_EQ(45, layout.size.height);
        EXPECT_FLOAT_EQ(row.x, layout.x);
        EXPECT_FLOAT_EQ(row.y, layout.y);
        EXPECT_FLOAT_EQ(row.firstLineX, layout.lines[0].x);
        EXPECT_FLOAT_EQ(row.secondLineX, layout.lines[1].x);
        // The top of the ink touches the line's top; lines are 25 apart.
        EXPECT_FLOAT_EQ(row.y + 15, layout.lines[0].baseline);
        EXPECT_FLOAT_EQ(row.y + 40, layout.lines[1].baseline);
        EXPECT_FLOAT_EQ(4, layout.padding);
    }
}

TEST(TextPanelTest, DisplayScaleTwoDoublesSizesPaddingHaloAndBorder)
{
    TextPanelStyle style = Style(11);
    style.haloWidth = 1.5f;
    style.borderWidth = 2;
    style.wrapWidth = 60;
    style.lineSpacing = 0.25f;
    FixedMeasurer one(11);
    FixedMeasurer two(22);
    const TextPanelLayout a = LayoutTextPanel("fps: 60\nabcdefghijklmnop", 0, 0, style, 1.0f, one);
    const TextPanelLayout b = LayoutTextPanel("fps: 60\nabcdefghijklmnop", 0, 0, style, 2.0f, two);
    EXPECT_FLOAT_EQ(22, b.textSize);
    EXPECT_FLOAT_EQ(8, b.padding);
    EXPECT_FLOAT_EQ(3, b.halo);
    EXPECT_FLOAT_EQ(4, b.border);
    // The wrap width scales with the text, so the lines break at the same places.
    EXPECT_EQ(Texts(a), Texts(b));
    EXPECT_FLOAT_EQ(2 * a.size.width, b.size.width);
    EXPECT_FLOAT_EQ(2 * a.size.height, b.size.height);
}

TEST(TextPanelTest, EmptyAndDegenerateTexts)
{
    FixedMeasurer measurer(20);
    const TextPanelStyle style = Style(20);
    const TextPanelLayout empty = LayoutTextPanel("", 5, 5, style, 1.0f, measurer);
    EXPECT_TRUE(empty.lines.empty());
    EXPECT_EQ(0, empty.size.width);
    EXPECT_EQ(0, empty.size.height);
    // Only line breaks: no line, and no negative height from the spacing of -1 gaps.
    TextPanelStyle spaced = style;
    spaced.lineSpacing = 0.5f;
    const TextPanelLayout breaks = LayoutTextPanel("\r\n\n", 5, 5, spaced, 1.0f, measurer);
    EXPECT_TRUE(breaks.lines.empty());
    EXPECT_EQ(0, breaks.size.height);
    // Without a canvas and not measure-only, nothing is laid out.
    const TextPanelSize none = DrawTextPanel(nullptr, "text", 0, style);
    EXPECT_EQ(0, none.width);
    EXPECT_EQ(0, none.height);
}

TEST(TextPanelTest, NegativeTextSizeLaysOutAtTheDefaultSize)
{
    FixedMeasurer measurer(12);
    const TextPanelLayout layout = LayoutTextPanel("a\nb", 0, 0, Style(-1), 2.0f, measurer);
    EXPECT_FLOAT_EQ(12, layout.textSize);
    EXPECT_FLOAT_EQ(24, layout.size.height);
}

TEST(TextPanelTest, FirstLineChoosesTheTypeface)
{
    FixedMeasurer measurer(20);
    LayoutTextPanel("first\nsecond", 0, 0, Style(20), 1.0f, measurer);
    EXPECT_EQ(U"first", measurer.chosenFor);
}

TEST(TextPanelTest, DisplayScaleFallsBackToOne)
{
    const struct {
        float set;
        float expected;
    } rows[] = {{2.0f, 2.0f}, {0.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f}, {1.5f, 1.5f}};
    for (const auto& row : rows) {
        SetDisplayScale(row.set);
        EXPECT_FLOAT_EQ(row.expected, GetDisplayScale());
    }
    SetDisplayScale(1.0f);
}

// --- typefaces over the installed fonts ------------------------------------------------

TEST(TypefaceTest, DefaultFamilyResolvesThroughAliasesOnly)
{
    const std::string family = GetDefaultFamily(0);
    if (family.empty())
        GTEST_SKIP() << "no font installed that stands in for Arial (fonts-liberation)";
    // fontconfig's generic fallback for an unknown family does not count as that family.
    EXPECT_EQ(nullptr, MatchFamilyStyle("No Such Family Qz", QzFontStyle{}));
    const QzTypefacePtr arial = MatchFamilyStyle("Arial", QzFontStyle{});
    ASSERT_NE(nullptr, arial);
    EXPECT_EQ(family, arial->GetFamilyName());
    const QzTypefacePtr ascii = GetTypefaceForText(std::string("fps: 60"), 0);
    ASSERT_NE(nullptr, ascii);
    EXPECT_EQ(family, ascii->GetFamilyName());
    EXPECT_EQ(GetTypeface(family, 0), ascii);
}

TEST(TypefaceTest, TextBeyondTheDefaultFaceFallsBackToAFaceThatHasIt)
{
    const QzTypefacePtr base = MatchFamilyStyle(GetDefaultFamily(0), QzFontStyle{});
    // The snowman is missing from the Arial stand-ins and present in DejaVu Sans.
    const char32_t snowman = U'\u2603';
    if (!base || base->HasCharacter(snowman) || !MatchFamilyStyleCharacter("", QzFontStyle{}, snowman))
        GTEST_SKIP() << "needs a default face without U+2603 and another font with it";
    const QzTypefacePtr face = GetTypefaceForText(std::u32string(U"snow \u2603"), 0);
    ASSERT_NE(nullptr, face);
    EXPECT_TRUE(face->HasCharacter(snowman));
    EXPECT_FALSE(face->SameFace(*base));
    // Characters the default face has keep it.
    const QzTypefacePtr accented = GetTypefaceForText(std::u32string(U"caf\u00E9"), 0);
    ASSERT_NE(nullptr, accented);
    EXPECT_TRUE(accented->SameFace(*base));
}

TEST(TypefaceTest, MeasuredInkGrowsWithTextAndStroke)
{
    CanvasPaint paint;
    paint.typeface = GetTypeface(GetDefaultFamily(0), 0);
    if (!paint.typeface)
        GTEST_SKIP() << "no fonts installed";
    paint.textSize = 20;
    EXPECT_TRUE(MeasureText(U"", paint).IsEmpty());
    EXPECT_TRUE(MeasureText(U"   ", paint).IsEmpty());
    const CanvasRect h = MeasureText(U"H", paint);
    const CanvasRect hh = MeasureText(U"HH", paint);
    EXPECT_LT(h.top, 0);
    EXPECT_GT(h.Width(), 5);
    EXPECT_GT(hh.Width(), 1.8f * h.Width());
    // A trailing space adds no ink.
    EXPECT_EQ(h.right, MeasureText(U"H ", paint).right);
    paint.stroke = true;
    paint.strokeWidth = 4;
    EXPECT_GT(MeasureText(U"H", paint).Width(), h.Width() + 2);
}

} // namespace
