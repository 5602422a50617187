// The routed path: a claimed group of several nodes run in order, values
// between them held in intermediate buffers.
#include <algorithm>
#include <bit>

#include "ep_plugin/compute_internal.h"
#include "ep_plugin/host_pool_timeline.h"
#include "ep_plugin/output_shape_rules.h"
#include "ep_plugin/telemetry.h"
#include "ep_plugin/text.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_plugin::compute {

using tarnel_ir::cat;

namespace {

void recycle(HostPool& pool, std::optional<IntermediateBuf>& slot) {
  if (!slot) return;
  pool.recycle_intermediate(std::move(*slot));
  slot.reset();
}

// Makes the outputs of node n views of its input when its kernel can
// describe them so (a Reshape, a Slice of whole rows): a copy costs a pass
// over the bytes on every call. Only dense views are made, since the next
// kernels may read dense inputs only, and only of memory that outlives
// them: a graph input of the call (also through a view of one, read again
// later or not), or an intermediate that node n reads last, whose bytes
// move over to the view. Anything else, and false: the kernel runs. A view
// made is told to `replay` when given.
bool alias_outputs(RunScratch& s, ViewMemo* memo, const CompiledKernelEntry& entry, size_t n,
                   const std::vector<DimVec>& shapes, std::span<const NodeInputSource> sources,
                   std::span<const NodeOutputSink> sinks, const ReleaseSchedule& schedule, CallReplay* replay) {
  std::vector<std::optional<IntermediateBuf>>& table = s.intermediates;
  if (!entry.may_produce_views || sinks.size() != 1 || shapes.size() != 1 ||
      sinks[0].kind != NodeOutputSink::Kind::Intermediate || sinks[0].index >= table.size() ||
      entry.output_dtypes.empty())
    return false;
  const DimVec& shape = shapes[0];
  auto ask = [&]() -> std::optional<ViewMemo::Answer> {
    const auto views = entry.kernel->view_outputs(s.in_views, {}, 1);
    if (!views || views->size() != 1) return std::nullopt;
    const tarnel_ep_api::OutputView& v = (*views)[0];
    if (v.input >= s.in_views.size()) return std::nullopt;
    const TensorView& in = s.in_views[v.input];
    if (in.dtype != entry.output_dtypes[0] || !std::ranges::equal(v.dims, shape.span())) return std::nullopt;
    // A step over an axis of extent 1 is never taken, whatever its stride.
    const DimVec strides = contiguous_strides(shape.span());
    if (v.strides.size() != shape.size()) return std::nullopt;
    for (size_t a = 0; a < shape.size(); ++a)
      if (shape[a] != 1 && v.strides[a] != strides[a]) return std::nullopt;
    return ViewMemo::Answer{v.input, v.byte_offset};
  };
  const std::optional<ViewMemo::Answer> v = memo ? memo->get(s.in_views, shape.span(), ask) : ask();
  if (!v || v->input >= sources.size()) return false;
  const TensorView& in = s.in_views[v->input];

  const NodeInputSource& src = sources[v->input];
  IntermediateBuf buf;
  if (src.kind == NodeInputSource::Kind::GraphInput) {
    buf.borrowed = in.data;
  } else if (src.kind == NodeInputSource::Kind::Intermediate) {
    if (src.index >= table.size() || !table[src.index] || table[src.index]->scratch) return false;
    IntermediateBuf& from = *table[src.index];
    if (from.borrowed) {
      buf.borrowed = from.borrowed;
    } else {
      if (std::ranges::find(schedule.after(n), src.index) == schedule.after(n).end()) return false;
      buf.bytes = std::move(from.bytes);
      table[src.index].reset();
    }
  } else {
    return false;
  }
  buf.byte_offset = v->byte_offset;
  buf.dims = shape;
  contiguous_strides_into(shape.span(), buf.strides);
  buf.device = in.device;
  buf.dtype = in.dtype;
  recycle(s.host_pool, table[sinks[0].index]);
  table[sinks[0].index] = std::move(buf);
  if (replay) replay->trace_view(n, CallReplay::View{v->input, v->byte_offset});
  return true;
}

// The node's own inputs, without those of the siblings whose outputs it
// writes.
std::span<const TensorView> own_inputs(std::span<const TensorView> views, const CompiledKernelEntry& entry) {
  return views.first(std::min<size_t>(entry.input_count, views.size()));
}

// Tells the plan the call records which values node `n`'s shape memo read
// (bit i: its view i, which is the node's input at position `at(i)`): the
// constant initializers of the group stay out, an ordinary graph input keys
// the kept shapes on its values, and anything else (a value computed inside
// the group, or a memo that keeps nothing) ends the plan.
template <class At>
void note_value_reads(CallContext& call, size_t memo, std::span<const NodeInputSource> sources, At&& at) {
  ShapePlan& plan = call.info.shape_plan;
  if (memo >= call.info.shape_memos.size() || !call.info.shape_memos[memo]->holds()) {
    plan.give_up();
    return;
  }
  for (uint64_t mask = call.info.shape_memos[memo]->read_mask(); mask != 0; mask &= mask - 1) {
    const size_t i = at(static_cast<size_t>(std::countr_zero(mask)));
    if (i >= sources.size() || sources[i].kind != NodeInputSource::Kind::GraphInput) {
      plan.give_up();
      return;
    }
    if (!call.info.constant_inputs.is_constant(sources[i].index)) plan.reads_values_of(sources[i].index);
  }
}

// Appends the output shapes of the siblings whose outputs node `entry`
// writes, each from its own rule on its own inputs; when the call records
// the shape plan, tells it which values the siblings' shapes read.
Expected<void> sibling_shapes(CallContext& call, const CompiledKernelEntry& entry,
                              std::span<const NodeInputSource> sources) {
  RunScratch& s = call.scratch;
  size_t next = entry.input_count;
  for (uint64_t m : entry.siblings) {
    const CompiledKernelEntry& sibling = call.info.entries[m];
    if (sibling.input_count == 0 || next + sibling.input_count - 1 > s.in_views.size())
      return failure(cat("Compute: sibling node ", m, " reads past its producer's inputs"));
    s.sibling_views.clear();
    s.sibling_views.push_back(s.in_views[0]);
    const auto own = s.in_views.begin() + static_cast<std::ptrdiff_t>(next);
    s.sibling_views.insert(s.sibling_views.end(), own, own + static_cast<std::ptrdiff_t>(sibling.input_count - 1));
    TARNEL_TRY(within("Compute: shape inference failed", node_shapes(call, m, s.sibling_views, s.sibling_shapes)));
    if (call.records_plan) note_value_reads(call, m, sources, [next](size_t i) { return i == 0 ? 0 : next + i - 1; });
    next += sibling.input_count - 1;
    s.output_shapes.insert(s.output_shapes.end(), s.sibling_shapes.begin(), s.sibling_shapes.end());
  }
  return {};
}

}  // namespace

Expected<void> stage_routed_inputs(CallContext& call, const DeviceStaging& staging, size_t node,
                                   const CompiledKernelEntry& entry, std::span<const NodeInputSource> sources,
                                   std::span<const OwnedOutput> outputs) {
  std::vector<std::optional<uint64_t>> slots;
  slots.reserve(sources.size());
  for (const NodeInputSource& src : sources)
    slots.push_back(src.kind == NodeInputSource::Kind::GraphInput ? std::optional<uint64_t>(src.index) : std::nullopt);
  std::vector<const ort::OrtMemoryInfo*> output_memory;
  for (const OwnedOutput& o : outputs) output_memory.push_back(o.memory_info);
  const std::vector<uint64_t> host_operands = host_operand_indices(entry.strategy);
  return stage_host_boundary_inputs(numbered("Compute: node ", node), call.api, call.context, staging,
                                    call.scratch.in_views, slots, host_operands, output_memory);
}

ReleaseSchedule release_schedule(const SubgraphRouting& routing, size_t nodes) {
  nodes = std::min(nodes, routing.node_inputs.size());
  std::vector<std::optional<size_t>> last_use(routing.buffer_count);
  // A value no node reads (an optional output the model names but never
  // uses) goes back after the node that writes it, not at the call's end:
  // held that long, its buffer is one the next values cannot reuse.
  for (size_t n = 0; n < std::min(nodes, routing.node_outputs.size()); ++n)
    for (const NodeOutputSink& sink : routing.node_outputs[n])
      if (sink.kind == NodeOutputSink::Kind::Intermediate && sink.index < routing.buffer_count) last_use[sink.index] = n;
  for (size_t n = 0; n < nodes; ++n)
    for (const NodeInputSource& src : routing.node_inputs[n])
      if (src.kind == NodeInputSource::Kind::Intermediate && src.index < routing.buffer_count) last_use[src.index] = n;
  ReleaseSchedule s;
  s.offsets.assign(nodes + 1, 0);
  for (const auto& n : last_use)
    if (n) ++s.offsets[*n + 1];
  for (size_t n = 0; n < nodes; ++n) s.offsets[n + 1] += s.offsets[n];
  s.buffers.resize(s.offsets[nodes]);
  std::vector<size_t> fill(s.offsets.begin(), s.offsets.end() - 1);
  for (uint64_t b = 0; b < last_use.size(); ++b)
    if (last_use[b]) s.buffers[fill[*last_use[b]]++] = b;
  return s;
}

Expected<void> run_routed(CallContext& call) {
  ExportedComputeInfo& info = call.info;
  RunScratch& s = call.scratch;
  const SubgraphRouting& routing = *info.routing;
  const size_t nodes = info.entries.size();
  if (routing.node_inputs.size() != nodes || routing.node_outputs.size() != nodes)
    return failure("Compute: routing table length mismatch with entries");
  // The layout of the call the kept shapes came from (call_replay.h), when
  // the graph inputs agree with it.
  ShapePlan& plan = info.shape_plan;
  const bool plan_matches = call.memos && plan.holds() && plan.matches(s.inputs);
  if (plan_matches && info.replay.ready()) {
    info.replay.bind_read_inputs(s.inputs);
    return info.replay.run(call);
  }

  // A group whose tensors live on a device keeps its intermediates in the
  // host's scratch memory of that device; a host-resident group (every group
  // of the CPU provider) in host buffers.
  CallMemoryInfo call_memory;
  if (!info.host_resident) {
    auto [memory, placement] = device_mem_info(call.api, call.context, info.staging());
    const bool some = placement != Placement::Unavailable && memory;
    call_memory.state = some ? CallMemoryInfo::State::Some : CallMemoryInfo::State::None;
    call_memory.info = some ? memory : nullptr;
    call_memory.device = some && placement == Placement::Device;
  }
  const bool scratch_intermediates = !info.host_resident && call_memory.device;
  const DeviceStaging* staging = info.staging();
  std::vector<std::optional<IntermediateBuf>>& table = s.intermediates;
  table.clear();
  table.resize(routing.buffer_count);
  const ReleaseSchedule& schedule = info.release;

  // The shapes of the last call when the graph inputs agree with its own
  // (shape_plan.h); else this call's, recorded for the next, unless a node
  // reads values computed inside the group. Only a host group whose shapes all come from rules
  // keeps them: a device group's inputs may be staged, and a kernel-sized
  // node's shapes come from its run.
  bool replay = false;
  CallReplay* tracing = nullptr;  // the layout noted by this call
  if (call.memos && !staging && !scratch_intermediates && !info.kernel_sized_node && !plan.off()) {
    replay = plan_matches;
    if (!replay) {
      plan.begin(nodes);
      call.records_plan = true;
      if (info.host_resident) {
        info.replay.begin_trace(nodes);
        tracing = &info.replay;
      }
    }
  }
  // A call that fails or gives up keeps nothing.
  struct PlanRecording {
    ShapePlan& plan;
    bool& active;
    ~PlanRecording() {
      if (active) plan.drop();
      active = false;
    }
  } plan_recording{plan, call.records_plan};

  // Whatever happens, every buffer still held goes back to the pool.
  struct ReturnAll {
    HostPool& pool;
    std::vector<std::optional<IntermediateBuf>>& table;
    ~ReturnAll() {
      for (auto& slot : table) recycle(pool, slot);
    }
  } return_all{s.host_pool, table};

  // Counted once per call, however it ends.
  struct CountExecuted {
    uint64_t n = 0;
    ~CountExecuted() {
      if (n) telemetry::add(telemetry::EXECUTED_NODE_COUNT, n);
    }
  } executed;

  std::vector<OwnedOutput>& outputs = s.outputs;
  std::vector<Slot>& slots = s.slot_kinds;
  std::vector<PendingIntermediate>& pending = s.pending;
  std::vector<DiscardBuffer>& discards = s.discards;
  std::vector<std::pair<uint64_t, uint64_t>>& pending_slots = s.pending_slots;
  for (size_t n = 0; n < nodes; ++n) {
    CompiledKernelEntry& entry = info.entries[n];
    const auto& sources = routing.node_inputs[n];
    const auto& sinks = routing.node_outputs[n];
    if (entry.applied_by_producer) {
      ++executed.n;
      continue;
    }

    // Resized, not cleared: a list of the same length as the last node's
    // (the common case) is overwritten without clearing each view first.
    s.in_views.resize(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
      const NodeInputSource& src = sources[i];
      if (src.kind == NodeInputSource::Kind::GraphInput) {
        if (src.index >= s.inputs.size()) return failure(cat("Compute: routing ORT input ", src.index, " out of range"));
        s.inputs[src.index].view_into(s.in_views[i]);
      } else if (src.kind == NodeInputSource::Kind::Intermediate) {
        if (src.index >= table.size() || !table[src.index])
          return failure(cat("Compute: intermediate buffer ", src.index, " not yet written"));
        table[src.index]->view_into(s.in_views[i]);
      } else {
        s.in_views[i] = TensorView{};
      }
    }

    outputs.clear();
    slots.clear();
    pending.clear();
    discards.clear();
    if (entry.strategy.is<ShapeInference::KernelSized>()) {
      TARNEL_TRY(run_routed_kernel_sized(call, n, entry, s.in_views, pending, call_memory));
    } else {
      if (!replay) {
        TARNEL_TRY(within("Compute: shape inference failed",
                          node_shapes(call, n, own_inputs(s.in_views, entry), s.output_shapes)));
        if (call.records_plan) note_value_reads(call, n, sources, [](size_t i) { return i; });
        if (!entry.siblings.empty()) TARNEL_TRY(sibling_shapes(call, entry, sources));
        if (call.records_plan) {
          if (plan.recording())
            plan.record(n, s.output_shapes);
          else
            call.records_plan = false;
        }
      }
      const std::vector<DimVec>& shapes = replay ? plan.shapes(n) : s.output_shapes;

      ViewMemo* view_memo = call.memos && n < info.view_memos.size() ? info.view_memos[n].get() : nullptr;
      if (!staging && !scratch_intermediates &&
          alias_outputs(s, view_memo, entry, n, shapes, sources, sinks, schedule, tracing)) {
        ++executed.n;
        for (uint64_t b : schedule.after(n)) recycle(s.host_pool, table[b]);
        continue;
      }

      // Each output's view is made where its memory is: a host output or a
      // discard buffer at once (both lists are reserved, so their elements
      // stay put), an intermediate straight in its table slot. Where the
      // intermediates come from the host's scratch or inputs are staged, the
      // intermediates wait until the graph outputs are allocated and the
      // inputs staged, in the order the host sees its calls.
      const size_t out_count = shapes.size();
      const bool defer_intermediates = staging || scratch_intermediates;
      outputs.reserve(out_count);
      discards.reserve(out_count);
      s.out_views.resize(out_count);
      pending_slots.clear();
      auto make_intermediate = [&](uint64_t buffer, size_t i) -> Expected<void> {
        if (buffer >= table.size()) return failure(cat("Compute: buffer index ", buffer, " out of range"));
        if (table[buffer]) return failure(cat("Compute: intermediate buffer ", buffer, " written twice"));
        const DimVec& shape = shapes[i];
        const DataType dt = entry.output_dtypes[i];
        const uint64_t bytes = checked_product(shape.span(), tarnel_ir::element_width(dt));
        IntermediateBuf& buf = table[buffer].emplace();
        if (scratch_intermediates) {
          buf.scratch = TARNEL_TRY(within("Compute: intermediate scratch alloc failed",
                                          kernel_ctx::alloc_scratch(call.api.KernelContext_GetScratchBuffer,
                                                                    call.context, call_memory.info, bytes)));
          buf.device = TARNEL_TRY(kernel_ctx::device_from_memory_info(call.api, call_memory.info,
                                                                      numbered("node ", n) + " intermediate output"));
        } else {
          s.host_pool.take_into(buf.bytes, bytes);
        }
        buf.dims = shape;
        contiguous_strides_into(shape.span(), buf.strides);
        buf.dtype = dt;
        buf.view_mut_into(s.out_views[i]);
        return {};
      };
      for (size_t i = 0; i < out_count; ++i) {
        if (entry.is_absent_output(i)) {
          discards.push_back(TARNEL_TRY(make_discard_buffer(i, shapes[i].span(), entry.output_dtypes)));
          s.out_views[i] = discard_view(discards.back(), shapes[i].span());
          continue;
        }
        if (i >= entry.output_dtypes.size())
          return failure(cat("Compute: output slot ", i, " has no declared dtype (output_dtypes vec is too short)"));
        if (i >= sinks.size()) return failure(cat("Compute: output slot ", i, " has no sink"));
        const NodeOutputSink& sink = sinks[i];
        switch (sink.kind) {
          case NodeOutputSink::Kind::GraphOutput: {
            TARNEL_TRY(within("Compute", kernel_ctx::allocate_output_into(call.api, call.context, sink.index,
                                                                         shapes[i].span(), entry.output_dtypes[i],
                                                                         staging != nullptr, outputs.emplace_back())));
            outputs.back().view_mut_into(s.out_views[i]);
            break;
          }
          case NodeOutputSink::Kind::Intermediate:
            if (defer_intermediates) {
              pending_slots.emplace_back(sink.index, i);
            } else {
              TARNEL_TRY(make_intermediate(sink.index, i));
            }
            break;
          case NodeOutputSink::Kind::Absent:
            return failure(cat("Compute: output slot ", i, " has Absent sink but was not in absent_output_slots"));
        }
      }

      if (staging) TARNEL_TRY(stage_routed_inputs(call, *staging, n, entry, sources, outputs));
      for (const auto& [buffer, slot] : pending_slots) TARNEL_TRY(make_intermediate(buffer, slot));

      std::optional<tarnel_ep_api::WorkspaceRegion> workspace;
      if (entry.asks_workspace) {
        const NumberedText label("Compute: node ", n);
        const std::string_view context_text = label.view();
        if (n >= info.workspace_plans.size())
          return failure(cat(context_text,
                             ": no workspace plan cache for this node (entries and workspace_plans have drifted)"));
        const WorkspaceOperands operands{call.context, {}, sources, &call_memory, staging};
        workspace = TARNEL_TRY(
            prepare_workspace(call.api, operands, *entry.kernel, *info.workspace_plans[n], s.in_views, context_text));
      }

      {
        const kernel_profile::KernelScope timed(entry.op_type, s.in_views);
        const uint64_t begun = host_pool::timeline::on() ? host_pool::timeline::now() : 0;
        if (auto r = entry.kernel->execute_with_workspace(s.in_views, s.out_views, workspace); !r)
          return std::unexpected(kernel_failure(r.error()));
        if (begun) [[unlikely]]
          host_pool::timeline::kernel(begun, host_pool::timeline::now());
      }
      ++executed.n;
    }

    for (PendingIntermediate& p : pending) {
      if (p.buffer >= table.size()) return failure(cat("Compute: buffer index ", p.buffer, " out of range"));
      recycle(s.host_pool, table[p.buffer]);
      table[p.buffer] = std::move(p.buf);
    }
    pending.clear();
    for (uint64_t b : schedule.after(n)) recycle(s.host_pool, table[b]);
  }
  if (call.records_plan) {
    plan.finish(s.inputs);
    if (tracing && plan.holds()) tracing->build(info, plan, s.inputs);
  }
  call.records_plan = false;
  return {};
}

}  // namespace tarnel_ep_plugin::compute
