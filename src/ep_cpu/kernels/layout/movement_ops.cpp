/*
 * Implements four tensor operators: two that keep the element order and change just the shape, one
 * that reports an element count, and one that zeroes part of each matrix. The shape-changing pair
 * has two paths: execute copies elements into an output the host has already shaped, while
 * view_outputs describes the same bytes under new dims and strides and moves nothing. When it
 * cannot describe the result, view_outputs answers nullopt instead of an error. The factories read
 * the node's attributes once, so the kernels hold settings that do not change between calls.
 */
#include "ep_cpu/kernels/layout/movement_ops.h"

#include <algorithm>
#include <cstring>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/layout/reshape.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/layout.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::movement_ops {

using tarnel_ir::cat;
using tarnel_ir::DataType;

Result<void> SqueezeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Squeeze", inputs.size(), 1, 2, outputs.size()));
  TARNEL_TRY(check_same_dtype("Squeeze", inputs[0].dtype, outputs[0].dtype));
  // Axes are not consulted here: dropping axes of extent 1 leaves the element order as it was, so
  // a dense copy into the host's shape is the whole job. The view path has no shaped output to
  // lean on and must work the axes out itself.
  return copy_dense(inputs[0], outputs[0]);
}

// Removing axes of extent 1 moves no element of a contiguous tensor, so the result can share the
// input's bytes under fresh strides. For dims [1, 3, 1, 4] and axes [0, -2], axis -2 becomes 2,
// the view dims are [3, 4] and the element strides [4, 1].
std::optional<std::vector<tarnel_ep_api::OutputView>> SqueezeKernel::view_outputs(
    std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata>, size_t num_outputs) const {
  if (inputs.empty() || inputs.size() > 2 || num_outputs != 1) return std::nullopt;
  const TensorView& data = inputs[0];
  // Strided inputs are turned away because the new strides are computed as if the elements were
  // packed.
  if (tarnel_ir::element_width(data.dtype) == 0 || !data.is_contiguous()) return std::nullopt;
  const size_t rank = data.dims.size();
  // Axes named (by the input, else the attribute) or, with none, every axis
  // of extent 1; a named axis must have extent 1.
  std::vector<bool> dropped(rank, false);
  // A copy, because the axes input may replace the attribute for this call while the const kernel
  // keeps its own.
  std::optional<std::vector<int64_t>> axes = axes_;
  if (inputs.size() == 2 && input_present(inputs, 1)) {
    auto read = to_dense_i64(inputs[1]);
    if (!read) return std::nullopt;
    axes = std::move(*read);
  }
  if (axes) {
    for (int64_t a : *axes) {
      const int64_t axis = a < 0 ? a + static_cast<int64_t>(rank) : a;
      if (axis < 0 || axis >= static_cast<int64_t>(rank) || data.dims[static_cast<size_t>(axis)] != 1)
        return std::nullopt;
      // Naming an axis twice, even once as its negative form, just sets the same flag again.
      dropped[static_cast<size_t>(axis)] = true;
    }
  } else {
    for (size_t a = 0; a < rank; ++a) dropped[a] = data.dims[a] == 1;
  }
  tarnel_ep_api::OutputView view;
  for (size_t a = 0; a < rank; ++a)
    if (!dropped[a]) view.dims.push_back(data.dims[a]);
  view.strides = tarnel_ir::compute_contiguous_strides(view.dims);
  view.input = 0;
  // The input may itself start partway into its buffer, so its offset carries over to the view.
  view.byte_offset = data.byte_offset;
  return std::vector<tarnel_ep_api::OutputView>{std::move(view)};
}

std::optional<std::vector<tarnel_ep_api::OutputView>> FlattenKernel::view_outputs(
    std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata>, size_t num_outputs) const {
  if (inputs.size() != 1 || num_outputs != 1) return std::nullopt;
  const TensorView& data = inputs[0];
  if (tarnel_ir::element_width(data.dtype) == 0 || !data.is_contiguous()) return std::nullopt;
  const int64_t rank = static_cast<int64_t>(data.dims.size());
  const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
  // The axis may equal the rank, because it marks a split point and not an axis to look up.
  if (axis < 0 || axis > rank) return std::nullopt;
  tarnel_ep_api::OutputView view;
  view.dims = {1, 1};
  // Extents before the axis multiply into the first dim, the rest into the second. With dims [2,
  // 3, 4], axis 1 gives [2, 12], axis 0 gives [1, 24] and axis 3 gives [24, 1]; a side without
  // axes keeps its starting 1.
  for (int64_t a = 0; a < rank; ++a) view.dims[a < axis ? 0 : 1] *= data.dims[static_cast<size_t>(a)];
  view.strides = tarnel_ir::compute_contiguous_strides(view.dims);
  view.input = 0;
  view.byte_offset = data.byte_offset;
  return std::vector<tarnel_ep_api::OutputView>{std::move(view)};
}

Result<void> FlattenKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Flatten", inputs.size(), 1, 1, outputs.size()));
  TARNEL_TRY(check_same_dtype("Flatten", inputs[0].dtype, outputs[0].dtype));
  return copy_dense(inputs[0], outputs[0]);
}

Result<void> SizeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Size", inputs.size(), 1, 1, outputs.size()));
  if (outputs[0].dtype != DataType::Int64) {
    return tarnel_ep_api::fail(cat("Size: output must be Int64, got ", outputs[0].dtype,
                                   ". WHY: ONNX Size yields an int64 scalar. HOW: allocate the output as Int64."));
  }
  const int64_t n = static_cast<int64_t>(inputs[0].numel());
  uint8_t bytes[8];
  std::memcpy(bytes, &n, 8);
  return write_dense_bytes(outputs[0], bytes);
}

Result<void> TriluKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Trilu", inputs.size(), 1, 2, outputs.size()));
  int64_t k = 0;
  if (input_present(inputs, 1)) {
    const TensorView& kv = inputs[1];
    if (kv.dtype != DataType::Int64 || kv.rank() != 0) {
      return tarnel_ep_api::fail("Trilu: k input must be a scalar Int64 tensor");
    }
    k = TARNEL_TRY(to_dense_i64(kv))[0];
  }
  const TensorView& in = inputs[0];
  const TensorMut& out = outputs[0];
  if (in.rank() < 2) return tarnel_ep_api::fail("Trilu: input must have rank of at least 2");
  if (out.dtype != in.dtype || !std::ranges::equal(out.dims, in.dims)) {
    return tarnel_ep_api::fail("Trilu: output must have the input's dtype and shape");
  }
  const uint64_t width = TARNEL_TRY(elem_size(in.dtype));
  const uint64_t bytes = TARNEL_TRY(checked_buffer_bytes("Trilu", "output", in.dims, width));
  const DenseInput src = TARNEL_TRY(DenseInput::of(in));
  DenseOutput dst(out, bytes, inputs);
  const uint64_t rows = in.dims[in.rank() - 2];
  const uint64_t cols = in.dims[in.rank() - 1];
  const uint64_t row_bytes = cols * width;
  // Leading axes are treated as one flat batch of matrices. Zero rows or columns are tested first
  // because they would make the divisor 0; a leading extent of 0 makes bytes 0 and so gives no
  // matrices.
  const uint64_t matrices = rows == 0 || cols == 0 ? 0 : bytes / (rows * row_bytes);
  for (uint64_t m = 0; m < matrices; ++m) {
    for (uint64_t i = 0; i < rows; ++i) {
      // The kept columns of row i: j - i >= k (upper) or j - i <= k (lower),
      // bounded to [0, cols); wide arithmetic so no k or i can wrap.
      const __int128 edge = static_cast<__int128>(i) + k;
      uint64_t lo = 0, hi = cols;
      // Row 1 with k = 1 and 4 columns has edge 2: upper keeps columns 2 and 3, while lower, whose
      // bound is exclusive, keeps columns 0 to 2. An edge far outside the row clamps to a row
      // fully kept or fully zeroed.
      if (upper_) {
        lo = static_cast<uint64_t>(std::clamp<__int128>(edge, 0, cols));
      } else {
        hi = static_cast<uint64_t>(std::clamp<__int128>(edge + 1, 0, cols));
      }
      // Every byte of the row is written: zeros outside the kept columns.
      const uint64_t row_at = (m * rows + i) * row_bytes;
      hi = std::max(lo, hi);
      std::memset(dst.data() + row_at, 0, lo * width);
      std::memcpy(dst.data() + row_at + lo * width, src.data() + row_at + lo * width, (hi - lo) * width);
      std::memset(dst.data() + row_at + hi * width, 0, (cols - hi) * width);
    }
  }
  return dst.finish();
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> SqueezeFactory::create(const tarnel_ir::Node& node,
                                                                      std::span<const std::vector<int64_t>>) const {
  return std::make_unique<SqueezeKernel>(ints_attr(node, "axes"));
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> FlattenFactory::create(const tarnel_ir::Node& node,
                                                                      std::span<const std::vector<int64_t>>) const {
  return std::make_unique<FlattenKernel>(int_attr(node, "axis").value_or(1));
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> SizeFactory::create(const tarnel_ir::Node&,
                                                                   std::span<const std::vector<int64_t>>) const {
  return std::make_unique<SizeKernel>();
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> TriluFactory::create(const tarnel_ir::Node& node,
                                                                    std::span<const std::vector<int64_t>>) const {
  return std::make_unique<TriluKernel>(int_attr(node, "upper").value_or(1) != 0);
}

}  // namespace tarnel_ep_cpu::kernels::movement_ops
