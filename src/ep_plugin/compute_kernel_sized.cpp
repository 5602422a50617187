// Nodes whose output shapes only the kernel knows (Unique,
// NonMaxSuppression): the kernel computes into memory of its own, the binding
// checks what came back, asks the host for outputs of those shapes and copies
// the bytes.
#include <algorithm>
#include <cstring>

#include "ep_plugin/compute_internal.h"
#include "ep_plugin/output_shape_rules.h"
#include "ep_plugin/telemetry.h"
#include "ep_plugin/text.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_plugin::compute {

using tarnel_ep_api::KernelSizedOutput;
using tarnel_ep_api::KernelSizedOutputPolicy;
using tarnel_ir::cat;
using tarnel_ir::list_text;

namespace {

using Records = std::vector<std::optional<KernelSizedOutput>>;

// Turns the entry's absent slots into one flag per output slot, true where the fused node binds
// the output. With output_count 4 and absent slots {1, 3} the mask is true, false, true, false.
// Kernels get it with the inputs, and the checks hold the returned records against it slot by
// slot.
std::vector<bool> requested_mask(const CompiledKernelEntry& entry) {
  std::vector<bool> mask(entry.output_count);
  for (uint64_t i = 0; i < entry.output_count; ++i) mask[i] = !entry.is_absent_output(i);
  return mask;
}

// "Int64[3]".
std::string typed_shape(DataType dt, std::span<const uint64_t> dims) { return cat(dt, list_text(dims)); }

}  // namespace

namespace {

// The checks of validate_kernel_sized_outputs, worded without the node they
// are about.
Expected<void> check_kernel_sized_records(const Records& outputs, const std::vector<bool>& requested,
                                          const std::vector<DataType>& output_dtypes) {
  // Must come first: the loop indexes requested and outputs with the same i, so lists of different
  // lengths would read past the shorter one.
  if (outputs.size() != requested.size())
    return failure(cat("kernel-sized output count mismatch: kernel returned ", outputs.size(), ", node has ",
                       requested.size(), " slots"));
  // Bounds the loop by the declared types as well. On the path through run_host_kernel_sized the
  // lengths were already required to be equal, so there each slot is visited.
  const size_t n = std::min(outputs.size(), output_dtypes.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& rec = outputs[i];
    // A record for an unbound slot is an error rather than ignored: the single-node path gives
    // each record it finds the next host output, so a stray one would shift the outputs after it.
    if (!requested[i]) {
      if (rec) return failure(cat("absent output slot ", i, " unexpectedly returned bytes"));
      continue;
    }
    if (!rec) return failure(cat("present output slot ", i, " returned no bytes"));
    const DataType declared = output_dtypes[i];
    if (declared == DataType::Undefined) return failure(cat("present output slot ", i, " has no declared dtype"));
    // The host output is later allocated with the record's own type, so this is where a kernel's
    // type is held to the one the graph declares.
    if (rec->dtype != declared)
      return failure(cat("kernel-sized output slot ", i, " returned dtype ", rec->dtype, ", but the graph declares ",
                         declared));
    // A width of 0 would make the expected byte length 0 for any shape, so an empty record could
    // pass as a full one; such types are refused before the product.
    const uint64_t width = tarnel_ir::element_width(rec->dtype);
    if (width == 0)
      return failure(cat("kernel-sized output slot ", i, " has unsupported zero-sized dtype ", rec->dtype));
    // Starting at 1 gives a scalar, which has no dims, one element, while a zero extent gives 0
    // elements and 0 expected bytes. The product runs left to right, so {0, 2^62, 4} passes with
    // count 0, but {2^62, 4, 0} fails at the second step, where 2^64 no longer fits.
    uint64_t count = 1;
    for (uint64_t e : rec->dims) {
      // Checked per extent because the product can hide it: {0, 2^63} multiplies to 0 without
      // overflow, yet 2^63 has no signed 64-bit form.
      if (e > static_cast<uint64_t>(INT64_MAX))
        return failure(cat("kernel-sized output slot ", i, " extent ", e, " exceeds ORT's i64 shape range"));
      if (__builtin_mul_overflow(count, e, &count))
        return failure(cat("kernel-sized output slot ", i, " shape ", list_text(rec->dims), " overflows usize"));
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, width, &bytes))
      return failure(cat("kernel-sized output slot ", i, " byte length overflows usize for shape ",
                         list_text(rec->dims), " and dtype ", rec->dtype));
    // The length must match exactly, because materialize_kernel_sized copies as many bytes as the
    // record holds into a buffer sized by its shape. Int64[3] needs 3 * 8 = 24 bytes: more would
    // run past the host's buffer, fewer would leave its end unwritten.
    if (rec->bytes.size() != bytes)
      return failure(cat("kernel-sized output slot ", i, " returned ", rec->bytes.size(), " bytes, expected ", bytes,
                         " for shape ", list_text(rec->dims), " and dtype ", rec->dtype));
  }
  return {};
}

Expected<Records> run_host_kernel_sized(const ExportedComputeInfo& info, const tarnel_ep_api::Kernel& kernel,
                                        std::span<const TensorView> inputs, const std::vector<bool>& requested,
                                        const std::vector<DataType>& output_dtypes) {
  // All conditions on the policy, the placement and the kernel are tested before it executes, so a
  // refused node does no work. Device-workspace kernels branch off in the callers and are turned
  // away here.
  const KernelSizedOutputPolicy policy = kernel.kernel_sized_output_policy();
  if (policy != KernelSizedOutputPolicy::HostOwned)
    return failure(cat("host-owned kernel-sized dispatch received policy ", policy));
  // The kernel returns its results as host bytes, so the group must be host resident and have no
  // staging set up; otherwise the results would have to cross between device and host.
  if (!info.host_resident || info.device_staging)
    return failure(
        "kernel-sized outputs are host-only, but this EP uses device-resident tensors; place this node on a host EP "
        "(implicit D2H payload copies are not allowed)");
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Inputs with a null data pointer are skipped, since null stands for an absent input and its
    // device says nothing about real memory.
    if (inputs[i].data && !inputs[i].device.device_type.is_host_accessible())
      return failure(cat("kernel-sized outputs are host-only, but input slot ", i, " is on ",
                         tarnel_ir::to_string(inputs[i].device), "; place this node on a host EP"));
  }
  if (!kernel.has_kernel_sized_outputs())
    return failure("shape strategy requires kernel-sized outputs, but the kernel did not opt in");
  // Equal lengths here are what lets check_kernel_sized_records, which stops at the shorter list,
  // cover every slot.
  if (requested.size() != output_dtypes.size())
    return failure(cat("output metadata mismatch: ", requested.size(), " requested slots but ", output_dtypes.size(),
                       " declared dtypes"));
  auto records = kernel.execute_kernel_sized(inputs, requested);
  if (!records) return failure("kernel-sized execution failed", records.error());
  // Validation precedes handing the records out, so callers can allocate from a record's shape and
  // type without checking them again.
  TARNEL_TRY(check_kernel_sized_records(*records, requested, output_dtypes));
  // Moves the records out of the kernel's result, as they hold whole output payloads that would be
  // costly to copy.
  return std::move(*records);
}

}  // namespace

Expected<Records> run_kernel_sized(const ExportedComputeInfo& info, const tarnel_ep_api::Kernel& kernel,
                                   std::span<const TensorView> inputs, const std::vector<bool>& requested,
                                   const std::vector<DataType>& output_dtypes, std::string_view context_text) {
  // The inner function words its failures without naming the node; the caller's label is attached
  // here, in one place for all of them.
  return within(context_text, run_host_kernel_sized(info, kernel, inputs, requested, output_dtypes));
}

Expected<void> validate_kernel_sized_outputs(const Records& outputs, const std::vector<bool>& requested,
                                             const std::vector<DataType>& output_dtypes,
                                             std::string_view context_text) {
  return within(context_text, check_kernel_sized_records(outputs, requested, output_dtypes));
}

Expected<void> materialize_kernel_sized(const OwnedOutput& out, const KernelSizedOutput& record, uint64_t slot) {
  // The number of bytes copied comes from the record, so it suits the host's buffer only if that
  // buffer has the very shape and type requested. Int64[3] against Int64[2], for example, would
  // write 24 bytes into 16.
  if (out.dtype != record.dtype || !std::ranges::equal(out.dims.span(), record.dims))
    return failure(cat("kernel-sized output slot ", slot, " allocation mismatch: ORT returned ",
                       typed_shape(out.dtype, out.dims.span()), ", requested ", typed_shape(record.dtype, record.dims)));
  // Has to precede the null test: an output without elements may have no data pointer, and that is
  // not a failure. It also keeps memcpy from being called with a null pointer.
  if (record.bytes.empty()) return {};
  if (!out.data)
    return failure(cat("kernel-sized output slot ", slot, " allocation returned a null data pointer for ",
                       record.bytes.size(), " bytes"));
  std::memcpy(out.data, record.bytes.data(), record.bytes.size());
  return {};
}

namespace {

// A device-workspace kernel reports its output shapes first; the outputs are
// allocated in device memory and the kernel then writes them in place.
Expected<void> run_single_device_sized(CallContext& call, const CompiledKernelEntry& entry,
                                       const std::vector<bool>& requested) {
  RunScratch& s = call.scratch;
  const DeviceStaging* staging = call.info.staging();
  // Staging works on s.in_views, the same views that the workspace preparation, the metadata run
  // and the final write take below, so it has to happen before all three.
  if (staging) {
    const std::vector<uint64_t> host_operands = host_operand_indices(entry.strategy);
    TARNEL_TRY(stage_host_boundary_inputs("Compute: node 0 kernel-sized metadata", call.api, call.context, *staging,
                                          s.in_views, entry.input_map, host_operands, {}));
  }
  // Guards the access to workspace_plans[0] below; the list has one cache per entry, and a single
  // node is entry 0.
  if (call.info.workspace_plans.empty())
    return failure("Compute: node 0: no workspace plan cache for kernel-sized device outputs");
  CallMemoryInfo call_memory;
  // A single node names its inputs through input_map and leaves the routing sources empty; the
  // routed variant does the reverse.
  const WorkspaceOperands operands{call.context, entry.input_map, {}, &call_memory, staging};
  // Prepared once, and the same workspace is handed to materialize_kernel_sized_device after the
  // outputs exist, so it must stay valid until that call returns.
  const auto workspace = TARNEL_TRY(prepare_workspace(call.api, operands, *entry.kernel, *call.info.workspace_plans[0],
                                                      s.in_views, "Compute: node 0 kernel-sized device workspace"));
  auto metadata = TARNEL_TRY(
      run_device_kernel_sized(*entry.kernel, s.in_views, requested, entry.output_dtypes, "Compute: node 0"));

  // Counts only the outputs that are present, because the host numbers bound outputs without gaps.
  // With three slots and slot 1 absent, slot 0 is host output 0 and slot 2 is host output 1.
  uint64_t host_index = 0;
  for (size_t slot = 0; slot < metadata.size(); ++slot) {
    if (!metadata[slot]) continue;
    s.outputs.push_back(TARNEL_TRY(within(
        cat("Compute: device kernel-sized output slot ", slot, " allocation failed"),
        kernel_ctx::allocate_output(call.api, call.context, host_index, metadata[slot]->dims, metadata[slot]->dtype,
                                    true))));
    ++host_index;
  }
  // A second pass, because s.outputs may move its elements while it grows, so views are taken only
  // once it is complete. Counting from 0 relies on s.outputs holding nothing but this node's
  // outputs. Absent slots get a placeholder, so a view's position is still its slot number.
  s.out_views.clear();
  size_t next = 0;
  for (size_t slot = 0; slot < metadata.size(); ++slot)
    s.out_views.push_back(metadata[slot] ? s.outputs[next++].view_mut() : TensorMut::absent_slot());
  if (auto r = entry.kernel->materialize_kernel_sized_device(s.in_views, s.out_views, workspace); !r)
    return failure("Compute: device kernel-sized materialization failed", r.error());
  // Reached only on success; each earlier return leaves the node uncounted.
  telemetry::add(telemetry::EXECUTED_NODE_COUNT);
  return {};
}

// Follows the single-node steps, but the routing's sinks decide where each output lives: graph
// outputs go to s.outputs, intermediates are appended to pending for the caller. Inputs are read
// from s.in_views, so the caller must have filled it for this node.
Expected<void> run_routed_device_sized(CallContext& call, size_t node, const CompiledKernelEntry& entry,
                                       const std::vector<bool>& requested, std::vector<PendingIntermediate>& pending,
                                       CallMemoryInfo& call_memory) {
  RunScratch& s = call.scratch;
  const auto& sources = call.info.routing->node_inputs[node];
  const auto& sinks = call.info.routing->node_outputs[node];
  const std::string label = numbered("Compute: node ", node);
  const DeviceStaging* staging = call.info.staging();
  if (staging) {
    // Gives each input its kernel-context index. Only graph inputs have one; a value from any
    // other source gets nullopt, which keeps the list aligned with the node's input slots.
    std::vector<std::optional<uint64_t>> slots;
    for (const NodeInputSource& src : sources)
      slots.push_back(src.kind == NodeInputSource::Kind::GraphInput ? std::optional<uint64_t>(src.index)
                                                                     : std::nullopt);
    const std::vector<uint64_t> host_operands = host_operand_indices(entry.strategy);
    TARNEL_TRY(stage_host_boundary_inputs(label + " kernel-sized metadata", call.api, call.context, *staging,
                                          s.in_views, slots, host_operands, {}));
  }
  if (node >= call.info.workspace_plans.size())
    return failure(cat(label, ": no workspace plan cache for kernel-sized device outputs"));
  const WorkspaceOperands operands{call.context, {}, sources, &call_memory, staging};
  const auto workspace = TARNEL_TRY(prepare_workspace(call.api, operands, *entry.kernel,
                                                      *call.info.workspace_plans[node], s.in_views,
                                                      label + " kernel-sized device workspace"));
  auto metadata = TARNEL_TRY(run_device_kernel_sized(*entry.kernel, s.in_views, requested, entry.output_dtypes, label));

  // Remembers for each slot which list holds its output and at which index. Indices stay right
  // when s.outputs or pending grows, where pointers would not.
  std::vector<Slot>& slots = s.slot_kinds;
  slots.clear();
  for (size_t slot = 0; slot < metadata.size(); ++slot) {
    if (slot >= sinks.size()) return failure(cat("Compute: device kernel-sized output slot ", slot, " has no sink"));
    const NodeOutputSink& sink = sinks[slot];
    // Record and sink must agree in both directions: no metadata is accepted only for an absent
    // sink, and metadata for an absent sink fails in the switch below.
    if (!metadata[slot]) {
      if (sink.kind != NodeOutputSink::Kind::Absent)
        return failure(cat("Compute: absent device kernel-sized slot ", slot, " has a non-absent sink"));
      slots.push_back(Slot{SlotKind::Absent, 0});
      continue;
    }
    const tarnel_ep_api::KernelSizedOutputMetadata& m = *metadata[slot];
    switch (sink.kind) {
      case NodeOutputSink::Kind::Absent:
        return failure(cat("Compute: present device kernel-sized slot ", slot, " has an absent sink"));
      case NodeOutputSink::Kind::GraphOutput: {
        // The sink carries the host's output index, so no running count is needed as on the
        // single-node path.
        s.outputs.push_back(
            TARNEL_TRY(within(cat("Compute: device kernel-sized output slot ", slot, " allocation failed"),
                              kernel_ctx::allocate_output(call.api, call.context, sink.index, m.dims, m.dtype, true))));
        slots.push_back(Slot{SlotKind::Host, s.outputs.size() - 1});
        break;
      }
      case NodeOutputSink::Kind::Intermediate: {
        // The scratch request below uses call_memory.info, so that must have been resolved for
        // this call and describe device memory.
        if (call.info.host_resident || call_memory.state != CallMemoryInfo::State::Some || !call_memory.device)
          return failure("Compute: device kernel-sized intermediate has no device scratch placement");
        uint64_t count = 1, bytes = 0;
        for (uint64_t e : m.dims)
          if (__builtin_mul_overflow(count, e, &count))
            return failure("Compute: device kernel-sized intermediate shape overflow");
        if (__builtin_mul_overflow(count, tarnel_ir::element_width(m.dtype), &bytes))
          return failure("Compute: device kernel-sized intermediate byte length overflow");
        // Asks for at least one byte, so that an intermediate without elements, such as shape {0,
        // 4}, still gets an address of its own; kernels read a null one as absent.
        void* scratch = TARNEL_TRY(within("Compute: device kernel-sized intermediate allocation failed",
                                          kernel_ctx::alloc_scratch(call.api.KernelContext_GetScratchBuffer,
                                                                    call.context, call_memory.info,
                                                                    std::max<uint64_t>(bytes, 1))));
        const tarnel_ir::DeviceId device = TARNEL_TRY(kernel_ctx::device_from_memory_info(
            call.api, call_memory.info, numbered("node ", node) + " dynamic intermediate"));
        IntermediateBuf buf;
        buf.dims = DimVec::from_slice(m.dims);
        buf.strides = contiguous_strides(m.dims);
        // The buffer only points at the scratch memory, which belongs to the host's kernel
        // context; its own bytes stay empty, and data() prefers scratch over them.
        buf.scratch = scratch;
        buf.device = device;
        buf.dtype = m.dtype;
        pending.push_back(PendingIntermediate{sink.index, std::move(buf)});
        slots.push_back(Slot{SlotKind::Intermediate, pending.size() - 1});
        break;
      }
    }
  }
  // Built only after the loop above has finished, since view_mut takes spans of the element's own
  // dims and strides, and a later push_back into pending could move that element.
  s.out_views.clear();
  for (const Slot& slot : slots) {
    switch (slot.kind) {
      case SlotKind::Host: s.out_views.push_back(s.outputs[slot.index].view_mut()); break;
      case SlotKind::Intermediate: s.out_views.push_back(pending[slot.index].buf.view_mut()); break;
      case SlotKind::Absent: s.out_views.push_back(TensorMut::absent_slot()); break;
    }
  }
  if (auto r = entry.kernel->materialize_kernel_sized_device(s.in_views, s.out_views, workspace); !r)
    return failure("Compute: device kernel-sized materialization failed", r.error());
  telemetry::add(telemetry::EXECUTED_NODE_COUNT);
  return {};
}

}  // namespace

Expected<void> run_single_kernel_sized(CallContext& call, const CompiledKernelEntry& entry) {
  const std::vector<bool> requested = requested_mask(entry);
  // Chosen before anything runs, because run_host_kernel_sized refuses every policy but HostOwned.
  if (entry.kernel->kernel_sized_output_policy() == KernelSizedOutputPolicy::DeviceWorkspace)
    return run_single_device_sized(call, entry, requested);
  // Held in an optional so that the reset below ends the timing with the kernel, leaving host
  // allocation and copying out of it. If the run fails, the early return destroys it.
  std::optional<kernel_profile::KernelScope> timed(std::in_place, entry.op_type, call.scratch.in_views);
  Records records = TARNEL_TRY(run_kernel_sized(call.info, *entry.kernel, call.scratch.in_views, requested,
                                                entry.output_dtypes, "Compute: node 0"));
  timed.reset();
  uint64_t host_index = 0;
  for (size_t slot = 0; slot < records.size(); ++slot) {
    if (!records[slot]) continue;
    const KernelSizedOutput& rec = *records[slot];
    OwnedOutput out = TARNEL_TRY(within(cat("Compute: kernel-sized output slot ", slot, " allocation failed"),
                                        kernel_ctx::allocate_output(call.api, call.context, host_index, rec.dims,
                                                                    rec.dtype, false)));
    // Outputs are allocated and filled one at a time, so a failure at a later slot returns with
    // earlier host outputs already written. The copy also has to come before out is moved away.
    TARNEL_TRY(within("Compute", materialize_kernel_sized(out, rec, slot)));
    call.scratch.outputs.push_back(std::move(out));
    ++host_index;
  }
  telemetry::add(telemetry::EXECUTED_NODE_COUNT);
  return {};
}

Expected<void> run_routed_kernel_sized(CallContext& call, size_t node, const CompiledKernelEntry& entry,
                                       std::span<const TensorView> views, std::vector<PendingIntermediate>& pending,
                                       CallMemoryInfo& call_memory) {
  const std::vector<bool> requested = requested_mask(entry);
  // The device variant is not given views; it takes the node's inputs from the scratch record
  // instead.
  if (entry.kernel->kernel_sized_output_policy() == KernelSizedOutputPolicy::DeviceWorkspace)
    return run_routed_device_sized(call, node, entry, requested, pending, call_memory);
  std::optional<kernel_profile::KernelScope> timed(std::in_place, entry.op_type, views);
  Records records = TARNEL_TRY(
      run_kernel_sized(call.info, *entry.kernel, views, requested, entry.output_dtypes, numbered("Compute: node ", node)));
  timed.reset();
  const auto& sinks = call.info.routing->node_outputs[node];
  for (size_t slot = 0; slot < records.size(); ++slot) {
    if (slot >= sinks.size()) return failure(cat("Compute: kernel-sized output slot ", slot, " has no sink"));
    const NodeOutputSink& sink = sinks[slot];
    // An empty record has nothing to allocate, but it is accepted only where the routing expects
    // no value; otherwise a later reader would find its buffer never produced.
    if (!records[slot]) {
      if (sink.kind != NodeOutputSink::Kind::Absent)
        return failure(cat("Compute: absent kernel-sized output slot ", slot, " has a non-absent sink"));
      continue;
    }
    KernelSizedOutput& rec = *records[slot];
    switch (sink.kind) {
      case NodeOutputSink::Kind::Absent:
        return failure(cat("Compute: present kernel-sized output slot ", slot, " has an absent sink"));
      case NodeOutputSink::Kind::GraphOutput: {
        // Kept only for the copy: the bytes are in the host's memory after it, and no later step
        // here needs a view of them, unlike the device path.
        const OwnedOutput out = TARNEL_TRY(
            within(cat("Compute: kernel-sized output slot ", slot, " allocation failed"),
                   kernel_ctx::allocate_output(call.api, call.context, sink.index, rec.dims, rec.dtype, false)));
        TARNEL_TRY(within("Compute", materialize_kernel_sized(out, rec, slot)));
        break;
      }
      case NodeOutputSink::Kind::Intermediate: {
        IntermediateBuf buf;
        buf.dims = DimVec::from_slice(rec.dims);
        buf.strides = contiguous_strides(rec.dims);
        // Copies into storage aligned to 64 bytes, as other intermediates have. An empty record
        // leaves bytes empty, and data() then answers with the shared non-null address. The device
        // keeps its default, the CPU.
        buf.bytes.assign(rec.bytes.begin(), rec.bytes.end());
        buf.dtype = rec.dtype;
        // Tagged with the routing's buffer number rather than the slot, since that is how the
        // value is identified once it leaves this node.
        pending.push_back(PendingIntermediate{sink.index, std::move(buf)});
        break;
      }
    }
  }
  telemetry::add(telemetry::EXECUTED_NODE_COUNT);
  return {};
}

}  // namespace tarnel_ep_plugin::compute
