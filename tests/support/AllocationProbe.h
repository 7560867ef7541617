// Records the largest single allocation and the sum of all allocations made while a probe
// lives, to show that a reader refused an announced size instead of allocating it; and how
// much of a block of pages has been touched.
#pragma once

#include <cstddef>
#include <cstdint>

class AllocationProbe {
public:
    AllocationProbe();
    // Allocations larger than failAboveBytes fail as an exhausted allocator would.
    explicit AllocationProbe(std::size_t failAboveBytes);
    ~AllocationProbe();
    std::size_t Largest() const;
    // Makes every later allocation above bytes throw std::bad_alloc while the probe lives.
    void FailAbove(std::size_t bytes);
    // The bytes of every allocation made while the probe lives, frees not subtracted.
    std::size_t Total() const;
    // The most bytes held at once while the probe lives, above what was held when it began
    // (the allocator's usable sizes).
    std::size_t Peak() const;
    // The bytes held now beyond what was held when the probe began; negative when more was
    // freed than allocated.
    int64_t Held() const;

    // How much of [block, block + bytes) has memory behind it (pages touched), for blocks
    // of fresh pages, which array new does not see.
    static std::size_t ResidentBytes(const void* block, std::size_t bytes);
};
