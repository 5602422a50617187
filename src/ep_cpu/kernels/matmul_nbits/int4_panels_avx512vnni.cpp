// The int4 panel kernels with the 512-bit byte dot product: one panel row
// (16 outputs x 4 k) per vector, the activation quad broadcast.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int4_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512vnni {

namespace {

#include "ep_cpu/kernels/matmul_nbits/int4_panels_ops512.h"

struct V : Ops512 {
  static constexpr bool kByteDot = true;
  static I dot(I acc, I w, I a) { return _mm512_dpbusd_epi32(acc, w, a); }
  static I dot2(I acc, I w0, I a0, I w1, I a1) { return dot(dot(acc, w0, a0), w1, a1); }
};

constexpr int kMainRows = 6;
constexpr size_t kMainPanels = 2;

#include "ep_cpu/kernels/matmul_nbits/int4_panels_tile.h"
#include "ep_cpu/kernels/matmul_nbits/int4_panels_row512.h"

}  // namespace

void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j) { panel_rows_512(w, a, j); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512vnni
