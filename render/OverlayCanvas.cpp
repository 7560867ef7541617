/*
 * Draws rounded rectangles and text straight into the current GL target, with positions in pixels
 * counted from the top left. Begin sets the target size and a single fresh state; Save and Restore
 * then stack matrix and clip together. Each draw call goes through PrepareDraw, which sets the GL
 * state and scissor or refuses, then builds vertices already mapped to pixels and hands them to
 * DrawTriangles. Glyphs are uploaded into one shared atlas as they are first needed, and stay
 * there until it fills up. Without a function table or a linked program, drawing does nothing.
 */
#include "OverlayCanvas.h"

#include "GlFunctionTable.h"
#include "RenderDevice_Ogl.h"
#include "internal/GlFunctions.h"

#include <algorithm>
#include <cmath>

namespace {

// Both the side of the atlas texture and the limit the shelf packing in PlaceGlyph works against,
// so the two can't drift apart.
constexpr int kAtlasSize = 1024;
// The mode values must match the fragment shader, which takes the glyph path for 1 and the shape
// path for anything else.
constexpr int kModeShape = 0;
constexpr int kModeGlyphs = 1;

// Pixels become clip space with y turned over: in a 200 by 100 viewport the point (50, 25) goes to
// (-0.5, 0.5).
const char* const kVertexSource = R"(#version 140
in vec2 inPosition;
in vec2 inLocal;
uniform vec4 viewport;
out vec2 vLocal;
void main()
{
    vLocal = inLocal;
    gl_Position = vec4(inPosition.x / viewport.x * 2.0 - 1.0, 1.0 - inPosition.y / viewport.y * 2.0, 0.0, 1.0);
}
)";

// Rounded rectangles by their signed distance, anti-aliased over one pixel; glyphs as coverage
// from the atlas. colour is premultiplied.
const char* const kFragmentSource = R"(#version 140
uniform vec4 colour;
uniform vec4 rect;
uniform vec4 shape;
uniform int mode;
uniform sampler2D atlas;
in vec2 vLocal;
out vec4 fragColor;
void main()
{
    if (mode == 1) {
        fragColor = colour * texture(atlas, vLocal).r;
        return;
    }
    vec2 p = vLocal - rect.xy;
    vec2 h = rect.zw;
    if (shape.y > 0.0) {
        float k = shape.x / shape.y;
        p.y *= k;
        h.y *= k;
    }
    float radius = clamp(shape.x, 0.0, min(h.x, h.y));
    vec2 q = abs(p) - h + vec2(radius);
    float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - radius;
    float aa = max(fwidth(d), 1e-4);
    float cover = shape.z < 0.0 ? clamp(0.5 - d / aa, 0.0, 1.0) : clamp(0.5 - (abs(d) - shape.z) / aa, 0.0, 1.0);
    fragColor = colour * cover;
}
)";

// Red sits in the lowest byte and alpha in the highest: 0x800000FF gives about (0.5, 0, 0, 0.5).
// The result suits the GL_ONE source factor set in PrepareDraw.
void PremultipliedColour(std::uint32_t rgba, float out[4])
{
    const float a = static_cast<float>(rgba >> 24) / 255.0f;
    out[0] = static_cast<float>(rgba & 0xFF) / 255.0f * a;
    out[1] = static_cast<float>((rgba >> 8) & 0xFF) / 255.0f * a;
    out[2] = static_cast<float>((rgba >> 16) & 0xFF) / 255.0f * a;
    out[3] = a;
}

// One length factor for the whole matrix, the square root of the area factor: scaling by 2 and 8
// gives 4. Mirroring doesn't matter because the sign is dropped. A matrix that flattens everything
// gives 0, and so does NaN, and the draw calls stop on that.
float MatrixScale(const CanvasMatrix& m)
{
    const float det = std::fabs(m.a * m.d - m.b * m.c);
    return det > 0.0f ? std::sqrt(det) : 0.0f;
}

CanvasRect Intersect(const CanvasRect& a, const CanvasRect& b)
{
    CanvasRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                 std::min(a.bottom, b.bottom)};
    // Rectangles that don't meet would leave the right edge before the left one; a plain zero
    // rectangle keeps such inverted edges out of later intersections.
    if (r.IsEmpty())
        r = CanvasRect{};
    return r;
}

} // namespace

// The argument acts on a point first and this matrix second. With this scaling by 2 and m moving
// by 10, tx becomes 2 * 10 + 0 = 20, so the move is scaled too.
CanvasMatrix CanvasMatrix::Then(const CanvasMatrix& m) const
{
    // (this ∘ m)(p) = this(m(p)).
    CanvasMatrix r;
    r.a = a * m.a + c * m.b;
    r.b = b * m.a + d * m.b;
    r.c = a * m.c + c * m.d;
    r.d = b * m.c + d * m.d;
    r.tx = a * m.tx + c * m.ty + tx;
    r.ty = b * m.tx + d * m.ty + ty;
    return r;
}

// Bounds of the ink alone, with the pen starting at 0 on the baseline and y growing downwards. The
// canvas matrix plays no part: sizes are those of the paint. Text without ink gives the default
// rectangle.
CanvasRect MeasureText(const std::u32string& text, const CanvasPaint& paint)
{
    CanvasRect bounds;
    if (!paint.typeface)
        return bounds;
    const float stroke = paint.stroke ? paint.strokeWidth : 0.0f;
    float pen = 0.0f;
    bool any = false;
    for (char32_t c : text) {
        const QzGlyph& g = paint.typeface->GetGlyph(c, paint.textSize, stroke);
        // Glyphs without pixels, such as spaces, add no ink but still move the pen below.
        if (g.width > 0 && g.rows > 0) {
            // top counts upwards from the baseline: top 7 with 9 rows spans y from -7 to 2.
            const CanvasRect ink{pen + static_cast<float>(g.left), static_cast<float>(-g.top),
                                 pen + static_cast<float>(g.left + g.width), static_cast<float>(g.rows - g.top)};
            // The first ink replaces the default rectangle; merging with it would pull the origin
            // into the bounds.
            if (!any)
                bounds = ink;
            bounds.left = std::min(bounds.left, ink.left);
            bounds.top = std::min(bounds.top, ink.top);
            bounds.right = std::max(bounds.right, ink.right);
            bounds.bottom = std::max(bounds.bottom, ink.bottom);
            any = true;
        }
        pen += g.advance;
    }
    return bounds;
}

COverlayCanvas::COverlayCanvas(CRenderDevice_Ogl& device) : m_gl(device.GetFunctionTable())
{
    // Comes before the early returns, since the state methods read m_states.back() even when there
    // is no GL.
    m_states.push_back(State{});
    if (!m_gl)
        return;
    const GlFunctionTable& g = *m_gl;
    m_program = device.Own<GlObjectKind::Program>(device.BuildProgram(kVertexSource, kFragmentSource));
    if (!m_program)
        return;
    const GLuint program = m_program.Get();
    // A name the linked program doesn't use gives -1. GL ignores uniforms set at -1, but
    // attributes need the checks in DrawTriangles.
    m_viewportAt = g.GetUniformLocation(program, "viewport");
    m_colourAt = g.GetUniformLocation(program, "colour");
    m_rectAt = g.GetUniformLocation(program, "rect");
    m_shapeAt = g.GetUniformLocation(program, "shape");
    m_modeAt = g.GetUniformLocation(program, "mode");
    m_atlasAt = g.GetUniformLocation(program, "atlas");
    m_positionAt = g.GetAttribLocation(program, "inPosition");
    m_localAt = g.GetAttribLocation(program, "inLocal");
    GLuint buffer = 0;
    g.GenBuffers(1, &buffer);
    m_buffer = device.Own<GlObjectKind::Buffer>(buffer);

    GLuint atlas = 0;
    g.GenTextures(1, &atlas);
    m_atlas = device.Own<GlObjectKind::Texture>(atlas);
    g.ActiveTexture(GL_TEXTURE0);
    g.BindTexture(GL_TEXTURE_2D, atlas);
    // Null data only reserves the storage; PlaceGlyph fills it one glyph at a time.
    g.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, kAtlasSize, kAtlasSize, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    // No mipmaps: the default minifying filter would leave the texture incomplete.
    g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    g.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    g.BindTexture(GL_TEXTURE_2D, 0);
}

COverlayCanvas::~COverlayCanvas() = default;

// Starts a frame and forgets whatever states were left from the one before. The sizes must be
// stored before ResetClip, which reads them; negative ones become 0 and make PrepareDraw refuse.
void COverlayCanvas::Begin(int width, int height)
{
    m_width = std::max(width, 0);
    m_height = std::max(height, 0);
    m_states.assign(1, State{});
    ResetClip();
}

int COverlayCanvas::Save()
{
    // Taken before the push, so that giving it to RestoreToCount drops this state and those saved
    // after it.
    const int count = GetSaveCount();
    m_states.push_back(m_states.back());
    return count;
}

void COverlayCanvas::Restore()
{
    // The bottom state stays, so an unmatched Restore does nothing and back() remains valid.
    if (m_states.size() > 1)
        m_states.pop_back();
}

void COverlayCanvas::RestoreToCount(int count)
{
    // A count below 1 is treated as 1, and one above the current depth changes nothing, so the
    // stack never grows here.
    const std::size_t keep = static_cast<std::size_t>(std::max(count, 1));
    if (m_states.size() > keep)
        m_states.resize(keep);
}

void COverlayCanvas::ResetMatrix()
{
    m_states.back().matrix = CanvasMatrix{};
}

void COverlayCanvas::SetMatrix(const CanvasMatrix& matrix)
{
    m_states.back().matrix = matrix;
}

// The move goes in front of the current matrix, so it is measured in the caller's current units:
// after Scale(2, 2), Translate(10, 0) shifts by 20 pixels.
void COverlayCanvas::Translate(float dx, float dy)
{
    CanvasMatrix t;
    t.tx = dx;
    t.ty = dy;
    m_states.back().matrix = m_states.back().matrix.Then(t);
}

void COverlayCanvas::Scale(float sx, float sy)
{
    CanvasMatrix s;
    s.a = sx;
    s.d = sy;
    m_states.back().matrix = m_states.back().matrix.Then(s);
}

// The clip is kept in target pixels, so the matrix has no effect here, and later matrix changes
// don't move a clip already set.
void COverlayCanvas::ResetClip()
{
    m_states.back().clip = CanvasRect{0.0f, 0.0f, static_cast<float>(m_width), static_cast<float>(m_height)};
}

// The clip stays an upright rectangle: a rotated one is replaced by the box around its corners, so
// a square of side 10 turned by 45 degrees clips to about 14.1 by 14.1. Taking the minimum and
// maximum over all corners also covers matrices that mirror.
void COverlayCanvas::ClipRect(const CanvasRect& rect, bool replace)
{
    const CanvasMatrix& m = GetTotalMatrix();
    const CanvasPoint corners[4] = {m.Map(rect.left, rect.top), m.Map(rect.right, rect.top),
                                    m.Map(rect.right, rect.bottom), m.Map(rect.left, rect.bottom)};
    CanvasRect mapped{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
    for (const CanvasPoint& p : corners) {
        mapped.left = std::min(mapped.left, p.x);
        mapped.top = std::min(mapped.top, p.y);
        mapped.right = std::max(mapped.right, p.x);
        mapped.bottom = std::max(mapped.bottom, p.y);
    }
    const CanvasRect target{0.0f, 0.0f, static_cast<float>(m_width), static_cast<float>(m_height)};
    State& state = m_states.back();
    // Without replace the clip can only shrink; with it the clip may grow again, but not past the
    // target.
    state.clip = Intersect(replace ? target : state.clip, mapped);
}

// Must succeed before DrawTriangles. The checks come first, so a refused draw leaves GL untouched.
// The state set here is not put back afterwards, so other drawing in the same context has to set
// its own.
bool COverlayCanvas::PrepareDraw()
{
    if (!m_program || m_width <= 0 || m_height <= 0)
        return false;
    const CanvasRect& clip = m_states.back().clip;
    if (clip.IsEmpty())
        return false;
    const GlFunctionTable& g = *m_gl;
    // Uniform calls act on the program in use, so this precedes every one of them.
    g.UseProgram(m_program.Get());
    g.Disable(GL_DEPTH_TEST);
    g.DepthMask(GL_FALSE);
    g.Disable(GL_CULL_FACE);
    g.Disable(GL_STENCIL_TEST);
    g.PolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    g.Enable(GL_BLEND);
    // Colours arrive already multiplied by alpha, so the source is added unscaled.
    g.BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    g.Viewport(0, 0, m_width, m_height);
    g.Enable(GL_SCISSOR_TEST);
    // GL counts rows from the bottom.
    const int left = static_cast<int>(std::floor(clip.left));
    // Edges are rounded outwards so partly covered pixels are kept. In a target 100 high, a clip
    // from 10.2 to 30.5 becomes rows 10 to 31, and the scissor starts at 100 - 31 = 69 with height
    // 21.
    const int right = static_cast<int>(std::ceil(clip.right));
    const int top = static_cast<int>(std::floor(clip.top));
    const int bottom = static_cast<int>(std::ceil(clip.bottom));
    g.Scissor(left, m_height - bottom, right - left, bottom - top);
    const float viewport[4] = {static_cast<float>(m_width), static_cast<float>(m_height), 0.0f, 0.0f};
    g.Uniform4fv(m_viewportAt, 1, viewport);
    return true;
}

// Expects the program and state from PrepareDraw, and for glyphs the atlas bound to unit 0. An
// empty list is fine and draws nothing, which DrawText relies on when it flushes.
void COverlayCanvas::DrawTriangles(const std::vector<Vertex>& vertices, int mode, const float colour[4],
                                   const float rect[4], const float shape[4])
{
    if (vertices.empty() || m_positionAt < 0)
        return;
    const GlFunctionTable& g = *m_gl;
    g.Uniform4fv(m_colourAt, 1, colour);
    g.Uniform4fv(m_rectAt, 1, rect);
    g.Uniform4fv(m_shapeAt, 1, shape);
    g.Uniform1i(m_modeAt, mode);
    g.BindBuffer(GL_ARRAY_BUFFER, m_buffer.Get());
    // Storage is specified anew for each draw, so vertices of an earlier draw that GL has not
    // finished with are not overwritten.
    g.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(Vertex)), vertices.data(),
                 GL_STREAM_DRAW);
    g.VertexAttribPointer(static_cast<GLuint>(m_positionAt), 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
    g.EnableVertexAttribArray(static_cast<GLuint>(m_positionAt));
    if (m_localAt >= 0) {
        // The offset assumes that a Vertex is four floats, position first and local coordinates
        // after.
        g.VertexAttribPointer(static_cast<GLuint>(m_localAt), 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                              reinterpret_cast<const void*>(2 * sizeof(float)));
        g.EnableVertexAttribArray(static_cast<GLuint>(m_localAt));
    }
    // The attribute pointers have already recorded the buffer, so unbinding it before the draw is
    // allowed.
    g.BindBuffer(GL_ARRAY_BUFFER, 0);
    g.DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices.size()));
    g.DisableVertexAttribArray(static_cast<GLuint>(m_positionAt));
    if (m_localAt >= 0)
        g.DisableVertexAttribArray(static_cast<GLuint>(m_localAt));
}

void COverlayCanvas::DrawRoundRect(const CanvasRect& rect, float rx, float ry, const CanvasPaint& paint)
{
    // Written as negations so that NaN is turned away too. A width or height of 0 passes.
    if (!(rect.Width() >= 0.0f) || !(rect.Height() >= 0.0f))
        return;
    if (paint.stroke && !(paint.strokeWidth > 0.0f))
        return;
    if (!PrepareDraw())
        return;
    const CanvasMatrix& m = GetTotalMatrix();
    const float scale = MatrixScale(m);
    if (!(scale > 0.0f))
        return;
    // The shader reads a negative value as a request to fill; 0 or more is half the width of the
    // outline.
    const float halfStroke = paint.stroke ? paint.strokeWidth / 2.0f : -1.0f;
    // Room for the stroke's outer half and the anti-aliased edge, in the rectangle's units.
    const float margin = std::max(halfStroke, 0.0f) + 2.0f / scale;
    const float l = rect.left - margin, t = rect.top - margin, r = rect.right + margin, b = rect.bottom + margin;
    // Corners go to pixels, while the unmapped ones travel along as local coordinates. The shader
    // therefore measures distance in the rectangle's own units, and rotation needs no special
    // case.
    const CanvasPoint p0 = m.Map(l, t), p1 = m.Map(r, t), p2 = m.Map(r, b), p3 = m.Map(l, b);
    m_vertices = {{p0.x, p0.y, l, t}, {p1.x, p1.y, r, t}, {p2.x, p2.y, r, b},
                  {p0.x, p0.y, l, t}, {p2.x, p2.y, r, b}, {p3.x, p3.y, l, b}};
    float colour[4];
    PremultipliedColour(paint.rgba, colour);
    const float shapeRect[4] = {(rect.left + rect.right) / 2.0f, (rect.top + rect.bottom) / 2.0f,
                                rect.Width() / 2.0f, rect.Height() / 2.0f};
    // Unequal radii are handled by stretching y in the shader: with rx 8 and ry 4 it doubles y,
    // and the corner becomes a circle of radius 8.
    const float shape[4] = {std::max(rx, 0.0f), std::max(ry, 0.0f), halfStroke, 0.0f};
    DrawTriangles(m_vertices, kModeShape, colour, shapeRect, shape);
}

// Only the bookkeeping is cleared; the texels stay until new glyphs overwrite them. Vertices that
// point into the atlas must be drawn before this.
void COverlayCanvas::ResetAtlas()
{
    m_placed.clear();
    m_heldTypefaces.clear();
    m_shelfX = m_shelfY = m_shelfHeight = 0;
}

// Packs glyphs left to right in rows as high as their tallest glyph. Entries are found by the
// glyph's address, so the same glyph object is uploaded once. False means that it doesn't fit in
// what is left, or is too large even for an empty atlas.
bool COverlayCanvas::PlaceGlyph(const QzGlyph& glyph, AtlasEntry& entry)
{
    if (const auto it = m_placed.find(&glyph); it != m_placed.end()) {
        entry = it->second;
        return true;
    }
    // One pixel of space around each glyph keeps linear sampling from reading a neighbour.
    const int w = glyph.width + 1;
    const int h = glyph.rows + 1;
    if (w > kAtlasSize || h > kAtlasSize)
        return false;
    // With m_shelfX at 1000, a glyph 30 wide needs 31 and would end at 1031, so a new row begins
    // below the tallest glyph of this one.
    if (m_shelfX + w > kAtlasSize) {
        m_shelfX = 0;
        m_shelfY += m_shelfHeight;
        m_shelfHeight = 0;
    }
    if (m_shelfY + h > kAtlasSize)
        return false;
    // The entry leaves out the spacing, so texture coordinates cover the glyph's own pixels only.
    entry = AtlasEntry{m_shelfX, m_shelfY, glyph.width, glyph.rows};
    m_shelfX += w;
    m_shelfHeight = std::max(m_shelfHeight, h);
    const GlFunctionTable& g = *m_gl;
    g.ActiveTexture(GL_TEXTURE0);
    g.BindTexture(GL_TEXTURE_2D, m_atlas.Get());
    // Coverage rows are packed without padding. At GL's default alignment of 4, a glyph 5 wide
    // would be read as 8 bytes a row and come out skewed; the default is set again after the
    // upload.
    g.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g.TexSubImage2D(GL_TEXTURE_2D, 0, entry.x, entry.y, entry.width, entry.height, GL_RED, GL_UNSIGNED_BYTE,
                    glyph.coverage.data());
    g.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    m_placed.emplace(&glyph, entry);
    return true;
}

void COverlayCanvas::DrawText(const std::u32string& text, float x, float y, const CanvasPaint& paint)
{
    // PrepareDraw stands last so that GL is touched only when there is something to draw.
    if (text.empty() || !paint.typeface || !PrepareDraw())
        return;
    const CanvasMatrix& m = GetTotalMatrix();
    const float scale = MatrixScale(m);
    if (!(scale > 0.0f))
        return;
    const GlFunctionTable& g = *m_gl;
    float colour[4];
    PremultipliedColour(paint.rgba, colour);
    const float unused[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    g.Uniform1i(m_atlasAt, 0);
    // Atlas entries are keyed by glyph address, so the typefaces they came from are listed beside
    // them, once each, and ResetAtlas clears both together.
    if (std::find(m_heldTypefaces.begin(), m_heldTypefaces.end(), paint.typeface) == m_heldTypefaces.end())
        m_heldTypefaces.push_back(paint.typeface);

    // Glyphs are rasterised at the device size and put on whole pixels, so they stay sharp.
    const CanvasPoint origin = m.Map(x, y);
    const float ox = std::round(origin.x);
    const float oy = std::round(origin.y);
    // Text of size 12 under a scale of 2 is rasterised at 24, so from here on the pen and glyph
    // measures are in target pixels and don't pass through the matrix again.
    const float size = paint.textSize * scale;
    const float stroke = paint.stroke ? paint.strokeWidth * scale : 0.0f;
    const float texel = 1.0f / static_cast<float>(kAtlasSize);
    m_vertices.clear();
    float pen = 0.0f;
    for (char32_t c : text) {
        const QzGlyph& glyph = paint.typeface->GetGlyph(c, size, stroke);
        if (glyph.width > 0 && glyph.rows > 0) {
            AtlasEntry e;
            bool placed = PlaceGlyph(glyph, e);
            if (!placed) {
                // The atlas is full: draw what uses it, then start it again.
                g.ActiveTexture(GL_TEXTURE0);
                g.BindTexture(GL_TEXTURE_2D, m_atlas.Get());
                // The waiting quads refer to the present atlas contents, so they are drawn before
                // the space is given to other glyphs.
                DrawTriangles(m_vertices, kModeGlyphs, colour, unused, unused);
                m_vertices.clear();
                ResetAtlas();
                // ResetAtlas has just emptied the list, and the typeface is still in use.
                m_heldTypefaces.push_back(paint.typeface);
                placed = PlaceGlyph(glyph, e);
            }
            // Still false for a glyph larger than the whole atlas; it is left out, but the pen
            // moves on past it.
            if (placed) {
                // Only the drawn position is rounded, not the pen, so errors don't add up: an
                // advance of 7.4 puts glyphs at 0, 7, 15 and 22.
                const float l = ox + std::round(pen) + static_cast<float>(glyph.left);
                const float t = oy - static_cast<float>(glyph.top);
                const float r = l + static_cast<float>(e.width);
                const float b = t + static_cast<float>(e.height);
                const float u0 = static_cast<float>(e.x) * texel, v0 = static_cast<float>(e.y) * texel;
                const float u1 = static_cast<float>(e.x + e.width) * texel;
                const float v1 = static_cast<float>(e.y + e.height) * texel;
                m_vertices.insert(m_vertices.end(), {{l, t, u0, v0}, {r, t, u1, v0}, {r, b, u1, v1},
                                                     {l, t, u0, v0}, {r, b, u1, v1}, {l, b, u0, v1}});
            }
        }
        pen += glyph.advance;
    }
    // PlaceGlyph binds the atlas only when it uploads, so text made entirely of known glyphs
    // reaches this point without it bound.
    g.ActiveTexture(GL_TEXTURE0);
    g.BindTexture(GL_TEXTURE_2D, m_atlas.Get());
    DrawTriangles(m_vertices, kModeGlyphs, colour, unused, unused);
    g.BindTexture(GL_TEXTURE_2D, 0);
}

void COverlayCanvas::Flush()
{
    // Hands the queued commands to the driver without waiting for them to finish.
    if (m_gl && m_program)
        m_gl->Flush();
}
