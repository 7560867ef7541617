// Times a windowed program from launch to its first frame on screen: it starts the command,
// watches the display for a new top-level window, and reads the middle of that window until
// it shows a drawn picture (at least kMinColours colours among the sampled pixels: a blank or
// cleared window has one or two). The launch time (steady clock, nanoseconds) is passed in
// QZ_LAUNCH_MONOTONIC_NS. Then it ends the program and prints, in milliseconds since the
// launch:
//   mapped MS
//   frame MS
//
// usage: qz_first_frame_probe [--timeout SECONDS] -- COMMAND [ARGUMENTS...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMinColours = 8;
// The sampled square in the window's middle, and the grid over it.
constexpr int kSampleSide = 96;
constexpr int kSampleStep = 4;

std::set<Window> TopLevel(Display* display)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::set<Window> windows;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        windows.insert(children, children + count);
        XFree(children);
    }
    return windows;
}

int TrapErrors(Display*, XErrorEvent*)
{
    return 0;
}

// The number of distinct colours on the sample grid of a viewable window; -1 when it is not
// viewable (or has gone).
int Colours(Display* display, Window window)
{
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, window, &a) || a.map_state != IsViewable || a.width < 16 || a.height < 16)
        return -1;
    const int side = std::min({kSampleSide, a.width, a.height});
    XImage* image = XGetImage(display, window, (a.width - side) / 2, (a.height - side) / 2, static_cast<unsigned>(side),
                              static_cast<unsigned>(side), AllPlanes, ZPixmap);
    if (!image)
        return 0;
    std::set<unsigned long> colours;
    for (int y = 0; y < side; y += kSampleStep)
        for (int x = 0; x < side; x += kSampleStep)
            colours.insert(XGetPixel(image, x, y) & 0xFFFFFF);
    XDestroyImage(image);
    return static_cast<int>(colours.size());
}

void End(pid_t child)
{
    // Time for the program to note the phases that end with the frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(child, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(child, nullptr, WNOHANG) == child)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    double timeout = 60.0;
    int first = 1;
    for (; first < argc && std::strcmp(argv[first], "--") != 0; ++first) {
        if (std::strcmp(argv[first], "--timeout") == 0 && first + 1 < argc)
            timeout = std::atof(argv[++first]);
    }
    if (first + 1 >= argc) {
        std::fprintf(stderr, "usage: %s [--timeout SECONDS] -- COMMAND [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "qz_first_frame_probe: no display\n");
        return 1;
    }
    // Windows vanish between the listing and the look.
    XSetErrorHandler(TrapErrors);
    const std::set<Window> before = TopLevel(display);

    const auto start = std::chrono::steady_clock::now();
    // For a program that reports its phases since its launch.
    const std::string launch =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
    setenv("QZ_LAUNCH_MONOTONIC_NS", launch.c_str(), 1);
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[first + 1], argv + first + 1);
        std::perror(argv[first + 1]);
        _exit(127);
    }
    const auto since = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(); };
    double mapped = -1.0;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "qz_first_frame_probe: %s ended (status %d) before a frame was seen\n", argv[first + 1],
                         status);
            return 1;
        }
        if (since() > timeout * 1000.0) {
            End(child);
            std::fprintf(stderr, "qz_first_frame_probe: no frame within %.0f s\n", timeout);
            return 1;
        }
        for (Window w : TopLevel(display)) {
            if (before.count(w))
                continue;
            const int colours = Colours(display, w);
            if (std::getenv("QZ_PROBE_VERBOSE"))
                std::fprintf(stderr, "%.0f ms: window %lx, %d colours\n", since(), w, colours);
            if (colours >= 0 && mapped < 0)
                mapped = since();
            if (colours >= kMinColours) {
                const double frame = since();
                End(child);
                std::printf("mapped %.1f\nframe %.1f\nlaunch %s\n", mapped, frame, launch.c_str());
                return 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
