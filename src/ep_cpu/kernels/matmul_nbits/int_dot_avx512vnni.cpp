// u8 x i8 dot with the 512-bit byte dot-product-accumulate: 64 byte pairs per
// instruction, four per turn, then one 32-byte step.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int_dot_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512vnni {

namespace {

inline __m512i load(const void* p) { return _mm512_loadu_si512(p); }

}  // namespace

// The instruction reads its first data operand as unsigned and its second as signed, so a and b
// must not be swapped. For n = 300, one 256-byte turn runs, no 64-byte step fits, the 32-byte step
// takes 256 to 287 and the scalar loop adds the last 12.
int32_t dot_u8_i8(const uint8_t* a, const int8_t* b, size_t n) {
  __m512i acc = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    acc = _mm512_dpbusd_epi32(acc, load(a + i), load(b + i));
    acc = _mm512_dpbusd_epi32(acc, load(a + i + 64), load(b + i + 64));
    acc = _mm512_dpbusd_epi32(acc, load(a + i + 128), load(b + i + 128));
    acc = _mm512_dpbusd_epi32(acc, load(a + i + 192), load(b + i + 192));
  }
  for (; i + 64 <= n; i += 64) acc = _mm512_dpbusd_epi32(acc, load(a + i), load(b + i));
  // The total continues in uint32_t because unsigned wrapping is defined, while signed overflow is
  // not.
  uint32_t r = static_cast<uint32_t>(_mm512_reduce_add_epi32(acc));
  if (i + 32 <= n) {
    const __m256i d = _mm256_dpbusd_epi32(_mm256_setzero_si256(),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    r += static_cast<uint32_t>(_mm_cvtsi128_si32(s));
    i += 32;
  }
  for (; i < n; ++i) r += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(r);
}

namespace {

#include "ep_cpu/kernels/lanes/transpose16_body.h"

// The exact integer dot of one block as 16 partial lanes (their total is the
// dot; the lanes beyond a short block's width are 0).
inline __m512i block_lanes(const uint8_t* a, const int8_t* b, size_t n) {
  // Blocks of 16 and 32 get loads of their own width: a 64-byte load would also multiply in the
  // codes of the following blocks.
  if (n == 16) {
    const __m128i d = _mm_dpbusd_epi32(_mm_setzero_si128(), _mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    return _mm512_zextsi128_si512(d);
  }
  if (n == 32) {
    const __m256i d = _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
    return _mm512_zextsi256_si512(d);
  }
  __m512i acc = _mm512_setzero_si512();
  // n has to be a multiple of 64 here, since the last step has no mask for a partial load.
  for (size_t i = 0; i < n; i += 64) acc = _mm512_dpbusd_epi32(acc, load(a + i), load(b + i));
  return acc;
}

}  // namespace

void int8_rows16(const Int8Rows& w, const uint8_t* act, const float* ascales, size_t first, float* out) {
  // Gather offsets of one block across sixteen rows: with n_blocks = 3 they are 0, 3, 6 up to 45.
  const __m512i index = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(static_cast<int>(w.n_blocks)));
  __m512 sum = _mm512_setzero_ps();
  for (size_t b = 0; b < w.n_blocks; ++b) {
    // Whole blocks are read, the last one included, so act must be filled to n_blocks x block_size
    // bytes.
    const uint8_t* a = act + b * w.block_size;
    __m512 lanes[16];
    for (size_t r = 0; r < 16; ++r) {
      const int8_t* row = w.codes + (first + r) * w.padded + b * w.block_size;
      lanes[r] = _mm512_castsi512_ps(block_lanes(a, row, w.block_size));
    }
    transpose16(lanes);
    __m512i d = _mm512_castps_si512(lanes[0]);
    // After the transpose, vector j holds partial lane j of the sixteen rows, so fifteen vertical
    // additions give one dot per row.
    for (int j = 1; j < 16; ++j) d = _mm512_add_epi32(d, _mm512_castps_si512(lanes[j]));
    const size_t at = first * w.n_blocks + b;
    const __m512i sums = _mm512_i32gather_epi32(index, w.block_sums + at, 4);
    // Removes the activation offset of 128: the sum of (a - 128) x b equals the sum of a x b minus
    // 128 times the sum of b, and the shift by 7 is that product. For code 130 and weight 3, 390 -
    // 384 = 6, which is 2 x 3.
    const __m512 h = _mm512_cvtepi32_ps(_mm512_sub_epi32(d, _mm512_slli_epi32(sums, 7)));
    // The two scales are multiplied together before they meet the integer dot, and this order
    // fixes the f32 rounding.
    const __m512 p = _mm512_mul_ps(_mm512_set1_ps(ascales[b]), _mm512_i32gather_ps(index, w.scales + at, 4));
    sum = _mm512_add_ps(sum, _mm512_mul_ps(p, h));
  }
  _mm512_storeu_ps(out, sum);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512vnni
