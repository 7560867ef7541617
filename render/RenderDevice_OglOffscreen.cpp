// The offscreen framebuffer target and the read-back of the colour and depth buffers.
#include "RenderDevice_Ogl.h"

#include "GlFunctionTable.h"
#include "internal/GlFunctions.h"

// Switches the device between the window and a framebuffer of its own, and copies colour or depth
// back into OpenCV matrices. CreateOffscreenTarget stores the size and releases the old target
// before it builds the new one, then points the overlay at it. The m_framebuffer handle alone
// decides what IsOffscreen answers. The read-backs use the stored size and read whichever
// framebuffer is bound at the time.
bool CRenderDevice_Ogl::CreateOffscreenTarget(bool offscreen, int newWidth, int newHeight)
{
    width = newWidth;
    height = newHeight;
    ReleaseFramebuffer();
    if (!offscreen) {
        if (InitContext(newWidth, newHeight))
            m_state = kReady;
        SetSize(newWidth, newHeight, m_window);
        return true;
    }
    if (!m_gl)
        return false;

    const GlFunctionTable& gl = *m_gl;
    GLuint framebuffer = 0;
    gl.GenFramebuffers(1, &framebuffer);
    // Each GL name is handed to its owner as soon as it exists, so ReleaseFramebuffer can clean up
    // if the completeness check fails.
    m_framebuffer = Own<GlObjectKind::Framebuffer>(framebuffer);
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    GLuint depthStencil = 0;
    gl.GenRenderbuffers(1, &depthStencil);
    m_depthStencilBuffer = Own<GlObjectKind::Renderbuffer>(depthStencil);
    gl.BindRenderbuffer(GL_RENDERBUFFER, depthStencil);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, newWidth, newHeight);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    GLuint colour = 0;
    gl.GenTextures(1, &colour);
    m_colorTexture = Own<GlObjectKind::Texture>(colour);
    gl.BindTexture(GL_TEXTURE_2D, colour);
    // The null pointer only reserves storage; the contents are undefined until something is drawn
    // or cleared.
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, newWidth, newHeight, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depthStencil);

    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        ReleaseFramebuffer();
        // The overlay must not keep naming the framebuffer just deleted.
        CreateOverlayContext(0);
        return false;
    }
    CreateOverlayContext(framebuffer);
    gl.Viewport(0, 0, newWidth, newHeight);
    m_scaleX = 1.0f;
    m_scaleY = 1.0f;
    return true;
}

bool CRenderDevice_Ogl::IsOffscreen()
{
    return static_cast<bool>(m_framebuffer);
}

void CRenderDevice_Ogl::ReleaseFramebuffer()
{
    // The framebuffer goes first, so its attachments are not deleted while it still refers to
    // them. With empty handles IsOffscreen returns false.
    m_framebuffer.Reset();
    m_colorTexture.Reset();
    m_depthStencilBuffer.Reset();
}

// Returns 0 when there is no GL.
int CRenderDevice_Ogl::GetMaxRenderbufferSize()
{
    GLint size = 0;
    if (m_gl)
        m_gl->GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &size);
    return size;
}

int CRenderDevice_Ogl::GetMaxOffscreenSize()
{
    return GetMaxRenderbufferSize();
}

cv::Mat CRenderDevice_Ogl::ReadPixels()
{
    if (!m_gl || width <= 0 || height <= 0)
        return cv::Mat();
    // The matrix takes rows first, hence height before width. GL delivers the bottom row first and
    // nothing is flipped here, so row 0 is the bottom of the picture.
    cv::Mat image(height, width, CV_8UC4);
    // Rows of 4-byte pixels meet the default pack alignment of 4.
    m_gl->ReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, image.data);
    return image;
}

cv::Mat CRenderDevice_Ogl::ReadDepth()
{
    if (!m_gl || width <= 0 || height <= 0)
        return cv::Mat();
    // One 4-byte float per pixel, so these rows meet the default pack alignment too; they also run
    // from bottom to top.
    cv::Mat depth(height, width, CV_32FC1);
    m_gl->ReadPixels(0, 0, width, height, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data);
    return depth;
}
