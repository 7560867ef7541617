// The high-resolution tick counter, on the monotonic clock.
#pragma once

#include <cstdint>

// Ticks since an arbitrary start; always succeeds here.
bool QueryPerformanceCounter(int64_t* ticks);
// Ticks per second.
bool QueryPerformanceFrequency(int64_t* ticksPerSecond);
