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

// Whether `p` takes this route given plane panels packed for it on this CPU.
bool pointwise_route(const ConvProblem& p);

// y = the 1 x 1 convolution of x with `panels` (pack_panels for `p` on
// `isa`, AVX2 or AVX-512, and read by that ISA's body), bias when non-null,
// then the clamp.
void conv_pointwise(const ConvProblem& p, std::span<const float> x, std::span<const float> panels,
                    const float* bias, Clamp relu, std::span<float> y, ConvIsa isa = best_conv_isa());

}  // namespace tarnel_ep_cpu::kernels::conv
