// The f32 GEMV rows on 8-lane registers: partial sums 0-7 in one register,
// 8-15 in another.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/gemv_nk_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

struct P16 {
  struct X {
    __m256 lo, hi;
  };
  using A = X;
  static A zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  static X load_x(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  // Multiply and add stay separate instructions: a fused multiply-add would skip the product's
  // rounding and break bit equality with gemv_nk_row_scalar.
  static A add(A acc, const float* w, X x) {
    return {_mm256_add_ps(acc.lo, _mm256_mul_ps(_mm256_loadu_ps(w), x.lo)),
            _mm256_add_ps(acc.hi, _mm256_mul_ps(_mm256_loadu_ps(w + 8), x.hi))};
  }
  // Aligned stores, so p must lie on a 32-byte boundary; the buffer in finish() is aligned to 64.
  static void store(float* p, A acc) {
    _mm256_store_ps(p, acc.lo);
    _mm256_store_ps(p + 8, acc.hi);
  }
};

#include "ep_cpu/kernels/matmul_nbits/gemv_nk_body.h"

}  // namespace

void gemv_nk_rows(const float* w, const float* x, size_t k, size_t rows, float* out) {
  gemv_rows_body(w, x, k, rows, out);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
