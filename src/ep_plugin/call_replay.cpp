/*
 * Replays a compute call from a layout worked out once, so that later calls only check their
 * inputs and fill in addresses. begin_trace clears the old layout and opens a view slot per node;
 * build reads those slots and either completes the layout or drops it. Before each run,
 * bind_inputs or bind_read_inputs sets data_; run then patches the views, has the host allocate
 * the graph outputs and executes the steps in order. Runs share the views and the arena, so two on
 * one object must not overlap.
 */
#include "ep_plugin/call_replay.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ep_plugin/compute_internal.h"
#include "ep_plugin/host_pool_timeline.h"
#include "ep_plugin/output_shape_rules.h"
#include "ep_plugin/shape_plan.h"
#include "ep_plugin/status.h"
#include "ep_plugin/telemetry.h"
#include "ep_plugin/text.h"
#include "ir/try.h"

namespace tarnel_ep_plugin::compute {

namespace {

constexpr uint64_t kAlign = 64;  // as the pool's buffers, for the kernels' vector loads

// Rounds up to a multiple of 64: 0 stays 0, 1 becomes 64, 64 stays 64 and 65 becomes 128.
uint64_t align_up(uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Where an intermediate's bytes are: at an offset of one of the layout's
// blocks (a root: the value that made them, views of it share them), or in
// a graph input's memory.
struct Place {
  // Unset means that no node has written the intermediate yet; lay_out gives up when a node reads
  // one in that state.
  enum class Kind : uint8_t { Unset, Root, Input };
  Kind kind = Kind::Unset;
  uint32_t at = 0;  // root, or kernel-context input
  uint64_t byte_offset = 0;
  DimVec dims;
  DimVec strides;
  tarnel_ir::DeviceId device = tarnel_ir::DeviceId::cpu();
  DataType dtype = DataType::Undefined;
};

// Bytes of one value the group writes, live from the node that writes them
// through the last node that reads them or a view of them.
struct Root {
  uint64_t bytes = 0;
  // Node indexes, both inclusive. `last` starts out equal to `first` and moves later as releases
  // are seen.
  size_t first = 0;
  size_t last = 0;
  uint64_t offset = 0;
};

// Offsets for the roots such that two live at the same node never overlap:
// largest first, each at the lowest gap among those already placed that it
// meets in time. The block's size.
uint64_t place_roots(std::vector<Root>& roots) {
  std::vector<size_t> order(roots.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so roots of equal size keep the order in which the nodes write them.
  std::ranges::stable_sort(order, [&](size_t a, size_t b) { return roots[a].bytes > roots[b].bytes; });
  std::vector<size_t> placed;
  std::vector<std::pair<uint64_t, uint64_t>> taken;  // [start, end) of placed roots met in time
  uint64_t total = 0;
  for (size_t r : order) {
    Root& root = roots[r];
    // Keeps offset 0 and takes no room; lay_out gives such a value the shared empty-tensor address
    // instead.
    if (root.bytes == 0) continue;
    taken.clear();
    // Both ends count: a root last read at node 3 meets one written at node 3, so a kernel's
    // output never lands on an input it is still reading.
    for (size_t p : placed)
      if (roots[p].first <= root.last && root.first <= roots[p].last)
        taken.emplace_back(roots[p].offset, roots[p].offset + align_up(roots[p].bytes));
    std::ranges::sort(taken);
    uint64_t at = 0;
    // With [0, 128) and [256, 384) taken, 100 bytes do not fit before 0, so `at` becomes 128; 228
    // <= 256 then ends the search there. Were the second range [192, 320), 228 would exceed 192
    // and `at` would move on to 320. The max is needed because placed roots that never live
    // together may overlap. Ends are multiples of 64, so `at` stays aligned.
    for (const auto& [start, end] : taken) {
      if (at + root.bytes <= start) break;
      at = std::max(at, end);
    }
    root.offset = at;
    total = std::max(total, at + align_up(root.bytes));
    placed.push_back(r);
  }
  return total;
}

}  // namespace

// Has to name the same alignment as the operator new in lay_out, as aligned memory must be freed
// by the matching form.
void CallReplay::ArenaDeleter::operator()(uint8_t* p) const noexcept {
  ::operator delete(p, std::align_val_t{kAlign});
}

// drop leaves views_ alone, so the assign is what removes an earlier trace's decisions. lay_out
// refuses a slot count that differs from the number of entries.
void CallReplay::begin_trace(size_t nodes) {
  drop();
  views_.assign(nodes, std::nullopt);
}

void CallReplay::drop() {
  ready_ = false;
  extents_.clear();
  signed_extents_.clear();
  in_views_.clear();
  out_views_.clear();
  in_lists_.clear();
  out_lists_.clear();
  patches_.clear();
  bound_.clear();
  values_.clear();
  data_.clear();
  outputs_.clear();
  steps_.clear();
  skipped_after_ = 0;
  discards_.clear();
  arena_.reset();
  arena_bytes_ = 0;
}

// Appends the dims and then their strides to extents_, and returns positions, because later
// appends may move the storage. With 10 extents stored and dims of rank 2, the dims start at 10
// and the strides at 12.
CallReplay::Lists CallReplay::add_lists(std::span<const uint64_t> dims) {
  Lists l{static_cast<uint32_t>(extents_.size()), static_cast<uint32_t>(extents_.size() + dims.size()),
          static_cast<uint32_t>(dims.size())};
  extents_.insert(extents_.end(), dims.begin(), dims.end());
  const DimVec strides = contiguous_strides(dims);
  extents_.insert(extents_.end(), strides.begin(), strides.end());
  return l;
}

// lay_out may stop with the lists half filled, so a failure clears them all. The view slots are
// used up either way: another build needs a new begin_trace.
void CallReplay::build(const ExportedComputeInfo& info, const ShapePlan& plan,
                       std::span<const kernel_ctx::OwnedInput> inputs) {
  const bool laid_out = lay_out(info, plan, inputs);
  views_.clear();
  if (!laid_out) drop();
  ready_ = laid_out;
}

// Records what bind_inputs will demand of later calls. An absent input must stay absent, a
// constant must keep its address, and an ordinary one must repeat its dtype and shape, plus its
// bytes where the shape plan depends on them. A present input that is not on the CPU rules the
// layout out.
bool CallReplay::expect_inputs(const ExportedComputeInfo& info, const ShapePlan& plan,
                               std::span<const kernel_ctx::OwnedInput> inputs) {
  bound_.resize(inputs.size());
  data_.assign(inputs.size(), nullptr);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const kernel_ctx::OwnedInput& in = inputs[i];
    Bound& b = bound_[i];
    if (in.data == nullptr) {
      b.kind = Bound::Kind::Absent;
      continue;
    }
    if (!(in.device == tarnel_ir::DeviceId::cpu())) return false;
    b.dtype = in.dtype;
    b.count = checked_product(in.dims.span(), 1);
    if (info.constant_inputs.is_constant(i)) {
      b.kind = Bound::Kind::Constant;
      b.data = in.data;
      continue;
    }
    b.kind = Bound::Kind::Ordinary;
    b.dims = static_cast<uint32_t>(signed_extents_.size());
    b.rank = static_cast<uint32_t>(in.dims.size());
    for (uint64_t e : in.dims) signed_extents_.push_back(static_cast<int64_t>(e));
    if (plan.compares_values_of(i)) {
      const uint64_t width = tarnel_ir::element_width(in.dtype);
      if (width == 0) return false;
      const uint64_t bytes = checked_product(in.dims.span(), width);
      b.value_at = static_cast<uint32_t>(values_.size());
      b.value_bytes = static_cast<uint32_t>(bytes);
      const auto* p = static_cast<const uint8_t*>(in.data);
      // A copy, since the host's memory may hold other values by the next call.
      values_.insert(values_.end(), p, p + bytes);
    }
  }
  return true;
}

// Compares a new call's inputs with the recorded ones. After a false result data_ may be filled
// only in part, so run must not follow.
bool CallReplay::bind_inputs(const ort::OrtApi& api, const ort::OrtKernelContext* context) {
  if (!api.KernelContext_GetInputCount || !api.KernelContext_GetInput || !api.GetTensorData ||
      !api.GetTensorElementTypeAndShapeDataReference)
    return false;
  size_t count = 0;
  if (status::failed(api.KernelContext_GetInputCount(context, &count)) || count != bound_.size()) return false;
  for (size_t i = 0; i < count; ++i) {
    const Bound& b = bound_[i];
    const ort::OrtValue* value = nullptr;
    if (status::failed(api.KernelContext_GetInput(context, i, &value))) return false;
    if (!value || b.kind == Bound::Kind::Absent) {
      // Reached when either side is absent; the input passes only if both are.
      if (value || b.kind != Bound::Kind::Absent) return false;
      data_[i] = nullptr;
      continue;
    }
    const void* data = nullptr;
    if (b.kind == Bound::Kind::Constant) {
      // The address alone identifies a constant; its dtype and shape are not read again.
      if (status::failed(api.GetTensorData(value, &data)) || data != b.data) return false;
      data_[i] = data;
      continue;
    }
    ort::ONNXTensorElementDataType t = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    const int64_t* shape = nullptr;
    size_t rank = 0;
    if (status::failed(api.GetTensorElementTypeAndShapeDataReference(value, &t, &shape, &rank)) || rank != b.rank ||
        kernel_ctx::dtype_from_report(static_cast<int>(t)) != b.dtype)
      return false;
    // The extents were stored as int64_t, the host's own type, so the bytes compare directly. A
    // scalar has none, and its shape pointer may be null.
    if (rank != 0 && (!shape || std::memcmp(shape, signed_extents_.data() + b.dims, rank * sizeof(int64_t)) != 0))
      return false;
    if (status::failed(api.GetTensorData(value, &data))) return false;
    if (!data) {
      // Null is accepted only for a tensor without elements, and is replaced because kernels take
      // a null address for an absent input.
      if (b.count != 0) return false;
      data = kernel_ctx::empty_tensor_address();
    }
    // value_bytes stays 0 for inputs whose values the plan does not compare.
    if (b.value_bytes != 0 && std::memcmp(data, values_.data() + b.value_at, b.value_bytes) != 0) return false;
    data_[i] = data;
  }
  return true;
}

// Takes addresses from inputs that have already been read. Nothing is compared here, so the caller
// must know that they fit the layout.
void CallReplay::bind_read_inputs(std::span<const kernel_ctx::OwnedInput> inputs) {
  for (size_t i = 0; i < inputs.size() && i < data_.size(); ++i) data_[i] = inputs[i].data;
}

// Walks the nodes once, noting by index where each value lives while the vectors still grow, then
// sizes the arena and turns the indexes into pointers. On false the members may be half filled,
// and build drops them.
bool CallReplay::lay_out(const ExportedComputeInfo& info, const ShapePlan& plan,
                         std::span<const kernel_ctx::OwnedInput> inputs) {
  if (!info.routing || !plan.holds() || !info.host_resident || info.device_staging) return false;
  const SubgraphRouting& routing = *info.routing;
  const size_t nodes = info.entries.size();
  if (views_.size() != nodes || routing.node_inputs.size() != nodes || routing.node_outputs.size() != nodes)
    return false;
  if (!expect_inputs(info, plan, inputs)) return false;

  // A view decision follows its node's operands past the first: each must
  // be the same on every call the shape plan lets through.
  for (size_t n = 0; n < nodes; ++n) {
    const CompiledKernelEntry& entry = info.entries[n];
    if (entry.applied_by_producer) continue;
    // Without a kernel there is nothing to replay, and outputs sized by the kernel have no shape
    // to fix in advance.
    if (!entry.kernel || entry.strategy.is<ShapeInference::KernelSized>()) return false;
    if (entry.asks_workspace && n >= info.workspace_plans.size()) return false;
    if (!entry.may_produce_views) continue;
    const std::vector<NodeInputSource>& sources = routing.node_inputs[n];
    for (size_t i = 1; i < sources.size(); ++i) {
      const NodeInputSource& src = sources[i];
      // Values computed inside the group are not compared between calls, so nothing would show
      // that this operand had changed.
      if (src.kind == NodeInputSource::Kind::Intermediate) return false;
      if (src.kind == NodeInputSource::Kind::GraphInput && !info.constant_inputs.is_constant(src.index) &&
          !plan.compares_values_of(src.index))
        return false;
    }
  }

  std::vector<Place> places(routing.buffer_count);
  std::vector<Root> roots;
  // A view whose address has to wait, as the arena is allocated only once all roots are known.
  // `output` says whether `view` indexes out_views_ or in_views_.
  struct ArenaRef {
    bool output = false;
    uint32_t view = 0;
    uint32_t root = 0;
  };
  std::vector<ArenaRef> arena_refs;
  // Nodes passed over since the last step, kept so that run still counts them as executed. If
  // nodes 0 and 1 are skipped, node 2's step carries 2; those after the last step go to
  // skipped_after_.
  uint32_t skipped = 0;
  const ReleaseSchedule& schedule = info.release;

  // Extends the life of each root released after node n. A view's place names the root beneath it,
  // so releasing the view counts too: a root written at node 0, viewed at node 1 and released
  // through that view after node 4 gets last = 4.
  auto release_after = [&](size_t n) {
    for (uint64_t b : schedule.after(n))
      if (b < places.size() && places[b].kind == Place::Kind::Root)
        roots[places[b].at].last = std::max(roots[places[b].at].last, n);
  };

  for (size_t n = 0; n < nodes; ++n) {
    const CompiledKernelEntry& entry = info.entries[n];
    const std::vector<NodeInputSource>& sources = routing.node_inputs[n];
    const std::vector<NodeOutputSink>& sinks = routing.node_outputs[n];
    if (entry.applied_by_producer) {
      ++skipped;
      // Needed even without a step, since the schedule may release values at this node.
      release_after(n);
      continue;
    }
    const std::vector<DimVec>& shapes = plan.shapes(n);

    if (views_[n]) {
      // Output 0 shares the bytes of the input it is a view of.
      const View v = *views_[n];
      if (v.input >= sources.size() || sinks.size() != 1 || shapes.size() != 1 ||
          sinks[0].kind != NodeOutputSink::Kind::Intermediate || sinks[0].index >= places.size())
        return false;
      const NodeInputSource& src = sources[v.input];
      Place p;
      if (src.kind == NodeInputSource::Kind::GraphInput) {
        if (src.index >= inputs.size()) return false;
        p.kind = Place::Kind::Input;
        p.at = static_cast<uint32_t>(src.index);
        p.device = inputs[src.index].device;
        p.dtype = inputs[src.index].dtype;
      } else if (src.kind == NodeInputSource::Kind::Intermediate && src.index < places.size() &&
                 places[src.index].kind != Place::Kind::Unset) {
        // A view of a view takes over the source's root or input, so chains end at the memory that
        // really holds the bytes.
        const Place& from = places[src.index];
        p.kind = from.kind;
        p.at = from.at;
        p.device = from.device;
        p.dtype = from.dtype;
      } else {
        return false;
      }
      p.byte_offset = v.byte_offset;
      p.dims = shapes[0];
      contiguous_strides_into(shapes[0].span(), p.strides);
      places[sinks[0].index] = std::move(p);
      ++skipped;
      release_after(n);
      continue;
    }

    Step step;
    step.entry = static_cast<uint32_t>(n);
    step.skipped_before = skipped;
    skipped = 0;
    step.in_begin = static_cast<uint32_t>(in_views_.size());
    step.in_count = static_cast<uint32_t>(sources.size());
    for (const NodeInputSource& src : sources) {
      const auto at = static_cast<uint32_t>(in_views_.size());
      // The reference holds only until the next emplace_back, which may move the vector; patches_
      // and arena_refs therefore keep the index.
      tarnel_ep_api::TensorView& v = in_views_.emplace_back();
      if (src.kind == NodeInputSource::Kind::GraphInput) {
        if (src.index >= inputs.size()) return false;
        const kernel_ctx::OwnedInput& in = inputs[src.index];
        in_lists_.push_back(add_lists(in.dims.span()));
        v.device = in.device;
        v.dtype = in.dtype;
        // The address changes from call to call, so run fills it in from data_.
        patches_.push_back(Patch{at, static_cast<uint32_t>(src.index)});
      } else if (src.kind == NodeInputSource::Kind::Intermediate) {
        if (src.index >= places.size() || places[src.index].kind == Place::Kind::Unset) return false;
        const Place& p = places[src.index];
        in_lists_.push_back(add_lists(p.dims.span()));
        v.byte_offset = p.byte_offset;
        v.device = p.device;
        v.dtype = p.dtype;
        if (p.kind == Place::Kind::Input) {
          // A view of a graph input follows that input's address on each call; the byte offset set
          // above stays fixed.
          patches_.push_back(Patch{at, p.at});
        } else {
          arena_refs.push_back(ArenaRef{false, at, p.at});
        }
      } else {
        // An operand of neither kind still gets an entry, so that in_lists_ and in_views_ share
        // their indexes.
        in_lists_.push_back(Lists{});
      }
    }

    step.out_begin = static_cast<uint32_t>(out_views_.size());
    step.out_count = static_cast<uint32_t>(shapes.size());
    step.alloc_begin = static_cast<uint32_t>(outputs_.size());
    for (size_t i = 0; i < shapes.size(); ++i) {
      const auto at = static_cast<uint32_t>(out_views_.size());
      tarnel_ep_api::TensorMut& m = out_views_.emplace_back();
      out_lists_.push_back(add_lists(shapes[i].span()));
      if (entry.is_absent_output(i)) {
        auto d = make_discard_buffer(i, shapes[i].span(), entry.output_dtypes);
        if (!d) return false;
        m.data = d->bytes.data();
        m.dtype = d->dtype;
        m.absent = true;
        // m.data was taken before this move, so the buffer must keep its address when moved. It
        // lives as long as the layout, and every run writes to it.
        discards_.push_back(std::move(d->bytes));
        continue;
      }
      if (i >= entry.output_dtypes.size() || i >= sinks.size()) return false;
      const NodeOutputSink& sink = sinks[i];
      m.dtype = entry.output_dtypes[i];
      if (sink.kind == NodeOutputSink::Kind::GraphOutput) {
        // The host supplies this memory anew on each call, so only the request is recorded here.
        Output o;
        o.view = at;
        o.shape = static_cast<uint32_t>(signed_extents_.size());
        o.rank = static_cast<uint32_t>(shapes[i].size());
        o.index = sink.index;
        o.count = checked_product(shapes[i].span(), 1);
        o.dtype = m.dtype;
        for (uint64_t e : shapes[i]) signed_extents_.push_back(static_cast<int64_t>(e));
        outputs_.push_back(o);
      } else if (sink.kind == NodeOutputSink::Kind::Intermediate) {
        // Overwriting a slot already set would lose its link to the earlier root, whose life could
        // then no longer be extended.
        if (sink.index >= places.size() || places[sink.index].kind != Place::Kind::Unset) return false;
        const auto r = static_cast<uint32_t>(roots.size());
        // Starting with last = n gives even an output that nobody reads its own bytes while its
        // kernel runs.
        roots.push_back(Root{checked_product(shapes[i].span(), tarnel_ir::element_width(m.dtype)), n, n, 0});
        Place& p = places[sink.index];
        p.kind = Place::Kind::Root;
        p.at = r;
        p.dims = shapes[i];
        contiguous_strides_into(shapes[i].span(), p.strides);
        p.dtype = m.dtype;
        arena_refs.push_back(ArenaRef{true, at, r});
      } else {
        return false;
      }
    }
    step.alloc_count = static_cast<uint32_t>(outputs_.size()) - step.alloc_begin;
    steps_.push_back(step);
    release_after(n);
  }
  skipped_after_ = skipped;

  arena_bytes_ = place_roots(roots);
  // The arena is held between calls, hence the cap; a size of exactly kMaxArenaBytes passes.
  if (arena_bytes_ > kMaxArenaBytes) return false;
  if (arena_bytes_ != 0)
    arena_.reset(static_cast<uint8_t*>(::operator new(arena_bytes_, std::align_val_t{kAlign})));

  // The lists are final: the views take their spans.
  for (size_t i = 0; i < in_views_.size(); ++i) {
    const Lists& l = in_lists_[i];
    in_views_[i].dims = std::span<const uint64_t>(extents_.data() + l.dims, l.rank);
    in_views_[i].strides = std::span<const uint64_t>(extents_.data() + l.strides, l.rank);
  }
  for (size_t i = 0; i < out_views_.size(); ++i) {
    const Lists& l = out_lists_[i];
    out_views_[i].dims = std::span<const uint64_t>(extents_.data() + l.dims, l.rank);
    out_views_[i].strides = std::span<const uint64_t>(extents_.data() + l.strides, l.rank);
  }
  // A value without elements owns no bytes, but still needs an address: a
  // null one means "absent" to kernels.
  for (const ArenaRef& ref : arena_refs) {
    const Root& root = roots[ref.root];
    void* data = root.bytes == 0 ? const_cast<void*>(kernel_ctx::empty_tensor_address()) : arena_.get() + root.offset;
    if (ref.output) {
      out_views_[ref.view].data = data;
    } else {
      in_views_[ref.view].data = data;
    }
  }
  return true;
}

// Needs a finished layout and data_ bound for this very call. The first failure ends the run,
// leaving later steps unexecuted.
PluginResult<void> CallReplay::run(CallContext& call) {
  ExportedComputeInfo& info = call.info;
  for (const Patch& p : patches_) in_views_[p.view].data = data_[p.input];

  // Counted once per call, however it ends.
  struct CountExecuted {
    uint64_t n = 0;
    ~CountExecuted() {
      if (n) telemetry::add(telemetry::EXECUTED_NODE_COUNT, n);
    }
  } executed;

  CallMemoryInfo call_memory;
  for (const Step& step : steps_) {
    executed.n += step.skipped_before;
    const CompiledKernelEntry& entry = info.entries[step.entry];
    for (uint32_t k = step.alloc_begin; k < step.alloc_begin + step.alloc_count; ++k) {
      const Output& o = outputs_[k];
      out_views_[o.view].data = TARNEL_TRY(within(
          "Compute", kernel_ctx::allocate_output_data(call.api, call.context, o.index,
                                                      std::span<const int64_t>(signed_extents_.data() + o.shape, o.rank),
                                                      o.count, o.dtype)));
    }
    const std::span<const tarnel_ep_api::TensorView> in(in_views_.data() + step.in_begin, step.in_count);
    const std::span<const tarnel_ep_api::TensorMut> out(out_views_.data() + step.out_begin, step.out_count);

    std::optional<tarnel_ep_api::WorkspaceRegion> workspace;
    if (entry.asks_workspace) {
      const NumberedText label("Compute: node ", step.entry);
      const WorkspaceOperands operands{call.context, {}, info.routing->node_inputs[step.entry], &call_memory, nullptr};
      workspace = TARNEL_TRY(
          prepare_workspace(call.api, operands, *entry.kernel, *info.workspace_plans[step.entry], in, label.view()));
    }
    {
      // The scope covers the kernel alone; the host's allocation and the workspace preparation
      // stay out of the timing.
      const kernel_profile::KernelScope timed(entry.op_type, in);
      const uint64_t begun = host_pool::timeline::on() ? host_pool::timeline::now() : 0;
      if (auto r = entry.kernel->execute_with_workspace(in, out, workspace); !r)
        return std::unexpected(kernel_failure(r.error()));
      // Zero means that the timeline was off when the kernel began, so there is no start time to
      // record.
      if (begun) [[unlikely]]
        host_pool::timeline::kernel(begun, host_pool::timeline::now());
    }
    // Reached only on success: if the third step fails and nothing was skipped, the total added is
    // 2.
    ++executed.n;
  }
  executed.n += skipped_after_;
  return {};
}

}  // namespace tarnel_ep_plugin::compute
