/*
 * Collects the Sigmoid nodes first and then rewrites those whose single reader is a Mul by the
 * same input, so the graph is not changed while its nodes are being walked.
 */
#include "ep_cpu/optimizer/silu_fusion.h"

namespace tarnel_ep_cpu::optimizer {

PassResult<void> CpuSiluFusion::run(Graph& g, const PassContext&) const {
  std::vector<NodeId> candidates;
  for (auto entry : g.nodes) {
    const Node& n = entry.item;
    if (onnx_op(n, "Sigmoid", false) && n.inputs.size() == 1 && n.outputs.size() == 1) candidates.push_back(entry.id);
  }
  tarnel_optimizer::RewriteGuard guard(g);
  for (NodeId s : candidates) {
    const Node* sig = g.try_node(s);
    if (sig == nullptr || !sig->inputs[0]) continue;
    const ValueId x = *sig->inputs[0], y = sig->outputs[0];
    // The rewrite removes the producer of y, so y may be neither a graph output nor read by a
    // second node.
    if (in_list(g.outputs, y)) continue;
    const std::vector<NodeId> readers = g.consumers(y);
    if (readers.size() != 1) continue;
    const Node& m = g.node(readers[0]);
    if (!onnx_op(m, "Mul", false) || m.inputs.size() != 2 || m.outputs.size() != 1) continue;
    if (!m.inputs[0] || !m.inputs[1]) continue;
    const ValueId a = *m.inputs[0], b = *m.inputs[1];
    if (!((a == x && b == y) || (a == y && b == x))) continue;

    TARNEL_TRY(guard.before_rewrite());
    // The copy keeps the Mul's output value, so its readers need no change.
    Node swish = m;
    swish.opset_version = 24;
    swish.op_type = "Swish";
    swish.domain.clear();
    swish.inputs = {x};
    swish.attributes.clear();
    g.replace_node(readers[0], std::move(swish));
    g.remove_node(s);
  }
  return guard.finish();
}

}  // namespace tarnel_ep_cpu::optimizer
