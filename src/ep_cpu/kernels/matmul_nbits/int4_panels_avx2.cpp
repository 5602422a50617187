// The int4 panel kernels with the 256-bit pairwise multiply-adds (AVX2).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <vector>

#include "ep_cpu/kernels/matmul_nbits/int4_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

constexpr bool kVnni = false;

#include "ep_cpu/kernels/matmul_nbits/int4_panels_256.h"
#include "ep_cpu/kernels/matmul_nbits/int4_panels_tile_avx2.h"

}  // namespace

void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  if (j.rows == 1) {
    one_row(w, a, j);
  } else {
    many_rows_avx2(w, a, j);
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
