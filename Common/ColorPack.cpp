/*
 * Converts packed colours through a lookup table from 8-bit sRGB to 16-bit linear values. The
 * table is filled once under a once_flag, which ArgbToRgba also passes through before each linear
 * conversion.
 */
#include "ColorPack.h"

#include <algorithm>
#include <cmath>
#include <mutex>

uint16_t Srgb8ToLinear16Table[256];

namespace {

std::once_flag s_tableFilled;

float SrgbToLinearExact(float x)
{
    if (x > 0.04045)
        return static_cast<float>(std::pow((x + 0.055) * 0.9478672985781991, 2.4));
    return x * 0.07739938f;
}

} // namespace

void FillSrgb8ToLinear16Table()
{
    std::call_once(s_tableFilled, [] {
        for (int i = 0; i < 256; ++i) {
            // For i = 128 the input is about 0.50196, the linear value about 0.21586 and the entry
            // 14146, from which ArgbToRgba gets 14146 * 255 >> 16 = 55.
            const float linear = SrgbToLinearExact(static_cast<float>(i) * 0.003921569f);
            const long scaled = std::lrint(linear * 65535.0f);
            Srgb8ToLinear16Table[i] = static_cast<uint16_t>(std::clamp(scaled, 0L, 65535L));
        }
    });
}

uint32_t ArgbToRgba(uint32_t argb, bool linear)
{
    uint32_t r = (argb >> 16) & 0xFFu;
    uint32_t g = (argb >> 8) & 0xFFu;
    uint32_t b = argb & 0xFFu;
    const uint32_t a = argb >> 24;
    if (linear) {
        // Callers may run before the colour tables are initialised.
        FillSrgb8ToLinear16Table();
        r = (Srgb8ToLinear16Table[r] * 255u) >> 16;
        g = (Srgb8ToLinear16Table[g] * 255u) >> 16;
        b = (Srgb8ToLinear16Table[b] * 255u) >> 16;
    }
    return r | (g << 8) | (b << 16) | (a << 24);
}
