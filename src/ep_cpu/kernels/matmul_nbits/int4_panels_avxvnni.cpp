// The int4 panel kernels with the 256-bit VEX byte dot product (AVX-VNNI).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <vector>

#include "ep_cpu/kernels/matmul_nbits/int4_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avxvnni {

namespace {

constexpr bool kVnni = true;

#include "ep_cpu/kernels/matmul_nbits/int4_panels_256.h"

}  // namespace

void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j) { panel_rows_256(w, a, j); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avxvnni
