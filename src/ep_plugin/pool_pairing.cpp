#include "ep_plugin/pool_pairing.h"

#include <algorithm>
#include <optional>

#include "ep_plugin/output_shape.h"
#include "ir/shape.h"

namespace tarnel_ep_plugin::ep {

using compute::NodeInputSource;
using compute::NodeOutputSink;

namespace {

bool is_max_pool(const tarnel_ir::Node& node) {
  return node.op_type == "MaxPool" && (node.domain.empty() || node.domain == "ai.onnx") && node.inputs.size() == 1;
}

std::optional<std::vector<uint64_t>> static_extents(const tarnel_ir::GraphView& view,
                                                    std::optional<tarnel_ir::ValueIndex> v) {
  if (!v) return std::nullopt;
  return tarnel_ir::as_static_shape(view.value(*v).shape);
}

// A convolution's shape rule that takes spatial extents `in` to `out`, one
// window per axis: what the writer's output is sized by once it writes the
// pooled values.
ShapeInference fixed_windows(std::span<const uint64_t> in, std::span<const uint64_t> out, uint64_t channels) {
  ShapeInference::Conv rule;
  rule.out_channels = channels;
  for (size_t i = 0; i < in.size(); ++i) {
    // An input of extent x under a window of k over x + e gives x + e - k + 1.
    const bool grows = out[i] > in[i];
    rule.axes.push_back(ConvSpatialAxis{grows ? 1 : in[i] - out[i] + 1, 0, grows ? out[i] - in[i] : 0, 1, 1});
  }
  return rule;
}

}  // namespace

void pair_max_pools(const tarnel_ir::GraphView& view, std::vector<compute::CompiledKernelEntry>& entries,
                    compute::SubgraphRouting& routing) {
  if (entries.size() != view.node_count() || routing.node_inputs.size() != entries.size() ||
      routing.node_outputs.size() != entries.size())
    return;
  for (tarnel_ir::NodeIndex m : view.nodes()) {
    compute::CompiledKernelEntry& pool = entries[m];
    if (!is_max_pool(view.node(m)) || pool.applied_by_producer) continue;
    const std::vector<NodeOutputSink>& sinks = routing.node_outputs[m];
    // The indices, when the graph binds them, are not the writer's to give.
    if (sinks.empty() || sinks[0].kind == NodeOutputSink::Kind::Absent ||
        std::any_of(sinks.begin() + 1, sinks.end(),
                    [](const NodeOutputSink& s) { return s.kind != NodeOutputSink::Kind::Absent; }) ||
        pool.output_dtypes.empty() || pool.output_dtypes[0] != tarnel_ir::DataType::Float32)
      continue;
    const NodeInputSource source = routing.node_inputs[m].size() == 1 ? routing.node_inputs[m][0] : NodeInputSource{};
    // An intermediate is one the host does not read.
    if (source.kind != NodeInputSource::Kind::Intermediate || compute::readers_of(routing, source.index) != 1)
      continue;
    const NodeOutputSink held = NodeOutputSink::intermediate(source.index);
    size_t n = 0;
    while (n < entries.size() &&
           (entries[n].applied_by_producer || routing.node_outputs[n].size() != 1 || routing.node_outputs[n][0] != held))
      ++n;
    if (n == entries.size()) continue;
    compute::CompiledKernelEntry& writer = entries[n];
    // The writer's output is sized by its shape rule before it runs, which
    // knows nothing of the pooling: only a writer whose input extents, and
    // the pooled ones, the graph knows all is offered the pooling, and its
    // rule is then one that gives the pooled extents for those (a kernel
    // that takes the pooling refuses any other input extents).
    const auto x = static_extents(view, view.node_inputs(n).empty() ? std::nullopt : view.node_inputs(n)[0]);
    const auto pooled = static_extents(view, view.node_outputs(m).empty() ? std::nullopt
                                                                           : std::optional(view.node_outputs(m)[0]));
    if (!x || !pooled || x->size() != pooled->size() || x->size() < 3 || (*x)[0] != (*pooled)[0]) continue;
    if (writer.output_dtypes.size() != 1 || writer.output_dtypes[0] != tarnel_ir::DataType::Float32 ||
        !writer.kernel->take_max_pool(*pool.kernel))
      continue;
    writer.strategy = fixed_windows(std::span(*x).subspan(2), std::span(*pooled).subspan(2), (*pooled)[1]);
    routing.node_outputs[n][0] = sinks[0];
    std::ranges::fill(routing.node_inputs[m], NodeInputSource::absent());
    std::ranges::fill(routing.node_outputs[m], NodeOutputSink::absent());
    pool.applied_by_producer = true;
  }
}

}  // namespace tarnel_ep_plugin::ep
