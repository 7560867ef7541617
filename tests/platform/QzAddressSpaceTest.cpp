/*
 * Checks how much address space may still be reserved, and that the block pool and the unpacker
 * stay within it. The first two tests are pure arithmetic: text in the style of /proc is parsed
 * into bytes, and made-up states are turned into a reservable amount. The fixture's tests run
 * their work in a child process under a real limit, because a lowered limit would otherwise stay
 * with the tests that follow. Each such body returns an empty string on success or a message
 * saying what went wrong, and the parent expects exit code 0.
 */
#include "QzAddressSpace.h"

#include "AddressSpaceLimit.h"
#include "LargeBlockPool.h"
#include "QzZip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGB = std::uint64_t{1} << 30;

TEST(QzAddressSpaceTest, ReadsKilobyteFields)
{
    // XVmSize and VmSizeX stand before the real VmSize, so a plain substring search would stop at
    // the wrong one. The number under Huge is above 2^64 - 1 and must be refused, not wrapped.
    const std::string status = "Name:\tqz\nVmPeak:\t  200 kB\nXVmSize:\t 7 kB\nVmSizeX:\t 9 kB\nVmSize:\t   1234 kB\n"
                               "Bad:\tkB\nHuge:\t99999999999999999999 kB\nLast:\t5 kB";
    const struct {
        const char* name;
        bool found;
        std::uint64_t bytes;
    } rows[] = {
        {"VmSize", true, 1234 * 1024}, // not the field it prefixes, nor one it ends
        {"VmPeak", true, 200 * 1024},
        {"Last", true, 5 * 1024}, // no line break after it
        {"VmSiz", false, 0},
        {"Name", false, 0},
        {"Bad", false, 0},
        {"Huge", false, 0},
        {"Missing", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // 42 is a marker: a failed read has to leave the caller's value as it was.
        std::uint64_t bytes = 42;
        EXPECT_EQ(qz::ReadKilobyteField(status, row.name, bytes), row.found);
        EXPECT_EQ(bytes, row.found ? row.bytes : 42u);
    }
    std::uint64_t limit = 0;
    EXPECT_TRUE(qz::ReadKilobyteField("MemTotal:       24000000 kB\nCommitLimit:    12341040 kB\n", "CommitLimit", limit));
    EXPECT_EQ(limit, std::uint64_t{12341040} * 1024);
}

TEST(QzAddressSpaceTest, ReservationsKeepTheHeadroomUnderTheTighterLimit)
{
    // The driver and its threads are still to come while less than their footprint is mapped.
    const std::uint64_t e = qz::ExpectedFootprint();
    const std::uint64_t late = qz::kLateAddressSpaceHeadroom;
    const std::uint64_t none = qz::kNoAddressSpaceLimit;
    // The rows with 100 MB mapped hold only while the unmapped part of the footprint is larger
    // than the late margin; otherwise the margin would decide and their numbers would be wrong.
    ASSERT_GT(e, 100 * kMB + late);
    const struct {
        const char* name;
        qz::AddressSpaceState state;
        // In the third row 1100 MB are mapped, of which 1 GB is reservations, so only 76 MB count
        // towards the footprint. The limit of e + 2 GB less the reserved 1 GB less e leaves 1 GB.
        std::uint64_t reservable;
    } rows[] = {
        {"no limit", {none, 5 * kGB, 0, false, 0, 0}, UINT64_MAX},
        {"before the driver, its footprint is kept", {e + 2 * kGB, 100 * kMB, 0, false, 0, 0}, 2 * kGB},
        {"reservations are not the driver's", {e + 2 * kGB, 1100 * kMB, kGB, false, 0, 0}, kGB},
        {"with the driver up, a margin", {e + 2 * kGB, e, 0, false, 0, 0}, 2 * kGB - late},
        {"past the footprint, a margin", {e + 3 * kGB, e + kGB, 0, false, 0, 0}, 2 * kGB - late},
        {"the footprint is all the limit holds", {e, 100 * kMB, 0, false, 0, 0}, 0},
        {"more mapped than the limit", {kGB, 2 * kGB, 0, false, 0, 0}, 0},
        {"strict overcommit alone", {none, e, 0, true, 6 * kGB, 2 * kGB}, 4 * kGB - late},
        {"the commit limit is tighter", {e + 8 * kGB, e, 0, true, 6 * kGB, 2 * kGB}, 4 * kGB - late},
        {"the address-space limit is tighter", {e + 3 * kGB, e, 0, true, 6 * kGB, 2 * kGB}, 3 * kGB - late},
        {"more committed than the commit limit", {none, e, 0, true, 4 * kGB, 6 * kGB}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(qz::ReservableBytes(row.state), row.reservable);
    }
}

class UnderAnAddressSpaceLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef QZ_TEST_UNDER_ASAN
        // Skipping in SetUp keeps the test body from running. AddressSanitizer maps a huge shadow
        // region, which an address-space limit does not go together with.
        GTEST_SKIP() << kNoAddressSpaceLimitUnderAsan;
#endif
        // In this style the child starts the test binary afresh and runs the test again up to the
        // EXPECT_EXIT, so it does not inherit the address space the parent has filled. Whatever a
        // body prepares beforehand is therefore prepared in the child as well.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(UnderAnAddressSpaceLimit, TheStateReadsTheLimitAndWhatIsMapped)
{
    EXPECT_EXIT(RunUnderAddressSpaceLimit(64 * kMB,
                           [] {
                               const qz::AddressSpaceState state = qz::ReadAddressSpaceState();
                               // The limit is read back from the system, so the state is compared
                               // with what the process really runs under and not with a figure
                               // worked out here.
                               rlimit limit{};
                               getrlimit(RLIMIT_AS, &limit);
                               if (state.limit != limit.rlim_cur)
                                   return std::string("the limit is not the process's");
                               if (state.mapped == 0 || state.mapped > state.limit)
                                   return "mapped: " + std::to_string(state.mapped);
                               return std::string();
                           }),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(UnderAnAddressSpaceLimit, FreshBlocksLeaveTheHeadroom)
{
    // Both blocks fit under the limit; only the small one leaves the headroom free.
    EXPECT_EXIT(RunUnderAddressSpaceLimit(64 * kMB,
                           [] {
                               void* fits = LargeBlockPool::AllocateZeroed(32 * kMB);
                               if (!fits)
                                   return std::string("a block within the room left was refused");
                               LargeBlockPool::FreeZeroed(fits, 32 * kMB);
                               // 256 MB is four times the 64 MB of room, so it can only come out
                               // of the headroom and must be refused with null.
                               void* into = LargeBlockPool::AllocateZeroed(256 * kMB);
                               if (into)
                                   return std::string("a block that eats into the headroom was handed out");
                               // A refusal must not spill over to small requests: 1000 bytes come
                               // from the heap and still pass.
                               void* small = LargeBlockPool::AllocateZeroed(1000);
                               if (!small)
                                   return std::string("a heap block was refused");
                               LargeBlockPool::FreeZeroed(small, 1000);
                               return std::string();
                           }),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(UnderAnAddressSpaceLimit, SmallBlocksPassWhenNoRoomIsLeft)
{
    // With nothing left past the headroom, blocks of a small package still pass, up to the
    // allowance in all.
    EXPECT_EXIT(RunUnderAddressSpaceLimit(0,
                           [] {
                               // Two blocks make 48 MB and pass; a third would make 72 MB and is
                               // refused. Freeing one brings the total down to 24 MB, so the next
                               // request fits again. The allowance thus counts what is held now,
                               // not what was ever handed out.
                               void* first = LargeBlockPool::AllocateZeroed(24 * kMB);
                               void* second = LargeBlockPool::AllocateZeroed(24 * kMB);
                               if (!first || !second)
                                   return std::string("a small package's block was refused");
                               void* past = LargeBlockPool::AllocateZeroed(24 * kMB);
                               if (past)
                                   return std::string("a block past the allowance was handed out");
                               LargeBlockPool::FreeZeroed(first, 24 * kMB);
                               void* again = LargeBlockPool::AllocateZeroed(24 * kMB);
                               if (!again)
                                   return std::string("a block given back did not return to the allowance");
                               LargeBlockPool::FreeZeroed(again, 24 * kMB);
                               LargeBlockPool::FreeZeroed(second, 24 * kMB);
                               return std::string();
                           }),
                ::testing::ExitedWithCode(0), "");
}

// Returns the bytes as a zlib stream, or an empty vector if compression fails, which callers have
// to check. compressBound gives the worst-case size for the buffer; compress2 then sets size to
// the bytes really used, and the vector is cut to that.
std::vector<unsigned char> Pack(const std::vector<unsigned char>& bytes, int level)
{
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<unsigned char> packed(size);
    if (compress2(packed.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), level) != Z_OK)
        return {};
    packed.resize(size);
    return packed;
}

TEST_F(UnderAnAddressSpaceLimit, AStreamUnpacksIntoWhatCanBeReserved)
{
    // Stored, so the file is as large as its output, and 32 times it is more than the limit
    // leaves (at most the footprint and the room): a guess from the file's size cannot be
    // had, what is left can.
    const std::uint64_t room = 192 * kMB;
    // A 32nd of the footprint and room together, plus a quarter, rounded down to whole megabytes.
    // If the two came to 1024 MB, the size would be 40 MB, and 32 times that is 1280 MB, more than
    // the limit can hold.
    const std::size_t size = static_cast<std::size_t>((qz::ExpectedFootprint() + room) / 32 * 5 / 4 / kMB * kMB);
    std::vector<unsigned char> original(size);
    // One byte in each 4096 is set, so a misplaced piece of output can show. Offset 4096 gets 1 *
    // 7 = 7, which the child checks along with the last byte.
    for (std::size_t i = 0; i < size; i += 4096)
        original[i] = static_cast<unsigned char>(i / 4096 * 7);
    original.back() = 0x5A;
    const std::vector<unsigned char> packed = Pack(original, 0);
    ASSERT_FALSE(packed.empty());
    // The source is no longer needed: the check below works from size and two known bytes, so a
    // second copy need not take up memory.
    original.clear();
    original.shrink_to_fit();
    EXPECT_EXIT(RunUnderAddressSpaceLimit(room,
                           [&] {
                               CUnZip unzip(false);
                               if (!unzip.UnZipBuffer(packed.data(), static_cast<int>(packed.size())))
                                   return "refused, " + std::to_string(unzip.GetUnpackedBeforeFailure() >> 20) +
                                          " MB unpacked";
                               const unsigned char* out = unzip.GetBuffer();
                               if (unzip.GetLength() != size || out[4096] != 7 || out[size - 1] != 0x5A)
                                   return std::string("the output is not the stream's");
                               return std::string();
                           }),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(UnderAnAddressSpaceLimit, AStreamLargerThanCanBeReservedSaysHowFarItGot)
{
    // The room is more than the small reservations' allowance, so it is the room that bounds.
    const std::vector<unsigned char> packed = Pack(std::vector<unsigned char>(192 * kMB, 0), 1);
    ASSERT_FALSE(packed.empty());
    EXPECT_EXIT(RunUnderAddressSpaceLimit(96 * kMB,
                           [&] {
                               CUnZip unzip(false);
                               if (unzip.UnZipBuffer(packed.data(), static_cast<int>(packed.size())))
                                   return std::string("unpacked into the headroom");
                               // All the room that was left, not a half of it after a refusal.
                               const std::size_t got = unzip.GetUnpackedBeforeFailure();
                               // More than 48 MB shows that the unpacker got past half the room,
                               // and no more than 96 MB that it left the headroom alone.
                               if (unzip.GetFailure() != CUnZip::Failure::OutOfMemory || got <= 48 * kMB || got > 96 * kMB)
                                   return "unpacked " + std::to_string(got) + " bytes";
                               // The allowed output still has to be the general memory limit, so a
                               // caller can tell running out of room from reaching that limit.
                               if (unzip.GetOutputAllowed() != CUnZip::MemoryLimit())
                                   return std::string("the output allowed is not the memory limit");
                               return std::string();
                           }),
                ::testing::ExitedWithCode(0), "");
}

} // namespace
