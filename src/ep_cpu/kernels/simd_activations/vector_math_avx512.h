// 16-lane AVX-512 forms of the tanh and erf cores of vector_math_avx2.h (and
// the exponential inside erf). Each is the same sequence of IEEE operations,
// fused multiply-adds, clamps and integer steps as its 8-lane form, lane for
// lane, so both tiers give every lane the same bits: the wider form only does
// twice the lanes per instruction. A step changed in one form must be changed
// in the other; the tests hold the two to equal bits.
//
// Include only from *_avx512.cpp files compiled with AVX-512F, FMA and
// -ffp-contract=off.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace tarnel_ep_cpu::kernels::simd_activations::avx512 {

#define TARNEL_VM512_INLINE [[gnu::always_inline]] inline

TARNEL_VM512_INLINE __m512 splat_bits(uint32_t bits) {
  return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(bits)));
}

// minps / maxps return their second operand for NaN and for two zeros, as
// the 8-lane forms rely on.
TARNEL_VM512_INLINE __m512 min_cv(__m512 c, __m512 v) { return _mm512_min_ps(c, v); }
TARNEL_VM512_INLINE __m512 max_cv(__m512 c, __m512 v) { return _mm512_max_ps(c, v); }

TARNEL_VM512_INLINE __m512 or_ps(__m512 a, __m512 b) {
  return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
}
TARNEL_VM512_INLINE __m512 and_ps(__m512 a, __m512 b) {
  return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
}
TARNEL_VM512_INLINE __m512 xor_ps(__m512 a, __m512 b) {
  return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
}

template <uint32_t C0, uint32_t... Rest>
TARNEL_VM512_INLINE __m512 horner(__m512 x) {
  __m512 p = splat_bits(C0);
  ((p = _mm512_fmadd_ps(p, x, splat_bits(Rest))), ...);
  return p;
}

// erf_exp_lanes of the 8-lane form.
TARNEL_VM512_INLINE __m512 erf_exp_lanes(__m512 z) {
  const __m512 round_const = splat_bits(0x4B400000);
  z = max_cv(splat_bits(0xC2B0C0A5), z);
  __m512 b = _mm512_fmadd_ps(z, splat_bits(0x3FB8AA3B), round_const);
  __m512 n = _mm512_sub_ps(b, round_const);
  __m512 r = _mm512_fmadd_ps(n, splat_bits(0xBF317200), z);
  r = _mm512_fmadd_ps(n, splat_bits(0xB5BFBE8E), r);
  __m512 r2 = _mm512_mul_ps(r, r);
  __m512 q1 = horner<0x3AB54C6D, 0x3C093965>(r);
  __m512 q2 = horner<0x3D2AAD10, 0x3E2AAA17>(r);
  q2 = _mm512_fmadd_ps(q1, r2, q2);
  __m512 r3 = _mm512_mul_ps(r, r2);
  __m512 q3 = horner<0x3EFFFFFB, 0x3F800000, 0x3F800000>(r);
  q3 = _mm512_fmadd_ps(q2, r3, q3);
  __m512i e = _mm512_slli_epi32(_mm512_cvttps_epi32(n), 23);
  __m512 scale = _mm512_castsi512_ps(_mm512_add_epi32(e, _mm512_set1_epi32(0x3F800000)));
  return _mm512_mul_ps(q3, scale);
}

// tanh_lanes of the 8-lane form.
TARNEL_VM512_INLINE __m512 tanh_lanes(__m512 v) {
  __m512 z = min_cv(splat_bits(0x41100000), max_cv(splat_bits(0xC1100000), v));
  __m512 z2 = _mm512_mul_ps(z, z);
  __m512 p = horner<0xA59F25C0, 0x2A61337E, 0xAEBD37FF, 0x335C0041, 0x3779434A, 0x3A270DED, 0x3BA059DC>(z2);
  __m512 num = _mm512_mul_ps(z, p);
  __m512 q = horner<0x35A0D3D8, 0x38F895D6, 0x3B14AA05, 0x3BA059DD>(z2);
  return min_cv(splat_bits(0x3F800000), max_cv(splat_bits(0xBF800000), _mm512_div_ps(num, q)));
}

// erf_lanes of the 8-lane form; the lane mask of "big" stands for its
// all-ones vector (maskz_mov of a lane is the and with that vector).
TARNEL_VM512_INLINE __m512 erf_lanes(__m512 t) {
  const __m512 sign_mask = splat_bits(0x80000000);
  __m512 a = min_cv(splat_bits(0x407B3333), and_ps(t, splat_bits(0x7FFFFFFF)));
  const __mmask16 big = _mm512_cmp_ps_mask(a, splat_bits(0x3F6C0000), _CMP_GT_OQ);
  __m512 small = _mm512_setzero_ps();
  if (big != 0xFFFF) {
    __m512 a2 = _mm512_mul_ps(a, a);
    __m512 s = horner<0xBA1D0D41, 0x3BA39FA4, 0xBCDB45E9, 0x3DE70D23, 0xBEC09370, 0x3E0375D3>(a2);
    small = _mm512_maskz_mov_ps(static_cast<__mmask16>(~big), _mm512_fmadd_ps(s, a, a));
  }
  __m512 large = _mm512_setzero_ps();
  if (big != 0) {
    __m512 ab = _mm512_maskz_mov_ps(big, a);
    __m512 ab2 = _mm512_mul_ps(ab, ab);
    __m512 ab3 = _mm512_mul_ps(ab, ab2);
    __m512 g = horner<0x37911480, 0xB9C8E966>(ab);
    __m512 h = horner<0x3B7E899B, 0xBCC6B180>(ab);
    h = _mm512_fmadd_ps(g, ab2, h);
    __m512 u = horner<0x3DDAAE58, 0x3F228550, 0x3E03CE86>(ab);
    u = _mm512_fmadd_ps(ab3, h, u);
    __m512 y = _mm512_fmadd_ps(u, ab, ab);
    large = _mm512_sub_ps(splat_bits(0x3F800000), erf_exp_lanes(xor_ps(y, sign_mask)));
  }
  return or_ps(or_ps(small, and_ps(t, sign_mask)), large);
}

#undef TARNEL_VM512_INLINE

}  // namespace tarnel_ep_cpu::kernels::simd_activations::avx512
