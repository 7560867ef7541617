// The offscreen framebuffer target and the read-back of the colour and depth buffers.
#include "RenderDevice_Ogl.h"

#include "GlFunctionTable.h"
#include "internal/GlFunctions.h"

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
    gl.GenFramebuffers(1, &m_framebuffer);
    gl.BindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    gl.GenRenderbuffers(1, &m_depthStencilBuffer);
    gl.BindRenderbuffer(GL_RENDERBUFFER, m_depthStencilBuffer);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, newWidth, newHeight);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    gl.GenTextures(1, &m_colorTexture);
    gl.BindTexture(GL_TEXTURE_2D, m_colorTexture);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, newWidth, newHeight, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_colorTexture, 0);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, m_depthStencilBuffer);

    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        ReleaseFramebuffer();
        // The overlay must not keep naming the framebuffer just deleted.
        CreateOverlayContext(0);
        return false;
    }
    CreateOverlayContext(m_framebuffer);
    gl.Viewport(0, 0, newWidth, newHeight);
    m_scaleX = 1.0f;
    m_scaleY = 1.0f;
    return true;
}

bool CRenderDevice_Ogl::IsOffscreen()
{
    return m_framebuffer != 0;
}

void CRenderDevice_Ogl::ReleaseFramebuffer()
{
    if (m_gl) {
        const GlFunctionTable& gl = *m_gl;
        if (m_framebuffer) {
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
            gl.DeleteFramebuffers(1, &m_framebuffer);
        }
        if (m_colorTexture) {
            gl.BindTexture(GL_TEXTURE_2D, 0);
            gl.DeleteTextures(1, &m_colorTexture);
        }
        if (m_depthStencilBuffer) {
            gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
            gl.DeleteRenderbuffers(1, &m_depthStencilBuffer);
        }
    }
    m_framebuffer = 0;
    m_colorTexture = 0;
    m_depthStencilBuffer = 0;
}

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
    cv::Mat image(height, width, CV_8UC4);
    // Rows of 4-byte pixels meet the default pack alignment of 4.
    m_gl->ReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, image.data);
    return image;
}

cv::Mat CRenderDevice_Ogl::ReadDepth()
{
    if (!m_gl || width <= 0 || height <= 0)
        return cv::Mat();
    cv::Mat depth(height, width, CV_32FC1);
    m_gl->ReadPixels(0, 0, width, height, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data);
    return depth;
}
