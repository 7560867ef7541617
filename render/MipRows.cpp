#include "internal/MipRows.h"

#include "ColorTables.h"

#include "ColorPack.h"

#include <opencv2/core/hal/intrin.hpp>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QZ_WIDE_BOX_ROWS 1
#if !defined(__clang__)
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register and warn about it
// where they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace {

constexpr int kChunkPixels = 64;

inline uint16_t BoxMean(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return static_cast<uint16_t>((a + b + c + d + 2) >> 2);
}

#ifdef QZ_WIDE_BOX_ROWS

#define QZ_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// The decoding table split into its low and high bytes, 64 entries to a register, so that a
// byte permute looks up 64 source bytes at once.
QZ_WIDE void LoadBytePlanes(__m512i* low, __m512i* high)
{
    for (int i = 0; i < 4; ++i) {
        const __m512i first = _mm512_loadu_si512(Srgb8ToLinear16Table + 64 * i);
        const __m512i second = _mm512_loadu_si512(Srgb8ToLinear16Table + 64 * i + 32);
        low[i] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi16_epi8(first)),
                                    _mm512_cvtepi16_epi8(second), 1);
        high[i] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi16_epi8(_mm512_srli_epi16(first, 8))),
                                     _mm512_cvtepi16_epi8(_mm512_srli_epi16(second, 8)), 1);
    }
}

// Bytes 6 and 7 of every eight are the two pixels' alphas, which are not decoded.
constexpr __mmask64 kAlphaBytes = 0xC0C0C0C0C0C0C0C0ull;

QZ_WIDE inline void DecodeBytes(__m512i bytes, const __m512i* low, const __m512i* high, __m512i& lowOut,
                                __m512i& highOut)
{
    const __mmask64 upperHalf = _mm512_movepi8_mask(bytes);
    lowOut = _mm512_mask_blend_epi8(upperHalf, _mm512_permutex2var_epi8(low[0], bytes, low[1]),
                                    _mm512_permutex2var_epi8(low[2], bytes, low[3]));
    highOut = _mm512_mask_blend_epi8(upperHalf, _mm512_permutex2var_epi8(high[0], bytes, high[1]),
                                     _mm512_permutex2var_epi8(high[2], bytes, high[3]));
    lowOut = _mm512_mask_mov_epi8(lowOut, kAlphaBytes, bytes);
    highOut = _mm512_maskz_mov_epi8(static_cast<__mmask64>(~kAlphaBytes), highOut);
}

// Word pairs of one channel (pixels p and p + 1) summed into 32-bit lanes. The multiply-add
// is signed, so the words go in biased by -32768 and the sums come out 65536 short.
QZ_WIDE inline __m512i BiasedPairSums(__m512i words)
{
    return _mm512_madd_epi16(_mm512_xor_si512(words, _mm512_set1_epi16(static_cast<short>(0x8000))),
                             _mm512_set1_epi16(1));
}

// Eight target pixels a step: 16 source pixels of each row, their bytes reordered so that the
// two pixels of a horizontal pair sit side by side per channel.
QZ_WIDE int BoxRowFromSrgbWide(const uint8_t* row0, const uint8_t* row1, uint16_t* out, int width)
{
    __m512i low[4], high[4];
    LoadBytePlanes(low, high);
    const __m512i pairOrder =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
    // The rounding 2, plus the 4 * 32768 the biased pair sums of both rows lack.
    const __m512i rounding = _mm512_set1_epi32(2 + 4 * 32768);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        // Each source byte is read once: fetch ahead without pushing the encoding table out.
        _mm_prefetch(reinterpret_cast<const char*>(row0 + 8 * x + 2048), _MM_HINT_NTA);
        _mm_prefetch(reinterpret_cast<const char*>(row1 + 8 * x + 2048), _MM_HINT_NTA);
        const __m512i top = _mm512_shuffle_epi8(_mm512_loadu_si512(row0 + 8 * x), pairOrder);
        const __m512i bottom = _mm512_shuffle_epi8(_mm512_loadu_si512(row1 + 8 * x), pairOrder);
        __m512i topLow, topHigh, bottomLow, bottomHigh;
        DecodeBytes(top, low, high, topLow, topHigh);
        DecodeBytes(bottom, low, high, bottomLow, bottomHigh);
        // Per 128-bit lane k: the low unpack holds source pixels 4k and 4k + 1 (target 2k), the
        // high one 4k + 2 and 4k + 3 (target 2k + 1); the pack puts them back in that order.
        const __m512i even = _mm512_add_epi32(BiasedPairSums(_mm512_unpacklo_epi8(topLow, topHigh)),
                                              BiasedPairSums(_mm512_unpacklo_epi8(bottomLow, bottomHigh)));
        const __m512i odd = _mm512_add_epi32(BiasedPairSums(_mm512_unpackhi_epi8(topLow, topHigh)),
                                             BiasedPairSums(_mm512_unpackhi_epi8(bottomLow, bottomHigh)));
        _mm512_storeu_si512(out + 4 * x,
                            _mm512_packus_epi32(_mm512_srli_epi32(_mm512_add_epi32(even, rounding), 2),
                                                _mm512_srli_epi32(_mm512_add_epi32(odd, rounding), 2)));
    }
    return x;
}

// Eight target pixels a step from 16 working pixels of each row: every 128-bit lane holds one
// horizontal pair, whose two pixels the unpacks widen into 32-bit lanes.
QZ_WIDE int BoxRowWide(const uint16_t* row0, const uint16_t* row1, uint16_t* out, int width)
{
    const __m512i zero = _mm512_setzero_si512();
    const __m512i two = _mm512_set1_epi32(2);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256i halves[2];
        for (int h = 0; h < 2; ++h) {
            const __m512i top = _mm512_loadu_si512(row0 + 8 * x + 32 * h);
            const __m512i bottom = _mm512_loadu_si512(row1 + 8 * x + 32 * h);
            const __m512i sum = _mm512_add_epi32(
                _mm512_add_epi32(_mm512_unpacklo_epi16(top, zero), _mm512_unpackhi_epi16(top, zero)),
                _mm512_add_epi32(_mm512_unpacklo_epi16(bottom, zero), _mm512_unpackhi_epi16(bottom, zero)));
            halves[h] = _mm512_cvtepi32_epi16(_mm512_srli_epi32(_mm512_add_epi32(sum, two), 2));
        }
        _mm512_storeu_si512(out + 4 * x, _mm512_inserti64x4(_mm512_castsi256_si512(halves[0]), halves[1], 1));
    }
    return x;
}

#endif

bool HasWideBoxRows()
{
#ifdef QZ_WIDE_BOX_ROWS
    static const bool wide = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
    return wide;
#else
    return false;
#endif
}

void BoxRowFromSrgbPortable(const uint8_t* row0, const uint8_t* row1, uint16_t* out, int width)
{
    const uint16_t* table = Srgb8ToLinear16Table;
    for (int x = 0; x < width; ++x, row0 += 8, row1 += 8, out += 4) {
        for (int c = 0; c < 3; ++c)
            out[c] = BoxMean(table[row0[c]], table[row0[c + 4]], table[row1[c]], table[row1[c + 4]]);
        out[3] = BoxMean(row0[3], row0[7], row1[3], row1[7]);
    }
}

} // namespace

void BoxRowFromSrgb(const uint8_t* row0, const uint8_t* row1, uint16_t* out, uint8_t* srgb, int width)
{
    // Chunks small enough to stay in the first-level cache: the encoding's table look-ups then
    // run while the next source rows are still arriving from memory.
    for (int x = 0; x < width; x += kChunkPixels) {
        const int count = std::min(kChunkPixels, width - x);
        const uint8_t* top = row0 + 8 * x;
        const uint8_t* bottom = row1 + 8 * x;
        uint16_t* linear = out + 4 * x;
        int done = 0;
#ifdef QZ_WIDE_BOX_ROWS
        if (HasWideBoxRows())
            done = BoxRowFromSrgbWide(top, bottom, linear, count);
#endif
        BoxRowFromSrgbPortable(top + 8 * done, bottom + 8 * done, linear + 4 * done, count - done);
        EncodeRow(linear, srgb + 4 * x, count);
    }
}

void BoxRow(const uint16_t* row0, const uint16_t* row1, uint16_t* out, int width)
{
    int x = 0;
#ifdef QZ_WIDE_BOX_ROWS
    if (HasWideBoxRows())
        x = BoxRowWide(row0, row1, out, width);
#endif
    // Two target pixels from four source pixels of each row, in 32-bit lanes.
    const cv::v_uint32x4 two = cv::v_setall_u32(2);
    for (; x + 2 <= width; x += 2) {
        cv::v_uint32x4 a0, a1, b0, b1, c0, c1, d0, d1;
        cv::v_expand(cv::v_load(row0 + 8 * x), a0, a1);
        cv::v_expand(cv::v_load(row0 + 8 * x + 8), b0, b1);
        cv::v_expand(cv::v_load(row1 + 8 * x), c0, c1);
        cv::v_expand(cv::v_load(row1 + 8 * x + 8), d0, d1);
        const cv::v_uint32x4 left = (a0 + a1 + c0 + c1 + two) >> 2;
        const cv::v_uint32x4 right = (b0 + b1 + d0 + d1 + two) >> 2;
        cv::v_store(out + 4 * x, cv::v_pack(left, right));
    }
    for (; x < width; ++x)
        for (int c = 0; c < 4; ++c)
            out[4 * x + c] = BoxMean(row0[8 * x + c], row0[8 * x + c + 4], row1[8 * x + c], row1[8 * x + c + 4]);
}

void DecodeRow(const uint8_t* srgb, uint16_t* linear, int width)
{
    for (int x = 0; x < width; ++x, srgb += 4, linear += 4) {
        linear[0] = Srgb8ToLinear16Table[srgb[0]];
        linear[1] = Srgb8ToLinear16Table[srgb[1]];
        linear[2] = Srgb8ToLinear16Table[srgb[2]];
        linear[3] = srgb[3];
    }
}

void EncodeRow(const uint16_t* __restrict linear, uint8_t* __restrict srgb, int width)
{
    // One little-endian 32-bit store a pixel instead of four byte stores.
    for (int x = 0; x < width; ++x, linear += 4, srgb += 4) {
        const uint32_t pixel = static_cast<uint32_t>(Linear16ToSrgb8Table[linear[0]]) |
                               static_cast<uint32_t>(Linear16ToSrgb8Table[linear[1]]) << 8 |
                               static_cast<uint32_t>(Linear16ToSrgb8Table[linear[2]]) << 16 |
                               static_cast<uint32_t>(linear[3] & 0xFF) << 24;
        std::memcpy(srgb, &pixel, sizeof pixel);
    }
}
