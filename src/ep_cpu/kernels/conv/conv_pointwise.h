// A 1 x 1 convolution that reads its input planes as stored: the product of
// the weights [M, C] with the planes [C, H * W] of each image. A chain of 64
// or 128 channels is short, so the plane route's tile, built for phase grids
// (masks on every load and store, two stores a register, sums started from
// memory), spent a quarter of its time outside its multiply-adds; this
// route's tile does none of that for a full tile (1 x 1 64 -> 128 at 56 x 56,
// one Zen 5 core: 345-420 -> 265-305 us). A task takes an equal share of
// the (tile of positions, panel of weights) pairs. Every output is the plane
// route's chain (conv_planes.h): fused multiply-adds over the channels in
// order from +0, then the bias, then the clamp, the partial sums of a chain
// longer than one pass going through the output exactly, so the bits are
// the plane route's.
#pragma once

#include <span>

#include "ep_cpu/kernels/conv/conv_gemm.h"
#include "ep_cpu/kernels/conv/conv_planes.h"

namespace tarnel_ep_cpu::kernels::conv {

// Whether `p` takes this route on this CPU (its weights from pack_pointwise).
bool pointwise_route(const ConvProblem& p);

// The weights [M, C] as this route reads them: ceil(M / 8) panels of C x 8,
// panel q holding W[8 q + r, k] at (q * C + k) * 8 + r, zero past M.
AlignedBuffer<float> pack_pointwise(const ConvProblem& p, std::span<const float> w);

// y = the 1 x 1 convolution of x with `panels` (pack_pointwise, read by the
// body of `isa`, AVX2 or AVX-512), bias when non-null, then the clamp, then
// the residual when given (shaped as y).
void conv_pointwise(const ConvProblem& p, std::span<const float> x, std::span<const float> panels,
                    const float* bias, Clamp relu, std::span<float> y, ConvIsa isa = best_conv_isa(),
                    Residual residual = {});

}  // namespace tarnel_ep_cpu::kernels::conv
