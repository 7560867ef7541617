// Contexts on a real display (Xvfb with Mesa in the test command).
#include "GlContext.h"

#include "GlTestFixture.h"

#include "QzDesktop.h"
#include "QzGL.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Covers contexts made against a live display. The window and its device context are set up afresh
// for each test, and a run without DISPLAY is skipped.
class GlContextGLTest : public GlTestFixture {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display";
        qz::InitWindowing(qz::WindowingBackend::X11);
        GlTestFixture::SetUp();
        // A skip raised in the base SetUp returns only from that function, so it is checked here
        // before a window is made.
        if (IsSkipped())
            return;
        m_window = MakeWindow(64, 64, WS_VISIBLE);
        ASSERT_NE(m_window, nullptr);
        m_dc = GetDC(m_window);
    }

    HWND m_window = nullptr;
    HDC m_dc = nullptr;
};

TEST_F(GlContextGLTest, StartUpContextIsMadeOnceAndStaysCurrent)
{
    HGLRC first = GetSharedGLContext();
    EXPECT_EQ(GetSharedGLContext(), first);
    EXPECT_EQ(qz::gl::GetCurrentContext(), first);
}

TEST_F(GlContextGLTest, WindowContextTakesAMultisampledConfigAndLeavesTheCallersCurrent)
{
    HGLRC before = qz::gl::GetCurrentContext();
    HGLRC context = CreateGLContext(m_dc, 4, false, true);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(qz::gl::GetCurrentContext(), before) << "the new context is never left current";
    qz::gl::ConfigInfo info;
    ASSERT_TRUE(qz::gl::DescribeConfig(m_dc, qz::gl::GetWindowConfig(m_dc), info));
    EXPECT_GE(info.depthBits, 24);
    EXPECT_EQ(info.stencilBits, 8);
    // The sample count is tested only where the extension exists; more than 4 also passes, since a
    // display may have no config with exactly 4.
    if (qz::gl::IsExtensionSupported(m_dc, "GLX_ARB_multisample")) {
        EXPECT_GE(info.samples, 4);
    }
    EXPECT_TRUE(qz::gl::MakeCurrent(m_dc, context));
    EXPECT_TRUE(qz::gl::SwapBuffers(m_dc));

    // A second context on the same window keeps the window's config.
    int config = qz::gl::GetWindowConfig(m_dc);
    // This asks for 0 where the first call passed 4, so an unchanged config shows that the
    // window's own was kept and not chosen anew.
    HGLRC again = CreateGLContext(m_dc, 0, false, true);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(qz::gl::GetWindowConfig(m_dc), config);
    EXPECT_TRUE(qz::gl::MakeCurrent(m_dc, again));
    // The context is made not current before it is deleted, because GLX puts off destroying a
    // context that is still current.
    qz::gl::MakeCurrent(nullptr, nullptr);
    qz::gl::DeleteContext(again);
    qz::gl::DeleteContext(context);
    qz::gl::MakeCurrent(nullptr, nullptr);
    EXPECT_EQ(qz::gl::GetCurrentContext(), nullptr);
}

} // namespace
