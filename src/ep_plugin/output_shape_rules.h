// Shape routines on concrete extents shared by the output-shape evaluators,
// and the readers that take small integer inputs off host memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_plugin/dim_vec.h"
#include "ep_plugin/output_shape.h"

namespace tarnel_ep_plugin {

// The axis plus rank when negative, which must then lie in 0..rank-1.
// Fails with "{what} {axis} out of range for rank {rank}" ("axis", or "DFT
// axis" for the signal operators).
ShapeResult<uint64_t> normalise_axis(int64_t axis, uint64_t rank, std::string_view what = "axis");

// Reduce `dims` over `axes`; absent or empty axes reduce every axis, or none
// (dims as they are) with noop_with_empty_axes.
ShapeResult<DimVec> reduce_shape(std::span<const uint64_t> dims, const std::optional<std::vector<int64_t>>& axes,
                                 bool keepdims, bool noop_with_empty_axes);

// Extents of an ONNX Slice; missing starts count as 0, missing ends as the
// extent and missing steps as 1. A later entry for an axis wins.
ShapeResult<DimVec> slice_output_shape(std::span<const uint64_t> dims, std::span<const int64_t> starts,
                                       std::span<const int64_t> ends, std::span<const int64_t> axes,
                                       std::span<const int64_t> steps);

// `dims` without the listed axes, each of which must have extent 1.
ShapeResult<DimVec> squeeze_axes_shape(std::span<const uint64_t> dims, std::span<const int64_t> axes);

// numpy matmul shape: 1-D operands lose their axis, batch axes broadcast.
ShapeResult<DimVec> matmul_output_shape(std::span<const uint64_t> a, std::span<const uint64_t> b);

// Row-major strides in elements (last 1); the products wrap.
DimVec contiguous_strides(std::span<const uint64_t> dims);
// The same written over `out`: the compute path makes one per value of every
// node of every call, and a list returned by value is built aside and copied.
inline void contiguous_strides_into(std::span<const uint64_t> dims, DimVec& out) {
  out.resize(dims.size());
  uint64_t stride = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    out[i] = stride;
    stride *= dims[i];
  }
}

// The element count; nothing when the product does not fit in 64 bits, but 0
// as soon as any extent is 0, whatever the others are.
inline std::optional<uint64_t> checked_numel(std::span<const uint64_t> dims) {
  if (std::ranges::find(dims, 0u) != dims.end()) return 0;
  uint64_t n = 1;
  for (uint64_t d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

// Int64 values of a host view, all of them in row-major order.
ShapeResult<std::vector<int64_t>> read_i64_tensor(const tarnel_ep_api::TensorView& view);
// Int32 (sign-widened) or Int64 values of a host view named `name` in messages.
ShapeResult<std::vector<int64_t>> read_i64_vec(const tarnel_ep_api::TensorView& view, std::string_view name);
// The first Int32 or Int64 value of a host view; the view must hold one.
ShapeResult<int64_t> read_scalar_i64(const tarnel_ep_api::TensorView& view, std::string_view name);
// Indices of the true elements of a 1-D Bool host view, ascending.
ShapeResult<std::vector<uint64_t>> count_true(const tarnel_ep_api::TensorView& view);

}  // namespace tarnel_ep_plugin
