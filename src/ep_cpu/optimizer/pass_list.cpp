#include "ep_cpu/optimizer/pass_list.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ep_cpu/optimizer/conv_bn_fusion.h"
#include "ep_cpu/optimizer/matmul_nbits_bias.h"
#include "ep_cpu/optimizer/projection_fusion.h"
#include "ep_cpu/optimizer/sibling_merge.h"
#include "ep_cpu/optimizer/silu_fusion.h"
#include "ir/env.h"
#include "optimizer/op_fusion.h"

namespace tarnel_ep_cpu::optimizer {

tarnel_optimizer::PassList cpu_optimization_passes() {
  tarnel_optimizer::PassList passes;
  passes.push_back(std::make_unique<CpuSiluFusion>());
  // Raw bytes: no text check, but only the single byte "1" turns it on.
  const char* projection = std::getenv("ZENDRA_PROJECTION_FUSION");
  if (projection != nullptr && std::strcmp(projection, "1") == 0) {
    passes.push_back(std::make_unique<ProjectionFusion>(true));
  }
  passes.push_back(std::make_unique<tarnel_optimizer::OpFusion>());
  if (tarnel_ir::env::flag("TARNEL_SIBLING_MERGE")) passes.push_back(std::make_unique<SiblingProjectionMerge>());
  passes.push_back(std::make_unique<MatMulNBitsBiasFusion>());
  passes.push_back(std::make_unique<ConvBatchNormActivationFusion>());
  return passes;
}

}  // namespace tarnel_ep_cpu::optimizer
