/*
 * Multiplies factors for build, core count and load, none below 1, so limits never shrink.
 */
#include "TestTimeScale.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr double kBuildSlowdown = 3.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr double kBuildSlowdown = 3.0;
#else
constexpr double kBuildSlowdown = 1.0;
#endif
#else
constexpr double kBuildSlowdown = 1.0;
#endif
} // namespace

double TestTimeScale()
{
    cpu_set_t set;
    int cores = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = std::max(1, CPU_COUNT(&set));
    double load = 0.0;
    double busy = 1.0;
    if (getloadavg(&load, 1) == 1)
        busy = std::max(1.0, load / cores);
    // With 2 usable cores and a load of 6, busy is 3 and the normal build gives 1 * 2 * 3 = 6.
    return kBuildSlowdown * std::max(1.0, 4.0 / cores) * busy;
}
