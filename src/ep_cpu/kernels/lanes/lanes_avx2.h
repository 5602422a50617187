// The 8-lane f32 (and 4-lane f64) operations that the math bodies shared
// between ISA tiers are written in; lanes_avx512.h holds the 16-lane set
// under the same names. A body templated on the set evaluates one sequence of
// IEEE operations lane for lane, so both tiers give each lane the same bits.
//
// Include only from *_avx2.cpp files compiled with AVX2, FMA and
// -ffp-contract=off. The set has internal linkage, so no unit compiled with
// other flags can lend it its copies.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace tarnel_ep_cpu::kernels {
namespace {

#define TARNEL_LANES_INLINE [[gnu::always_inline]] static inline

struct F32x8 {
  using F = __m256;
  using I = __m256i;
  // A lane mask: all ones where a comparison held.
  using Mask = __m256;
  // Half the lanes.
  using Half = __m128;

  TARNEL_LANES_INLINE F splat(float v) { return _mm256_set1_ps(v); }
  // The f32 whose bit pattern is `bits`, so that no decimal conversion can
  // move a constant.
  TARNEL_LANES_INLINE F splat_bits(uint32_t bits) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(bits))); }
  TARNEL_LANES_INLINE F zero() { return _mm256_setzero_ps(); }
  TARNEL_LANES_INLINE F add(F a, F b) { return _mm256_add_ps(a, b); }
  TARNEL_LANES_INLINE F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  TARNEL_LANES_INLINE F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  TARNEL_LANES_INLINE F div(F a, F b) { return _mm256_div_ps(a, b); }
  TARNEL_LANES_INLINE F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  // The hardware's min and max answer their second operand when either is
  // NaN or both are zeros.
  TARNEL_LANES_INLINE F min(F a, F b) { return _mm256_min_ps(a, b); }
  TARNEL_LANES_INLINE F max(F a, F b) { return _mm256_max_ps(a, b); }
  TARNEL_LANES_INLINE F round_nearest(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  TARNEL_LANES_INLINE F and_(F a, F b) { return _mm256_and_ps(a, b); }
  TARNEL_LANES_INLINE F or_(F a, F b) { return _mm256_or_ps(a, b); }
  TARNEL_LANES_INLINE F xor_(F a, F b) { return _mm256_xor_ps(a, b); }

  TARNEL_LANES_INLINE I splat_i32(int32_t v) { return _mm256_set1_epi32(v); }
  TARNEL_LANES_INLINE I to_i32(F a) { return _mm256_cvtps_epi32(a); }
  TARNEL_LANES_INLINE I to_i32_trunc(F a) { return _mm256_cvttps_epi32(a); }
  TARNEL_LANES_INLINE I add_i32(I a, I b) { return _mm256_add_epi32(a, b); }
  TARNEL_LANES_INLINE I sub_i32(I a, I b) { return _mm256_sub_epi32(a, b); }
  template <int N>
  TARNEL_LANES_INLINE I shl(I a) { return _mm256_slli_epi32(a, N); }
  template <int N>
  TARNEL_LANES_INLINE I sar(I a) { return _mm256_srai_epi32(a, N); }
  TARNEL_LANES_INLINE F bits_f(I a) { return _mm256_castsi256_ps(a); }

  TARNEL_LANES_INLINE Mask greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  TARNEL_LANES_INLINE Mask less_equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  TARNEL_LANES_INLINE bool any(Mask m) { return _mm256_movemask_ps(m) != 0; }
  TARNEL_LANES_INLINE bool all(Mask m) { return _mm256_movemask_ps(m) == 0xFF; }
  // +0 in the lanes of m, a elsewhere; and a in the lanes of m, +0 elsewhere.
  TARNEL_LANES_INLINE F zero_where(Mask m, F a) { return _mm256_andnot_ps(m, a); }
  TARNEL_LANES_INLINE F keep_where(Mask m, F a) { return _mm256_and_ps(m, a); }

  TARNEL_LANES_INLINE Half low(F a) { return _mm256_castps256_ps128(a); }
  TARNEL_LANES_INLINE Half high(F a) { return _mm256_extractf128_ps(a, 1); }
  TARNEL_LANES_INLINE F join(Half lo, Half hi) { return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1); }

  // The f64 lanes of a half, and back (rounded to nearest).
  struct Wide {
    using F = __m256d;
    using I = __m256i;
    TARNEL_LANES_INLINE F widen(Half a) { return _mm256_cvtps_pd(a); }
    TARNEL_LANES_INLINE Half narrow(F a) { return _mm256_cvtpd_ps(a); }
    TARNEL_LANES_INLINE F splat(double v) { return _mm256_set1_pd(v); }
    TARNEL_LANES_INLINE F add(F a, F b) { return _mm256_add_pd(a, b); }
    TARNEL_LANES_INLINE F mul(F a, F b) { return _mm256_mul_pd(a, b); }
    TARNEL_LANES_INLINE F fmadd(F a, F b, F c) { return _mm256_fmadd_pd(a, b, c); }
    TARNEL_LANES_INLINE F min(F a, F b) { return _mm256_min_pd(a, b); }
    TARNEL_LANES_INLINE F max(F a, F b) { return _mm256_max_pd(a, b); }
    TARNEL_LANES_INLINE F round_nearest(F a) { return _mm256_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    TARNEL_LANES_INLINE I splat_i64(int64_t v) { return _mm256_set1_epi64x(v); }
    TARNEL_LANES_INLINE I add_i64(I a, I b) { return _mm256_add_epi64(a, b); }
    TARNEL_LANES_INLINE I sub_i64(I a, I b) { return _mm256_sub_epi64(a, b); }
    template <int N>
    TARNEL_LANES_INLINE I shl(I a) { return _mm256_slli_epi64(a, N); }
    TARNEL_LANES_INLINE I bits_i(F a) { return _mm256_castpd_si256(a); }
    TARNEL_LANES_INLINE F bits_f(I a) { return _mm256_castsi256_pd(a); }
  };
};

#undef TARNEL_LANES_INLINE

}  // namespace
}  // namespace tarnel_ep_cpu::kernels
