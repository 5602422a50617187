// The vector body of the 1 x 1 route (conv_pointwise.h); no inline code.
//
// A tile is 8 output channels (rows r of one weight panel, a[8k + r]) by up
// to 48 consecutive positions j: for every channel k the inputs are
// x[k * ldx + j]. Each output is one fused multiply-add chain over the
// channels in order, from the value `out` holds (or +0 when `first`); when
// `last`, bias[r] is added (when given) and the clamp applied (conv_clamp.h)
// before the store: the plane route's tile to the bit. Only rows < `rows` and
// columns < `cols` are read from or written to `out` (row r at out + r *
// ldo), and columns at or past `cols` are not read from x. When `pack` is
// given (64-byte aligned), the tile also stores the inputs it read there,
// channel k's whole registers at pack + kPointwiseCols * k, for the tile's
// other panels to read in place of x. When `next_out` is given (AVX-512
// only), the tile asks for the lines of the 8 x 48 outputs there (rows ldo
// apart) to be made writable, for the tile the caller runs next. A
// residual's values are read only where the tile stores.
#pragma once

#include <cstddef>

#include "ep_cpu/kernels/conv/conv_clamp.h"

namespace tarnel_ep_cpu::kernels::conv {

struct PointwiseArgs {
  const float* a;
  const float* x;
  size_t ldx;
  size_t taps;
  size_t rows, cols;
  const float* bias;
  Clamp relu;
  bool first, last;
  float* out;
  size_t ldo;
  float* pack;
  float* next_out;
  // Read at the outputs' positions (row r at residual + r * ldo) and added
  // when `last`, after the clamp; null for none.
  Residual residual;
  // The next tile's residual (rows ldo apart), its lines asked for after
  // those of next_out (AVX-512 only); null for none.
  const float* next_residual;
  // Panels summed one after another over the same positions (AVX-512 only):
  // panel i's weights at a + 8 i taps, its bias at bias + 8 i, its rows at
  // out and the residual + 8 i ldo; all but the last have 8 rows, the last
  // `rows`. The first packs when `pack` is given and the others read the
  // copy; each asks for the next one's outputs (and, when next_residual is
  // given, its residual lines), the last for next_out's.
  size_t panels = 1;
  // The next tile's inputs, copied while this one sums (AVX-512 only, a
  // full tile of more than one panel): channel k's kPointwiseCols positions
  // from copy_from + k * copy_ld to copy_to + kPointwiseCols * k (64-byte
  // aligned), copy_count channels spread over the panels that sum whole
  // registers. copy_fetch is for the body: of its copies, how many ask for
  // the lines of the channel kPointwiseCopyAhead on.
  const float* copy_from = nullptr;
  size_t copy_ld = 0;
  float* copy_to = nullptr;
  size_t copy_count = 0, copy_fetch = 0;
};

// Copies ahead of its own whose channel's lines a copy asks for: a copy
// comes every few channels of the sums, so four reach back some hundreds of
// cycles; eight came out level (the CNN stem's 1 x 1 layers, one core).
inline constexpr size_t kPointwiseCopyAhead = 4;

inline constexpr size_t kPointwiseCols = 48;

// A plane's last few positions (cols, at most kPointwiseTailCols) by up to
// kPointwiseTailPanels panels of weights from a: each output the same chain
// as a tile's, from +0 over all `taps` channels of x (channel k at
// x + k * ldx), then the bias, the clamp and the residual. Rows of the last
// panel at or past `rows` are neither read from nor written to.
struct PointwiseTail {
  const float* a;
  size_t panels;
  const float* x;
  size_t ldx;
  size_t taps;
  size_t rows, cols;
  const float* bias;
  Clamp relu;
  float* out;
  size_t ldo;
  Residual residual;
};

inline constexpr size_t kPointwiseTailCols = 6, kPointwiseTailPanels = 8;

// Requires AVX-512 F/BW/VL/DQ.
namespace avx512 {
void pointwise_tile(const PointwiseArgs& t);
void pointwise_tail(const PointwiseTail& t);
}  // namespace avx512

// Requires AVX2 and FMA.
namespace avx2 {
void pointwise_tile(const PointwiseArgs& t);
}  // namespace avx2

}  // namespace tarnel_ep_cpu::kernels::conv
