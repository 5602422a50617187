#include <immintrin.h>

#include <algorithm>

#include "ep_cpu/kernels/matmul/f32_gemv_body.h"
#include "ep_cpu/kernels/matmul/f32_gemv_isa.h"

namespace tarnel_ep_cpu::kernels::matmul::f32_gemv::avx512 {

namespace {

struct Lanes16 {
  using Reg = __m512;
  static constexpr size_t kLanes = 16;
  static Reg zero() { return _mm512_setzero_ps(); }
  static Reg set1(float v) { return _mm512_set1_ps(v); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
  static void store(float* p, Reg v) { _mm512_storeu_ps(p, v); }
};

}  // namespace

void panels(const float* a, const float* panels, float* c, size_t K, size_t first, size_t count) {
  body::panels<Lanes16>(a, panels, c, K, first, count);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::f32_gemv::avx512
