// Millisecond clock on the high-resolution tick counter.
#pragma once

#include <cstdint>

// Milliseconds per counter tick; set during static initialisation, so valid from main on.
extern double QpcMsPerTick;

// Milliseconds since an arbitrary start, monotonic.
int64_t GetTimeMs();
