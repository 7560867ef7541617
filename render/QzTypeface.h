// Typefaces found through fontconfig and their glyphs rasterised by FreeType, for the 2D
// overlay canvas. Main thread only: the FreeType library and the caches have no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QzFontStyle {
    int weight = 400;
    bool italic = false;

    // Bit 0 bold, bit 1 italic.
    static QzFontStyle FromBits(int bits) { return {bits & 1 ? 700 : 400, (bits & 2) != 0}; }
};

// One glyph at one size, as coverage bytes; left and top place the bitmap relative to the
// pen on the baseline (top counts upward).
struct QzGlyph {
    float advance = 0.0f;
    int left = 0;
    int top = 0;
    int width = 0;
    int rows = 0;
    std::vector<std::uint8_t> coverage;
};

class QzTypeface {
public:
    struct Face;
    explicit QzTypeface(std::shared_ptr<Face> face);
    ~QzTypeface();

    // The family name the font file gives.
    const std::string& GetFamilyName() const;
    bool HasCharacter(char32_t c) const;
    // size in pixels; strokeWidth above 0 gives the outline of that width instead of the filled
    // glyph. The reference stays valid while the typeface lives.
    const QzGlyph& GetGlyph(char32_t c, float size, float strokeWidth) const;
    // Distinct faces compare unequal even when they share a family name.
    bool SameFace(const QzTypeface& other) const { return m_face == other.m_face; }

private:
    std::shared_ptr<Face> m_face;
};

using QzTypefacePtr = std::shared_ptr<QzTypeface>;

// The face fontconfig gives for family and style when that family, or a font it names as the
// same family (a metric-compatible alias), is installed; null otherwise.
QzTypefacePtr MatchFamilyStyle(const std::string& family, QzFontStyle style);
// A face of the closest family that has the character; null when no installed font has it.
QzTypefacePtr MatchFamilyStyleCharacter(const std::string& family, QzFontStyle style, char32_t c);
// The best face fontconfig has for the family, falling back to its default; null only when no
// font is installed at all.
QzTypefacePtr MakeTypefaceFromName(const std::string& family, QzFontStyle style);
