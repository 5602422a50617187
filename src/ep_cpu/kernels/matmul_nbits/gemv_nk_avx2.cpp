// The f32 GEMV rows on 8-lane registers: partial sums 0-7 in one register,
// 8-15 in another.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/gemv_nk_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

struct Acc {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  void add(const float* w, __m256 xlo, __m256 xhi) {
    lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(w), xlo));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_loadu_ps(w + 8), xhi));
  }
};

float finish(const Acc& acc, const float* w, const float* x, size_t k, size_t whole) {
  alignas(32) float p[16];
  _mm256_store_ps(p, acc.lo);
  _mm256_store_ps(p + 8, acc.hi);
  float t = 0.0f;
  for (size_t i = whole; i < k; ++i) {
    const float prod = w[i] * x[i];
    t = t + prod;
  }
  if (k < 16) return t;
  float r = p[0];
  for (size_t j = 1; j < 16; ++j) r = r + p[j];
  return r + t;
}

}  // namespace

void gemv_nk_rows(const float* w, const float* x, size_t k, size_t rows, float* out) {
  const size_t whole = k / 16 * 16;
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * k;
    Acc a0, a1, a2, a3;
    for (size_t c = 0; c < whole; c += 16) {
      const __m256 xlo = _mm256_loadu_ps(x + c), xhi = _mm256_loadu_ps(x + c + 8);
      a0.add(w0 + c, xlo, xhi);
      a1.add(w0 + k + c, xlo, xhi);
      a2.add(w0 + 2 * k + c, xlo, xhi);
      a3.add(w0 + 3 * k + c, xlo, xhi);
    }
    out[r] = finish(a0, w0, x, k, whole);
    out[r + 1] = finish(a1, w0 + k, x, k, whole);
    out[r + 2] = finish(a2, w0 + 2 * k, x, k, whole);
    out[r + 3] = finish(a3, w0 + 3 * k, x, k, whole);
  }
  for (; r < rows; ++r) {
    const float* w0 = w + r * k;
    Acc a0;
    for (size_t c = 0; c < whole; c += 16) a0.add(w0 + c, _mm256_loadu_ps(x + c), _mm256_loadu_ps(x + c + 8));
    out[r] = finish(a0, w0, x, k, whole);
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
