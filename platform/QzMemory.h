// How much memory this process may have: the budgets that bound what hostile input can make
// the program allocate follow it, so that a larger machine takes larger valid files.
#pragma once

#include <cstdint>

namespace qz {

// The least of the machine's physical memory, the address-space and data-segment limits and
// the memory limit of the process's control group; each that is not set counts as no bound.
// Read once and kept: the limits do not change while the program runs. Any thread.
int64_t ProcessMemoryBytes();
// The same, read now.
int64_t ReadProcessMemoryBytes();

// The same from given figures, a value of 0 or less meaning no bound; the largest int64_t
// when none bounds.
int64_t LeastMemoryBound(int64_t physical, int64_t addressSpace, int64_t dataSegment, int64_t controlGroup);

} // namespace qz
