// Convolutions of images with a few input channels and few weights (an RGB
// network's first layer, 3 -> 32 at 3 x 3 stride 2). Their chains are short
// (27 taps), so the plane route's tile, its sums started from memory and
// stored through a phase grid's masks, spent much of each call outside its
// multiply-adds. Here a task sums a band of output rows from its own padded
// phase rows (conv_planes.h), 4 output channels by a whole output row (up to
// 112 positions) per call, all the weights staying in the first-level cache
// (3 -> 32 3 x 3 / 2 at 224 x 224, one Zen 5 core: 210-280 -> 200-230 us).
// Every output is the plane route's chain: fused multiply-adds over its taps
// in (c, kh, kw) order from +0, then the bias, then the clamp; the bands do
// not change it.
#pragma once

#include <span>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/conv/conv_gemm.h"

namespace tarnel_ep_cpu::kernels::conv {

// Whether `p` takes this route on this CPU: AVX-512, one group of at most
// 4 input channels, a kernel of more than one tap, a column stride of 1 or 2
// and at most 16 KiB of weights.
bool few_channels_route(const ConvProblem& p);

// The weights as the route reads them: panels of 8 output channels, panel q
// holding W[8q + r, k] at (q * Kg + k) * 8 + r, zero past M.
AlignedBuffer<float> pack_few_channels(const ConvProblem& p, std::span<const float> w);

// y = the convolution of x with the packed weights (bias when non-null, then
// the clamp). Operands are sized by conv_gemm's checks.
void conv_few_channels(const ConvProblem& p, std::span<const float> x, std::span<const float> panels,
                       const float* bias, Clamp relu, std::span<float> y);

}  // namespace tarnel_ep_cpu::kernels::conv
