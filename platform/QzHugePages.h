// Blocks of several megabytes written once, front to back (unpacked packages, vertex and
// index arrays, decoded images): backed by transparent huge pages, the first touch of each
// 2 MB costs one page fault instead of 512. Smaller blocks come from malloc as they are.
#pragma once

#include <cstddef>

namespace qz {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Below this a block would mostly share its huge pages with other data, or waste them.
constexpr std::size_t kMinHugeBlockBytes = 2 * kHugePageBytes;

// alignment: a power of two no larger than kHugePageBytes. Null when the memory cannot be
// had; a size of 0 still gives a block. Free it with std::free.
void* AllocateLarge(std::size_t bytes, std::size_t alignment = alignof(std::max_align_t));

// For a block allocated elsewhere (array new, so that the tests' allocation probes keep
// seeing it): advises the whole huge pages inside it, when it is large enough.
void AdviseHugePages(void* block, std::size_t bytes);

} // namespace qz
