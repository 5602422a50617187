/*
 * Cuts a tensor along one axis into consecutive chunks, one per output. The sizes come from the
 * second input, else from the `split` attribute, else from even_split, and must match the output
 * count and add up to the axis extent before anything is written. The copy then treats the data as
 * outer rows of extent slices, each slice inner bytes long, and every output gathers its own run
 * of slices from each row.
 */
#include <cstring>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/layout/concat.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::split {

using tarnel_ir::cat;

// Without an exact division, all parts but the last take the rounded-up size and the last takes
// what is left: extent 7 in 3 parts has chunk 3 and leading 6, giving 3, 3, 1. The last part may
// come out as 0, as for extent 4 in 3 parts (2, 2, 0). Extent 2 in 4 parts fails, because three
// leading chunks of 1 already exceed it.
Result<std::vector<int64_t>> even_split(uint64_t extent, uint64_t parts) {
  if (parts == 0) {
    return tarnel_ep_api::fail(
        "Split: WHAT: zero outputs requested. WHY: Split needs at least one output. HOW: give the Split node one or "
        "more outputs (or a positive `num_outputs`).");
  }
  if (extent % parts == 0) return std::vector<int64_t>(parts, static_cast<int64_t>(extent / parts));
  const uint64_t chunk = extent / parts + 1;
  uint64_t leading = 0;
  if (__builtin_mul_overflow(parts - 1, chunk, &leading)) return tarnel_ep_api::fail("Split: split-size arithmetic overflowed");
  if (extent < leading) {
    return tarnel_ep_api::fail(cat("Split: WHAT: cannot split axis extent ", extent, " into ", parts,
                                   " parts. WHY: the even chunk size ", chunk, " leaves a negative final remainder. "
                                   "HOW: reduce `num_outputs` to at most the axis extent ", extent, "."));
  }
  std::vector<int64_t> sizes(parts - 1, static_cast<int64_t>(chunk));
  sizes.push_back(static_cast<int64_t>(extent - leading));
  return sizes;
}

Result<void> SplitKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (inputs.empty() || inputs.size() > 2) {
    return tarnel_ep_api::fail(cat("Split: WHAT: expected 1..=2 inputs, got ", inputs.size(),
                                   ". WHY: Split takes `data` and an optional `split` tensor. HOW: connect `data` (and "
                                   "optionally a `split` int64 tensor)."));
  }
  if (outputs.empty()) {
    return tarnel_ep_api::fail(
        "Split: WHAT: no output views. WHY: Split writes each chunk into a distinct executor-provided output. HOW: "
        "give the Split node one or more outputs.");
  }
  const TensorView& data = inputs[0];
  const uint64_t width = TARNEL_TRY(elem_size(data.dtype));
  const size_t axis =
      TARNEL_TRY(concat::cut_axis("Split", "split", "a rank-1-or-higher input", "input", axis_, data.dims));
  const uint64_t extent = data.dims[axis];
  const size_t n = outputs.size();
  // Checked even when the sizes come from the input or the attribute. The sign test precedes the
  // unsigned cast, and a value of 0 fails the second test because there is at least one output.
  if (num_outputs_) {
    if (*num_outputs_ < 0) return tarnel_ep_api::fail(cat("Split: `num_outputs` must be positive, got ", *num_outputs_));
    if (static_cast<uint64_t>(*num_outputs_) != n) {
      return tarnel_ep_api::fail(cat("Split: `num_outputs` must equal the positive output count ", n, ", got ",
                                     *num_outputs_));
    }
  }
  std::vector<int64_t> sizes;
  if (inputs.size() == 2 && input_present(inputs, 1)) {
    sizes = TARNEL_TRY(to_dense_i64(inputs[1]));
    // Negative sizes must be caught here, since the sum and the copy below use the sizes as
    // unsigned.
    for (int64_t s : sizes) {
      if (s < 0) {
        return tarnel_ep_api::fail(cat("Split: WHAT: `split` entry ", s, " is negative. WHY: split sizes must be "
                                       "non-negative. HOW: provide non-negative split sizes."));
      }
    }
  } else if (split_) {
    sizes = *split_;
    for (int64_t s : sizes) {
      if (s < 0) {
        return tarnel_ep_api::fail(cat("Split: WHAT: `split` attribute entry ", s, " is negative. WHY: split sizes "
                                       "must be non-negative. HOW: provide non-negative split sizes."));
      }
    }
  } else {
    // num_outputs_, when set, was checked to equal n above, so both choices ask for the same
    // number of parts.
    sizes = TARNEL_TRY(even_split(extent, num_outputs_ ? static_cast<uint64_t>(*num_outputs_) : n));
  }
  // The copy loop indexes sizes by output number, so the two counts have to agree.
  if (sizes.size() != n) {
    return tarnel_ep_api::fail(cat("Split: WHAT: resolved ", sizes.size(), " split sizes but the node has ", n,
                                   " outputs. WHY: exactly one size is needed per output. HOW: align the split sizes "
                                   "/ `num_outputs` with the output count."));
  }
  uint64_t sum = 0;
  bool wrapped = false;
  // The flag gathers every carry, because a sum that wrapped could land on the extent by chance
  // and let the copy read past the source.
  for (int64_t s : sizes) wrapped |= __builtin_add_overflow(sum, static_cast<uint64_t>(s), &sum);
  if (wrapped || sum != extent) {
    return tarnel_ep_api::fail(cat("Split: WHAT: split sizes ", tarnel_ir::list_text(sizes), " sum to ", sum,
                                   ", but axis ", axis, " has extent ", extent, ". WHY: the chunks must cover the axis "
                                   "exactly once. HOW: make the split sizes sum to ", extent, "."));
  }
  const DenseInput src = TARNEL_TRY(DenseInput::of(data));
  const std::span<const uint64_t> all(data.dims);
  // For dims [2, 6, 4], axis 1 and width 4, outer is 2 and inner is 16 bytes.
  uint64_t outer = 1, inner = width;
  for (uint64_t d : all.first(axis)) outer *= d;
  for (uint64_t d : all.subspan(axis + 1)) inner *= d;

  uint64_t axis_offset = 0;
  for (size_t j = 0; j < n; ++j) {
    const uint64_t s = static_cast<uint64_t>(sizes[j]);
    const TensorMut& out = outputs[j];
    std::vector<uint64_t> expected(data.dims.begin(), data.dims.end());
    expected[axis] = s;
    // Each output is checked just before it is filled, so a mismatch at output j returns after
    // outputs 0 to j - 1 were already written.
    if (out.dtype != data.dtype || !std::ranges::equal(out.dims, expected)) {
      return tarnel_ep_api::fail(cat("Split: output ", j, " must have dtype ", data.dtype, " and shape ",
                                     dims_text(expected), ", got ", typed_dims_text(out.dtype, out.dims)));
    }
    DenseOutput piece(out, outer * s * inner, inputs);
    // A chunk of size 0 copies nothing, yet its output is still checked and finished.
    for (uint64_t o = 0; o < outer && s > 0; ++o) {
      // Skips o whole source rows plus the slices given to earlier outputs. With dims [2, 6, 4],
      // width 4 and sizes 2 and 4, output 1 at o = 1 copies 64 bytes from byte (6 + 2) * 16 = 128
      // to byte 64.
      std::memcpy(piece.data() + o * s * inner, src.data() + (o * extent + axis_offset) * inner, s * inner);
    }
    TARNEL_TRY(piece.finish());
    axis_offset += s;
  }
  return {};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> SplitFactory::create(const tarnel_ir::Node& node,
                                                                    std::span<const std::vector<int64_t>>) const {
  // A missing `axis` means 0, while `split` and `num_outputs` stay absent so that execute can tell
  // which source of sizes to use.
  return std::make_unique<SplitKernel>(int_attr(node, "axis").value_or(0), ints_attr(node, "split"),
                                       int_attr(node, "num_outputs"));
}

}  // namespace tarnel_ep_cpu::kernels::split
