// Convolutions so small that setting a call up costs more than its
// multiply-adds (the keyword-spotting head's 16 planes of 25 x 5): outputs on
// the input's own grid (stride 1, rows as wide as the input's), at most eight
// registers a plane. Tap (kh, kw) of every output is then one offset away in
// its input plane, and a lane mask per tap and register, the same for every
// channel and every call, zeroes the taps that fall outside the plane. The
// offsets and masks are worked out once, when the kernel is made, and a call
// sums all the registers of a plane at once for a few output channels. Every
// output is the chain the plane route sums (conv_planes.h): one fused
// multiply-add chain over its taps in (c, kh, kw) order from +0, then the
// bias, then the clamp, so the bits are its bits.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ep_cpu/kernels/conv/conv_gemm.h"

namespace tarnel_ep_cpu::kernels::conv {

struct SmallPlan {
  ConvProblem p;
  size_t vectors = 0;          // registers of 16 positions a plane
  std::vector<int64_t> off;    // per tap (kh, kw): input offset from the output position
  std::vector<uint16_t> mask;  // per tap and register: lanes whose input lies inside the plane
};

// The plan of `p` when the small route takes it on this CPU: AVX-512, stride
// 1, OW == W, at most 128 positions a plane and few enough multiply-adds that
// one thread sums them faster than a pool would.
std::optional<SmallPlan> small_plan(const ConvProblem& p);

// y = the convolution of x with w as stored (bias when non-null, then the
// clamp), every value of y written. Operands hold the plan's problem.
void small_conv(const SmallPlan& plan, const float* x, const float* w, const float* bias, Clamp relu, float* y);

}  // namespace tarnel_ep_cpu::kernels::conv
