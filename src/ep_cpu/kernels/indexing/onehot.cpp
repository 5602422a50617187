/*
 * Expands indices into one-hot rows along a new axis. one_hot validates the operands, fills a
 * scratch buffer with the off value, then overwrites one element per usable index with the on
 * value and writes the buffer out. read_as_i64 brings both depth and indices to int64, using
 * saturating conversions so that an out-of-range number cannot turn into a usable index.
 */
#include "ep_cpu/kernels/indexing/onehot.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/kernels/indexing/indexing.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {

namespace onehot_detail {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

template <class F>
int64_t truncate_to_i64(F v) {
  // NaN compares false with both bounds below and would reach the cast, which is undefined for it.
  // As a depth, the minimum returned here is rejected as negative; as an index, it lies below
  // -depth and is skipped.
  if (std::isnan(v)) return std::numeric_limits<int64_t>::min();
  // 2^63 is exact in both float types; anything at or above it saturates.
  if (v >= static_cast<F>(9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
  if (v <= static_cast<F>(-9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

template <class T>
int64_t to_i64(T v) {
  if constexpr (std::is_same_v<T, tarnel_ir::f16> || std::is_same_v<T, tarnel_ir::bf16>) {
    return truncate_to_i64(v.to_f32());
  } else if constexpr (std::is_floating_point_v<T>) {
    return truncate_to_i64(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // A plain cast would turn 2^64 - 1 into -1, which could then count from the end. The saturated
    // maximum is never below a depth, so such an index is skipped.
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
  } else {
    return static_cast<int64_t>(v);
  }
}

}  // namespace

Result<std::vector<int64_t>> read_as_i64(const TensorView& view, const char* type_error) {
  if (view.dtype == DataType::Int64 || view.dtype == DataType::Int32) return to_dense_i64(view);
  // Starts out as the type error; the visitor replaces it when the dtype is numeric.
  Result<std::vector<int64_t>> out = fail(cat(type_error, ", got ", view.dtype));
  elementwise::visit_numeric(view.dtype, [&]<class T>(T) {
    auto values = dtype::read_strided<T>(view);
    if (!values) {
      out = std::unexpected(values.error());
      return;
    }
    std::vector<int64_t> wide(values->size());
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = to_i64((*values)[i]);
    out = std::move(wide);
  });
  return out;
}

Result<void> one_hot(int64_t axis, bool negative_from_end, std::span<const TensorView> inputs,
                     std::span<const TensorMut> outputs) {
  TARNEL_TRY(indexing::check_counts("OneHot", inputs.size(), 3, 3, outputs.size()));
  const TensorView &indices = inputs[0], &depth_view = inputs[1], &values = inputs[2];
  const TensorMut& out = outputs[0];
  auto numeric = [](DataType t) { return elementwise::visit_numeric(t, [](auto) {}); };
  // Checked up front because the indices are not read at all when depth is 0 under the opset-11
  // rules.
  if (!numeric(indices.dtype) || !numeric(depth_view.dtype)) {
    return fail(cat("OneHot: indices and depth must be numeric, got ", indices.dtype, " and ", depth_view.dtype));
  }
  const std::vector<int64_t> depth_values =
      TARNEL_TRY(read_as_i64(depth_view, "OneHot: indices and depth must be numeric"));
  if (depth_values.size() != 1 || depth_values[0] < 0) return fail("OneHot: depth must be a non-negative scalar");
  const uint64_t depth = static_cast<uint64_t>(depth_values[0]);
  if (values.dims.size() != 1 || values.dims[0] != 2 || out.dtype != values.dtype) {
    return fail("OneHot: values must have shape [2] and output must match its dtype");
  }
  const int64_t r = static_cast<int64_t>(indices.dims.size());
  // The output has r + 1 axes, so a may equal r, which appends the new axis. For indices [2,3] and
  // depth 4, axis -1 gives [2,3,4] and axis 0 gives [4,2,3].
  const int64_t a = axis < 0 ? axis + r + 1 : axis;
  if (a < 0 || a > r) return fail("OneHot: axis out of range");
  std::vector<uint64_t> shape(indices.dims.begin(), indices.dims.end());
  shape.insert(shape.begin() + a, depth);
  if (!std::ranges::equal(out.dims, shape)) return fail("OneHot: output shape does not match indices, depth, and axis");
  const uint64_t s = TARNEL_TRY(elem_size(out.dtype));
  const std::vector<uint8_t> off_on = TARNEL_TRY(to_dense_bytes(values));

  const uint64_t total = tarnel_ep_api::dims_numel(shape);
  std::vector<uint8_t> result(total * s);
  // off_on holds the off value in its first s bytes and the on value in the next s.
  for (uint64_t i = 0; i < total; ++i) std::memcpy(result.data() + i * s, off_on.data(), s);
  if (depth != 0 || !negative_from_end) {
    const std::vector<int64_t> idx = TARNEL_TRY(read_as_i64(indices, "OneHot: indices and depth must be numeric"));
    // Index i sits at (before, after) = (i / inner, i % inner) around the new
    // axis; its on value lands at (before * depth + e) * inner + after.
    uint64_t inner = 1;
    for (size_t j = static_cast<size_t>(a); j < indices.dims.size(); ++j) inner *= indices.dims[j];
    for (uint64_t i = 0; i < idx.size(); ++i) {
      int64_t e = idx[i];
      // depth came from an int64, so it can be negated without overflow.
      if (negative_from_end && e < 0 && e >= -static_cast<int64_t>(depth)) e += static_cast<int64_t>(depth);
      if (e < 0 || static_cast<uint64_t>(e) >= depth) continue;
      // Indices [2,3], axis 1 and depth 4 give inner 3. For i = 5, before is 1 and after is 2; an
      // index of -1 becomes 3, so pos = (1*4 + 3)*3 + 2 = 23, the last of 24 elements. If inner is
      // 0 there are no indices, so the division is not reached.
      const uint64_t pos = ((i / inner) * depth + static_cast<uint64_t>(e)) * inner + i % inner;
      std::memcpy(result.data() + pos * s, off_on.data() + s, s);
    }
  }
  return write_dense_bytes(out, result);
}

}  // namespace onehot_detail

}  // namespace tarnel_ep_cpu::kernels
