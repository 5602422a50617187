/*
 * Splits the supported nodes of a graph into groups that can each run as one unit. partition walks
 * the edges from producer to consumer and joins the two ends' sets in a UnionFind when the
 * caller's filter agrees and the merge leaves no cycle between groups. Each final set then becomes
 * a claim that lists its nodes and the values crossing its border.
 */
#include "ep_api/abi.h"

#include <unordered_set>

#include "ir/fault.h"

namespace tarnel_ep_api::abi {

UnionFind::UnionFind(size_t n) : parent_(n), size_(n, 1) {
  for (size_t i = 0; i < n; ++i) parent_[i] = i;
}

// A root is its own parent. The walk compresses no paths, so it can stay const; joining the
// smaller set under the larger keeps it within log2(n) steps.
size_t UnionFind::find(size_t i) const {
  while (parent_[i] != i) i = parent_[i];
  return i;
}

void UnionFind::union_sets(size_t a, size_t b) {
  size_t ra = find(a), rb = find(b);
  if (ra == rb) return;
  // The larger set's root becomes the parent; on equal sizes the lower index.
  if (size_[ra] < size_[rb] || (size_[ra] == size_[rb] && rb < ra)) std::swap(ra, rb);
  parent_[rb] = ra;
  size_[ra] += size_[rb];
}

// Tries the merge on a copy, so `sets` is unchanged, then contracts each set to one vertex and
// looks for a cycle. With edges 0->1, 1->2 and 0->2, merging 0 and 2 while 1 stays apart gives
// {0,2}->1->{0,2}: no vertex has in-degree 0, none of the 2 is removed, and the answer is false.
bool OrtGraphView::merge_preserves_convexity(const UnionFind& sets, NodeIndex a, NodeIndex b) const {
  const tarnel_ir::GraphView& v = *view_;
  const size_t n = v.node_count();
  UnionFind joined = sets;
  joined.union_sets(a, b);

  std::vector<size_t> root(n);
  std::vector<bool> is_vertex(n, false);
  size_t vertex_count = 0;
  for (size_t i = 0; i < n; ++i) {
    root[i] = joined.find(i);
    if (!is_vertex[root[i]]) {
      is_vertex[root[i]] = true;
      ++vertex_count;
    }
  }

  std::vector<std::vector<size_t>> successors(n);
  std::vector<size_t> in_degree(n, 0);
  std::unordered_set<uint64_t> edges;
  for (NodeIndex h = 0; h < n; ++h) {
    for (tarnel_ir::ValueIndex value : v.node_outputs(h)) {
      for (const tarnel_ir::DenseUse& use : v.consumers(value)) {
        const size_t from = root[h], to = root[use.node];
        if (from == to) continue;
        // Packs the edge into one key, `from` in the high half: 2->5 becomes 0x200000005. This
        // needs indices that fit 32 bits, which partition checks first.
        if (edges.insert((uint64_t{static_cast<uint32_t>(from)} << 32) | static_cast<uint32_t>(to)).second) {
          successors[from].push_back(to);
          ++in_degree[to];
        }
      }
    }
  }

  // Kahn's method: the contracted graph is acyclic exactly when every vertex
  // gets removed.
  std::vector<size_t> stack;
  for (size_t i = 0; i < n; ++i)
    if (is_vertex[i] && in_degree[i] == 0) stack.push_back(i);
  size_t removed = 0;
  while (!stack.empty()) {
    const size_t x = stack.back();
    stack.pop_back();
    ++removed;
    for (size_t s : successors[x])
      if (--in_degree[s] == 0) stack.push_back(s);
  }
  return removed == vertex_count;
}

// Inputs are values read by a member but produced by none, outputs those read outside or marked as
// graph outputs. Both are free of duplicates and in order of first appearance over `members`.
SubgraphClaim OrtGraphView::claim_for_component(std::span<const NodeIndex> members) const {
  const tarnel_ir::GraphView& v = *view_;
  const tarnel_ir::GraphViewCache& c = v.cache();
  std::vector<bool> member(v.node_count(), false);
  for (NodeIndex m : members) member[m] = true;

  SubgraphClaim claim;
  std::vector<tarnel_ir::ValueIndex> inputs, outputs;
  std::unordered_set<tarnel_ir::ValueIndex> seen_in, seen_out;
  for (NodeIndex m : members) {
    for (const auto& slot : v.node_inputs(m)) {
      // An omitted optional input has no value to list.
      if (!slot) continue;
      const auto& producer = c.producer_of[*slot];
      if (producer && member[*producer]) continue;
      if (seen_in.insert(*slot).second) inputs.push_back(*slot);
    }
  }
  for (NodeIndex m : members) {
    for (tarnel_ir::ValueIndex out : v.node_outputs(m)) {
      bool used_outside = false;
      for (const tarnel_ir::DenseUse& use : v.consumers(out))
        if (!member[use.node]) used_outside = true;
      if ((used_outside || v.value(out).is_graph_output) && seen_out.insert(out).second) outputs.push_back(out);
    }
  }
  for (NodeIndex m : members) claim.nodes.push_back(c.node_ids[m]);
  for (tarnel_ir::ValueIndex i : inputs) claim.inputs.push_back(c.value_ids[i]);
  for (tarnel_ir::ValueIndex o : outputs) claim.outputs.push_back(c.value_ids[o]);
  return claim;
}

// Unsupported nodes get no claim but still count as vertices in the cycle test, so a path through
// one can block a merge. A supported node that joins nothing forms a claim alone, and an empty
// `joinable` accepts every edge.
std::vector<SubgraphClaim> OrtGraphView::partition(const std::function<bool(NodeIndex)>& supported,
                                                   const JoinFilter& joinable) const {
  const tarnel_ir::GraphView& v = *view_;
  const size_t n = v.node_count();
  if (n > UINT32_MAX) tarnel_ir::fault("node count exceeds u32");

  std::vector<bool> is_supported(n, false);
  bool any = false;
  for (NodeIndex i = 0; i < n; ++i) {
    is_supported[i] = supported(i);
    any = any || is_supported[i];
  }
  if (!any) return {};

  UnionFind sets(n);
  for (NodeIndex w = 0; w < n; ++w) {
    if (!is_supported[w]) continue;
    for (tarnel_ir::ValueIndex value : v.node_outputs(w)) {
      for (const tarnel_ir::DenseUse& use : v.consumers(value)) {
        const NodeIndex c = use.node;
        // Earlier merges may already have put both ends in one set, which spares the filter and
        // the costly graph test.
        if (!is_supported[c] || sets.find(w) == sets.find(c)) continue;
        if (joinable && !joinable(w, value, c)) continue;
        if (merge_preserves_convexity(sets, w, c)) sets.union_sets(w, c);
      }
    }
  }

  // Groups in the order of their lowest member; members ascending.
  std::vector<std::vector<NodeIndex>> groups;
  std::vector<size_t> group_of_root(n, SIZE_MAX);
  for (NodeIndex i = 0; i < n; ++i) {
    if (!is_supported[i]) continue;
    const size_t r = sets.find(i);
    if (group_of_root[r] == SIZE_MAX) {
      group_of_root[r] = groups.size();
      groups.emplace_back();
    }
    groups[group_of_root[r]].push_back(i);
  }
  std::vector<SubgraphClaim> claims;
  claims.reserve(groups.size());
  for (const auto& g : groups) claims.push_back(claim_for_component(g));
  return claims;
}

}  // namespace tarnel_ep_api::abi
