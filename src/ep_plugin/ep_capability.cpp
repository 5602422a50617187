// GetCapability: which nodes of a host graph the provider takes, as convex
// groups the host fuses. Every node is judged on its own (output-shape rule,
// element types, the provider's claim check), so a node the binding cannot
// take stays with the host alone; groups join only along values Compile can
// hold between kernels.
#include <algorithm>
#include <unordered_set>

#include "ep_plugin/device.h"
#include "ep_plugin/ep.h"
#include "ep_plugin/output_shape.h"
#include "ep_plugin/status.h"
#include "ep_plugin/telemetry.h"
#include "ir/dtype.h"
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
      // A value held between kernels needs a buffer of whole bytes.
      if (used_inside && (used_outside || v->is_graph_output || tarnel_ir::element_width(v->dtype) == 0)) return true;
    }
  }
  return false;
}

std::optional<std::string> dtype_filter_reason(const tarnel_ir::Node& node, const tarnel_ir::Graph& graph,
                                               const std::vector<KernelRegistryEntry>& entries,
                                               const std::unordered_set<ValueId>& absent_outputs) {
  if (entries.empty()) return std::nullopt;
  auto entry = std::ranges::find_if(
      entries, [&](const KernelRegistryEntry& e) { return e.op_type == node.op_type && e.domain == node.domain; });
  if (entry == entries.end()) return cat("no kernel registration for domain '", node.domain, "'");

  auto allowed = [](const auto& constraints, size_t i, const std::vector<DataType>& fallback) -> const std::vector<DataType>& {
    for (const auto& [index, types] : constraints)
      if (index == i) return types;
    return fallback;
  };
  for (size_t i = 0; i < node.inputs.size(); ++i) {
    const tarnel_ir::Value* v = node.inputs[i] ? graph.try_value(*node.inputs[i]) : nullptr;
    if (!v) continue;
    if (v->dtype == DataType::Undefined) return cat("input ", i, " has no element type");
    const auto& types = allowed(entry->input_constraints, i, entry->supported_types);
    if (std::ranges::find(types, v->dtype) == types.end()) return cat("input ", i, " of element type ", v->dtype);
  }
  for (size_t i = 0; i < node.outputs.size(); ++i) {
    const tarnel_ir::Value* v = graph.try_value(node.outputs[i]);
    if (!v) continue;
    if (!absent_outputs.empty() && absent_outputs.contains(node.outputs[i])) continue;
    if (v->dtype == DataType::Undefined) return cat("output ", i, " has no element type");
    const auto& types = allowed(entry->output_constraints, i, entry->supported_types);
    if (std::ranges::find(types, v->dtype) == types.end()) return cat("output ", i, " of element type ", v->dtype);
  }
  return std::nullopt;
}

bool node_passes_dtype_filter(const tarnel_ir::Node& node, const tarnel_ir::Graph& graph,
                              const std::vector<KernelRegistryEntry>& entries,
                              const std::unordered_set<ValueId>& absent_outputs) {
  return !dtype_filter_reason(node, graph, entries, absent_outputs);
}

namespace {

// The host's logger of one session, for telling why a node stays with the
// host. Messages below the logger's severity are not even made.
class HostLog {
 public:
  explicit HostLog(const ort::OrtLogger* logger) : logger_(logger) {
    const ort::OrtApi* api = status::host_api();
    if (!logger_ || !api || !api->Logger_LogMessage) return;
    log_ = api->Logger_LogMessage;
    threshold_ = ort::ORT_LOGGING_LEVEL_VERBOSE;
    if (api->Logger_GetLoggingSeverityLevel) {
      ort::OrtLoggingLevel level = ort::ORT_LOGGING_LEVEL_VERBOSE;
      if (ort::OrtStatus* st = api->Logger_GetLoggingSeverityLevel(logger_, &level)) {
        status::release(st);
      } else {
        threshold_ = level;
      }
    }
  }
  bool enabled(ort::OrtLoggingLevel level) const { return log_ && level >= threshold_; }
  void write(ort::OrtLoggingLevel level, const std::string& text) const {
    if (!enabled(level)) return;
    status::release(log_(logger_, level, text.c_str(), __FILE__, __LINE__, "GetCapability"));
  }

 private:
  const ort::OrtLogger* logger_;
  decltype(ort::OrtApi::Logger_LogMessage) log_ = nullptr;
  ort::OrtLoggingLevel threshold_ = ort::ORT_LOGGING_LEVEL_FATAL;
};

std::string node_label(const tarnel_ir::Node& node) {
  return cat("node '", node.name, "' (", node.domain.empty() ? std::string() : node.domain + ":", node.op_type, ")");
}

// Why the binding leaves a node to the host, or nothing when it takes it.
std::optional<std::string> decline_reason(const ExecutionProvider& provider,
                                          const graph_reader::OutboundGraphReader& read,
                                          const tarnel_ir::GraphView& view, tarnel_ir::NodeIndex i,
                                          const std::vector<KernelRegistryEntry>& entries, bool device_provider) {
  const tarnel_ir::Graph& g = read.graph;
  const tarnel_ir::Node& node = view.node(i);
  const auto shapes = static_input_shapes(g, node);
  const ShapeInference strategy =
      ShapeInference::for_node(node, shapes, node.outputs.size(), shape_family_of(entries, node.op_type, node.domain));
  if (device_provider) {
    for (const auto& slot : node.inputs) {
      if (!slot) continue;
      const tarnel_ir::Value& v = g.value(*slot);
      if (!v.producer && !v.is_graph_input) return std::string("a device provider reads no initializer");
    }
    if (shape_inference_reads_runtime_values(strategy, node))
      return std::string("its output shapes need input values a device provider cannot read");
  }
  if (const auto* u = strategy.get_if<ShapeInference::Unsupported>()) {
    return u->reason ? cat("no output-shape rule: ", *u->reason) : std::string("no output-shape rule");
  }
  // Split sizes are taken only from a constant initializer, so that a node's
  // output extents follow from its input's extents alone.
  if (strategy.is<ShapeInference::Split>() && node.inputs.size() > 1 && node.inputs[1]) {
    const tarnel_ir::Value& sizes = g.value(*node.inputs[1]);
    if (!sizes.name || !read.constant_initializers.contains(*sizes.name))
      return std::string("its split sizes are not a constant initializer");
  }
  for (ValueId out : node.outputs) {
    const tarnel_ir::Value* v = g.try_value(out);
    if (!v) return std::string("an output value is missing");
    if (v->dtype == DataType::Undefined && !read.absent_outputs.contains(out))
      return cat("output '", v->name.value_or(""), "' has no element type");
  }
  if (auto r = dtype_filter_reason(node, g, entries, read.absent_outputs)) return r;
  const uint64_t opset = g.effective_opset(node).value_or(0);
  const tarnel_ep_api::ClaimDecision decision = provider.supports_node(view, i, opset);
  if (const std::string* r = decision.reason()) return *r;
  return std::nullopt;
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

// The values of a group that are read inside it and also leave it, or that
// have no whole-byte width.
std::vector<const tarnel_ir::Value*> unroutable_values(const tarnel_ir::Graph& graph, const std::vector<NodeId>& nodes) {
  std::vector<const tarnel_ir::Value*> out;
  if (nodes.size() < 2) return out;
  const std::unordered_set<NodeId> members(nodes.begin(), nodes.end());
  for (NodeId id : nodes) {
    const tarnel_ir::Node* node = graph.try_node(id);
    if (!node) continue;
    for (ValueId o : node->outputs) {
      const tarnel_ir::Value* v = graph.try_value(o);
      if (!v) continue;
      bool inside = false, outside = v->is_graph_output;
      for (NodeId consumer : v->consumers.nodes()) {
        if (consumer == id) continue;
        (members.contains(consumer) ? inside : outside) = true;
      }
      if (inside && (outside || tarnel_ir::element_width(v->dtype) == 0)) out.push_back(v);
    }
  }
  return out;
}

// Whether a value may be held between two kernels of one group: it must not
// also leave the group (a graph output, or read by a node the host keeps),
// and it needs a whole-byte element width for its buffer.
bool routable_inside(const tarnel_ir::GraphView& view, tarnel_ir::ValueIndex value, const std::vector<bool>& taken) {
  const tarnel_ir::Value& v = view.value(value);
  if (v.is_graph_output || tarnel_ir::element_width(v.dtype) == 0) return false;
  return std::ranges::all_of(view.consumers(value), [&](const tarnel_ir::DenseUse& use) { return taken[use.node]; });
}

ort::OrtStatus* get_capability(ExportedEp& ep, const ort::OrtGraph* graph, ort::OrtEpGraphSupportInfo* support) {
  if (is_body(graph)) return nullptr;
  auto read = graph_reader::OutboundGraphReader::from_ort_graph(graph);
  if (!read)
    return status::fail_status(std::move(read).error().within("GetCapability: failed to read ORT graph").message());
  auto cache = tarnel_ir::GraphViewCache::build(read->graph);
  if (!cache) {
    const PluginError e = PluginError(cache.error()).within("GetCapability: failed to build graph cache");
    return status::fail_status(e.message());
  }
  const tarnel_ir::GraphView view(read->graph, *cache);
  if (view.node_count() > UINT32_MAX) tarnel_ir::fault("node count exceeds u32");
  const HostLog log(ep.logger);

  return ep.provider.with([&](const ExecutionProvider& provider) -> ort::OrtStatus* {
    const bool device_provider = provider.device_type() != tarnel_ir::DeviceType::Cpu;
    // Each node is judged on its own, before the partition: a node the
    // binding cannot take, or whose check faults, costs only itself.
    std::vector<bool> taken(view.node_count(), false);
    for (tarnel_ir::NodeIndex i : view.nodes()) {
      std::optional<std::string> reason;
      ort::OrtLoggingLevel level = ort::ORT_LOGGING_LEVEL_INFO;
      try {
        reason = decline_reason(provider, *read, view, i, ep.entries, device_provider);
      } catch (...) {
        reason = panic_text("claim check", std::current_exception());
        level = ort::ORT_LOGGING_LEVEL_WARNING;
      }
      taken[i] = !reason;
      if (reason && log.enabled(level))
        log.write(level, cat("GetCapability: ", node_label(view.node(i)), " stays with the host: ", *reason));
    }
    // A value read inside a group must not leave it too. Other joins can
    // still put a value's readers in two groups (seqlens_k read by the
    // attention of every layer, the layers apart): such values join nothing
    // in the next round, until every group routes.
    std::unordered_set<const tarnel_ir::Value*> blocked;
    auto joinable = [&](tarnel_ir::NodeIndex, tarnel_ir::ValueIndex value, tarnel_ir::NodeIndex) {
      return !blocked.contains(&view.value(value)) && routable_inside(view, value, taken);
    };
    std::vector<tarnel_ep_api::abi::SubgraphClaim> claims;
    for (bool settled = false; !settled;) {
      claims = tarnel_ep_api::abi::OrtGraphView(view).partition([&](tarnel_ir::NodeIndex i) { return taken[i]; },
                                                                joinable);
      settled = true;
      for (const auto& c : claims) {
        for (const tarnel_ir::Value* v : unroutable_values(read->graph, c.nodes)) settled &= !blocked.insert(v).second;
      }
    }
    // A group joined around a blocked value along other edges is claimed
    // node by node.
    std::vector<tarnel_ep_api::abi::SubgraphClaim> routable;
    for (auto& c : claims) {
      if (!claim_has_unroutable_internal_output(read->graph, c.nodes)) {
        routable.push_back(std::move(c));
        continue;
      }
      for (NodeId id : c.nodes) routable.push_back(tarnel_ep_api::abi::SubgraphClaim{{id}, {}, {}});
    }
    claims = std::move(routable);
    if (claims.empty()) return nullptr;
    size_t claimed = 0;
    for (const auto& c : claims) claimed += c.nodes.size();
    if (device_provider && !device::partial_gpu_claim_enabled() && claimed != view.node_count()) {
      // Unless partial claims are switched on, a device provider takes the
      // whole graph or nothing.
      return nullptr;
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
    if (log.enabled(ort::ORT_LOGGING_LEVEL_INFO)) {
      log.write(ort::ORT_LOGGING_LEVEL_INFO, cat("GetCapability: claimed ", claimed, " of ", view.node_count(),
                                                 " nodes in ", claims.size(), " group(s)"));
    }
    return nullptr;
  });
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
