// u8 x i8 dot with the VEX byte dot-product-accumulate: 32 byte pairs per
// instruction, four per turn into one accumulator.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int_dot_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avxvnni {

namespace {

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

}  // namespace

// a must stay the unsigned operand and b the signed one. For n = 170, one 128-byte turn and one
// 32-byte step cover 160 elements, and the scalar loop adds the last 10.
int32_t dot_u8_i8(const uint8_t* a, const int8_t* b, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    // This form of the instruction wraps and does not saturate, so one accumulator keeps the exact
    // sum modulo 2^32.
    acc = _mm256_dpbusd_avx_epi32(acc, load(a + i), load(b + i));
    acc = _mm256_dpbusd_avx_epi32(acc, load(a + i + 32), load(b + i + 32));
    acc = _mm256_dpbusd_avx_epi32(acc, load(a + i + 64), load(b + i + 64));
    acc = _mm256_dpbusd_avx_epi32(acc, load(a + i + 96), load(b + i + 96));
  }
  for (; i + 32 <= n; i += 32) acc = _mm256_dpbusd_avx_epi32(acc, load(a + i), load(b + i));
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  // Unsigned from here on, so that a wrapping tail addition stays defined.
  uint32_t r = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  for (; i < n; ++i) r += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(r);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avxvnni
