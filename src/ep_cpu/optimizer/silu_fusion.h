// CpuSiluFusion: Mul(x, Sigmoid(x)) becomes one Swish(x) (opset 24, no alpha,
// which is SiLU) in the Mul's place, so one activation kernel runs instead of
// two nodes.
#pragma once

#include "ep_cpu/optimizer/pass_routines.h"

namespace tarnel_ep_cpu::optimizer {

class CpuSiluFusion final : public OptimizationPass {
 public:
  std::string_view name() const override { return "CpuSiluFusion"; }
  PassResult<void> run(Graph& graph, const PassContext& ctx) const override;
};

}  // namespace tarnel_ep_cpu::optimizer
