// Depthwise convolutions of kernels three columns wide (3 x 3 and the like,
// column stride 1 or 2) and of 5 x 5 kernels on AVX2 or AVX-512, straight from the input planes:
// each task a run of input planes and their output planes, every output the
// chain the plane route sums (conv_planes.h), so the bits are its bits.
#pragma once

#include <span>

#include "ep_cpu/kernels/conv/conv_gemm.h"
#include "ep_cpu/kernels/conv/conv_planes.h"

namespace tarnel_ep_cpu::kernels::conv {

// Whether depthwise_rows runs `p` on this CPU: single-channel groups of at
// most kDirectMaxMg output planes, three kernel columns without column
// dilation, column stride 1 or 2, AVX2 or AVX-512; or 5 x 5 kernels without
// dilation at row and column strides of 1 or 2.
bool depthwise_route(const ConvProblem& p);

// y = the convolution of x with w as stored (bias when non-null, Relu when
// `relu`), on the body of `isa` (AVX2 or AVX-512). Operands are sized by
// conv_gemm's checks.
void depthwise_rows(const ConvProblem& p, std::span<const float> x, std::span<const float> w, const float* bias,
                    Clamp relu, std::span<float> y, ConvIsa isa = best_conv_isa());

}  // namespace tarnel_ep_cpu::kernels::conv
