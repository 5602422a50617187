// CpuMatMulNBitsBiasFusion: an Add of a [N] float vector to a MatMulNBits
// product becomes that node's bias input (slot 5), so the block-quantized
// product writes its biased result in one kernel. The bias need not be
// constant.
#pragma once

#include "ep_cpu/optimizer/pass_routines.h"

namespace tarnel_ep_cpu::optimizer {

class MatMulNBitsBiasFusion final : public OptimizationPass {
 public:
  std::string_view name() const override { return "CpuMatMulNBitsBiasFusion"; }
  PassResult<void> run(Graph& graph, const PassContext& ctx) const override;
};

}  // namespace tarnel_ep_cpu::optimizer
