/*
 * Moves the vector operand of an Add into the MatMulNBits node that produces the other operand,
 * then deletes the Add. run tries both operand orders through bias_target, which only inspects the
 * graph. The product value stays and takes over the readers of the sum.
 */
#include "ep_cpu/optimizer/matmul_nbits_bias.h"

namespace tarnel_ep_cpu::optimizer {

namespace {

using tarnel_ir::DataType;

constexpr size_t kBiasSlot = 5;

// The MatMulNBits node producing `product` when the Add at `add` may take
// `bias` into it.
std::optional<NodeId> bias_target(const Graph& g, NodeId add, ValueId product, ValueId bias) {
  const tarnel_ir::Value& v = g.value(product);
  if (!v.producer || g.try_node(*v.producer) == nullptr) return std::nullopt;
  const Node& m = g.node(*v.producer);
  if (m.op_type != "MatMulNBits" || m.domain != "com.microsoft" || m.outputs.size() != 1 ||
      m.outputs[0] != product) {
    return std::nullopt;
  }
  if (m.inputs.size() > kBiasSlot && m.inputs[kBiasSlot]) return std::nullopt;
  // With a second reader or a graph output, the unbiased product is still needed.
  if (in_list(g.outputs, product) || g.consumers(product) != std::vector<NodeId>{add}) return std::nullopt;
  if (v.shape.empty() || !v.shape.back().is_static()) return std::nullopt;
  const tarnel_ir::Value& b = g.value(bias);
  if (b.dtype != DataType::Float32 && b.dtype != DataType::Float16 && b.dtype != DataType::BFloat16) {
    return std::nullopt;
  }
  // The length must equal the product's static last dimension, so a broadcast [1] is refused for a
  // product of width 8.
  if (b.shape.size() != 1 || b.shape[0] != v.shape.back()) return std::nullopt;
  return *v.producer;
}

}  // namespace

PassResult<void> MatMulNBitsBiasFusion::run(Graph& g, const PassContext&) const {
  std::vector<NodeId> candidates;
  for (auto entry : g.nodes) {
    const Node& n = entry.item;
    if (onnx_op(n, "Add", true) && n.inputs.size() == 2 && n.outputs.size() == 1) candidates.push_back(entry.id);
  }
  tarnel_optimizer::RewriteGuard guard(g);
  for (NodeId a : candidates) {
    const Node* add = g.try_node(a);
    if (add == nullptr || !add->inputs[0] || !add->inputs[1]) continue;
    const ValueId p = *add->inputs[0], q = *add->inputs[1], r = add->outputs[0];
    // Adding a product to itself would make the node read its own output as bias.
    if (p == q) continue;
    ValueId product = p, bias = q;
    std::optional<NodeId> m = bias_target(g, a, p, q);
    if (!m) {
      product = q, bias = p;
      m = bias_target(g, a, q, p);
    }
    if (!m) continue;

    TARNEL_TRY(guard.before_rewrite());
    Node biased = g.node(*m);
    // Trailing optional inputs may be left out; the resize fills the gap with empty slots so that
    // the bias lands at index 5.
    if (biased.inputs.size() <= kBiasSlot) biased.inputs.resize(kBiasSlot + 1);
    biased.inputs[kBiasSlot] = bias;
    g.replace_node(*m, std::move(biased));
    g.replace_all_uses(r, product);
    g.remove_node(a);
  }
  return guard.finish();
}

}  // namespace tarnel_ep_cpu::optimizer
