// Lines (the segment batch, polylines thin and thick), text and the 2D overlay canvas.
#include "RenderDevice_Ogl.h"

#include "ColorTables.h"
#include "GlFunctionTable.h"
#include "OverlayCanvas.h"
#include "TextPanel.h"
#include "internal/GlFunctions.h"

#include "ColorPack.h"
#include "TextConv.h"

#include "QzLog.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Draws segments, polylines and overlay text. Single segments are queued with their colour by
// DrawLineColored and sent together by FlushLines, while DrawLines draws a polyline at once, from
// temporary buffers when thin or as a camera-facing strip through DrawThickLines. Both use the
// device's current matrices, so queued segments must be flushed before the world matrix changes.
// Text goes through a canvas that is built once, opened for a frame by the first GetOverlayCanvas
// call and closed by EndOverlay, which puts the default GL state back.
constexpr const char* kLogSource = "RenderDevice_Ogl";
// Above the GPU lines: the overlay is built once per context.
constexpr int kOverlayLogLevel = 7;
// Room for 2000 segments of two vertices; the limit of 1990 segments below uses 3980 of them.
// BufferSubData cannot grow a buffer, so m_lineBuffer must be at least as large as the biggest
// batch.
constexpr int kLineVertices = 4000;
// One segment more would still fit, but the batch is drawn once this many are queued.
constexpr int kMaxQueuedSegments = 1990;
// DrawPrimitive takes 16-bit indices up to 65,535 vertices: two per point.
constexpr int kMaxThickRunPoints = 32767;
// A run of 32767 points has 65534 vertices and so 65532 triangles; the highest index is 65533,
// which still fits 16 bits.
constexpr int kThickRunTriangles = 2 * kMaxThickRunPoints - 2;
// The field of view the thick-line widths are given for (14 degrees).
constexpr float kReferenceFieldOfView = 0.2443461f;

// Plain row-by-column product. With row vectors the left matrix acts first, so world, view and
// projection are multiplied in that order.
CMatrix4 Multiply(const CMatrix4& a, const CMatrix4& b)
{
    CMatrix4 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += a.m[i * 4 + k] * b.m[k * 4 + j];
            r.m[i * 4 + j] = sum;
        }
    return r;
}

// The wire sphere's circle: (cos, sin) of 0, -45, ..., -360 degrees.
const CVect2D* CirclePoints()
{
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid. There are nine points for eight segments because the last repeats the first and
    // closes the circle.
    static const std::vector<CVect2D> points = [] {
        std::vector<CVect2D> p(9);
        for (int k = 0; k < 9; ++k) {
            const double angle = -static_cast<double>(k) * 3.14159265358979323846 / 4.0;
            p[static_cast<std::size_t>(k)] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
        }
        return p;
    }();
    return points.data();
}

// A thick line's vertex: its point and the direction it is pushed out along.
struct ThickVertex {
    CVect3D position;
    // Unit length, or zero where the segment has no usable side. The two vertices made from one
    // point carry opposite offsets.
    CVect3D offset;
};
// The vertices are uploaded as raw memory, so padding would shift the fields that the vertex
// format describes.
static_assert(sizeof(ThickVertex) == 24, "thick-line vertices are 24 bytes");

} // namespace

// The same conversion as for the material's diffuse colour: linear first, then multiplied by
// alpha, with alpha itself unchanged.
CVect4D CRenderDevice_Ogl::LinearLineColour(const CVect4D& c) const
{
    return {SrgbToLinear(c.x) * c.w, SrgbToLinear(c.y) * c.w, SrgbToLinear(c.z) * c.w, c.w};
}

// Points are stored untransformed; FlushLines applies the world matrix that is current when the
// batch is drawn. The colour is converted here, so each segment in a batch can have its own.
void CRenderDevice_Ogl::DrawLineColored(const CVect3D& p0, const CVect3D& p1, const CVect4D& colour)
{
    // FlushLines empties the queue even when it cannot draw, so the highest segment index is 1989
    // and its vertices are 3978 and 3979.
    if (m_lineCount >= kMaxQueuedSegments)
        FlushLines();
    // A device that was never attached has no batch storage yet.
    if (m_lineVertices.size() < static_cast<std::size_t>(kLineVertices))
        m_lineVertices.assign(kLineVertices, LineVertex{});
    const CVect4D linear = LinearLineColour(colour);
    const std::size_t at = static_cast<std::size_t>(m_lineCount) * 2;
    m_lineVertices[at] = {p0, linear};
    m_lineVertices[at + 1] = {p1, linear};
    ++m_lineCount;
}

void CRenderDevice_Ogl::DrawLine(const CVect3D& p0, const CVect3D& p1)
{
    DrawLineColored(p0, p1, m_material.diffuse);
}

// h is half the length of an arm: 0.5 gives three segments of length 1 that meet at c.
void CRenderDevice_Ogl::DrawCross(const CVect3D& c, float h)
{
    DrawLine({c.x - h, c.y, c.z}, {c.x + h, c.y, c.z});
    DrawLine({c.x, c.y - h, c.z}, {c.x, c.y + h, c.z});
    DrawLine({c.x, c.y, c.z - h}, {c.x, c.y, c.z + h});
}

// Three circles around c, in the XY, YZ and XZ planes, of eight segments each. One sphere
// therefore takes 24 places in the queue.
void CRenderDevice_Ogl::DrawWireSphere(const CVect3D& c, float r)
{
    const CVect2D* t = CirclePoints();
    for (int k = 1; k <= 8; ++k)
        DrawLine({c.x + r * t[k - 1].x, c.y + r * t[k - 1].y, c.z}, {c.x + r * t[k].x, c.y + r * t[k].y, c.z});
    for (int k = 1; k <= 8; ++k)
        DrawLine({c.x, c.y + r * t[k - 1].x, c.z + r * t[k - 1].y}, {c.x, c.y + r * t[k].x, c.z + r * t[k].y});
    for (int k = 1; k <= 8; ++k)
        DrawLine({c.x + r * t[k - 1].x, c.y, c.z + r * t[k - 1].y}, {c.x + r * t[k].x, c.y, c.z + r * t[k].y});
}

void CRenderDevice_Ogl::FlushLines()
{
    if (m_lineCount == 0)
        return;
    if (!m_gl) {
        // Without GL the segments are dropped, otherwise the queue would stay full.
        m_lineCount = 0;
        return;
    }
    const GLsizei vertices = m_lineCount * 2;
    // Cleared before the program is chosen and drawn with, so a nested FlushLines would find
    // nothing to do. From here on the segments are gone, even if the program turns out to be
    // unusable.
    m_lineCount = 0;
    SetProgram("", "constant_color");
    ProgramEntry* entry = UseProgram();
    if (entry && entry->IsUsable() && m_lineBuffer) {
        SetUniformMat4("worldMat", m_worldMatrix);
        SetUniformMat4("matWorldViewProj", Multiply(Multiply(m_worldMatrix, m_viewMatrix), m_projectionMatrix));
        ApplyUniforms(*entry);
        const GlFunctionTable& gl = *m_gl;
        const int position = entry->GetAttribLocation("inPosition");
        const int colour = entry->GetAttribLocation("inColor");
        // A program without positions or colours draws no batched lines.
        if (position >= 0 && colour >= 0) {
            gl.BindBuffer(GL_ARRAY_BUFFER, m_lineBuffer.Get());
            // Each batch overwrites the buffer from its start, and only the vertices in use are
            // copied.
            gl.BufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(vertices) * sizeof(LineVertex),
                             m_lineVertices.data());
            gl.VertexAttribPointer(static_cast<GLuint>(position), 3, GL_FLOAT, GL_FALSE, sizeof(LineVertex), nullptr);
            gl.EnableVertexAttribArray(static_cast<GLuint>(position));
            gl.VertexAttribPointer(static_cast<GLuint>(colour), 4, GL_FLOAT, GL_FALSE, sizeof(LineVertex),
                                   reinterpret_cast<const void*>(sizeof(CVect3D)));
            gl.EnableVertexAttribArray(static_cast<GLuint>(colour));
            // The attribute pointers keep the buffer they were set with, so it can be unbound
            // before the draw.
            gl.BindBuffer(GL_ARRAY_BUFFER, 0);
            gl.DrawArrays(GL_LINES, 0, vertices);
            // An array left enabled would also be read by later draws that do not supply it.
            gl.DisableVertexAttribArray(static_cast<GLuint>(position));
            gl.DisableVertexAttribArray(static_cast<GLuint>(colour));
        }
    }
    // The next draw uses "regular"; the program before the batch is not restored.
    SetProgram("", "");
}

// Draws immediately, without the queue. With uvs the colour is a uniform of the "regular" program;
// without them "constant_color" reads a colour for every vertex. A width above 1 goes to
// DrawThickLines.
void CRenderDevice_Ogl::DrawLines(const CVect3D* points, const CVect2D* uvs, int count, bool loop, float width)
{
    if (!m_gl || !points || count <= 0)
        return;
    if (width > 1.0f) {
        DrawThickLines(points, count, width);
        return;
    }
    SetProgram("", uvs ? "regular" : "constant_color");
    ProgramEntry* entry = UseProgram();
    if (!entry || !entry->IsUsable()) {
        SetProgram("", "");
        return;
    }
    const CVect4D colour = LinearLineColour(m_material.diffuse);
    SetUniformMat4("worldMat", m_worldMatrix);
    SetUniformMat4("matWorldViewProj", Multiply(Multiply(m_worldMatrix, m_viewMatrix), m_projectionMatrix));
    if (uvs)
        SetUniformVec4("material.diffuse", colour);
    ApplyUniforms(*entry);

    const GlFunctionTable& gl = *m_gl;
    const int positionBuffer = CreateArrayBuffer(points, count, sizeof(CVect3D), GL_STREAM_DRAW);
    int secondBuffer = 0;
    if (uvs) {
        secondBuffer = CreateArrayBuffer(uvs, count, sizeof(CVect2D), GL_STREAM_DRAW);
    } else {
        // The colour is the same along the whole line, but it is repeated once per point because
        // the program takes it as a vertex attribute.
        const std::vector<CVect4D> colours(static_cast<std::size_t>(count), colour);
        secondBuffer = CreateArrayBuffer(colours.data(), count, sizeof(CVect4D), GL_STREAM_DRAW);
    }
    const int position = entry->GetAttribLocation("inPosition");
    const int second = entry->GetAttribLocation(uvs ? "inUV" : "inColor");
    // A missing position attribute skips only the draw; the temporary buffers are still deleted
    // and the program is still reset below.
    if (positionBuffer && position >= 0) {
        gl.BindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(positionBuffer));
        gl.VertexAttribPointer(static_cast<GLuint>(position), 3, GL_FLOAT, GL_FALSE, sizeof(CVect3D), nullptr);
        gl.EnableVertexAttribArray(static_cast<GLuint>(position));
        if (secondBuffer && second >= 0) {
            gl.BindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(secondBuffer));
            gl.VertexAttribPointer(static_cast<GLuint>(second), uvs ? 2 : 4, GL_FLOAT, GL_FALSE,
                                   uvs ? sizeof(CVect2D) : sizeof(CVect4D), nullptr);
            gl.EnableVertexAttribArray(static_cast<GLuint>(second));
        }
        gl.DrawArrays(loop ? GL_LINE_LOOP : GL_LINE_STRIP, 0, count);
        gl.BindBuffer(GL_ARRAY_BUFFER, 0);
        gl.DisableVertexAttribArray(static_cast<GLuint>(position));
        if (second >= 0)
            gl.DisableVertexAttribArray(static_cast<GLuint>(second));
    }
    DeleteVertexBuffer(positionBuffer);
    DeleteVertexBuffer(secondBuffer);
    SetProgram("", "");
}

// Each point becomes two vertices with opposite offsets, and the triangles between consecutive
// pairs form a ribbon that faces the camera. At a field of view of 14 degrees the width reaches
// the shader unchanged.
void CRenderDevice_Ogl::DrawThickLines(const CVect3D* points, int count, float width)
{
    SetProgram("", "line_width");
    // With the projection's 1 / tan(fieldOfView), this keeps the width on screen the same
    // whatever the field of view.
    SetUniformFloat("thickness", width * std::tan(fieldOfView) / std::tan(kReferenceFieldOfView));
    m_gl->Disable(GL_CULL_FACE);
    if (count < 2)
        return;

    // Built on first use and shared by every run: each run's vertices are numbered from 0, so a
    // shorter run uses just the front of the list. If creation fails, the next call tries again.
    if (!m_thickLineIndices) {
        std::vector<std::uint16_t> indices(static_cast<std::size_t>(kThickRunTriangles) * 3);
        for (int i = 0; i < kThickRunTriangles; ++i) {
            // Alternate windings, so every triangle of the strip faces the same way.
            const auto a = static_cast<std::uint16_t>(i);
            const auto b = static_cast<std::uint16_t>(i + 1);
            const auto c = static_cast<std::uint16_t>(i + 2);
            std::uint16_t* t = &indices[static_cast<std::size_t>(i) * 3];
            t[0] = a;
            // Triangle 0 is 0, 1, 2 and triangle 1 is 1, 3, 2; without the swap every second one
            // would face the other way.
            t[1] = i % 2 == 0 ? b : c;
            t[2] = i % 2 == 0 ? c : b;
        }
        m_thickLineIndices = OwnIndexBuffer(
            this, CreateIndexBuffer16(indices.data(), static_cast<int>(indices.size()), GL_STATIC_DRAW));
        if (!m_thickLineIndices)
            return;
    }

    static const VertexFormat kFormat = {{0, 3, 0}, {0, 3, 3}};
    std::vector<ThickVertex> vertices;
    // Runs that fit the 16-bit indices share their end points, so the strip has no gap.
    for (int first = 0; first < count - 1; first += kMaxThickRunPoints - 1) {
        // For 40000 points the first run takes points 0 to 32766, and the second starts again at
        // 32766 with the remaining 7234. The loop condition ensures that a run has at least two
        // points.
        const int n = std::min(kMaxThickRunPoints, count - first);
        const CVect3D* p = points + first;
        vertices.clear();
        vertices.reserve(static_cast<std::size_t>(n) * 2);
        // Kept outside the point loop because the last point starts no segment and reuses the
        // offset of the one before it.
        CVect3D offset;
        for (int i = 0; i < n; ++i) {
            if (i < n - 1) {
                // The cross product is at right angles to both the segment and the line of sight.
                // A segment from (0,0,0) along +x, seen from (0,0,5), gives (0,-5,0), which is
                // normalised to (0,-1,0).
                CVect3D d = Vect3Cross(Vect3Sub(p[i + 1], p[i]), Vect3Sub(m_cameraPosition, p[i]));
                const float length2 = d.x * d.x + d.y * d.y + d.z * d.z;
                // Guards the division; two equal points in a row also end up with a zero offset.
                if (length2 > 1e-7f) {
                    const float inv = 1.0f / std::sqrt(length2);
                    d = {d.x * inv, d.y * inv, d.z * inv};
                } else {
                    // A segment that points at the camera has no side to widen toward.
                    d = {0.0f, 0.0f, 0.0f};
                }
                offset = d;
            }
            vertices.push_back({p[i], offset});
            vertices.push_back({p[i], {-offset.x, -offset.y, -offset.z}});
        }
        const int vertexCount = n * 2;
        const int buffer = CreateVertexBuffer(vertices.data(), vertexCount, sizeof(ThickVertex), GL_STATIC_DRAW);
        if (!buffer)
            return;
        // The last argument is the index count, three for each triangle: three points make 6
        // vertices, 4 triangles and 12 indices.
        DrawPrimitive(kFormat, {buffer}, static_cast<int>(m_thickLineIndices.Get()), vertexCount, 0,
                      3 * (vertexCount - 2));
        DeleteVertexBuffer(buffer);
    }
}

// --- the 2D overlay ----------------------------------------------------------------------

bool CRenderDevice_Ogl::CreateOverlayContext(unsigned int framebuffer)
{
    // The canvas is built only once; later calls just change the framebuffer. It is stored only
    // when usable, so a failed attempt leaves m_overlay empty and can be repeated.
    if (!m_overlay) {
        if (!m_gl)
            return false;
        auto canvas = std::make_unique<COverlayCanvas>(*this);
        if (!canvas->IsUsable())
            return false;
        m_overlay = std::move(canvas);
        if (qz::GetLogLevel() >= kOverlayLogLevel)
            qz::WriteLogRaw("overlay canvas built", kLogSource, __LINE__, kOverlayLogLevel);
    }
    // Takes effect when GetOverlayCanvas next opens a frame, as that is where the framebuffer is
    // bound.
    m_overlayFramebuffer = framebuffer;
    return true;
}

// Clearing the in-frame flag makes sure a canvas built later gets its own Begin. The thick-line
// indices go too, and DrawThickLines rebuilds them when needed.
void CRenderDevice_Ogl::ReleaseOverlay()
{
    m_overlay.reset();
    m_overlayInFrame = false;
    m_thickLineIndices.Reset();
}

// Only sets the flag and the display scale; the canvas itself is opened when something first asks
// for it.
void CRenderDevice_Ogl::BeginOverlay()
{
    m_overlayActive = true;
    SetDisplayScale(GetDpiScale());
}

// Returns null when there is no canvas or the size is empty, so callers must check. The first call
// in a frame opens the canvas, and every call resets its matrix and clip, so nothing carries over
// from the previous user.
COverlayCanvas* CRenderDevice_Ogl::GetOverlayCanvas()
{
    if (!m_overlay || width <= 0 || height <= 0)
        return nullptr;
    if (!m_overlayInFrame) {
        // Must come before the framebuffer is bound: the queued segments belong to the target in
        // use until now, and beneath the overlay.
        FlushLines();
        if (m_gl) {
            m_gl->Disable(GL_MULTISAMPLE);
            m_gl->BindFramebuffer(GL_FRAMEBUFFER, m_overlayFramebuffer);
        }
        m_overlay->Begin(width, height);
        m_overlayInFrame = true;
    }
    COverlayCanvas& canvas = *m_overlay;
    canvas.ResetMatrix();
    canvas.ResetClip();
    // Set before scaling, so the rectangle is in whole-target pixels.
    canvas.ClipRect({0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)}, true);
    canvas.Scale(m_scaleX, m_scaleY);
    // Shifts the canvas to the visible part of the view. With xmin = -1 and ymax = 1 there is no
    // shift; with xmin = 0, xmax = 1 and a width of 800 it is -800 in x.
    canvas.Translate(-(xmin + 1.0f) / (xmax - xmin) * static_cast<float>(width),
                     -(1.0f - ymax) / (ymax - ymin) * static_cast<float>(height));
    return &canvas;
}

void CRenderDevice_Ogl::EndOverlay()
{
    m_overlayActive = false;
    SetDisplayScale(1.0f);
    // The canvas is flushed only if it was opened in this frame, and before the GL flush so that
    // its commands are included.
    if (m_overlayInFrame && m_overlay)
        m_overlay->Flush();
    m_overlayInFrame = false;
    if (!m_gl)
        return;
    m_gl->Flush();
    // The canvas leaves its own program, blending, scissor and depth state behind.
    SetDefaultState();
}

// Null text or family is treated as an empty string. Without a canvas nothing is drawn.
void CRenderDevice_Ogl::DrawText(const char* text, int x, int y, const char* family, int size, int colour,
                                 float outline)
{
    const std::string utf8 = text ? text : "";
    const std::string face = family ? family : "";
    COverlayCanvas* canvas = GetOverlayCanvas();
    if (!canvas)
        return;
    CanvasPaint paint;
    // The colour's alpha is not used: text is drawn opaque.
    paint.rgba = ArgbToRgba(static_cast<std::uint32_t>(colour) | 0xFF000000u, true);
    paint.typeface = GetTypeface(face, 0);
    paint.textSize = static_cast<float>(size);
    std::wstring wide;
    Utf8ToWide(wide, utf8);
    const std::u32string glyphs(wide.begin(), wide.end());
    // Measured before the stroke is set, so the outline width does not change the height added to
    // y below. With y = 100 and a height of 12 the text is drawn at 112.
    const CanvasRect bounds = MeasureText(glyphs, paint);
    // A positive outline draws the glyphs as strokes of that width; zero or less leaves the
    // paint's default.
    if (outline > 0.0f) {
        paint.stroke = true;
        paint.strokeWidth = outline;
    }
    canvas->DrawText(glyphs, static_cast<float>(x), static_cast<float>(y) + bounds.Height(), paint);
}
