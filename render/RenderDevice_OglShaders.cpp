// Shader programs built from the one shader pair, and the uniform values sent to them.
#include "RenderDevice_Ogl.h"

#include "CubeTextureInfo.h"
#include "GlContext.h"
#include "GlFunctionTable.h"
#include "QzFileIO.h"
#include "QzLog.h"
#include "TextConv.h"
#include "TextFormat.h"
#include "internal/GlFunctions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kLogSource = "RenderDevice_Ogl";
constexpr int kShaderErrorLogLevel = 3;
// Above the GPU lines: what the device builds, to see that nothing is built twice.
constexpr int kBuildLogLevel = 7;
// CompileProgram swaps the first occurrence of this text for the program's name and "();", so the
// program "regular" makes the shader call regular(). That is how one pair of sources yields many
// programs. The text must match the sources character for character, spaces included; a source
// without it is compiled as it stands.
constexpr const char* kMarker = "functionToCall();";

// The mutex and the reporter are function statics, built at first use, so a reporter can be set
// even while the globals of other files are still being constructed.
std::mutex& ReporterMutex()
{
    static std::mutex mutex;
    return mutex;
}

ShaderErrorReporter& Reporter()
{
    static ShaderErrorReporter reporter;
    return reporter;
}

// Copies the reporter under the lock and calls it after the lock is released. The mutex is not
// recursive, so a reporter that calls SetShaderErrorReporter from inside would otherwise block
// itself. The log gets the message only when no reporter is set.
void ReportShaderError(const std::wstring& message)
{
    ShaderErrorReporter reporter;
    {
        std::lock_guard<std::mutex> lock(ReporterMutex());
        reporter = Reporter();
    }
    if (reporter) {
        reporter(message);
        return;
    }
    if (qz::GetLogLevel() >= kShaderErrorLogLevel) {
        std::string text;
        WideToUtf8(text, message);
        qz::WriteLogRaw(text, kLogSource, __LINE__, kShaderErrorLogLevel);
    }
}

// Text mode, as the sources are text; fewer bytes than the file length may arrive.
bool ReadShaderFile(const std::wstring& path, std::string& out)
{
    std::string utf8;
    WideToUtf8(utf8, path);
    FILE* file = fopen_utf8(utf8.c_str(), "rt");
    if (!file)
        return false;
    long length = 0;
    if (std::fseek(file, 0, SEEK_END) == 0)
        length = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    if (length < 0)
        length = 0;
    // The buffer is sized from the file length and then cut to what fread delivered, so no padding
    // zeros reach the shader source. An empty file still returns true with an empty string; false
    // means that the file could not be opened.
    out.assign(static_cast<std::size_t>(length) + 2, '\0');
    const std::size_t got = std::fread(&out[0], 1, static_cast<std::size_t>(length), file);
    std::fclose(file);
    out.resize(got);
    return true;
}

std::string ProgramInfoLog(const GlFunctionTable& gl, GLuint program)
{
    GLint length = 0;
    gl.GetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    // GL counts the terminating null in this length, so 1 means an empty log.
    if (length <= 1)
        return {};
    std::string log(static_cast<std::size_t>(length), '\0');
    GLsizei written = 0;
    gl.GetProgramInfoLog(program, length, &written, &log[0]);
    // The written count leaves out the terminating null. With length 120 and written 119 the log
    // keeps 119 characters; if the driver reports 0, or a count that is not below the length,
    // length - 1 is used and also gives 119.
    log.resize(static_cast<std::size_t>(written > 0 && written < length ? written : length - 1));
    return log;
}

// NaN against anything counts as equal: only a value known to differ is sent again.
bool SameFloat(float a, float b)
{
    return !(a < b) && !(a > b);
}

template <std::size_t N>
bool SameFloats(const float* a, const float* b)
{
    for (std::size_t i = 0; i < N; ++i)
        if (!SameFloat(a[i], b[i]))
            return false;
    return true;
}

} // namespace

void SetShaderErrorReporter(ShaderErrorReporter reporter)
{
    // Takes the same lock as ReportShaderError, so a report made on another thread sees the old
    // reporter or the new one, never one half assigned. An empty reporter brings back the logging.
    std::lock_guard<std::mutex> lock(ReporterMutex());
    Reporter() = std::move(reporter);
}

// "tex%d" with 3 gives "tex3". Only the first "%d" is replaced, a pattern without one comes back
// unchanged, and null gives an empty string.
std::string FormatIndexedName(const char* pattern, int i)
{
    std::string name(pattern ? pattern : "");
    const std::size_t at = name.find("%d");
    if (at != std::string::npos)
        name.replace(at, 2, std::to_string(i));
    return name;
}

// --- ProgramEntry ------------------------------------------------------------------------

ProgramEntry::ProgramEntry(unsigned int program, std::shared_ptr<const GlFunctionTable> gl)
    : m_program(program), m_gl(std::move(gl))
{
}

// The entry owns its program and deletes it here, so the program's context must be current when an
// entry dies; ClearProgramCache sees to that. Program 0 and kFailed name nothing in GL and are
// skipped.
ProgramEntry::~ProgramEntry()
{
    if (m_gl && m_program != kFailed && m_program != 0)
        m_gl->DeleteProgram(m_program);
}

// Asks GL once per name and keeps the answer, including -1 for a name the program does not have,
// so a uniform the shader lacks costs one GL query and then only map lookups. Locations do not
// change after linking, which is what makes keeping them valid.
int ProgramEntry::GetUniformLocation(const std::string& name)
{
    if (m_program == 0 || !m_gl)
        return -1;
    auto it = m_uniformLocations.find(name);
    if (it == m_uniformLocations.end())
        it = m_uniformLocations.emplace(name, m_gl->GetUniformLocation(m_program, name.c_str())).first;
    return it->second;
}

int ProgramEntry::GetAttribLocation(const std::string& name)
{
    if (m_program == 0 || !m_gl)
        return -1;
    auto it = m_attribLocations.find(name);
    if (it == m_attribLocations.end())
        it = m_attribLocations.emplace(name, m_gl->GetAttribLocation(m_program, name.c_str())).first;
    return it->second;
}

// Sends the value only if it differs from the last one sent to this location. glUniform calls act
// on the program in use, so this entry must be the current one; otherwise the value lands in
// another program while the map here records it as sent. The other setters work the same way.
void ProgramEntry::SetInt(const std::string& name, int value)
{
    const int location = GetUniformLocation(name);
    if (location < 0)
        return;
    // try_emplace stores the value on the first call, so equality alone cannot show that GL has
    // it. The added flag tells a value just stored, which must be sent, from one sent earlier.
    auto [it, added] = m_ints.try_emplace(location, value);
    if (!added && it->second == value)
        return;
    it->second = value;
    m_gl->Uniform1i(location, value);
}

void ProgramEntry::SetFloat(const std::string& name, float value)
{
    const int location = GetUniformLocation(name);
    if (location < 0)
        return;
    auto [it, added] = m_floats.try_emplace(location, value);
    if (!added && SameFloat(it->second, value))
        return;
    it->second = value;
    m_gl->Uniform1f(location, value);
}

void ProgramEntry::SetVec3(const std::string& name, const CVect3D& value)
{
    const int location = GetUniformLocation(name);
    if (location < 0)
        return;
    auto [it, added] = m_vec3s.try_emplace(location, value);
    if (!added) {
        const CVect3D d{it->second.x - value.x, it->second.y - value.y, it->second.z - value.z};
        // Only an exact zero distance is the same value; a NaN distance is sent.
        if (Vect3Length2(d) == 0.0f)
            return;
    }
    it->second = value;
    m_gl->Uniform3fv(location, 1, &value.x);
}

void ProgramEntry::SetVec4(const std::string& name, const CVect4D& value)
{
    const int location = GetUniformLocation(name);
    if (location < 0)
        return;
    auto [it, added] = m_vec4s.try_emplace(location, value);
    // Reads x, y, z and w as four consecutive floats starting at x, as the Uniform4fv call below
    // does, so the members of CVect4D must stay adjacent and in this order.
    if (!added && SameFloats<4>(&it->second.x, &value.x))
        return;
    it->second = value;
    m_gl->Uniform4fv(location, 1, &value.x);
}

void ProgramEntry::SetMat3(const std::string& name, const std::array<float, 9>& value)
{
    const int location = GetUniformLocation(name);
    if (location < 0)
        return;
    auto [it, added] = m_mat3s.try_emplace(location, value);
    if (!added && SameFloats<9>(it->second.data(), value.data()))
        return;
    it->second = value;
    // GL_FALSE means no transposing: GL takes the floats column by column, so elements 0 to 2 are
    // the first column. SetMat4 follows the same rule with columns of four.
    m_gl->UniformMatrix3fv(location, 1, GL_FALSE, value.data());
}

void ProgramEntry::SetMat4(const std::string& name, const std::array<float, 16>& value)
{
    const int location = GetUniformLocation(name);
    if (location < 0)
        return;
    auto [it, added] = m_mat4s.try_emplace(location, value);
    if (!added && SameFloats<16>(it->second.data(), value.data()))
        return;
    it->second = value;
    m_gl->UniformMatrix4fv(location, 1, GL_FALSE, value.data());
}

// --- the device's programs ---------------------------------------------------------------

bool CRenderDevice_Ogl::SetShaderPath(const std::wstring& path)
{
    m_shaderPath = path;
    // The cached programs were built from the files of the old path. Dropping them makes the next
    // UseProgram compile again from the new one.
    ClearProgramCache();
    return true;
}

void CRenderDevice_Ogl::ClearProgramCache()
{
    if (m_programs.empty())
        return;
    // The saver must live until after m_programs.clear(), because the destructors of the entries
    // call DeleteProgram and need the context it holds.
    CurrentContextSaver saver(this);
    // Without a current context the programs cannot be deleted; they go with their context.
    if (!saver.IsActive())
        for (auto& program : m_programs)
            program.second->Abandon();
    m_programs.clear();
}

void CRenderDevice_Ogl::SetProgram(const std::string&, const std::string& program)
{
    if (m_programLocked)
        return;
    // Only the name is stored here; finding or compiling the program waits for UseProgram, so
    // switching names between draws costs no GL work.
    m_programName = program.empty() ? "regular" : program;
}

bool CRenderDevice_Ogl::LockProgram(const std::string& shader, const std::string& program)
{
    // SetProgram has to run before the flag is set, or the lock would reject its own program. If a
    // lock is already in place, the earlier name stays. Locks do not nest: one UnlockProgram ends
    // them, and the name then remains until the next SetProgram.
    SetProgram(shader, program);
    m_programLocked = true;
    return false;
}

bool CRenderDevice_Ogl::UnlockProgram()
{
    m_programLocked = false;
    return true;
}

void CRenderDevice_Ogl::GetCameraPosition(CVect3D& position)
{
    position = m_cameraPosition;
}

void CRenderDevice_Ogl::SetCameraPosition(const CVect3D& position)
{
    m_cameraPosition = position;
}

unsigned int CRenderDevice_Ogl::CompileShader(unsigned int type, const std::string& source, std::string& log)
{
    const GlFunctionTable& gl = *m_gl;
    const GLuint shader = gl.CreateShader(type);
    if (!shader)
        return 0;
    const GLchar* text = source.c_str();
    // The null length array tells GL to read the text up to its terminating null. GL copies the
    // source during this call, so the string need not outlive it.
    gl.ShaderSource(shader, 1, &text, nullptr);
    gl.CompileShader(shader);
    GLint compiled = GL_FALSE;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled)
        return shader;
    GLint length = 0;
    gl.GetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The log is filled only while it is empty. Both stages share one log, so when both fail the
    // vertex shader's message is kept and the fragment shader's is left out.
    if (length > 1 && log.empty()) {
        log.assign(static_cast<std::size_t>(length), '\0');
        GLsizei written = 0;
        gl.GetShaderInfoLog(shader, length, &written, &log[0]);
        log.resize(static_cast<std::size_t>(written > 0 && written < length ? written : length - 1));
    }
    gl.DeleteShader(shader);
    return 0;
}

unsigned int CRenderDevice_Ogl::CompileProgram(const std::string& name)
{
    if (!m_gl)
        return 0;
    // In the state kReady a path "dir/main" leads to "dir/main.v.glsl" and "dir/main.f.glsl"; in
    // other states ".es" is added, as in "dir/main.v.glsl.es".
    const std::wstring suffix = m_state == kReady ? L"" : L".es";
    std::string compileLog;
    // The driver may link a program without a stage and say nothing; the user must learn
    // which file is missing.
    std::string missingFiles;
    GLuint stages[2] = {0, 0};
    const struct {
        const wchar_t* pattern;
        GLenum type;
    } kStages[2] = {{L"%s.v.glsl", GL_VERTEX_SHADER}, {L"%s.f.glsl", GL_FRAGMENT_SHADER}};
    for (int i = 0; i < 2; ++i) {
        std::string source;
        const std::wstring path = FormatW(kStages[i].pattern, m_shaderPath) + suffix;
        if (!ReadShaderFile(path, source)) {
            // errno is saved first, since the conversion and formatting below may overwrite it.
            // The loop then goes on to the other stage, so two missing files are named in one
            // message.
            const int error = errno;
            std::string utf8;
            WideToUtf8(utf8, path);
            missingFiles += FormatA("cannot read the shader file %s: %s\n", utf8, std::strerror(error));
            continue;
        }
        const std::size_t at = source.find(kMarker);
        if (at != std::string::npos)
            source.replace(at, std::strlen(kMarker), name + "();");
        stages[i] = CompileShader(kStages[i].type, source, compileLog);
    }
    const GLuint program = LinkStages(stages, compileLog, missingFiles);
    if (program && qz::GetLogLevel() >= kBuildLogLevel)
        qz::WriteLogRaw("shader program built: " + qz::Printable(name), kLogSource, __LINE__, kBuildLogLevel);
    // A build that fails becomes kFailed, not 0. UseProgram stores that result like a good one, so
    // a broken shader is compiled once and not again at every draw.
    return program ? program : ProgramEntry::kFailed;
}

// Builds from sources in memory, with no marker replaced and no log line on success. The result
// does not enter m_programs, so ClearProgramCache will not delete it, and failure is reported as
// 0, not as kFailed.
unsigned int CRenderDevice_Ogl::BuildProgram(const std::string& vertexSource, const std::string& fragmentSource)
{
    if (!m_gl)
        return 0;
    std::string compileLog;
    // A braced list is evaluated from left to right, so the vertex shader is compiled first and
    // its message has priority in the log.
    const GLuint stages[2] = {CompileShader(GL_VERTEX_SHADER, vertexSource, compileLog),
                              CompileShader(GL_FRAGMENT_SHADER, fragmentSource, compileLog)};
    return LinkStages(stages, compileLog, std::string());
}

unsigned int CRenderDevice_Ogl::LinkStages(const unsigned int (&stages)[2], const std::string& compileLog,
                                           const std::string& missingFiles)
{
    const GlFunctionTable& gl = *m_gl;
    const GLuint program = gl.CreateProgram();
    for (GLuint stage : stages)
        if (stage)
            gl.AttachShader(program, stage);
    gl.LinkProgram(program);
    // Takes over the stages. GL only marks an attached shader for deletion and frees it together
    // with the program, so deleting here leaves the linked program intact and the callers have
    // nothing to clean up, whether linking succeeded or not.
    for (GLuint stage : stages)
        if (stage)
            gl.DeleteShader(stage);

    GLint linked = GL_FALSE;
    gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
    // A program missing a stage may link, but it cannot draw what the sources describe.
    if (linked && stages[0] && stages[1])
        return program;

    std::string log = ProgramInfoLog(gl, program);
    // Some drivers link a program with a stage missing and have nothing to say; the
    // compiler's log then tells what went wrong.
    if (log.empty())
        log = compileLog;
    log = missingFiles + log;
    // Each distinct message is reported once per device: insert says whether the text is new.
    // ClearProgramCache does not empty this set, so rebuilding the same broken shader stays
    // silent.
    if (!log.empty() && m_shownShaderErrors.insert(log).second) {
        std::wstring wide;
        Utf8ToWide(wide, log);
        ReportShaderError(L"OpenGL shader error:\n" + wide);
    }
    gl.DeleteProgram(program);
    return 0;
}

// Finds or builds the program for m_programName and makes it current. The entry belongs to
// m_programs and is valid until ClearProgramCache. The result is null without GL functions, and it
// can also be an entry that failed, so callers have to check IsUsable as well.
ProgramEntry* CRenderDevice_Ogl::UseProgram()
{
    if (m_programName.empty())
        m_programName = "regular";
    // An entry made now would keep program 0 after the device gets its context.
    if (!m_gl)
        return nullptr;
    auto it = m_programs.find(m_programName);
    if (it == m_programs.end()) {
        const unsigned int program = CompileProgram(m_programName);
        it = m_programs.emplace(m_programName, std::make_unique<ProgramEntry>(program, m_gl)).first;
    }
    ProgramEntry& entry = *it->second;
    // A failed program is not handed to GL: the draw that wanted it is skipped.
    if (entry.IsUsable())
        m_gl->UseProgram(entry.GetProgram());
    return &entry;
}

// Sends the stored values to the program that UseProgram has just made current. The stored values
// are shared by all programs, and the entry filters out what it already has, so calling this
// before each draw is cheap. Names the program lacks are ignored by the setters.
void CRenderDevice_Ogl::ApplyUniforms(ProgramEntry& entry)
{
    if (!entry.IsUsable())
        return;
    for (const auto& [name, value] : m_uniformInts)
        entry.SetInt(name, value);
    for (const auto& [name, value] : m_uniformFloats)
        entry.SetFloat(name, value);
    for (const auto& [name, value] : m_uniformVec3s)
        entry.SetVec3(name, value);
    for (const auto& [name, value] : m_uniformVec4s)
        entry.SetVec4(name, value);
    for (const auto& [name, value] : m_uniformMat3s)
        entry.SetMat3(name, value);
    for (const auto& [name, value] : m_uniformMat4s)
        entry.SetMat4(name, value);
    if (const auto shared = m_cubeSamplerUnits.find(std::string()); shared != m_cubeSamplerUnits.end())
        for (const auto& [sampler, unit] : shared->second)
            entry.SetInt(sampler, unit);
    // The units are looked up by m_programName, so the name must not change between UseProgram and
    // this call. Sampler units are sent after the plain integers and the program's own after the
    // shared ones, so for a name in several maps the last one sent holds.
    for (const auto& [sampler, unit] : m_cubeSamplerUnits[m_programName])
        entry.SetInt(sampler, unit);
}

bool CRenderDevice_Ogl::SetCubeTexture(const std::string& sampler, const std::shared_ptr<CubeTextureInfo>& texture)
{
    if (!texture || !m_gl)
        return false;
    const GLuint name = texture->GetTextureId();
    if (!name)
        return false;
    std::map<std::string, int>& units = m_cubeSamplerUnits[m_programName];
    auto it = units.find(sampler);
    if (it == units.end()) {
        // Units 0 to 3 stay with the 2D textures; samplers of "" count for every program.
        int unit = 4 + static_cast<int>(units.size());
        // The units of a program's own samplers follow those of the shared ones: with two shared
        // samplers and one of its own already placed, the next gets 4 + 1 + 2 = 7. A sampler keeps
        // the unit it got first; later calls only bind another texture there.
        if (!m_programName.empty())
            if (const auto shared = m_cubeSamplerUnits.find(std::string()); shared != m_cubeSamplerUnits.end())
                unit += static_cast<int>(shared->second.size());
        it = units.emplace(sampler, unit).first;
    }
    const GlFunctionTable& gl = *m_gl;
    // Binds the texture at once, while the sampler's unit number reaches the shader later, in
    // ApplyUniforms. The cube unit is still the active one on return, so code that binds 2D
    // textures afterwards must select its own unit first.
    gl.ActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(it->second));
    gl.Enable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
    gl.BindTexture(GL_TEXTURE_CUBE_MAP, name);
    return true;
}

// Stores the value without calling GL, so it works before there is a context. ApplyUniforms sends
// it to whichever program is drawn next, and it stays in force for later programs until it is set
// again. The other SetUniform methods do the same.
bool CRenderDevice_Ogl::SetUniformMat4(const std::string& name, const CMatrix4& value)
{
    std::array<float, 16>& stored = m_uniformMat4s[name];
    std::copy(value.m, value.m + 16, stored.begin());
    return true;
}

bool CRenderDevice_Ogl::SetUniformMat3(const std::string& name, const CMatrix3& value)
{
    std::array<float, 9>& stored = m_uniformMat3s[name];
    std::copy(value.m, value.m + 9, stored.begin());
    return true;
}

bool CRenderDevice_Ogl::SetUniformVec4(const std::string& name, const CVect4D& value)
{
    m_uniformVec4s[name] = value;
    return true;
}

bool CRenderDevice_Ogl::SetUniformVec3(const std::string& name, const CVect3D& value)
{
    m_uniformVec3s[name] = value;
    return true;
}

bool CRenderDevice_Ogl::SetUniformFloat(const std::string& name, float value)
{
    m_uniformFloats[name] = value;
    return true;
}

bool CRenderDevice_Ogl::SetUniformInt(const std::string& name, int value)
{
    m_uniformInts[name] = value;
    return true;
}
