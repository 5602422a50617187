// The six 8-lane f32 math cores behind the activation kernels: exp, log, tanh,
// logistic, erf and the exp used inside erf (tanh, erf and erf's exp are the
// bodies of vector_math_lanes.h, shared with the 16-lane forms). Each core is
// one fixed sequence of AVX2 and FMA operations per lane, with no branches,
// tables or memory access, so the result of every lane is fixed to the last
// bit by that sequence. Which products are fused and in which order terms
// are added is therefore part of the contract: do not "simplify" a step, it
// changes results.
//
// Include only from *_avx2.cpp files compiled with AVX2, FMA and
// -ffp-contract=off (so that the compiler fuses no separate steps).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "ep_cpu/kernels/lanes/lanes_avx2.h"
#include "ep_cpu/kernels/simd_activations/vector_math_lanes.h"

namespace tarnel_ep_cpu::kernels::simd_activations::avx2 {
namespace {

#define TARNEL_VM_INLINE [[gnu::always_inline]] inline

// Broadcast of the f32 whose bit pattern is `bits`; constants are spelled by
// pattern so that no decimal-to-binary conversion can move them.
TARNEL_VM_INLINE __m256 splat_bits(uint32_t bits) { return F32x8::splat_bits(bits); }

// min(c, v) / max(c, v) with the constant first: the hardware returns the
// second operand when either is NaN or both are zeros, so a NaN lane passes
// every clamp unchanged.
TARNEL_VM_INLINE __m256 min_cv(__m256 c, __m256 v) { return F32x8::min(c, v); }
TARNEL_VM_INLINE __m256 max_cv(__m256 c, __m256 v) { return F32x8::max(c, v); }

template <uint32_t... C>
TARNEL_VM_INLINE __m256 horner(__m256 x) {
  return lanes::horner<F32x8, C...>(x);
}

// e^v. Two-step power-of-two scaling (s2 then s1) reaches the subnormal range
// without the exponent field underflowing; large inputs overflow to +inf in the
// last multiplication.
TARNEL_VM_INLINE __m256 exp_lanes(__m256 v) {
  const __m256 round_const = splat_bits(0x4B400000);  // 1.5 * 2^23
  __m256 x = max_cv(splat_bits(0xC2CFF1B5), min_cv(splat_bits(0x42B18D72), v));
  __m256 b = _mm256_fmadd_ps(x, splat_bits(0x3FB8AA3B), round_const);
  __m256 n = _mm256_sub_ps(b, round_const);
  __m256 r = _mm256_fmadd_ps(n, splat_bits(0xBF317200), x);
  r = _mm256_fmadd_ps(n, splat_bits(0xB5BFBE8E), r);
  const __m256i one_bits = _mm256_set1_epi32(0x3F800000);
  __m256i k = _mm256_slli_epi32(_mm256_castps_si256(b), 23);
  __m256i m = _mm256_max_epi32(_mm256_min_epi32(k, one_bits),
                               _mm256_set1_epi32(static_cast<int>(0xC1000000u)));
  __m256 s2 = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_sub_epi32(k, m), one_bits));
  __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(m, one_bits));
  __m256 p = horner<0x3AB4A000, 0x3C092F6E, 0x3D2AADAD, 0x3E2AAA28, 0x3EFFFFFB, 0x3F800000>(r);
  __m256 t = _mm256_mul_ps(r, s2);
  t = _mm256_fmadd_ps(p, t, s2);
  return _mm256_mul_ps(t, s1);
}

TARNEL_VM_INLINE __m256 erf_exp_lanes(__m256 z) { return lanes::erf_exp_lanes<F32x8>(z); }

// ln v. Positive subnormals are prescaled by 2^25; +inf, zeros, negatives and
// NaN are patched after the polynomial.
TARNEL_VM_INLINE __m256 log_lanes(__m256 v) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = splat_bits(0x3F800000);
  __m256 sub = _mm256_and_ps(_mm256_cmp_ps(v, splat_bits(0x00800000), _CMP_LT_OQ),
                             _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
  __m256 y = _mm256_mul_ps(v, _mm256_blendv_ps(one, splat_bits(0x4C000000), sub));
  __m256 adj = _mm256_and_ps(sub, splat_bits(0x41C80000));
  __m256i yb = _mm256_castps_si256(y);
  __m256i eb = _mm256_add_epi32(_mm256_srli_epi32(yb, 23), _mm256_set1_epi32(static_cast<int>(0xFFFFFF82u)));
  __m256 e = _mm256_sub_ps(_mm256_cvtepi32_ps(eb), adj);
  __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(yb, _mm256_set1_epi32(static_cast<int>(0x807FFFFFu))),
                      _mm256_set1_epi32(0x3F000000)));
  __m256 fold = _mm256_cmp_ps(m, splat_bits(0x3F3504F3), _CMP_LT_OQ);
  e = _mm256_sub_ps(e, _mm256_and_ps(fold, one));
  m = _mm256_add_ps(m, _mm256_and_ps(fold, m));
  __m256 f = _mm256_add_ps(m, splat_bits(0xBF800000));
  __m256 z = _mm256_mul_ps(f, f);
  __m256 p = horner<0x3D9021BB, 0xBDEBD1B8, 0x3DEF251B, 0xBDFE5D4F, 0x3E11E9BF, 0xBE2AAE50, 0x3E4CCEAD,
                    0xBE7FFFFC, 0x3EAAAAAA>(f);
  __m256 w = _mm256_mul_ps(_mm256_mul_ps(z, f), p);
  w = _mm256_fmadd_ps(e, splat_bits(0xB95E8083), w);
  w = _mm256_fmadd_ps(z, splat_bits(0xBF000000), w);
  __m256 r = _mm256_add_ps(f, w);
  r = _mm256_fmadd_ps(e, splat_bits(0x3F318000), r);
  const __m256 inf = splat_bits(0x7F800000);
  r = _mm256_blendv_ps(r, inf, _mm256_cmp_ps(v, inf, _CMP_EQ_OQ));
  r = _mm256_blendv_ps(r, splat_bits(0xFF800000), _mm256_cmp_ps(v, zero, _CMP_EQ_OQ));
  r = _mm256_blendv_ps(r, splat_bits(0x7FC00000), _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
  return _mm256_blendv_ps(r, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
}

TARNEL_VM_INLINE __m256 tanh_lanes(__m256 v) { return lanes::tanh_lanes<F32x8>(v); }

TARNEL_VM_INLINE __m256 logistic_lanes(__m256 v) { return lanes::logistic_lanes<F32x8>(v); }

TARNEL_VM_INLINE __m256 erf_lanes(__m256 t) { return lanes::erf_lanes<F32x8>(t); }
TARNEL_VM_INLINE __m256 erf_abs_lanes(__m256 t) { return lanes::erf_abs_lanes<F32x8>(t); }
TARNEL_VM_INLINE __m256 erf_big_lanes(__m256 a) { return lanes::erf_big_lanes<F32x8>(a); }
TARNEL_VM_INLINE __m256 erf_small_lanes(__m256 a) { return lanes::erf_small_lanes<F32x8>(a); }
TARNEL_VM_INLINE __m256 erf_large_lanes(__m256 a) { return lanes::erf_large_lanes<F32x8>(a); }

#undef TARNEL_VM_INLINE

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::simd_activations::avx2
