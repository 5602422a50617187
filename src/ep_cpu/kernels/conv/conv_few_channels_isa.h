// The vector body of the few-channel route (conv_few_channels.h); no inline
// code but the tile's shape.
//
// A row tile is R output channels by up to V registers of consecutive
// positions of one output row: for every tap k the inputs are x[off[k] + j]
// and the weights a[R k + r] (rows r of one block of R channels). Each output
// is one fused multiply-add chain over the taps in order from +0, then
// bias[r] (when given) is added and the clamp applied (conv_clamp.h): the
// plane route's chain. Columns at or past `cols` are neither read from x nor
// stored; rows at or past `rows` are neither summed nor stored. When
// `next_out` is given (AVX-512 only), the tile asks for the lines of the
// `next_rows` x `next_vectors` registers there (rows ldo apart) to be made
// writable, for a tile the caller runs soon; with `stream` it writes its
// whole registers without taking their lines first.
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
  size_t block;       // R: the channels of one weight block
  size_t rows, cols;  // rows 1 .. block, cols 1 .. the ISA's most (below)
  const float* bias;
  Clamp relu;
  float* out;
  size_t ldo;
  float* next_out = nullptr;
  size_t next_rows = 0, next_vectors = 0;
  // AVX-512 only: full registers are stored past the caches, each on a
  // whole line of `out` (the caller sees to it and fences the stores).
  bool stream = false;
};

inline constexpr size_t kRowTileCols = 112;

using RowTileBody = void (*)(const RowTileArgs&);

// Channels a tile of `vectors` registers of positions sums at once: as many
// as keep all R V sums, the tap's V inputs and one broadcast weight in the 32
// registers (28 sums and 7 inputs spilt four sums to the stack, a store and a
// reload on every tap's chain), at most one panel of 8.
constexpr size_t few_channel_block(size_t vectors) {
  constexpr size_t kRegisters = 32, kMaxBlock = 8;
  const size_t fit = (kRegisters - 1 - vectors) / vectors;
  return fit < kMaxBlock ? fit : kMaxBlock;
}

// The registers of positions a block of R channels goes with: the most whose
// block is still R.
constexpr size_t few_channel_vectors(size_t block) {
  size_t v = 1;
  while (v < kRowTileCols / 16 && few_channel_block(v + 1) >= block) ++v;
  return v;
}

// Requires AVX-512 F/BW/VL/DQ. `block` is few_channel_block(v) of some
// v = 1 .. 7.
namespace avx512 {
// The tile of `rows` channels by `cols` positions.
RowTileBody row_tile_body(size_t rows, size_t cols);
}  // namespace avx512

// Requires AVX2 and FMA. Registers of 8 lanes; `block` is kRowBlock and cols
// any length, summed in calls of kRowVectors registers and a last of what is
// left. Of the shapes that fit the 16 registers, 4 channels by 3 registers
// (12 sums, 3 inputs and a weight) loads least per multiply-add; 64 channels
// fall in whole blocks.
namespace avx2 {
inline constexpr size_t kRowBlock = 4, kRowVectors = 3;
RowTileBody row_tile_body(size_t rows, size_t cols);
}  // namespace avx2

}  // namespace tarnel_ep_cpu::kernels::conv
