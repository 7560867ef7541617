/*
 * Checks an in-memory byte file with one read position and a growing buffer. Reads advance the
 * position, while writes append at the end and leave it alone. Up to 64 bytes fit in inline
 * storage; beyond that the capacity grows by doubling, or straight to the needed size if doubling
 * is not enough.
 */
#include "MemFileSZ.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

TEST(MemFileSZTest, ReadsInPiecesAndWritesAppend)
{
    std::vector<unsigned char> data(100);
    std::iota(data.begin(), data.end(), 0);
    CMemFileSZ mem(data.data(), data.size());
    unsigned char buffer[64];
    // A read is cut to what is left: of 100 bytes the calls return 64, then 36, then 0.
    EXPECT_EQ(mem.Read(buffer, 64), 64u);
    EXPECT_EQ(buffer[63], 63);
    EXPECT_EQ(mem.BytesLeft(), 36);
    EXPECT_EQ(mem.Read(buffer, 64), 36u);
    EXPECT_EQ(buffer[0], 64);
    EXPECT_EQ(buffer[35], 99);
    EXPECT_EQ(mem.Read(buffer, 64), 0u);

    mem.SeekToBegin();
    EXPECT_EQ(mem.Read(buffer, 10), 10u);
    const unsigned char tail[10] = {200, 201, 202, 203, 204, 205, 206, 207, 208, 209};
    EXPECT_TRUE(mem.Write(tail, 10));
    EXPECT_EQ(mem.GetLength(), 110);
    EXPECT_EQ(mem.Read(buffer, 1), 1u);
    EXPECT_EQ(buffer[0], 10); // the read position did not move
    EXPECT_EQ(mem.GetData()[100], 200);
}

TEST(MemFileSZTest, GrowsFromInlineStorageByDoubling)
{
    CMemFileSZ mem;
    EXPECT_EQ(mem.GetCapacity(), 64u);
    std::vector<unsigned char> chunk(40, 7);
    ASSERT_TRUE(mem.Write(chunk.data(), 40));
    EXPECT_EQ(mem.GetCapacity(), 64u);
    ASSERT_TRUE(mem.Write(chunk.data(), 40)); // 80 bytes: 2 * 64 + 1
    EXPECT_EQ(mem.GetCapacity(), 129u);
    std::vector<unsigned char> big(1000, 9);
    // Doubling would give 2 * 129 + 1 = 259, short of the 80 + 1000 bytes needed, so the capacity
    // becomes 1080.
    ASSERT_TRUE(mem.Write(big.data(), 1000)); // past doubling: exactly what is needed
    EXPECT_EQ(mem.GetCapacity(), 1080u);
    EXPECT_EQ(mem.GetLength(), 1080);

    std::vector<unsigned char> back(1080);
    EXPECT_EQ(mem.Read(back.data(), 1080), 1080u);
    EXPECT_EQ(back[79], 7);
    EXPECT_EQ(back[80], 9);
    EXPECT_EQ(back[1079], 9);
}

TEST(MemFileSZTest, ConstructedOverLargeDataStartsOnTheHeap)
{
    std::vector<unsigned char> data(65, 3);
    CMemFileSZ mem(data.data(), data.size());
    EXPECT_EQ(mem.GetCapacity(), 129u);
    EXPECT_EQ(mem.GetLength(), 65);
    // A null source is accepted only together with a zero count.
    EXPECT_TRUE(mem.Write(nullptr, 0));
    EXPECT_FALSE(mem.Write(nullptr, 4));
}

} // namespace
