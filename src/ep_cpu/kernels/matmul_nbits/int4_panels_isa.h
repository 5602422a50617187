// Raw entry points of the int4 panel kernels; free of inline code.
//
// A job computes rows x (panels x 16) outputs over blocks [b0, b1): c[r, j]
// (row stride ldc) += sum over those blocks, in order, of (ascale[r, b] x
// wscale[j, b]) x f32(h), h the exact integer dot of the block's signed
// activation codes with the weight codes minus their zero point. `first`
// starts c from 0. Every tier gives the same bits: the integer dots are exact
// and each output adds its blocks in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct PanelWeight {
  const uint8_t* blocks;       // block (g, b) at (g x n_blocks + b) x block_bytes
  const uint8_t* zero_points;  // 16 per (g, b); null: every zero point 8
  size_t n_blocks, block_size, block_bytes;
  size_t code_bits = 4;        // Int4Panels' layout of 4-bit or of 2-bit codes
  // The codes are likely still in the caches from the weight's last call:
  // the one-row body then leaves them to the hardware prefetchers.
  bool resident = false;
};

struct PanelActs {
  const int8_t* codes;   // row r at r x stride: block-padded, 0 past K
  size_t stride;
  const float* scales;   // row r at r x n_blocks
  const int32_t* sums;   // exact sum of each block's codes, same indexing
  size_t n_blocks;
  // Block 32 only, else null: each block's pair of 16-bit zero-point terms
  // (see avx2::fold_zero_point_terms), same indexing.
  const int32_t* folded = nullptr;
  // The terms are those of weights with zero points of their own (the pair
  // sums negated, times each output's zero point in the tile), not those of
  // zero point 8.
  bool folded_own = false;
};

struct PanelJob {
  size_t row0, rows;      // activation rows
  size_t panel0, panels;  // output panels of 16
  size_t b0, b1;          // blocks
  float* c;               // c[r, j] at c + r x ldc + j, j < panels x 16
  size_t ldc;
  bool first;
};

void panel_rows_scalar(const PanelWeight& w, const PanelActs& a, const PanelJob& j);
namespace avx2 {
void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j);
// For block 32 and every zero point 8: per block of one row's codes, the
// pair of 16-bit terms -8 x (the codes at k mod 4 = 0, 1) and -8 x (those at
// k mod 4 = 2, 3), the low and the high half of each 32-bit lane of the
// AVX2 tile's 16-bit sums. A 16-bit sum started there stays exact: at every
// point it is a sum of 16 terms (w - 8) x a or -8 x a, each within 8 x 127,
// so within 16256. own: the pair negated but not times 8, for weights with
// zero points of their own; the tile multiplies it by each output's zero
// point z, and the sum it starts ends as 16 terms (w - z) x a, each within
// 15 x 128, so within 30720 (the 16-bit additions wrap on the way, which
// leaves the end exact).
void fold_zero_point_terms(const int8_t* codes, size_t blocks, int32_t* out, bool own = false);
}
namespace avxvnni {
void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j);
}
namespace avx512 {
void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j);
}
namespace avx512vnni {
void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
