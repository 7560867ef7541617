// Archive records from arbitrary bytes: strings of both kinds and fixed fields, until the
// stream fails.
#include "ArchiveString.h"
#include "MemFileSZ.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CMemFileSZ mem(data, size);
    ArchiveStreams in(&mem, &mem);
    std::wstring wide;
    std::string narrow;
    for (int step = 0; !in.failed && mem.BytesLeft() > 0; ++step) {
        switch (step % 4) {
        case 0:
            ReadString(in, wide);
            break;
        case 1:
            ReadString(in, narrow);
            break;
        case 2: {
            int32_t value;
            ReadValue(in, value);
            break;
        }
        default: {
            float v[3];
            ReadVect3(in, v);
            break;
        }
        }
    }
    // Whatever was read must write back and read again the same.
    CMemFileSZ out;
    if (WriteString(&out, wide)) {
        ArchiveStreams again(&out, &out);
        std::wstring back;
        ReadString(again, back);
        if (back != wide || again.failed)
            __builtin_trap();
    }
    return 0;
}
