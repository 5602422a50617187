// The f32 GEMV rows on 16-lane registers: lane j holds partial sum j.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/gemv_nk_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

float finish(__m512 acc, const float* w, const float* x, size_t k, size_t whole) {
  alignas(64) float p[16];
  _mm512_store_ps(p, acc);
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
  // Four rows share every activation load and keep four add chains in flight.
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * k;
    const float* w1 = w0 + k;
    const float* w2 = w1 + k;
    const float* w3 = w2 + k;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t c = 0; c < whole; c += 16) {
      const __m512 xv = _mm512_loadu_ps(x + c);
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_loadu_ps(w0 + c), xv));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_loadu_ps(w1 + c), xv));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(_mm512_loadu_ps(w2 + c), xv));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(_mm512_loadu_ps(w3 + c), xv));
    }
    out[r] = finish(a0, w0, x, k, whole);
    out[r + 1] = finish(a1, w1, x, k, whole);
    out[r + 2] = finish(a2, w2, x, k, whole);
    out[r + 3] = finish(a3, w3, x, k, whole);
  }
  for (; r < rows; ++r) {
    const float* w0 = w + r * k;
    __m512 a0 = _mm512_setzero_ps();
    for (size_t c = 0; c < whole; c += 16) {
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_loadu_ps(w0 + c), _mm512_loadu_ps(x + c)));
    }
    out[r] = finish(a0, w0, x, k, whole);
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
