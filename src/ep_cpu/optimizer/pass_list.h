// The CPU provider's ordered list of graph passes. Two passes are optional:
// ZENDRA_PROJECTION_FUSION="1" adds the projection fusion (second) and
// TARNEL_SIBLING_MERGE="1" the sibling merge (right after OpFusion). Both
// variables are read on every call.
#pragma once

#include "optimizer/pass.h"

namespace tarnel_ep_cpu::optimizer {

tarnel_optimizer::PassList cpu_optimization_passes();

}  // namespace tarnel_ep_cpu::optimizer
