// Shared pieces of the index-driven kernels (Gather and its relatives, the
// scatters, OneHot, Compress) and of the selection kernels: row-major strides,
// axis wrapping, the attribute readers every factory uses, and the count
// messages every kernel starts with.
//
// Attributes count only when they are of the kind the factory expects; an
// attribute of another kind reads as absent, so the operator's default
// applies. All functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::indexing {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;

// Row-major element strides of `dims` (last 1, each earlier one the next
// extent times the next stride); empty for a rank-0 shape. Not overflow-
// checked: callers pass the dims of tensors whose storage exists.
std::vector<uint64_t> contiguous(std::span<const uint64_t> dims);

// axis + rank for a negative axis, else axis, when the result lies in
// [0, rank); otherwise "{op}: axis out of range". Rank 0 rejects every axis.
Result<uint64_t> normalize_axis(std::string_view op, int64_t axis, uint64_t rank);

// index + extent for a negative index, else index, when the result lies in
// [0, extent); none otherwise. The sum cannot overflow.
std::optional<uint64_t> wrap_index(int64_t index, uint64_t extent);

using tarnel_ir::attrs::float_attr;
using tarnel_ir::attrs::int_attr;

// "{op}: expected {min}..={max} inputs, got {got}".
EpError input_count_error(std::string_view op, uint64_t min, uint64_t max, size_t got);
// "{op}: expected at least {min} output(s), got {got}".
EpError output_count_error(std::string_view op, uint64_t min, size_t got);

// A view's elements as dense row-major bytes: the view's own memory when it is
// a contiguous host view (valid while that memory lives), else a copy made by
// to_dense_bytes. Validation and element-size errors are to_dense_bytes'.
class DenseBytes {
 public:
  static Result<DenseBytes> of(const tarnel_ep_api::TensorView& view);
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {data_, size_}; }

 private:
  std::vector<uint8_t> owned_;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Both count checks in one call, inputs first.
Result<void> check_counts(std::string_view op, size_t inputs, uint64_t min_in, uint64_t max_in, size_t outputs,
                          uint64_t min_out = 1);

}  // namespace tarnel_ep_cpu::kernels::indexing
