// The compiled form of one claimed group and the host's Compute callback.
//
// Compile builds an ExportedComputeInfo per fused node: one entry per node
// (kernel, output-shape strategy, input map, declared output types) and, for
// two or more nodes, the routing between them. Every Compute call reads the
// inputs, evaluates each node's output shapes on them, obtains the outputs
// from the host, gives the kernel its workspace, lends it the host's thread
// pool and runs the nodes in order. Intermediates of a routed group live in
// host buffers recycled through a small per-thread pool (or, for a device
// provider's group, in the host's scratch memory of the device).
//
// Calls of one compute info may run concurrently on several threads; each
// works on its own thread's scratch record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_plugin/call_replay.h"
#include "ep_plugin/compute_staging.h"
#include "ep_plugin/kernel_ctx.h"
#include "ep_plugin/output_shape.h"
#include "ep_plugin/output_shape_memo.h"
#include "ep_plugin/routing.h"
#include "ep_plugin/shape_plan.h"
#include "ep_plugin/view_memo.h"
#include "ep_plugin/workspace.h"
#include "host_api/ort_api.h"

namespace tarnel_ep_plugin::compute {

using tarnel_ir::DataType;

// One compiled node.
struct CompiledKernelEntry {
  std::vector<DataType> output_dtypes;                 // declared type per node output
  std::vector<std::optional<uint64_t>> input_map;      // per node input: its kernel-context input (single node)
  ShapeInference strategy;
  std::unique_ptr<tarnel_ep_api::Kernel> kernel;
  std::vector<uint64_t> absent_output_slots;           // ascending; outputs the fused node does not bind
  uint64_t input_count = 0;
  uint64_t output_count = 0;
  std::string op_type = {};  // names the node in the opt-in kernel profile
  // Not run: a Relu or a MaxPool the kernel before it applies
  // (relu_pairing.h, pool_pairing.h), a sibling whose outputs an earlier
  // product writes (sibling_products.h), or a node
  // folded into an earlier one computing the same value (same_values.h).
  bool applied_by_producer = false;
  // Later nodes whose outputs this node's kernel writes (sibling_products.h):
  // their inputs but the first follow this node's own in its routing, their
  // outputs (and declared types) follow its own.
  std::vector<uint64_t> siblings = {};
  // The kernel's answers to asks_workspace() and may_produce_views(), asked
  // once when the group's routing is set (its kernels are final by then)
  // rather than through two virtual calls per node per call.
  bool asks_workspace = false;
  bool may_produce_views = false;

  bool is_absent_output(uint64_t slot) const;
};

// The host's compute-info table followed by our state. The host hands back
// the table pointer; static_cast recovers the whole record.
struct ExportedComputeInfo : ort::OrtNodeComputeInfo {
  std::vector<CompiledKernelEntry> entries;
  std::optional<SubgraphRouting> routing;
  ReleaseSchedule release;  // of the routing; a pure function of it, made once
  std::vector<std::unique_ptr<WorkspacePlanCache>> workspace_plans;  // one per entry
  std::vector<std::unique_ptr<ShapeMemo>> shape_memos;              // one per entry
  std::vector<std::unique_ptr<ViewMemo>> view_memos;                // one per entry
  // Held by the one call that may use the memos above. A lock per memo cost
  // each node a locked exchange, which waits for the node's stores to drain;
  // one per call does not, and a call that finds the memos taken (another
  // Run of the same session at the same time) evaluates as if it had none.
  std::atomic<bool> memos_taken{false};
  ShapePlan shape_plan;  // of the routing, held with the memos
  CallReplay replay;     // laid out from the call that recorded shape_plan, held with the memos
  bool kernel_sized_node = false;  // some entry sizes its outputs itself: no shape plan
  std::optional<DeviceStaging> device_staging;  // a device provider's, when it offers a copier
  bool host_resident = false;
  bool keep_threads = true;  // the session's intra-op threads may spin (host_pool::Guard::run)
  kernel_ctx::ConstantInputs constant_inputs;  // the group's constant initializers, by kernel-context input
  // Shared with the host-pool backend and with every group of the session
  // (ep_compile): a pool of one thread costs each probe its whole wait, and a
  // word per group paid that for each group's first calls (text detector, one
  // intra-op thread: some 40 groups, 8 probes of 400 us each).
  std::shared_ptr<std::atomic<int32_t>> probe_word = std::make_shared<std::atomic<int32_t>>(0);

  explicit ExportedComputeInfo(std::vector<CompiledKernelEntry> entries);
  ExportedComputeInfo(const ExportedComputeInfo&) = delete;
  ExportedComputeInfo& operator=(const ExportedComputeInfo&) = delete;

  void set_routing(SubgraphRouting r) {
    release = release_schedule(r, entries.size());
    routing = std::move(r);
    kernel_sized_node = false;
    for (CompiledKernelEntry& e : entries) {
      e.asks_workspace = e.kernel && e.kernel->asks_workspace();
      e.may_produce_views = e.kernel && e.kernel->may_produce_views();
      kernel_sized_node = kernel_sized_node || e.strategy.is<ShapeInference::KernelSized>();
    }
  }
  // Gives the node a staging over `copier` with a device memory info made
  // for (name, memory device type, vendor id); answers its state.
  Placement set_device_staging(std::shared_ptr<tarnel_ep_api::HostToDeviceCopier> copier,
                               std::string_view memory_name, int memory_device_type, uint32_t vendor_id) {
    if (!device_staging) device_staging.emplace();
    return compute::set_device_staging(*device_staging, std::move(copier), memory_name, memory_device_type,
                                       vendor_id);
  }
  const DeviceStaging* staging() const { return device_staging ? &*device_staging : nullptr; }
  ort::OrtNodeComputeInfo* table() { return this; }
  static ExportedComputeInfo* from_table(ort::OrtNodeComputeInfo* t) { return static_cast<ExportedComputeInfo*>(t); }
};

// The three callbacks of the table.
ort::OrtStatus* compute_create_state(ort::OrtNodeComputeInfo* info, ort::OrtNodeComputeContext* context,
                                     void** state);
ort::OrtStatus* compute_execute(ort::OrtNodeComputeInfo* info, void* state, ort::OrtKernelContext* context);
void compute_release_state(ort::OrtNodeComputeInfo* info, void* state);

// The node inputs whose values the strategy reads on the host.
std::vector<uint64_t> host_operand_indices(const ShapeInference& strategy);

}  // namespace tarnel_ep_plugin::compute
