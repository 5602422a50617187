/*
 * Builds a new list of pass objects on each call, in the order they are pushed, with two of them
 * depending on environment switches.
 */
#include "ep_cpu/optimizer/pass_list.h"

#include <memory>

#include "ep_cpu/optimizer/conv_bn_fusion.h"
#include "ep_cpu/optimizer/matmul_nbits_bias.h"
#include "ep_cpu/optimizer/projection_fusion.h"
#include "ep_cpu/optimizer/sibling_merge.h"
#include "ep_cpu/optimizer/silu_fusion.h"
#include "ir/env_vars.h"
#include "optimizer/op_fusion.h"

namespace tarnel_ep_cpu::optimizer {

tarnel_optimizer::PassList cpu_optimization_passes() {
  tarnel_optimizer::PassList passes;
  passes.push_back(std::make_unique<CpuSiluFusion>());
  if (tarnel_ir::env::on(tarnel_ir::env::kProjectionFusion)) passes.push_back(std::make_unique<ProjectionFusion>(true));
  passes.push_back(std::make_unique<tarnel_optimizer::OpFusion>());
  if (tarnel_ir::env::on(tarnel_ir::env::kSiblingMerge)) passes.push_back(std::make_unique<SiblingProjectionMerge>());
  // Must follow the projection fusion: Projection::parse rejects a MatMulNBits with an input in
  // slots 3 to 5, so a bias folded earlier would block that match.
  passes.push_back(std::make_unique<MatMulNBitsBiasFusion>());
  passes.push_back(std::make_unique<ConvBatchNormActivationFusion>());
  return passes;
}

}  // namespace tarnel_ep_cpu::optimizer
