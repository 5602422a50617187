/*
 * Decides whether a convolution is small enough for a single-thread route, tabulates its tap
 * offsets and lane masks once, and then runs calls from that table. small_plan builds the
 * SmallPlan, which small_conv reads without changing it; small_conv_dense stands in front and lets
 * a call through only when its operands need no conversion. For each image, small_conv splits the
 * input into a stack buffer if the plan asks for it, then hands the groups to the AVX-512 or AVX2
 * body. An empty mask8 selects AVX-512, so a plan must run on the instruction set it was made for.
 */
#include "ep_cpu/kernels/conv/conv_small.h"

#include <algorithm>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/conv/conv_small_isa.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/scheduling/loops/general_loops.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace {

using Index = std::ptrdiff_t;

constexpr size_t kMaxVectors = 8;

// Multiply-adds up to which the route runs: the depthwise and plane routes
// leave a problem this size to the calling thread as well.
constexpr uint64_t kMaxWork = uint64_t{1} << 17;

// Values of one image's split input, held on the calling thread's stack.
constexpr size_t kMaxPhased = 4096;

// Rounds toward minus infinity where C++ division truncates toward zero: -1 over 2 gives -1, not
// 0. Pads make tap displacements negative, and the phase left over must stay in 0..b-1. Needs b >
// 0.
Index floor_div(Index a, Index b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Where each value of one image's split input (conv_small.h) is read from,
// its phases `lead` values in; the grid positions no input falls on hold +0,
// which the masks never let through.
std::vector<int32_t> split_sources(const ConvProblem& p, size_t rows, size_t lead, size_t len) {
  std::vector<int32_t> from(len, -1);
  size_t i = lead;
  for (size_t c = 0; c < p.C; ++c)
    for (size_t a = 0; a < p.sH; ++a)
      for (size_t b = 0; b < p.sW; ++b)
        for (size_t r = 0; r < rows; ++r)
          for (size_t col = 0; col < p.OW; ++col, ++i) {
            // Phases are rounded up to equal size, so some grid places have no input: with H = 5
            // and sH = 2 there are 3 rows a phase, and row 2 of phase 1 would be input row 5.
            // Those keep -1.
            const size_t ih = r * p.sH + a, iw = col * p.sW + b;
            if (ih < p.H && iw < p.W) from[i] = int32_t((c * p.H + ih) * p.W + iw);
          }
  return from;
}

}  // namespace

std::optional<SmallPlan> small_plan(const ConvProblem& p) {
  // The CPU is asked once per process. AVX2 is required even where the AVX-512 body would run.
  static const bool avx512 = has_isa(IsaTier::Avx512), avx2 = has_isa(IsaTier::Avx2);
  if (!avx2) return std::nullopt;
  return small_plan(p, avx512);
}

std::optional<SmallPlan> small_plan(const ConvProblem& p, bool avx512) {
  const size_t P = p.p(), vectors = (P + 15) / 16, taps = p.KH * p.KW;
  // Zero strides must leave here, before the divisions by them below.
  if (P == 0 || vectors > kMaxVectors || p.kg() == 0 || p.group == 0 || p.sH == 0 || p.sW == 0 ||
      work_of(p.N * p.M, p.kg(), P) > kMaxWork) {
    return std::nullopt;
  }
  // Offsets step OW values per row, which matches the input's own rows only when the widths agree.
  const bool in_place = p.sH == 1 && p.sW == 1 && p.OW == p.W;
  SmallPlan plan{p, vectors, std::vector<int64_t>(taps), std::vector<uint16_t>(taps * vectors, 0), {}, false, 0, {}};
  if (!in_place) {
    // Split, each input column must land inside the output's row width.
    plan.phase_rows = (p.H + p.sH - 1) / p.sH;
    // Dividing the limit by C bounds all channels' phases together: 16 channels may take 256
    // values each.
    if ((p.W + p.sW - 1) / p.sW > p.OW || plan.phase_len() > kMaxPhased / p.C) {
      return std::nullopt;
    }
  }
  const Index sH = Index(p.sH), sW = Index(p.sW), rows = in_place ? Index(p.H) : Index(plan.phase_rows);
  for (size_t kh = 0, t = 0; kh < p.KH; ++kh)
    for (size_t kw = 0; kw < p.KW; ++kw, ++t) {
      const Index dh = Index(kh * p.dH) - Index(p.pad_top), dw = Index(kw * p.dW) - Index(p.pad_left);
      const Index a = dh - floor_div(dh, sH) * sH, b = dw - floor_div(dw, sW) * sW;
      // The input at oh * sH + dh is row oh + floor(dh / sH) of phase a. With sH = 2 and dh = -1,
      // a is 1 and the row is one up: oh = 3 reads input row 5, which is 2 * 2 + 1.
      plan.off[t] = (a * sW + b) * rows * Index(p.OW) + floor_div(dh, sH) * Index(p.OW) + floor_div(dw, sW);
      for (size_t oh = 0; oh < p.OH; ++oh) {
        const Index ih = Index(oh) * sH + dh;
        if (ih < 0 || ih >= Index(p.H)) continue;
        for (size_t ow = 0; ow < p.OW; ++ow) {
          const Index iw = Index(ow) * sW + dw;
          if (iw < 0 || iw >= Index(p.W)) continue;
          const size_t q = oh * p.OW + ow;
          // Without the mask, a tap left of column 0 would read the end of the previous grid row,
          // since the offset knows nothing of row edges.
          plan.mask[t * vectors + q / 16] |= uint16_t(1u << (q % 16));
        }
      }
    }
  // A channel's taps read whole registers from `lo` to `hi` values past its
  // plane's start.
  const auto [lo, hi_tap] = std::ranges::minmax(plan.off);
  const Index hi = hi_tap + 16 * Index(vectors);
  if (in_place) {
    const Index plane = Index(p.H * p.W), C = Index(p.C);
    // Channel c is inside when c * plane + lo >= 0 and c * plane + hi <= C * plane. For 16 planes
    // of 25 x 5 under a 3 x 3 kernel with pads of 1, lo = -6 and hi = 6 + 128 = 134, so the range
    // is [1, 15).
    const Index from = lo < 0 ? (-lo + plane - 1) / plane : 0;
    const Index to = hi > plane ? C - (hi - 1) / plane : C;
    if (from < to) plan.inside_from = size_t(from), plan.inside_to = size_t(to);
  } else {
    // Rounded up to whole registers, so the data after the lead keeps the buffer's 64-byte
    // alignment.
    const size_t lead = lo < 0 ? size_t(-lo + 15) / 16 * 16 : 0;
    const size_t data = p.C * plan.phase_len();
    const size_t end = std::max(data, size_t(std::max<Index>(Index((p.C - 1) * plan.phase_len()) + hi, 0)));
    const size_t guarded = (lead + end + 15) / 16 * 16;
    // Without room for the guard values the plan still stands: the lead is dropped and an empty
    // inside range sends every channel through the masks.
    const bool room = guarded <= kMaxPhased;
    plan.lead = room ? lead : 0;
    plan.inside_to = room ? p.C : 0;
    plan.split_from = split_sources(p, plan.phase_rows, plan.lead, room ? guarded : (data + 15) / 16 * 16);
  }
  plan.whole = true;
  for (size_t t = 0; t < taps; ++t)
    for (size_t v = 0; v < vectors; ++v) {
      // The last register may be partial: P = 125 leaves 13 lanes in the eighth, so its full mask
      // is 0x1FFF.
      const size_t left = P - 16 * v;
      plan.whole = plan.whole && plan.mask[t * vectors + v] == (left >= 16 ? 0xFFFF : (1u << left) - 1);
    }
  if (!avx512) {
    plan.mask8.assign(taps * 2 * vectors * 8, 0);
    for (size_t i = 0; i < taps * vectors; ++i)
      for (size_t l = 0; l < 16; ++l) plan.mask8[i * 16 + l] = (plan.mask[i] >> l) & 1 ? -1 : 0;
  }
  return plan;
}

void small_conv(const SmallPlan& plan, const float* x, const float* w, const float* bias, Clamp relu, float* y) {
  const ConvProblem& p = plan.p;
  const size_t Cg = p.cg(), Mg = p.mg(), P = p.p();
  const size_t plane = plan.phase_rows != 0 ? plan.phase_len() : p.H * p.W;
  alignas(64) float phased[kMaxPhased];
  for (size_t n = 0; n < p.N; ++n) {
    const float* xn = x + n * p.C * p.H * p.W;
    if (plan.phase_rows != 0) {
      if (plan.mask8.empty()) {
        avx512::small_split(xn, plan.split_from.data(), plan.split_from.size(), phased);
      } else {
        avx2::small_split(xn, plan.split_from.data(), plan.split_from.size(), phased);
      }
      xn = phased + plan.lead;
    }
    // Depthwise groups go to the body in one call, so the inside range stays in image channels
    // here; the group loop below passes one relative to its group.
    if (Cg == 1 && Mg == 1) {
      const SmallArgs args{xn, 1, plane, plan.off.data(), plan.mask.data(), plan.mask8.data(), plan.off.size(),
                           plan.vectors, P, plan.whole, plan.inside_from, plan.inside_to, w, bias, 1, relu,
                           y + n * p.M * P};
      if (plan.mask8.empty()) {
        avx512::small_depthwise(args, p.group);
      } else {
        avx2::small_depthwise(args, p.group);
      }
      continue;
    }
    for (size_t g = 0; g < p.group; ++g) {
      // A group is read whole only if all its channels are inside. With [1, 15) and Cg = 4, groups
      // 1 and 2 qualify, while 0 and 3 use masks.
      const size_t inside = g * Cg >= plan.inside_from && (g + 1) * Cg <= plan.inside_to ? Cg : 0;
      const SmallArgs args{xn + g * Cg * plane, Cg, plane, plan.off.data(), plan.mask.data(), plan.mask8.data(),
                           plan.off.size(), plan.vectors, P, plan.whole, 0, inside, w + g * Mg * p.kg(),
                           bias != nullptr ? bias + g * Mg : nullptr, Mg, relu, y + (n * p.M + g * Mg) * P};
      if (plan.mask8.empty()) {
        avx512::small_group(args);
      } else {
        avx2::small_group(args);
      }
    }
  }
}

namespace {

using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Valid, f32, dense and of extents `dims`; the checked path's tests, without
// its messages.
template <class View>
bool dense_f32(const View& v, std::span<const uint64_t> dims) {
  return v.data != nullptr && v.dtype == tarnel_ir::DataType::Float32 && v.byte_offset % sizeof(float) == 0 &&
         tarnel_ep_api::same_dims(v.dims, dims) && v.is_contiguous();
}

// Ranges are half-open, so buffers that merely touch count as disjoint.
bool disjoint(const float* a, size_t n, const float* b, size_t m) { return a + n <= b || b + m <= a; }

}  // namespace

bool small_conv_dense(const SmallPlan& plan, std::span<const uint64_t> x, std::span<const uint64_t> w,
                      std::span<const uint64_t> y, std::span<const TensorView> inputs,
                      std::span<const TensorMut> outputs, Clamp relu) {
  if (inputs.size() < 2 || inputs.size() > 3 || outputs.empty()) return false;
  const TensorView* b = args::present(inputs, 2) ? &inputs[2] : nullptr;
  const uint64_t bias_dims[] = {plan.p.M};
  const TensorMut& out = outputs[0];
  // Extents are checked before the lengths below are used, as those come from the plan and not
  // from the tensors.
  if (!dense_f32(inputs[0], x) || !dense_f32(inputs[1], w) || (b && !dense_f32(*b, bias_dims)) ||
      !dense_f32(out, y) || !out.device.device_type.is_host_accessible()) {
    return false;
  }
  const ConvProblem& p = plan.p;
  const size_t xn = p.N * p.C * p.H * p.W, wn = p.M * p.kg(), yn = p.N * p.M * p.p();
  const float* xd = inputs[0].typed<float>();
  const float* wd = inputs[1].typed<float>();
  const float* bd = b ? b->typed<float>() : nullptr;
  float* yd = out.typed<float>();
  // Outputs are written while later ones still need the inputs, so y may overlap none of them; x,
  // w and the bias may overlap one another.
  if (!disjoint(yd, yn, xd, xn) || !disjoint(yd, yn, wd, wn) || (bd && !disjoint(yd, yn, bd, p.M))) return false;
  small_conv(plan, xd, wd, bd, relu, yd);
  return true;
}

}  // namespace tarnel_ep_cpu::kernels::conv
