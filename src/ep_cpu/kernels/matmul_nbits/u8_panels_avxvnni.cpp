// The 8-bit panel tiles on 256-bit vectors with the word dot product of
// AVX-VNNI, which adds the pairwise products into the lanes in one step.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/u8_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avxvnni {

namespace {

struct V {
  static __m256i first(__m256i w, __m256i a) { return _mm256_madd_epi16(w, a); }
  static __m256i dot(__m256i acc, __m256i w, __m256i a) { return _mm256_dpwssd_avx_epi32(acc, w, a); }
};

#include "ep_cpu/kernels/matmul_nbits/u8_panels_lanes256.h"
#include "ep_cpu/kernels/matmul_nbits/u8_panels_groups256.h"

}  // namespace

void u8_panel_rows(const U8PanelJob& j) { panel_rows_256(j); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avxvnni
