/*
 * Checks that the large-block pool hands out aligned blocks, reuses a freed one, does not cache
 * small ones, and gives zeroed blocks that take up memory only as they are written. The calls need
 * no pool object and share one cache across tests, so a test that reads the cached total empties
 * it with Trim first. The caller keeps track of sizes: the size given to Allocate goes back to
 * Free, and the size ShrinkZeroed returns goes to FreeZeroed.
 */
#include "LargeBlockPool.h"

#include "AllocationProbe.h"
#include "QzHugePages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(LargeBlockPoolTest, FreedBlocksAreReusedAndAligned)
{
    LargeBlockPool::Trim();
    const std::size_t size = 2 * LargeBlockPool::kMinBlockBytes;
    void* first = LargeBlockPool::Allocate(size);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % LargeBlockPool::kAlignment, 0u);
    std::memset(first, 0xAB, size);
    LargeBlockPool::Free(first, size);
    EXPECT_GE(LargeBlockPool::CachedBytes(), size);

    void* second = LargeBlockPool::Allocate(size);
    // The request has the same size, so the cached block itself must come back, which leaves
    // nothing cached.
    EXPECT_EQ(second, first);
    EXPECT_EQ(LargeBlockPool::CachedBytes(), 0u);
    LargeBlockPool::Free(second, size);
    LargeBlockPool::Trim();
    EXPECT_EQ(LargeBlockPool::CachedBytes(), 0u);
}

TEST(LargeBlockPoolTest, SmallBlocksAreNotKept)
{
    LargeBlockPool::Trim();
    void* block = LargeBlockPool::Allocate(1000);
    ASSERT_NE(block, nullptr);
    LargeBlockPool::Free(block, 1000);
    EXPECT_EQ(LargeBlockPool::CachedBytes(), 0u);
    EXPECT_EQ(LargeBlockPool::Allocate(0), nullptr);
}

TEST(LargeBlockPoolTest, ZeroedBlocksCostOnlyThePagesWritten)
{
    // A block the pool held before is never handed out as a zeroed one.
    void* used = LargeBlockPool::Allocate(std::size_t{8} << 20);
    ASSERT_NE(used, nullptr);
    std::memset(used, 0xAB, std::size_t{8} << 20);
    LargeBlockPool::Free(used, std::size_t{8} << 20);
    // The 64 GiB row can pass on an ordinary machine only because address space is reserved up
    // front and memory is spent on the first write.
    for (const std::size_t bytes : {std::size_t{100}, LargeBlockPool::kMinFreshBytes, std::size_t{8} << 20,
                                    std::size_t{64} << 30}) {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<unsigned char*>(LargeBlockPool::AllocateZeroed(bytes));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % LargeBlockPool::kAlignment, 0u);
        EXPECT_EQ(block[0] | block[bytes / 2] | block[bytes - 1], 0);
        if (bytes >= LargeBlockPool::kMinFreshBytes) {
            block[0] = 1;
            // Only the first byte was written, so at most one huge page may be resident, whatever
            // the block's size.
            EXPECT_LE(AllocationProbe::ResidentBytes(block, bytes), qz::kHugePageBytes);
        }
        if (bytes >= qz::kMinHugeBlockBytes) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % qz::kHugePageBytes, 0u);
        }
        const std::size_t kept = LargeBlockPool::ShrinkZeroed(block, bytes, bytes / 2);
        // The shrunk block keeps its start: the 1 written above survives, while the 100-byte row
        // wrote nothing and still reads 0.
        EXPECT_EQ(block[0], bytes >= LargeBlockPool::kMinFreshBytes ? 1 : 0);
        LargeBlockPool::FreeZeroed(block, kept);
    }
    LargeBlockPool::Trim();
}

TEST(LargeBlockPoolTest, ManyThreadsAllocateAndFree)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // The step runs from 0 to 4 times 64 KiB, so the eight threads keep meeting on the
                // same five sizes.
                std::size_t size = LargeBlockPool::kMinBlockBytes + static_cast<std::size_t>((t * 7 + i) % 5) * 65536;
                auto* block = static_cast<unsigned char*>(LargeBlockPool::Allocate(size));
                ASSERT_NE(block, nullptr);
                block[0] = block[size - 1] = static_cast<unsigned char>(i);
                LargeBlockPool::Free(block, size);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    LargeBlockPool::Trim();
}

} // namespace
