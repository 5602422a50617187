/*
 * Replaces two MatMulNBits products of the same input, one of which passes through an activation
 * and is then multiplied by the other, with one wider product and a Split. run starts at the
 * activation, goes forward to the Mul and back to both producers; Projection::parse checks and
 * copies each, and compatible_with compares them. The weights and scales are joined gate first,
 * and the Split writes the two original output values, so the activation and the Mul need no edit.
 * A candidate rejected before before_rewrite leaves the graph as it was.
 */
#include "ep_cpu/optimizer/projection_fusion.h"

#include <array>
#include <cstring>
#include <limits>

#include "ir/fault.h"

namespace tarnel_ep_cpu::optimizer {

namespace {

using tarnel_ir::DataType;
using tarnel_ir::Dim;

// The largest count that can be multiplied by 4 in 64 bits: (2^62 - 1) * 4 = 2^64 - 4. The scale
// byte count in parse relies on it.
constexpr uint64_t kMaxCount = (uint64_t{1} << 62) - 1;

std::optional<uint64_t> static_last(const tarnel_ir::Value& v) {
  if (v.shape.empty()) return std::nullopt;
  return v.shape.back().as_static();
}

bool dims_are(const tarnel_ir::WeightRef& w, std::initializer_list<uint64_t> want) {
  std::vector<uint64_t> dims;
  if (const auto* t = w.as_inline()) {
    for (int64_t d : t->dims) {
      if (d < 0) return false;
      dims.push_back(static_cast<uint64_t>(d));
    }
  } else {
    dims = w.as_mapped()->dims;
  }
  // The four-iterator form also compares lengths, so a different rank is a mismatch.
  return std::equal(dims.begin(), dims.end(), want.begin(), want.end());
}

bool is_activation(const Node& n) {
  if (n.inputs.size() != 1 || n.outputs.size() != 1) return false;
  if (n.op_type == "Silu") return n.domain == "com.microsoft";
  if (n.op_type != "Swish" || !n.domain.empty()) return false;
  const tarnel_ir::Attribute* alpha = n.attr("alpha");
  // Swish with alpha 1 is the same function as Silu; an absent alpha is accepted as 1.
  return alpha == nullptr || (alpha->as_float() != nullptr && *alpha->as_float() == 1.0f);
}

}  // namespace

std::optional<Projection> Projection::parse(const Graph& g, NodeId id, const PassContext& ctx) {
  const Node* n = g.try_node(id);
  if (n == nullptr || n->op_type != "MatMulNBits" || n->domain != "com.microsoft" || n->outputs.size() != 1) {
    return std::nullopt;
  }
  if (n->inputs.size() < 3 || n->inputs.size() > 6) return std::nullopt;
  // The fusion joins only weights and scales, so a node that uses a further optional input is
  // refused; empty slots are fine.
  for (size_t s = 3; s < n->inputs.size(); ++s) {
    if (n->inputs[s]) return std::nullopt;
  }
  // The fused node copies the gate's attributes, so one that is not known here could carry a
  // meaning the fusion would get wrong.
  static constexpr std::array<std::string_view, 6> kKnown = {"K", "N", "bits", "block_size", "accuracy_level",
                                                             "weight_prepacked"};
  for (const auto& [key, _] : n->attributes) {
    if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end()) return std::nullopt;
  }
  if (!n->inputs[0] || !n->inputs[1] || !n->inputs[2]) return std::nullopt;
  auto k = positive_attr(*n, "K");
  auto nn = positive_attr(*n, "N");
  auto bits = optional_nonnegative_attr(*n, "bits", 4);
  auto block = positive_attr(*n, "block_size");
  auto prepacked = optional_nonnegative_attr(*n, "weight_prepacked", 0);
  if (!k || !nn || !bits || !block || !prepacked) return std::nullopt;
  const tarnel_ir::Attribute* acc = n->attr("accuracy_level");
  const int64_t accuracy = acc != nullptr && acc->as_int() != nullptr ? *acc->as_int() : 0;
  const uint64_t bs = static_cast<uint64_t>(*block);
  // The bit test accepts powers of two: 32 & 31 is 0, while 48 & 47 is 32.
  if ((bs & (bs - 1)) != 0 || bs < 16 || *bits != 4 || *prepacked != 0) return std::nullopt;

  const tarnel_ir::Value& a = g.value(*n->inputs[0]);
  const tarnel_ir::Value& y = g.value(n->outputs[0]);
  if (a.dtype != DataType::Float32 || static_last(a) != static_cast<uint64_t>(*k)) return std::nullopt;
  if (y.dtype != DataType::Float32 || static_last(y) != static_cast<uint64_t>(*nn)) return std::nullopt;

  // Rounds up, so a partial last block counts as a full one. K = 100 with blocks of 32 gives 131 /
  // 32 = 4 blocks of 16 bytes each; N = 8 then needs 32 scales and 512 weight bytes.
  const uint64_t n_blocks = (static_cast<uint64_t>(*k) + bs - 1) / bs;
  const uint64_t blob = bs * 4 / 8;
  if (bs > kMaxCount) return std::nullopt;
  uint64_t scale_count = 0, weight_bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(*nn), n_blocks, &scale_count) ||
      __builtin_mul_overflow(scale_count, blob, &weight_bytes) || scale_count > kMaxCount) {
    return std::nullopt;
  }
  auto wi = g.initializers.find(*n->inputs[1]);
  auto si = g.initializers.find(*n->inputs[2]);
  if (wi == g.initializers.end() || si == g.initializers.end()) return std::nullopt;
  if (wi->second.data_type() != DataType::Uint8 || !dims_are(wi->second, {static_cast<uint64_t>(*nn), n_blocks, blob})) {
    return std::nullopt;
  }
  // Flat and two-dimensional scales hold the same number of values, so both are accepted; run
  // writes the joined ones as {N, blocks}.
  if (si->second.data_type() != DataType::Float32 ||
      !(dims_are(si->second, {scale_count}) || dims_are(si->second, {static_cast<uint64_t>(*nn), n_blocks}))) {
    return std::nullopt;
  }
  auto wb = ctx.initializer_bytes(wi->second);
  auto sb = ctx.initializer_bytes(si->second);
  if (!wb || !sb || wb->size() != weight_bytes || sb->size() != scale_count * 4) return std::nullopt;

  Projection p;
  p.weight_bytes.assign(wb->begin(), wb->end());
  p.scale_bytes.assign(sb->begin(), sb->end());
  p.k = *k;
  p.n = *nn;
  p.bits = 4;
  p.block_size = *block;
  p.accuracy_level = accuracy;
  p.node = id;
  p.input = *n->inputs[0];
  p.output = n->outputs[0];
  p.weight_value = *n->inputs[1];
  p.scales_value = *n->inputs[2];
  return p;
}

bool Projection::compatible_with(const Projection& o, const Graph& g) const {
  // N is left out on purpose: the two widths may differ, since they add up in the fused node.
  if (input != o.input || k != o.k || bits != o.bits || block_size != o.block_size ||
      accuracy_level != o.accuracy_level) {
    return false;
  }
  const tarnel_ir::Shape& a = g.value(output).shape;
  const tarnel_ir::Shape& b = g.value(o.output).shape;
  if (a.size() != b.size() || a.empty()) return false;
  // Both results are cut from one output along the last axis, so all other dims must agree.
  return std::equal(a.begin(), a.end() - 1, b.begin());
}

PassResult<void> ProjectionFusion::run(Graph& g, const PassContext& ctx) const {
  if (!enabled_) return {};
  std::vector<NodeId> candidates;
  for (auto entry : g.nodes) {
    if (is_activation(entry.item)) candidates.push_back(entry.id);
  }
  tarnel_optimizer::RewriteGuard guard(g);
  for (NodeId c : candidates) {
    const Node* act = g.try_node(c);
    if (act == nullptr || !act->inputs[0]) continue;
    const ValueId gate_v = *act->inputs[0], a = act->outputs[0];
    if (in_list(g.outputs, gate_v) || in_list(g.outputs, a)) continue;
    // The gate product may feed only the activation, and below, the activation only the Mul.
    if (g.consumers(gate_v) != std::vector<NodeId>{c}) continue;
    const std::vector<NodeId> mul_ids = g.consumers(a);
    if (mul_ids.size() != 1) continue;
    const Node* m = g.try_node(mul_ids[0]);
    if (m == nullptr || !onnx_op(*m, "Mul", true) || m->inputs.size() != 2 || m->outputs.size() != 1) continue;
    std::optional<ValueId> up_v;
    if (m->inputs[0] == a) {
      up_v = m->inputs[1];
    } else if (m->inputs[1] == a) {
      up_v = m->inputs[0];
    }
    if (!up_v || *up_v == gate_v || in_list(g.outputs, *up_v)) continue;
    // The other product must be read by that same Mul and nothing else.
    if (g.consumers(*up_v) != mul_ids) continue;
    const auto gate_p = g.value(gate_v).producer, up_p = g.value(*up_v).producer;
    if (!gate_p || !up_p || *gate_p == *up_p) continue;
    auto gate = Projection::parse(g, *gate_p, ctx);
    auto up = Projection::parse(g, *up_p, ctx);
    if (!gate || !up || gate->output != gate_v || up->output != *up_v || !gate->compatible_with(*up, g)) continue;
    int64_t n_total = 0;
    if (__builtin_add_overflow(gate->n, up->n, &n_total)) continue;
    constexpr uint64_t kMaxLen = std::numeric_limits<int64_t>::max();
    if (gate->weight_bytes.size() > kMaxLen - up->weight_bytes.size() ||
        gate->scale_bytes.size() > kMaxLen - up->scale_bytes.size()) {
      continue;
    }
    const uint64_t bs = static_cast<uint64_t>(gate->block_size);
    const uint64_t n_blocks = (static_cast<uint64_t>(gate->k) + bs - 1) / bs;
    const uint64_t blob = bs * static_cast<uint64_t>(gate->bits) / 8;
    // N is the first weight axis, so appending bytes appends whole outputs. Gate N = 8 and up N =
    // 24, with 4 blocks of 16 bytes, join 512 and 1536 bytes into 2048, which is 32 * 4 * 16. The
    // projections' byte vectors are moved from here on.
    auto weights = concatenate_initializer_bytes(std::move(gate->weight_bytes), std::move(up->weight_bytes));
    auto scales = concatenate_initializer_bytes(std::move(gate->scale_bytes), std::move(up->scale_bytes));
    if (!weights || !scales) continue;

    TARNEL_TRY(guard.before_rewrite());
    const std::string tag = std::to_string(gate->node.value);
    const uint64_t total = static_cast<uint64_t>(n_total);
    const ValueId w = add_initializer_value(g, "__vorq_fused_projection_" + tag + "_weight", DataType::Uint8,
                                            {total, n_blocks, blob}, std::move(*weights));
    const ValueId s = add_initializer_value(g, "__vorq_fused_projection_" + tag + "_scales", DataType::Float32,
                                            {total, n_blocks}, std::move(*scales));
    // Two 64-bit sizes, gate first to match the order of the joined weights; widths 8 and 24 make
    // the Split return columns 0 to 7 and 8 to 31.
    std::vector<uint8_t> sizes(16);
    std::memcpy(sizes.data(), &gate->n, 8);
    std::memcpy(sizes.data() + 8, &up->n, 8);
    const ValueId split = add_initializer_value(g, "__vorq_fused_projection_" + tag + "_split", DataType::Int64, {2},
                                                std::move(sizes));
    tarnel_ir::Shape out_shape = g.value(gate_v).shape;
    // Cannot trigger after a successful parse, which requires a static last dimension on the
    // gate's output.
    if (out_shape.empty()) tarnel_ir::fault("MatMulNBits output has a last dimension");
    out_shape.back() = Dim::Static(total);
    const ValueId fused_out = g.create_value(DataType::Float32, std::move(out_shape));
    g.value_mut(fused_out).name = "__vorq_fused_projection_" + tag + "_output";

    // Copied before the gate node is removed. Both old producers go before the Split is inserted,
    // because it becomes the producer of their output values.
    Node fused = g.node(gate->node);
    fused.name = "fused_projection_gate_up_" + tag;
    // The gate's input serves both halves, as compatible_with requires the inputs to be equal.
    fused.inputs = {gate->input, w, s};
    fused.outputs = {fused_out};
    fused.attributes.insert_or_assign("N", tarnel_ir::Attribute::Int(n_total));
    g.remove_node(gate->node);
    g.remove_node(up->node);
    g.insert_node(std::move(fused));
    Node splitter("Split", {fused_out, split}, {gate_v, *up_v});
    splitter.name = "fused_projection_split_" + tag;
    splitter.attributes.emplace("axis", tarnel_ir::Attribute::Int(-1));
    pin_split_sizes_input(g, splitter);
    g.insert_node(std::move(splitter));
    // The old producers are gone by now, so their weights and scales are released unless something
    // else still uses them.
    remove_orphan_initializer(g, gate->weight_value);
    remove_orphan_initializer(g, gate->scales_value);
    remove_orphan_initializer(g, up->weight_value);
    remove_orphan_initializer(g, up->scales_value);
  }
  return guard.finish();
}

}  // namespace tarnel_ep_cpu::optimizer
