// The floor for a style's first frame: a bare GLX program that reads the package, inflates
// it, takes the sections' vertex and index arrays and the images' pixels in place (their
// offsets come from the layout file qz_style_first_frame --write leaves beside the package),
// uploads them and draws them once into a 4x multisampled window. It then waits to be ended,
// so that scripts/first_frame_ratio.py can see the frame.
//
// With --orbit it draws the orbit that qz_orbit_frames took instead: one frame for each line
// of VIEWS (a view and a projection matrix, row-major for row vectors), each finished (swap,
// then glFinish) before the next, and prints "frame MILLISECONDS" per frame.
//
// usage: qz_bare_first_frame STYLE.qzm STYLE.layout WIDTH HEIGHT [PHASES]
//        qz_bare_first_frame --orbit VIEWS STYLE.qzm STYLE.layout WIDTH HEIGHT
// PHASES, when given, receives one line per phase, NAME MILLISECONDS_SINCE_START: since the
// launch that qz_first_frame_probe puts in QZ_LAUNCH_MONOTONIC_NS, else since main.
#include <epoxy/gl.h>
#include <epoxy/glx.h>

#include <libdeflate.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::chrono::steady_clock::time_point g_start;
std::FILE* g_phases = nullptr;

// Written at once: the timer may end us as soon as the frame shows.
void Phase(const char* name)
{
    if (!g_phases)
        return;
    std::fprintf(g_phases, "%s %.2f\n", name,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count());
    std::fflush(g_phases);
}

int Fail(const char* what)
{
    std::fprintf(stderr, "qz_bare_first_frame: %s\n", what);
    return 1;
}

struct Layout {
    std::size_t streamBytes = 0;
    float scale = 1.0f;
    float centreY = 0.0f;
    struct Section {
        std::size_t vertexOffset, vertexCount, indexOffset, indexCount, indexWidth;
        int texture;
    };
    struct Texture {
        std::size_t offset;
        int width, height;
    };
    std::vector<Section> sections;
    std::vector<Texture> textures;
};

bool ReadLayout(const char* path, Layout& layout)
{
    std::ifstream in(path);
    std::string word;
    while (in >> word) {
        if (word == "stream") {
            in >> layout.streamBytes;
        } else if (word == "place") {
            in >> layout.scale >> layout.centreY;
        } else if (word == "section") {
            Layout::Section s{};
            in >> s.vertexOffset >> s.vertexCount >> s.indexOffset >> s.indexCount >> s.indexWidth >> s.texture;
            layout.sections.push_back(s);
        } else if (word == "texture") {
            Layout::Texture t{};
            in >> t.offset >> t.width >> t.height;
            layout.textures.push_back(t);
        } else {
            return false;
        }
    }
    return layout.streamBytes > 0 && !layout.sections.empty();
}

// Written once front to back: huge pages, as the viewer's own unpack buffer.
unsigned char* HugeBuffer(std::size_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<unsigned char*>(p);
}

const char* const kVertexInputs = R"(#version 330 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 uv;
out vec3 n;
out vec2 t;
)";
const char* const kVertexShader = R"(
uniform vec2 aspect;
uniform vec2 place;
void main()
{
    n = normal;
    t = uv;
    vec3 p = vec3(position.x, position.y - place.y, position.z) / place.x;
    gl_Position = vec4(p.xy * aspect, -p.z, 1.0);
}
)";
// The orbit's positions stay where the package has them; its matrices place the camera.
const char* const kOrbitVertexShader = R"(
uniform mat4 view;
uniform mat4 projection;
void main()
{
    n = normal;
    t = uv;
    gl_Position = projection * view * vec4(position, 1.0);
}
)";
const char* const kFragmentShader = R"(#version 330 core
in vec3 n;
in vec2 t;
uniform sampler2D colour;
out vec4 result;
void main() { result = vec4(texture(colour, t).rgb * (0.3 + 0.7 * max(normalize(n).z, 0.0)), 1.0); }
)";

GLuint Program(const char* vertexShader)
{
    const auto compile = [](GLenum kind, const char* head, const char* body) {
        const GLuint shader = glCreateShader(kind);
        const char* const sources[] = {head, body};
        glShaderSource(shader, 2, sources, nullptr);
        glCompileShader(shader);
        return shader;
    };
    const GLuint program = glCreateProgram();
    glAttachShader(program, compile(GL_VERTEX_SHADER, kVertexInputs, vertexShader));
    glAttachShader(program, compile(GL_FRAGMENT_SHADER, kFragmentShader, ""));
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    return linked ? program : 0;
}

// 32 numbers a line: the view matrix, then the projection.
bool ReadViews(const char* path, std::vector<std::array<float, 32>>& views)
{
    std::ifstream in(path);
    std::array<float, 32> v{};
    while (in >> v[0]) {
        for (std::size_t i = 1; i < v.size(); ++i)
            if (!(in >> v[i]))
                return false;
        views.push_back(v);
    }
    return in.eof() && !views.empty();
}

// views empty: the first frame, kept on screen; else the orbit.
int Run(const char* package, const char* layoutPath, int width, int height, const char* viewsPath)
{
    Layout layout;
    if (!ReadLayout(layoutPath, layout))
        return Fail("unreadable layout file");
    std::vector<std::array<float, 32>> views;
    if (viewsPath && !ReadViews(viewsPath, views))
        return Fail("unreadable views file");

    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return Fail("no display");
    const int fbAttributes[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                                GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8,
                                GLX_DEPTH_SIZE, 24, GLX_DOUBLEBUFFER, True, GLX_SAMPLE_BUFFERS, 1, GLX_SAMPLES, 4, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), fbAttributes, &count);
    if (!configs || count == 0)
        return Fail("no 4x multisampled frame buffer configuration");
    const GLXFBConfig config = configs[0];
    XFree(configs);
    XVisualInfo* visual = glXGetVisualFromFBConfig(display, config);
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(display, RootWindow(display, visual->screen), visual->visual, AllocNone);
    attributes.event_mask = StructureNotifyMask | ExposureMask;
    const Window window = XCreateWindow(display, RootWindow(display, visual->screen), 0, 0, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, visual->depth, InputOutput, visual->visual,
                                        CWColormap | CWEventMask, &attributes);
    XStoreName(display, window, "bare first frame");
    const int contextAttributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 3,
                                     GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    const GLXContext context = glXCreateContextAttribsARB(display, config, nullptr, True, contextAttributes);
    if (!context || !glXMakeContextCurrent(display, window, window, context))
        return Fail("no OpenGL 3.3 context");
    Phase("context");
    const GLuint program = Program(viewsPath ? kOrbitVertexShader : kVertexShader);
    if (!program)
        return Fail("the shaders did not link");
    Phase("device");

    const int file = open(package, O_RDONLY);
    struct stat info {};
    if (file < 0 || fstat(file, &info) != 0)
        return Fail("cannot open the package");
    std::vector<unsigned char> packed(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < packed.size()) {
        const ssize_t n = read(file, packed.data() + got, packed.size() - got);
        if (n <= 0)
            return Fail("cannot read the package");
        got += static_cast<std::size_t>(n);
    }
    close(file);
    Phase("read");
    unsigned char* stream = HugeBuffer(layout.streamBytes);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    std::size_t unpacked = 0;
    if (!stream || libdeflate_zlib_decompress(inflater, packed.data(), packed.size(), stream, layout.streamBytes,
                                              &unpacked) != LIBDEFLATE_SUCCESS ||
        unpacked != layout.streamBytes)
        return Fail("the package did not inflate to the layout's size");
    libdeflate_free_decompressor(inflater);
    Phase("inflate");
    // The records are used where they lie: nothing to parse beyond the layout.
    for (const Layout::Section& s : layout.sections)
        if (s.vertexOffset + s.vertexCount * 32 > unpacked || s.indexOffset + s.indexCount * s.indexWidth > unpacked)
            return Fail("the layout does not fit the stream");
    Phase("parse");

    struct Drawn {
        GLuint vao, vbo, ibo;
        GLsizei indices;
        GLenum type;
        GLuint texture;
    };
    std::vector<GLuint> textures(layout.textures.size());
    glGenTextures(static_cast<GLsizei>(textures.size()), textures.data());
    for (std::size_t i = 0; i < textures.size(); ++i) {
        const Layout::Texture& t = layout.textures[i];
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        // Rows bottom first, as GL takes them.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, t.width, t.height, 0, GL_BGRA, GL_UNSIGNED_BYTE, stream + t.offset);
        glGenerateMipmap(GL_TEXTURE_2D);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    }
    std::vector<Drawn> drawn;
    for (const Layout::Section& s : layout.sections) {
        Drawn d{};
        glGenVertexArrays(1, &d.vao);
        glBindVertexArray(d.vao);
        glGenBuffers(1, &d.vbo);
        glBindBuffer(GL_ARRAY_BUFFER, d.vbo);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(s.vertexCount * 32), stream + s.vertexOffset, GL_STATIC_DRAW);
        for (GLuint a = 0; a < 3; ++a) {
            glEnableVertexAttribArray(a);
            glVertexAttribPointer(a, a == 2 ? 2 : 3, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<const void*>(a * 12));
        }
        glGenBuffers(1, &d.ibo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, d.ibo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(s.indexCount * s.indexWidth),
                     stream + s.indexOffset, GL_STATIC_DRAW);
        d.indices = static_cast<GLsizei>(s.indexCount);
        d.type = s.indexWidth == 4 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT;
        d.texture = s.texture >= 0 && static_cast<std::size_t>(s.texture) < textures.size() ? textures[s.texture] : 0;
        drawn.push_back(d);
    }
    Phase("upload");

    // Shown only now, as the viewer shows its window once the style is open; the wait for
    // the map counts with the draw.
    XMapWindow(display, window);
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify)
            break;
    }
    glViewport(0, 0, width, height);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_MULTISAMPLE);
    glEnable(GL_FRAMEBUFFER_SRGB);
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glUseProgram(program);
    const auto drawAll = [&drawn] {
        for (const Drawn& d : drawn) {
            glBindVertexArray(d.vao);
            glBindTexture(GL_TEXTURE_2D, d.texture);
            glDrawElements(GL_TRIANGLES, d.indices, d.type, nullptr);
        }
    };
    if (!views.empty()) {
        const GLint view = glGetUniformLocation(program, "view");
        const GLint projection = glGetUniformLocation(program, "projection");
        auto previous = std::chrono::steady_clock::now();
        std::vector<double> times;
        for (const std::array<float, 32>& v : views) {
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            // Row-major for row vectors reads as column-major for column vectors.
            glUniformMatrix4fv(view, 1, GL_FALSE, v.data());
            glUniformMatrix4fv(projection, 1, GL_FALSE, v.data() + 16);
            drawAll();
            glXSwapBuffers(display, window);
            glFinish();
            const auto now = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::milli>(now - previous).count());
            previous = now;
        }
        for (double ms : times)
            std::printf("frame %.3f\n", ms);
        return 0;
    }
    glUniform2f(glGetUniformLocation(program, "aspect"), static_cast<float>(height) / static_cast<float>(width), 1.0f);
    glUniform2f(glGetUniformLocation(program, "place"), layout.scale, layout.centreY);
    drawAll();
    glFinish();
    Phase("draw");
    glXSwapBuffers(display, window);
    glFinish();
    XSync(display, False);
    Phase("present");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    g_start = std::chrono::steady_clock::now();
    if (argc == 7 && std::string(argv[1]) == "--orbit") {
        const int result = Run(argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]), argv[2]);
        std::fflush(nullptr);
        return result;
    }
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "usage: %s STYLE.qzm STYLE.layout WIDTH HEIGHT [PHASES] | %s --orbit VIEWS STYLE.qzm STYLE.layout "
                     "WIDTH HEIGHT\n",
                     argv[0], argv[0]);
        return 2;
    }
    if (argc == 6)
        g_phases = std::fopen(argv[5], "w");
    // The steady clock is the monotonic one, shared with the process that launched us.
    if (const char* launch = std::getenv("QZ_LAUNCH_MONOTONIC_NS")) {
        g_start = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::strtoll(launch, nullptr, 10)));
        Phase("start");
    }
    const int result = Run(argv[1], argv[2], std::atoi(argv[3]), std::atoi(argv[4]), nullptr);
    if (result != 0)
        return result;
    // The frame stays up until the timer that started us has seen it and ends us.
    pause();
    return 0;
}
