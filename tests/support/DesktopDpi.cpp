/*
 * Appends a DPI line to the resource text on the root window and writes the saved text back at the
 * end. The property belongs to the display, so other clients can see the change meanwhile, and
 * nested objects have to end in reverse order for the first text to return.
 */
#include "DesktopDpi.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

Display* Of(void* display) { return static_cast<Display*>(display); }

void SetResources(Display* display, const std::string& text)
{
    XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Waits until the server has handled the change, so that a connection opened afterwards reads
    // the new text.
    XSync(display, False);
}

} // namespace

DesktopDpi::DesktopDpi(int dpi)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    m_display = display;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        // Stays false when there was no property, and the destructor then deletes it instead of
        // writing an empty one.
        m_hadResources = type == XA_STRING;
        m_resources.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    // A later line of the same resource wins.
    std::string text = m_resources;
    // Without the newline the new entry would run on from an unfinished last line.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    SetResources(display, text + "Xft.dpi:\t" + std::to_string(dpi) + "\n");
}

DesktopDpi::~DesktopDpi()
{
    if (!m_display)
        return;
    Display* display = Of(m_display);
    if (m_hadResources) {
        SetResources(display, m_resources);
    } else {
        XDeleteProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER);
        XSync(display, False);
    }
    XCloseDisplay(display);
}
