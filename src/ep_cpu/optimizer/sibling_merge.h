// CpuSiblingProjectionMerge: two or more MatMul (or two or more
// FusedMatMulBias) nodes that multiply the same input by constant [K, N]
// weights become one node over the weights (and biases) concatenated along N,
// followed by a Split on the last axis that hands each former result to its
// old readers.
#pragma once

#include <optional>

#include "ep_cpu/optimizer/pass_routines.h"

namespace tarnel_ep_cpu::optimizer {

struct SiblingProjection {
  bool has_bias = false;
  ValueId bias_value;
  uint64_t n = 0;
  uint64_t k = 0;
  NodeId node;
  ValueId weight_value;
  ValueId output_value;
};

struct SiblingGroup {
  std::vector<SiblingProjection> members;  // merge order: N descending, then NodeId
  std::vector<NodeId> nodes;
  ValueId input;
  bool fused_bias = false;
};

// The first mergeable group, groups taken in order of their lowest NodeId so
// that equal graphs merge alike; none when no group qualifies or the search
// meets a member without its weight (or bias) slot.
std::optional<SiblingGroup> find_mergeable_sibling_group(const Graph& graph, const PassContext& ctx);

class SiblingProjectionMerge final : public OptimizationPass {
 public:
  std::string_view name() const override { return "CpuSiblingProjectionMerge"; }
  PassResult<void> run(Graph& graph, const PassContext& ctx) const override;
};

}  // namespace tarnel_ep_cpu::optimizer
