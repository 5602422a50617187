// The 16-lane f32 (and 8-lane f64) operations of lanes_avx2.h under the same
// names, each the same IEEE operation lane for lane; a comparison gives a
// mask register instead of a vector of all-ones lanes.
//
// Include only from *_avx512.cpp files compiled with AVX-512F/DQ, FMA and
// -ffp-contract=off. The set has internal linkage, so no unit compiled with
// other flags can lend it its copies.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace tarnel_ep_cpu::kernels {
namespace {

// Undefined again at the end of the header, so a unit can include lanes_avx2.h as well, which
// defines the same macro.
#define TARNEL_LANES_INLINE [[gnu::always_inline]] static inline

// Every operation is static, so a shared body takes the set as a type parameter and names vectors
// only through F, I, Mask and Half. Mask is an integer type here, unlike the AVX2 set where it
// equals F: a body that passes a Mask to and_ or or_ compiles there but not here, so masks belong
// in any, all, zero_where and keep_where.
struct F32x16 {
  using F = __m512;
  using I = __m512i;
  using Mask = __mmask16;
  using Half = __m256;

  TARNEL_LANES_INLINE F splat(float v) { return _mm512_set1_ps(v); }
  TARNEL_LANES_INLINE F splat_bits(uint32_t bits) { return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(bits))); }
  TARNEL_LANES_INLINE F zero() { return _mm512_setzero_ps(); }
  TARNEL_LANES_INLINE F add(F a, F b) { return _mm512_add_ps(a, b); }
  TARNEL_LANES_INLINE F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  TARNEL_LANES_INLINE F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  TARNEL_LANES_INLINE F div(F a, F b) { return _mm512_div_ps(a, b); }
  TARNEL_LANES_INLINE F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  // Operand order matters for NaN: min(x, limit) turns a NaN x into limit, while min(limit, x)
  // keeps the NaN. The same holds for max.
  TARNEL_LANES_INLINE F min(F a, F b) { return _mm512_min_ps(a, b); }
  TARNEL_LANES_INLINE F max(F a, F b) { return _mm512_max_ps(a, b); }
  // The upper four bits of the immediate give the fraction bits to keep; they are zero here, so
  // the result is a whole number. Ties go to even: 2.5 gives 2 and 3.5 gives 4.
  TARNEL_LANES_INLINE F round_nearest(F a) {
    return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  TARNEL_LANES_INLINE F and_(F a, F b) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
  }
  TARNEL_LANES_INLINE F or_(F a, F b) {
    return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
  }
  TARNEL_LANES_INLINE F xor_(F a, F b) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
  }

  TARNEL_LANES_INLINE I splat_i32(int32_t v) { return _mm512_set1_epi32(v); }
  // Rounds by the current MXCSR mode, by default to nearest even. NaN and values outside int32
  // give 0x80000000.
  TARNEL_LANES_INLINE I to_i32(F a) { return _mm512_cvtps_epi32(a); }
  TARNEL_LANES_INLINE I to_i32_trunc(F a) { return _mm512_cvttps_epi32(a); }
  TARNEL_LANES_INLINE I add_i32(I a, I b) { return _mm512_add_epi32(a, b); }
  TARNEL_LANES_INLINE I sub_i32(I a, I b) { return _mm512_sub_epi32(a, b); }
  // With bits_f this builds powers of two: for e = 3, shl<23>(3 + 127) read as f32 is 8.0.
  template <int N>
  TARNEL_LANES_INLINE I shl(I a) { return _mm512_slli_epi32(a, N); }
  // Copies the sign bit in, so it rounds down: sar<1>(-3) is -2, where integer division gives -1.
  template <int N>
  TARNEL_LANES_INLINE I sar(I a) { return _mm512_srai_epi32(a, N); }
  TARNEL_LANES_INLINE F bits_f(I a) { return _mm512_castsi512_ps(a); }

  // Ordered comparison: a lane with a NaN is clear here and in less_equal too, so neither mask is
  // the complement of the other.
  TARNEL_LANES_INLINE Mask greater(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  TARNEL_LANES_INLINE Mask less_equal(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
  TARNEL_LANES_INLINE bool any(Mask m) { return m != 0; }
  TARNEL_LANES_INLINE bool all(Mask m) { return m == 0xFFFF; }
  // ~m is computed as an int, and the cast cuts it back to sixteen bits. For m = 0x0001 the kept
  // lanes are 0xFFFE, so lane 0 becomes +0.
  TARNEL_LANES_INLINE F zero_where(Mask m, F a) { return _mm512_maskz_mov_ps(static_cast<Mask>(~m), a); }
  TARNEL_LANES_INLINE F keep_where(Mask m, F a) { return _mm512_maskz_mov_ps(m, a); }

  TARNEL_LANES_INLINE Half low(F a) { return _mm512_castps512_ps256(a); }
  TARNEL_LANES_INLINE Half high(F a) { return _mm512_extractf32x8_ps(a, 1); }
  // The cast leaves the upper half undefined; the insert then fills it with hi.
  TARNEL_LANES_INLINE F join(Half lo, Half hi) { return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1); }

  struct Wide {
    using F = __m512d;
    using I = __m512i;
    TARNEL_LANES_INLINE F widen(Half a) { return _mm512_cvtps_pd(a); }
    TARNEL_LANES_INLINE Half narrow(F a) { return _mm512_cvtpd_ps(a); }
    TARNEL_LANES_INLINE F splat(double v) { return _mm512_set1_pd(v); }
    TARNEL_LANES_INLINE F add(F a, F b) { return _mm512_add_pd(a, b); }
    TARNEL_LANES_INLINE F mul(F a, F b) { return _mm512_mul_pd(a, b); }
    TARNEL_LANES_INLINE F fmadd(F a, F b, F c) { return _mm512_fmadd_pd(a, b, c); }
    TARNEL_LANES_INLINE F min(F a, F b) { return _mm512_min_pd(a, b); }
    TARNEL_LANES_INLINE F max(F a, F b) { return _mm512_max_pd(a, b); }
    TARNEL_LANES_INLINE F round_nearest(F a) {
      return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    TARNEL_LANES_INLINE I splat_i64(int64_t v) { return _mm512_set1_epi64(v); }
    TARNEL_LANES_INLINE I add_i64(I a, I b) { return _mm512_add_epi64(a, b); }
    TARNEL_LANES_INLINE I sub_i64(I a, I b) { return _mm512_sub_epi64(a, b); }
    // The f64 exponent starts at bit 52: for e = 3, shl<52>(3 + 1023) through bits_f is 8.0.
    template <int N>
    TARNEL_LANES_INLINE I shl(I a) { return _mm512_slli_epi64(a, N); }
    TARNEL_LANES_INLINE I bits_i(F a) { return _mm512_castpd_si512(a); }
    TARNEL_LANES_INLINE F bits_f(I a) { return _mm512_castsi512_pd(a); }
  };
};

#undef TARNEL_LANES_INLINE

}  // namespace
}  // namespace tarnel_ep_cpu::kernels
