// The 2D canvas the device lays over its framebuffer for one frame: a stack of states with an
// affine matrix and a clip rectangle, rounded rectangles and text. Coordinates are pixels with
// the origin at the top left and y downward. Colours are drawn as linear light, premultiplied
// by alpha; the framebuffer encodes them as sRGB. Its GL calls need the device's context.
#pragma once

#include "GlName.h"
#include "QzTypeface.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CRenderDevice_Ogl;
struct GlFunctionTable;

struct CanvasRect {
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;

    float Width() const { return right - left; }
    float Height() const { return bottom - top; }
    bool IsEmpty() const { return !(right > left) || !(bottom > top); }
};

struct CanvasPoint {
    float x = 0.0f;
    float y = 0.0f;
};

// x' = a x + c y + tx, y' = b x + d y + ty.
struct CanvasMatrix {
    float a = 1.0f, b = 0.0f, c = 0.0f, d = 1.0f, tx = 0.0f, ty = 0.0f;

    CanvasPoint Map(float x, float y) const { return {a * x + c * y + tx, b * x + d * y + ty}; }
    // This matrix applied after m's.
    CanvasMatrix Then(const CanvasMatrix& m) const;
};

struct CanvasPaint {
    // Red in the lowest byte, alpha in the highest (ArgbToRgba's order).
    std::uint32_t rgba = 0xFF000000u;
    bool stroke = false;
    float strokeWidth = 0.0f;
    // Text: null draws nothing and measures nothing.
    QzTypefacePtr typeface;
    float textSize = 12.0f;
};

// Measures text with the paint's typeface and size: the union of the glyphs' ink relative to
// the start of the baseline (top negative); all zero when there is no ink. Stroked paints
// measure the stroked glyphs.
CanvasRect MeasureText(const std::u32string& text, const CanvasPaint& paint);

class COverlayCanvas {
public:
    // The canvas's own program, buffer and glyph atlas are made in the current context, which
    // must be the device's; the device frees them.
    explicit COverlayCanvas(CRenderDevice_Ogl& device);
    ~COverlayCanvas();
    COverlayCanvas(const COverlayCanvas&) = delete;
    COverlayCanvas& operator=(const COverlayCanvas&) = delete;

    // Whether the GL objects could be made; an unusable canvas keeps its state but draws nothing.
    bool IsUsable() const { return static_cast<bool>(m_program); }

    // Starts a frame on a target of the given size: one state, identity matrix, no clip.
    void Begin(int width, int height);
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }

    // Returns the save count before the save.
    int Save();
    void Restore();
    // The number of saved states plus one.
    int GetSaveCount() const { return static_cast<int>(m_states.size()); }
    // Restores until count states are left (at least 1).
    void RestoreToCount(int count);

    void ResetMatrix();
    void SetMatrix(const CanvasMatrix& matrix);
    void Translate(float dx, float dy);
    void Scale(float sx, float sy);
    const CanvasMatrix& GetTotalMatrix() const { return m_states.back().matrix; }

    // No clip beyond the target.
    void ResetClip();
    // The rectangle through the matrix, as its bounds; intersected with the clip, or in place
    // of it when replace is set.
    void ClipRect(const CanvasRect& rect, bool replace);
    // The clip in device pixels.
    CanvasRect GetClip() const { return m_states.back().clip; }

    // Filled, or stroked with the paint's width centred on the outline.
    void DrawRoundRect(const CanvasRect& rect, float rx, float ry, const CanvasPaint& paint);
    // Text with its baseline starting at (x, y).
    void DrawText(const std::u32string& text, float x, float y, const CanvasPaint& paint);
    void Flush();

private:
    struct State {
        CanvasMatrix matrix;
        CanvasRect clip;
    };
    struct Vertex {
        float x, y, u, v;
    };
    struct AtlasEntry {
        int x = 0, y = 0, width = 0, height = 0;
    };

    bool PrepareDraw();
    void DrawTriangles(const std::vector<Vertex>& vertices, int mode, const float colour[4], const float rect[4],
                       const float shape[4]);
    // Where the glyph lies in the atlas; false when it cannot be placed.
    bool PlaceGlyph(const QzGlyph& glyph, AtlasEntry& entry);
    void ResetAtlas();

    std::shared_ptr<const GlFunctionTable> m_gl;
    GlName m_program;
    GlName m_buffer;
    GlName m_atlas;
    int m_viewportAt = -1, m_colourAt = -1, m_rectAt = -1, m_shapeAt = -1, m_modeAt = -1, m_atlasAt = -1;
    int m_positionAt = -1, m_localAt = -1;
    int m_width = 0;
    int m_height = 0;
    std::vector<State> m_states;
    // Shelf packing: glyphs fill rows left to right; a full atlas starts over. The typefaces
    // are held so that no glyph placed here is freed and its address reused meanwhile.
    std::unordered_map<const QzGlyph*, AtlasEntry> m_placed;
    std::vector<QzTypefacePtr> m_heldTypefaces;
    int m_shelfX = 0, m_shelfY = 0, m_shelfHeight = 0;
    std::vector<Vertex> m_vertices;
};
