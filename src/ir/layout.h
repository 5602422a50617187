// Memory layout of values and the shape arithmetic on concrete extents:
// broadcasting, row-major strides and the density test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ir/error.h"

namespace tarnel_ir {

struct TensorLayout {
  std::optional<std::vector<int64_t>> strides;  // explicit strides; absent in every value we create
  uint64_t alignment = 64;                      // required alignment in bytes
  bool operator==(const TensorLayout&) const = default;
};

// Multidirectional broadcasting: right-aligned, an extent 1 stretches (also to
// 0), the result has the longer rank. Incompatible shapes give
// IrError::BroadcastIncompatible holding copies of a and b.
IrResult<std::vector<uint64_t>> broadcast_shapes(std::span<const uint64_t> a, std::span<const uint64_t> b);

// Row-major strides in elements: the last axis 1, each earlier axis the product
// of all later extents. The products wrap modulo 2^64 (callers pass shapes of
// tensors that exist in memory).
std::vector<uint64_t> compute_contiguous_strides(std::span<const uint64_t> shape);

// Whether the strides (in elements, possibly negative) address one gap-free,
// non-overlapping block: any axis order and sign; axes of extent 0 or 1 are
// ignored. A length mismatch answers false.
bool is_dense(std::span<const uint64_t> shape, std::span<const int64_t> strides);

}  // namespace tarnel_ir
