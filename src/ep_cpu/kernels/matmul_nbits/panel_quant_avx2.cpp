// The panel activation quantizer on 8-lane registers.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/panel_quant_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

struct V {
  using F = __m256;
  using I = __m256i;
  static constexpr size_t kLanes = 8;
  static F zero() { return _mm256_setzero_ps(); }
  static I izero() { return _mm256_setzero_si256(); }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  static F abs(F x) { return _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))); }
  // Expects magnitudes. An infinity is not less than infinity and a NaN compares false, so either
  // one clears its mask bit; a negative infinity passed without abs would get through.
  static bool all_finite(F m) {
    return _mm256_movemask_ps(_mm256_cmp_ps(m, _mm256_set1_ps(__builtin_inff()), _CMP_LT_OQ)) == 0xff;
  }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static float reduce_max(F v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
  }
  static I codes(F x, F inv) {
    const F y = _mm256_mul_ps(x, inv);
    const F t = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // A quotient of -2.5 truncates to -2 with a dropped half, and the signed one takes it to -3,
    // where rounding to even would give -2. Adding 0.5 before truncating would turn 0.49999997
    // into 1.
    const F up = _mm256_cmp_ps(abs(_mm256_sub_ps(y, t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    const F sign = _mm256_and_ps(y, _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u))));
    const F one = _mm256_or_ps(_mm256_set1_ps(1.0f), sign);
    F r = _mm256_add_ps(t, _mm256_and_ps(up, one));
    r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
    return _mm256_cvttps_epi32(r);
  }
  static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
  static int32_t reduce_add(I v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 1));
    return _mm_cvtsi128_si32(s);
  }
  // Codes within -127..127: the saturating packs keep them.
  static void store_bytes(int8_t* p, I c) {
    // The halves are split first because a 256-bit pack works within each 128-bit half and would
    // leave the codes out of order. The store writes just 8 bytes, so it stays within this
    // vector's codes.
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi16(w, w));
  }
};

#include "ep_cpu/kernels/matmul_nbits/panel_quant_body.h"

}  // namespace

size_t quantize_panel_blocks(const float* x, size_t k, size_t block, size_t b, int8_t* codes, float* scales,
                             int32_t* sums) {
  return quantize_blocks(x, k, block, b, codes, scales, sums);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
