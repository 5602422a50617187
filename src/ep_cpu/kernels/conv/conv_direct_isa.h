// Vector bodies of the plane route (conv_planes.h); no inline code.
//
// A tile is 8 output planes (rows r of one weight panel, a[8k + r]) by a run
// of consecutive positions j of the padded input planes: for every tap k the
// inputs are x[off[k] + j]. Each output is one fused multiply-add chain over
// the taps in order, from the value `out` holds (or +0 when `first`); when
// `last`, bias[r] is added (when given) and the clamp applied (conv_clamp.h)
// before the store. Only rows < `rows` and columns < `cols` are
// read from or written to `out` (row r at out + r * ldo); positions at or past
// `cols` are not read from x either. The scalar bodies in conv_planes.cpp
// give the same bits.
//
// With `grid` set (AVX-512 only), the tile's columns are the phase grid's
// positions q0, q0 + 1, ... of rows `grid` wide and `out` is the output plane
// (row r at out + r * ldo) of rows `row` wide: position q = oh * grid + ow
// goes to out[oh * row + ow], and not at all for ow >= row. Requires row >= 16
// (a register then spans at most two grid rows).
//
// With `outputs` set (and `grid`, `row`), the tile's columns are the output
// positions q0, q0 + 1, ... themselves, no spare grid columns among them:
// position q = oh * row + ow reads x[off[k] + oh * grid + ow] (`x` the
// grid's position 0) and goes to out[q - q0] (row r at out + r * ldo).
// AVX-512: row >= 16; AVX2: row and q0 multiples of 8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/conv/conv_clamp.h"

namespace tarnel_ep_cpu::kernels::conv {

struct TileArgs {
  const float* a;        // panel: 8 weights per tap
  const float* x;        // position 0 of the tile
  const int64_t* off;    // per tap: offset of its input from x
  size_t taps;
  size_t rows, cols;
  const float* bias;     // rows values, or null
  Clamp relu;
  bool first, last;
  float* out;
  size_t ldo;
  size_t grid = 0, row = 0, q0 = 0;
  bool outputs = false;
};

// One output row of a single-channel filter: out[j] = relu?(bias + sum over
// taps t in order of w[t] * x[off[t] + j]) for j < n, one fused chain per
// output from +0; positions at or past n are not read.
struct RowArgs {
  const float* x;
  const int64_t* off;
  const float* w;
  size_t taps, n;
  float bias;  // +0 when the node has none
  Clamp relu;
  float* out;
};

// A run of n consecutive positions of one output row against a block of up
// to 32 output channels, for the lane route: per tap k the block's
// weights w[k * 16 * V + l] (V = 1 for up to 16 channels, else 2; lanes past
// `channels` hold zeros) times the broadcast input x[off[k] + i]. Each output
// is the same chain as a tile's: fused multiply-adds over the taps in order
// from +0, then bias[m] (when given) and Relu. Channel m of position i is
// stored at out[m * ldo + i]; or, when `grid` is set (a run over a phase grid
// of rows `grid` wide, from grid position q0), at out[m * ldo + oh * row + ow]
// for grid position q0 + i = oh * grid + ow, and not at all for ow >= row.
// With `stride` 2 (AVX-512, not on a phase grid) position i reads
// x[off[k] + 2 i] instead.
//
// With `direct` set (3-wide kernels, not on a phase grid) the run
// reads `planes` input planes as stored, `plane` values apart, KH x 3 taps of
// the weights per plane (taps = planes * KH * 3): tap (c, kh, kw) of
// position i reads
// x[c * plane + at + kh * row_step + stride * i + kw], and +0 (a pad) for
// kh outside [kh0, kh1), for kw = 0 at position 0 when `left`, and for
// kw = 2 at position n - 1 when `right`; with `finite` set, pad taps may be
// left out of the chains.
//
// Without `direct`, KH set (AVX2, `finite`) says that the taps of each of
// `planes` channels (taps / planes of them, KH kernel rows of equal length)
// of kernel rows outside [kh0, kh1) read pad rows, and may be left out.
struct LaneArgs {
  const float* w;
  const float* x;
  const int64_t* off;
  size_t taps;
  size_t n;         // 1 .. kLaneRun
  size_t channels;  // 1 .. 32
  const float* bias;
  Clamp relu;
  float* out;
  size_t ldo;
  size_t grid = 0, row = 0, q0 = 0;
  size_t stride = 1;
  bool direct = false;
  size_t planes = 0, plane = 0, row_step = 0, kh0 = 0, kh1 = 0, KH = 0;
  int64_t at = 0;
  bool left = false, right = false;
  // Every weight finite: a pad tap at a run's end adds w * +0 to a sum that
  // is never -0, so the run may leave it out.
  bool finite = false;
  // AVX2 direct runs: fetch the rows of the input plane this many planes
  // ahead of those summed (0: none).
  size_t ahead = 0;
  // AVX-512 direct runs of whole rows only: when set, the run covers two
  // output rows of n / 2 positions each. Position i >= n / 2 is position i - n / 2 of the
  // next row, whose input starts `pair` values after the first row's and
  // whose kernel rows inside the plane are [kh0b, kh1b); its outputs follow
  // the first row's (out[m * ldo + i] still).
  size_t pair = 0, kh0b = 0, kh1b = 0;
  // AVX-512, a block of 17 to 24 channels at `stride` 1, not on a phase grid
  // and without `pair`: per tap the block's weights are 48 floats, channel l
  // twice, at w[k * 48 + 2 l] and the float after it (the chains are as
  // above).
  bool paired = false;
};

// One output plane of a single-channel filter read straight from its input
// plane, with no padded copy: out[oh, ow] = relu?(bias + sum over taps
// (kh, kw) in order of w[kh * KW + kw] * x[ih, iw]), one fused chain per
// output from +0, where a tap outside the plane reads +0, as a padded copy
// would hold (so an infinite or NaN weight still makes it NaN). Column
// strides of 1 and 2, kernels up to kMaxPlaneCols columns wide.
inline constexpr size_t kMaxPlaneCols = 16;
struct PlaneArgs {
  const float* x;  // H x W
  size_t H, W;
  const float* w;  // KH x KW
  size_t KH, KW, sH, sW, dH, dW, pad_top, pad_left;
  size_t OH, OW;
  float bias;  // +0 when the node has none
  Clamp relu;
  float* out;  // OH x OW
};

// One output plane of a single-channel filter whose outputs lie on the
// input's own grid (stride 1, rows as wide as the input's): output position
// q reads x[q + off[t]] for tap t, and mask[t * vectors + v] holds the lanes
// of positions 16 v .. 16 v + 15 whose tap lies inside the plane (the others
// read +0). out[q] = relu?(bias + the taps' fused chain from +0), q < n.
struct FlatArgs {
  const float* x;
  const int64_t* off;
  const uint16_t* mask;
  const float* w;
  size_t taps, n;
  float bias;
  Clamp relu;
  float* out;
};

// Phase rows [i0, i1) of the phase planes of `channels` input planes (one
// channel's planes at dst + c * dst_channel, phase (a, b) at
// (a * sw + b) * plane, rows wq apart): row i of phase (a, b) holds input row
// i * sh + a - pad_top at columns j * sw + b - pad_left for j < wq, +0 where
// those lie outside the plane; nothing at or past column wq is written.
// Column strides 1 and 2. With `reach` set, row phase a fills only the rows
// its taps read for the output rows below `band`, those below
// band + reach[a]: a band's rows below that in the other row phases are
// never read.
struct FillArgs {
  const float* src;  // channel 0, H x W, channels src_channel apart
  size_t channels, H, W, src_channel;
  size_t sh, sw, wq, plane, dst_channel;
  size_t pad_top, pad_left;
  size_t i0, i1;
  float* dst;
  const size_t* reach = nullptr;  // sh values
  size_t band = 0;
};

// Requires AVX2 and FMA. Tiles of 24 positions; lane runs of up to 14
// positions.
namespace avx2 {
inline constexpr size_t kTileCols = 24;
inline constexpr size_t kLaneRun = 14;
void tile(const TileArgs& t);
void lanes(const LaneArgs& a);
void row(const RowArgs& r);
// even[j] = in[2j], odd[j] = in[2j + 1], for the values below n.
void split_pairs(const float* in, size_t n, float* even, float* odd);
void fill(const FillArgs& f);
}  // namespace avx2

// Requires AVX-512 F/BW/VL/DQ. Tiles of 48 positions; lane runs of up to
// 14 positions.
namespace avx512 {
inline constexpr size_t kTileCols = 48;
inline constexpr size_t kLaneRun = 14;
void tile(const TileArgs& t);
void lanes(const LaneArgs& a);
void row(const RowArgs& r);
void plane(const PlaneArgs& a);
void flat(const FlatArgs& a);
void fill(const FillArgs& f);
}  // namespace avx512

}  // namespace tarnel_ep_cpu::kernels::conv
