// The memory the process may have: the least of what bounds it, and a lowered limit followed.
#include "QzMemory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(QzMemoryTest, TheLeastBoundCountsAndUnsetOnesDoNot)
{
    // Zero and negative values both mean "no bound". With 24, 16 and 2 GiB given and the data
    // segment at 0, the answer is 2 GiB, not 0.
    struct Row {
        const char* name;
        int64_t physical, addressSpace, dataSegment, controlGroup;
        int64_t expected;
    };
    const Row rows[] = {
        {"physical_only", 24 * kGiB, 0, 0, 0, 24 * kGiB},
        {"address_space_lower", 24 * kGiB, 8 * kGiB, 0, 0, 8 * kGiB},
        {"data_segment_lower", 24 * kGiB, 0, 3 * kGiB, 0, 3 * kGiB},
        {"control_group_lower", 24 * kGiB, 16 * kGiB, 0, 2 * kGiB, 2 * kGiB},
        {"limits_above_physical", 4 * kGiB, 8 * kGiB, 16 * kGiB, 32 * kGiB, 4 * kGiB},
        {"negative_is_no_bound", -1, -1, 5 * kGiB, -1, 5 * kGiB},
        {"nothing_bounds", 0, 0, 0, 0, std::numeric_limits<int64_t>::max()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected,
                  qz::LeastMemoryBound(row.physical, row.addressSpace, row.dataSegment, row.controlGroup));
    }
}

TEST(QzMemoryTest, ALoweredLimitIsFollowed)
{
    const int64_t now = qz::ReadProcessMemoryBytes();
    EXPECT_GT(now, 0);
    EXPECT_LE(now, int64_t{sysconf(_SC_PHYS_PAGES)} * sysconf(_SC_PAGESIZE));
    EXPECT_EQ(now, qz::ProcessMemoryBytes());
    struct Row {
        const char* name;
        int resource;
    };
    const Row rows[] = {{"data_segment", RLIMIT_DATA}, {"address_space", RLIMIT_AS}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // In a child, whose limits go with it.
        const int64_t lowered = std::min<int64_t>(now / 2, 2 * kGiB) + 12345;
        const pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            // Only the soft limit is lowered, and it may not exceed the hard one, so a hard limit
            // that is already smaller ends the child with 3. The other codes are 2 when setting
            // fails, 1 for a wrong reading and 0 for a match.
            rlimit limit{};
            getrlimit(row.resource, &limit);
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(lowered))
                _exit(3);
            limit.rlim_cur = static_cast<rlim_t>(lowered);
            if (setrlimit(row.resource, &limit) != 0)
                _exit(2);
            // _exit skips the exit handlers and stream buffers that the child copied from the test
            // process.
            _exit(qz::ReadProcessMemoryBytes() == lowered ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

} // namespace
