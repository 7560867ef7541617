// Hidden test windows and GL devices bound to them under the start-up context, for the tests
// that draw on a real display; without a display with OpenGL the test is skipped.
#pragma once

#include "RenderDevice_Ogl.h"

#include "QzWin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class GlTestFixture : public testing::Test {
protected:
    // A subclass calls these first and last; after SetUp it returns when IsSkipped().
    void SetUp() override;
    // Destroys the devices made here, then the windows, and puts back the native GL table.
    // Devices owned elsewhere (a universe's) are released before this runs.
    void TearDown() override;

    // A window of the test class, destroyed by TearDown.
    HWND MakeWindow(int width, int height, DWORD style = WS_OVERLAPPED);
    // Binds device to window under the start-up context and sizes it as a 3D window would.
    static bool AttachDevice(CRenderDevice_Ogl& device, HWND window, int width, int height);
    // A device owned by the fixture, with the shaders of shaderBase when one is given. A
    // failed attach fails the test; the device is returned all the same.
    CRenderDevice_Ogl& MakeDevice(HWND window, int width, int height, const std::wstring& shaderBase = {});

private:
    std::vector<HWND> m_windows;
    std::vector<std::unique_ptr<CRenderDevice_Ogl>> m_devices;
};
