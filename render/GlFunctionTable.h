// The GL entry points the render device and its textures call, one pointer per function,
// taken for the context current when the table is made. No GL header is included here: the
// GL types are spelled out, and GlFunctionTable.cpp fails to compile if they stop matching.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

struct GlFunctionTable {
    using Enum = unsigned int;
    using Bitfield = unsigned int;
    using Uint = unsigned int;
    using Int = int;
    using Sizei = int;
    using Float = float;
    using Boolean = unsigned char;
    using Char = char;
    using Ubyte = unsigned char;
    using Sizeiptr = std::ptrdiff_t;
    using Intptr = std::ptrdiff_t;

    void (*ActiveTexture)(Enum texture) = nullptr;
    void (*AttachShader)(Uint program, Uint shader) = nullptr;
    void (*BindBuffer)(Enum target, Uint buffer) = nullptr;
    void (*BindFramebuffer)(Enum target, Uint framebuffer) = nullptr;
    void (*BindRenderbuffer)(Enum target, Uint renderbuffer) = nullptr;
    void (*BindTexture)(Enum target, Uint texture) = nullptr;
    void (*BindVertexArray)(Uint array) = nullptr;
    void (*BlendFunc)(Enum sfactor, Enum dfactor) = nullptr;
    void (*BufferData)(Enum target, Sizeiptr size, const void* data, Enum usage) = nullptr;
    void (*BufferSubData)(Enum target, Intptr offset, Sizeiptr size, const void* data) = nullptr;
    Enum (*CheckFramebufferStatus)(Enum target) = nullptr;
    void (*Clear)(Bitfield mask) = nullptr;
    void (*ClearColor)(Float red, Float green, Float blue, Float alpha) = nullptr;
    void (*ClearStencil)(Int s) = nullptr;
    void (*CompileShader)(Uint shader) = nullptr;
    Uint (*CreateProgram)() = nullptr;
    Uint (*CreateShader)(Enum type) = nullptr;
    void (*DeleteBuffers)(Sizei n, const Uint* buffers) = nullptr;
    void (*DeleteFramebuffers)(Sizei n, const Uint* framebuffers) = nullptr;
    void (*DeleteProgram)(Uint program) = nullptr;
    void (*DeleteRenderbuffers)(Sizei n, const Uint* renderbuffers) = nullptr;
    void (*DeleteShader)(Uint shader) = nullptr;
    void (*DeleteTextures)(Sizei n, const Uint* textures) = nullptr;
    void (*DeleteVertexArrays)(Sizei n, const Uint* arrays) = nullptr;
    void (*DepthFunc)(Enum func) = nullptr;
    void (*DepthMask)(Boolean flag) = nullptr;
    void (*Disable)(Enum cap) = nullptr;
    void (*DisableVertexAttribArray)(Uint index) = nullptr;
    void (*DrawArrays)(Enum mode, Int first, Sizei count) = nullptr;
    void (*DrawElements)(Enum mode, Sizei count, Enum type, const void* indices) = nullptr;
    void (*Enable)(Enum cap) = nullptr;
    void (*EnableVertexAttribArray)(Uint index) = nullptr;
    void (*Flush)() = nullptr;
    void (*FramebufferRenderbuffer)(Enum target, Enum attachment, Enum renderbuffertarget, Uint renderbuffer) = nullptr;
    void (*FramebufferTexture2D)(Enum target, Enum attachment, Enum textarget, Uint texture, Int level) = nullptr;
    void (*FrontFace)(Enum mode) = nullptr;
    void (*GenBuffers)(Sizei n, Uint* buffers) = nullptr;
    void (*GenFramebuffers)(Sizei n, Uint* framebuffers) = nullptr;
    void (*GenRenderbuffers)(Sizei n, Uint* renderbuffers) = nullptr;
    void (*GenTextures)(Sizei n, Uint* textures) = nullptr;
    void (*GenVertexArrays)(Sizei n, Uint* arrays) = nullptr;
    void (*GenerateMipmap)(Enum target) = nullptr;
    Int (*GetAttribLocation)(Uint program, const Char* name) = nullptr;
    Enum (*GetError)() = nullptr;
    void (*GetIntegerv)(Enum pname, Int* data) = nullptr;
    void (*GetProgramInfoLog)(Uint program, Sizei bufSize, Sizei* length, Char* infoLog) = nullptr;
    void (*GetProgramiv)(Uint program, Enum pname, Int* params) = nullptr;
    void (*GetShaderInfoLog)(Uint shader, Sizei bufSize, Sizei* length, Char* infoLog) = nullptr;
    void (*GetShaderiv)(Uint shader, Enum pname, Int* params) = nullptr;
    const Ubyte* (*GetString)(Enum name) = nullptr;
    void (*GetTexImage)(Enum target, Int level, Enum format, Enum type, void* pixels) = nullptr;
    void (*GetTexLevelParameteriv)(Enum target, Int level, Enum pname, Int* params) = nullptr;
    Int (*GetUniformLocation)(Uint program, const Char* name) = nullptr;
    void (*LinkProgram)(Uint program) = nullptr;
    void (*PixelStorei)(Enum pname, Int param) = nullptr;
    void (*PolygonMode)(Enum face, Enum mode) = nullptr;
    void (*ReadPixels)(Int x, Int y, Sizei width, Sizei height, Enum format, Enum type, void* pixels) = nullptr;
    void (*RenderbufferStorage)(Enum target, Enum internalformat, Sizei width, Sizei height) = nullptr;
    void (*Scissor)(Int x, Int y, Sizei width, Sizei height) = nullptr;
    void (*ShaderSource)(Uint shader, Sizei count, const Char* const* string, const Int* length) = nullptr;
    void (*StencilMask)(Uint mask) = nullptr;
    void (*TexImage2D)(Enum target, Int level, Int internalformat, Sizei width, Sizei height, Int border,
                       Enum format, Enum type, const void* pixels) = nullptr;
    void (*TexParameteri)(Enum target, Enum pname, Int param) = nullptr;
    // Null when the context offers no immutable texture storage (before GL 4.2 without
    // GL_ARB_texture_storage): the texture upload then takes the glTexImage2D path.
    void (*TexStorage2D)(Enum target, Sizei levels, Enum internalformat, Sizei width, Sizei height) = nullptr;
    void (*TexSubImage2D)(Enum target, Int level, Int xoffset, Int yoffset, Sizei width, Sizei height,
                          Enum format, Enum type, const void* pixels) = nullptr;
    void (*Uniform1f)(Int location, Float v0) = nullptr;
    void (*Uniform1i)(Int location, Int v0) = nullptr;
    void (*Uniform3fv)(Int location, Sizei count, const Float* value) = nullptr;
    void (*Uniform4fv)(Int location, Sizei count, const Float* value) = nullptr;
    void (*UniformMatrix3fv)(Int location, Sizei count, Boolean transpose, const Float* value) = nullptr;
    void (*UniformMatrix4fv)(Int location, Sizei count, Boolean transpose, const Float* value) = nullptr;
    void (*UseProgram)(Uint program) = nullptr;
    void (*VertexAttribPointer)(Uint index, Int size, Enum type, Boolean normalized, Sizei stride,
                                const void* pointer) = nullptr;
    void (*Viewport)(Int x, Int y, Sizei width, Sizei height) = nullptr;

    bool HasTexStorage2D() const { return TexStorage2D != nullptr; }
};

// The table for the current context: from the factory when one is installed, else
// LoadNativeGlFunctionTable(). Null when no context is current.
std::shared_ptr<const GlFunctionTable> CreateGlFunctionTable();
// The driver's entry points for the current context; null when no context is current.
std::shared_ptr<const GlFunctionTable> LoadNativeGlFunctionTable();

// Tests install a factory to record or alter GL calls (it may start from
// LoadNativeGlFunctionTable()); an empty function restores the driver's table.
using GlFunctionTableFactory = std::function<std::shared_ptr<const GlFunctionTable>()>;
void SetGlFunctionTableFactory(GlFunctionTableFactory factory);
