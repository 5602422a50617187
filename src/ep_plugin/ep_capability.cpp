// GetCapability: which nodes of a host graph the provider takes, as convex
// groups the host fuses, kept only when Compile can route, shape and type
// every node of the group.
#include <algorithm>
#include <unordered_set>

#include "ep_plugin/device.h"
#include "ep_plugin/ep.h"
#include "ep_plugin/output_shape.h"
#include "ep_plugin/status.h"
#include "ep_plugin/telemetry.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_plugin::ep {

using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::NodeId;
using tarnel_ir::ValueId;

std::vector<StaticShape> static_input_shapes(const tarnel_ir::Graph& graph, const tarnel_ir::Node& node) {
  std::vector<StaticShape> shapes;
  shapes.reserve(node.inputs.size());
  for (const auto& slot : node.inputs) {
    StaticShape s;
    const tarnel_ir::Value* v = slot ? graph.try_value(*slot) : nullptr;
    if (v) {
      s.reserve(v->shape.size());
      for (const tarnel_ir::Dim& d : v->shape) s.push_back(d.as_static());
    }
    shapes.push_back(std::move(s));
  }
  return shapes;
}

bool claim_has_unroutable_internal_output(const tarnel_ir::Graph& graph, const std::vector<NodeId>& nodes) {
  if (nodes.size() < 2) return false;
  const std::unordered_set<NodeId> members(nodes.begin(), nodes.end());
  for (NodeId id : nodes) {
    const tarnel_ir::Node* node = graph.try_node(id);
    if (!node) return true;
    for (ValueId out : node->outputs) {
      const tarnel_ir::Value* v = graph.try_value(out);
      if (!v) return true;
      bool used_inside = false, used_outside = false;
      for (NodeId consumer : v->consumers.nodes()) {
        if (consumer == id) continue;
        if (members.contains(consumer)) {
          used_inside = true;
        } else {
          used_outside = true;
        }
      }
      if (used_inside && (used_outside || v->is_graph_output)) return true;
    }
  }
  return false;
}

bool node_passes_dtype_filter(const tarnel_ir::Node& node, const tarnel_ir::Graph& graph,
                              const std::vector<KernelRegistryEntry>& entries,
                              const std::unordered_set<ValueId>& absent_outputs) {
  if (entries.empty()) return true;
  auto entry = std::ranges::find_if(
      entries, [&](const KernelRegistryEntry& e) { return e.op_type == node.op_type && e.domain == node.domain; });
  if (entry == entries.end()) return false;

  auto allowed = [](const auto& constraints, size_t i, const std::vector<DataType>& fallback) -> const std::vector<DataType>& {
    for (const auto& [index, types] : constraints)
      if (index == i) return types;
    return fallback;
  };
  for (size_t i = 0; i < node.inputs.size(); ++i) {
    const tarnel_ir::Value* v = node.inputs[i] ? graph.try_value(*node.inputs[i]) : nullptr;
    if (!v) continue;
    if (v->dtype == DataType::Undefined) return false;
    if (std::ranges::find(allowed(entry->input_constraints, i, entry->supported_types), v->dtype) ==
        allowed(entry->input_constraints, i, entry->supported_types).end())
      return false;
  }
  for (size_t i = 0; i < node.outputs.size(); ++i) {
    const tarnel_ir::Value* v = graph.try_value(node.outputs[i]);
    if (!v) continue;
    if (!absent_outputs.empty() && absent_outputs.contains(node.outputs[i])) continue;
    if (v->dtype == DataType::Undefined) return false;
    const auto& types = allowed(entry->output_constraints, i, entry->supported_types);
    if (std::ranges::find(types, v->dtype) == types.end()) return false;
  }
  return true;
}

namespace {

// The filters of GetCapability over the partition's claims, in order.
std::vector<tarnel_ep_api::abi::SubgraphClaim> filter_claims(std::vector<tarnel_ep_api::abi::SubgraphClaim> claims,
                                                             const graph_reader::OutboundGraphReader& read,
                                                             const std::vector<KernelRegistryEntry>& entries) {
  const tarnel_ir::Graph& g = read.graph;
  std::erase_if(claims, [&](const auto& c) { return claim_has_unroutable_internal_output(g, c.nodes); });
  std::erase_if(claims, [&](const auto& c) {
    return std::ranges::any_of(c.nodes, [&](NodeId id) {
      const tarnel_ir::Node* node = g.try_node(id);
      if (!node) return true;
      const auto shapes = static_input_shapes(g, *node);
      return ShapeInference::for_node(*node, shapes, node->outputs.size()).is<ShapeInference::Unsupported>();
    });
  });
  std::erase_if(claims, [&](const auto& c) {
    return std::ranges::any_of(c.nodes, [&](NodeId id) {
      const tarnel_ir::Node* node = g.try_node(id);
      if (!node) return true;
      for (ValueId out : node->outputs) {
        const tarnel_ir::Value* v = g.try_value(out);
        if (!v) return true;
        if (v->dtype == DataType::Undefined && !read.absent_outputs.contains(out)) return true;
      }
      return !node_passes_dtype_filter(*node, g, entries, read.absent_outputs);
    });
  });
  return claims;
}

// Whether the graph is the body of a control-flow node. Inside a body that
// the host made by expanding a function (SequenceMap's Loop) a fused node of
// ours fails the whole session ("No opset import for domain ..."), and the
// host does not say where a body came from, so every body stays with the
// host. When the host cannot tell, the graph counts as a main graph.
bool is_body(const ort::OrtGraph* graph) {
  const ort::OrtApi* api = status::host_api();
  if (!api || !api->Graph_GetParentNode) return false;
  const ort::OrtNode* parent = nullptr;
  if (ort::OrtStatus* st = api->Graph_GetParentNode(graph, &parent)) {
    status::release(st);
    return false;
  }
  return parent != nullptr;
}

ort::OrtStatus* get_capability(ExportedEp& ep, const ort::OrtGraph* graph, ort::OrtEpGraphSupportInfo* support) {
  if (is_body(graph)) return nullptr;
  auto read = graph_reader::OutboundGraphReader::from_ort_graph(graph);
  if (!read) return status::fail_status(cat("GetCapability: failed to read ORT graph: ", read.error()));
  auto cache = tarnel_ir::GraphViewCache::build(read->graph);
  if (!cache) return status::fail_status(cat("GetCapability: failed to build graph cache: ", cache.error().message()));
  const tarnel_ir::GraphView view(read->graph, *cache);
  if (view.node_count() > UINT32_MAX) tarnel_ir::fault("node count exceeds u32");

  const ExecutionProvider& provider = *ep.provider;
  const bool device_provider = provider.device_type() != tarnel_ir::DeviceType::Cpu;
  auto supported = [&](tarnel_ir::NodeIndex i) {
    const tarnel_ir::Node& node = view.node(i);
    if (device_provider) {
      for (const auto& slot : node.inputs) {
        if (!slot) continue;
        const tarnel_ir::Value& v = read->graph.value(*slot);
        if (!v.producer && !v.is_graph_input) return false;
      }
      const auto shapes = static_input_shapes(read->graph, node);
      if (shape_inference_reads_runtime_values(ShapeInference::for_node(node, shapes, node.outputs.size()), node))
        return false;
    }
    // A node the binding cannot shape is left out before the partition: in a
    // group it would take its claimed neighbours down with it.
    if (ShapeInference::for_node(node, static_input_shapes(read->graph, node), node.outputs.size())
            .is<ShapeInference::Unsupported>()) {
      return false;
    }
    const uint64_t opset = read->graph.effective_opset(node).value_or(0);
    return provider.supports_node(view, i, opset).is_supported();
  };
  auto claims = filter_claims(tarnel_ep_api::abi::OrtGraphView(view).partition(supported), *read, ep.entries);
  if (claims.empty()) return nullptr;
  if (device_provider && !device::partial_gpu_claim_enabled()) {
    // Unless partial claims are switched on, a device provider takes the
    // whole graph or nothing.
    size_t claimed = 0;
    for (const auto& c : claims) claimed += c.nodes.size();
    if (claimed != view.node_count()) return nullptr;
  }

  const ort::OrtApi* api = status::host_api();
  if (!api) return status::fail_status("GetCapability: host ORT API not available");
  if (!api->GetEpApi) return status::fail_status("GetCapability: host has no OrtEpApi");
  const ort::OrtEpApi* e = api->GetEpApi();
  if (!e) return status::fail_status("GetCapability: OrtEpApi is null");
  if (!e->EpGraphSupportInfo_AddNodesToFuse)
    return status::fail_status("GetCapability: OrtEpApi.EpGraphSupportInfo_AddNodesToFuse is null");

  for (const auto& claim : claims) {
    std::vector<const ort::OrtNode*> handles;
    handles.reserve(claim.nodes.size());
    for (NodeId id : claim.nodes) {
      const auto pos = std::ranges::find(read->node_ids, id) - read->node_ids.begin();
      // node_ids skips null host handles; map back through the non-null ones.
      size_t seen = 0;
      for (const ort::OrtNode* h : read->ort_nodes) {
        if (!h) continue;
        if (seen++ == static_cast<size_t>(pos)) {
          handles.push_back(h);
          break;
        }
      }
    }
    if (ort::OrtStatus* st = e->EpGraphSupportInfo_AddNodesToFuse(support, handles.data(), handles.size(), nullptr))
      return st;
  }
  return nullptr;
}

}  // namespace

ort::OrtStatus* ep_get_capability(ort::OrtEp* ep, const ort::OrtGraph* graph, ort::OrtEpGraphSupportInfo* support) {
  telemetry::add(telemetry::GET_CAPABILITY_CALL_COUNT);
  return guard_callback("GetCapability", [&]() -> ort::OrtStatus* {
    if (!ep || !graph || !support)
      return status::status_with_code(ort::ORT_INVALID_ARGUMENT, "GetCapability: null argument");
    return get_capability(*ExportedEp::from_table(ep), graph, support);
  });
}

}  // namespace tarnel_ep_plugin::ep
