// Process entry: the command line becomes one path, as the viewer expects it.
#include "StartUp.h"
#include "WinMain.h"

#include "QzAddressSpace.h"
#include "QzDesktop.h"
#include "QzLog.h"
#include "QzPhaseTimes.h"
#include "QzUnicode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

int main(int argc, char** argv)
{
    qz::MarkPhase(qz::Phase::Start);
    // Ctrl-C and the session's end close the main window, so the unpacked files go too.
    qz::CatchEndSignals();
    std::optional<StartUpSequence> startUp;
    try {
        startUp.emplace(ViewerStartUpSteps());
    } catch (const std::exception& error) {
        // The steps before the failing one are already undone.
        std::fprintf(stderr, "qzmviewer: start-up failed: %s\n", error.what());
        return 1;
    }
    // Without a display the layer would fall back to its invisible test backend.
    const char* platform = std::getenv("QZ_PLATFORM");
    bool headlessAsked = platform && std::strcmp(platform, "headless") == 0;
    if (!qz::IsWindowingAvailable() || (qz::GetWindowingBackend() != qz::WindowingBackend::X11 && !headlessAsked)) {
        std::fprintf(stderr, "qzmviewer: cannot open the X display (is DISPLAY set?)\n");
        return 1;
    }
    // Under a smaller address-space limit the GL driver's libraries and threads cannot all be
    // had, and it would fail deep inside them: a crash, or a window that stays black.
    const qz::AddressSpaceState space = qz::ReadAddressSpaceState();
    const std::uint64_t needed = qz::ExpectedFootprint() + qz::kLateAddressSpaceHeadroom;
    if (space.limit != qz::kNoAddressSpaceLimit && space.limit < needed) {
        std::fprintf(stderr,
                     "qzmviewer: the address space allowed (%llu MB) is less than the %llu MB the OpenGL driver "
                     "and the viewer's threads need\n",
                     static_cast<unsigned long long>(space.limit >> 20), static_cast<unsigned long long>(needed >> 20));
        return 1;
    }
    // The shell split the line at spaces; joining the words back gives the path the user typed.
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    // A path's bytes need not be UTF-8; they must reach the file's open as they were typed.
    std::wstring wide = qz::PathToWide(line);
    int result = wWinMain(nullptr, nullptr, argc > 1 ? wide.data() : nullptr, SW_SHOW);
    // A normal run answers 1, which here must be the success status.
    return result == 1 ? 0 : 1;
}
