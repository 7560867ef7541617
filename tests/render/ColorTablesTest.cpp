/*
 * Checks the sRGB conversion functions and lookup tables against the exact curve, once
 * InitColorTables has filled them.
 */
#include "ColorTables.h"

#include "ColorPack.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ColorTablesTest, SplinesFollowTheExactCurves)
{
    InitColorTables();
    EXPECT_NEAR(SrgbToLinear(0.0f), 0.0f, 1e-6f);
    EXPECT_NEAR(SrgbToLinear(1.0f), 1.0f, 1e-5f);
    EXPECT_NEAR(SrgbToLinear(0.5f), 0.214f, 5e-4f);
    // Against the exact curve over the whole range, and back again.
    for (int i = 0; i <= 255; ++i) {
        float x = static_cast<float>(i) / 255.0f;
        double exact = x > 0.04045 ? std::pow((x + 0.055) / 1.055, 2.4) : x / 12.92;
        EXPECT_NEAR(SrgbToLinear(x), exact, 2e-5) << i;
        EXPECT_NEAR(SrgbByteToLinearTable[i], exact, 2e-5) << i;
        // LinearToSrgb takes linear light scaled by 1024, so full light goes in as 1024 and comes
        // back as 1.
        EXPECT_NEAR(LinearToSrgb(static_cast<float>(exact) * 1024.0f), x, 2e-3) << i;
    }
    EXPECT_EQ(Srgb8ToLinear16Table[0], 0);
    // 128 / 255 is 0.50196, which is 0.21586 in linear light, and times 65535 that gives 14146.
    EXPECT_EQ(Srgb8ToLinear16Table[128], 14146);
    EXPECT_EQ(Srgb8ToLinear16Table[255], 65535);
    EXPECT_NEAR(ReciprocalTable[3], 1.0f / 3.0f, 1e-7f);
}

} // namespace
