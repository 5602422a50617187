/*
 * Turns 4-bit codes into scaled f32 values, using each code as the index into a 16-byte shuffle
 * table. A decoder works out one scale per 32 values and hands it with 16 code bytes to
 * decode_nibbles. That looks up both nibbles of each byte and passes them on in groups of eight to
 * store_scaled, which widens and multiplies them.
 */
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "ep_cpu/kernels/block_quant/block_decoders_isa.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul::avx2 {

namespace {

// Twice the E2M1 values, so every entry is an integer.
alignas(16) constexpr int8_t kDoubledE2M1[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
alignas(16) constexpr int8_t kIq4Nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10,
                                           1,    13,   25,  38,  53,  69,  89,  113};

void store_scaled(float* y, __m128i values8, __m256 scale) {
  const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(values8));
  _mm256_storeu_ps(y, _mm256_mul_ps(v, scale));
}

// 16 code bytes -> the table values of the low nibbles into y[0..15] and of
// the high nibbles into y[16..31], each times the scale.
void decode_nibbles(const uint8_t* q, __m128i table, __m256 scale, float* y) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i mask = _mm_set1_epi8(15);
  const __m128i lo = _mm_shuffle_epi8(table, _mm_and_si128(bytes, mask));
  // The shift works on 16-bit lanes, so bits of the upper byte enter the lower one. The mask drops
  // them; the shuffle would give 0 for an index with bit 7 set.
  const __m128i hi = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(bytes, 4), mask));
  store_scaled(y, lo, scale);
  store_scaled(y + 8, _mm_srli_si128(lo, 8), scale);
  store_scaled(y + 16, hi, scale);
  store_scaled(y + 24, _mm_srli_si128(hi, 8), scale);
}

}  // namespace

void decode_mxfp4_block_avx2(const uint8_t* block, float* out) {
  const uint8_t e = block[0];
  // Half the block scale against the doubled values: the same exact products.
  uint32_t bits = static_cast<uint32_t>(e) << 23;
  float half_scale;
  std::memcpy(&half_scale, &bits, 4);
  // e = 0 shifts to 0.0, so half of 2^-127 is given directly. For e = 127 the half scale is 0.5
  // and code 7 gives 12 x 0.5 = 6.
  half_scale = e == 0 ? 0x1p-128f : half_scale * 0.5f;
  const __m128i table = _mm_load_si128(reinterpret_cast<const __m128i*>(kDoubledE2M1));
  decode_nibbles(block + 1, table, _mm256_set1_ps(half_scale), out);
}

void decode_iq4_nl_block_avx2(const uint8_t* block, float d, float* out) {
  const __m128i table = _mm_load_si128(reinterpret_cast<const __m128i*>(kIq4Nl));
  decode_nibbles(block + 2, table, _mm256_set1_ps(d), out);
}

void decode_iq4_xs_block_avx2(const uint8_t* block, float d, float* out) {
  const __m128i table = _mm_load_si128(reinterpret_cast<const __m128i*>(kIq4Nl));
  const unsigned h = static_cast<unsigned>(block[2]) | (static_cast<unsigned>(block[3]) << 8);
  for (int s = 0; s < 8; ++s) {
    // Low four bits from a nibble, top two from h: s = 3 takes the high nibble of block[5] and
    // bits 6 and 7 of h. Subtracting 32 maps 0..63 to -32..31.
    const int ls = ((block[4 + s / 2] >> (4 * (s % 2))) & 15) | (((h >> (2 * s)) & 3) << 4);
    const float dl = d * static_cast<float>(ls - 32);
    decode_nibbles(block + 8 + 16 * s, table, _mm256_set1_ps(dl), out + 32 * s);
  }
}

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul::avx2
