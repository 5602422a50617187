// Sixteen-lane f32 registers for the loop bodies written once for both
// register widths (x86_sgemm_direct_body.h, x86_sgemm_m1_body.h). Include only from translation units built for AVX-512.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::lanes_avx512 {

// Stores the first `cols` lanes of v at c, or adds them to what is there.
inline void write16(float* c, __m512 v, size_t cols, bool overwrite) {
  if (cols == 0) return;
  const __mmask16 m = cols >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << cols) - 1);
  if (overwrite) {
    _mm512_mask_storeu_ps(c, m, v);
  } else {
    _mm512_mask_storeu_ps(c, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, c), v));
  }
}

struct Lanes16 {
  using Reg = __m512;
  static constexpr size_t kLanes = 16;
  static Reg zero() { return _mm512_setzero_ps(); }
  static Reg set1(float v) { return _mm512_set1_ps(v); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
  static void store(float* p, Reg v) { _mm512_storeu_ps(p, v); }
  using Mask = __mmask16;
  static Mask mask(size_t n) { return n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1); }
  static Reg load_masked(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static void write(float* c, Reg v, size_t n, bool overwrite) { write16(c, v, n, overwrite); }
};

}  // namespace tarnel_ep_cpu::kernels::matmul::lanes_avx512
