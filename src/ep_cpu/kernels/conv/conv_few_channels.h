// Convolutions of images with a few input channels (an RGB network's first
// layer: 3 -> 32 at 3 x 3 stride 2, 3 -> 64 at 7 x 7 stride 2). Their chains
// are short (27 or 147 taps), so the plane route's tile, its sums started
// from memory and stored through a phase grid's masks, spent much of each
// call outside its multiply-adds. Here a task sums a band of output rows from
// its own padded phase rows (conv_planes.h), a block of output channels by a
// run of an output row (on AVX-512 up to 112 positions, the row cut evenly)
// per call, every sum in a register for the whole chain.
// Every output is the plane route's chain: fused multiply-adds over its taps
// in (c, kh, kw) order from +0, then the bias, then the clamp; the bands do
// not change it.
#pragma once

#include <span>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/conv/conv_gemm.h"
#include "ep_cpu/kernels/conv/conv_planes.h"

namespace tarnel_ep_cpu::kernels::conv {

// Whether `p` takes this route on this CPU: AVX-512 or AVX2, one group of
// at most 4 input channels, a kernel of more than one tap, a column stride
// of 1 or 2 and at most 64 KiB of weights.
bool few_channels_route(const ConvProblem& p);

// Channels of one weight block of `p` on `isa` (AVX2 or AVX-512).
size_t few_channels_block(const ConvProblem& p, ConvIsa isa = best_conv_isa());

// The weights as the route reads them on `isa` (AVX2 or AVX-512): blocks of
// R output channels (R from the ISA and, on AVX-512, M and the output row's
// width, conv_few_channels.cpp), block q holding W[R q + r, k] at
// (q * Kg + k) * R + r, zero past M.
AlignedBuffer<float> pack_few_channels(const ConvProblem& p, std::span<const float> w,
                                       ConvIsa isa = best_conv_isa());

// y = the convolution of x with weights packed for `isa` (bias when
// non-null, then the clamp). Operands are sized by conv_gemm's checks.
void conv_few_channels(const ConvProblem& p, std::span<const float> x, std::span<const float> panels,
                       const float* bias, Clamp relu, std::span<float> y, ConvIsa isa = best_conv_isa());

// A max pooling over the convolution's output rows and columns: windows of
// kh x kw, undilated, strides sh and sw, the begin pads, and the pooled
// extents oh x ow.
struct RowPool {
  size_t kh, kw, sh, sw, pad_top, pad_left, oh, ow;
};

// Whether the route pools `p`'s output as it sums it (below) rather than
// leave it to a pooling of its own: where an output sums few taps, so that
// storing the whole output and reading it back is a large share of the pair.
bool few_channels_pools(const ConvProblem& p);

// y [N, M, q.oh, q.ow] = the max pooling q of conv_few_channels's output,
// with the bits the pooling's window bodies give on that output, which is
// never stored whole: a thread sums a band of a few output rows of every
// channel into scratch and pools it before the next.
void conv_few_channels_max_pool(const ConvProblem& p, std::span<const float> x, std::span<const float> panels,
                                const float* bias, Clamp relu, const RowPool& q, std::span<float> y,
                                ConvIsa isa = best_conv_isa());

}  // namespace tarnel_ep_cpu::kernels::conv
