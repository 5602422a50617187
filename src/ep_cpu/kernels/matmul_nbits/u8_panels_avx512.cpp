// The 8-bit panel tiles with the 512-bit pairwise multiply-add and a
// separate add (AVX-512BW without VNNI).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/u8_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

struct V {
  static __m512i first(__m512i w, __m512i a) { return _mm512_madd_epi16(w, a); }
  static __m512i dot(__m512i acc, __m512i w, __m512i a) { return _mm512_add_epi32(acc, _mm512_madd_epi16(w, a)); }
};

#include "ep_cpu/kernels/matmul_nbits/u8_panels_lanes512.h"

}  // namespace

void u8_panel_rows(const U8PanelJob& j) { panel_rows_512(j); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
