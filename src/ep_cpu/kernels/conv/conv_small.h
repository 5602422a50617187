// Convolutions so small that setting a call up costs more than its
// multiply-adds (the keyword-spotting head's 16 planes of 25 x 5): at most
// eight registers of outputs a plane, read on a grid whose rows are as wide
// as the output's. At stride 1 with rows as wide as the input's that grid is
// the input itself; otherwise a call first splits each input plane into its
// sH x sW phases (rows a, a + sH, ... by columns b, b + sW, ...), each laid
// out on the output's row width. Tap (kh, kw) of every output is then one
// offset away in one phase, and a lane mask per tap and register, the same
// for every channel and every call, zeroes the taps that fall outside the
// plane. The offsets and masks are worked out once, when the kernel is made,
// and a call sums all the registers of a plane at once for a few output
// channels. Every
// output is the chain the plane route sums (conv_planes.h): one fused
// multiply-add chain over its taps in (c, kh, kw) order from +0, then the
// bias, then the clamp, so the bits are its bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_cpu/kernels/conv/conv_gemm.h"

namespace tarnel_ep_cpu::kernels::conv {

struct SmallPlan {
  ConvProblem p;
  size_t vectors = 0;          // registers of 16 positions a plane
  std::vector<int64_t> off;    // per tap (kh, kw): offset from the output position in the read grid
  std::vector<uint16_t> mask;  // per tap and register: lanes whose input lies inside the plane
  // On a CPU without AVX-512: the mask on 8-lane registers, a word a lane
  // (-1 inside the plane), as the AVX2 body's masked loads read it.
  std::vector<int32_t> mask8;
  // Every tap reads whole registers but the plane's last (a 1 x 1 kernel
  // without pads): no mask need be loaded.
  bool whole = false;
  // The phases' rows (ceil(H / sH)) when the input is split, 0 when it is
  // read in place; a channel's phases then take phase_len() values.
  size_t phase_rows = 0;
  // Per value of one image's split input (C channels' phases, padded to a
  // whole register): the index in the image it is read from, -1 for +0.
  std::vector<int32_t> split_from;
  // Values of +0 the split input starts with, so that every register a tap
  // reads whole lies inside it (0 when the stack buffer has no room for
  // them).
  size_t lead = 0;
  // The input channels [inside_from, inside_to) of an image every register
  // of whose taps lies inside the image (or the split input), read whole:
  // the bodies load those plainly and zero the lanes outside the plane,
  // where a masked load costs about twice as much (one that crosses a cache
  // line, most of them); the other channels' registers, and every register
  // of the 8-lane depthwise body (whose masked loads cost no more), they
  // load through the masks.
  size_t inside_from = 0, inside_to = 0;

  size_t phase_len() const { return p.sH * p.sW * phase_rows * p.OW; }
};

// The plan of `p` when the small route takes it on this CPU: AVX2, output
// rows at least ceil(W / sW) wide (at stride 1 exactly W, or the split input
// fits a call's stack buffer), at most 128 positions a plane and few enough
// multiply-adds that one thread sums them faster than a pool would.
std::optional<SmallPlan> small_plan(const ConvProblem& p);
// The plan for the AVX-512 body or, with `avx512` false, the AVX2 one, on a
// CPU the caller has found to have it.
std::optional<SmallPlan> small_plan(const ConvProblem& p, bool avx512);

// y = the convolution of x with w as stored (bias when non-null, then the
// clamp), every value of y written. Operands hold the plan's problem.
void small_conv(const SmallPlan& plan, const float* x, const float* w, const float* bias, Clamp relu, float* y);

// small_conv on a call's operands as they come, when nothing stands between
// them and it: X, W, the optional B and Y are f32, valid and dense, of
// extents `x`, `w`, [M] and `y` exactly, and Y is host memory sharing no
// byte with them. Otherwise false, with nothing written, and the call takes
// the checked path, which reports what is wrong or converts what it must.
// Each check there costs a tiny convolution a tenth of its time.
bool small_conv_dense(const SmallPlan& plan, std::span<const uint64_t> x, std::span<const uint64_t> w,
                      std::span<const uint64_t> y, std::span<const tarnel_ep_api::TensorView> inputs,
                      std::span<const tarnel_ep_api::TensorMut> outputs, Clamp relu);

}  // namespace tarnel_ep_cpu::kernels::conv
