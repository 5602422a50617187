// The block quantizers on 16-lane registers: one pass for the magnitude and
// a finiteness flag, one for the codes. Only a block holding a NaN or an
// infinity goes element by element.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/simd_quant/simd_quant_isa.h"

namespace tarnel_ep_cpu::kernels::simd_quant::avx512 {

namespace {

inline bool is_nan(float x) { return x != x; }

inline float magnitude(float x) { return __builtin_fabsf(x); }

// The definition for one element: half away from zero, clamped, NaN -> 0.
inline int code_of(float x, float inv, int q) {
  const float r = __builtin_roundf(x * inv);
  if (is_nan(r)) return 0;
  if (r >= static_cast<float>(q)) return q;
  if (r <= -static_cast<float>(q)) return -q;
  return static_cast<int>(r);
}

// amax over all elements (NaN ignored, infinity counted); `finite` tells
// whether every element was finite.
inline float scan(const float* src, size_t n, bool& finite) {
  const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512 inf = _mm512_set1_ps(__builtin_inff());
  __m512 vmax = _mm512_setzero_ps();
  __mmask16 all_finite = 0xffff;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 m = _mm512_and_ps(_mm512_loadu_ps(src + i), abs_mask);
    all_finite &= _mm512_cmp_ps_mask(m, inf, _CMP_LT_OQ);
    vmax = _mm512_max_ps(m, vmax);  // the second operand wins over a NaN
  }
  float amax = _mm512_reduce_max_ps(vmax);
  finite = all_finite == 0xffff;
  for (; i < n; ++i) {
    const float m = magnitude(src[i]);
    if (!(m < __builtin_inff())) finite = false;
    if (m > amax) amax = m;
  }
  if (!finite) {
    // A lane's maximum may have met a NaN in the vector scan; recount.
    amax = 0.0f;
    for (size_t j = 0; j < n; ++j) {
      const float m = magnitude(src[j]);
      if (m > amax) amax = m;
    }
  }
  return amax;
}

// Rounded, clamped codes of 16 elements as 32-bit integers.
inline __m512i codes16(const float* src, __m512 inv, __m512 qv) {
  const __m512 y = _mm512_mul_ps(_mm512_loadu_ps(src), inv);
  const __m512 t = _mm512_roundscale_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512 frac = _mm512_and_ps(_mm512_sub_ps(y, t), abs_mask);
  const __mmask16 up = _mm512_cmp_ps_mask(frac, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  const __m512 one = _mm512_or_ps(_mm512_set1_ps(1.0f), _mm512_andnot_ps(abs_mask, y));
  __m512 r = _mm512_mask_add_ps(t, up, t, one);
  r = _mm512_min_ps(_mm512_max_ps(r, _mm512_sub_ps(_mm512_setzero_ps(), qv)), qv);
  return _mm512_cvttps_epi32(r);
}

template <class T, int Q, int Offset, class Store>
float quantize(const float* src, size_t n, T* dst, Store store16) {
  bool finite = true;
  const float amax = scan(src, n, finite);
  if (amax == 0.0f) {
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<T>(Offset);
    return 0.0f;
  }
  const float scale = amax / static_cast<float>(Q);
  const float inv = static_cast<float>(Q) / amax;
  size_t i = 0;
  if (finite) {
    const __m512 iv = _mm512_set1_ps(inv), qv = _mm512_set1_ps(static_cast<float>(Q));
    for (; i + 16 <= n; i += 16) store16(dst + i, codes16(src + i, iv, qv));
  }
  for (; i < n; ++i) dst[i] = static_cast<T>(code_of(src[i], inv, Q) + Offset);
  return scale;
}

}  // namespace

float quantize_i8(const float* src, size_t n, int8_t* dst) {
  return quantize<int8_t, 127, 0>(src, n, dst, [](int8_t* d, __m512i c) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm512_cvtepi32_epi8(c));
  });
}

float quantize_i16(const float* src, size_t n, int16_t* dst) {
  return quantize<int16_t, 32767, 0>(src, n, dst, [](int16_t* d, __m512i c) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm512_cvtepi32_epi16(c));
  });
}

float quantize_u8_offset(const float* src, size_t n, uint8_t* dst) {
  return quantize<uint8_t, 127, 128>(src, n, dst, [](uint8_t* d, __m512i c) {
    // On -127..127 flipping the top bit of the byte adds 128.
    const __m128i b = _mm_xor_si128(_mm512_cvtepi32_epi8(c), _mm_set1_epi8(static_cast<char>(0x80)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), b);
  });
}

}  // namespace tarnel_ep_cpu::kernels::simd_quant::avx512
