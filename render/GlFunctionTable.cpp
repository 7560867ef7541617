/*
 * Builds the table of GL function pointers that callers use in place of direct GL calls.
 * CreateGlFunctionTable is the usual entry: it runs the factory set through
 * SetGlFunctionTableFactory, or LoadNativeGlFunctionTable when none is set. Both loading functions
 * need a current context and return null without one. The factory is shared by the whole process
 * and guarded by a mutex, while a finished table is handed out as const, so its holders can share
 * it without changing it.
 */
#include "GlFunctionTable.h"

#include "QzGL.h"
#include "internal/GlFunctions.h"

#include <mutex>
#include <type_traits>

// Demands identical types, not just equal sizes, because the header's pointer signatures are
// written with these aliases and the GL functions are assigned to them without casts.
static_assert(std::is_same_v<GlFunctionTable::Enum, GLenum> && std::is_same_v<GlFunctionTable::Bitfield, GLbitfield> &&
              std::is_same_v<GlFunctionTable::Uint, GLuint> && std::is_same_v<GlFunctionTable::Int, GLint> &&
              std::is_same_v<GlFunctionTable::Sizei, GLsizei> && std::is_same_v<GlFunctionTable::Float, GLfloat> &&
              std::is_same_v<GlFunctionTable::Boolean, GLboolean> && std::is_same_v<GlFunctionTable::Char, GLchar> &&
              std::is_same_v<GlFunctionTable::Ubyte, GLubyte> &&
              std::is_same_v<GlFunctionTable::Sizeiptr, GLsizeiptr> &&
              std::is_same_v<GlFunctionTable::Intptr, GLintptr>,
              "GlFunctionTable's GL types no longer match the GL headers");

namespace {

// Function-local statics here and in Factory are built on first use, so a factory can be installed
// even during static initialization.
std::mutex& FactoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Callers must hold FactoryMutex while they use the returned reference; an empty function means
// the native table.
GlFunctionTableFactory& Factory()
{
    static GlFunctionTableFactory factory;
    return factory;
}

} // namespace

std::shared_ptr<const GlFunctionTable> LoadNativeGlFunctionTable()
{
    // The version and extension queries below need a current context to ask.
    if (!qz::gl::GetCurrentContext())
        return nullptr;
    // The epoxy pointers resolve on first call; GLX entry points do not depend on the context.
    auto table = std::make_shared<GlFunctionTable>();
    GlFunctionTable& t = *table;
    // A field added to GlFunctionTable needs its own assignment in this list; otherwise it keeps
    // its null default and calling through it is undefined.
    t.ActiveTexture = glActiveTexture;
    t.AttachShader = glAttachShader;
    t.BindBuffer = glBindBuffer;
    t.BindFramebuffer = glBindFramebuffer;
    t.BindRenderbuffer = glBindRenderbuffer;
    t.BindTexture = glBindTexture;
    t.BindVertexArray = glBindVertexArray;
    t.BlendFunc = glBlendFunc;
    t.BufferData = glBufferData;
    t.BufferSubData = glBufferSubData;
    t.CheckFramebufferStatus = glCheckFramebufferStatus;
    t.Clear = glClear;
    t.ClearColor = glClearColor;
    t.ClearStencil = glClearStencil;
    t.CompileShader = glCompileShader;
    t.CreateProgram = glCreateProgram;
    t.CreateShader = glCreateShader;
    t.DeleteBuffers = glDeleteBuffers;
    t.DeleteFramebuffers = glDeleteFramebuffers;
    t.DeleteProgram = glDeleteProgram;
    t.DeleteRenderbuffers = glDeleteRenderbuffers;
    t.DeleteShader = glDeleteShader;
    t.DeleteTextures = glDeleteTextures;
    t.DeleteVertexArrays = glDeleteVertexArrays;
    t.DepthFunc = glDepthFunc;
    t.DepthMask = glDepthMask;
    t.Disable = glDisable;
    t.DisableVertexAttribArray = glDisableVertexAttribArray;
    t.DrawArrays = glDrawArrays;
    t.DrawElements = glDrawElements;
    t.Enable = glEnable;
    t.EnableVertexAttribArray = glEnableVertexAttribArray;
    t.Flush = glFlush;
    t.FramebufferRenderbuffer = glFramebufferRenderbuffer;
    t.FramebufferTexture2D = glFramebufferTexture2D;
    t.FrontFace = glFrontFace;
    t.GenBuffers = glGenBuffers;
    t.GenFramebuffers = glGenFramebuffers;
    t.GenRenderbuffers = glGenRenderbuffers;
    t.GenTextures = glGenTextures;
    t.GenVertexArrays = glGenVertexArrays;
    t.GenerateMipmap = glGenerateMipmap;
    t.GetAttribLocation = glGetAttribLocation;
    t.GetError = glGetError;
    t.GetIntegerv = glGetIntegerv;
    t.GetProgramInfoLog = glGetProgramInfoLog;
    t.GetProgramiv = glGetProgramiv;
    t.GetShaderInfoLog = glGetShaderInfoLog;
    t.GetShaderiv = glGetShaderiv;
    t.GetString = glGetString;
    t.GetTexImage = glGetTexImage;
    t.GetTexLevelParameteriv = glGetTexLevelParameteriv;
    t.GetUniformLocation = glGetUniformLocation;
    t.LinkProgram = glLinkProgram;
    t.PixelStorei = glPixelStorei;
    t.PolygonMode = glPolygonMode;
    t.ReadPixels = glReadPixels;
    t.RenderbufferStorage = glRenderbufferStorage;
    t.Scissor = glScissor;
    t.ShaderSource = glShaderSource;
    t.StencilMask = glStencilMask;
    t.TexImage2D = glTexImage2D;
    t.TexParameteri = glTexParameteri;
    // Calling an entry point the context lacks aborts in epoxy, so it is only offered when present.
    if (epoxy_gl_version() >= 42 || epoxy_has_gl_extension("GL_ARB_texture_storage"))
        t.TexStorage2D = glTexStorage2D;
    t.TexSubImage2D = glTexSubImage2D;
    t.Uniform1f = glUniform1f;
    t.Uniform1i = glUniform1i;
    t.Uniform3fv = glUniform3fv;
    t.Uniform4fv = glUniform4fv;
    t.UniformMatrix3fv = glUniformMatrix3fv;
    t.UniformMatrix4fv = glUniformMatrix4fv;
    t.UseProgram = glUseProgram;
    t.VertexAttribPointer = glVertexAttribPointer;
    t.Viewport = glViewport;
    return table;
}

// The context check comes before the factory runs, so an installed factory is not called without a
// current context. What the factory returns is passed on as it is, and a null from it does not
// fall back to the native table.
std::shared_ptr<const GlFunctionTable> CreateGlFunctionTable()
{
    if (!qz::gl::GetCurrentContext())
        return nullptr;
    // The factory is copied under the lock and called after its release. The mutex is not
    // recursive, so a factory that called back into this function or SetGlFunctionTableFactory
    // with the lock held would deadlock.
    GlFunctionTableFactory factory;
    {
        std::lock_guard<std::mutex> lock(FactoryMutex());
        factory = Factory();
    }
    return factory ? factory() : LoadNativeGlFunctionTable();
}

// Affects only tables created afterwards; existing ones keep their pointers, and a creation that
// has already copied the old factory still runs it.
void SetGlFunctionTableFactory(GlFunctionTableFactory factory)
{
    std::lock_guard<std::mutex> lock(FactoryMutex());
    Factory() = std::move(factory);
}
