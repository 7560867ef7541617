/*
 * Works out how many bytes this process may use by gathering four figures from the system and
 * taking the least. Each reader returns 0 when its figure is unlimited or cannot be read, and
 * LeastMemoryBound skips such values, so a failed query loosens the result instead of making it
 * zero.
 */
#include "QzMemory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

namespace qz {
namespace {

int64_t PhysicalBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageBytes <= 0)
        return 0;
    // Compares with the quotient first, because multiplying two large values could overflow.
    const int64_t most = std::numeric_limits<int64_t>::max() / pageBytes;
    return pages > most ? std::numeric_limits<int64_t>::max() : int64_t{pages} * pageBytes;
}

int64_t LimitBytes(int resource)
{
    rlimit limit{};
    // The soft limit is used, as it is the one the kernel enforces.
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(limit.rlim_cur);
}

// The unified hierarchy's memory.max of this process's group ("max" is no bound).
int64_t ControlGroupBytes()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    std::string path;
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) == 0) {
            // The line "0::/user.slice" gives the path "/user.slice".
            path = line.substr(3);
            break;
        }
    }
    if (path.empty())
        return 0;
    std::ifstream limit("/sys/fs/cgroup" + path + "/memory.max");
    std::string value;
    if (!(limit >> value) || value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    try {
        return static_cast<int64_t>(std::stoll(value));
    } catch (...) {
        // Reached when the digits do not fit the integer type; that counts as no bound.
        return 0;
    }
}

} // namespace

int64_t LeastMemoryBound(int64_t physical, int64_t addressSpace, int64_t dataSegment, int64_t controlGroup)
{
    int64_t least = std::numeric_limits<int64_t>::max();
    // With 8 GiB physical, no process limits (0, 0) and a 2 GiB group limit, the result is 2 GiB.
    for (const int64_t bound : {physical, addressSpace, dataSegment, controlGroup})
        if (bound > 0)
            least = std::min(least, bound);
    return least;
}

int64_t ReadProcessMemoryBytes()
{
    return LeastMemoryBound(PhysicalBytes(), LimitBytes(RLIMIT_AS), LimitBytes(RLIMIT_DATA), ControlGroupBytes());
}

int64_t ProcessMemoryBytes()
{
    // Initialised once, even when several threads make the first call together.
    static const int64_t bytes = ReadProcessMemoryBytes();
    return bytes;
}

} // namespace qz
