// Nodes whose output shapes only the kernel knows (Unique,
// NonMaxSuppression): the kernel computes into memory of its own, the binding
// checks what came back, asks the host for outputs of those shapes and copies
// the bytes.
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

std::vector<bool> requested_mask(const CompiledKernelEntry& entry) {
  std::vector<bool> mask(entry.output_count);
  for (uint64_t i = 0; i < entry.output_count; ++i) mask[i] = !entry.is_absent_output(i);
  return mask;
}

// "Int64[3]".
std::string typed_shape(DataType dt, std::span<const uint64_t> dims) { return cat(dt, list_text(dims)); }

}  // namespace

Expected<Records> run_kernel_sized(const ExportedComputeInfo& info, const tarnel_ep_api::Kernel& kernel,
                                   std::span<const TensorView> inputs, const std::vector<bool>& requested,
                                   const std::vector<DataType>& output_dtypes, std::string_view context_text) {
  const KernelSizedOutputPolicy policy = kernel.kernel_sized_output_policy();
  if (policy != KernelSizedOutputPolicy::HostOwned)
    return failure(cat(context_text, ": host-owned kernel-sized dispatch received policy ", policy));
  if (!info.host_resident)
    return failure(cat(context_text,
                       ": kernel-sized outputs are host-only, but this EP uses device-resident tensors; place this "
                       "node on a host EP (implicit D2H payload copies are not allowed)"));
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].data && !inputs[i].device.device_type.is_host_accessible())
      return failure(cat(context_text, ": kernel-sized outputs are host-only, but input slot ", i, " is on ",
                         tarnel_ir::to_string(inputs[i].device), "; place this node on a host EP"));
  }
  if (!kernel.has_kernel_sized_outputs())
    return failure(cat(context_text, ": shape strategy requires kernel-sized outputs, but the kernel did not opt in"));
  if (requested.size() != output_dtypes.size())
    return failure(cat(context_text, ": output metadata mismatch: ", requested.size(), " requested slots but ",
                       output_dtypes.size(), " declared dtypes"));
  auto records = kernel.execute_kernel_sized(inputs, requested);
  if (!records) return failure(cat(context_text, ": kernel-sized execution failed: ", records.error().message()));
  TARNEL_TRY(validate_kernel_sized_outputs(*records, requested, output_dtypes, context_text));
  return std::move(*records);
}

Expected<void> validate_kernel_sized_outputs(const Records& outputs, const std::vector<bool>& requested,
                                             const std::vector<DataType>& output_dtypes,
                                             std::string_view context_text) {
  if (outputs.size() != requested.size())
    return failure(cat(context_text, ": kernel-sized output count mismatch: kernel returned ", outputs.size(),
                       ", node has ", requested.size(), " slots"));
  const size_t n = std::min(outputs.size(), output_dtypes.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& rec = outputs[i];
    if (!requested[i]) {
      if (rec) return failure(cat(context_text, ": absent output slot ", i, " unexpectedly returned bytes"));
      continue;
    }
    if (!rec) return failure(cat(context_text, ": present output slot ", i, " returned no bytes"));
    const DataType declared = output_dtypes[i];
    if (declared == DataType::Undefined)
      return failure(cat(context_text, ": present output slot ", i, " has no declared dtype"));
    if (rec->dtype != declared)
      return failure(cat(context_text, ": kernel-sized output slot ", i, " returned dtype ", rec->dtype,
                         ", but the graph declares ", declared));
    const uint64_t width = tarnel_ir::element_width(rec->dtype);
    if (width == 0)
      return failure(cat(context_text, ": kernel-sized output slot ", i, " has unsupported zero-sized dtype ",
                         rec->dtype));
    uint64_t count = 1;
    for (uint64_t e : rec->dims) {
      if (e > static_cast<uint64_t>(INT64_MAX))
        return failure(cat(context_text, ": kernel-sized output slot ", i, " extent ", e,
                           " exceeds ORT's i64 shape range"));
      if (__builtin_mul_overflow(count, e, &count))
        return failure(cat(context_text, ": kernel-sized output slot ", i, " shape ", list_text(rec->dims),
                           " overflows usize"));
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, width, &bytes))
      return failure(cat(context_text, ": kernel-sized output slot ", i, " byte length overflows usize for shape ",
                         list_text(rec->dims), " and dtype ", rec->dtype));
    if (rec->bytes.size() != bytes)
      return failure(cat(context_text, ": kernel-sized output slot ", i, " returned ", rec->bytes.size(),
                         " bytes, expected ", bytes, " for shape ", list_text(rec->dims), " and dtype ", rec->dtype));
  }
  return {};
}

Expected<void> materialize_kernel_sized(const OwnedOutput& out, const KernelSizedOutput& record, uint64_t slot) {
  if (out.dtype != record.dtype || !std::ranges::equal(out.dims.span(), record.dims))
    return failure(cat("kernel-sized output slot ", slot, " allocation mismatch: ORT returned ",
                       typed_shape(out.dtype, out.dims.span()), ", requested ", typed_shape(record.dtype, record.dims)));
  if (record.bytes.empty()) return {};
  if (!out.data)
    return failure(cat("kernel-sized output slot ", slot, " allocation returned a null data pointer for ",
                       record.bytes.size(), " bytes"));
  std::memcpy(out.data, record.bytes.data(), record.bytes.size());
  return {};
}

Expected<void> run_single_kernel_sized(CallContext& call, const CompiledKernelEntry& entry) {
  const std::vector<bool> requested = requested_mask(entry);
  Records records = TARNEL_TRY(run_kernel_sized(call.info, *entry.kernel, call.scratch.in_views, requested,
                                                entry.output_dtypes, "Compute: node 0"));
  uint64_t host_index = 0;
  for (size_t slot = 0; slot < records.size(); ++slot) {
    if (!records[slot]) continue;
    const KernelSizedOutput& rec = *records[slot];
    auto out = kernel_ctx::allocate_output(call.api, call.context, host_index, rec.dims, rec.dtype, false);
    if (!out) return failure(cat("Compute: kernel-sized output slot ", slot, " allocation failed: ", out.error()));
    if (auto r = materialize_kernel_sized(*out, rec, slot); !r) return failure(cat("Compute: ", r.error()));
    call.scratch.outputs.push_back(std::move(*out));
    ++host_index;
  }
  telemetry::add(telemetry::EXECUTED_NODE_COUNT);
  return {};
}

Expected<void> run_routed_kernel_sized(CallContext& call, size_t node, const CompiledKernelEntry& entry,
                                       std::span<const TensorView> views, std::vector<PendingIntermediate>& pending) {
  const std::vector<bool> requested = requested_mask(entry);
  Records records = TARNEL_TRY(
      run_kernel_sized(call.info, *entry.kernel, views, requested, entry.output_dtypes, numbered("Compute: node ", node)));
  const auto& sinks = call.info.routing->node_outputs[node];
  for (size_t slot = 0; slot < records.size(); ++slot) {
    if (slot >= sinks.size()) return failure(cat("Compute: kernel-sized output slot ", slot, " has no sink"));
    const NodeOutputSink& sink = sinks[slot];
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
        auto out = kernel_ctx::allocate_output(call.api, call.context, sink.index, rec.dims, rec.dtype, false);
        if (!out) return failure(cat("Compute: kernel-sized output slot ", slot, " allocation failed: ", out.error()));
        if (auto r = materialize_kernel_sized(*out, rec, slot); !r) return failure(cat("Compute: ", r.error()));
        break;
      }
      case NodeOutputSink::Kind::Intermediate: {
        IntermediateBuf buf;
        buf.dims = DimVec::from_slice(rec.dims);
        buf.strides = contiguous_strides(rec.dims);
        buf.bytes = std::move(rec.bytes);
        buf.dtype = rec.dtype;
        pending.push_back(PendingIntermediate{sink.index, std::move(buf)});
        break;
      }
    }
  }
  telemetry::add(telemetry::EXECUTED_NODE_COUNT);
  return {};
}

}  // namespace tarnel_ep_plugin::compute
