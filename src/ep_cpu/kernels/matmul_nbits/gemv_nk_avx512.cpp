// The f32 GEMV rows on 16-lane registers: lane j holds partial sum j.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/gemv_nk_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

struct P16 {
  using X = __m512;
  using A = __m512;
  static A zero() { return _mm512_setzero_ps(); }
  static X load_x(const float* p) { return _mm512_loadu_ps(p); }
  static A add(A acc, const float* w, X x) { return _mm512_add_ps(acc, _mm512_mul_ps(_mm512_loadu_ps(w), x)); }
  static void store(float* p, A acc) { _mm512_store_ps(p, acc); }
};

#include "ep_cpu/kernels/matmul_nbits/gemv_nk_body.h"

}  // namespace

void gemv_nk_rows(const float* w, const float* x, size_t k, size_t rows, float* out) {
  gemv_rows_body(w, x, k, rows, out);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
