/*
 * Keeps the windows and devices a test makes in two lists, so that TearDown can end them in a
 * fixed order. All devices are attached under the one shared GL context, whose absence makes SetUp
 * skip the test.
 */
#include "GlTestFixture.h"

#include "GlContext.h"
#include "GlFunctionTable.h"

namespace {

const wchar_t* const kClassName = L"QzGlTestWindow";

} // namespace

void GlTestFixture::SetUp()
{
    if (!GetSharedGLContext())
        GTEST_SKIP() << "needs a display with OpenGL";
}

void GlTestFixture::TearDown()
{
    // Each device here was attached to a window, so it goes while that window still exists.
    m_devices.clear();
    for (HWND window : m_windows)
        DestroyWindow(window);
    m_windows.clear();
    SetGlFunctionTableFactory({});
}

HWND GlTestFixture::MakeWindow(int width, int height, DWORD style)
{
    // The initializer runs once per process; later calls, from other tests too, reuse the class
    // and the stored result.
    static const bool registered = [] {
        WNDCLASSEXW wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = kClassName;
        return RegisterClassExW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    HWND window = CreateWindowExW(0, kClassName, L"gl test", style, 0, 0, width, height, nullptr, nullptr, nullptr,
                                  nullptr);
    EXPECT_NE(nullptr, window);
    if (window)
        m_windows.push_back(window);
    return window;
}

bool GlTestFixture::AttachDevice(CRenderDevice_Ogl& device, HWND window, int width, int height)
{
    return device.Attach(window, GetSharedGLContext()) && device.SetSize(width, height, window);
}

CRenderDevice_Ogl& GlTestFixture::MakeDevice(HWND window, int width, int height, const std::wstring& shaderBase)
{
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    m_devices.push_back(std::make_unique<CRenderDevice_Ogl>());
    CRenderDevice_Ogl& device = *m_devices.back();
    if (!shaderBase.empty())
        device.SetShaderPath(shaderBase);
    EXPECT_TRUE(AttachDevice(device, window, width, height));
    return device;
}
