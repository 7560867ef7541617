// Reading arbitrary bytes as a cursor file.
#include "CursorFile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CursorImage image;
    if (ReadCursorData(data, size, image)) {
        // Touch the whole result so a wrong size is found here, not by the caller.
        volatile uint32_t sink = 0;
        if (image.argb.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) ||
            image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256 || image.hotX < 0 ||
            image.hotX >= image.width || image.hotY < 0 || image.hotY >= image.height)
            __builtin_trap();
        for (uint32_t pixel : image.argb)
            sink = sink ^ pixel;
    }
    return 0;
}
