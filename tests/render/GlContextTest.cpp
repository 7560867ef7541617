/*
 * Checks the choice of a pixel format without a display, by running a table of hand-written
 * candidate lists through RankPixelFormats. Each row names the format that should win, and the
 * last checks cover an empty list and a missing window.
 */
#include "GlContext.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
    const char* name;
    std::vector<PixelFormatCandidate> candidates; // format, samples, depth, rank
    int wantedSamples;
    int wantedDepth;
    // Compared with the chosen candidate's format, not with its index: in the first row index 2
    // wins, which is format 13.
    int expectedFormat;
};

// The driver's order is the rank; the formats are numbered so a wrong pick shows which.
const Case kCases[] = {
    {"start_up_context_takes_fewest_samples_and_shallowest_depth",
     {{11, 4, 24, 0}, {12, 0, 24, 1}, {13, 0, 0, 2}, {14, 0, 16, 3}}, 0, 0, 13},
    {"window_wants_depth_24", {{11, 0, 16, 0}, {12, 0, 32, 1}, {13, 0, 24, 2}}, 0, 24, 13},
    {"exact_samples_then_smallest_depth_not_below", {{11, 8, 24, 0}, {12, 4, 32, 1}, {13, 4, 24, 2}}, 4, 24, 13},
    {"next_larger_sample_count_when_none_exact", {{11, 8, 32, 0}, {12, 8, 24, 1}, {13, 2, 24, 2}}, 4, 24, 12},
    {"ties_keep_the_driver_order", {{11, 4, 24, 3}, {12, 4, 24, 1}, {13, 4, 24, 2}}, 4, 24, 12},
    {"all_smaller_takes_most_samples_deepest", {{11, 2, 16, 0}, {12, 2, 24, 1}, {13, 0, 24, 2}}, 4, 24, 12},
    {"same_samples_shallower_only_goes_to_more_samples", {{11, 4, 16, 0}, {12, 8, 16, 1}}, 4, 24, 12},
};

TEST(GlContextTest, RankingFollowsSamplesThenDepthThenDriverOrder)
{
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        int index = RankPixelFormats(row.candidates, row.wantedSamples, row.wantedDepth);
        // Stops before the cast below, where -1 would turn into a huge index.
        ASSERT_GE(index, 0);
        EXPECT_EQ(row.candidates[static_cast<std::size_t>(index)].format, row.expectedFormat);
    }
    // With nothing to choose from the result is -1, which is no valid index.
    EXPECT_EQ(RankPixelFormats({}, 4, 24), -1);
}

TEST(GlContextTest, NoContextWithoutAWindow)
{
    EXPECT_EQ(CreateGLContext(nullptr, 4, false, true), nullptr);
}

} // namespace
