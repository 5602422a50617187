/*
 * Moves host-resident inputs of a device node into device memory before its kernel runs, and
 * answers where a call's operands live. stage_host_boundary_inputs picks the views to upload,
 * finds one device memory for them all, then points each picked view at its uploaded copy, so the
 * kernel must be given the views after staging. DeviceStaging carries the copier and a memory info
 * made by set_device_staging, the fallback when nothing in the call is on a device yet.
 * device_mem_info and operand_mem_info choose the memory for scratch and workspaces, while
 * run_device_kernel_sized passes on a kernel's reported output metadata only if every slot checks
 * out.
 */
#include "ep_plugin/compute_staging.h"

#include <algorithm>

#include "ep_plugin/kernel_ctx.h"
#include "ep_plugin/status.h"
#include "ep_plugin/telemetry.h"
#include "ep_plugin/text.h"
#include "ep_plugin/transfer.h"
#include "ir/text.h"

namespace tarnel_ep_plugin::compute {

using tarnel_ep_api::DeviceBuffer;
using tarnel_ep_api::KernelSizedOutputMetadata;
using tarnel_ep_api::KernelSizedOutputPolicy;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::list_text;

namespace {

using status::failed;

// Takes the API table from status::host_api(), since the destructor and the move assignment are
// handed none. Null is accepted because a moved-from record holds null.
void release_memory_info(ort::OrtMemoryInfo* info) {
  if (!info) return;
  const ort::OrtApi* api = status::host_api();
  if (api && api->ReleaseMemoryInfo) api->ReleaseMemoryInfo(info);
}

// The memory info of kernel-context input `index`, or null.
const ort::OrtMemoryInfo* input_memory_info(const ort::OrtApi& api, const ort::OrtKernelContext* context,
                                            size_t index) {
  // The result is borrowed from the OrtValue and must not be released, unlike
  // DeviceStaging::memory_info, which its record owns. A missing API entry, a failed call and an
  // absent input all come back as null, so callers have one case to handle.
  if (!api.KernelContext_GetInput || !api.GetTensorMemoryInfo) return nullptr;
  const ort::OrtValue* value = nullptr;
  if (failed(api.KernelContext_GetInput(context, index, &value)) || !value) return nullptr;
  const ort::OrtMemoryInfo* info = nullptr;
  if (failed(api.GetTensorMemoryInfo(value, &info))) return nullptr;
  return info;
}

// The memory device type of a memory info; none when the host cannot say.
std::optional<int> memory_device_type(const ort::OrtApi& api, const ort::OrtMemoryInfo* info) {
  // "Cannot say" is kept apart from 0 (CPU) because callers differ on it: the staging pass treats
  // an unknown input as host memory and uploads it, while the search for a target takes only a
  // known nonzero type.
  if (!info || !api.MemoryInfoGetDeviceType) return std::nullopt;
  ort::OrtMemoryInfoDeviceType t = ort::OrtMemoryInfoDeviceType_CPU;
  api.MemoryInfoGetDeviceType(info, &t);
  return static_cast<int>(t);
}

// "Some(1)" or "None".
std::string optional_text(std::optional<int> v) { return v ? cat("Some(", *v, ")") : std::string("None"); }

transfer::TraceSwitch g_staging_trace;

}  // namespace

// ---- Staging record --------------------------------------------------------------------

DeviceStaging& DeviceStaging::operator=(DeviceStaging&& o) noexcept {
  // Without the self check, the info would be released and the dangling pointer then stored back.
  // The exchange leaves null in the source, so one record alone releases the info.
  if (this != &o) {
    release_memory_info(memory_info);
    copier = std::move(o.copier);
    memory_info = std::exchange(o.memory_info, nullptr);
    state = o.state;
  }
  return *this;
}

DeviceStaging::~DeviceStaging() { release_memory_info(memory_info); }

// Makes the new memory info before touching the record, then releases the old one and hands the
// new one to the record, which owns it from then on. The copier is installed even when no info
// could be made; the state is then Unavailable.
Placement set_device_staging(DeviceStaging& staging, std::shared_ptr<tarnel_ep_api::HostToDeviceCopier> copier,
                             std::string_view memory_name, int memory_device_type, uint32_t vendor_id) {
  ort::OrtMemoryInfo* made = nullptr;
  const ort::OrtApi* api = status::host_api();
  // A name with an embedded NUL would be cut short by c_str() and name another memory, so no info
  // is made for it.
  if (memory_name.find('\0') == std::string_view::npos && api && api->CreateMemoryInfo_V2) {
    const std::string name(memory_name);
    if (failed(api->CreateMemoryInfo_V2(name.c_str(), static_cast<ort::OrtMemoryInfoDeviceType>(memory_device_type),
                                        vendor_id, 0, ort::OrtDeviceMemoryType_DEFAULT, 0,
                                        static_cast<ort::OrtAllocatorType>(0), &made)))
      made = nullptr;
  }
  // For example, device type 1 with a made info gives Device, type 0 gives Host, and a failed
  // creation gives Unavailable whatever the type.
  const Placement state =
      !made ? Placement::Unavailable : (memory_device_type != 0 ? Placement::Device : Placement::Host);
  release_memory_info(staging.memory_info);
  staging.copier = std::move(copier);
  staging.memory_info = made;
  staging.state = state;
  return state;
}

// These numbers are passed to the host as OrtMemoryInfoDeviceType. Each kind but Cpu must map to a
// nonzero value, since nonzero is what the placement checks read as "on a device".
int staging_memory_device_type(tarnel_ir::DeviceType type) {
  if (type.kind == tarnel_ir::DeviceType::Cpu) return 0;
  if (type.kind == tarnel_ir::DeviceType::Qnn) return 3;
  return 1;
}

// Depends on the numeric codes of DataType: 7 and 24 pass, 8 and 21 to 23 do not. A code not
// listed is left unstaged by stage_host_boundary_inputs and refused as a kernel-sized output.
bool is_whole_byte_type(DataType dt) {
  const int code = static_cast<int>(dt);
  return (code >= 1 && code <= 7) || (code >= 9 && code <= 20) || code == 24;
}

// ---- Trace ---------------------------------------------------------------------------------

bool staging_trace_enabled() { return g_staging_trace.enabled(); }

void staging_log(std::string_view line) {
  if (staging_trace_enabled()) transfer::write_trace_line(line);
}

namespace testing {
void set_staging_trace(std::optional<bool> on) { g_staging_trace.set_for_tests(on); }
}  // namespace testing

// ---- Staging host-resident inputs -------------------------------------------------------

PluginResult<void> stage_host_boundary_inputs(
    std::string_view label, const ort::OrtApi& api, const ort::OrtKernelContext* context, const DeviceStaging& staging,
    std::span<TensorView> views, std::span<const std::optional<uint64_t>> slots, std::span<const uint64_t> host_operands,
    std::span<const ort::OrtMemoryInfo* const> output_memory) {
  const bool trace = staging_trace_enabled();
  if (trace) {
    staging_log(cat("[plugin/staging #982] ", label, ": enter operands=", views.size(),
                    " host_operands=", list_text(host_operands)));
  }
  auto decision = [&](size_t j, const std::string& what) {
    if (trace) staging_log(cat("[plugin/staging #982] ", label, ": op[", j, "] ", what));
  };

  // The first pass only collects positions; no view changes until a target is known. A failure
  // during the later uploads can leave earlier views already rewritten, so the caller must give up
  // the node on an error.
  std::vector<size_t> staged;
  for (size_t j = 0; j < views.size(); ++j) {
    // `slots` may be shorter than `views`; the views past its end count as not bound to a graph
    // input. The routed path gives intermediates no slot, so they are passed over here.
    const std::optional<uint64_t> k = j < slots.size() ? slots[j] : std::nullopt;
    if (!k) {
      decision(j, "skip (not ORT-bound)");
      continue;
    }
    // `host_operands` holds positions in `views` (j), not graph input indices (k). These operands
    // stay where they are, even on a device node.
    if (std::ranges::find(host_operands, j) != host_operands.end()) {
      decision(j, cat("ort_idx=", *k, " skip (host control operand)"));
      continue;
    }
    const TensorView& v = views[j];
    if (!v.data) {
      decision(j, cat("ort_idx=", *k, " skip (absent/null)"));
      continue;
    }
    // The trace says "empty" for both cases: no elements, or a type whose size is not a whole
    // number of bytes per element.
    if (v.numel() == 0 || !is_whole_byte_type(v.dtype)) {
      decision(j, cat("ort_idx=", *k, " skip (empty)"));
      continue;
    }
    const ort::OrtMemoryInfo* info = input_memory_info(api, context, *k);
    if (!info) {
      decision(j, cat("ort_idx=", *k, " skip (no mem info)"));
      continue;
    }
    const std::optional<int> type = memory_device_type(api, info);
    // Only a known nonzero type counts as already on the device. An info whose type the host
    // cannot tell goes on to be staged.
    if (type && *type != 0) {
      decision(j, cat("ort_idx=", *k, " skip (already device, dev_type=", optional_text(type), ")"));
      continue;
    }
    decision(j, cat("ort_idx=", *k, " HOST (dev_type=", optional_text(type), ") \xE2\x86\x92 will stage"));
    staged.push_back(j);
  }
  // Returns before a target is looked for, so a node with nothing to upload does not fail for want
  // of device memory.
  if (staged.empty()) return {};

  // The device memory to stage into: where the node's other operands or its
  // outputs already live, else the memory info made at Compile.
  const ort::OrtMemoryInfo* target = nullptr;
  // The first operand on a device wins, then the first such output, so the copies land in memory
  // the node already uses. An input without memory info yields no type and is passed over.
  for (size_t j = 0; j < views.size() && !target; ++j) {
    if (j >= slots.size() || !slots[j]) continue;
    const ort::OrtMemoryInfo* info = input_memory_info(api, context, *slots[j]);
    if (const auto t = memory_device_type(api, info); t && *t != 0) target = info;
  }
  for (const ort::OrtMemoryInfo* info : output_memory) {
    if (target) break;
    if (const auto t = memory_device_type(api, info); t && *t != 0) target = info;
  }
  if (!target && staging.memory_info) {
    target = staging.memory_info;
    if (trace)
      staging_log(cat("[plugin/staging #982] ", label,
                      ": no device OrtValue found; falling back to reconstructed EP memory info recon=",
                      address_text(target)));
  }
  if (!target)
    return failure(cat(label,
                       ": a host-resident boundary input must be uploaded to the device, but no device memory info is "
                       "available (no device-resident operand and no reconstructed EP memory info). Refusing to "
                       "launch a device kernel on a host pointer."));

  const int target_type = memory_device_type(api, target).value_or(0);
  tarnel_ir::DeviceId target_device{tarnel_ir::DeviceType(tarnel_ir::DeviceType::Custom, static_cast<uint32_t>(target_type)), 0};
  if (auto d = kernel_ctx::device_from_memory_info(api, target, label)) target_device = *d;

  for (size_t j : staged) {
    TensorView& v = views[j];
    // The copy is one contiguous run from the view's first element, with strides not consulted, so
    // the view must be dense. A 2x3 view of 4-byte elements at byte offset 8 copies 24 bytes,
    // source bytes 8 to 31.
    const uint64_t bytes = v.numel() * tarnel_ir::element_width(v.dtype);
    auto scratch = within(cat(label, ": staging scratch alloc failed"),
                          kernel_ctx::alloc_scratch(api.KernelContext_GetScratchBuffer, context, target, bytes));
    if (!scratch) return std::unexpected(std::move(scratch).error());
    if (trace)
      staging_log(cat("[plugin/staging #982] ", label, ": staging op[", j, "] byte_len=", bytes, " mem_dev=",
                      target_type, " dst=", address_text(*scratch),
                      " \xE2\x80\x94 issuing host\xE2\x86\x92" "device upload"));
    const DeviceBuffer dst = DeviceBuffer::from_borrowed_parts(*scratch, target_device, bytes, 1);
    const void* src = static_cast<const uint8_t*>(v.data) + v.byte_offset;
    if (auto r = staging.copier->upload(src, bytes, dst, 0); !r)
      return failure(cat(label, ": host\xE2\x86\x92" "device upload failed"), r.error());
    if (trace)
      staging_log(cat("[plugin/staging #982] ", label, ": op[", j, "] host\xE2\x86\x92" "device upload complete"));
    // Done only after the upload succeeded. The copy starts at the view's first element, so the
    // old offset must go; keeping it would apply it twice.
    v.data = *scratch;
    v.byte_offset = 0;
  }
  return {};
}

// ---- Placement ----------------------------------------------------------------------------

std::pair<const ort::OrtMemoryInfo*, Placement> device_mem_info(const ort::OrtApi& api,
                                                                const ort::OrtKernelContext* context,
                                                                const DeviceStaging* staging) {
  const ort::OrtMemoryInfo* first = nullptr;
  size_t count = 0;
  if (api.KernelContext_GetInputCount && !failed(api.KernelContext_GetInputCount(context, &count))) {
    // One input known to be on a device settles the answer at once; `first` remembers the first
    // input with any info for the host case below.
    for (size_t i = 0; i < count; ++i) {
      const ort::OrtMemoryInfo* info = input_memory_info(api, context, i);
      if (!info) continue;
      if (!first) first = info;
      if (const auto t = memory_device_type(api, info); t && *t != 0) return {info, Placement::Device};
    }
  }
  // Asked before `first`, so a device group whose inputs are all in host memory still gets the
  // memory chosen at Compile.
  if (staging && staging->memory_info) return {staging->memory_info, staging->state};
  if (first) return {first, Placement::Host};
  // Reached when the input count could not be read or no input gave an info. Input 0 is asked
  // directly, and here an unknown device type means Unavailable rather than Host.
  const ort::OrtMemoryInfo* info = input_memory_info(api, context, 0);
  const auto t = memory_device_type(api, info);
  if (!info || !t) return {nullptr, Placement::Unavailable};
  return {info, *t != 0 ? Placement::Device : Placement::Host};
}

OperandMemory operand_mem_info(const ort::OrtApi& api, const WorkspaceOperands& operands) {
  telemetry::add(telemetry::WORKSPACE_PLACEMENT_QUERIES);
  std::vector<uint64_t> bound;
  for (const auto& k : operands.input_map)
    if (k) bound.push_back(*k);
  for (const NodeInputSource& s : operands.routed)
    if (s.kind == NodeInputSource::Kind::GraphInput) bound.push_back(s.index);

  // With no graph input among the operands, the call's own memory is used. The answer is kept in
  // `operands.call`, so later nodes of the same call reuse it, a None included; without that
  // record it is worked out into `local` each time.
  if (bound.empty()) {
    CallMemoryInfo local;
    CallMemoryInfo& call = operands.call ? *operands.call : local;
    if (call.state == CallMemoryInfo::State::NotComputed) {
      auto [info, placement] = device_mem_info(api, operands.context, operands.staging);
      const bool some = placement != Placement::Unavailable && info;
      call.state = some ? CallMemoryInfo::State::Some : CallMemoryInfo::State::None;
      call.info = some ? info : nullptr;
      call.device = some && placement == Placement::Device;
    }
    if (call.state == CallMemoryInfo::State::Some) return {OperandMemory::Kind::Call, call.info};
    return {};
  }

  const ort::OrtMemoryInfo* first = input_memory_info(api, operands.context, bound[0]);
  if (!first) return {};
  // Comparing each input with the first is enough to show they all share one memory. For inputs 0,
  // 2 and 5 where only 5 differs, the result is Mixed naming 0 and 5. An info that cannot be read
  // or compared gives the default result, not Mixed. A single input needs no comparison.
  for (size_t j = 1; j < bound.size(); ++j) {
    const ort::OrtMemoryInfo* other = input_memory_info(api, operands.context, bound[j]);
    if (!other || !api.CompareMemoryInfo) return {};
    int cmp = 0;
    if (failed(api.CompareMemoryInfo(first, other, &cmp))) return {};
    if (cmp != 0) return {OperandMemory::Kind::Mixed, nullptr, bound[0], bound[j]};
  }
  return {OperandMemory::Kind::Shared, first};
}

// ---- Device kernel-sized outputs -----------------------------------------------------------

namespace {

using DeviceSizedMetadata = std::vector<std::optional<KernelSizedOutputMetadata>>;

// run_device_kernel_sized, worded without the node it is about.
PluginResult<DeviceSizedMetadata> prepare_device_sized(const tarnel_ep_api::Kernel& kernel,
                                                       std::span<const TensorView> inputs,
                                                       const std::vector<bool>& present,
                                                       const std::vector<DataType>& declared) {
  if (!kernel.has_kernel_sized_outputs() ||
      kernel.kernel_sized_output_policy() != KernelSizedOutputPolicy::DeviceWorkspace)
    return failure("device-workspace shape strategy requires an explicitly opted-in device policy");
  // The loop below indexes `declared` and the metadata by positions in `present`, so all three
  // lengths must agree first.
  if (present.size() != declared.size())
    return failure(cat("output metadata mismatch: ", present.size(), " requested slots but ", declared.size(),
                       " declared dtypes"));
  auto metadata = kernel.prepare_kernel_sized_device(inputs, present);
  if (!metadata) return failure("device metadata phase failed", metadata.error());
  if (metadata->size() != present.size())
    return failure(cat("kernel-sized metadata count mismatch: kernel returned ", metadata->size(), ", node has ",
                       present.size(), " slots"));
  for (size_t i = 0; i < present.size(); ++i) {
    const auto& m = (*metadata)[i];
    // Metadata must match presence both ways: an absent slot with metadata is as much an error as
    // a present slot without it.
    if (!present[i]) {
      if (m) return failure(cat("absent output slot ", i, " unexpectedly returned device metadata"));
      continue;
    }
    if (!m) return failure(cat("present output slot ", i, " returned no device metadata"));
    if (m->dtype != declared[i])
      return failure(cat("kernel-sized output slot ", i, " returned dtype ", m->dtype, ", but the graph declares ",
                         declared[i]));
    if (!is_whole_byte_type(m->dtype))
      return failure(cat("kernel-sized output slot ", i, " has unsupported dtype ", m->dtype));
    uint64_t count = 1;
    // All extents are checked against i64 before any product is taken, so an extent out of range
    // is reported as such and not as an overflow.
    for (uint64_t e : m->dims) {
      if (e > static_cast<uint64_t>(INT64_MAX))
        return failure(cat("kernel-sized output slot ", i, " extent ", e, " exceeds ORT's i64 shape range"));
    }
    // Extents that each fit can still overflow together: 2^32 by 2^32 is 2^64, one past the 64-bit
    // range. No dims leaves the count at 1, a scalar.
    for (uint64_t e : m->dims) {
      if (__builtin_mul_overflow(count, e, &count))
        return failure(cat("kernel-sized output slot ", i, " shape ", list_text(m->dims), " overflows usize"));
    }
  }
  return std::move(*metadata);
}

}  // namespace

// The checks live in prepare_device_sized, whose messages name no node; `label` is added here once
// for all of its failures.
PluginResult<std::vector<std::optional<KernelSizedOutputMetadata>>> run_device_kernel_sized(
    const tarnel_ep_api::Kernel& kernel, std::span<const TensorView> inputs, const std::vector<bool>& present,
    const std::vector<DataType>& declared, std::string_view label) {
  return within(label, prepare_device_sized(kernel, inputs, present, declared));
}

}  // namespace tarnel_ep_plugin::compute
