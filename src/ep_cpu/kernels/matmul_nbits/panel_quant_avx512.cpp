// The panel activation quantizer on 16-lane registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/panel_quant_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

// With 16 lanes, a last block of 8 values is not a whole vector, so quantize_blocks returns its
// index instead of reading past the row.
struct V {
  using F = __m512;
  using I = __m512i;
  static constexpr size_t kLanes = 16;
  static F zero() { return _mm512_setzero_ps(); }
  static I izero() { return _mm512_setzero_si512(); }
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F abs(F x) { return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff))); }
  static bool all_finite(F m) { return _mm512_cmp_ps_mask(m, _mm512_set1_ps(__builtin_inff()), _CMP_LT_OQ) == 0xffff; }
  static F max(F a, F b) { return _mm512_max_ps(a, b); }
  static float reduce_max(F v) { return _mm512_reduce_max_ps(v); }
  static I codes(F x, F inv) {
    const F y = _mm512_mul_ps(x, inv);
    // The scale bits of the immediate are zero, so roundscale keeps no fraction bits: 2.75 becomes
    // 2.
    const F t = _mm512_roundscale_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __mmask16 up = _mm512_cmp_ps_mask(abs(_mm512_sub_ps(y, t)), _mm512_set1_ps(0.5f), _CMP_GE_OQ);
    const F sign = _mm512_castsi512_ps(
        _mm512_and_si512(_mm512_castps_si512(y), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
    // The one carries the quotient's sign, so -3.6, truncated to -3, moves to -4 and not to -2.
    const F one = _mm512_or_ps(_mm512_set1_ps(1.0f), sign);
    // Lanes outside the mask keep t as it is.
    F r = _mm512_mask_add_ps(t, up, t, one);
    r = _mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
    return _mm512_cvttps_epi32(r);
  }
  static I iadd(I a, I b) { return _mm512_add_epi32(a, b); }
  static int32_t reduce_add(I v) { return _mm512_reduce_add_epi32(v); }
  // This narrowing keeps the low byte of each lane and does not saturate, so it relies on codes
  // having clamped to -127..127.
  static void store_bytes(int8_t* p, I c) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(c)); }
};

#include "ep_cpu/kernels/matmul_nbits/panel_quant_body.h"

}  // namespace

// Blocks before the returned index are complete in codes, scales and sums. A call with b already
// at the block count returns that count and writes nothing.
size_t quantize_panel_blocks(const float* x, size_t k, size_t block, size_t b, int8_t* codes, float* scales,
                             int32_t* sums) {
  return quantize_blocks(x, k, block, b, codes, scales, sums);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
