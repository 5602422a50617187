/*
 * Folds nodes that read the same input 0 into an earlier node whose kernel accepts them. A first
 * pass records which node writes each intermediate; a second offers later nodes to each node not
 * yet taken and, on acceptance, moves their inputs and outputs into its routing. Entries, routing
 * and the writer table change together, so further pairings are judged by the new state.
 */
#include "ep_plugin/sibling_products.h"

#include <algorithm>
#include <optional>

namespace tarnel_ep_plugin::ep {

using compute::CompiledKernelEntry;
using compute::NodeInputSource;
using compute::NodeOutputSink;

namespace {

bool may_pair(const CompiledKernelEntry& e, const std::vector<NodeInputSource>& inputs,
              const std::vector<NodeOutputSink>& outputs) {
  if (e.applied_by_producer || !e.absent_output_slots.empty() || e.kernel->asks_workspace() ||
      e.strategy.is<ShapeInference::KernelSized>())
    return false;
  if (inputs.empty() || inputs[0].kind == NodeInputSource::Kind::Absent || outputs.empty()) return false;
  return std::ranges::none_of(outputs, [](const NodeOutputSink& o) { return o.kind == NodeOutputSink::Kind::Absent; });
}

}  // namespace

void take_siblings(const tarnel_ir::GraphView& view, std::vector<CompiledKernelEntry>& entries,
                   compute::SubgraphRouting& routing) {
  const size_t count = entries.size();
  // The lists are read by one shared node index, so a mismatch in length leaves the group
  // untouched.
  if (count != view.node_count() || routing.node_inputs.size() != count || routing.node_outputs.size() != count)
    return;
  // The node that writes each intermediate.
  std::vector<std::optional<size_t>> writer(routing.buffer_count);
  for (size_t n = 0; n < count; ++n)
    for (const NodeOutputSink& o : routing.node_outputs[n])
      if (o.kind == NodeOutputSink::Kind::Intermediate && o.index < writer.size()) writer[o.index] = n;

  std::vector<bool> taken(count, false);
  for (size_t n = 0; n < count; ++n) {
    if (taken[n] || !may_pair(entries[n], routing.node_inputs[n], routing.node_outputs[n])) continue;
    for (size_t m = n + 1; m < count; ++m) {
      if (taken[m] || !may_pair(entries[m], routing.node_inputs[m], routing.node_outputs[m])) continue;
      const std::vector<NodeInputSource>& ins = routing.node_inputs[m];
      if (ins[0] != routing.node_inputs[n][0]) continue;
      // Input 0 needs no check, since node n reads it too. Any other intermediate must be written
      // before n: with n = 4, one from node 2 passes, one from node 4 or 5 does not, because the
      // joint run happens at 4.
      const bool ready = std::all_of(ins.begin() + 1, ins.end(), [&](const NodeInputSource& src) {
        if (src.kind != NodeInputSource::Kind::Intermediate) return true;
        return src.index < writer.size() && writer[src.index] && *writer[src.index] < n;
      });
      if (!ready || !entries[n].kernel->take_sibling(*entries[m].kernel)) continue;
      taken[m] = true;
      CompiledKernelEntry& first = entries[n];
      CompiledKernelEntry& later = entries[m];
      first.siblings.push_back(m);
      first.output_dtypes.insert(first.output_dtypes.end(), later.output_dtypes.begin(), later.output_dtypes.end());
      // With n reading {x, a} and m reading {x, b}, n ends with {x, a, b}. `ins` refers to m's own
      // list, so this must come before the fill below.
      routing.node_inputs[n].insert(routing.node_inputs[n].end(), ins.begin() + 1, ins.end());
      std::vector<NodeOutputSink>& outs = routing.node_outputs[m];
      routing.node_outputs[n].insert(routing.node_outputs[n].end(), outs.begin(), outs.end());
      // These values now appear when n runs, so a pairing for a node after n may rely on them.
      for (const NodeOutputSink& o : outs)
        if (o.kind == NodeOutputSink::Kind::Intermediate) writer[o.index] = n;
      std::ranges::fill(routing.node_inputs[m], NodeInputSource::absent());
      std::ranges::fill(outs, NodeOutputSink::absent());
      later.applied_by_producer = true;
    }
  }
}

}  // namespace tarnel_ep_plugin::ep
