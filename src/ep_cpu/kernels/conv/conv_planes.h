// The direct route of the vector backend: no column matrix. The input planes
// of one image are copied once, padded and split by stride phase: phase
// (a, b) of channel c holds the padded input at rows i * sH + a and columns
// j * sW + b, so every tap of every output reads its inputs at one offset
// from the output's own position in a run of consecutive values. A 1 x 1
// kernel without stride or padding reads the input as stored, and so do
// lane runs of kernels 3 wide whose pads only a run's first and last
// positions reach (the pads' taps read zeros instead).
//
// Outputs are computed on the positions q = oh * Wq + ow of the phase grid
// (Wq the phase planes' width, at least OW); positions with ow >= OW are
// computed but never stored. Groups of more than one input channel (or more
// than kDirectMaxMg output planes) run as tiles of 8 output planes by a run
// of positions against weight panels packed once; single-channel groups
// (depthwise) sum their taps row by row, on AVX2 or AVX-512 straight from the input
// planes (column stride 1 or 2) with the taps outside a plane masked to +0,
// so no padded copy is made. Every output is one fused
// multiply-add chain over its taps in (c, kh, kw) order from +0, then the
// bias is added and the clamp applied; the scalar bodies give the bits of the
// vector ones, and no split of the work changes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/conv/conv_gemm.h"

namespace tarnel_ep_cpu::kernels::conv {

enum class ConvIsa : uint8_t { Scalar, Avx2, Avx512 };

// The widest body this CPU runs.
ConvIsa best_conv_isa();

inline constexpr size_t kConvPanelRows = 8;
inline constexpr size_t kLaneBlock = 32;

// The share of the positions the tiles of `isa` compute on the phase grid
// that are outputs.
double tile_use(const ConvProblem& p, ConvIsa isa);

// Whether the tile groups of `p` run as lane runs on `isa`: output channels
// across the register (blocks of 32), positions broadcast one by one, so a
// run never computes a position that is not an output. They run where tiles
// waste a tenth of their positions or more (small planes, whose rows fill a
// tile of 48 positions badly); on large planes the tiles, storing their
// sums as they stand, are faster, except on AVX-512 for kernels wider than
// 1 x 1, whose tiles no longer keep their inputs in the first-level cache:
// there lane runs take every layer the tiles would compute spare positions of.
bool lane_route(const ConvProblem& p, ConvIsa isa);

// Whether the lane runs of `p` on `isa` take a last block of 17 to 24
// channels paired: 8 channels of two positions to a register (AVX-512,
// column stride 1, rows longer than half a run).
bool paired_lanes(const ConvProblem& p, ConvIsa isa);

// Floats of one group's weights as `isa` reads them. Tiles: ceil(Mg / 8)
// panels of Kg x 8 weights, panel p holding W[g * Mg + 8p + r, k] at
// (p * Kg + k) * 8 + r. Lane runs: ceil(Mg / 32) blocks of 32 x Kg, block b
// holding W[g * Mg + 32b + l, k] at 32 b Kg + k * 16 V + l (V = 1 for a
// block of up to 16 channels, else 2; a paired block, 48 Kg floats, holds
// channel l at 32 b Kg + k * 48 + 2 l and the float after it), then 16
// floats, the first 1 when all the group's weights are finite, else 0. Zero
// past Mg.
size_t panels_len(const ConvProblem& p, ConvIsa isa);
// The weights of every group, one block of panels_len(p, isa) after another.
AlignedBuffer<float> pack_panels(const ConvProblem& p, std::span<const float> w, ConvIsa isa);

// y = the convolution of x with the weights (bias when non-null, then the
// clamp `relu`): `panels` from pack_panels(p, w, isa) for tile groups, `w` as
// stored for single-channel groups. Operands are sized by conv_gemm's checks.
void conv_planes(const ConvProblem& p, std::span<const float> x, std::span<const float> w,
                 std::span<const float> panels, const float* bias, Clamp relu, std::span<float> y, ConvIsa isa);

}  // namespace tarnel_ep_cpu::kernels::conv
