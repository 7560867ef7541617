// Blocks of several megabytes written once, front to back (unpacked packages, vertex and
// index arrays, decoded images): backed by transparent huge pages, the first touch of each
// 2 MB costs one page fault instead of 512. Smaller blocks come from malloc as they are.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace qz {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Below this a block would mostly share its huge pages with other data, or waste them.
constexpr std::size_t kMinHugeBlockBytes = 2 * kHugePageBytes;

// alignment: a power of two no larger than kHugePageBytes. Null when the memory cannot be
// had; a size of 0 still gives a block. Free it with std::free.
void* AllocateLarge(std::size_t bytes, std::size_t alignment = alignof(std::max_align_t));

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// An array from AllocateLarge.
template <class T>
using LargeArray = std::unique_ptr<T[], FreeDeleter>;

} // namespace qz
