// A routed group's call, laid out once and replayed while its graph inputs
// agree with the call it was laid out from.
//
// The shape plan (shape_plan.h) already keeps every node's output shapes
// for as long as the graph inputs' presence, types, devices, extents and
// read values agree. With the shapes fixed, so is everything else a call of
// a host group works out node by node: which outputs are views of an input
// and where, the size and lifetime of every intermediate, each node's input
// and output views. A group of tiny nodes spent most of its call on that
// work (a chain of a hundred eight-element Adds: some 1700 instructions a
// node, a quarter of them the kernel's), so the call that
// records the shape plan also notes which nodes made views, and from the
// two a replay is laid out: the intermediates at fixed offsets of one block
// of its own (two values live at the same time never share bytes), every
// view built. A replayed call patches the graph inputs' addresses into the
// views that read them, asks the host for each graph output just before the
// node that writes it (as every call does), and runs the kernels.
//
// A view decision may depend on the values of a node's operands past the
// first (a target shape, starts and ends): only a group where each such
// operand is a constant initializer or an input whose values the shape plan
// compares is laid out. Intermediates of more than kMaxArenaBytes in all are
// left to the per-thread pool: their kernels outweigh the binding, and a
// block kept per group would hold their memory between calls.
//
// Not thread-safe: a caller uses it only while it holds the compute info's
// memos (compute.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_plugin/dim_vec.h"
#include "ep_plugin/error.h"
#include "ep_plugin/kernel_ctx.h"
#include "ir/dtype.h"

namespace tarnel_ep_plugin::compute {

struct ExportedComputeInfo;
struct CallContext;
class ShapePlan;
namespace ort = zendra_ort_sys;

class CallReplay {
 public:
  static constexpr uint64_t kMaxArenaBytes = uint64_t{1} << 20;

  // Output 0 of a node made as a view of its input `input` at `byte_offset`.
  struct View {
    size_t input = 0;
    uint64_t byte_offset = 0;
  };

  CallReplay() = default;
  CallReplay(const CallReplay&) = delete;
  CallReplay& operator=(const CallReplay&) = delete;

  bool ready() const { return ready_; }
  // Forgets the layout and starts noting a call of `nodes` nodes.
  void begin_trace(size_t nodes);
  // During the noted call: node n's output became a view.
  void trace_view(size_t n, View v) {
    if (n < views_.size()) views_[n] = v;
  }
  // After the noted call succeeded and its shapes were kept: lays the call
  // out from what it noted, or keeps nothing when the group does not fit.
  void build(const ExportedComputeInfo& info, const ShapePlan& plan, std::span<const kernel_ctx::OwnedInput> inputs);
  void drop();

  // Reads the call's inputs straight from the host and answers whether
  // they agree with those the layout came from: the constants at the same
  // addresses, the other inputs of the same types and extents, and of the
  // same values where the shape plan compares them. Nothing is kept of a
  // call that does not agree; it reads its inputs again the usual way.
  bool bind_inputs(const ort::OrtApi& api, const ort::OrtKernelContext* context);
  // Takes the addresses of inputs the usual reading made, which the shape
  // plan found to agree with the layout's.
  void bind_read_inputs(std::span<const kernel_ctx::OwnedInput> inputs);
  // One call on the laid-out group, on the inputs bound last.
  PluginResult<void> run(CallContext& call);

  // The arena's size, for the tests.
  uint64_t arena_bytes() const { return arena_bytes_; }

 private:
  // A kernel-context input as the layout expects it.
  struct Bound {
    enum class Kind : uint8_t { Absent, Constant, Ordinary };
    Kind kind = Kind::Absent;
    tarnel_ir::DataType dtype = tarnel_ir::DataType::Undefined;
    uint32_t dims = 0, rank = 0;  // into signed_extents_
    uint64_t count = 0;           // elements
    const void* data = nullptr;   // a constant's address
    uint32_t value_at = 0, value_bytes = 0;  // into values_, when compared
  };
  struct Patch {
    uint32_t view = 0;   // into in_views_
    uint32_t input = 0;  // kernel-context input whose address it takes
  };
  struct Output {
    uint32_t view = 0;   // into out_views_
    uint32_t shape = 0;  // into signed_extents_
    uint32_t rank = 0;
    uint64_t index = 0;  // kernel-context output
    uint64_t count = 0;  // elements
    tarnel_ir::DataType dtype = tarnel_ir::DataType::Undefined;
  };
  struct Step {
    uint32_t entry = 0;
    uint32_t in_begin = 0, in_count = 0;
    uint32_t out_begin = 0, out_count = 0;
    uint32_t alloc_begin = 0, alloc_count = 0;
    uint32_t skipped_before = 0;  // nodes not run (views, folded nodes) since the last step
  };
  // Where a view's lists are, in extents_, until they become spans.
  struct Lists {
    uint32_t dims = 0, strides = 0, rank = 0;
  };

  bool lay_out(const ExportedComputeInfo& info, const ShapePlan& plan, std::span<const kernel_ctx::OwnedInput> inputs);
  bool expect_inputs(const ExportedComputeInfo& info, const ShapePlan& plan,
                     std::span<const kernel_ctx::OwnedInput> inputs);
  Lists add_lists(std::span<const uint64_t> dims);

  bool ready_ = false;
  std::vector<std::optional<View>> views_;  // of the call being noted
  std::vector<uint64_t> extents_;           // every view's dims and strides
  std::vector<int64_t> signed_extents_;     // the inputs' and graph outputs' extents as the host gives and takes them
  std::vector<Bound> bound_;
  std::vector<uint8_t> values_;
  std::vector<const void*> data_;  // of the inputs bound last
  std::vector<tarnel_ep_api::TensorView> in_views_;
  std::vector<tarnel_ep_api::TensorMut> out_views_;
  std::vector<Lists> in_lists_, out_lists_;
  std::vector<Patch> patches_;
  std::vector<Output> outputs_;
  std::vector<Step> steps_;
  uint32_t skipped_after_ = 0;
  std::vector<std::vector<uint8_t>> discards_;  // unbound outputs: written, never read
  uint64_t arena_bytes_ = 0;
  struct ArenaDeleter {
    void operator()(uint8_t* p) const noexcept;
  };
  std::unique_ptr<uint8_t, ArenaDeleter> arena_;
};

}  // namespace tarnel_ep_plugin::compute
