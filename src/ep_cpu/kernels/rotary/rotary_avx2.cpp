// AVX2 rotation bodies: multiplies and adds rounded separately (no FMA), so
// the results are the portable loop's.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/rotary/rotary_isa.h"

namespace tarnel_ep_cpu::kernels::rotary_embedding::avx2 {

namespace {

// Eight split pairs from x and x + half into y and y + half; load and store
// widen and narrow the element type.
template <class In, class Out, class Load, class Store>
[[gnu::always_inline]] inline void rotate8(const In* x, Out* y, const float* c, const float* s, size_t half, Load load,
                                           Store store) {
  // Both halves are loaded before either store, so y may be x: the second store still uses the
  // original x1 and x2.
  const __m256 x1 = load(x), x2 = load(x + half);
  const __m256 cv = _mm256_loadu_ps(c), sv = _mm256_loadu_ps(s);
  store(y, _mm256_sub_ps(_mm256_mul_ps(x1, cv), _mm256_mul_ps(x2, sv)));
  store(y + half, _mm256_add_ps(_mm256_mul_ps(x1, sv), _mm256_mul_ps(x2, cv)));
}

__m256 load_float(const float* p) { return _mm256_loadu_ps(p); }
void store_float(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
__m256 load_half(const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
void store_half(uint16_t* p, __m256 v) {
  // The rounding mode is fixed in the instruction, so ties go to even whatever mode the thread's
  // control register holds.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

}  // namespace

// Returns the pairs done, a multiple of 8, and the caller must finish the rest: half = 20 returns
// 16 and leaves pairs 16 to 19.
size_t split_half(const float* x, float* y, const float* c, const float* s, size_t half) {
  size_t i = 0;
  for (; i + 8 <= half; i += 8) rotate8(x + i, y + i, c + i, s + i, half, load_float, store_float);
  return i;
}

size_t split_half_heads(const float* x, float* y, const float* c, const float* s, size_t half, size_t heads,
                        size_t stride) {
  size_t done = 0;
  // Each head has the same half, so the last count holds for all of them; with no heads it stays
  // 0.
  for (size_t h = 0; h < heads; ++h) done = split_half(x + h * stride, y + h * stride, c, s, half);
  return done;
}

size_t interleaved(const float* x, float* y, const float* c, const float* s, size_t pairs) {
  // Even members to the low lanes, odd to the high, across the two loads.
  const __m256i gather = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  size_t i = 0;
  for (; i + 8 <= pairs; i += 8) {
    // Floats 0 to 7 become 0 2 4 6 | 1 3 5 7, and b does the same for 8 to 15.
    const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x + 2 * i), gather);
    const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x + 2 * i + 8), gather);
    // 0x20 joins the low lanes into 0 2 4 ... 14; 0x31 joins the high lanes into 1 3 5 ... 15.
    const __m256 even = _mm256_permute2f128_ps(a, b, 0x20);
    const __m256 odd = _mm256_permute2f128_ps(a, b, 0x31);
    const __m256 cv = _mm256_loadu_ps(c + i), sv = _mm256_loadu_ps(s + i);
    const __m256 y_even = _mm256_sub_ps(_mm256_mul_ps(even, cv), _mm256_mul_ps(odd, sv));
    const __m256 y_odd = _mm256_add_ps(_mm256_mul_ps(odd, cv), _mm256_mul_ps(even, sv));
    // Unpacking stays within 128-bit lanes: lo holds pairs 0, 1, 4, 5 and hi holds 2, 3, 6, 7, so
    // the lane permutes below are needed to restore memory order.
    const __m256 lo = _mm256_unpacklo_ps(y_even, y_odd), hi = _mm256_unpackhi_ps(y_even, y_odd);
    _mm256_storeu_ps(y + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(y + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  return i;
}

size_t split_half_f16(const uint16_t* x, uint16_t* y, const float* c, const float* s, size_t half) {
  size_t i = 0;
  for (; i + 8 <= half; i += 8) rotate8(x + i, y + i, c + i, s + i, half, load_half, store_half);
  return i;
}

size_t round_trip_f16(const uint16_t* x, uint16_t* y, size_t n) {
  size_t i = 0;
  // Not a plain copy: widening turns a signaling NaN into a quiet one, while other values keep
  // their bits.
  for (; i + 8 <= n; i += 8) store_half(y + i, load_half(x + i));
  return i;
}

}  // namespace tarnel_ep_cpu::kernels::rotary_embedding::avx2
