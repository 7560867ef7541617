// Millisecond clock on the high-resolution tick counter.
#pragma once

#include <cstdint>

// Milliseconds per counter tick. Its static initialiser serves tests and tools; the viewer
// sets it again with InitClock in its start-up, so nothing there hangs on init order.
extern double QpcMsPerTick;

void InitClock();

// Milliseconds since an arbitrary start, monotonic.
int64_t GetTimeMs();
