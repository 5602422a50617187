// The provider object the host receives from CreateEp: the host's OrtEp table
// followed by one execution provider and what the host needs around it.
//
// Through the table the host asks which nodes of a graph the provider takes
// (GetCapability), has them compiled (Compile), releases the compiled nodes
// and fetches the host kernel registry built at CreateEp. The provider claims
// and compiles; the host never creates kernels one by one, so every kernel
// definition in the registry has a create function that only fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ep_api/abi.h"
#include "ep_api/provider.h"
#include "ep_plugin/compute.h"
#include "ep_plugin/graph_reader.h"
#include "ep_plugin/registry_entry.h"
#include "host_api/ort_api.h"

namespace tarnel_ep_plugin::ep {

namespace ort = zendra_ort_sys;
using tarnel_ep_api::ExecutionProvider;

// Owns the host kernel registry and releases it through the host.
class OrtKernelRegistryHolder {
 public:
  OrtKernelRegistryHolder() = default;
  explicit OrtKernelRegistryHolder(ort::OrtKernelRegistry* r) : registry_(r) {}
  OrtKernelRegistryHolder(OrtKernelRegistryHolder&& o) noexcept : registry_(std::exchange(o.registry_, nullptr)) {}
  OrtKernelRegistryHolder& operator=(OrtKernelRegistryHolder&& o) noexcept;
  ~OrtKernelRegistryHolder();
  ort::OrtKernelRegistry* get() const { return registry_; }

 private:
  void release();
  ort::OrtKernelRegistry* registry_ = nullptr;
};

struct ExportedEp : ort::OrtEp {
  std::unique_ptr<ExecutionProvider> provider;
  std::string name;  // the provider's name, or "vorq_ep" when it holds a zero byte
  OrtKernelRegistryHolder registry;
  std::vector<KernelRegistryEntry> entries;
  bool host_resident = false;

  ExportedEp(std::unique_ptr<ExecutionProvider> provider, std::string name, OrtKernelRegistryHolder registry,
             std::vector<KernelRegistryEntry> entries);
  ExportedEp(const ExportedEp&) = delete;
  ExportedEp& operator=(const ExportedEp&) = delete;

  static std::unique_ptr<ExportedEp> new_with_registry_and_entries(std::unique_ptr<ExecutionProvider> provider,
                                                                   OrtKernelRegistryHolder registry,
                                                                   std::vector<KernelRegistryEntry> entries);
  static ExportedEp* from_table(ort::OrtEp* t) { return static_cast<ExportedEp*>(t); }
  static const ExportedEp* from_table(const ort::OrtEp* t) { return static_cast<const ExportedEp*>(t); }
};

// The host kernel registry: one definition per entry for `provider_name`
// (type constraint "T" over the entry's types). Failures are collected per
// entry; a failing entry is missing from the registry.
std::pair<std::optional<ort::OrtKernelRegistry*>, std::vector<std::string>> build_ort_kernel_registry(
    const std::vector<KernelRegistryEntry>& entries, const std::string& provider_name);

ort::OrtStatus* noop_kernel_create(void* state, const ort::OrtKernelInfo* info, ort::OrtKernelImpl** kernel_out);

// The callbacks of the table.
const char* ep_get_name(const ort::OrtEp* ep);
ort::OrtStatus* ep_get_capability(ort::OrtEp* ep, const ort::OrtGraph* graph, ort::OrtEpGraphSupportInfo* support);
ort::OrtStatus* ep_compile(ort::OrtEp* ep, const ort::OrtGraph** graphs, const ort::OrtNode** fused_nodes, size_t count,
                           ort::OrtNodeComputeInfo** infos, ort::OrtNode** context_nodes);
void ep_release_node_compute_infos(ort::OrtEp* ep, ort::OrtNodeComputeInfo** infos, size_t count);
ort::OrtStatus* ep_get_kernel_registry(ort::OrtEp* ep, const ort::OrtKernelRegistry** out);

// Claim filters.
bool claim_has_unroutable_internal_output(const tarnel_ir::Graph& graph, const std::vector<tarnel_ir::NodeId>& nodes);
bool node_passes_dtype_filter(const tarnel_ir::Node& node, const tarnel_ir::Graph& graph,
                              const std::vector<KernelRegistryEntry>& entries,
                              const std::unordered_set<tarnel_ir::ValueId>& absent_outputs);

// Per input slot: whether its value is one of the constant initializers.
std::vector<bool> constant_input_flags(std::span<const std::optional<tarnel_ir::ValueId>> inputs,
                                       const tarnel_ir::Graph& graph,
                                       const std::unordered_set<std::string>& constant_initializers);

// The routing of one compiled group, or none when some node input is neither
// a graph input nor produced by an earlier node of the group.
std::optional<compute::SubgraphRouting> build_routing(const tarnel_ir::GraphView& view,
                                                      const std::unordered_set<tarnel_ir::ValueId>& absent_outputs);

// Frees and nulls the non-null compute infos among the first `count` slots.
void cleanup_partial_infos(ort::OrtNodeComputeInfo** infos, size_t count);

// Static input extents of a node as the strategies take them: known or open.
std::vector<StaticShape> static_input_shapes(const tarnel_ir::Graph& graph, const tarnel_ir::Node& node);

}  // namespace tarnel_ep_plugin::ep
