// Making the process's OpenGL contexts: the start-up context on a hidden window, and one
// context per render device, all sharing objects with the start-up context.
#pragma once

#include "QzGL.h"
#include "QzWin.h"

#include <vector>

// One framebuffer config as the ranking sees it.
struct PixelFormatCandidate {
    int format = 0;
    int samples = 0;
    int depthBits = 0;
    int rank = 0;
};

// The start-up context, made on first success and kept; null when none can be had.
HGLRC GetSharedGLContext();
// The hidden window of the start-up context; null when it cannot be made.
HWND CreateDummyGLWindow();
// A new context for dc, sharing with the start-up context when that exists; the caller's
// current context is current again on return. sampleCount: multisample samples wanted (0: none);
// windowFormat: the render devices' variant (a depth buffer of at least 24 bits wanted).
HGLRC CreateGLContext(HDC dc, int sampleCount, bool reserved, bool windowFormat);
// The format chosen among count candidates of dc (their samples and depth are read from it).
int SelectPixelFormat(const int* formats, int count, HDC dc, int wantedSamples, int wantedDepthBits);
// The ranking itself: the candidate with the fewest samples not below the wanted count, then
// the smallest depth not below the wanted depth, ties in driver order; else the last (most
// samples, deepest). Returns the index into candidates, -1 for none.
int RankPixelFormats(std::vector<PixelFormatCandidate> candidates, int wantedSamples, int wantedDepthBits);

class CRenderDevice;

// Makes device's context current for one operation and restores the caller's afterwards.
// When the device's context is already current nothing is switched; when no context was
// current the device's stays current.
class CurrentContextSaver {
public:
    explicit CurrentContextSaver(CRenderDevice* device);
    ~CurrentContextSaver();
    CurrentContextSaver(const CurrentContextSaver&) = delete;
    CurrentContextSaver& operator=(const CurrentContextSaver&) = delete;

    // False when the device's context could not be made current: the operation must not run.
    bool IsActive() const { return m_active; }

private:
    HDC m_dc = nullptr;
    HGLRC m_context = nullptr;
    bool m_active = false;
};
