#include "QzClock.h"

#include <time.h>

namespace {
constexpr int64_t kNanosecondsPerSecond = 1000000000;
}

bool QueryPerformanceCounter(int64_t* ticks)
{
    if (!ticks)
        return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *ticks = static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
    return true;
}

bool QueryPerformanceFrequency(int64_t* ticksPerSecond)
{
    if (!ticksPerSecond)
        return false;
    *ticksPerSecond = kNanosecondsPerSecond;
    return true;
}
