// The convolution of f32 planes. The vector backend runs it directly on the
// padded input planes (conv_planes.h) unless the output planes are so small
// that most of each tile would be wasted; those, like every convolution of
// the portable backend, are lowered onto
// the f32 GEMM: for every image n and group g, the group's weights W_g [Mg,
// Kg] (Kg = Cg * KH * KW) multiply the im2col matrix of the group's Cg input
// planes [Kg, P] (P = OH * OW) into the group's Mg output planes; a 1 x 1
// kernel without stride, dilation or padding multiplies the input planes as
// they are stored. A group of one input channel with at most kDirectMaxMg
// output planes (a depthwise convolution) is too thin for a GEMM: its planes
// are summed directly, tap by tap, on either backend.
#pragma once

#include <cstddef>
#include <span>

#include "ep_api/error.h"
#include "ep_cpu/kernels/conv/conv_clamp.h"
#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/kernels/aligned_buffer.h"

namespace tarnel_ep_cpu::kernels::conv {

// A convolution on two spatial axes; a 1-D one is lifted with H = KH = OH = 1,
// stride and dilation 1 and no pad on the first axis. Only the begin pads are
// needed: the end pads are already in OH and OW.
struct ConvProblem {
  size_t N = 0, C = 0, H = 0, W = 0;
  size_t M = 0, KH = 0, KW = 0;
  size_t OH = 0, OW = 0;
  size_t sH = 1, sW = 1, dH = 1, dW = 1;
  size_t pad_top = 0, pad_left = 0;
  size_t group = 1;
  // Whether the end pads are all zero (a 1 x 1 kernel reads the planes as
  // stored only then).
  bool no_end_pads = true;

  size_t cg() const { return C / group; }
  size_t mg() const { return M / group; }
  size_t kg() const { return cg() * KH * KW; }
  size_t p() const { return OH * OW; }
  bool pointwise() const;
  bool operator==(const ConvProblem&) const = default;
};

// Output planes per single-channel group up to which the direct route runs.
inline constexpr size_t kDirectMaxMg = 4;

// The weights of every group as the vector routes read them: the plane
// route's panels (pack_panels), the few-channel route's
// (conv_few_channels.h), or the column route's 6-row panels of the GEMM (one
// block of packed_a_len(Mg, Kg) values per group).
struct PackedWeights {
  AlignedBuffer<float> values;
  size_t group_len = 0;
  bool planes = false;
  bool few_channels = false;
  // Channels of one panel or block as packed: which of a route's forms the
  // values hold depends on the output's extents, which an open shape
  // changes from call to call.
  size_t rows = 0;
  // Lane blocks of 17 to 24 channels packed paired (paired_lanes), which the
  // same extents decide.
  bool paired = false;
  // The problem the weights were packed for, whose routes read them as they
  // are without asking again (asking took 750-860 cycles a layer and call in
  // the CNN stem at eight threads, Zen 5; comparing the problem takes 50).
  ConvProblem packed_for{};
  // Packed for the 1 x 1 route.
  bool pointwise = false;
};

// Whether conv_gemm on the vector backend reads packed weights for `p`.
bool uses_packed_weights(const ConvProblem& p);
PackedWeights pack_weights(const ConvProblem& p, std::span<const float> w);

// The column matrix of `channels` input planes (H x W each, from `x`):
// row (c * KH + kh) * KW + kw, column oh * OW + ow holds
// x[c, oh*sH + kh*dH - pad_top, ow*sW + kw*dW - pad_left], 0 outside the
// planes. `col` holds channels * KH * KW * P values.
void im2col(const ConvProblem& p, const float* x, size_t channels, float* col);

// y [N, M, OH, OW] = the convolution of x [N, C, H, W] with w [M, Cg, KH, KW],
// plus bias[m] on plane m when the bias is given (M values, or empty), then
// the clamp `relu` (conv_clamp.h). Every value of y is written. `packed`,
// when given, is pack_weights made earlier (a constant W), for `p` or for
// other extents of it: weights whose form `p` does not read are packed again
// for the call. The residual, when given (N M OH OW values), is added last;
// the 1 x 1 route adds it as it stores, the others in a pass after. Operands
// shorter than the problem are a fault.
tarnel_ep_api::Result<void> conv_gemm(const ConvProblem& p, std::span<const float> x, std::span<const float> w,
                                      std::span<const float> bias, Clamp relu, std::span<float> y, CpuBackend backend,
                                      const PackedWeights* packed = nullptr, Residual residual = {});

// y[i] = y[i] + r[i] (r[i] + y[i] when r.first) for every i.
void add_residual(std::span<float> y, Residual r);

}  // namespace tarnel_ep_cpu::kernels::conv
