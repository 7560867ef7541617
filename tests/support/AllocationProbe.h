// Records the largest single allocation made while a probe lives, to show that a reader
// refused an announced size instead of allocating it.
#pragma once

#include <cstddef>

class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    std::size_t Largest() const;
    // Makes every later allocation above bytes throw std::bad_alloc while the probe lives.
    void FailAbove(std::size_t bytes);
};
