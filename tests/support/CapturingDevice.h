// A real device that keeps each frame as drawn, read back just before it is presented.
#pragma once

#include "OverlayCanvas.h"
#include "RenderDevice_Ogl.h"

#include <opencv2/core.hpp>

class CapturingDevice : public CRenderDevice_Ogl {
public:
    void EndFrame() override
    {
        // What the canvas holds reaches the framebuffer when it is flushed.
        if (COverlayCanvas* canvas = GetOverlayCanvas())
            canvas->Flush();
        cv::flip(ReadPixels(), frame, 0);
        CRenderDevice_Ogl::EndFrame();
    }

    // Top-down BGRA.
    cv::Mat frame;
};
