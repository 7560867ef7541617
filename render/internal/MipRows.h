// Row kernels of the mip chain on the 16-bit linear working form (see ColorKernels.h): 2 x 2
// box means rounded half up, as the area resize rounds an exact halving. They need
// InitColorTables; each call handles one target row and may run on any thread.
#pragma once

#include <cstdint>

// The box rows take a wide vector path on processors that have it (AVX-512 with byte
// permutes) and a portable one elsewhere; both give the same words.

// width target pixels from two rows of 2 * width 8-bit sRGB pixels, decoded on the way, into
// out and, encoded again, into srgb.
void BoxRowFromSrgb(const uint8_t* row0, const uint8_t* row1, uint16_t* out, uint8_t* srgb, int width);

// width target pixels from two rows of 2 * width working pixels.
void BoxRow(const uint16_t* row0, const uint16_t* row1, uint16_t* out, int width);

// The row conversions of Srgb8ToLinear16 and Linear16ToSrgb8, for one row of width pixels.
void DecodeRow(const uint8_t* srgb, uint16_t* linear, int width);
// linear and srgb must not overlap.
void EncodeRow(const uint16_t* __restrict linear, uint8_t* __restrict srgb, int width);
