// avx2 bodies of the batched f32 drivers.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/matmul/f32_lanes_avx2.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_batched_isa.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_m1_rows_body.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2 {

// Splits the range at the last multiple of 8: width 21 sends 16 columns through the shared 8-lane
// body and leaves columns 16 to 20 to m1_tail. Both calls shift B and C by first but keep the full
// N.
void m1_rows(const float* a, const float* b, float* c, size_t K, size_t N, size_t first, size_t width) {
  const size_t vec = width / 8 * 8;
  m1_rows_body::columns<lanes_avx2::Lanes8>(a, b + first, c + first, K, N, vec);
  avx2::m1_tail(a, b + first, c + first, K, N, vec, width);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2
