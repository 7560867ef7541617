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

    // A block that reads as zero and costs memory only where it is written: from
    // kMinFreshBytes up it is fresh anonymous pages (address space alone until touched, and
    // 2 MB aligned from qz::kMinHugeBlockBytes so that huge-page advice can cover it), below
    // that a zeroed heap block. Never a reused one. Null when the address space cannot be had,
    // or when fresh pages would leave less than qz::ReservableBytes allows.
    static constexpr std::size_t kMinFreshBytes = 16 * 1024;
    static void* AllocateZeroed(std::size_t bytes);
    // bytes must be the size given to AllocateZeroed (or to the last ShrinkZeroed).
    static void FreeZeroed(void* block, std::size_t bytes);
    // Gives the pages past newBytes back; the size to free the block with afterwards.
    static std::size_t ShrinkZeroed(void* block, std::size_t bytes, std::size_t newBytes);
    // Gives the memory of the whole pages between from and upTo back to the system; the block
    // stays whole and those pages read as zero again. Where the pages given back end (from,
    // for a heap block).
    static std::size_t GiveBackZeroed(void* block, std::size_t bytes, std::size_t from, std::size_t upTo);

    // Bytes held for reuse, and giving them back to the system.
    static std::size_t CachedBytes();
    static void Trim();
};
