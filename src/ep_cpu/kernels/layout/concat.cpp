/*
 * Joins tensors along one axis by copying raw bytes, so the element type matters only through its
 * width. The factory stores the axis as given, and each execute resolves it against input 0,
 * checks every view, shape and byte count, and only then writes. A large output whose inputs are
 * all contiguous is cut into byte chunks that tasks fill independently. Otherwise one thread
 * places the inputs one after another, by whole slabs when contiguous and element by element when
 * strided. The axis and shape product helpers report failure as an error result, which execute
 * passes on.
 */
#include "ep_cpu/kernels/layout/concat.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/layout/row_copy.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/strided.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::concat {

using tarnel_ir::cat;

namespace {

// Shortens the messages in execute. In cut_axis a parameter of the same name hides it, so that
// function calls dims_text directly.
std::string dims(std::span<const uint64_t> d) { return dims_text(d); }

// Below this much output one thread finishes before workers would arrive.
constexpr uint64_t kSerialBytes = 262'144;
// Both the chunk length and the factor that turns a chunk index into a byte offset, so the two
// uses must agree. An output at the serial limit gives 262144 / 65536 = 4 chunks.
constexpr uint64_t kChunkBytes = 65'536;

// Fills output bytes [begin, begin + run.size()) from contiguous inputs. The
// output is `outer` blocks, each the inputs' slabs side by side, so any byte
// range is a walk over (block, input) pieces; ranges are disjoint, so tasks
// never share a destination byte.
void fill_range(std::span<const TensorView> inputs, std::span<const uint64_t> slab, uint64_t block_bytes,
                uint64_t begin, std::span<uint8_t> run) {
  // block_bytes must not be zero; execute returns early for an empty output, which ensures it.
  uint64_t j = begin / block_bytes;
  uint64_t within = begin % block_bytes;
  // Finds the input that holds the first byte. With slabs of 8, 0 and 4 bytes and begin = 20, j is
  // 1 and within is 8; the loop passes inputs 0 and 1 and stops at k = 2 with within = 0. It
  // cannot run off the end, because within starts below the sum of the slabs.
  size_t k = 0;
  while (within >= slab[k]) within -= slab[k++];
  uint8_t* out = run.data();
  uint64_t left = run.size();
  while (left != 0) {
    // A piece ends at its slab's end or the run's end, whichever comes first. Only the first piece
    // can start inside a slab, hence the reset of within below.
    const uint64_t n = std::min(slab[k] - within, left);
    // A contiguous input stores its slabs back to back, one per block, so block j's slab starts at
    // j * slab[k].
    std::memcpy(out, inputs[k].bytes() + j * slab[k] + within, n);
    out += n;
    left -= n;
    within = 0;
    // Empty inputs have a zero slab and are stepped over.
    do {
      // Passing the last input starts the next block at input 0.
      if (++k == inputs.size()) {
        k = 0;
        ++j;
      }
    } while (left != 0 && slab[k] == 0);
  }
}

}  // namespace

// The label only names the product in the error text. For axis 0 execute passes an empty span for
// the outer count, and the copies need a count of 1 from it.
Result<uint64_t> shape_product(std::span<const uint64_t> extents, std::string_view label) {
  const std::optional<uint64_t> n = checked_product(extents);
  if (!n) {
    return tarnel_ep_api::fail(cat("Concat: WHAT: shape product overflow while computing ", label,
                                   ". WHY: the tensor shape is too large to address on this platform. HOW: use "
                                   "smaller tensor dimensions."));
  }
  return *n;
}

// The text arguments only shape the error messages, so another operator can use the same axis rule
// under its own name. For rank 3, axis -1 gives 2 and -3 gives 0, while 3 and -4 are refused.
Result<size_t> cut_axis(std::string_view op, std::string_view verb, std::string_view wanted, std::string_view input,
                        int64_t axis, std::span<const uint64_t> dims) {
  const int64_t rank = static_cast<int64_t>(dims.size());
  if (rank == 0) {
    return tarnel_ep_api::fail(cat(op, ": WHAT: input 0 is scalar (shape []). WHY: a scalar has no axis to ", verb,
                                   ". HOW: provide ", wanted, "."));
  }
  // The sum cannot overflow, since a negative axis is added to a positive rank. An axis below
  // -rank stays negative and fails the range check.
  const int64_t signed_axis = axis < 0 ? axis + rank : axis;
  if (signed_axis < 0 || signed_axis >= rank) {
    return tarnel_ep_api::fail(cat(op, ": WHAT: axis ", axis, " is out of range for ", input, " shape ", dims_text(dims),
                                   " (rank ", rank, "). WHY: the axis must identify an existing dimension. HOW: use an "
                                   "axis in [-", rank, ", ", rank, ")."));
  }
  return static_cast<size_t>(signed_axis);
}

Result<void> ConcatKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (inputs.empty()) {
    return tarnel_ep_api::fail(
        "Concat: WHAT: received no inputs. WHY: concatenation requires at least one tensor. HOW: connect one or "
        "more tensors to the Concat node.");
  }
  if (outputs.empty()) {
    return tarnel_ep_api::fail(
        "Concat: WHAT: received no output view. WHY: the kernel needs the executor's pre-shaped output allocation. "
        "HOW: allocate and pass one Concat output.");
  }
  // Input 0 sets the rank and the extents that the other inputs must match. From here on axis is
  // the resolved, non-negative index, and later messages print that form.
  const TensorView& first = inputs[0];
  const size_t axis =
      TARNEL_TRY(cut_axis("Concat", "concatenate", "rank-1-or-higher inputs", "input 0", axis_, first.dims));
  const TensorMut& out = outputs[0];
  if (auto v = out.validate(); !v) {
    return tarnel_ep_api::fail(cat("Concat: WHAT: output view ", dims(out.dims), " is invalid: ", v.error().message(),
                                   ". WHY: Concat writes directly into the executor-provided output allocation. HOW: "
                                   "provide a valid, pre-shaped contiguous output view."));
  }
  if (!out.is_contiguous()) {
    return tarnel_ep_api::fail(cat("Concat: WHAT: output shape ", dims(out.dims), " has non-contiguous strides ",
                                   dims(out.strides), ". WHY: direct slab copies require a contiguous "
                                   "executor-provided output. HOW: allocate the Concat output in contiguous row-major "
                                   "layout."));
  }
  auto width_or = elem_size(out.dtype);
  if (!width_or) {
    return tarnel_ep_api::fail(cat("Concat: WHAT: output dtype ", out.dtype, " has no supported fixed-width byte "
                                   "layout: ", width_or.error().message(), ". WHY: byte-agnostic Concat copies whole "
                                   "fixed-width elements. HOW: use a fixed-width tensor dtype."));
  }
  // Taken from the output, but valid for every input, because the loop below refuses an input of
  // another dtype.
  const uint64_t width = *width_or;

  std::vector<uint64_t> required(first.dims.begin(), first.dims.end());
  // Starts at zero so that the loop can add every input, input 0 included: [2, 3] and [2, 5] on
  // axis 1 give 0 + 3 + 5, so [2, 8].
  required[axis] = 0;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const TensorView& in = inputs[k];
    if (auto v = in.validate(); !v) {
      return tarnel_ep_api::fail(cat("Concat: WHAT: input ", k, " view ", dims(in.dims), " is invalid: ",
                                     v.error().message(), ". WHY: Concat must safely address every source element. "
                                     "HOW: provide a valid tensor view with matching shape/strides."));
    }
    // Must come before the extent checks, which index both shapes by the same d and by axis.
    if (in.rank() != first.rank()) {
      return tarnel_ep_api::fail(cat("Concat: WHAT: input ", k, " shape ", dims(in.dims), " has rank ", in.rank(),
                                     ", but input 0 shape ", dims(first.dims), " has rank ", first.rank(),
                                     ". WHY: all inputs must have the same rank. HOW: reshape input ", k, " to rank ",
                                     first.rank(), " before concatenating along axis ", axis, "."));
    }
    if (in.dtype != out.dtype) {
      return tarnel_ep_api::fail(cat("Concat: WHAT: input ", k, " dtype ", in.dtype, " differs from output dtype ",
                                     out.dtype, ". WHY: Concat joins tensors of one dtype. HOW: cast input ", k,
                                     " to ", out.dtype, " before concatenating along axis ", axis, "."));
    }
    for (size_t d = 0; d < in.rank(); ++d) {
      if (d != axis && in.dims[d] != first.dims[d]) {
        return tarnel_ep_api::fail(cat("Concat: WHAT: input ", k, " shape ", dims(in.dims),
                                       " is incompatible with input 0 shape ", dims(first.dims), " at dimension ", d,
                                       " while concatenating axis ", axis, ". WHY: every non-concat dimension must "
                                       "match. HOW: make dimension ", d, " equal to ", first.dims[d], " for input ",
                                       k, "."));
      }
    }
    if (__builtin_add_overflow(required[axis], in.dims[axis], &required[axis])) {
      return tarnel_ep_api::fail(cat("Concat: WHAT: concatenated axis ", axis, " overflows while adding input ", k,
                                     " shape ", dims(in.dims), ". WHY: the output axis is too large to address. HOW: "
                                     "reduce the input extents along axis ", axis, "."));
    }
  }
  // The copies below take their destination offsets from required, so an exact match keeps them
  // inside the output.
  if (!std::ranges::equal(out.dims, required)) {
    return tarnel_ep_api::fail(cat("Concat: WHAT: executor supplied output shape ", dims(out.dims),
                                   ", but inputs require ", dims(required), " for axis ", axis,
                                   ". WHY: the output must contain every input exactly once. HOW: allocate the Concat "
                                   "output with shape ", dims(required), "."));
  }
  const std::span<const uint64_t> req(required);
  // For an output of [2, 8, 4] f32 on axis 1, outer is 2, inner is 4, inner_bytes is 16 and
  // total_bytes is 256.
  const uint64_t outer = TARNEL_TRY(shape_product(req.first(axis), "outer block count"));
  const uint64_t inner = TARNEL_TRY(shape_product(req.subspan(axis + 1), "inner element count"));
  uint64_t inner_bytes = 0, total_bytes = 0;
  if (__builtin_mul_overflow(inner, width, &inner_bytes)) {
    return tarnel_ep_api::fail(
        "Concat: WHAT: inner byte count overflowed. WHY: the trailing dimensions and element size exceed addressable "
        "memory. HOW: use smaller tensor dimensions.");
  }
  // Needs its own check: outer and inner can each fit while their product with the axis extent
  // does not.
  const uint64_t total = TARNEL_TRY(shape_product(req, "output element count"));
  if (__builtin_mul_overflow(total, width, &total_bytes)) {
    return tarnel_ep_api::fail(
        "Concat: WHAT: output byte count overflowed. WHY: the output shape and element size exceed addressable "
        "memory. HOW: use smaller tensor dimensions.");
  }
  // An empty output is a success. Past this point no extent of the output is zero, so the block
  // size used as a divisor in fill_range is not zero either.
  if (total == 0) return {};

  uint8_t* dst = out.bytes();
  const uint64_t out_axis = required[axis];
  // fill_range addresses its sources as flat bytes, so a single strided input sends the whole call
  // down the serial path.
  if (total_bytes >= kSerialBytes && std::ranges::all_of(inputs, [](const TensorView& in) { return in.is_contiguous(); })) {
    std::vector<uint64_t> slab(inputs.size());
    // These products need no overflow check: no input's axis extent exceeds out_axis, and
    // total_bytes, already checked, is at least out_axis * inner_bytes.
    for (size_t k = 0; k < inputs.size(); ++k) slab[k] = inputs[k].dims[axis] * inner_bytes;
    const uint64_t block_bytes = out_axis * inner_bytes;
    task_runtime::chunk_runs_mut(std::span<uint8_t>(dst, total_bytes), kChunkBytes,
                                            [&](size_t first_chunk, std::span<uint8_t> run) {
                                              // A chunk may begin in the middle of a slab, so each
                                              // task works out its own starting block and input
                                              // from its byte offset. The lambda holds slab and
                                              // block_bytes by reference, so they must outlive the
                                              // tasks.
                                              fill_range(inputs, slab, block_bytes, first_chunk * kChunkBytes, run);
                                            });
    return {};
  }
  // Sum of the axis extents already placed, which is where the next input begins within every
  // output block.
  uint64_t axis_offset = 0;
  for (const TensorView& in : inputs) {
    const uint64_t a = in.dims[axis];
    if (a == 0) continue;
    uint64_t slab = 0;
    if (__builtin_mul_overflow(a, inner_bytes, &slab)) {
      return tarnel_ep_api::fail(cat("Concat: WHAT: input slab byte count overflowed for shape ", dims(in.dims),
                                     ", axis ", axis, ". WHY: the axis extent and inner byte count exceed addressable "
                                     "memory. HOW: use smaller tensor dimensions."));
    }
    if (in.is_contiguous()) {
      // One row per outer block. For f32 inputs [2, 3, 4] and [2, 5, 4] on axis 1, the second
      // starts at byte 3 * 16 = 48 and writes 80 bytes in each 128-byte block.
      layout::copy_rows(dst + axis_offset * inner_bytes, out_axis * inner_bytes, in.bytes(), slab, outer, slab);
    } else {
      // Row-major input order is outer block, then axis position, then inner
      // element: runs of a x inner elements per outer block.
      const uint64_t run = a * inner;
      const uint8_t* src = in.bytes();
      strided::for_each_offset(in.dims, in.strides, [&](uint64_t i, uint64_t off) {
        const uint64_t j = i / run;
        // i counts the input's elements in row-major order. For the second of [2, 3] and [2, 5] on
        // axis 1, run is 5; i = 7 gives j = 1 and to = (1 * 8 + 3) * 1 + 2 = 13, which is row 1,
        // column 5.
        const uint64_t to = (j * out_axis + axis_offset) * inner + (i - j * run);
        // Both positions count elements, so each is scaled by width. memcpy needs neither the
        // element type nor an aligned address.
        std::memcpy(dst + to * width, src + off * width, width);
      });
    }
    axis_offset += a;
  }
  return {};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ConcatFactory::create(const tarnel_ir::Node& node,
                                                                     std::span<const std::vector<int64_t>>) const {
  // A missing axis means 0. The range is not checked here, as the input shapes are ignored;
  // cut_axis refuses a bad axis when the kernel runs.
  return std::make_unique<ConcatKernel>(int_attr(node, "axis").value_or(0));
}

}  // namespace tarnel_ep_cpu::kernels::concat
