// Vector body of the small route (conv_small.h); no inline code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/conv/conv_clamp.h"

namespace tarnel_ep_cpu::kernels::conv {

// One group of one image: out[m, q] = clamp(bias[m] + the chain over input
// channels c and taps k of w[m, c, k] * x[c, q + off[k]], +0 where mask[k *
// vectors + q / 16] lacks lane q % 16), for m < rows and q < n.
struct SmallArgs {
  const float* x;  // `channels` planes, `plane` values apart
  size_t channels, plane;
  const int64_t* off;
  const uint16_t* mask;
  const int32_t* mask8;  // the mask widened: per tap, 8-lane register and lane, -1 or 0 (the AVX2 body)
  size_t taps, vectors, n;
  bool whole;   // SmallPlan::whole
  // The channels [inside_from, inside_to) every register of whose taps lies
  // in readable memory, read whole (SmallPlan::inside_from).
  size_t inside_from, inside_to;
  const float* w;     // rows x channels x taps
  const float* bias;  // rows values, or null
  size_t rows;
  Clamp relu;
  float* out;  // rows planes of n
};

// out[i] = from[i] < 0 ? +0 : x[from[i]] for i < n (a multiple of 16).
// Requires AVX-512 F/BW/VL/DQ. At most eight registers a plane.
namespace avx512 {
void small_split(const float* x, const int32_t* from, size_t n, float* out);
void small_group(const SmallArgs& a);
// `groups` groups of one input and one output channel each, `a` the first:
// group g reads x + g * plane and w + g * taps, writes out + g * n.
void small_depthwise(const SmallArgs& a, size_t groups);
}  // namespace avx512

// Requires AVX2 and FMA; reads mask8, not mask.
namespace avx2 {
void small_split(const float* x, const int32_t* from, size_t n, float* out);
void small_group(const SmallArgs& a);
// As avx512::small_depthwise.
void small_depthwise(const SmallArgs& a, size_t groups);
}  // namespace avx2

}  // namespace tarnel_ep_cpu::kernels::conv
