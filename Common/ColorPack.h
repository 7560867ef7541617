// Packing of 0xAARRGGBB colours into the byte order R, G, B, A (lowest byte first).
#pragma once

#include <cstdint>

// Linear-light value of each 8-bit sRGB value, on a 0..65535 scale.
extern uint16_t Srgb8ToLinear16Table[256];

// Fills Srgb8ToLinear16Table; only the first call does work, and concurrent callers wait for it.
void FillSrgb8ToLinear16Table();

// With linear, R, G and B are converted from sRGB to linear light (alpha is kept).
uint32_t ArgbToRgba(uint32_t argb, bool linear);
