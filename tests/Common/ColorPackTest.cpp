#include "ColorPack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(ColorPackTest, ArgbToRgbaReordersBytes)
{
    // Written first in memory order on this little-endian target: 11 22 33 80.
    const uint32_t packed = ArgbToRgba(0x80112233u, false);
    unsigned char bytes[4];
    std::memcpy(bytes, &packed, sizeof bytes);
    EXPECT_EQ(0x11, bytes[0]);
    EXPECT_EQ(0x22, bytes[1]);
    EXPECT_EQ(0x33, bytes[2]);
    EXPECT_EQ(0x80, bytes[3]);

    struct Row {
        uint32_t argb, rgba;
    };
    const Row rows[] = {
        {0x00000000u, 0x00000000u},
        {0xFFFFFFFFu, 0xFFFFFFFFu},
        {0x01020304u, 0x01040302u},
        {0xFF000000u, 0xFF000000u},
        {0x00FF0000u, 0x000000FFu},
        {0x000000FFu, 0x00FF0000u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.argb);
        EXPECT_EQ(row.rgba, ArgbToRgba(row.argb, false));
    }
}

TEST(ColorPackTest, ArgbToRgbaLinearConvertsColourButNotAlpha)
{
    // Runs without an explicit fill: the conversion must fill the table itself.
    struct Row {
        uint32_t argb, rgba;
    };
    const Row rows[] = {
        // 255 -> 65535 * 255 >> 16 = 254; 128 -> 14146 * 255 >> 16 = 55.
        {0x80FF8000u, 0x800037FEu},
        {0x00000000u, 0x00000000u},
        // Alpha is never linearised.
        {0x7F000000u, 0x7F000000u},
        {0x12808080u, 0x12373737u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.argb);
        EXPECT_EQ(row.rgba, ArgbToRgba(row.argb, true));
    }
}

TEST(ColorPackTest, Srgb8ToLinear16Table)
{
    FillSrgb8ToLinear16Table();
    struct Row {
        int index;
        uint16_t value;
    };
    const Row rows[] = {
        {0, 0},
        {1, 20},
        // 10 and 11 sit either side of the switch from the linear segment to the power curve.
        {10, 199},
        {11, 219},
        {64, 3360},
        {128, 14146},
        {254, 64952},
        {255, 65535},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "index " << row.index);
        EXPECT_EQ(row.value, Srgb8ToLinear16Table[row.index]);
    }
    for (int i = 1; i < 256; ++i)
        ASSERT_LT(Srgb8ToLinear16Table[i - 1], Srgb8ToLinear16Table[i]) << "index " << i;

    // A second fill changes nothing.
    uint16_t before[256];
    std::memcpy(before, Srgb8ToLinear16Table, sizeof before);
    FillSrgb8ToLinear16Table();
    EXPECT_EQ(0, std::memcmp(before, Srgb8ToLinear16Table, sizeof before));
}

} // namespace
