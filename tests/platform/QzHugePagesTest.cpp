/*
 * Checks that large allocations are aligned, writable to the last byte and, from a size threshold
 * on, advised for huge pages, and that a size that cannot be met gives null.
 */
#include "HugePageProbe.h"

#include "QzHugePages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FreeBlock {
    // The blocks are released with std::free, so unique_ptr's default delete would not match.
    void operator()(unsigned char* p) const { std::free(p); }
};

TEST(HugePagesTest, BlocksAreAlignedWritableAndAdvisedFromTheThreshold)
{
    struct Case {
        std::size_t bytes;
        std::size_t alignment;
        bool huge;
    };
    const Case cases[] = {
        {0, 16, false},
        {1, 64, false},
        {qz::kMinHugeBlockBytes - 1, 64, false},
        {qz::kMinHugeBlockBytes, 16, true},
        // Not a whole number of huge pages: the last one is the block's alone.
        {3 * qz::kHugePageBytes + 1, 64, true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<unsigned char, FreeBlock> block(static_cast<unsigned char*>(qz::AllocateLarge(c.bytes, c.alignment)));
        ASSERT_NE(block, nullptr) << c.bytes;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % c.alignment, 0u) << c.bytes;
        if (c.bytes)
            std::memset(block.get(), 0x5A, c.bytes);
        // The advice is checked only where the system offers huge pages. Looking at the first and
        // last byte shows that it covers the whole block.
        if (c.huge && HugePagesAvailable()) {
            EXPECT_TRUE(HugePagesAdvised(block.get())) << c.bytes;
            EXPECT_TRUE(HugePagesAdvised(block.get() + c.bytes - 1)) << c.bytes;
        }
    }
}

TEST(HugePagesTest, AnImpossibleSizeGivesNull)
{
    // Rounding this size up to whole huge pages would wrap round to a small number, so null shows
    // that no short block is handed out.
    EXPECT_EQ(qz::AllocateLarge(SIZE_MAX - 100, 64), nullptr);
}

} // namespace
