// The vector body of the few-channel route (conv_few_channels.h); no inline
// code.
//
// A row tile is 4 output channels by up to 7 registers of consecutive
// positions of one output row: for every tap k the inputs are x[off[k] + j]
// and the weights a[8k + r] (rows r of one half of a panel of 8). Each output
// is one fused multiply-add chain over the taps in order from +0, then
// bias[r] (when given) is added and the clamp applied (conv_clamp.h): the
// plane route's chain. Columns at or past `cols` are neither read from x nor
// stored; rows at or past `rows` are not stored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/conv/conv_clamp.h"

namespace tarnel_ep_cpu::kernels::conv {

struct RowTileArgs {
  const float* a;
  const float* x;
  const int64_t* off;
  size_t taps;
  size_t rows, cols;  // rows 1 .. 4, cols 1 .. kRowTileCols
  const float* bias;
  Clamp relu;
  float* out;
  size_t ldo;
};

inline constexpr size_t kRowTileCols = 112;

// Requires AVX-512 F/BW/VL/DQ.
namespace avx512 {
void row_tile(const RowTileArgs& t);
}  // namespace avx512

}  // namespace tarnel_ep_cpu::kernels::conv
