// Unpacking arbitrary bytes as a package's compressed stream.
#include "QzZip.h"

#include <climits>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT_MAX)
        return 0;
    CUnZip unzip(false);
    unzip.SetOutputLimit(16u << 20);
    if (unzip.UnZipBuffer(data, static_cast<int>(size))) {
        volatile unsigned char sink = 0;
        for (std::size_t i = 0; i < unzip.GetLength(); i += 4096)
            sink = sink ^ unzip.GetBuffer()[i];
    }
    return 0;
}
