// Eight-lane f32 registers for the loop bodies written once for both
// register widths (x86_sgemm_direct_body.h, x86_sgemm_m1_body.h). Include only from translation units built for AVX2.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::lanes_avx2 {

struct Lanes8 {
  using Reg = __m256;
  static constexpr size_t kLanes = 8;
  static Reg zero() { return _mm256_setzero_ps(); }
  static Reg set1(float v) { return _mm256_set1_ps(v); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
  static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
  using Mask = __m256i;
  static Mask mask(size_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static Reg load_masked(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
  static void write(float* c, Reg v, size_t n, bool overwrite) {
    if (n == 8) {
      _mm256_storeu_ps(c, overwrite ? v : _mm256_add_ps(_mm256_loadu_ps(c), v));
      return;
    }
    alignas(32) float tmp[8];
    _mm256_store_ps(tmp, v);
    for (size_t j = 0; j < n; ++j) c[j] = overwrite ? tmp[j] : c[j] + tmp[j];
  }
};

}  // namespace tarnel_ep_cpu::kernels::matmul::lanes_avx2
