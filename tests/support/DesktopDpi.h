// The DPI the desktop gives (Xft.dpi among the resources on the display's root window) while
// an object lives; the resources as they were come back when it ends. Tests that need a DPI
// other than the display's own.
#pragma once

#include <string>

class DesktopDpi {
public:
    explicit DesktopDpi(int dpi);
    ~DesktopDpi();
    DesktopDpi(const DesktopDpi&) = delete;
    DesktopDpi& operator=(const DesktopDpi&) = delete;

    // False without a display.
    bool IsSet() const { return m_display != nullptr; }

private:
    void* m_display = nullptr;
    bool m_hadResources = false;
    std::string m_resources;
};
