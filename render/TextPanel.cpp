/*
 * Turns a UTF-8 string into placed lines of text and paints them. DrawTextPanel maps the anchor to
 * device pixels, has LayoutTextPanel decode, split, wrap, cut and align the text, and then draws
 * from the finished layout alone. The layout sees glyphs only through a TextPanelMeasurer;
 * PaintMeasurer settles the typeface along the way, and that face travels back in the layout so
 * that drawing matches the measured widths. The display scale is read when drawing starts, so it
 * must be set before, on the same thread. Typeface lookups share static caches that live as long
 * as the program.
 */
#include "TextPanel.h"

#include "ColorPack.h"
#include "TextConv.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

namespace {

constexpr float kDefaultTextSize = 12.0f;
constexpr float kPadding = 4.0f;
constexpr float kAnchorY = 10.0f;
constexpr char32_t kEllipsis = U'\u2026';

thread_local float t_displayScale = 1.0f;

std::u32string Decode(const std::string& utf8)
{
    std::wstring wide;
    Utf8ToWide(wide, utf8);
    return std::u32string(wide.begin(), wide.end());
}

bool IsBreak(char32_t c)
{
    return c == U' ' || c == U'.' || c == U',' || c == U';' || c == U':' || c == U'\uFF1A';
}

bool IsWhiteSpace(char32_t c)
{
    return c == U' ' || (c >= 9 && c <= 13);
}

std::u32string Trim(const std::u32string& s)
{
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && IsWhiteSpace(s[begin]))
        ++begin;
    while (end > begin && IsWhiteSpace(s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

// The canvas's glyphs with the panel's paint.
class PaintMeasurer : public TextPanelMeasurer {
public:
    PaintMeasurer(CanvasPaint& paint, int styleBits) : m_paint(paint), m_styleBits(styleBits) {}
    // Writes the face into the caller's paint, where LayoutTextPanel picks it up afterwards. The
    // first text offered decides for the whole panel: m_chosen is set even when no face was found,
    // so the search is not repeated. A face already set from the style's family is kept.
    void ChooseTypefaceFor(const std::u32string& text) override
    {
        if (!m_chosen && !m_paint.typeface)
            m_paint.typeface = GetTypefaceForText(text, m_styleBits);
        m_chosen = true;
    }
    CanvasRect Measure(const std::u32string& text) override
    {
        if (m_paint.typeface)
            return MeasureText(text, m_paint);
        // A paint without a face of its own draws, and so measures, with the default one.
        if (!m_defaultPaint) {
            // The default face goes into a copy, because a face in m_paint would stop
            // ChooseTypefaceFor from choosing one later. This matters when lines are cut without a
            // wrap width, as the cutting then measures before any face is chosen.
            m_defaultPaint = std::make_unique<CanvasPaint>(m_paint);
            m_defaultPaint->typeface = GetTypeface(std::string(), 0);
        }
        return MeasureText(text, *m_defaultPaint);
    }

private:
    // A reference, so the paint must outlive the measurer.
    CanvasPaint& m_paint;
    std::unique_ptr<CanvasPaint> m_defaultPaint;
    int m_styleBits;
    bool m_chosen = false;
};

} // namespace

// --- layout ------------------------------------------------------------------------------

std::vector<std::u32string> SplitTextLines(const std::u32string& text)
{
    std::vector<std::u32string> lines;
    std::size_t start = 0;
    // Runs one step past the end so that the last line is closed by the same code. For "a\r\nb", i
    // = 1 adds "a" and moves start to 2, i = 2 finds nothing between the two breaks, and i = 4
    // adds "b".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != U'\r' && text[i] != U'\n')
            continue;
        if (i > start)
            lines.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return lines;
}

std::vector<std::u32string> WrapTextLine(const std::u32string& line, float width, TextPanelMeasurer& measurer)
{
    auto fits = [&](const std::u32string& s) { return measurer.Measure(s).Width() < width; };
    std::vector<std::u32string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i)
        if (IsBreak(line[i])) {
            // The break character stays at the end of its piece, so joining the pieces gives the
            // line back unchanged. "ab, cd" becomes "ab,", then a single space, then "cd".
            pieces.push_back(line.substr(start, i + 1 - start));
            start = i + 1;
        }
    if (start < line.size())
        pieces.push_back(line.substr(start));

    std::vector<std::u32string> out;
    std::u32string current;
    for (std::u32string& piece : pieces) {
        // The joined text is measured as a whole. At 10 pixels for each character and a width of
        // 45, "aa " and "bb" together take 50, so "aa " is put out and "bb" starts the next line.
        if (fits(current + piece)) {
            current += piece;
            continue;
        }
        if (!current.empty()) {
            out.push_back(current);
            current = fits(piece) ? piece : std::u32string();
        }
        if (!current.empty())
            continue;
        // Reached only with an empty current line and a piece too wide for one. It cuts off the
        // longest beginning that fits: at 10 pixels a character and a width of 35, "abcdefg" gives
        // "abc" and "def", and "g" stays as the current line, which the next piece may join.
        while (!piece.empty() && !fits(piece)) {
            std::size_t take = piece.size() - 1;
            while (take > 0 && !fits(piece.substr(0, take)))
                --take;
            // Not even one character fits: it takes a line of its own, so the wrapping ends.
            take = std::max<std::size_t>(take, 1);
            out.push_back(piece.substr(0, take));
            piece.erase(0, take);
        }
        current = piece;
    }
    if (!current.empty())
        out.push_back(current);
    return out;
}

TextPanelLayout LayoutTextPanel(const std::string& text, float x, float y, const TextPanelStyle& style, float scale,
                                TextPanelMeasurer& measurer)
{
    TextPanelLayout layout;
    if (text.empty())
        return layout;
    const float scaledSize = scale * style.textSize;
    // The canvas keeps its default size for a negative one; the layout must use the same.
    const float m = scaledSize >= 0.0f ? scaledSize : kDefaultTextSize;
    const float w = scale * style.wrapWidth;
    layout.textSize = m;
    layout.halo = scale * style.haloWidth;
    layout.border = scale * style.borderWidth;
    layout.padding = scale * kPadding;

    std::vector<std::u32string> lines = SplitTextLines(Decode(text));
    if (w > 0.0f) {
        std::vector<std::u32string> wrapped;
        for (const std::u32string& line : lines) {
            // The face must be chosen before wrapping measures anything, or the breaks would
            // follow the widths of the default face and not those of the face that is drawn.
            measurer.ChooseTypefaceFor(line);
            for (std::u32string& part : WrapTextLine(line, w, measurer))
                wrapped.push_back(std::move(part));
        }
        lines = std::move(wrapped);
    }

    // Comes after the wrapping, so the limit counts lines as they appear. With a limit of 3 and
    // five lines, the first two stay whole and the third ends in an ellipsis to show that text was
    // dropped.
    if (style.maxLines > 0 && static_cast<std::size_t>(style.maxLines) < lines.size()) {
        lines.resize(static_cast<std::size_t>(style.maxLines));
        std::u32string& last = lines.back();
        const std::size_t length = last.size();
        std::u32string shortened(1, kEllipsis);
        // Without a wrap width no candidate fits, so the line becomes the ellipsis alone.
        for (std::size_t i = 0; i < length; ++i) {
            // Drops one more character from the end each round until the text fits with its
            // ellipsis. At 10 pixels a character and a width of 35, "abcd" is tried at 50, then
            // 40, and "ab" with the ellipsis fits at 30.
            std::u32string candidate = last.substr(0, length - i) + kEllipsis;
            if (measurer.Measure(candidate).Width() <= w) {
                shortened = std::move(candidate);
                break;
            }
        }
        last = Trim(shortened);
    }
    if (lines.empty())
        return layout;

    const float n = static_cast<float>(lines.size());
    // Line heights plus the gaps between them, with no gap after the last: three lines of size 20
    // with a spacing of 0.5 give 60 + 20 = 80.
    const float height = n * m + (n - 1.0f) * m * style.lineSpacing;
    float width = 0.0f;
    for (std::u32string& line : lines) {
        measurer.ChooseTypefaceFor(line);
        TextPanelLine placed;
        placed.bounds = measurer.Measure(line);
        placed.text = std::move(line);
        // Widths count from the start of the baseline to the right edge of the ink, not from the
        // ink's left edge, because x is where DrawText starts a line.
        width = std::max(width, placed.bounds.right);
        layout.lines.push_back(std::move(placed));
    }

    // Moves the whole block relative to the anchor; values other than 1 and 2 leave it where it
    // is. Right-aligned at 200 with a width of 80, the block starts at 120.
    if (style.horizontalAlignment == 1)
        x -= width / 2.0f;
    else if (style.horizontalAlignment == 2)
        x -= width;
    if (style.verticalAlignment == 1)
        y -= height / 2.0f;
    else if (style.verticalAlignment == 2)
        y -= height;
    layout.x = x;
    layout.y = y;
    layout.size = {width, height};

    float top = y;
    for (TextPanelLine& line : layout.lines) {
        const float right = line.bounds.right;
        // Aligns each line within the block. In a block 100 wide, a line reaching 60 is moved by
        // 20 when centred and by 40 when right-aligned.
        line.x = style.horizontalAlignment == 1 ? x + (width - right) / 2.0f
                 : style.horizontalAlignment == 2 ? x + width - right
                                                  : x;
        // The ink's top is negative, so subtracting it moves the baseline down until the ink
        // touches the line's top: top 50 and ink top -14 give 104 - 40 = 64. The next line starts
        // one text size plus gap lower, whatever its glyphs measure, which agrees with the height
        // computed above.
        line.baseline = top - line.bounds.top;
        top += (1.0f + style.lineSpacing) * m;
    }
    return layout;
}

TextPanelLayout LayoutTextPanel(const std::string& text, float x, float y, const TextPanelStyle& style, float scale)
{
    const int styleBits = (style.bold ? 1 : 0) | (style.italic ? 2 : 0);
    CanvasPaint paint;
    const float size = scale * style.textSize;
    // The same rule for negative sizes as in the layout itself, so the glyphs are measured at the
    // size the layout reports.
    paint.textSize = size >= 0.0f ? size : kDefaultTextSize;
    if (!style.family.empty())
        paint.typeface = GetTypeface(style.family, styleBits);
    PaintMeasurer measurer(paint, styleBits);
    TextPanelLayout layout = LayoutTextPanel(text, x, y, style, scale, measurer);
    // Read after the layout, since the measurer may have filled in the face while the lines were
    // measured.
    layout.typeface = paint.typeface;
    return layout;
}

// --- drawing -----------------------------------------------------------------------------

TextPanelSize DrawTextPanel(COverlayCanvas* canvas, const std::string& text, float x, const TextPanelStyle& style)
{
    if (text.empty() || (!canvas && !style.measureOnly))
        return {};
    float ax = x;
    float ay = kAnchorY;
    int saveCount = 1;
    if (canvas) {
        saveCount = canvas->Save();
        // The anchor has to be mapped before the matrix is reset. From here on everything is in
        // device pixels, so the canvas's zoom moves the panel but does not scale its text, and the
        // rounding puts the anchor on a whole pixel.
        const CanvasPoint p = canvas->GetTotalMatrix().Map(ax, ay);
        canvas->ResetMatrix();
        ax = std::round(p.x);
        ay = std::round(p.y);
    }
    const TextPanelLayout layout = LayoutTextPanel(text, ax, ay, style, GetDisplayScale());
    CanvasPaint paint;
    // The canvas draws in linear light.
    paint.rgba = ArgbToRgba(style.textColor, true);
    paint.textSize = layout.textSize;
    paint.typeface = layout.typeface;

    if (canvas && !style.measureOnly && !layout.lines.empty()) {
        const float r = layout.padding;
        const CanvasRect box{layout.x - r, layout.y - r, layout.x + layout.size.width + r,
                             layout.y + layout.size.height + r};
        // The border belongs to the background: with a background alpha of 0 neither is drawn,
        // whatever the border width.
        if (style.backgroundColor >> 24) {
            CanvasPaint background;
            background.rgba = ArgbToRgba(style.backgroundColor, false);
            canvas->DrawRoundRect(box, r, r, background);
            if (layout.border > 0.0f) {
                CanvasPaint border;
                border.rgba = ArgbToRgba(style.borderColor, false);
                border.stroke = true;
                border.strokeWidth = layout.border;
                canvas->DrawRoundRect(box, r, r, border);
            }
        }
        const float g = layout.halo;
        const std::uint32_t textRgba = paint.rgba;
        for (const TextPanelLine& line : layout.lines) {
            if (g > 0.0f) {
                paint.rgba = ArgbToRgba(style.haloColor, true);
                // The halo is the line's text drawn eight times, shifted by g to each side and
                // corner. It must come before the text itself, which then covers the middle, and
                // the paint gets its text colour back because both share it.
                const float offsets[8][2] = {{0, -g}, {g, -g}, {g, 0}, {g, g}, {0, g}, {-g, g}, {-g, 0}, {-g, -g}};
                for (const auto& o : offsets)
                    canvas->DrawText(line.text, line.x + o[0], line.baseline + o[1], paint);
                paint.rgba = textRgba;
            }
            canvas->DrawText(line.text, line.x, line.baseline, paint);
        }
    }
    if (canvas)
        canvas->RestoreToCount(saveCount);
    return layout.size;
}

// --- display scale and typefaces -------------------------------------------------------

float GetDisplayScale()
{
    const float s = t_displayScale;
    // The check is made on reading, so SetDisplayScale can store whatever it is given. NaN needs
    // its own test because it compares as different from 0.
    return s != 0.0f && !std::isnan(s) ? s : 1.0f;
}

void SetDisplayScale(float scale)
{
    t_displayScale = scale;
}

QzTypefacePtr GetTypeface(const std::string& family, int styleBits)
{
    static std::map<std::pair<std::string, int>, QzTypefacePtr> cache;
    const auto key = std::make_pair(family, styleBits & 3);
    if (const auto it = cache.find(key); it != cache.end())
        return it->second;
    QzTypefacePtr typeface = MakeTypefaceFromName(family, QzFontStyle::FromBits(styleBits));
    // A null result is stored too, so a family that is not found is searched for only once.
    cache.emplace(key, typeface);
    return typeface;
}

std::string GetDefaultFamily(int styleBits)
{
    static std::map<int, std::string> cache;
    const int bits = styleBits & 3;
    if (const auto it = cache.find(bits); it != cache.end())
        return it->second;
    std::string family;
    for (const char* candidate : {"Arial Unicode MS", "Arial"})
        if (QzTypefacePtr face = MatchFamilyStyle(candidate, QzFontStyle::FromBits(bits))) {
            // Keeps the name reported by the face found, which may differ from the one asked for.
            // If neither candidate matches, the empty name is cached as well.
            family = face->GetFamilyName();
            break;
        }
    cache.emplace(bits, family);
    return family;
}

QzTypefacePtr GetTypefaceForText(const std::u32string& text, int styleBits)
{
    const std::string family = GetDefaultFamily(styleBits);
    // Plain ASCII, and also empty text, takes the cached default face without searching the fonts
    // character by character.
    if (std::all_of(text.begin(), text.end(), [](char32_t c) { return c <= 127; }))
        return GetTypeface(family, styleBits);
    const QzFontStyle style = QzFontStyle::FromBits(styleBits);
    const QzTypefacePtr base = MatchFamilyStyle(family, style);
    for (char32_t c : text) {
        // The base face answers for the characters it has; only the others need a search.
        if (base && base->HasCharacter(c))
            continue;
        QzTypefacePtr face = MatchFamilyStyleCharacter(family, style, c);
        // The first face that differs from the base serves the whole text, as a panel has a single
        // face; characters after the one that led to it are not checked. If the search brings
        // nothing new, the base face is returned, which may be null.
        if (face && (!base || !face->SameFace(*base)))
            return face;
    }
    return base;
}

QzTypefacePtr GetTypefaceForText(const std::string& utf8, int styleBits)
{
    return GetTypefaceForText(Decode(utf8), styleBits);
}
