#include "QzHugePages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace qz {

void* AllocateLarge(std::size_t bytes, std::size_t alignment)
{
    if (bytes < kMinHugeBlockBytes) {
        const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + alignment - 1) / alignment * alignment;
        return alignment <= alignof(std::max_align_t) ? std::malloc(rounded) : std::aligned_alloc(alignment, rounded);
    }
    if (bytes > SIZE_MAX - kHugePageBytes)
        return nullptr;
    // Whole huge pages, so that no small allocation shares the last one and the advice
    // covers the block exactly.
    const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void* p = std::aligned_alloc(kHugePageBytes, rounded);
    // Only advice: without huge pages the block works as it is.
    if (p)
        madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void AdviseHugePages(void* block, std::size_t bytes)
{
    if (!block || bytes < kMinHugeBlockBytes)
        return;
    const auto from = (reinterpret_cast<std::uintptr_t>(block) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const auto to = (reinterpret_cast<std::uintptr_t>(block) + bytes) / kHugePageBytes * kHugePageBytes;
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

} // namespace qz
