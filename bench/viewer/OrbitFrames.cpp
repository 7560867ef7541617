// The steady frame time of an orbit about a style: the viewer's own start-up, main window,
// environment, package reader and camera controller, with the controller turning the camera
// about the style every frame as a drag does. Each frame is finished (swap, then glFinish)
// before the next one starts, so that the rasterizer is timed with it. The view and the
// projection of every frame are written to VIEWS, one frame a line, for
// qz_bare_first_frame --orbit to draw the same orbit; scripts/orbit_ratio.py runs both.
//
// With --bare-shading the surfaces are shaded as the bare program shades them (its texture
// times its one fixed light, written beside VIEWS with our vertex shader), to tell the cost
// of our shading from the rest of the frame.
//
// usage: qz_orbit_frames [--bare-shading] STYLE.qzm FRAMES VIEWS
// Prints "size WIDTH HEIGHT" (the 3D view's), then "frame MILLISECONDS" per frame.
#include "QZMViewerDlg.h"
#include "QZView_SceneManager.h"
#include "StartUp.h"

#include "ManagerBase.h"
#include "MUniverse.h"
#include "MWindow.h"

#include "GlContext.h"
#include "RenderDevice.h"

#include "AppFolders.h"

#include "QzDesktop.h"
#include "QzUnicode.h"
#include "QzWin.h"

#include <epoxy/gl.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using View = std::array<float, 32>;

// Takes each frame's view and projection while the frame is drawn: the managers draw after
// the scene, with its matrices still set.
class ViewRecorder : public CManagerBase {
public:
    explicit ViewRecorder(CMUniverse* universe) : CManagerBase(universe), m_universe(universe) {}

    void Draw(CMWindow*) override
    {
        CRenderDevice* device = m_universe->GetDevice();
        const CMatrix4* view = device ? device->GetViewMatrix() : nullptr;
        const CMatrix4* projection = device ? device->GetProjectionMatrix() : nullptr;
        if (!view || !projection)
            return;
        View v{};
        std::copy(view->m, view->m + 16, v.begin());
        std::copy(projection->m, projection->m + 16, v.begin() + 16);
        views.push_back(v);
    }

    std::vector<View> views;

private:
    CMUniverse* m_universe;
};

// The entry functions our fragment shader has, each as the bare program shades.
const char* const kBareFragmentShader = R"(#version 140
uniform sampler2D textures[8];
in vec3 vWorldNormal;
in vec2 vUV;
in vec4 vColor;
out vec4 fragColor;
void regular() { fragColor = vec4(texture(textures[0], vUV).rgb * (0.3 + 0.7 * max(normalize(vWorldNormal).z, 0.0)), 1.0); }
void regular_hdri() { regular(); }
void color_channel() { regular(); }
void constant_color() { fragColor = vColor; }
void line_width() { fragColor = vColor; }
void main()
{
    functionToCall();
}
)";

// The shader base path of the bare shading beside outputPath; empty on failure.
std::wstring WriteBareShading(const std::string& outputPath)
{
    const std::string base = outputPath + ".shading";
    std::ifstream vertex(wide2utf(ResourcesFolder()) + "Shaders/basic.v.glsl");
    std::ofstream vertexCopy(base + ".v.glsl");
    std::ofstream fragment(base + ".f.glsl");
    vertexCopy << vertex.rdbuf();
    fragment << kBareFragmentShader;
    vertexCopy.close();
    fragment.close();
    return vertex && vertexCopy && fragment ? utf2Wide(base) : std::wstring();
}

void PumpMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

bool WriteViews(const char* path, const std::vector<View>& views)
{
    std::FILE* out = std::fopen(path, "w");
    if (!out)
        return false;
    for (const View& v : views) {
        for (std::size_t i = 0; i < v.size(); ++i)
            std::fprintf(out, i ? " %.9g" : "%.9g", v[i]);
        std::fputc('\n', out);
    }
    return std::fclose(out) == 0;
}

int Run(const std::string& path, int frames, const char* viewsPath, bool bareShading)
{
    if (!GetSharedGLContext()) {
        std::fprintf(stderr, "qz_orbit_frames: no OpenGL context\n");
        return 1;
    }
    // Freed by the process's end, as the entry point's are: tearing down is no part of a frame.
    auto* window = new CQZMViewerDlg();
    auto* sceneManager = new CQZView_SceneManager(&window->universe);
    window->sceneManager = sceneManager;
    CurrentUniverse = &window->universe;
    std::wstring wide = utf2Wide(path);
    if (!window->CreateAndOpen(wide.data())) {
        std::fprintf(stderr, "qz_orbit_frames: the style did not open\n");
        return 1;
    }
    CMUniverse& universe = window->universe;
    CRenderDevice* device = universe.GetDevice();
    if (!device || !universe.GetWindow()) {
        std::fprintf(stderr, "qz_orbit_frames: no 3D view\n");
        return 1;
    }
    if (bareShading) {
        const std::wstring base = WriteBareShading(viewsPath);
        if (base.empty()) {
            std::fprintf(stderr, "qz_orbit_frames: cannot write the bare shading beside %s\n", viewsPath);
            return 1;
        }
        device->SetShaderPath(base);
    }
    auto* recorder = new ViewRecorder(&universe);
    // The controller's own turn step, the one a drag gives at a steady cursor offset.
    sceneManager->autoRotate = true;

    PumpMessages();
    int viewport[4];
    device->GetViewport(viewport);
    std::printf("size %d %d\n", viewport[2] - viewport[0], viewport[3] - viewport[1]);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(frames));
    auto previous = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        PumpMessages();
        universe.Go1();
        glFinish();
        const auto now = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(now - previous).count());
        previous = now;
    }
    if (recorder->views.size() != static_cast<std::size_t>(frames)) {
        std::fprintf(stderr, "qz_orbit_frames: %zu of %d frames were drawn\n", recorder->views.size(), frames);
        return 1;
    }
    if (!WriteViews(viewsPath, recorder->views)) {
        std::fprintf(stderr, "qz_orbit_frames: cannot write %s\n", viewsPath);
        return 1;
    }
    for (double ms : times)
        std::printf("frame %.3f\n", ms);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool bareShading = argc == 5 && std::string(argv[1]) == "--bare-shading";
    char** args = argv + (bareShading ? 1 : 0);
    const int frames = argc - (bareShading ? 1 : 0) == 4 ? std::atoi(args[2]) : 0;
    if (frames <= 0) {
        std::fprintf(stderr, "usage: %s [--bare-shading] STYLE.qzm FRAMES VIEWS\n", argv[0]);
        return 2;
    }
    std::optional<StartUpSequence> startUp;
    try {
        startUp.emplace(ViewerStartUpSteps());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qz_orbit_frames: start-up failed: %s\n", error.what());
        return 1;
    }
    if (!qz::IsWindowingAvailable() || qz::GetWindowingBackend() != qz::WindowingBackend::X11) {
        std::fprintf(stderr, "qz_orbit_frames: cannot open the X display (is DISPLAY set?)\n");
        return 1;
    }
    const int result = Run(args[1], frames, args[3], bareShading);
    std::fflush(nullptr);
    std::_Exit(result);
}
