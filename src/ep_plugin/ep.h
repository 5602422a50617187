// The provider object the host receives from CreateEp: the host's OrtEp table
// followed by one execution provider and what the host needs around it.
//
// Through the table the host asks which nodes of a graph the provider takes
// (GetCapability), has them compiled (Compile), releases the compiled nodes
// and fetches the host kernel registry built at CreateEp. The provider claims
// and compiles; the host never creates kernels one by one, so every kernel
// definition in the registry has a create function that only fails.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ep_api/claim_partition.h"
#include "ep_api/provider.h"
#include "ep_plugin/compute.h"
#include "ep_plugin/device.h"
#include "ep_plugin/graph_reader.h"
#include "ep_plugin/registry_entry.h"
#include "host_api/ort_api.h"
#include "ir/fault.h"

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

// The provider an object works for: its own, or the factory's shared one,
// whose mutex every call holds.
class EpHandle {
 public:
  static EpHandle owned(std::unique_ptr<ExecutionProvider> p) { return EpHandle(std::move(p), nullptr); }
  static EpHandle shared(device::SharedProviderRef p) { return EpHandle(nullptr, std::move(p)); }

  // The provider when the handle owns it, else null.
  ExecutionProvider* owned_provider() const { return owned_.get(); }

  // Runs f(provider), under the shared provider's mutex for a shared one. A
  // handle with no provider behind it is a fault.
  template <class F>
  decltype(auto) with(F&& f) const {
    if (shared_) {
      std::lock_guard lock(shared_->mu);
      if (!shared_->provider) tarnel_ir::fault("the shared provider is gone");
      return std::forward<F>(f)(static_cast<const ExecutionProvider&>(*shared_->provider));
    }
    if (!owned_) tarnel_ir::fault("the provider object holds no provider");
    return std::forward<F>(f)(static_cast<const ExecutionProvider&>(*owned_));
  }

 private:
  EpHandle(std::unique_ptr<ExecutionProvider> o, device::SharedProviderRef s)
      : owned_(std::move(o)), shared_(std::move(s)) {}
  std::unique_ptr<ExecutionProvider> owned_;
  device::SharedProviderRef shared_;
};

struct ExportedEp : ort::OrtEp {
  EpHandle provider;
  std::string name;  // the provider's name, or "vorq_ep" when it holds a zero byte
  OrtKernelRegistryHolder registry;
  std::vector<KernelRegistryEntry> entries;
  bool host_resident = false;
  // The session's "session.intra_op.allow_spinning" (read at CreateEp).
  bool intra_op_spinning = true;
  // Whether the session's pool runs tasks on other threads, learnt once for
  // all its compiled groups (shared with their compute infos, which the host
  // may release after the provider).
  std::shared_ptr<std::atomic<int32_t>> probe_word = std::make_shared<std::atomic<int32_t>>(0);
  // The session's logger from CreateEp (the host's; null when none was
  // given): GetCapability tells through it why a node stays with the host.
  const ort::OrtLogger* logger = nullptr;

  ExportedEp(EpHandle provider, std::string name, OrtKernelRegistryHolder registry,
             std::vector<KernelRegistryEntry> entries);
  ExportedEp(const ExportedEp&) = delete;
  ExportedEp& operator=(const ExportedEp&) = delete;

  // An object over its own provider, named by it.
  static std::unique_ptr<ExportedEp> new_with_registry_and_entries(std::unique_ptr<ExecutionProvider> provider,
                                                                   OrtKernelRegistryHolder registry,
                                                                   std::vector<KernelRegistryEntry> entries);
  // An object over any handle, named `name` ("vorq_ep" when it holds a zero
  // byte); host_resident starts false.
  static std::unique_ptr<ExportedEp> from_handle(EpHandle handle, std::string name, OrtKernelRegistryHolder registry,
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
