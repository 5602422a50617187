// Vector body of the depthwise route (conv_depthwise.h); no inline code.
#pragma once

#include <cstddef>

#include "ep_cpu/kernels/conv/conv_clamp.h"

namespace tarnel_ep_cpu::kernels::conv {

// One output plane of a single-channel filter three (or five) columns wide
// (column dilation 1), read straight from its input plane: out[oh, ow] = clamp(bias +
// sum over taps (kh, kw) in order of w[kh * 3 + kw] * x[ih, iw]), one fused
// chain per output from +0, where a tap outside the plane reads +0, as a
// padded copy would hold (an infinite or NaN weight still makes it NaN).
struct DepthwiseArgs {
  const float* x;  // H x W
  size_t H, W;
  const float* w;  // KH x 3 (5 x 5)
  size_t KH, sH, sW, dH, pad_top, pad_left;
  size_t OH, OW;
  const float* biases;  // a bias per plane of the run (plane_of), null when the node has none
  Clamp relu;
  float* out;  // OH x OW
  // The end of the run's outputs: lines past it are another run's or
  // another tensor's, not to be asked for ahead of the stores.
  const float* out_end;
  float bias = 0.0f;  // this plane's: set by plane_of
};

// Plane k of a run of planes laid out one after another, each with its own
// filter (KH x KW) and bias, as a depthwise layer's channels lie.
inline DepthwiseArgs plane_of(const DepthwiseArgs& a, size_t KW, size_t k) {
  DepthwiseArgs b = a;
  b.x += k * a.H * a.W, b.w += k * a.KH * KW, b.out += k * a.OH * a.OW;
  b.bias = a.biases ? a.biases[k] : 0.0f;
  return b;
}

// Output rows 0 to OH in blocks of R rows, the last ones in blocks of 4, 2
// and 1 below R: a band of a few rows would otherwise sum a whole block for
// them. block.template operator()<B>(oh) sums rows oh to oh + B.
template <size_t R, class Block>
[[gnu::always_inline]] inline void row_blocks(size_t OH, Block&& block) {
  size_t oh = 0;
  for (; oh + R <= OH; oh += R) block.template operator()<R>(oh);
  if constexpr (R > 4) {
    if (oh + 4 <= OH) block.template operator()<4>(oh), oh += 4;
  }
  if constexpr (R > 2) {
    if (oh + 2 <= OH) block.template operator()<2>(oh), oh += 2;
  }
  if constexpr (R > 1) {
    if (oh < OH) block.template operator()<1>(oh);
  }
}

// The first `planes` planes from `a` (plane_of). Requires AVX-512
// F/BW/VL/DQ. Column strides 1 and 2; depthwise5 takes 5 x 5 kernels (w holds
// 5 x 5, row dilation 1) at row and column strides of 1 or 2.
namespace avx512 {
void depthwise3(const DepthwiseArgs& a, size_t planes);
void depthwise5(const DepthwiseArgs& a, size_t planes);
}  // namespace avx512

// Requires AVX2 and FMA. Column strides 1 and 2; depthwise5 as on AVX-512.
namespace avx2 {
void depthwise3(const DepthwiseArgs& a, size_t planes);
void depthwise5(const DepthwiseArgs& a, size_t planes);
}  // namespace avx2

}  // namespace tarnel_ep_cpu::kernels::conv
