/*
 * Supplies the behaviour an execution provider gets for each operation it does not override.
 * Optional features report none, do nothing or fail with the provider's name in the message, while
 * the composite operations are built from allocate, deallocate, get_kernel and supports_op.
 * Workspaces pair a buffer with an optional memory lease, and the release path keeps the two
 * consistent when freeing fails. The slot and owned-graph operations check for the Primary slot
 * and then forward to the plain device-graph operations. The defaults keep no state of their own,
 * so a provider that tracks fences, graphs, commits or validations must override the related
 * operations together.
 */
#include "ep_api/provider.h"

#include <cstring>
#include <limits>

#include "ir/text.h"

namespace tarnel_ep_api {

using tarnel_ir::cat;

namespace {

// Puts the provider's name first, so the message tells which provider refused when several are in
// use.
std::unexpected<EpError> not_supported(const ExecutionProvider& ep, std::string_view what) {
  return fail(cat(ep.name(), ": ", what));
}

// Tests the room left before adding, so the sum stops at the maximum instead of wrapping. Ranges
// are summed as given: lengths 4096 and 8192 give 12288 even if they overlap, and an empty list
// gives 0.
uint64_t saturating_total(std::span<const AllocationRange> ranges) {
  uint64_t total = 0;
  for (const AllocationRange& r : ranges) {
    if (r.length > std::numeric_limits<uint64_t>::max() - total) return std::numeric_limits<uint64_t>::max();
    total += r.length;
  }
  return total;
}

// The per-slot and owned device-graph operations own only the Primary slot.
Result<void> require_primary(const ExecutionProvider& ep, DeviceGraphSlot slot) {
  if (slot != DeviceGraphSlot::Primary) return std::unexpected(unsupported_graph_slot(ep.name(), slot));
  return {};
}

}  // namespace

// ---- Identity ----

uint32_t ExecutionProvider::memory_vendor_id() const { return 0; }
std::shared_ptr<HostToDeviceCopier> ExecutionProvider::host_to_device_copier() const { return nullptr; }
ProviderCapabilities ExecutionProvider::capabilities() const { return {}; }
std::optional<RuntimeIdentity> ExecutionProvider::runtime_identity() const { return std::nullopt; }
std::optional<std::string> ExecutionProvider::device_fingerprint() const { return std::nullopt; }

// ---- Constants, lazy weights and residency ----

bool ExecutionProvider::prepares_immutable_constant() const { return false; }

// Fails rather than return a null pointer, which a caller could take for the address of an
// uploaded constant.
Result<const void*> ExecutionProvider::upload_sealed_constant(const TensorView&) const {
  return fail(cat(name(), " does not support sealed constant admission"));
}

// An empty optional is a success that paged nothing, which a caller must tell apart from an error.
// The executor form below answers the same without consulting this one, so a provider that pages
// weights overrides whichever forms its callers use.
Result<std::optional<PagedWeight>> ExecutionProvider::page_lazy_weight(const WeightHandle&) const {
  return std::optional<PagedWeight>();
}
Result<std::optional<PagedWeight>> ExecutionProvider::page_lazy_weight_for_executor(ExecutorId,
                                                                                    const WeightHandle&) const {
  return std::optional<PagedWeight>();
}

Result<OpaqueDeviceHandle> ExecutionProvider::acquire_routed_residency(
    std::vector<std::shared_ptr<const WeightHandle>> routed) const {
  // The list was passed by value, so clearing it drops these references to the weights before the
  // empty handle is returned. Nothing here keeps the weights resident or alive.
  routed.clear();
  return OpaqueDeviceHandle();
}
Result<OpaqueDeviceHandle> ExecutionProvider::acquire_routed_residency_for_executor(
    ExecutorId, std::vector<std::shared_ptr<const WeightHandle>> routed) const {
  routed.clear();
  return OpaqueDeviceHandle();
}

Result<bool> ExecutionProvider::prefetch_lazy_weight(const WeightHandle&) const { return false; }
Result<bool> ExecutionProvider::prefetch_lazy_weight_for_executor(ExecutorId, const WeightHandle&) const {
  return false;
}

// ---- Lifecycle, claims and kernels ----

ClaimDecision ExecutionProvider::supports_node(const tarnel_ir::GraphView& view, NodeIndex node,
                                               uint64_t opset) const {
  std::span<const std::optional<tarnel_ir::ValueIndex>> inputs = view.node_inputs(node);
  // All three lists are sized to the node's inputs up front, so position i means input i in each
  // of them. For inputs (x, absent, y), y stays at index 2.
  std::vector<std::vector<tarnel_ir::Dim>> shapes(inputs.size());
  std::vector<DataType> dtypes(inputs.size(), DataType::Undefined);
  std::vector<tarnel_ir::TensorLayout> layouts(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // An absent optional input keeps an empty shape, type Undefined and a default layout. The
    // empty shape alone would look like a scalar, so supports_op has to tell absence by the type.
    if (!inputs[i]) continue;
    const tarnel_ir::Value& v = view.value(*inputs[i]);
    shapes[i] = v.shape;
    dtypes[i] = v.dtype;
    layouts[i] = v.layout;
  }
  return supports_op(view.node(node), opset, shapes, dtypes, layouts);
}

// The executor plays no part in the choice, so every executor gets what get_kernel returns for the
// same node, shapes and opset. A provider whose kernels hold state per executor overrides this and
// executor_kernel_scope.
Result<std::unique_ptr<Kernel>> ExecutionProvider::get_kernel_for_executor(
    ExecutorId, const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes,
    uint64_t opset) const {
  return get_kernel(node, input_shapes, opset);
}

std::optional<OpaqueDeviceHandle> ExecutionProvider::executor_kernel_scope(ExecutorId) const { return std::nullopt; }

// Control-flow and sequence nodes are tested first and give 0 even when capture is requested;
// other nodes give 1 when it is not.
uint8_t ExecutionProvider::plan_capture_region(const tarnel_ir::Node& node, uint8_t region_hint,
                                               bool capture_requested) const {
  if (is_control_flow_or_sequence(node)) return 0;
  if (!capture_requested) return 1;
  // The hint is negated modulo 256 and bit 1 is then set, so the result is at least 2 and cannot
  // be mistaken for the 0 or 1 returned above. A hint of 0 gives 2, and a hint of 4 gives 252 | 2
  // = 254.
  return static_cast<uint8_t>(static_cast<uint8_t>(-region_hint) | 2u);
}

// ---- Allocation and workspaces ----

Result<DeviceBuffer> ExecutionProvider::allocate_with_mapped_growth(
    uint64_t size, uint64_t alignment, tarnel_memory_governor::MappedGrowthGrant grant) const {
  Result<DeviceBuffer> buffer = allocate(size, alignment);
  if (!buffer) return buffer;  // the grant rolls back as it goes
  // The grant is committed only once the buffer exists, and for the requested size. If the commit
  // fails, the buffer is given back before the error returns, so the caller never holds memory the
  // governor did not account for. The result of that deallocation is dropped because the commit
  // error is the one to report.
  if (auto committed = tarnel_memory_governor::MappedGrowthGrant::commit_bytes(std::move(grant), size); !committed) {
    (void)deallocate(std::move(*buffer));
    return std::unexpected(EpError(committed.error()));
  }
  return buffer;
}

// The workspace carries no lease, so deallocate_workspace has only the buffer to release for it.
Result<Workspace> ExecutionProvider::allocate_workspace(uint64_t size, uint64_t alignment) const {
  DeviceBuffer buffer = TARNEL_TRY(allocate(size, alignment));
  return Workspace{std::move(buffer), std::nullopt};
}

// Frees the old workspace before allocating the new one, so the two are not held at the same time
// and peak use stays lower. The price is that the old contents are lost, and a failed allocation
// leaves the caller with neither. If freeing fails, its error returns and nothing is allocated.
Result<Workspace> ExecutionProvider::replace_workspace(std::optional<Workspace> old, uint64_t size,
                                                       uint64_t alignment) const {
  if (old) {
    Workspace previous = std::move(*old);
    // Moving from an optional leaves it engaged, so the reset is what empties it.
    old.reset();
    TARNEL_TRY(deallocate_workspace(std::move(previous)));
  }
  return allocate_workspace(size, alignment);
}

Result<DeviceBuffer> ExecutionProvider::allocate_committed(uint64_t size, uint64_t alignment) const {
  return allocate(size, alignment);
}

// Committing succeeds without work, which fits allocation_committed_bytes below counting the whole
// buffer as committed from the start. A provider that backs memory piecemeal must override both
// sides.
Result<void> ExecutionProvider::commit_allocation_range(const DeviceBuffer&, AllocationRange) const { return {}; }
Result<void> ExecutionProvider::commit_allocation_ranges(const DeviceBuffer&, std::span<const AllocationRange>) const {
  return {};
}

// Reports the sum of the requested lengths and commits nothing. The ranges are not checked against
// the buffer, so one that runs past its end still counts in full.
Result<uint64_t> ExecutionProvider::commit_allocation_ranges_with_mapped_growth(
    const DeviceBuffer&, std::span<const AllocationRange> ranges) const {
  return saturating_total(ranges);
}

Result<uint64_t> ExecutionProvider::mapped_bytes_for_allocation_ranges(const DeviceBuffer&,
                                                                       std::span<const AllocationRange> ranges) const {
  return saturating_total(ranges);
}

// Refuses instead of succeeding quietly, since a caller told of success would count the range as
// returned memory.
Result<void> ExecutionProvider::decommit_allocation_range(const DeviceBuffer&, AllocationRange) const {
  return not_supported(*this, "partial decommit requires a VirtualBacking capability");
}

uint64_t ExecutionProvider::allocation_committed_bytes(const DeviceBuffer& buffer) const { return buffer.size(); }

Result<void> ExecutionProvider::settle_deferred_releases() const { return {}; }

// The buffer goes first and the lease is settled by the outcome, because the lease stands for
// bytes that remain in use until the buffer is really freed.
Result<void> ExecutionProvider::deallocate_workspace(Workspace workspace) const {
  Result<void> released = deallocate(std::move(workspace.buffer));
  if (!released) {
    // A failed deallocation may leave the memory occupied. Letting the lease go in the normal way
    // would offer those bytes to others, so it is handed to quarantine instead, and the reset then
    // discards the moved-from shell.
    if (workspace.lease) quarantine_failed_workspace_lease(std::move(*workspace.lease));
    workspace.lease.reset();
    return released;
  }
  workspace.lease.reset();  // gives its bytes back to the governor
  return {};
}

// Zero means that no bytes are reported as unmapped, not that nothing was freed; a failed
// deallocation returns its own error.
Result<uint64_t> ExecutionProvider::deallocate_with_unmapped(DeviceBuffer buffer) const {
  TARNEL_TRY(deallocate(std::move(buffer)));
  return uint64_t{0};
}

// ---- Copies, fences and other device operations ----

Result<void> ExecutionProvider::wait_fence(const DeviceFence&) const { return {}; }
Result<std::optional<DeviceFence>> ExecutionProvider::record_compute_fence() const {
  return std::optional<DeviceFence>();
}
Result<void> ExecutionProvider::flush_device_queue() const { return {}; }
bool ExecutionProvider::has_pending_device_work() const { return false; }

Result<uint64_t> ExecutionProvider::device_argmax(const TensorView&) const {
  return not_supported(*this, "device argmax is not supported");
}
Result<OpaqueDeviceHandle> ExecutionProvider::device_token_writer() const {
  return not_supported(*this, "device token writer is not supported");
}

// ---- Device graphs ----

Result<void> ExecutionProvider::begin_device_graph_capture() const {
  return not_supported(*this, "device graph capture is not supported");
}
Result<void> ExecutionProvider::end_device_graph_capture() const {
  return not_supported(*this, "device graph capture is not supported");
}
// Aborting succeeds although beginning a capture fails, so cleanup after a refused begin does not
// raise a second error over the first.
Result<void> ExecutionProvider::abort_device_graph_capture() const { return {}; }
Result<void> ExecutionProvider::replay_device_graph() const {
  return not_supported(*this, "device graph replay is not supported");
}
Result<void> ExecutionProvider::replay_device_graph_segment(uint64_t) const {
  return not_supported(*this, "segmented device graph replay is not supported");
}
Result<bool> ExecutionProvider::reset_device_graph() const { return false; }

// The slot is checked before anything is forwarded, so a request for another slot fails without
// touching the Primary graph. The other forwarding operations below follow the same order.
Result<void> ExecutionProvider::begin_device_graph_capture_in(DeviceGraphSlot slot) const {
  TARNEL_TRY(require_primary(*this, slot));
  return begin_device_graph_capture();
}
Result<void> ExecutionProvider::end_device_graph_capture_in(DeviceGraphSlot slot) const {
  TARNEL_TRY(require_primary(*this, slot));
  return end_device_graph_capture();
}
Result<void> ExecutionProvider::abort_device_graph_capture_in(DeviceGraphSlot slot) const {
  TARNEL_TRY(require_primary(*this, slot));
  return abort_device_graph_capture();
}
Result<void> ExecutionProvider::replay_device_graph_in(DeviceGraphSlot slot) const {
  TARNEL_TRY(require_primary(*this, slot));
  return replay_device_graph();
}
Result<void> ExecutionProvider::replay_device_graph_segment_in(DeviceGraphSlot slot, uint64_t segment) const {
  TARNEL_TRY(require_primary(*this, slot));
  return replay_device_graph_segment(segment);
}
Result<bool> ExecutionProvider::reset_device_graph_in(DeviceGraphSlot) const { return false; }
Result<bool> ExecutionProvider::has_device_graph_in(DeviceGraphSlot) const { return true; }

// Only the slot of the owned graph is looked at, and every owner forwards to the same plain
// capture. A provider that keeps separate graphs per owner must override the owned operations.
Result<void> ExecutionProvider::begin_owned_device_graph_capture(const OwnedDeviceGraph& graph) const {
  TARNEL_TRY(require_primary(*this, graph.slot));
  return begin_device_graph_capture();
}
Result<void> ExecutionProvider::end_owned_device_graph_capture(const OwnedDeviceGraph& graph) const {
  TARNEL_TRY(require_primary(*this, graph.slot));
  return end_device_graph_capture();
}
Result<void> ExecutionProvider::abort_owned_device_graph_capture(const OwnedDeviceGraph& graph) const {
  TARNEL_TRY(require_primary(*this, graph.slot));
  return abort_device_graph_capture();
}
Result<void> ExecutionProvider::replay_owned_device_graph(const OwnedDeviceGraph& graph) const {
  TARNEL_TRY(require_primary(*this, graph.slot));
  return replay_device_graph();
}
Result<void> ExecutionProvider::replay_owned_device_graph_segment(const OwnedDeviceGraph& graph,
                                                                  uint64_t segment) const {
  TARNEL_TRY(require_primary(*this, graph.slot));
  return replay_device_graph_segment(segment);
}
Result<bool> ExecutionProvider::reset_owned_device_graph(const OwnedDeviceGraph&) const { return false; }
Result<void> ExecutionProvider::retire_owned_device_graphs() const { return {}; }
Result<bool> ExecutionProvider::has_owned_device_graph(const OwnedDeviceGraph&) const { return true; }

// ---- Device validation ----

Result<DeviceValidationOwner> ExecutionProvider::register_device_validation_owner() const {
  return DeviceValidationOwner();
}
Result<void> ExecutionProvider::unregister_device_validation_owner(DeviceValidationOwner) const { return {}; }
// The submission just echoes the owner and entry count, and nothing is recorded.
// add_device_validation_recipient takes its count from it: a submission of 8 entries and recipient
// 3 give a recipient holding 3 and 8.
Result<DeviceValidationSubmission> ExecutionProvider::begin_device_validation(DeviceValidationOwner owner,
                                                                              uint64_t entries) const {
  return DeviceValidationSubmission{owner, entries};
}
Result<DeviceValidationRecipient> ExecutionProvider::add_device_validation_recipient(
    const DeviceValidationSubmission& submission, uint64_t recipient) const {
  return DeviceValidationRecipient{recipient, submission.entries};
}
Result<void> ExecutionProvider::activate_device_validation(const DeviceValidationSubmission&) const { return {}; }
Result<uint64_t> ExecutionProvider::abort_device_validation_submission(const DeviceValidationSubmission&) const {
  return uint64_t{0};
}
bool ExecutionProvider::device_validation_active() const { return false; }
// An empty optional means there is no validation error to report; a failed Result would mean the
// query itself failed.
Result<std::optional<std::string>> ExecutionProvider::consume_device_validation_error() const {
  return std::optional<std::string>();
}
Result<void> ExecutionProvider::clear_device_validation(DeviceValidationOwner) const { return {}; }

// ---- Executor artifacts, counts and governance ----

Result<ExecutorArtifactPolicy> ExecutionProvider::executor_artifact_policy() const {
  return ExecutorArtifactPolicy{device_id(), 0, false};
}
// Echoes the request's executor, generation and flag, so a caller can match the report to its
// question even though nothing was inspected.
Result<ExecutorArtifactReport> ExecutionProvider::inspect_executor_artifacts(ExecutorId executor, uint64_t generation,
                                                                             bool include_retired) const {
  return ExecutorArtifactReport{executor, generation, include_retired, 0};
}
Result<void> ExecutionProvider::drain_executor_artifacts(ExecutorId) const { return {}; }
Result<std::optional<uint64_t>> ExecutionProvider::executor_artifact_requirement(ExecutorId) const {
  return std::optional<uint64_t>();
}
std::optional<DeviceAllocationCounts> ExecutionProvider::device_allocation_counts() const { return std::nullopt; }
std::vector<std::string> ExecutionProvider::retained_allocation_labels() const { return {}; }
// Success without a lease: the workspace may go ahead, but no bytes are reserved for it.
Result<std::optional<tarnel_memory_governor::MemoryLease>> ExecutionProvider::reserve_workspace(uint64_t,
                                                                                               uint64_t) const {
  return std::optional<tarnel_memory_governor::MemoryLease>();
}
Result<void> ExecutionProvider::prepare_mapped_growth(uint64_t) const { return {}; }
// The size comes back unchanged, with no rounding to pages or to the second argument. A provider
// that maps in larger units must override this, or the growth it plans for will be too small.
Result<uint64_t> ExecutionProvider::mapped_bytes_for_allocation(uint64_t bytes, uint64_t) const { return bytes; }
void ExecutionProvider::release_mapped_growth(uint64_t) const {}
bool ExecutionProvider::commits_on_demand() const { return false; }
Result<std::optional<uint64_t>> ExecutionProvider::set_weight_residency_budget(uint64_t) const {
  return std::optional<uint64_t>();
}
// Drops the offered reference at once and returns an empty handle, so the governor is not kept
// alive by a provider that does not use it.
Result<OpaqueDeviceHandle> ExecutionProvider::adopt_memory_governor(OpaqueDeviceHandle governor) const {
  governor.reset();
  return OpaqueDeviceHandle();
}

// ---- Host copies and saved contexts ----

Result<void> ExecutionProvider::copy_from_host_at(const void* src, uint64_t n, const DeviceBuffer& dst,
                                                  uint64_t offset) const {
  // This test must come before offset + n is formed: with an offset near the maximum the sum would
  // wrap to a small number and pass the size test below.
  if (n > std::numeric_limits<uint64_t>::max() - offset) return fail(cat(name(), ": host upload range overflows"));
  // The end is exclusive: for a 100-byte destination, offset 90 with n 10 passes and n 11 fails.
  // An offset of 101 fails even when n is 0.
  if (offset + n > dst.size()) {
    return fail(cat(name(), ": host upload range ", offset, "..", offset + n, " exceeds destination ", dst.size(),
                    " bytes"));
  }
  // An empty upload returns before the device test, so it succeeds on any device once its range is
  // valid, and src is not read.
  if (n == 0) return {};
  if (!dst.device().device_type.is_host_accessible()) {
    return fail(cat(name(), ": ranged host upload is not implemented for device ", dst.device()));
  }
  // memmove allows the source to overlap the destination, as it can when both lie in host memory.
  std::memmove(static_cast<uint8_t*>(dst.data()) + offset, src, n);
  return {};
}

Result<void> ExecutionProvider::copy_to_host(const DeviceBuffer& src, void* dst, uint64_t n) const {
  // The device is tested before the length, so even an empty download fails for memory the host
  // cannot reach, unlike an empty upload. Copying starts at the beginning of the source, since
  // there is no offset.
  if (!src.device().device_type.is_host_accessible()) {
    return fail(cat(name(), ": host download is not implemented for device ", src.device()));
  }
  if (n > src.size()) {
    return fail(cat(name(), ": host download of ", n, " bytes exceeds source ", src.size(), " bytes"));
  }
  if (n != 0) std::memmove(dst, src.data(), n);
  return {};
}

Result<void> ExecutionProvider::copy_device_to_device(const DeviceBuffer&, const DeviceBuffer&, uint64_t) const {
  return not_supported(*this, "device-to-device copy is not implemented");
}

tarnel_optimizer::PassList ExecutionProvider::custom_passes() const { return {}; }
std::vector<NodeIndex> ExecutionProvider::claim_nodes(const tarnel_ir::GraphView&) const { return {}; }
std::vector<std::string> ExecutionProvider::context_source_keys() const { return {}; }

// Uses the ContextUnsupported error rather than a plain failure, so a caller can recognise a
// provider without saved contexts and go on without one. The name is copied into the error, which
// may outlive the provider.
Result<std::vector<uint8_t>> ExecutionProvider::save_context(const tarnel_ir::GraphView&) const {
  return std::unexpected(EpError(EpError::ContextUnsupported{std::string(name())}));
}
Result<void> ExecutionProvider::load_context(std::span<const uint8_t>) const {
  return std::unexpected(EpError(EpError::ContextUnsupported{std::string(name())}));
}

// ---- Utility routines ----

EpError unsupported_graph_slot(std::string_view provider_name, DeviceGraphSlot slot) {
  return EpError::execution(cat(provider_name, ": device graph slot ", slot,
                                " is not supported (this EP owns only the Primary slot)"));
}

bool is_control_flow_or_sequence(const tarnel_ir::Node& node) {
  // An empty domain and ai.onnx both mean the standard ONNX operators. An operator named If in any
  // other domain is a custom one and is not matched.
  if (!node.domain.empty() && node.domain != "ai.onnx") return false;
  static constexpr std::string_view kOps[] = {
      "If",           "Loop",           "Scan",           "SequenceAt",      "SequenceEmpty",      "SequenceErase",
      "SequenceInsert", "SequenceLength", "SplitToSequence", "SequenceConstruct", "ConcatFromSequence",
  };
  // Names must match exactly, including case. plan_capture_region relies on this list to keep such
  // nodes out of capture, so an operator added here changes its answer to 0.
  for (std::string_view op : kOps) {
    if (node.op_type == op) return true;
  }
  return false;
}

}  // namespace tarnel_ep_api
