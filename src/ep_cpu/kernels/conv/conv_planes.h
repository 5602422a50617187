// The direct route of the vector backend: no column matrix. The input planes
// of one image are copied once, padded and split by stride phase: phase
// (a, b) of channel c holds the padded input at rows i * sH + a and columns
// j * sW + b, so every tap of every output reads its inputs at one offset
// from the output's own position in a run of consecutive values. A 1 x 1
// kernel without stride or padding reads the input as stored.
//
// Outputs are computed on the positions q = oh * Wq + ow of the phase grid
// (Wq the phase planes' width, at least OW); positions with ow >= OW are
// computed but never stored. Groups of more than one input channel (or more
// than kDirectMaxMg output planes) run as tiles of 8 output planes by a run
// of positions against weight panels packed once; single-channel groups
// (depthwise) sum their taps row by row. Every output is one fused
// multiply-add chain over its taps in (c, kh, kw) order from +0, then the
// bias is added and Relu applied; the scalar bodies give the bits of the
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

// Floats of one group's panels: ceil(Mg / 8) panels of Kg x 8 weights, panel
// p holding W[g * Mg + 8p + r, k] at (p * Kg + k) * 8 + r, zero past Mg.
size_t panels_len(const ConvProblem& p);
// The panels of every group, one block of panels_len(p) after another.
AlignedBuffer<float> pack_panels(const ConvProblem& p, std::span<const float> w);

// y = the convolution of x with the weights (bias when non-null, Relu when
// `relu`): `panels` from pack_panels for tile groups, `w` as stored for
// single-channel groups. Operands are sized by conv_gemm's checks.
void conv_planes(const ConvProblem& p, std::span<const float> x, std::span<const float> w,
                 std::span<const float> panels, const float* bias, bool relu, std::span<float> y, ConvIsa isa);

}  // namespace tarnel_ep_cpu::kernels::conv
