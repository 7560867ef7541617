// A block of text on the overlay canvas: split into lines, wrapped, cut to a number of lines,
// aligned to an anchor, over an optional rounded background with a border and with an optional
// halo, everything scaled by the display scale. Main thread only (the typeface caches have no
// lock; the display scale is per thread).
#pragma once

#include "OverlayCanvas.h"
#include "QzTypeface.h"

#include <cstdint>
#include <string>
#include <vector>

struct TextPanelStyle {
    // UTF-8; empty chooses the typeface from the text.
    std::string family;
    // Before the display scale; negative keeps the canvas's default size of 12.
    float textSize = -1.0f;
    bool bold = false;
    bool italic = false;
    // Before the display scale; 0 for none.
    float haloWidth = 0.0f;
    float borderWidth = 0.0f;
    // 0xAARRGGBB. The background is drawn only when its alpha is not 0.
    std::uint32_t textColor = 0xFF000000u;
    std::uint32_t haloColor = 0xFF000000u;
    std::uint32_t backgroundColor = 0u;
    std::uint32_t borderColor = 0xFF000000u;
    // 0 left edge (top) at the anchor, 1 centred on it, 2 right edge (bottom) at it.
    int horizontalAlignment = 0;
    int verticalAlignment = 0;
    // Before the display scale; 0 does not wrap.
    float wrapWidth = 0.0f;
    // 0 for no limit.
    int maxLines = 0;
    // The gap between lines as a fraction of the text size.
    float lineSpacing = 0.0f;
    // Lays out without drawing; needs no canvas.
    bool measureOnly = false;
};

struct TextPanelSize {
    float width = 0.0f;
    float height = 0.0f;
};

// What the layout measures text with: the canvas's glyphs, or a table in tests.
class TextPanelMeasurer {
public:
    virtual ~TextPanelMeasurer() = default;
    // Chooses the typeface from this text when none is chosen yet; later calls keep it.
    virtual void ChooseTypefaceFor(const std::u32string& text) = 0;
    // Ink bounds relative to the start of the baseline, top negative.
    virtual CanvasRect Measure(const std::u32string& text) = 0;
};

struct TextPanelLine {
    std::u32string text;
    CanvasRect bounds;
    float x = 0.0f;
    float baseline = 0.0f;
};

struct TextPanelLayout {
    TextPanelSize size;
    // The aligned top-left corner of the text, before the padding.
    float x = 0.0f;
    float y = 0.0f;
    // Scaled: text size, padding (also the corner radius), halo and border widths.
    float textSize = 0.0f;
    float padding = 0.0f;
    float halo = 0.0f;
    float border = 0.0f;
    std::vector<TextPanelLine> lines;
    // The face the lines were measured with and are drawn with; null when none is installed.
    QzTypefacePtr typeface;
};

// The lines of text, split at runs of CR and LF; no empty lines.
std::vector<std::u32string> SplitTextLines(const std::u32string& text);
// Greedy wrapping at spaces, full stops, commas, semicolons and colons (also the full-width
// colon), breaking a piece that does not fit by characters; every line gets at least one
// character. width is in pixels; a piece fits when its ink is narrower than width.
std::vector<std::u32string> WrapTextLine(const std::u32string& line, float width, TextPanelMeasurer& measurer);

// The panel for text anchored at (x, y) in device pixels, with the given display scale;
// the layout's text size is already scaled (the canvas default when the style's is negative).
TextPanelLayout LayoutTextPanel(const std::string& text, float x, float y, const TextPanelStyle& style,
                                float scale, TextPanelMeasurer& measurer);

// The same, measured with the installed fonts as DrawTextPanel measures: the style's family,
// else the face chosen from the text, and the default face until one is chosen.
TextPanelLayout LayoutTextPanel(const std::string& text, float x, float y, const TextPanelStyle& style,
                                float scale);

// Lays out and draws the panel on the canvas at the anchor (x, 10) through the canvas's
// matrix; returns its size in device pixels, (0, 0) when nothing was laid out. Without a
// canvas only a measure-only style is laid out.
TextPanelSize DrawTextPanel(COverlayCanvas* canvas, const std::string& text, float x, const TextPanelStyle& style);

// The display scale of the overlay being drawn on this thread; 1 outside an overlay or when
// the scale set is 0 or not a number.
float GetDisplayScale();
void SetDisplayScale(float scale);

// Cached by family and style bits (bit 0 bold, bit 1 italic); may be null.
QzTypefacePtr GetTypeface(const std::string& family, int styleBits);
// The family "Arial Unicode MS" or else "Arial" resolves to, empty when neither does.
std::string GetDefaultFamily(int styleBits);
// The default family's typeface, or for text beyond ASCII the first face that has a character
// the default face lacks.
QzTypefacePtr GetTypefaceForText(const std::u32string& text, int styleBits);
QzTypefacePtr GetTypefaceForText(const std::string& utf8, int styleBits);
