// ExecutionProvider: the interface through which the host binding drives a
// provider (identity, lifecycle, claims, kernels, memory, copies) and, for
// providers of accelerator devices, device graphs, fences, device validation,
// executor artifacts, memory governance and saved contexts.
//
// Every operation but the provider's own has a default body here, written for
// a provider of host-accessible memory without device features; the defaults'
// texts name the provider through name(). A provider overrides what its device
// needs. The host binding calls device_type, host_to_device_copier,
// initialize, supports_node and get_kernel; its device adapters also call
// copy, copy_async, wait_fence, copy_from_host, copy_to_host, sync and
// settle_deferred_releases. The rest complete the contract.
//
// Thread safety: providers are shared by the binding's threads. Every
// operation is const except initialize and shutdown, which the binding calls
// with exclusive access.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ep_api/claim.h"
#include "ep_api/device_buffer.h"
#include "ep_api/error.h"
#include "ep_api/kernel.h"
#include "ep_api/tensor.h"
#include "ep_api/weight.h"
#include "ir/device.h"
#include "ir/graph_view.h"
#include "ir/layout.h"
#include "ir/node.h"
#include "ir/shape.h"
#include "memory_governor/manager.h"
#include "optimizer/pass.h"

namespace tarnel_ep_api {

using tarnel_ir::DeviceType;
using tarnel_ir::NodeIndex;
using ProviderOptions = std::unordered_map<std::string, std::string>;

// Uploads host bytes to a device for the binding's staging. No provider of
// this system has one.
class HostToDeviceCopier {
 public:
  virtual ~HostToDeviceCopier() = default;
  virtual Result<void> upload(const void* src, uint64_t n, const DeviceBuffer& dst, uint64_t offset) const = 0;
};

// What a device offers beyond host memory; all clear for a host provider.
struct ProviderCapabilities {
  bool device_graphs = false;
  bool fences = false;
  bool virtual_backing = false;
  bool operator==(const ProviderCapabilities&) const = default;
};

// The build a provider runs on, for saved-context compatibility checks.
struct RuntimeIdentity {
  std::string runtime;
  std::string version;
};

// One executor (a compiled session) as the provider sees it.
struct ExecutorId {
  uint64_t value = 0;
  bool operator==(const ExecutorId&) const = default;
};

// Device-side objects nothing in this system creates; they exist so the
// interface is complete.
using OpaqueDeviceHandle = std::shared_ptr<void>;

struct DeviceFence {
  uint64_t value = 0;
};

// A lazy weight made resident: a view of its bytes and what keeps them there.
struct PagedWeight {
  TensorView view;
  OpaqueDeviceHandle pin;
};

// An owned device graph and the slot it was captured in.
struct OwnedDeviceGraph {
  DeviceGraphSlot slot = DeviceGraphSlot::Primary;
  uint64_t id = 0;
};

struct DeviceValidationSubmission {
  DeviceValidationOwner owner;
  uint64_t entries = 0;
};
struct DeviceValidationRecipient {
  uint64_t recipient = 0;
  uint64_t entries = 0;
};

struct ExecutorArtifactPolicy {
  DeviceId device;
  uint64_t retained_bytes = 0;
  bool retain_across_runs = false;
};
struct ExecutorArtifactReport {
  ExecutorId executor;
  uint64_t generation = 0;
  bool include_retired = false;
  uint64_t artifacts = 0;
};

struct DeviceAllocationCounts {
  uint64_t live = 0;
  uint64_t bytes = 0;
};

// A byte range of one allocation.
struct AllocationRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class ExecutionProvider {
 public:
  virtual ~ExecutionProvider() = default;

  // ---- Identity ----
  virtual std::string_view name() const = 0;
  virtual DeviceType device_type() const = 0;
  virtual DeviceId device_id() const = 0;
  virtual uint32_t memory_vendor_id() const;
  virtual std::shared_ptr<HostToDeviceCopier> host_to_device_copier() const;
  virtual ProviderCapabilities capabilities() const;
  virtual std::optional<RuntimeIdentity> runtime_identity() const;
  // The device's stable description (driver and board), when it has one.
  virtual std::optional<std::string> device_fingerprint() const;

  // ---- Constants, lazy weights and residency ----
  virtual bool prepares_immutable_constant() const;
  // Seals a constant in device memory; answers the handle its views carry.
  virtual Result<const void*> upload_sealed_constant(const TensorView& constant) const;
  virtual Result<std::optional<PagedWeight>> page_lazy_weight(const WeightHandle& weight) const;
  virtual Result<std::optional<PagedWeight>> page_lazy_weight_for_executor(ExecutorId executor,
                                                                           const WeightHandle& weight) const;
  // The list is released whatever the answer.
  virtual Result<OpaqueDeviceHandle> acquire_routed_residency(
      std::vector<std::shared_ptr<const WeightHandle>> routed) const;
  virtual Result<OpaqueDeviceHandle> acquire_routed_residency_for_executor(
      ExecutorId executor, std::vector<std::shared_ptr<const WeightHandle>> routed) const;
  virtual Result<bool> prefetch_lazy_weight(const WeightHandle& weight) const;
  virtual Result<bool> prefetch_lazy_weight_for_executor(ExecutorId executor, const WeightHandle& weight) const;

  // ---- Lifecycle, claims and kernels ----
  virtual Result<void> initialize(const ProviderOptions& options) = 0;
  virtual Result<void> shutdown() = 0;
  // One entry per input position of the node in each list (absent inputs:
  // empty dims, Undefined, the default layout).
  virtual ClaimDecision supports_op(const tarnel_ir::Node& node, uint64_t opset,
                                    std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                    std::span<const DataType> dtypes,
                                    std::span<const tarnel_ir::TensorLayout> layouts) const = 0;
  // Gathers the node's per-input metadata from the view and asks supports_op.
  virtual ClaimDecision supports_node(const tarnel_ir::GraphView& view, NodeIndex node, uint64_t opset) const;
  // `input_shapes`: one list of extents per input, a symbolic extent as 0.
  virtual Result<std::unique_ptr<Kernel>> get_kernel(const tarnel_ir::Node& node,
                                                     std::span<const std::vector<int64_t>> input_shapes,
                                                     uint64_t opset) const = 0;
  virtual Result<std::unique_ptr<Kernel>> get_kernel_for_executor(ExecutorId executor, const tarnel_ir::Node& node,
                                                                  std::span<const std::vector<int64_t>> input_shapes,
                                                                  uint64_t opset) const;
  virtual std::optional<OpaqueDeviceHandle> executor_kernel_scope(ExecutorId executor) const;
  // Region code: 0 for control flow and sequences, 1 without capture, else
  // the hint negated modulo 256 with bit 1 set.
  virtual uint8_t plan_capture_region(const tarnel_ir::Node& node, uint8_t region_hint, bool capture_requested) const;

  // ---- Allocation and workspaces ----
  virtual Result<DeviceBuffer> allocate(uint64_t size, uint64_t alignment) const = 0;
  // Commits `size` bytes of the grant after allocating; a failed commit
  // releases the new buffer and answers the commit's memory error.
  virtual Result<DeviceBuffer> allocate_with_mapped_growth(uint64_t size, uint64_t alignment,
                                                           tarnel_memory_governor::MappedGrowthGrant grant) const;
  virtual Result<Workspace> allocate_workspace(uint64_t size, uint64_t alignment) const;
  // Releases the old workspace first; if that fails nothing is allocated.
  virtual Result<Workspace> replace_workspace(std::optional<Workspace> old, uint64_t size, uint64_t alignment) const;
  virtual Result<DeviceBuffer> allocate_committed(uint64_t size, uint64_t alignment) const;
  virtual Result<void> commit_allocation_range(const DeviceBuffer& buffer, AllocationRange range) const;
  virtual Result<void> commit_allocation_ranges(const DeviceBuffer& buffer,
                                                std::span<const AllocationRange> ranges) const;
  // Bytes newly mapped; by default the ranges' total, saturating.
  virtual Result<uint64_t> commit_allocation_ranges_with_mapped_growth(const DeviceBuffer& buffer,
                                                                       std::span<const AllocationRange> ranges) const;
  virtual Result<uint64_t> mapped_bytes_for_allocation_ranges(const DeviceBuffer& buffer,
                                                              std::span<const AllocationRange> ranges) const;
  virtual Result<void> decommit_allocation_range(const DeviceBuffer& buffer, AllocationRange range) const;
  virtual uint64_t allocation_committed_bytes(const DeviceBuffer& buffer) const;
  virtual Result<void> deallocate(DeviceBuffer buffer) const = 0;
  virtual Result<void> settle_deferred_releases() const;
  // A failed buffer release parks the lease in the workspace quarantine.
  virtual Result<void> deallocate_workspace(Workspace workspace) const;
  // Bytes whose mapping the release removed.
  virtual Result<uint64_t> deallocate_with_unmapped(DeviceBuffer buffer) const;

  // ---- Copies, fences and other device operations ----
  virtual Result<void> copy(const DeviceBuffer& src, const DeviceBuffer& dst, uint64_t n) const = 0;
  // Answers the fence that completes the copy, or none when it is done.
  virtual Result<std::optional<DeviceFence>> copy_async(const DeviceBuffer& src, const DeviceBuffer& dst,
                                                        uint64_t n) const = 0;
  virtual Result<void> wait_fence(const DeviceFence& fence) const;
  virtual Result<std::optional<DeviceFence>> record_compute_fence() const;
  // Submits queued device work without waiting for it.
  virtual Result<void> flush_device_queue() const;
  virtual bool has_pending_device_work() const;
  virtual Result<uint64_t> device_argmax(const TensorView& logits) const;
  virtual Result<OpaqueDeviceHandle> device_token_writer() const;

  // ---- Device graphs: the provider's single graph ----
  virtual Result<void> begin_device_graph_capture() const;
  virtual Result<void> end_device_graph_capture() const;
  virtual Result<void> abort_device_graph_capture() const;
  virtual Result<void> replay_device_graph() const;
  virtual Result<void> replay_device_graph_segment(uint64_t segment) const;
  virtual Result<bool> reset_device_graph() const;

  // ---- Device graphs per slot: Verify is refused by default ----
  virtual Result<void> begin_device_graph_capture_in(DeviceGraphSlot slot) const;
  virtual Result<void> end_device_graph_capture_in(DeviceGraphSlot slot) const;
  virtual Result<void> abort_device_graph_capture_in(DeviceGraphSlot slot) const;
  virtual Result<void> replay_device_graph_in(DeviceGraphSlot slot) const;
  virtual Result<void> replay_device_graph_segment_in(DeviceGraphSlot slot, uint64_t segment) const;
  virtual Result<bool> reset_device_graph_in(DeviceGraphSlot slot) const;
  virtual Result<bool> has_device_graph_in(DeviceGraphSlot slot) const;

  // ---- Owned device graphs ----
  virtual Result<void> begin_owned_device_graph_capture(const OwnedDeviceGraph& graph) const;
  virtual Result<void> end_owned_device_graph_capture(const OwnedDeviceGraph& graph) const;
  virtual Result<void> abort_owned_device_graph_capture(const OwnedDeviceGraph& graph) const;
  virtual Result<void> replay_owned_device_graph(const OwnedDeviceGraph& graph) const;
  virtual Result<void> replay_owned_device_graph_segment(const OwnedDeviceGraph& graph, uint64_t segment) const;
  virtual Result<bool> reset_owned_device_graph(const OwnedDeviceGraph& graph) const;
  virtual Result<void> retire_owned_device_graphs() const;
  virtual Result<bool> has_owned_device_graph(const OwnedDeviceGraph& graph) const;

  // ---- Device validation ----
  virtual Result<DeviceValidationOwner> register_device_validation_owner() const;
  virtual Result<void> unregister_device_validation_owner(DeviceValidationOwner owner) const;
  virtual Result<DeviceValidationSubmission> begin_device_validation(DeviceValidationOwner owner,
                                                                     uint64_t entries) const;
  virtual Result<DeviceValidationRecipient> add_device_validation_recipient(
      const DeviceValidationSubmission& submission, uint64_t recipient) const;
  virtual Result<void> activate_device_validation(const DeviceValidationSubmission& submission) const;
  // Entries still pending after the abort.
  virtual Result<uint64_t> abort_device_validation_submission(const DeviceValidationSubmission& submission) const;
  virtual bool device_validation_active() const;
  virtual Result<std::optional<std::string>> consume_device_validation_error() const;
  // Forgets every submission of the owner.
  virtual Result<void> clear_device_validation(DeviceValidationOwner owner) const;

  // ---- Executor artifacts, counts and governance ----
  virtual Result<ExecutorArtifactPolicy> executor_artifact_policy() const;
  virtual Result<ExecutorArtifactReport> inspect_executor_artifacts(ExecutorId executor, uint64_t generation,
                                                                    bool include_retired) const;
  virtual Result<void> drain_executor_artifacts(ExecutorId executor) const;
  virtual Result<std::optional<uint64_t>> executor_artifact_requirement(ExecutorId executor) const;
  virtual std::optional<DeviceAllocationCounts> device_allocation_counts() const;
  // Labels of the allocations the device still holds for released owners.
  virtual std::vector<std::string> retained_allocation_labels() const;
  virtual Result<std::optional<tarnel_memory_governor::MemoryLease>> reserve_workspace(uint64_t size,
                                                                                      uint64_t alignment) const;
  virtual Result<void> prepare_mapped_growth(uint64_t bytes) const;
  virtual Result<uint64_t> mapped_bytes_for_allocation(uint64_t bytes, uint64_t alignment) const;
  virtual void release_mapped_growth(uint64_t bytes) const;
  virtual bool commits_on_demand() const;
  // Answers the budget that was replaced, if any.
  virtual Result<std::optional<uint64_t>> set_weight_residency_budget(uint64_t bytes) const;
  // Answers the governor that was replaced, if any; the default keeps none.
  virtual Result<OpaqueDeviceHandle> adopt_memory_governor(OpaqueDeviceHandle governor) const;

  // ---- Host copies and saved contexts ----
  virtual Result<void> copy_from_host(const void* src, uint64_t n, const DeviceBuffer& dst) const = 0;
  virtual Result<void> copy_from_host_at(const void* src, uint64_t n, const DeviceBuffer& dst,
                                         uint64_t offset) const;
  virtual Result<void> copy_to_host(const DeviceBuffer& src, void* dst, uint64_t n) const;
  virtual Result<void> sync() const = 0;
  virtual Result<void> copy_device_to_device(const DeviceBuffer& src, const DeviceBuffer& dst, uint64_t n) const;
  // The graph passes the provider wants run on its graphs, in order; nothing
  // in the host binding runs them. None by default.
  virtual tarnel_optimizer::PassList custom_passes() const;
  // Nodes the provider claims on its own, outside the per-node claims.
  virtual std::vector<NodeIndex> claim_nodes(const tarnel_ir::GraphView& view) const;
  virtual std::vector<std::string> context_source_keys() const;
  virtual Result<std::vector<uint8_t>> save_context(const tarnel_ir::GraphView& view) const;
  virtual Result<void> load_context(std::span<const uint8_t> context) const;

 protected:
  ExecutionProvider() = default;
  ExecutionProvider(const ExecutionProvider&) = default;
  ExecutionProvider& operator=(const ExecutionProvider&) = default;
};

// Execution "{name}: device graph slot {slot} is not supported (this EP owns
// only the Primary slot)".
EpError unsupported_graph_slot(std::string_view provider_name, DeviceGraphSlot slot);

// True for If, Loop, Scan and the sequence operators of the empty domain or
// "ai.onnx".
bool is_control_flow_or_sequence(const tarnel_ir::Node& node);

}  // namespace tarnel_ep_api
