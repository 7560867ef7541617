/*
 * Answers both questions from text the kernel provides; a file that cannot be opened gives false.
 */
#include "HugePageProbe.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

bool HugePagesAdvised(const void* address)
{
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        // A field line such as "Size: 4 kB" has its colon before the first space, while a
        // mapping's line has a space first, which tells the two apart.
        std::istringstream head(line);
        // A mapping's first line: "from-to perms ...", in hexadecimal.
        if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
            inside = a >= from && a < to;
            continue;
        }
        // The added space lets hg match as the last flag too.
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return (line + " ").find(" hg ") != std::string::npos;
    }
    return false;
}

bool HugePagesAvailable()
{
    std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(enabled, modes);
    // The kernel puts the mode in force in brackets, as in "always [madvise] never".
    return modes.find("[never]") == std::string::npos && !modes.empty();
}
