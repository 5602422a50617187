// AVX-512F bodies of the RMS row routines. Compiled with -ffp-contract=off:
// only the steps written as fma are fused.
#include <immintrin.h>

#include "ep_cpu/kernels/norm/rms_rows_isa.h"

namespace tarnel_ep_cpu::kernels::rms_rows::avx512 {
namespace {

// The low r bits are set: r = 3 gives 0b111, so lanes 0 to 2 take part. Callers pass 1 to 15.
[[gnu::always_inline]] inline __mmask16 tail(size_t r) { return static_cast<__mmask16>((1u << r) - 1u); }

// Upper 8 lanes onto the lower 8, then 4 onto 4, lanes 2 and 3 onto 0 and 1,
// lane 1 onto lane 0.
[[gnu::always_inline]] inline float fold(__m512 v) {
  // The aligned store and the two aligned 8-lane loads rely on this 64-byte alignment. The
  // pairwise order of the additions below fixes the rounding of the sum.
  alignas(64) float l[16];
  _mm512_store_ps(l, v);
  const __m256 a = _mm256_add_ps(_mm256_load_ps(l), _mm256_load_ps(l + 8));
  const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 c = _mm_add_ps(b, _mm_movehl_ps(b, b));
  const __m128 d = _mm_add_ss(c, _mm_shuffle_ps(c, c, 1));
  return _mm_cvtss_f32(d);
}

}  // namespace

float sum_of_squares(const float* x, size_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512 v0 = _mm512_loadu_ps(x + i), v1 = _mm512_loadu_ps(x + i + 16);
    const __m512 v2 = _mm512_loadu_ps(x + i + 32), v3 = _mm512_loadu_ps(x + i + 48);
    a0 = _mm512_fmadd_ps(v0, v0, a0);
    a1 = _mm512_fmadd_ps(v1, v1, a1);
    a2 = _mm512_fmadd_ps(v2, v2, a2);
    a3 = _mm512_fmadd_ps(v3, v3, a3);
  }
  // The fourth accumulator is merged before the leftover chunks, which go into a0 only. The final
  // order is (a3 + a2) + (a1 + a0), and regrouping it could change the last bits.
  a2 = _mm512_add_ps(a3, a2);
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_loadu_ps(x + i);
    a0 = _mm512_fmadd_ps(v, v, a0);
  }
  // The masked load does not touch memory past x + n, and its unused lanes are zero, so they add
  // nothing. For n = 83 there is one block of 64, one chunk of 16 and a tail of 3.
  if (i < n) {
    const __m512 v = _mm512_maskz_loadu_ps(tail(n - i), x + i);
    a0 = _mm512_fmadd_ps(v, v, a0);
  }
  a0 = _mm512_add_ps(a1, a0);
  a0 = _mm512_add_ps(a2, a0);
  return fold(a0);
}

float assemble_and_sum_of_squares(const float* x, const float* skip, const float* bias, float* out, size_t n) {
  auto assemble = [&](size_t at, __mmask16 m) {
    // Lanes outside m load as zero from each source, so s is zero there and its square leaves the
    // sum alone. The masked store likewise leaves out untouched past the last value.
    __m512 s = _mm512_add_ps(_mm512_maskz_loadu_ps(m, x + at), _mm512_maskz_loadu_ps(m, skip + at));
    if (bias) s = _mm512_add_ps(s, _mm512_maskz_loadu_ps(m, bias + at));
    _mm512_mask_storeu_ps(out + at, m, s);
    return s;
  };
  // Two accumulators take alternate chunks of 16. For n = 56, one pass of 32 fills both, then a
  // chunk of 16 and a tail of 8 (mask 0xFF) go into even.
  __m512 even = _mm512_setzero_ps(), odd = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 s0 = assemble(i, 0xFFFF);
    const __m512 s1 = assemble(i + 16, 0xFFFF);
    even = _mm512_fmadd_ps(s0, s0, even);
    odd = _mm512_fmadd_ps(s1, s1, odd);
  }
  if (i + 16 <= n) {
    const __m512 s = assemble(i, 0xFFFF);
    even = _mm512_fmadd_ps(s, s, even);
    i += 16;
  }
  if (i < n) {
    const __m512 s = assemble(i, tail(n - i));
    even = _mm512_fmadd_ps(s, s, even);
  }
  return fold(_mm512_add_ps(odd, even));
}

void normalize_and_scale(const float* x, float* out, const float* scale, float inv, size_t n) {
  const __m512 iv = _mm512_set1_ps(inv);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_mul_ps(_mm512_loadu_ps(x + i), iv), _mm512_loadu_ps(scale + i)));
  }
  // The tail multiplies in the same order as the vector loop, so an element's value does not
  // depend on which loop handles it.
  for (; i < n; ++i) out[i] = (x[i] * inv) * scale[i];
}

}  // namespace tarnel_ep_cpu::kernels::rms_rows::avx512
