// The first frame of a style, from process start: open the package, draw it into the
// device's offscreen target, read it back and write it as a PNG, then leave. Timed from
// outside by scripts/first_frame_ratio.py beside a peer viewer; with --write it writes the
// style (1M triangles unless told), the same triangles and images as a glTF binary, and the
// layout of the package's arrays for qz_bare_first_frame.
//
// usage: qz_style_first_frame --write FOLDER [TRIANGLES]
//        qz_style_first_frame STYLE.qzm OUT.png WIDTH HEIGHT
#include "StyleFixture.h"

#include "QZMExport.h"

#include "GenTextureManager.h"
#include "GeomMash.h"
#include "MImage.h"
#include "MRootNode.h"
#include "MUniverse.h"
#include "RenderState.h"

#include "ColorTables.h"
#include "GlContext.h"
#include "RenderDevice_Ogl.h"

#include "AppFolders.h"

#include "QzUnicode.h"
#include "QzWin.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

CMatrix4 Identity()
{
    CMatrix4 m;
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// Time since main of each stage, on stdout, to say where a first frame's time goes.
void Stage(const char* name)
{
    static const auto start = std::chrono::steady_clock::now();
    std::printf("%-22s %8.1f ms\n", name,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

int Write(const std::string& folder, int triangles)
{
    std::filesystem::create_directories(folder);
    const auto sections = style::MakeSections(triangles);
    if (!style::WriteQzm(folder + "/style.qzm", sections, folder + "/style.layout") ||
        !style::WriteGlb(folder + "/style.glb", sections)) {
        std::fprintf(stderr, "could not write the style into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}

int FirstFrame(const std::string& path, const std::string& out, int width, int height)
{
    Stage("main");
    const wchar_t* const className = L"StyleFirstFrame";
    WNDCLASSEXW wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = className;
    RegisterClassExW(&wc);
    InitColorTables();
    SetResourcesFolder(utf2Wide(QZ_RESOURCES_DIR "/"));
    InitImageLibrary();
    if (!GetSharedGLContext()) {
        std::fprintf(stderr, "no OpenGL context (is DISPLAY set?)\n");
        return 1;
    }
    HWND window = CreateWindowExW(0, className, L"first frame", WS_OVERLAPPED, 0, 0, width, height, nullptr,
                                  nullptr, nullptr, nullptr);
    auto owned = std::make_unique<CRenderDevice_Ogl>();
    CRenderDevice_Ogl* device = owned.get();
    if (!window || !device->Attach(window, GetSharedGLContext()) || !device->SetSize(width, height, window) ||
        !device->CreateOffscreenTarget(true, width, height)) {
        std::fprintf(stderr, "no offscreen target\n");
        return 1;
    }
    // Freed by the process's end: tearing down is no part of the first frame.
    auto* universe = new CMUniverse();
    universe->AdoptDevice(std::move(owned));
    universe->LoadBasicShader();
    Stage("context and shader");
    auto* root = new CMRootNode(universe);
    auto* group = new CMNode();
    root->AddChild(group);
    auto* reader = new CQZMExport();
    reader->unpackFolder = utf2Wide(std::filesystem::path(path).parent_path().string() + "/unpack/");
    // As after the environment was opened: mesh records carry their extra byte.
    if (!reader->LoadFile(utf2Wide(path).c_str(), group, MakeReadContext(universe, kSceneVersionAfterOpen))) {
        std::fprintf(stderr, "the style did not open\n");
        return 1;
    }
    Stage("package opened");
    universe->GetTextureManager()->FinalizeTextures();
    Stage("images decoded");

    device->BeginFrame();
    device->SetViewMatrix(Identity());
    // Back from the garment's place into the unit square.
    CMatrix4 world = Identity();
    world.m[0] = world.m[5] = world.m[10] = 1.0f / style::kStyleScale;
    world.m[13] = -style::kStyleCentreY / style::kStyleScale;
    device->SetWorldMatrix(world);
    device->SetProjectionMatrix(Identity());
    device->RestoreAmbient(true);
    device->Clear(false, 0x303030);
    device->SetCameraPosition({0.0f, 0.0f, 5.0f});
    CRenderState state;
    state.device = device;
    state.universe = universe;
    const float planes[6][4] = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}};
    // The unit cube's planes, taken back through the world matrix to the style's own place.
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 3; ++j)
            state.planes[i][j] = planes[i][j] * world.m[0];
        state.planes[i][3] = planes[i][1] * world.m[13] + planes[i][3];
    }
    for (const auto& mesh : reader->meshes)
        mesh->Draw(state);
    const cv::Mat frame = device->ReadPixels();
    device->EndFrame();
    Stage("frame read back");
    if (frame.empty()) {
        std::fprintf(stderr, "no frame read back\n");
        return 1;
    }
    // Read back bottom row first.
    const qzm::Bytes png = style::PngImage(width, height, [&](int x, int y) {
        const cv::Vec4b p = frame.at<cv::Vec4b>(height - 1 - y, x);
        return qzm::Bgra{p[0], p[1], p[2], 255};
    });
    if (!style::WriteBytes(out, png)) {
        std::fprintf(stderr, "could not write %s\n", out.c_str());
        return 1;
    }
    Stage("frame written");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--write")
        return Write(argv[2], argc == 4 ? std::atoi(argv[3]) : style::kTriangles);
    if (argc == 5) {
        const int result = FirstFrame(argv[1], argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        std::fflush(nullptr);
        std::_Exit(result);
    }
    std::fprintf(stderr, "usage: %s --write FOLDER [TRIANGLES] | %s STYLE.qzm OUT.png WIDTH HEIGHT\n", argv[0], argv[0]);
    return 2;
}
