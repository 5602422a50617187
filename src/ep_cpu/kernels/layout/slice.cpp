/*
 * Turns starts, ends, axes and steps into one start/step/count plan per input axis, then either
 * copies the selection or describes it as a view. Both entry points share the operand reading and
 * the planning: execute folds the fully selected trailing axes into one block size and copies
 * blocks row by row, while view_outputs multiplies the plan into the input's strides and moves no
 * element. The kernel keeps no state, so each call plans anew from its own operands. A bad operand
 * is an error from execute but only a nullopt from view_outputs.
 */
#include "ep_cpu/kernels/layout/slice.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/layout/element_bytes.h"
#include "ep_cpu/kernels/layout/row_walk.h"
#include "ep_cpu/kernels/layout/slice_isa.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/layout.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::slice {

using tarnel_ir::cat;

namespace {

// ceil(diff / magnitude) for diff > 0, without overflow for any magnitude.
int64_t ceil_count(int64_t diff, uint64_t magnitude) {
  // Taking 1 off before dividing avoids the sum diff + magnitude - 1, which could wrap. For diff 5
  // and magnitude 2 this is 4 / 2 + 1 = 3, the indices 0, 2 and 4. A diff of 0 would wrap, so
  // callers compare start and end first.
  return static_cast<int64_t>((static_cast<uint64_t>(diff) - 1) / magnitude + 1);
}

struct Operands {
  std::vector<int64_t> starts, ends;
  std::optional<std::vector<int64_t>> axes, steps;
};

// Indexes inputs 1 and 2 without a test, so callers first make sure there are at least three
// inputs. An optional input that is left out stays nullopt and gets the defaults later; one that
// is present but empty is a list of length 0 and must match the length of starts.
Result<Operands> read_operands(std::span<const TensorView> inputs) {
  Operands o;
  o.starts = TARNEL_TRY(to_dense_i64(inputs[1]));
  o.ends = TARNEL_TRY(to_dense_i64(inputs[2]));
  if (inputs.size() >= 4 && input_present(inputs, 3)) o.axes = TARNEL_TRY(to_dense_i64(inputs[3]));
  if (inputs.size() >= 5 && input_present(inputs, 4)) o.steps = TARNEL_TRY(to_dense_i64(inputs[4]));
  return o;
}

Result<std::vector<SliceAxisPlan>> plan_of(std::span<const uint64_t> extents, Operands o) {
  const size_t n = o.starts.size();
  AxesSteps as = slice_axes_steps(n, std::move(o.axes), std::move(o.steps));
  return slice_plan(extents, o.starts, o.ends, as.axes, as.steps);
}

// A reversed axis selects every index too, but its step of -1 keeps it from counting as full,
// since its elements change order.
bool is_full(const SliceAxisPlan& p, uint64_t extent) {
  return p.start == 0 && p.step == 1 && static_cast<uint64_t>(p.count) == extent;
}

}  // namespace

AxesSteps slice_axes_steps(size_t starts_len, std::optional<std::vector<int64_t>> axes,
                           std::optional<std::vector<int64_t>> steps) {
  AxesSteps r;
  if (axes) {
    r.axes = std::move(*axes);
  } else {
    for (size_t i = 0; i < starts_len; ++i) r.axes.push_back(static_cast<int64_t>(i));
  }
  // Sized by the axes rather than by starts_len, so an axes list of the wrong length still fails
  // the length check in slice_plan.
  r.steps = steps ? std::move(*steps) : std::vector<int64_t>(r.axes.size(), 1);
  return r;
}

Result<std::vector<SliceAxisPlan>> slice_plan(std::span<const uint64_t> extents, std::span<const int64_t> starts,
                                              std::span<const int64_t> ends, std::span<const int64_t> axes,
                                              std::span<const int64_t> steps) {
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size()) {
    return tarnel_ep_api::fail("Slice: starts/ends/axes/steps length mismatch");
  }
  const int64_t rank = static_cast<int64_t>(extents.size());
  std::vector<SliceAxisPlan> plan(extents.size());
  // Axes that no entry names keep this whole-axis plan; the loop below overwrites the others.
  for (size_t a = 0; a < extents.size(); ++a) plan[a] = {0, 1, static_cast<int64_t>(extents[a])};
  for (size_t i = 0; i < starts.size(); ++i) {
    // A negative axis counts from the back: -1 at rank 4 is axis 3. The error text quotes the axis
    // as given, not the resolved one.
    const int64_t axis = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (axis < 0 || axis >= rank) return tarnel_ep_api::fail(cat("Slice: axis ", axes[i], " out of range for rank ", rank));
    const int64_t s = steps[i];
    if (s == 0) return tarnel_ep_api::fail("Slice: step must be non-zero");
    const int64_t d = static_cast<int64_t>(extents[axis]);
    // Adding the extent to a negative value cannot overflow. The sum may still be below 0, as with
    // -100 on extent 5, and the clamps below settle that.
    int64_t start = starts[i] < 0 ? starts[i] + d : starts[i];
    int64_t end = ends[i] < 0 ? ends[i] + d : ends[i];
    SliceAxisPlan p{0, s, 0};
    // Forward walk, end exclusive: extent 10, start 2, end 9, step 3 gives ceil(7 / 3) = 3
    // indices, 2, 5 and 8. With start at or past end the count stays 0.
    if (s > 0) {
      start = std::clamp<int64_t>(start, 0, d);
      end = std::clamp<int64_t>(end, 0, d);
      p.start = start;
      if (start < end) p.count = ceil_count(end - start, static_cast<uint64_t>(s));
    } else if (d > 0) {
      // An empty axis has no index to start a backward walk from: it selects
      // nothing and keeps start 0.
      start = std::clamp<int64_t>(start, 0, d - 1);
      // The end may go down to -1, one before the first index, or a backward walk could never
      // include index 0. Extent 5, start -1, end -100, step -2 becomes start 4, end -1 and count
      // ceil(5 / 2) = 3: indices 4, 2 and 0.
      end = std::clamp<int64_t>(end, -1, d - 1);
      p.start = start;
      // Negating as unsigned gives the right magnitude even for the smallest int64, whose signed
      // negation would overflow.
      if (end < start) p.count = ceil_count(start - end, 0 - static_cast<uint64_t>(s));
    }
    plan[axis] = p;
  }
  return plan;
}

Result<void> SliceKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Slice", inputs.size(), 3, 5, outputs.size()));
  const TensorView& data = inputs[0];
  const uint64_t width = TARNEL_TRY(elem_size(data.dtype));
  const DenseInput src = TARNEL_TRY(DenseInput::of(data));
  const std::vector<SliceAxisPlan> plan = TARNEL_TRY(plan_of(data.dims, TARNEL_TRY(read_operands(inputs))));

  const size_t rank = plan.size();
  uint64_t count = 1;
  for (const SliceAxisPlan& p : plan) count *= static_cast<uint64_t>(p.count);
  // One axis with count 0 empties the whole result. The code below can therefore rely on every
  // count being at least 1. A rank-0 input keeps the product 1 and goes on.
  if (count == 0) return write_dense_bytes(outputs[0], {});
  DenseOutput dst(outputs[0], count * width, inputs);

  // Walks back from the last axis while axes are fully selected, growing the block each copy
  // moves. With dims [2, 3, 4], width 4 and only axis 1 cut, it stops at outer 2 with a block of
  // 16 bytes. Full axes further out than the first cut one are not folded.
  size_t outer = rank;
  uint64_t block = width;
  while (outer > 0 && is_full(plan[outer - 1], data.dims[outer - 1])) {
    --outer;
    block *= data.dims[outer];
  }
  if (outer == 0) {
    copy_bytes(dst.data(), src.data(), src.size());
    return dst.finish();
  }

  // Rows over the outer axes but the last, whose selected blocks each row
  // copies; offsets in elements, two's complement, so negative steps
  // subtract.
  const std::vector<uint64_t> strides = tarnel_ir::compute_contiguous_strides(data.dims);
  const size_t inner_axis = outer - 1;
  std::vector<uint64_t> row_dims, row_steps;
  uint64_t base = 0;
  for (size_t a = 0; a < outer; ++a) {
    // The base takes the start of every outer axis, the inner one included, so the break comes
    // after this line. Only the axes before the inner one become row axes.
    base += static_cast<uint64_t>(plan[a].start) * strides[a];
    if (a == inner_axis) break;
    row_dims.push_back(static_cast<uint64_t>(plan[a].count));
    row_steps.push_back(static_cast<uint64_t>(plan[a].step) * strides[a]);
  }
  uint64_t per_row = static_cast<uint64_t>(plan[inner_axis].count);
  uint64_t step = static_cast<uint64_t>(plan[inner_axis].step) * strides[inner_axis];
  const uint8_t* from = src.data();
  uint8_t* to = dst.data();
  // Adjacent blocks make one block per row; a single row is then one
  // contiguous copy, which copy_bytes splits over the threads.
  if (step * width == block) {
    block *= per_row;
    step *= per_row;
    per_row = 1;
    if (row_dims.empty()) {
      copy_bytes(to, from + base * width, block);
      return dst.finish();
    }
  }
  // Every other element of 2 or 4 bytes (an even/odd split) has a vector body.
  const bool every_other = block == width && step == 2 && (width == 2 || width == 4) && has_isa(IsaTier::Avx512);
  auto copy_rows = [&]<class E>() {
    // Each row's destination follows from its number r alone, so a row does not depend on any row
    // before it.
    layout::for_rows(row_dims, row_steps, count * width, [&](uint64_t r, uint64_t off) {
      if (every_other) {
        avx512::every_other(width, from + (base + off) * width, per_row, to + r * per_row * width);
        return;
      }
      // Locals, not the captures: the stores below may alias anything the
      // compiler cannot see is apart, and would make it reload every capture
      // on every element.
      const uint64_t n = per_row, stride = step * width, bytes = block;
      const uint8_t* in = from + (base + off) * width;
      uint8_t* out = to + r * n * bytes;
      for (uint64_t k = 0; k < n; ++k, in += stride, out += bytes) {
        if constexpr (std::is_void_v<E>) {
          std::memcpy(out, in, bytes);
        } else {
          layout::copy_element<E>(out, in);
        }
      }
    });
  };
  // Blocks of one element move as one typed load and store.
  if (block == width) {
    layout::with_element(width, copy_rows);
  } else {
    copy_rows.template operator()<void>();
  }
  return dst.finish();
}

std::optional<std::vector<tarnel_ep_api::OutputView>> SliceKernel::view_outputs(
    std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata>, size_t num_outputs) const {
  // The count test has to come before read_operands, which indexes inputs 1 and 2.
  if (inputs.size() < 3 || num_outputs != 1) return std::nullopt;
  const TensorView& data = inputs[0];
  const uint64_t width = tarnel_ir::element_width(data.dtype);
  if (width == 0 || data.strides.size() != data.dims.size()) return std::nullopt;
  auto operands = read_operands(inputs);
  if (!operands) return std::nullopt;
  auto plan = plan_of(data.dims, std::move(*operands));
  if (!plan) return std::nullopt;
  tarnel_ep_api::OutputView view;
  uint64_t offset = 0;  // in elements, wrapping as signed arithmetic would
  for (size_t a = 0; a < plan->size(); ++a) {
    const SliceAxisPlan& p = (*plan)[a];
    if (p.count == 0) return std::nullopt;
    view.dims.push_back(static_cast<uint64_t>(p.count));
    // Multiplying the input's own strides lets an already strided input work as well. Reversing an
    // axis of extent 10 and stride 1 gives offset 9 and a stride of -1 in two's complement.
    view.strides.push_back(data.strides[a] * static_cast<uint64_t>(p.step));
    offset += static_cast<uint64_t>(p.start) * data.strides[a];
  }
  view.input = 0;
  view.byte_offset = data.byte_offset + offset * width;
  return std::vector<tarnel_ep_api::OutputView>{std::move(view)};
}

// Slice takes its parameters as inputs, so no attribute is read here and creation has nothing to
// reject.
Result<std::unique_ptr<tarnel_ep_api::Kernel>> SliceFactory::create(const tarnel_ir::Node&,
                                                                    std::span<const std::vector<int64_t>>) const {
  return std::make_unique<SliceKernel>();
}

}  // namespace tarnel_ep_cpu::kernels::slice
