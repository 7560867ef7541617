// Hands out and takes back large blocks (image buffers of kMinBlockBytes or more), keeping
// recently freed blocks for reuse so that per-frame image work does not hit the OS each time.
// Thread-safe; blocks are 64-byte aligned.
#pragma once

#include <cstddef>

class LargeBlockPool {
public:
    static constexpr std::size_t kMinBlockBytes = 500000;
    static constexpr std::size_t kAlignment = 64;

    // Null when the memory cannot be had (or bytes is 0).
    static void* Allocate(std::size_t bytes);
    // bytes must be the size given to Allocate; a null block is ignored.
    static void Free(void* block, std::size_t bytes);

    // Bytes held for reuse, and giving them back to the system.
    static std::size_t CachedBytes();
    static void Trim();
};
