/*
 * Rewrites matched operator groups into fused nodes, one pattern after another. For each
 * candidate, the pass asks the pattern for a match, collects upstream nodes worth retrying while
 * the group is still in the graph, then has the match applied. The new node and the surviving
 * upstream nodes go into a pending set that is merged with the ids taken at the pattern's start.
 * The first match that cannot be applied ends the run with its error; earlier fusions stay in the
 * graph.
 */
#include "optimizer/op_fusion.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace tarnel_optimizer {

namespace {

// How many producer steps above a match are searched for new candidates; a chain of three ops
// gives 2. The subtraction relies on a chain having at least one op.
size_t radius(const FusionPattern& p) {
  switch (p.kind) {
    case FusionKind::LayerNorm:
      return 9;
    case FusionKind::Attention:
      return 5;
    case FusionKind::Gelu:
      return 4;
    case FusionKind::Chain:
      return p.ops.size() - 1;
  }
  return 0;
}

std::optional<NodeId> producer_of(const Graph& g, ValueId v) {
  const tarnel_ir::Value* val = g.try_value(v);
  if (val == nullptr) return std::nullopt;
  return val->producer;
}

}  // namespace

OpFusion::OpFusion() : patterns_(default_fusion_patterns()) {}

// Walks producers depth-first from the match's inputs, whose producers count as depth 0. Nodes at
// depth r are kept but not expanded, so radius 1 yields the direct producers and their producers.
std::vector<NodeId> affected_candidate_starts(const FusionPattern& pattern, const Graph& g,
                                              const PatternMatch& match) {
  const size_t r = radius(pattern);
  std::vector<std::pair<NodeId, size_t>> stack;
  for (ValueId in : match.inputs) {
    if (auto p = producer_of(g, in)) stack.emplace_back(*p, 0);
  }
  std::vector<NodeId> visited;
  std::unordered_set<NodeId> seen;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!seen.insert(node).second) continue;
    visited.push_back(node);
    if (depth >= r) continue;
    const Node* n = g.try_node(node);
    if (n == nullptr) continue;
    for (const auto& in : n->inputs) {
      if (!in) continue;
      if (auto p = producer_of(g, *in)) stack.emplace_back(*p, depth + 1);
    }
  }
  return visited;
}

PassResult<NodeId> apply_fusion_returning_id(const FusionPattern& pattern, Graph& g, const PatternMatch& match) {
  auto failed = [&] { return std::unexpected(PassError::PatternFailed{pattern.name}); };
  std::optional<FusedSpec> spec = pattern.fused_spec(g, match);
  if (!spec || match.nodes.empty()) return failed();
  // The output survives the removals only when something outside the group
  // keeps it: checked now, while a refusal still leaves the graph whole.
  for (NodeId n : match.nodes) {
    if (g.try_node(n) == nullptr) return failed();
  }
  // The output's producer, not the last entry of match.nodes, serves as the group's last node: a
  // Gelu match lists its halving node last, while the output comes from its Mul.
  const tarnel_ir::Value* out = g.try_value(match.output);
  if (out == nullptr || !out->producer ||
      std::find(match.nodes.begin(), match.nodes.end(), *out->producer) == match.nodes.end() ||
      !containment_holds(g, match.nodes, *out->producer)) {
    return failed();
  }
  for (const auto& in : spec->inputs) {
    if (in && g.try_value(*in) == nullptr) return failed();
  }

  for (auto it = match.nodes.rbegin(); it != match.nodes.rend(); ++it) g.remove_node(*it);
  // The fused node takes over the output value itself, so its readers need no rewiring; the old
  // producer must be gone first.
  Node fused(pattern.fused_op, std::move(spec->inputs), {match.output});
  fused.domain = "com.microsoft";
  fused.attributes = std::move(spec->attributes);
  if (!g.opset_imports.contains("com.microsoft")) g.opset_imports.emplace("com.microsoft", 1);
  return g.insert_node(std::move(fused));
}

PassResult<void> OpFusion::run(Graph& g, const PassContext&) const {
  for (const FusionPattern& pattern : patterns_) {
    std::vector<NodeId> snapshot;
    for (auto entry : g.nodes) snapshot.push_back(entry.id);
    size_t position = 0;
    std::set<NodeId> pending;
    // Merges two ascending sequences. With ids 3, 5, 9 left in the snapshot and 5, 7 pending, the
    // candidates are 3, 5, 7, 9; the erase keeps 5 from being tried twice.
    while (true) {
      NodeId candidate;
      if (pending.empty()) {
        if (position == snapshot.size()) break;
        candidate = snapshot[position++];
      } else if (position == snapshot.size() || *pending.begin() < snapshot[position]) {
        candidate = *pending.begin();
        pending.erase(pending.begin());
      } else {
        candidate = snapshot[position++];
        pending.erase(candidate);
      }
      // The snapshot may name nodes that an earlier fusion removed; those give no match.
      std::optional<PatternMatch> match = pattern.try_match_at(g, candidate);
      if (!match) continue;
      std::vector<NodeId> affected = affected_candidate_starts(pattern, g, *match);
      PassResult<NodeId> fused = apply_fusion_returning_id(pattern, g, *match);
      if (!fused) return std::unexpected(std::move(fused).error());
      pending.insert(*fused);
      for (NodeId n : affected) {
        if (g.try_node(n) != nullptr) pending.insert(n);
      }
    }
  }
  return {};
}

}  // namespace tarnel_optimizer
