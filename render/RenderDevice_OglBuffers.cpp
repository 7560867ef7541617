// Vertex and index buffers, raster state, the 2D texture flags and indexed triangle drawing.
#include "RenderDevice_Ogl.h"

#include "GenTextureInfo.h"
#include "GlContext.h"
#include "GlFunctionTable.h"
#include "IndexWidth.h"
#include "internal/GlFunctions.h"

#include <limits>

namespace {

// Bounds the valid units to 0..7 and sizes the flag array in SetTextureUnits.
constexpr int kTextureUnits = 8;
// Larger sizes would have wrapped in the 32-bit product the callers' counts were made for.
constexpr long long kMaxBufferBytes = std::numeric_limits<int>::max();

const std::string& AttributeName(int code)
{
    static const std::map<int, std::string> names = {
        {0, "inPosition"}, {3, "inNormal"}, {5, "inUV"}, {6, "inTangent"}, {7, "inBiNormal"}, {10, "inColor"},
    };
    // Unknown codes give this empty name, which AttributeLocation turns into -1. Both results are
    // static, so the returned reference stays valid.
    static const std::string none;
    const auto it = names.find(code);
    return it == names.end() ? none : it->second;
}

// -1 for attributes the program does not take or whose buffer the draw does not name.
int AttributeLocation(ProgramEntry& entry, const VertexAttribute& a, std::size_t bufferCount)
{
    const std::string& name = AttributeName(a.code);
    // With two buffers the valid indices are 0 and 1; an attribute naming buffer 2 is left out of
    // the draw.
    if (name.empty() || a.buffer < 0 || static_cast<std::size_t>(a.buffer) >= bufferCount)
        return -1;
    return entry.GetAttribLocation(name);
}

bool IsTextureUnit(int unit)
{
    return unit >= 0 && unit < kTextureUnits;
}

// Row-major a × b.
CMatrix4 Multiply(const CMatrix4& a, const CMatrix4& b)
{
    // Element (i, j) is row i of a times column j of b. With row vectors the left factor is
    // applied first, which fixes the order of the factors in DrawPrimitive.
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

} // namespace

// --- buffers -----------------------------------------------------------------------------

int CRenderDevice_Ogl::CreateBuffer(unsigned int target, const void* data, long long bytes, int usage)
{
    // Checked before any GL call: 100000000 vertices of 28 bytes would be 2800000000 bytes, above
    // 2147483647, and give 0. GL never hands out 0 as a buffer name, so 0 clearly means failure.
    if (bytes < 0 || bytes > kMaxBufferBytes)
        return 0;
    CurrentContextSaver saver(this);
    if (!saver.IsActive() || !m_gl)
        return 0;
    const GlFunctionTable& gl = *m_gl;
    GLuint name = 0;
    gl.GenBuffers(1, &name);
    gl.BindBuffer(target, name);
    // Null data reserves storage with undefined contents. A usage of 0 means GL_STATIC_DRAW.
    gl.BufferData(target, static_cast<GlFunctionTable::Sizeiptr>(bytes), data,
                  usage ? static_cast<GLenum>(usage) : GL_STATIC_DRAW);
    // An index buffer binding belongs to the bound vertex array, so it is undone here instead of
    // staying behind in that array's state.
    gl.BindBuffer(target, 0);
    return static_cast<int>(name);
}

int CRenderDevice_Ogl::CreateArrayBuffer(const void* data, int count, int stride, int usage)
{
    // Each factor is tested on its own, because two negatives make a positive product: -10 times
    // -12 is 120 and would pass CreateBuffer's range check.
    if (count < 0 || stride < 0)
        return 0;
    return CreateBuffer(GL_ARRAY_BUFFER, data, static_cast<long long>(count) * stride, usage);
}

int CRenderDevice_Ogl::CreateVertexBuffer(const void* data, int count, int stride, int usage)
{
    return CreateArrayBuffer(data, count, stride, usage);
}

int CRenderDevice_Ogl::CreateMeshVertexBuffer(const void* vertices, int count, int uvSets, int usage)
{
    if (count < 0 || uvSets < 0)
        return 0;
    // Two UV sets give 24 + 16 = 40 bytes per vertex, so 1000 vertices must supply 40000 bytes. A
    // uvSets of -1 would still give a positive stride of 16, which is why it is refused above.
    const long long stride = 24 + 8LL * uvSets;
    return CreateBuffer(GL_ARRAY_BUFFER, vertices, static_cast<long long>(count) * stride, usage);
}

int CRenderDevice_Ogl::CreateIndexBuffer32(const std::uint32_t* indices, int count, int usage)
{
    if (count < 0)
        return 0;
    // The long long factor keeps the product from overflowing: 600000000 indices become 2400000000
    // bytes, which CreateBuffer then refuses.
    return CreateBuffer(GL_ELEMENT_ARRAY_BUFFER, indices, 4LL * count, usage);
}

int CRenderDevice_Ogl::CreateIndexBuffer16(const std::uint16_t* indices, int count, int usage)
{
    if (count < 0)
        return 0;
    // DrawPrimitive picks the index width from its vertex count, not from the buffer, so the
    // choice between this and CreateIndexBuffer32 must agree with UsesWideIndices.
    return CreateBuffer(GL_ELEMENT_ARRAY_BUFFER, indices, 2LL * count, usage);
}

void CRenderDevice_Ogl::DeleteBuffer(unsigned int target, int name)
{
    // The creating methods return 0 on failure, so that result can be passed here without harm.
    if (name <= 0)
        return;
    CurrentContextSaver saver(this);
    if (!saver.IsActive() || !m_gl)
        return;
    const GLuint buffer = static_cast<GLuint>(name);
    m_gl->BindBuffer(target, 0);
    m_gl->DeleteBuffers(1, &buffer);
}

void CRenderDevice_Ogl::DeleteObject(GlObjectKind kind, unsigned int name)
{
    // Owners made by Own end up here. Without an active context or a table the GL object is not
    // deleted, so owners have to be reset before m_gl is dropped.
    CurrentContextSaver saver(this);
    if (!saver.IsActive() || !m_gl)
        return;
    const GlFunctionTable& gl = *m_gl;
    switch (kind) {
    case GlObjectKind::Buffer:
        gl.DeleteBuffers(1, &name);
        break;
    case GlObjectKind::VertexArray:
        // This unbinds whichever array is bound, not just the one being deleted; SetDefaultState
        // binds the device's own again.
        gl.BindVertexArray(0);
        gl.DeleteVertexArrays(1, &name);
        break;
    case GlObjectKind::Framebuffer:
        // From here on drawing goes to the window's framebuffer until another one is bound.
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &name);
        break;
    case GlObjectKind::Renderbuffer:
        gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
        gl.DeleteRenderbuffers(1, &name);
        break;
    case GlObjectKind::Texture:
        // Clears the 2D binding of the active unit only.
        gl.BindTexture(GL_TEXTURE_2D, 0);
        gl.DeleteTextures(1, &name);
        break;
    case GlObjectKind::Program:
        // GL keeps a program that is still in use and deletes it once it no longer is.
        gl.DeleteProgram(name);
        break;
    }
}

void CRenderDevice_Ogl::DeleteVertexBuffer(int name)
{
    DeleteBuffer(GL_ARRAY_BUFFER, name);
}

void CRenderDevice_Ogl::DeleteIndexBuffer(int name)
{
    DeleteBuffer(GL_ELEMENT_ARRAY_BUFFER, name);
}

// --- raster state ------------------------------------------------------------------------

void CRenderDevice_Ogl::SetWireframe(bool filled)
{
    // True draws filled triangles, false only their edges.
    if (m_gl)
        m_gl->PolygonMode(GL_FRONT_AND_BACK, filled ? GL_FILL : GL_LINE);
}

void CRenderDevice_Ogl::SetCulling(bool enable, bool counterClockwise)
{
    if (!m_gl)
        return;
    if (enable)
        m_gl->Enable(GL_CULL_FACE);
    else
        m_gl->Disable(GL_CULL_FACE);
    // The winding is set even with culling off, since it also decides which side counts as the
    // front for the shaders.
    m_gl->FrontFace(counterClockwise ? GL_CCW : GL_CW);
}

void CRenderDevice_Ogl::SetDepthTest(bool enable)
{
    // The test stays on; only its function changes, so the depth buffer is still written.
    if (m_gl)
        m_gl->DepthFunc(enable ? GL_LEQUAL : GL_ALWAYS);
}

void CRenderDevice_Ogl::SetDepthWrite(bool enable)
{
    // The mask also governs glClear: while it is off, Clear leaves the depth values alone.
    if (m_gl)
        m_gl->DepthMask(enable ? GL_TRUE : GL_FALSE);
}

// --- 2D textures -------------------------------------------------------------------------

void CRenderDevice_Ogl::SetTextureUnits(const std::vector<int>& units)
{
    // The wanted units are gathered first so that the others can be sent 0. The list {0, 2, 9}
    // sets flags 0 and 2, clears the other six and ignores 9; duplicates make no difference.
    bool present[kTextureUnits] = {};
    for (int unit : units)
        if (IsTextureUnit(unit))
            present[unit] = true;
    for (int unit = 0; unit < kTextureUnits; ++unit)
        SetUniformInt(FormatIndexedName("texturesExists[%d]", unit), present[unit] ? 1 : 0);
}

void CRenderDevice_Ogl::BindTexture(CGenTextureInfo* texture, int unit)
{
    if (!m_gl || !IsTextureUnit(unit))
        return;
    const GLuint name = texture ? texture->GetTextureId() : 0;
    // Only the shader's flag is cleared; whatever GL has bound to the unit stays bound.
    if (!name) {
        SetUniformInt(FormatIndexedName("texturesExists[%d]", unit), 0);
        return;
    }
    const GlFunctionTable& gl = *m_gl;
    // Binding and parameter calls act on the active unit, so this comes first. The unit stays
    // active afterwards, and SetTextureWrap relies on that.
    gl.ActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    gl.BindTexture(GL_TEXTURE_2D, name);
    // This filter needs a full set of mip levels; a texture without them is incomplete and does
    // not sample properly, hence the GenerateMipmaps call below.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    texture->GenerateMipmaps();
    // A sampler uniform takes the unit's number, not the texture's name: textures[2] is set to 2.
    SetUniformInt(FormatIndexedName("textures[%d]", unit), unit);
    SetUniformInt(FormatIndexedName("texturesExists[%d]", unit), 1);
}

void CRenderDevice_Ogl::ClearTextureUnits()
{
    // An empty list sends 0 for all eight flags.
    SetTextureUnits({});
}

void CRenderDevice_Ogl::SetTextureWrap(int mode, int)
{
    if (!m_gl)
        return;
    // The unit argument is ignored: the mode goes to the 2D texture bound to the active unit, so
    // call this right after BindTexture. Wrapping is stored in the texture object and lasts until
    // changed; unknown modes change nothing.
    GLint s = 0;
    GLint t = 0;
    switch (mode) {
    case 0: s = GL_REPEAT; t = GL_REPEAT; break;
    case 1: s = GL_MIRRORED_REPEAT; t = GL_MIRRORED_REPEAT; break;
    case 2: s = GL_MIRRORED_REPEAT; t = GL_REPEAT; break;
    case 3: s = GL_REPEAT; t = GL_MIRRORED_REPEAT; break;
    case 4:
        if (m_state != kReady)
            return;
        s = GL_CLAMP_TO_BORDER;
        t = GL_CLAMP_TO_BORDER;
        break;
    case 5: s = GL_CLAMP_TO_EDGE; t = GL_CLAMP_TO_EDGE; break;
    case 6: s = GL_CLAMP_TO_EDGE; t = GL_REPEAT; break;
    case 7: s = GL_REPEAT; t = GL_CLAMP_TO_EDGE; break;
    default: return;
    }
    m_gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, s);
    m_gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, t);
}

void CRenderDevice_Ogl::SetTextureMatrix(const CMatrix3& matrix, int unit)
{
    if (!IsTextureUnit(unit))
        return;
    // F flips v to 1 - v: rows (1, 0, 0), (0, -1, 1), (0, 0, 1).
    const float* m = matrix.m;
    // The middle row becomes the last row minus the middle one. For an identity matrix with m[5] =
    // 0.25 it is (0, -1, 0.75): v = 0.5 gives 0.25, the same as shifting to 0.75 and then
    // flipping.
    const float fm[9] = {m[0], m[1], m[2], m[6] - m[3], m[7] - m[4], m[8] - m[5], m[6], m[7], m[8]};
    // Column-major, so that the shader's matrix is F × M.
    CMatrix3 columns;
    // Transposes the storage: fm[5], row 1 and column 2, lands in columns.m[7].
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            columns.m[c * 3 + r] = fm[r * 3 + c];
    SetUniformMat3(FormatIndexedName("textureMat[%d]", unit), columns);
}

// --- drawing -----------------------------------------------------------------------------

void CRenderDevice_Ogl::DrawPrimitive(const VertexFormat& format, const std::vector<int>& buffers, int indexBuffer,
                                      int vertexCount, int firstIndex, int indexCount)
{
    if (!m_gl || indexCount <= 0 || firstIndex < 0)
        return;
    // The program must be in use before ApplyUniforms, because GL sends uniforms to the program in
    // use.
    ProgramEntry* entry = UseProgram();
    if (!entry || !entry->IsUsable())
        return;

    static const std::string kWorld = "worldMat";
    static const std::string kWorldViewProj = "matWorldViewProj";
    static const std::string kCamera = "cameraPosition";
    // These calls only record the wanted values; ApplyUniforms sends those the program does not
    // have yet.
    SetUniformMat4(kWorld, m_worldMatrix);
    SetUniformMat4(kWorldViewProj, Multiply(Multiply(m_worldMatrix, m_viewMatrix), m_projectionMatrix));
    SetUniformVec3(kCamera, m_cameraPosition);
    ApplyUniforms(*entry);

    const GlFunctionTable& gl = *m_gl;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const VertexAttribute& a = format[i];
        const int location = AttributeLocation(*entry, a, buffers.size());
        if (location < 0)
            continue;
        // Stride and offset count every attribute of the buffer, bound or not.
        int stride = 0;
        // For three attributes of 3, 3 and 2 floats in one buffer the stride is 12 + 12 + 8 = 32
        // and the offsets are 0, 12 and 24. Skipping one the program does not take would shift
        // those after it.
        int offset = 0;
        for (std::size_t j = 0; j < format.size(); ++j)
            if (format[j].buffer == a.buffer) {
                stride += 4 * format[j].components;
                if (j < i)
                    offset += 4 * format[j].components;
            }
        // VertexAttribPointer remembers the array buffer bound at the time of the call, so each
        // attribute binds its own first, and unbinding after the loop does no harm.
        gl.BindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffers[static_cast<std::size_t>(a.buffer)]));
        gl.VertexAttribPointer(static_cast<GLuint>(location), a.components, GL_FLOAT, GL_FALSE, stride,
                               reinterpret_cast<const void*>(static_cast<std::uintptr_t>(offset)));
        gl.EnableVertexAttribArray(static_cast<GLuint>(location));
    }
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    // Unlike the array buffer, the index buffer has to stay bound until DrawElements has been
    // called.
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(indexBuffer));
    // firstIndex counts indices while GL wants a byte offset: 300 becomes 600 with 16-bit indices
    // and 1200 with 32-bit ones.
    if (!UsesWideIndices(vertexCount))
        gl.DrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_SHORT,
                        reinterpret_cast<const void*>(static_cast<std::uintptr_t>(firstIndex) * 2));
    else
        gl.DrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_INT,
                        reinterpret_cast<const void*>(static_cast<std::uintptr_t>(firstIndex) * 4));
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    for (const VertexAttribute& a : format) {
        // The same inputs give the same locations as in the first loop, so exactly the arrays
        // enabled there are disabled. One left enabled would still be read by a later draw with
        // another format.
        const int location = AttributeLocation(*entry, a, buffers.size());
        if (location >= 0)
            gl.DisableVertexAttribArray(static_cast<GLuint>(location));
    }
}
