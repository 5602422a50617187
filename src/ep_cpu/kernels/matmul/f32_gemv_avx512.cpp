/*
 * Instantiates the shared panel loops with sixteen-lane registers, so a 16-column panel takes one
 * accumulator and each k step one fused multiply-add per panel.
 */
#include <immintrin.h>

#include <algorithm>

#include "ep_cpu/kernels/matmul/f32_lanes_avx512.h"
#include "ep_cpu/kernels/matmul/f32_gemv_body.h"
#include "ep_cpu/kernels/matmul/f32_gemv_isa.h"

namespace tarnel_ep_cpu::kernels::matmul::f32_gemv::avx512 {

using lanes_avx512::Lanes16;

void panels(const float* a, const float* panels, float* c, size_t K, size_t first, size_t count) {
  body::panels<Lanes16>(a, panels, c, K, first, count);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::f32_gemv::avx512
