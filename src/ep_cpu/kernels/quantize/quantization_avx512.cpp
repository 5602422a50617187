// The 512-bit quantizing loops. Compiled with AVX-512 F/BW/VL/DQ; entered only
// after the run-time test. The divider is the bottleneck of this loop, and the
// 512-bit one takes twice the elements per division of the 256-bit one; the
// tail runs under lane masks.
// g++ 12's AVX-512 intrinsic headers start some results from an undefined
// register, which its flow analysis reports as used before set.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "ep_cpu/kernels/quantize/quantization_isa.h"

namespace tarnel_ep_cpu::kernels::quantization::avx512 {

namespace {

// Sixteen codes as bytes: the rounded, offset and clamped values, already in
// the 8-bit range, so the truncating narrowing keeps them whole.
__m128i quantize16(__m512 x, __m512 scale, __m512 zp, __m512 lo, __m512 hi) {
  const __m512 v = _mm512_div_ps(x, scale);
  const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  __m512 s = _mm512_add_ps(_mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), zp);
  s = _mm512_min_ps(_mm512_max_ps(s, lo), hi);
  s = _mm512_mask_mov_ps(s, nan, zp);
  return _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(s));
}

void quantize(const float* x, size_t n, float scale, int32_t zero_point, float lo, float hi, void* y) {
  const __m512 s = _mm512_set1_ps(scale), z = _mm512_set1_ps(static_cast<float>(zero_point));
  const __m512 l = _mm512_set1_ps(lo), h = _mm512_set1_ps(hi);
  auto* out = static_cast<unsigned char*>(y);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm_prefetch(prefetch_address(x + i), _MM_HINT_T0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), quantize16(_mm512_loadu_ps(x + i), s, z, l, h));
  }
  if (i < n) {
    const auto m = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm_mask_storeu_epi8(out + i, m, quantize16(_mm512_maskz_loadu_ps(m, x + i), s, z, l, h));
  }
}

}  // namespace

void quantize_u8(const float* x, size_t n, float scale, int32_t zero_point, uint8_t* y) {
  quantize(x, n, scale, zero_point, 0.0f, 255.0f, y);
}

void quantize_i8(const float* x, size_t n, float scale, int32_t zero_point, int8_t* y) {
  quantize(x, n, scale, zero_point, -128.0f, 127.0f, y);
}

}  // namespace tarnel_ep_cpu::kernels::quantization::avx512
