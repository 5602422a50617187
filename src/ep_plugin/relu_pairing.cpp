/*
 * Rewires the group's routing so that the kernel writing a Relu's input also does the clamping.
 * Each candidate is tested against the graph view and then the routing, and the kernel is asked
 * last, so a refusal leaves entries and routing as they were.
 */
#include "ep_plugin/relu_pairing.h"

namespace tarnel_ep_plugin::ep {

using compute::NodeInputSource;
using compute::NodeOutputSink;

namespace {

bool is_relu(const tarnel_ir::Node& node) {
  return node.op_type == "Relu" && (node.domain.empty() || node.domain == "ai.onnx") && node.inputs.size() == 1 &&
         node.outputs.size() == 1;
}

}  // namespace

void pair_relus(const tarnel_ir::GraphView& view, std::vector<compute::CompiledKernelEntry>& entries,
                compute::SubgraphRouting& routing) {
  if (entries.size() != view.node_count() || routing.node_inputs.size() != entries.size() ||
      routing.node_outputs.size() != entries.size())
    return;
  for (tarnel_ir::NodeIndex m : view.nodes()) {
    if (!is_relu(view.node(m))) continue;
    const auto input = view.node_inputs(m)[0];
    if (!input || view.consumers(*input).size() != 1) continue;
    const auto producer = view.cache().producer_of[*input];
    if (!producer) continue;
    const tarnel_ir::NodeIndex n = *producer;
    compute::CompiledKernelEntry& writer = entries[n];
    compute::CompiledKernelEntry& relu = entries[m];
    // An intermediate sink is one the host does not read.
    if (routing.node_outputs[n].size() != 1 || routing.node_outputs[n][0].kind != NodeOutputSink::Kind::Intermediate ||
        routing.node_outputs[m].size() != 1 || routing.node_outputs[m][0].kind == NodeOutputSink::Kind::Absent)
      continue;
    if (compute::readers_of(routing, routing.node_outputs[n][0].index) != 1) continue;
    // A Relu that its own producer has taken over does not run, so it could not clamp for a second
    // Relu behind it.
    if (writer.output_dtypes.size() != 1 || relu.output_dtypes.size() != 1 ||
        writer.output_dtypes[0] != relu.output_dtypes[0] || writer.applied_by_producer)
      continue;
    if (!writer.kernel->take_relu(writer.output_dtypes[0])) continue;
    // With the writer on buffer 3 and the Relu on graph output 0, the writer now fills graph
    // output 0, and buffer 3 has neither writer nor reader.
    routing.node_outputs[n][0] = routing.node_outputs[m][0];
    routing.node_inputs[m][0] = NodeInputSource::absent();
    relu.applied_by_producer = true;
  }
}

}  // namespace tarnel_ep_plugin::ep
