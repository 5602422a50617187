#include "ep_plugin/compute.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "ep_api/compute_call.h"
#include "ep_plugin/compute_internal.h"
#include "ep_plugin/host_pool.h"
#include "ep_plugin/output_shape_rules.h"
#include "ep_plugin/status.h"
#include "ep_plugin/telemetry.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_plugin::compute {

using tarnel_ir::cat;

bool CompiledKernelEntry::is_absent_output(uint64_t slot) const {
  return std::ranges::binary_search(absent_output_slots, slot);
}

ExportedComputeInfo::ExportedComputeInfo(std::vector<CompiledKernelEntry> e) : ort::OrtNodeComputeInfo{}, entries(std::move(e)) {
  ort_version_supported = ort::kRequestedApiVersion;
  CreateState = compute_create_state;
  Compute = compute_execute;
  ReleaseState = compute_release_state;
  workspace_plans.reserve(entries.size());
  shape_memos.reserve(entries.size());
  view_memos.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    workspace_plans.push_back(std::make_unique<WorkspacePlanCache>());
    shape_memos.push_back(std::make_unique<ShapeMemo>());
    view_memos.push_back(std::make_unique<ViewMemo>());
  }
}

std::vector<uint64_t> host_operand_indices(const ShapeInference& strategy) {
  using SI = ShapeInference;
  if (strategy.is<SI::SqueezeFromInput>() || strategy.is<SI::Reshape>() || strategy.is<SI::ReductionFromInput>())
    return {1};
  if (strategy.is<SI::Slice>()) return {1, 2, 3, 4};
  if (strategy.is<SI::Split>()) return {1};
  if (const auto* shared = strategy.get_if<SI::SharedNative>()) return host_operand_indices(*shared->fallback);
  return {};
}

// ---- Host pool of intermediate buffers -------------------------------------

void HostPool::take_into(HostBytes& out, uint64_t bytes) {
  if (bytes == 0) {
    out = HostBytes();
    return;
  }
  // A small value leaves a far larger buffer to the large values to come: a
  // fresh small one costs little, a fresh large one its page faults.
  // Ties go to the lowest address, so each value lands in the same buffer on
  // every run: the order of the list changes as buffers come and go, and a
  // buffer last written by other threads with another split costs each layer
  // its stores' lines from other cores (the CNN models at eight threads: 3-5%).
  const uint64_t largest_fit = bytes * 4 + kSmallBytes;
  size_t best = buffers_.size();
  for (size_t i = 0; i < buffers_.size(); ++i) {
    const size_t c = buffers_[i].capacity();
    if (c < bytes || c > largest_fit) continue;
    if (best == buffers_.size() || c < buffers_[best].capacity() ||
        (c == buffers_[best].capacity() && std::less<>()(buffers_[i].data(), buffers_[best].data()))) {
      best = i;
    }
  }
  if (best != buffers_.size()) {
    out = std::move(buffers_[best]);
    if (best + 1 != buffers_.size()) buffers_[best] = std::move(buffers_.back());
    buffers_.pop_back();
  } else {
    out = HostBytes();
  }
  out.resize(bytes);
}

void HostPool::recycle_intermediate(IntermediateBuf&& buf) {
  if (buf.bytes.capacity() == 0) return;
  if (buffers_.size() < kCapacity) {
    buffers_.push_back(std::move(buf.bytes));
    return;
  }
  auto smallest = std::ranges::min_element(buffers_, {}, [](const HostBytes& b) { return b.capacity(); });
  if (smallest->capacity() < buf.bytes.capacity()) *smallest = std::move(buf.bytes);
}

std::vector<size_t> HostPool::capacities() const {
  std::vector<size_t> out;
  for (const HostBytes& b : buffers_) out.push_back(b.capacity());
  return out;
}

// ---- Scratch record ----------------------------------------------------------

namespace {

// Each thread keeps up to this much of each list between calls: a group of a
// hundred tiny nodes (as many intermediates, a score of constant inputs)
// would otherwise allocate its lists afresh on every call, while a list grown
// for a group far larger than the rest goes back.
constexpr size_t kKeptBytes = size_t{64} << 10;

template <class T>
void release_if_large(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kKeptBytes) std::vector<T>().swap(v);
}

template <class T>
void clear_keeping_small(std::vector<T>& v) {
  v.clear();
  release_if_large(v);
}

}  // namespace

void RunScratch::clear_after_call() {
  clear_keeping_small(inputs);
  clear_keeping_small(outputs);
  clear_keeping_small(slot_kinds);
  clear_keeping_small(output_shapes);
  // The view lists are written in full by every call before they are read;
  // left as they are, the next call does not build them twice.
  release_if_large(in_views);
  release_if_large(out_views);
  clear_keeping_small(discards);
  clear_keeping_small(pending);
  clear_keeping_small(pending_slots);
  clear_keeping_small(intermediates);
  clear_keeping_small(sibling_views);
  clear_keeping_small(sibling_shapes);
}

namespace {

struct ThreadScratch {
  RunScratch scratch;
  bool borrowed = false;
};
thread_local ThreadScratch t_scratch;

}  // namespace

// ---- Shared pieces -------------------------------------------------------------

PluginError kernel_failure(const tarnel_ep_api::EpError& e) {
  const auto* execution = e.get_if<tarnel_ep_api::EpError::Execution>();
  PluginError reason = execution ? PluginError(execution->message) : PluginError(e);
  return std::move(reason).within("Compute: kernel execution failed");
}

uint64_t checked_product(std::span<const uint64_t> dims, uint64_t factor) {
  uint64_t n = factor;
  for (uint64_t d : dims)
    if (__builtin_mul_overflow(n, d, &n) || n > static_cast<uint64_t>(INT64_MAX))
      tarnel_ir::fault("buffer size exceeds isize::MAX");
  return n;
}

Expected<DiscardBuffer> make_discard_buffer(uint64_t slot, std::span<const uint64_t> dims,
                                            const std::vector<DataType>& output_dtypes) {
  if (slot >= output_dtypes.size() || tarnel_ir::element_width(output_dtypes[slot]) == 0)
    return failure(cat("Compute: absent output slot ", slot,
                       " has unknown dtype; cannot allocate scratch buffer (fail closed)"));
  const DataType dt = output_dtypes[slot];
  const uint64_t count = std::max<uint64_t>(1, checked_product(dims, 1));
  const uint64_t bytes = checked_product(std::span<const uint64_t>(&count, 1), dt == DataType::Complex128 ? 16 : 8);
  DiscardBuffer d;
  d.slot = slot;
  d.bytes.assign(bytes, 0);
  d.strides = contiguous_strides(dims);
  d.dtype = dt;
  return d;
}

TensorMut discard_view(const DiscardBuffer& buffer, std::span<const uint64_t> dims) {
  return TensorMut{dims, buffer.strides, const_cast<uint8_t*>(buffer.bytes.data()), 0, tarnel_ir::DeviceId::cpu(),
                   buffer.dtype, true};
}

ShapeResult<void> node_shapes(const CallContext& call, size_t n, std::span<const TensorView> inputs,
                              std::vector<DimVec>& out) {
  const ShapeInference& strategy = call.info.entries[n].strategy;
  if (!call.memos || n >= call.info.shape_memos.size()) return infer_shapes_into(strategy, inputs, out);
  return call.info.shape_memos[n]->infer(strategy, inputs, out);
}

ShapeResult<const std::vector<DimVec>*> node_shapes_ref(const CallContext& call, size_t n,
                                                        std::span<const TensorView> inputs,
                                                        std::vector<DimVec>& scratch) {
  const ShapeInference& strategy = call.info.entries[n].strategy;
  if (!call.memos || n >= call.info.shape_memos.size()) {
    TARNEL_TRY(infer_shapes_into(strategy, inputs, scratch));
    return &scratch;
  }
  return call.info.shape_memos[n]->infer_ref(strategy, inputs, scratch);
}

// ---- Single node ----------------------------------------------------------------

Expected<void> run_single(CallContext& call) {
  CompiledKernelEntry& entry = call.info.entries[0];
  RunScratch& s = call.scratch;

  s.in_views.resize(entry.input_map.size());
  for (size_t i = 0; i < entry.input_map.size(); ++i) {
    if (!entry.input_map[i]) {
      s.in_views[i] = TensorView{};
      continue;
    }
    const uint64_t k = *entry.input_map[i];
    if (k >= s.inputs.size())
      return failure(cat("Compute: input slot ", i, " maps to ORT input ", k, ", but ORT bound only ", s.inputs.size(),
                         " input(s) to this fused node"));
    s.inputs[k].view_into(s.in_views[i]);
  }

  if (entry.strategy.is<ShapeInference::KernelSized>()) return run_single_kernel_sized(call, entry);

  const std::vector<DimVec>& shapes = *TARNEL_TRY(
      within("Compute: shape inference failed", node_shapes_ref(call, 0, s.in_views, s.output_shapes)));

  // Outputs the host does not bind are rare: without them every slot is the
  // host's, in order, and needs no record of its kind.
  const bool all_bound = entry.absent_output_slots.empty();
  std::vector<DiscardBuffer>& discards = s.discards;
  discards.clear();
  uint64_t host_index = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (!all_bound && entry.is_absent_output(i)) {
      DiscardBuffer d = TARNEL_TRY(make_discard_buffer(i, shapes[i].span(), entry.output_dtypes));
      s.slot_kinds.push_back(Slot{SlotKind::Absent, discards.size()});
      discards.push_back(std::move(d));
      continue;
    }
    if (i >= entry.output_dtypes.size())
      return failure(cat("Compute: output slot ", i, " has no declared dtype (output_dtypes vec is too short)"));
    TARNEL_TRY(within("Compute", kernel_ctx::allocate_output_into(call.api, call.context, host_index,
                                                                 shapes[i].span(), entry.output_dtypes[i],
                                                                 call.info.device_staging.has_value(),
                                                                 s.outputs.emplace_back())));
    if (!all_bound) s.slot_kinds.push_back(Slot{SlotKind::Host, s.outputs.size() - 1});
    ++host_index;
  }

  if (const DeviceStaging* staging = call.info.staging()) {
    std::vector<const ort::OrtMemoryInfo*> output_memory;
    for (const OwnedOutput& o : s.outputs) output_memory.push_back(o.memory_info);
    const std::vector<uint64_t> host_operands = host_operand_indices(entry.strategy);
    TARNEL_TRY(stage_host_boundary_inputs("Compute: node 0", call.api, call.context, *staging, s.in_views,
                                          entry.input_map, host_operands, output_memory));
  }

  s.out_views.clear();
  if (all_bound) {
    for (const OwnedOutput& o : s.outputs) o.view_mut_into(s.out_views.emplace_back());
  } else {
    for (size_t i = 0; i < s.slot_kinds.size(); ++i) {
      const Slot& slot = s.slot_kinds[i];
      if (slot.kind == SlotKind::Host) {
        s.outputs[slot.index].view_mut_into(s.out_views.emplace_back());
      } else {
        s.out_views.push_back(discard_view(discards[slot.index], shapes[i].span()));
      }
    }
  }

  if (call.info.workspace_plans.empty())
    return failure("Compute: node 0: no workspace plan cache for this node (entries and workspace_plans have drifted)");
  CallMemoryInfo call_memory;
  const WorkspaceOperands operands{call.context, entry.input_map, {}, &call_memory, call.info.staging()};
  const auto workspace = TARNEL_TRY(prepare_workspace(call.api, operands, *entry.kernel, *call.info.workspace_plans[0],
                                                      s.in_views, "Compute: node 0"));

  // Counted before the kernel runs: a locked add waits for every store in
  // flight, and after a copying kernel that is all of its output.
  telemetry::add(telemetry::EXECUTED_NODE_COUNT);
  {
    const kernel_profile::KernelScope timed(entry.op_type, s.in_views);
    if (auto r = entry.kernel->execute_with_workspace(s.in_views, s.out_views, workspace); !r) {
      telemetry::add(telemetry::EXECUTED_NODE_COUNT, ~uint64_t{0});
      return std::unexpected(kernel_failure(r.error()));
    }
  }
  return {};
}

// ---- Entry ---------------------------------------------------------------------------

namespace {

Expected<void> run_body(CallContext& call) {
  // A group laid out for replay (call_replay.h) whose inputs agree with the
  // layout's needs none of the per-input records below.
  if (call.memos && call.info.replay.ready() && call.info.shape_plan.holds() &&
      call.info.replay.bind_inputs(call.api, call.context))
    return call.info.replay.run(call);
  const bool host_memory_only = call.info.host_resident && !call.info.device_staging;
  TARNEL_TRY(within("Compute",
                    kernel_ctx::read_inputs_into(call.api, call.context, call.scratch.inputs, host_memory_only,
                                                                 &call.info.constant_inputs)));
  if (!call.info.routing) {
    if (call.info.entries.size() > 1)
      return failure(
          "Compute: multi-node subgraph requires SubgraphRouting \xE2\x80\x94 call ExportedComputeInfo::set_routing "
          "before registering");
    return run_single(call);
  }
  return run_routed(call);
}

// Borrows the thread's scratch record for the call, or makes a fresh one when
// the thread is already inside a call.
Expected<void> run_with_scratch(const ort::OrtApi& api, ort::OrtKernelContext* context, ExportedComputeInfo& info) {
  struct MemoClaim {
    std::atomic<bool>& taken;
    bool held;
    explicit MemoClaim(std::atomic<bool>& t)
        : taken(t), held(!t.load(std::memory_order_relaxed) && !t.exchange(true, std::memory_order_acquire)) {}
    ~MemoClaim() {
      if (held) taken.store(false, std::memory_order_release);
    }
  } memos(info.memos_taken);
  ThreadScratch& ts = t_scratch;
  if (ts.borrowed) {
    RunScratch fresh;
    CallContext call{api, context, info, fresh, memos.held};
    return run_body(call);
  }
  struct Borrow {
    ThreadScratch& ts;
    explicit Borrow(ThreadScratch& t) : ts(t) { ts.borrowed = true; }
    ~Borrow() {
      ts.scratch.clear_after_call();
      ts.borrowed = false;
    }
  } borrow(ts);
  CallContext call{api, context, info, ts.scratch, memos.held};
  return run_body(call);
}

}  // namespace

ort::OrtStatus* compute_execute(ort::OrtNodeComputeInfo* table, void*, ort::OrtKernelContext* context) {
  return guard_callback("Compute", [&]() -> ort::OrtStatus* {
    if (!table || !context) return status::fail_status("Compute: null argument");
    ExportedComputeInfo& info = *ExportedComputeInfo::from_table(table);
    if (info.entries.empty()) return status::fail_status("Compute: no kernels compiled for this subgraph");
    if (staging_trace_enabled())
      staging_log(cat("[plugin/staging #982] compute_execute enter: entries=", info.entries.size(),
                      " routing=", info.routing ? "true" : "false",
                      " device_staging=", info.device_staging ? "true" : "false"));
    const ort::OrtApi* api = status::host_api();
    if (!api) return status::fail_status("Compute: host ORT API not available");
    const tarnel_ep_api::compute_call::Scope call;
    host_pool::Guard pool(*api, context, info.probe_word.get(), &info);
    const kernel_profile::CallScope timed(info.entries[0].op_type, info.entries.size());
    const auto body = [&] { return run_with_scratch(*api, context, info); };
    // Kept threads spin through the call's serial parts: only for a session
    // whose threads spin between loops anyway.
    auto r = info.keep_threads ? pool.run(body) : body();
    if (!r) return status::fail_status(r.error().message());
    return nullptr;
  });
}

ort::OrtStatus* compute_create_state(ort::OrtNodeComputeInfo*, ort::OrtNodeComputeContext*, void** state) {
  return guard_callback("CreateState", [&]() -> ort::OrtStatus* {
    if (!state) return status::fail_status("CreateState: out_state is null");
    *state = new uint8_t(0);
    return nullptr;
  });
}

void compute_release_state(ort::OrtNodeComputeInfo*, void* state) { delete static_cast<uint8_t*>(state); }

}  // namespace tarnel_ep_plugin::compute
