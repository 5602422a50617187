// The 8-bit panel tiles on 256-bit vectors with the pairwise multiply-add
// and a separate add (AVX2 without VNNI); several rows take the 256-bit
// group tiles, as AVX-VNNI does.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/u8_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

struct V {
  static __m256i first(__m256i w, __m256i a) { return _mm256_madd_epi16(w, a); }
  static __m256i dot(__m256i acc, __m256i w, __m256i a) { return _mm256_add_epi32(acc, _mm256_madd_epi16(w, a)); }
};

#include "ep_cpu/kernels/matmul_nbits/u8_panels_lanes256.h"
#include "ep_cpu/kernels/matmul_nbits/u8_panels_groups256.h"

}  // namespace

void u8_panel_rows(const U8PanelJob& j) { panel_rows_256(j); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
