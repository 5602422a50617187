// The 8-bit panel tiles with the 512-bit word dot product, which adds
// the pairwise products into the lanes in one step.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/u8_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512vnni {

namespace {

struct V {
  static __m512i first(__m512i w, __m512i a) { return _mm512_dpwssd_epi32(_mm512_setzero_si512(), w, a); }
  static __m512i dot(__m512i acc, __m512i w, __m512i a) { return _mm512_dpwssd_epi32(acc, w, a); }
};

#include "ep_cpu/kernels/matmul_nbits/u8_panels_lanes512.h"

}  // namespace

void u8_panel_rows(const U8PanelJob& j) { panel_rows_512(j); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512vnni
