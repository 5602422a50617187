// SparseKvGather ("pkg.vorq"): copies, for every (batch, group, query,
// slot), the cache record at the position `indices` names into a dense
// output, every index checked against its batch's valid length.
//
// The module also owns the overflow-checked size, layout and strided-read
// routines that compressed sparse attention reuses unchanged, texts included:
// every error here reads "SparseKvGather: {message}" whoever calls it.
// Stateless; any number of threads may run a kernel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/node.h"
#include "ir/shape.h"
#include "ir/text.h"
#include "ir/try_alloc.h"

namespace tarnel_ep_cpu::kernels::sparse_kv_gather {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

// "SparseKvGather: {message}", an Execution error.
EpError error(std::string_view message);

// The four extents of a rank-4 shape ("{name} must be rank 4, got shape {dims}").
Result<std::array<uint64_t, 4>> shape4(std::string_view name, std::span<const uint64_t> dims);
// Float32 ("{name} must have dtype Float32, got {dtype}").
Result<void> require_dtype(std::string_view name, DataType dtype);
// Int32 or Int64 ("{name} must have dtype Int32 or Int64, got {dtype}").
Result<void> require_index_dtype(std::string_view name, DataType dtype);

// Product of the extents (1 for none); "{label} overflow for shape {dims}".
Result<uint64_t> checked_product(std::span<const uint64_t> dims, std::string_view label);
// The element count (label "{name} element count"), whose byte count at
// `elem_bytes` must stay a signed 64-bit value: "{name} byte count overflow or
// exceeds isize::MAX for shape {dims}".
Result<uint64_t> checked_layout(std::span<const uint64_t> dims, uint64_t elem_bytes, std::string_view name);

// `count` copies of `value`; a refused allocation is "failed to allocate
// {count} elements for {label}" rather than an abort.
template <class T>
Result<std::vector<T>> fallible_filled(uint64_t count, std::string_view label, T value) {
  // A count beyond what a vector can hold is refused like memory the system
  // will not give.
  auto filled = tarnel_ir::try_alloc([&] { return std::vector<T>(static_cast<size_t>(count), value); });
  if (!filled) return std::unexpected(error(tarnel_ir::cat("failed to allocate ", count, " elements for ", label)));
  return std::move(*filled);
}

// A Float32 view's values in row-major order, read through its strides.
Result<std::vector<float>> read_dense_f32(const TensorView& view, std::string_view name);
// An Int32 (widened) or Int64 view's values in row-major order.
Result<std::vector<int64_t>> read_dense_indices(const TensorView& view, std::string_view name);

// (x0 * d1 + x1) * d2 + x2 ("cache record offset overflow").
Result<uint64_t> checked_flat3(std::array<uint64_t, 3> x, uint64_t d1, uint64_t d2);
// ((x0 * d1 + x1) * d2 + x2) * d3 + x3 ("indices offset overflow").
Result<uint64_t> checked_flat4(std::array<uint64_t, 4> x, std::array<uint64_t, 4> d);

// [B, G, Q, K, R] from cache [B, G, T, R] and indices [B, G, Q, K].
Result<std::array<uint64_t, 5>> infer_output_shape(std::span<const uint64_t> cache, std::span<const uint64_t> indices);

// The selected records in row-major order of [B, G, Q, K, R]. Every index
// must lie in [0, valid length of its batch) (T without valid lengths).
Result<std::vector<float>> gather_f32(std::span<const float> cache, std::array<uint64_t, 4> cache_dims,
                                      std::span<const int64_t> indices, std::array<uint64_t, 4> index_dims,
                                      std::optional<std::span<const uint64_t>> valid_lengths);

class SparseKvGatherKernel final : public tarnel_ep_api::Kernel {
 public:
  // Inputs: cache Float32 [B, G, T, R], indices Int32/Int64 [B, G, Q, K],
  // optional valid_lengths Int32/Int64 [B]. Output 0: Float32 [B, G, Q, K, R].
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

// Accepts only index_layout_version 1 and out_of_range "error". Static input
// shapes are checked against the output rule where both are fully known; a
// symbolic extent (given as 0) or an unknown shape defers the check to run
// time, so a node whose extents are open still compiles.
class SparseKvGatherFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The claim check: nothing when a kernel for the node will be created and
// can run on inputs of these element types and (static) shapes, else the
// display text of the refusal.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const DataType> dtypes);

}  // namespace tarnel_ep_cpu::kernels::sparse_kv_gather
