/*
 * Joins products that share an input into one wide product and splits the result back. The search
 * buckets nodes by first input, takes the buckets in order of appearance and answers the first
 * whose members can all be merged. The rewrite joins the weights row by row, inserts the wide node
 * and a Split that takes over the old output values, and only then removes the members. The member
 * order set by the search governs the weight columns, the biases, the split sizes and the split
 * outputs, so these four must stay in step.
 */
#include "ep_cpu/optimizer/sibling_merge.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace tarnel_ep_cpu::optimizer {

namespace {

using tarnel_ir::DataType;
using tarnel_ir::Dim;

// NextGroup gives up only the group at hand, while EndSearch makes the whole search answer none,
// even if a later group could be merged.
enum class Verdict { Member, NextGroup, EndSearch };

bool qualifies(const Node& n) {
  if (n.outputs.size() != 1 || n.inputs.empty() || !n.inputs[0]) return false;
  return (n.op_type == "MatMul" && n.domain.empty()) ||
         (n.op_type == "FusedMatMulBias" && n.domain == "com.microsoft");
}

// A constant payload whose type and length are those its value declares: a
// shorter one cannot supply every row, a longer or retyped one is not what
// the shape says.
bool payload_fits(const Graph& g, const PassContext& ctx, ValueId v, uint64_t count) {
  auto it = g.initializers.find(v);
  const tarnel_ir::Value& val = g.value(v);
  const uint64_t width = tarnel_ir::element_width(val.dtype);
  if (it == g.initializers.end() || width == 0 || it->second.data_type() != val.dtype) return false;
  auto bytes = ctx.initializer_bytes(it->second);
  uint64_t want = 0;
  // The overflow check keeps a huge declared shape from wrapping to a small length that happens to
  // match. A 3 x 4 weight of 4-byte elements must hold 12 x 4 = 48 bytes.
  return bytes && !__builtin_mul_overflow(count, width, &want) && bytes->size() == want;
}

// Fills p as it goes, so after a verdict other than Member p may be half filled and must not be
// used.
Verdict build_member(const Graph& g, const PassContext& ctx, NodeId id, bool fused, SiblingProjection& p) {
  const Node& n = g.node(id);
  if (in_list(g.outputs, n.outputs[0])) return Verdict::NextGroup;
  if (fused) {
    if (n.inputs.size() != 3) return Verdict::NextGroup;
    if (!n.inputs[1] || !n.inputs[2]) return Verdict::EndSearch;
  } else {
    if (n.inputs.size() != 2) return Verdict::NextGroup;
    if (!n.inputs[1]) return Verdict::EndSearch;
  }
  const ValueId w = *n.inputs[1];
  if (!g.initializers.contains(w)) return Verdict::NextGroup;
  const tarnel_ir::Shape& ws = g.value(w).shape;
  if (ws.size() != 2 || !ws[0].is_static() || !ws[1].is_static()) return Verdict::NextGroup;
  p.k = *ws[0].as_static();
  p.n = *ws[1].as_static();
  p.has_bias = fused;
  if (fused) {
    p.bias_value = *n.inputs[2];
    // The bias needs its own N entries: a single broadcast value could not be laid next to the
    // other members' biases and still cover N columns.
    const tarnel_ir::Shape& bs = g.value(p.bias_value).shape;
    if (!g.initializers.contains(p.bias_value) || bs.size() != 1 || bs[0] != Dim::Static(p.n)) {
      return Verdict::NextGroup;
    }
  }
  uint64_t count = 0;
  if (__builtin_mul_overflow(p.k, p.n, &count) || !payload_fits(g, ctx, w, count)) return Verdict::NextGroup;
  if (fused && !payload_fits(g, ctx, p.bias_value, p.n)) return Verdict::NextGroup;
  p.node = id;
  p.weight_value = w;
  p.output_value = n.outputs[0];
  return Verdict::Member;
}

// Dereferences without a test, relying on the search having passed this value through
// payload_fits, and copies the bytes so they outlive later graph changes.
std::vector<uint8_t> bytes_of(const Graph& g, const PassContext& ctx, ValueId v) {
  auto b = *ctx.initializer_bytes(g.initializers.at(v));
  return {b.begin(), b.end()};
}

}  // namespace

std::optional<SiblingGroup> find_mergeable_sibling_group(const Graph& g, const PassContext& ctx) {
  // Keyed by the lowest node id of each group: the first node found on an
  // input opens its group.
  std::map<ValueId, size_t> group_of;
  std::vector<std::pair<ValueId, std::vector<NodeId>>> groups;
  for (auto entry : g.nodes) {
    if (!qualifies(entry.item)) continue;
    const ValueId in = *entry.item.inputs[0];
    auto [it, fresh] = group_of.emplace(in, groups.size());
    if (fresh) groups.push_back({in, {}});
    groups[it->second].second.push_back(entry.id);
  }
  for (const auto& [input, ids] : groups) {
    if (ids.size() < 2) continue;
    // The group's first node picks the op. MatMul, FusedMatMulBias, MatMul on one input keeps both
    // MatMuls, while FusedMatMulBias, MatMul, MatMul keeps one node and is passed over.
    const std::string& op = g.node(ids[0]).op_type;
    std::vector<NodeId> kept;
    for (NodeId id : ids) {
      if (g.node(id).op_type == op) kept.push_back(id);
    }
    if (kept.size() < 2) continue;
    const bool fused = op == "FusedMatMulBias";
    SiblingGroup group{{}, {}, input, fused};
    bool usable = true;
    for (NodeId id : kept) {
      SiblingProjection p;
      const Verdict v = build_member(g, ctx, id, fused, p);
      if (v == Verdict::EndSearch) return std::nullopt;
      if (v == Verdict::NextGroup) {
        usable = false;
        break;
      }
      group.members.push_back(p);
    }
    if (!usable) continue;
    const SiblingProjection& first = group.members[0];
    const DataType wt = g.value(first.weight_value).dtype;
    const size_t out_rank = g.value(first.output_value).shape.size();
    // K and the element type must agree because rows are joined with one row count and one element
    // width; the rank must agree because one axis serves the Split.
    auto alike = [&](const SiblingProjection& p) {
      if (p.k != first.k || g.value(p.weight_value).dtype != wt) return false;
      // The merged bias takes one element type; members of another would be
      // reinterpreted.
      if (fused && g.value(p.bias_value).dtype != g.value(first.bias_value).dtype) return false;
      return g.value(p.output_value).shape.size() == out_rank;
    };
    // Rank 0 is refused because the rewrite replaces the last dimension of the shape.
    if (out_rank == 0 || !std::all_of(group.members.begin(), group.members.end(), alike)) continue;
    // Widths 8, 32, 8 at nodes 3, 5, 9 come out as nodes 5, 3, 9. From here on first names
    // whichever member was sorted to the front.
    std::stable_sort(group.members.begin(), group.members.end(),
                     [](const SiblingProjection& a, const SiblingProjection& b) {
                       return a.n != b.n ? a.n > b.n : a.node < b.node;
                     });
    for (const SiblingProjection& p : group.members) group.nodes.push_back(p.node);
    return group;
  }
  return std::nullopt;
}

PassResult<void> SiblingProjectionMerge::run(Graph& g, const PassContext& ctx) const {
  tarnel_optimizer::RewriteGuard guard(g);
  // Each round searches the changed graph afresh. The loop ends because a round replaces two or
  // more matching nodes by one.
  while (auto group = find_mergeable_sibling_group(g, ctx)) {
    const SiblingProjection& leader = group->members[0];
    const uint64_t k = leader.k;
    uint64_t w = 0;
    for (const SiblingProjection& p : group->members) w += p.n;
    const DataType wt = g.value(leader.weight_value).dtype;
    const uint64_t b = tarnel_ir::element_width(wt);

    std::vector<std::vector<uint8_t>> payloads;
    for (const SiblingProjection& p : group->members) payloads.push_back(bytes_of(g, ctx, p.weight_value));
    std::vector<uint8_t> weight;
    weight.reserve(k * w * b);
    // Weights lie row by row, so joining along N sets row r of each member side by side. With K =
    // 2 and widths 3 and 1 in 4-byte elements, each merged row takes 12 + 4 bytes, 32 in all.
    for (uint64_t r = 0; r < k; ++r) {
      for (size_t m = 0; m < payloads.size(); ++m) {
        const uint64_t row = group->members[m].n * b;
        const uint8_t* src = payloads[m].data() + r * row;
        weight.insert(weight.end(), src, src + row);
      }
    }
    std::vector<uint8_t> bias;
    if (group->fused_bias) {
      for (const SiblingProjection& p : group->members) {
        std::vector<uint8_t> part = bytes_of(g, ctx, p.bias_value);
        bias.insert(bias.end(), part.begin(), part.end());
      }
    }

    // The payloads are complete and the graph is still unchanged here, so an early return leaves
    // this group as it was.
    TARNEL_TRY(guard.before_rewrite());
    const std::string tag = "__vorq_sibling_merged_" + std::to_string(leader.node.value);
    const ValueId merged_w = add_initializer_value(g, tag + "_weight", wt, {k, w}, std::move(weight));
    std::vector<std::optional<ValueId>> inputs{group->input, merged_w};
    if (group->fused_bias) {
      inputs.push_back(add_initializer_value(g, tag + "_bias", g.value(leader.bias_value).dtype, {w}, std::move(bias)));
    }
    const tarnel_ir::Value& lead_out = g.value(leader.output_value);
    tarnel_ir::Shape shape = lead_out.shape;
    shape.back() = Dim::Static(w);
    const ValueId merged_out = g.create_value(lead_out.dtype, std::move(shape));
    const int64_t axis = static_cast<int64_t>(g.value(leader.output_value).shape.size()) - 1;
    Node merged(group->fused_bias ? "FusedMatMulBias" : "MatMul", std::move(inputs), {merged_out});
    if (group->fused_bias) merged.domain = "com.microsoft";
    g.insert_node(std::move(merged));

    std::vector<uint8_t> sizes(group->members.size() * 8);
    std::vector<ValueId> outs;
    for (size_t m = 0; m < group->members.size(); ++m) {
      const int64_t n = static_cast<int64_t>(group->members[m].n);
      std::memcpy(sizes.data() + m * 8, &n, 8);
      outs.push_back(group->members[m].output_value);
    }
    const ValueId sizes_v = add_initializer_value(g, tag + "_split_sizes", DataType::Int64,
                                                  {group->members.size()}, std::move(sizes));
    // The Split takes over the members' outputs before the members go, so
    // an output nothing reads is not collected with its old producer.
    Node split("Split", {merged_out, sizes_v}, outs);
    split.attributes.emplace("axis", tarnel_ir::Attribute::Int(axis));
    pin_split_sizes_input(g, split);
    g.insert_node(std::move(split));
    for (const SiblingProjection& p : group->members) {
      // The node goes first, since its weight and bias can be orphans only once it no longer reads
      // them.
      g.remove_node(p.node);
      remove_orphan_initializer(g, p.weight_value);
      if (p.has_bias) remove_orphan_initializer(g, p.bias_value);
    }
  }
  return guard.finish();
}

}  // namespace tarnel_ep_cpu::optimizer
