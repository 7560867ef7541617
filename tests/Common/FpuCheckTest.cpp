#include "FpuCheck.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <stdexcept>
#include <string>

namespace {

TEST(FpuCheckTest, PassesUnderStrictArithmetic)
{
    EXPECT_NO_THROW(FpuCheck());
}

#ifdef FE_UPWARD
TEST(FpuCheckTest, ThrowsWhenArithmeticDoesNotRoundToNearest)
{
    // Rounding upward makes 1 + eps / 10 come out as 1 + eps, as relaxed code would.
    const int saved = std::fegetround();
    ASSERT_EQ(0, std::fesetround(FE_UPWARD));
    std::string message;
    try {
        FpuCheck();
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    std::fesetround(saved);
    EXPECT_EQ("optimizations detected for this file", message);
}
#endif

} // namespace
