/*
 * Converts between floats and integer codes eight elements at a time, with one scale and at most
 * one zero point per call. Each entry point broadcasts its parameters, runs whole blocks of eight
 * with unaligned loads and stores, and leaves the last n mod 8 elements to a scalar loop with the
 * same arithmetic. Both quantizing loops go through quantize8 and differ in their clamp bounds and
 * in the last narrowing step.
 */
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/quantize/quantization_isa.h"

namespace tarnel_ep_cpu::kernels::quantization::avx2 {

namespace {

// The scalar tails: the same operations one element at a time.
template <class X>
void dequantize_tail(const X* x, size_t from, size_t n, int32_t zero_point, float scale, float* y) {
  for (size_t i = from; i < n; ++i) y[i] = static_cast<float>(static_cast<int32_t>(x[i]) - zero_point) * scale;
}

template <class Y>
void quantize_tail(const float* x, size_t from, size_t n, float scale, int32_t zp, float lo, float hi, Y* y) {
  for (size_t i = from; i < n; ++i) {
    const float v = x[i] / scale;
    // NaN has to leave here: both clamp comparisons below are false for it, and converting NaN to
    // an integer is undefined.
    if (__builtin_isnan(v)) {
      y[i] = static_cast<Y>(zp);
      continue;
    }
    const float s = __builtin_nearbyintf(v) + static_cast<float>(zp);
    // Clamping in float comes before the cast, which is undefined for values outside int32. With
    // zp = 128 and scale 1, x = 2.5 rounds to 2 and gives 130, while x = -300 gives -172 and is
    // stored as 0.
    y[i] = static_cast<Y>(static_cast<int32_t>(s < lo ? lo : (s > hi ? hi : s)));
  }
}

// Eight codes: the 32-bit integers of the rounded, offset and clamped values.
__m128i quantize8(__m256 x, __m256 scale, __m256 zp, __m256 lo, __m256 hi) {
  const __m256 v = _mm256_div_ps(x, scale);
  // Unordered with itself means NaN. The mask is taken now because the max below returns its
  // second operand for NaN, which would turn those lanes into lo.
  const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
  __m256 s = _mm256_add_ps(_mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), zp);
  s = _mm256_min_ps(_mm256_max_ps(s, lo), hi);
  s = _mm256_blendv_ps(s, zp, nan);
  const __m256i i32 = _mm256_cvtps_epi32(s);
  // The two halves are packed as 128-bit registers because a 256-bit pack works per lane and would
  // interleave them. Clamped codes fit 16 bits, so nothing saturates here.
  return _mm_packs_epi32(_mm256_castsi256_si128(i32), _mm256_extracti128_si256(i32, 1));
}

}  // namespace

void dequantize_i8(const int8_t* x, size_t n, int32_t zero_point, float scale, float* y) {
  const __m256i z = _mm256_set1_epi32(zero_point);
  const __m256 s = _mm256_set1_ps(scale);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i)));
    _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(v, z)), s));
  }
  dequantize_tail(x, i, n, zero_point, scale, y);
}

void dequantize_u8(const uint8_t* x, size_t n, int32_t zero_point, float scale, float* y) {
  const __m256i z = _mm256_set1_epi32(zero_point);
  const __m256 s = _mm256_set1_ps(scale);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i)));
    _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(v, z)), s));
  }
  dequantize_tail(x, i, n, zero_point, scale, y);
}

void dequantize_i32(const int32_t* x, size_t n, float scale, float* y) {
  const __m256 s = _mm256_set1_ps(scale);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_cvtepi32_ps(v), s));
  }
  for (; i < n; ++i) y[i] = static_cast<float>(x[i]) * scale;
}

void quantize_u8(const float* x, size_t n, float scale, int32_t zero_point, uint8_t* y) {
  const __m256 s = _mm256_set1_ps(scale), z = _mm256_set1_ps(static_cast<float>(zero_point));
  const __m256 lo = _mm256_set1_ps(0.0f), hi = _mm256_set1_ps(255.0f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_prefetch(prefetch_address(x + i), _MM_HINT_T0);
    const __m128i w16 = quantize8(_mm256_loadu_ps(x + i), s, z, lo, hi);
    // The unsigned pack keeps codes 128 to 255, which a signed one would cut to 127. Only the low
    // eight bytes are stored, so the repeated operand is just filler.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i), _mm_packus_epi16(w16, w16));
  }
  quantize_tail(x, i, n, scale, zero_point, 0.0f, 255.0f, y);
}

void quantize_i8(const float* x, size_t n, float scale, int32_t zero_point, int8_t* y) {
  const __m256 s = _mm256_set1_ps(scale), z = _mm256_set1_ps(static_cast<float>(zero_point));
  const __m256 lo = _mm256_set1_ps(-128.0f), hi = _mm256_set1_ps(127.0f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_prefetch(prefetch_address(x + i), _MM_HINT_T0);
    const __m128i w16 = quantize8(_mm256_loadu_ps(x + i), s, z, lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i), _mm_packs_epi16(w16, w16));
  }
  quantize_tail(x, i, n, scale, zero_point, -128.0f, 127.0f, y);
}

}  // namespace tarnel_ep_cpu::kernels::quantization::avx2
