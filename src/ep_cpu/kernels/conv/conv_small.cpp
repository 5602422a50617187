#include "ep_cpu/kernels/conv/conv_small.h"

#include <algorithm>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/conv/conv_small_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace {

using Index = std::ptrdiff_t;

constexpr size_t kMaxVectors = 8;

// Multiply-adds up to which the route runs: the depthwise and plane routes
// leave a problem this size to the calling thread as well.
constexpr uint64_t kMaxWork = uint64_t{1} << 17;

}  // namespace

std::optional<SmallPlan> small_plan(const ConvProblem& p) {
  static const bool avx512 = has_isa(IsaTier::Avx512);
  const size_t P = p.p(), vectors = (P + 15) / 16, taps = p.KH * p.KW;
  if (!avx512 || p.sH != 1 || p.sW != 1 || p.OW != p.W || P == 0 || vectors > kMaxVectors || p.kg() == 0 ||
      p.group == 0 || work_of(p.N * p.M, p.kg(), P) > kMaxWork) {
    return std::nullopt;
  }
  SmallPlan plan{p, vectors, std::vector<int64_t>(taps), std::vector<uint16_t>(taps * vectors, 0)};
  for (size_t kh = 0, t = 0; kh < p.KH; ++kh)
    for (size_t kw = 0; kw < p.KW; ++kw, ++t) {
      const Index dh = Index(kh * p.dH) - Index(p.pad_top), dw = Index(kw * p.dW) - Index(p.pad_left);
      plan.off[t] = dh * Index(p.W) + dw;
      const size_t lo = size_t(std::clamp<Index>(-dw, 0, Index(p.OW)));
      const size_t hi = size_t(std::clamp<Index>(Index(p.W) - dw, Index(lo), Index(p.OW)));
      for (size_t oh = 0; oh < p.OH; ++oh) {
        const Index ih = Index(oh) + dh;
        if (ih < 0 || ih >= Index(p.H)) continue;
        for (size_t q = oh * p.OW + lo; q < oh * p.OW + hi; ++q) {
          plan.mask[t * vectors + q / 16] |= uint16_t(1u << (q % 16));
        }
      }
    }
  return plan;
}

void small_conv(const SmallPlan& plan, const float* x, const float* w, const float* bias, Clamp relu, float* y) {
  const ConvProblem& p = plan.p;
  const size_t Cg = p.cg(), Mg = p.mg(), P = p.p(), plane = p.H * p.W;
  for (size_t n = 0; n < p.N; ++n)
    for (size_t g = 0; g < p.group; ++g) {
      avx512::small_group(SmallArgs{x + (n * p.C + g * Cg) * plane, Cg, plane, plan.off.data(), plan.mask.data(),
                                    plan.off.size(), plan.vectors, P, w + g * Mg * p.kg(),
                                    bias != nullptr ? bias + g * Mg : nullptr, Mg, relu,
                                    y + (n * p.M + g * Mg) * P});
    }
}

}  // namespace tarnel_ep_cpu::kernels::conv
