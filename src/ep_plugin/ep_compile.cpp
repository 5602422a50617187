// Compile: every fused group becomes a compute info with one kernel, one
// output-shape strategy and one input map per node, and for a group of two or
// more nodes (or a lone node whose inputs or outputs the host lists in
// another order) the routing between them. All or nothing within one call.
#include <algorithm>
#include <unordered_map>

#include "ep_plugin/ep.h"
#include "ep_plugin/output_shape.h"
#include "ep_plugin/chain_pairing.h"
#include "ep_plugin/pool_pairing.h"
#include "ep_plugin/relu_pairing.h"
#include "ep_plugin/same_values.h"
#include "ep_plugin/sibling_products.h"
#include "ep_plugin/status.h"
#include "ep_plugin/telemetry.h"
#include "ir/dtype.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_plugin::ep {

using compute::NodeInputSource;
using compute::NodeOutputSink;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::ValueId;

std::vector<bool> constant_input_flags(std::span<const std::optional<ValueId>> inputs, const tarnel_ir::Graph& graph,
                                       const std::unordered_set<std::string>& constant_initializers) {
  std::vector<bool> flags(inputs.size(), false);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i]) continue;
    const tarnel_ir::Value* v = graph.try_value(*inputs[i]);
    flags[i] = v && v->name && constant_initializers.contains(*v->name);
  }
  return flags;
}

std::optional<compute::SubgraphRouting> build_routing(const tarnel_ir::GraphView& view,
                                                      const std::unordered_set<ValueId>& absent_outputs) {
  const tarnel_ir::Graph& g = view.graph();
  std::unordered_map<ValueId, uint64_t> graph_input_pos, graph_output_pos;
  for (size_t i = 0; i < g.inputs.size(); ++i) graph_input_pos.try_emplace(g.inputs[i], i);
  for (size_t i = 0; i < g.outputs.size(); ++i) graph_output_pos.try_emplace(g.outputs[i], i);

  compute::SubgraphRouting r;
  std::unordered_map<ValueId, uint64_t> buffers;
  for (tarnel_ir::NodeIndex n : view.nodes()) {
    const tarnel_ir::Node& node = view.node(n);
    std::vector<NodeInputSource> sources;
    for (const auto& slot : node.inputs) {
      if (!slot) {
        sources.push_back(NodeInputSource::absent());
      } else if (auto it = graph_input_pos.find(*slot); it != graph_input_pos.end()) {
        sources.push_back(NodeInputSource::graph_input(it->second));
      } else if (auto b = buffers.find(*slot); b != buffers.end()) {
        sources.push_back(NodeInputSource::intermediate(b->second));
      } else {
        return std::nullopt;
      }
    }
    std::vector<NodeOutputSink> sinks;
    for (ValueId out : node.outputs) {
      if (absent_outputs.contains(out)) {
        sinks.push_back(NodeOutputSink::absent());
      } else if (auto it = graph_output_pos.find(out); it != graph_output_pos.end()) {
        sinks.push_back(NodeOutputSink::graph_output(it->second));
      } else {
        const uint64_t b = r.buffer_count++;
        buffers.emplace(out, b);
        sinks.push_back(NodeOutputSink::intermediate(b));
      }
    }
    r.node_inputs.push_back(std::move(sources));
    r.node_outputs.push_back(std::move(sinks));
  }
  return r;
}

namespace {

using Entry = compute::CompiledKernelEntry;

// One node's compiled entry, or the status text that ends the call.
PluginResult<Entry> compile_node(const ExecutionProvider& provider, const tarnel_ir::Graph& g,
                                 const tarnel_ir::Node& node, const graph_reader::OutboundGraphReader& read,
                                 OutputShapeFamily family) {
  const std::vector<StaticShape> shapes = static_input_shapes(g, node);
  std::vector<std::vector<int64_t>> provider_shapes;
  provider_shapes.reserve(shapes.size());
  for (const StaticShape& s : shapes) {
    std::vector<int64_t> extents;
    for (const auto& e : s) extents.push_back(e ? static_cast<int64_t>(*e) : 0);
    provider_shapes.push_back(std::move(extents));
  }
  const uint64_t opset = g.effective_opset(node).value_or(0);
  auto kernel = provider.get_kernel(node, provider_shapes, opset);
  if (!kernel)
    return failure(cat("Compile: get_kernel failed for node '", node.name, "' (", node.op_type, ")"), kernel.error());

  const std::vector<bool> mask = constant_input_flags(node.inputs, g, read.constant_initializers);
  telemetry::add(telemetry::CONSTANT_WEIGHT_INPUTS, static_cast<uint64_t>(std::ranges::count(mask, true)));
  (*kernel)->set_constant_inputs(mask);

  std::vector<DataType> output_dtypes;
  std::vector<uint64_t> absent_slots;
  for (size_t i = 0; i < node.outputs.size(); ++i) {
    const tarnel_ir::Value* v = g.try_value(node.outputs[i]);
    output_dtypes.push_back(v ? v->dtype : DataType::Undefined);
    if (read.absent_outputs.contains(node.outputs[i])) absent_slots.push_back(i);
  }
  // An unnamed output has no type of its own; it borrows the first typed
  // present output's.
  std::optional<DataType> lender;
  for (size_t i = 0; i < output_dtypes.size() && !lender; ++i)
    if (!std::ranges::binary_search(absent_slots, i) && output_dtypes[i] != DataType::Undefined) lender = output_dtypes[i];
  if (lender)
    for (uint64_t i : absent_slots)
      if (output_dtypes[i] == DataType::Undefined) output_dtypes[i] = *lender;

  ShapeInference strategy = ShapeInference::for_node(node, shapes, node.outputs.size(), family);
  if (strategy.is<ShapeInference::KernelSized>() && !(*kernel)->has_kernel_sized_outputs())
    return std::unexpected(cat("Compile: node '", node.name, "' (", node.op_type,
                               ") requires kernel-sized outputs, but its selected kernel did not opt into that contract"));

  std::vector<std::optional<uint64_t>> input_map;
  std::unordered_map<ValueId, uint64_t> distinct;
  for (const auto& slot : node.inputs) {
    if (!slot) {
      input_map.emplace_back();
      continue;
    }
    auto [it, fresh] = distinct.try_emplace(*slot, distinct.size());
    input_map.emplace_back(it->second);
  }
  return Entry{std::move(output_dtypes), std::move(input_map), std::move(strategy), std::move(*kernel),
               std::move(absent_slots), node.inputs.size(), node.outputs.size(), node.op_type};
}

// What a device provider's compute infos stage host inputs with.
struct StagingSource {
  std::shared_ptr<tarnel_ep_api::HostToDeviceCopier> copier;
  std::string memory_name;
  int memory_device_type = 0;
  uint32_t vendor_id = 0;
};

// Whether the group's inputs are the node's distinct inputs and its outputs
// the node's present outputs, each in the node's own order.
bool in_node_order(const tarnel_ir::Node& node, const tarnel_ir::Graph& g, const std::unordered_set<ValueId>& absent) {
  std::vector<ValueId> ins, outs;
  for (const auto& slot : node.inputs)
    if (slot && std::find(ins.begin(), ins.end(), *slot) == ins.end()) ins.push_back(*slot);
  for (ValueId v : node.outputs)
    if (!absent.contains(v)) outs.push_back(v);
  return ins == g.inputs && outs == g.outputs;
}

// The compute info of graph k; null for a graph without nodes.
PluginResult<compute::ExportedComputeInfo*> compile_graph(const ExportedEp& ep, const ort::OrtGraph* graph, size_t k,
                                                          const std::optional<StagingSource>& staging) {
  auto read = graph_reader::OutboundGraphReader::from_ort_graph(graph);
  if (!read) return std::unexpected(std::move(read).error().within(cat("Compile: failed to read subgraph ", k)));
  auto cache = tarnel_ir::GraphViewCache::build(read->graph);
  if (!cache) return failure(cat("Compile: failed to build graph cache for subgraph ", k), cache.error());
  const tarnel_ir::GraphView view(read->graph, *cache);
  if (view.node_count() > UINT32_MAX) tarnel_ir::fault("node count exceeds u32");

  std::vector<Entry> entries;
  for (tarnel_ir::NodeIndex n : view.nodes()) {
    entries.push_back(TARNEL_TRY(ep.provider.with(
        [&](const ExecutionProvider& provider) {
          const tarnel_ir::Node& node = view.node(n);
          return compile_node(provider, read->graph, node, *read, shape_family_of(ep.entries, node.op_type, node.domain));
        })));
    telemetry::add(telemetry::COMPILED_NODE_COUNT);
  }
  if (entries.empty()) return nullptr;

  const size_t count = entries.size();
  auto info = std::make_unique<compute::ExportedComputeInfo>(std::move(entries));
  info->host_resident = ep.host_resident;
  info->keep_threads = ep.intra_op_spinning;
  info->probe_word = ep.probe_word;
  {
    const tarnel_ir::Graph& g = read->graph;
    std::vector<bool> constant(g.inputs.size(), false);
    for (size_t i = 0; i < g.inputs.size(); ++i) {
      const tarnel_ir::Value* v = g.try_value(g.inputs[i]);
      constant[i] = v && v->name && read->constant_initializers.contains(*v->name);
    }
    info->constant_inputs = kernel_ctx::ConstantInputs(constant);
  }
  if (staging)
    info->set_device_staging(staging->copier, staging->memory_name, staging->memory_device_type, staging->vendor_id);
  if (count >= 2) {
    auto routing = build_routing(view, read->absent_outputs);
    if (!routing)
      return failure(std::string(
          "Compile: multi-node subgraph has unroutable graph (a node input is not reachable from graph inputs or "
          "prior node outputs). Declining subgraph so ORT can fall back."));
    // An intermediate's buffer is sized as elements times element width,
    // which is 0 for the packed and string types: a kernel would write past
    // it.
    size_t n = 0;
    for (tarnel_ir::NodeIndex node : view.nodes()) {
      const auto& sinks = routing->node_outputs[n];
      for (size_t i = 0; i < sinks.size(); ++i) {
        const DataType dt = info->entries[n].output_dtypes[i];
        if (sinks[i].kind == NodeOutputSink::Kind::Intermediate && tarnel_ir::element_width(dt) == 0) {
          return std::unexpected(cat("Compile: node '", view.node(node).name, "' (", view.node(node).op_type,
                                     ") output ", i, " of element type ", dt,
                                     " has no whole-byte width and cannot be held between kernels"));
        }
      }
      ++n;
    }
    fold_same_values(view, *read, info->entries, *routing);
    pair_residual_adds(view, *read, info->entries, *routing);
    pair_relus(view, info->entries, *routing);
    pair_max_pools(view, info->entries, *routing);
    pair_erf_gelus(view, *read, info->entries, *routing);
    pair_divided_masked_softmaxes(view, *read, info->entries, *routing);
    // A device group's intermediates wait for its staged inputs, in the
    // order the host sees its calls; only a host group writes a later
    // node's outputs early.
    if (!staging && ep.host_resident) take_siblings(view, info->entries, *routing);
    info->set_routing(std::move(*routing));
  } else if (!in_node_order(view.node(*view.nodes().begin()), read->graph, read->absent_outputs)) {
    // The host lists a group's outputs that leave the model before those
    // another node reads, so a lone node with several outputs (an attention
    // output and its present caches) may see them in another order than its
    // own: route it like a group.
    if (auto routing = build_routing(view, read->absent_outputs)) info->set_routing(std::move(*routing));
  }
  return info.release();
}

}  // namespace

ort::OrtStatus* ep_compile(ort::OrtEp* ep, const ort::OrtGraph** graphs, const ort::OrtNode**, size_t count,
                           ort::OrtNodeComputeInfo** infos, ort::OrtNode**) {
  return guard_callback("Compile", [&]() -> ort::OrtStatus* {
    if (count == 0 || !ep || !infos)
      return status::status_with_code(ort::ORT_INVALID_ARGUMENT, "Compile: null argument or zero count");
    if (!graphs) return status::status_with_code(ort::ORT_INVALID_ARGUMENT, "Compile: graphs pointer is null");
    const ExportedEp& self = *ExportedEp::from_table(ep);
    std::optional<StagingSource> staging = self.provider.with([](const ExecutionProvider& p) {
      std::optional<StagingSource> s;
      if (auto copier = p.host_to_device_copier()) {
        s = StagingSource{std::move(copier), std::string(p.name()), compute::staging_memory_device_type(p.device_type()),
                          p.memory_vendor_id()};
      }
      return s;
    });
    // Whatever fails, no compute info of this call survives.
    struct Rollback {
      ort::OrtNodeComputeInfo** infos;
      size_t written = 0;
      bool armed = true;
      ~Rollback() {
        if (armed) cleanup_partial_infos(infos, written);
      }
    } rollback{infos};
    for (size_t k = 0; k < count; ++k) {
      infos[k] = nullptr;
      rollback.written = k + 1;
      if (!graphs[k]) continue;
      auto info = compile_graph(self, graphs[k], k, staging);
      if (!info) return status::fail_status(info.error().message());
      if (*info) infos[k] = (*info)->table();
    }
    rollback.armed = false;
    return nullptr;
  });
}

}  // namespace tarnel_ep_plugin::ep
