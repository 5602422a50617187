// OpFusion: replaces every match of its fusion patterns by one fused node in
// the "com.microsoft" domain. Patterns are applied one after the other; within
// a pattern, anchors are visited in ascending NodeId order, and after each
// fusion the new node and the nodes a few producer steps upstream are tried
// again, since the rewrite may have completed a match there.
#pragma once

#include <vector>

#include "optimizer/fusion.h"
#include "optimizer/pass.h"

namespace tarnel_optimizer {

class OpFusion final : public OptimizationPass {
 public:
  // The default patterns.
  OpFusion();
  explicit OpFusion(std::vector<FusionPattern> patterns) : patterns_(std::move(patterns)) {}

  std::string_view name() const override { return "OpFusion"; }
  // Fails only with PatternFailed, before that match touched the graph.
  PassResult<void> run(Graph& graph, const PassContext& ctx) const override;

  const std::vector<FusionPattern>& patterns() const { return patterns_; }

 private:
  std::vector<FusionPattern> patterns_;
};

// Replaces the match by the pattern's fused node and answers its id. Every
// condition is checked before the first node is removed, so a failure
// (PatternFailed) leaves the graph as it was.
PassResult<NodeId> apply_fusion_returning_id(const FusionPattern& pattern, Graph& graph, const PatternMatch& match);

// The producers up to the pattern's radius above the match: the nodes whose
// own match a fusion may have enabled.
std::vector<NodeId> affected_candidate_starts(const FusionPattern& pattern, const Graph& graph,
                                              const PatternMatch& match);

}  // namespace tarnel_optimizer
