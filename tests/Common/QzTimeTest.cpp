/*
 * Checks that GetTimeMs is the performance counter scaled by QpcMsPerTick and cut to whole
 * milliseconds, and that it never runs backwards.
 */
#include "QzTime.h"

#include "QzClock.h"
#include "TestTimeScale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

TEST(GetTimeMsTest, ScalesTheTickCounterToMilliseconds)
{
    int64_t frequency = 0;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    // Set by static initialisation, before any test ran.
    EXPECT_DOUBLE_EQ(1000.0 / static_cast<double>(frequency), QpcMsPerTick);

    int64_t before = 0, after = 0;
    // The call sits between two raw readings, so its result must lie between their scaled values;
    // equality is allowed because all three can fall in the same millisecond.
    QueryPerformanceCounter(&before);
    const int64_t ms = GetTimeMs();
    QueryPerformanceCounter(&after);
    EXPECT_LE(static_cast<int64_t>(static_cast<double>(before) * QpcMsPerTick), ms);
    EXPECT_GE(static_cast<int64_t>(static_cast<double>(after) * QpcMsPerTick), ms);
}

TEST(GetTimeMsTest, IsMonotonicAndAdvancesWithASleep)
{
    int64_t previous = GetTimeMs();
    for (int i = 0; i < 10000; ++i) {
        const int64_t now = GetTimeMs();
        ASSERT_LE(previous, now);
        previous = now;
    }

    const int64_t start = GetTimeMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t elapsed = GetTimeMs() - start;
    // Truncation of both readings can cost up to one millisecond.
    EXPECT_GE(elapsed, 49);
    // A sleep may overrun on a busy machine, so the upper bound is wide and stretches with
    // TestTimeScale.
    EXPECT_LT(elapsed, 5000 * TestTimeScale());
}

} // namespace
