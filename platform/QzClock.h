// The high-resolution tick counter, on the monotonic clock.
#pragma once

#include <cstdint>

// Ticks since an arbitrary start; always succeeds here.
bool QueryPerformanceCounter(int64_t* ticks);
// Ticks per second.
bool QueryPerformanceFrequency(int64_t* ticksPerSecond);

namespace qz {
// A clock tests move by hand; while enabled, QueryPerformanceCounter reads it. Waiters on
// timers are woken when it moves.
void SetManualClock(bool enabled);
void AdvanceManualClock(int64_t milliseconds);
bool IsManualClock();
// Called after every manual move (the windowing layer wakes its queues here).
void SetManualClockListener(void (*listener)());
} // namespace qz
