// QMoE's error builder and its checked arithmetic and shape tests. Every
// message is an EpError::Execution "QMoE: {message}"; sizes, offsets and
// byte counts are computed with overflow detection and name the quantity in
// the message. Stateless; nothing here changes anything on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::qmoe {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

// "QMoE: {message}".
EpError error(std::string_view message);

// The Int attribute, `fallback` when absent; "attribute {name} must be an
// integer" for another kind.
Result<int64_t> int_attr(const tarnel_ir::Node& node, std::string_view name, int64_t fallback);

// "{name} must be {rank}-D, got shape {dims}".
Result<void> require_rank(std::string_view name, std::span<const uint64_t> dims, size_t rank);
// "{name} requires {expected}, got {actual}".
Result<void> require_dtype(std::string_view name, const TensorView& view, DataType expected);
// "{name} must have shape {expected}, got {dims}".
Result<void> require_exact_shape(std::string_view name, std::span<const uint64_t> dims,
                                 std::span<const uint64_t> expected);
// An absent input passes; a present one must be [rows, cols].
Result<void> validate_bias(std::string_view name, std::span<const TensorView> inputs, size_t position, uint64_t rows,
                           uint64_t cols);
// Absent: nothing; present: its values (to_dense_f32, errors unchanged).
Result<std::optional<std::vector<float>>> optional_dense(std::span<const TensorView> inputs, size_t position);

// [index * len, index * len + len): "{label} start offset overflow", "{label}
// end offset overflow", "{label} exceeds isize::MAX".
Result<std::pair<uint64_t, uint64_t>> checked_range(uint64_t index, uint64_t len, std::string_view label);
// 1 for none, 0 with a zero dimension; "{label} overflow" when the non-zero
// dimensions overflow.
Result<uint64_t> checked_product(std::span<const uint64_t> dims, std::string_view label);
// "{label} overflow", "{label} exceeds isize::MAX".
Result<uint64_t> checked_byte_count(uint64_t count, uint64_t element_size, std::string_view label);
// The element count of a tensor, its byte count checked (sub-byte types
// count 0 bytes): labels "{name} element count" and "{name} byte count".
Result<uint64_t> checked_tensor_layout(std::string_view name, std::span<const uint64_t> dims, DataType dtype);
// The range of the last of `count` rows must be representable.
Result<void> preflight_row_ranges(uint64_t count, uint64_t row_len, std::string_view label);

// Whether input k is present (within the count and with data).
inline bool present(std::span<const TensorView> inputs, size_t k) {
  return k < inputs.size() && inputs[k].data != nullptr;
}

}  // namespace tarnel_ep_cpu::kernels::qmoe
