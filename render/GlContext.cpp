/*
 * Picks a pixel format for a device context, makes an OpenGL context on it, and switches contexts
 * around single operations. CreateGLContext calls ChooseAndSet, where SelectPixelFormat gathers
 * candidates and RankPixelFormats orders them. GetSharedGLContext runs the same path on a hidden
 * window and keeps the result in TheStartUp, which CreateGLContext reads for the context to share
 * with. A context made before that state is filled shares with nothing, so GetSharedGLContext has
 * to succeed first. CurrentContextSaver takes no part in creation and works on a device's existing
 * context.
 */
#include "GlContext.h"

#include "RenderDevice.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr int kMaxFormats = 64;
constexpr int kDummySize = 8;
const wchar_t* const kDummyClass = L"\"DummyClassQZ45345\"";
const wchar_t* const kDummyTitle = L"\"DummyWindow\"";
constexpr DWORD kClientEdge = 0x00000200;
// Highest version first: CreateGLContext stops at the first one the driver accepts.
const int kVersions[][2] = {{4, 3}, {3, 3}, {3, 1}};

struct StartUpContext {
    HWND window = nullptr;
    HDC dc = nullptr;
    HGLRC context = nullptr;
};

StartUpContext& TheStartUp()
{
    static StartUpContext state;
    return state;
}

// Samples outweigh depth, and rank, the position in the driver's list, only breaks ties; std::sort
// is not stable, so without rank equal configs could come out in any order.
bool operator<(const PixelFormatCandidate& a, const PixelFormatCandidate& b)
{
    if (a.samples != b.samples)
        return a.samples < b.samples;
    if (a.depthBits != b.depthBits)
        return a.depthBits < b.depthBits;
    return a.rank < b.rank;
}

// Sets the best of the configs matching request on dc; false when none matched or it could not be set.
bool ChooseAndSet(HDC dc, const qz::gl::ConfigRequest& request, int wantedSamples, int wantedDepth)
{
    int formats[kMaxFormats];
    int count = qz::gl::ChooseConfigs(dc, request, formats, kMaxFormats);
    if (count <= 0)
        return false;
    int format = SelectPixelFormat(formats, count, dc, wantedSamples, wantedDepth);
    // SelectPixelFormat returns 0 when no config could be described, and then dc is left as it
    // was.
    return format > 0 && qz::gl::SetWindowConfig(dc, format);
}

} // namespace

int RankPixelFormats(std::vector<PixelFormatCandidate> candidates, int wantedSamples, int wantedDepthBits)
{
    if (candidates.empty())
        return -1;
    // Indices are sorted instead of the candidates, because the result has to be a position in the
    // caller's order.
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return candidates[a] < candidates[b]; });
    // Rank 0 sorts no later than any real candidate of equal samples and depth, so the search
    // lands on the first of them.
    PixelFormatCandidate desired{0, wantedSamples, wantedDepthBits, 0};
    // The comparison runs samples first, so depth only decides among equal sample counts. Wanting
    // 4 samples and 24 bits from (0,24), (4,16), (8,0) passes over the first two and takes (8,0).
    auto at = std::lower_bound(order.begin(), order.end(), desired,
                               [&](std::size_t index, const PixelFormatCandidate& d) { return candidates[index] < d; });
    return static_cast<int>(at == order.end() ? order.back() : *at);
}

int SelectPixelFormat(const int* formats, int count, HDC dc, int wantedSamples, int wantedDepthBits)
{
    std::vector<PixelFormatCandidate> candidates;
    for (int i = 0; i < count; ++i) {
        qz::gl::ConfigInfo info;
        // A config that cannot be described is skipped, so positions in candidates and formats may
        // differ; rank keeps the original position i.
        if (qz::gl::DescribeConfig(dc, formats[i], info))
            candidates.push_back(PixelFormatCandidate{formats[i], info.samples, info.depthBits, i});
    }
    int chosen = RankPixelFormats(candidates, wantedSamples, wantedDepthBits);
    return chosen < 0 ? 0 : candidates[static_cast<std::size_t>(chosen)].format;
}

HWND CreateDummyGLWindow()
{
    WNDCLASSEXW wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpszClassName = kDummyClass;
    RegisterClassExW(&wc); // a second registration fails harmlessly
    RECT rect{0, 0, kDummySize, kDummySize};
    // Grows the 8 by 8 client area to the outer window size; left and top may turn negative, hence
    // the subtractions below.
    AdjustWindowRect(&rect, WS_SYSMENU, FALSE);
    HWND window = CreateWindowExW(kClientEdge, kDummyClass, kDummyTitle, WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_SYSMENU,
                                  0, 0, rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, nullptr,
                                  nullptr);
    if (window)
        ShowWindow(window, SW_HIDE);
    return window;
}

HGLRC GetSharedGLContext()
{
    StartUpContext& state = TheStartUp();
    if (state.context)
        return state.context;
    HWND window = CreateDummyGLWindow();
    if (!window)
        return nullptr;
    HDC dc = GetDC(window);
    // TheStartUp is still empty here, so this context is created without a share partner.
    HGLRC context = CreateGLContext(dc, 0, false, false);
    if (!context) {
        ReleaseDC(window, dc);
        DestroyWindow(window);
        return nullptr;
    }
    // Stored only after success, so a failed attempt leaves the state empty and the next call
    // tries again.
    state = StartUpContext{window, dc, context};
    // CreateGLContext has put the earlier context back, so the new one is made current explicitly;
    // a later call that finds it stored does not switch.
    qz::gl::MakeCurrent(dc, context);
    return context;
}

HGLRC CreateGLContext(HDC dc, int sampleCount, bool, bool windowFormat)
{
    qz::gl::ConfigRequest base;
    int probe[1];
    // No framebuffer configs at all (no GL on this display): nothing is touched.
    if (!dc || qz::gl::ChooseConfigs(dc, base, probe, 1) == 0)
        return nullptr;
    HDC previousDc = qz::gl::GetCurrentDC();
    HGLRC previousContext = qz::gl::GetCurrentContext();
    // Depth only steers the ranking; it is not part of the config request, so a shallower config
    // can still be chosen.
    int wantedDepth = windowFormat ? 24 : 0;

    bool settled = false;
    if (sampleCount > 0 && qz::gl::IsExtensionSupported(dc, "GLX_ARB_multisample")) {
        qz::gl::ConfigRequest multisampled = base;
        multisampled.sampleBuffers = 1;
        multisampled.samples = sampleCount;
        settled = ChooseAndSet(dc, multisampled, sampleCount, wantedDepth);
    }
    // A window that already has a config keeps it; the context is made on that one.
    if (!settled)
        ChooseAndSet(dc, base, sampleCount, wantedDepth);

    // Every context shares objects with the start-up context, so textures and buffers pass between devices.
    HGLRC share = TheStartUp().context;
    HGLRC context = nullptr;
    if (qz::gl::IsExtensionSupported(dc, "GLX_ARB_create_context")) {
        for (const auto& version : kVersions) {
            context = qz::gl::CreateContext(dc, share, version[0], version[1], true);
            if (context)
                break;
        }
    }
    if (!context)
        context = qz::gl::CreateLegacyContext(dc, share);
    // Also runs when creation failed, so the caller's current context is put back either way.
    qz::gl::MakeCurrent(previousDc, previousContext);
    return context;
}

CurrentContextSaver::CurrentContextSaver(CRenderDevice* device)
{
    HGLRC own = device ? device->GetContext() : nullptr;
    HGLRC current = qz::gl::GetCurrentContext();
    if (own && current == own) {
        // m_context stays null on this path, which tells the destructor to restore nothing.
        m_active = true;
        return;
    }
    m_dc = qz::gl::GetCurrentDC();
    m_context = current;
    // The caller's context is recorded before the switch, so the destructor restores it even if
    // MakeCurrent fails.
    m_active = device && device->MakeCurrent();
}

CurrentContextSaver::~CurrentContextSaver()
{
    if (m_context)
        qz::gl::MakeCurrent(m_dc, m_context);
}
