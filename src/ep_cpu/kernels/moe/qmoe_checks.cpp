/*
 * Guards QMoE's inputs with attribute, type and shape tests and with overflow-checked size
 * arithmetic. The arithmetic is done by the weight loader; lift turns the loader's failures into
 * this kernel's error type, so callers handle a single kind. The larger checks are built from the
 * smaller ones: a tensor layout is a product followed by a byte count, and a row preflight is one
 * range test.
 */
#include "ep_cpu/kernels/moe/qmoe_checks.h"

#include <algorithm>

#include "ep_cpu/kernels/dense_access.h"
#include "ir/text.h"
#include "ir/try.h"
#include "loader/weights.h"

namespace tarnel_ep_cpu::kernels::qmoe {

using tarnel_ir::cat;

namespace {

// Only the message of a loader error survives; error() puts the QMoE prefix in front of it.
template <class T>
Result<T> lift(tarnel_loader::WeightRangeResult<T> r) {
  if (r) return *r;
  return std::unexpected(error(r.error().message));
}

// A type that is not listed yields 0, which makes its byte count 0 and leaves only the element
// count guarded. A new whole-byte type must be added here for its byte count to be tested.
uint64_t element_bytes(DataType t) {
  switch (t) {
    case DataType::Float32:
    case DataType::Int32:
    case DataType::Uint32:
      return 4;
    case DataType::Uint16:
    case DataType::Int16:
    case DataType::Float16:
    case DataType::BFloat16:
      return 2;
    case DataType::Int64:
    case DataType::Float64:
    case DataType::Uint64:
    case DataType::Complex64:
      return 8;
    case DataType::Complex128:
      return 16;
    case DataType::Uint8:
    case DataType::Int8:
    case DataType::Bool:
    case DataType::Float8E4M3FN:
    case DataType::Float8E4M3FNUZ:
    case DataType::Float8E5M2:
    case DataType::Float8E5M2FNUZ:
    case DataType::Float8E8M0:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

EpError error(std::string_view message) { return EpError::execution(cat("QMoE: ", message)); }

Result<int64_t> int_attr(const tarnel_ir::Node& node, std::string_view name, int64_t fallback) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (!a) return fallback;
  if (const int64_t* v = a->as_int()) return *v;
  return std::unexpected(error(cat("attribute ", name, " must be an integer")));
}

Result<void> require_rank(std::string_view name, std::span<const uint64_t> dims, size_t rank) {
  if (dims.size() == rank) return {};
  return std::unexpected(error(cat(name, " must be ", rank, "-D, got shape ", tarnel_ir::list_text(dims))));
}

Result<void> require_dtype(std::string_view name, const TensorView& view, DataType expected) {
  if (view.dtype == expected) return {};
  return std::unexpected(error(cat(name, " requires ", expected, ", got ", view.dtype)));
}

Result<void> require_exact_shape(std::string_view name, std::span<const uint64_t> dims,
                                 std::span<const uint64_t> expected) {
  // Lengths are compared as well as values, so [4] does not match [4, 1].
  if (std::ranges::equal(dims, expected)) return {};
  return std::unexpected(error(
      cat(name, " must have shape ", tarnel_ir::list_text(expected), ", got ", tarnel_ir::list_text(dims))));
}

Result<void> validate_bias(std::string_view name, std::span<const TensorView> inputs, size_t position, uint64_t rows,
                           uint64_t cols) {
  if (!present(inputs, position)) return {};
  const uint64_t expected[] = {rows, cols};
  return require_exact_shape(name, inputs[position].dims, expected);
}

Result<std::optional<std::vector<float>>> optional_dense(std::span<const TensorView> inputs, size_t position) {
  // Absence is a success holding no value, distinct from a failed conversion, which returns the
  // error.
  if (!present(inputs, position)) return std::nullopt;
  return TARNEL_TRY(to_dense_f32(inputs[position]));
}

Result<std::pair<uint64_t, uint64_t>> checked_range(uint64_t index, uint64_t len, std::string_view label) {
  // The tarnel_loader qualifier matters: the bare name would find this function itself.
  return lift(tarnel_loader::checked_range(index, len, label));
}

Result<uint64_t> checked_product(std::span<const uint64_t> dims, std::string_view label) {
  return lift(tarnel_loader::checked_product(dims, label));
}

Result<uint64_t> checked_byte_count(uint64_t count, uint64_t element_size, std::string_view label) {
  return lift(tarnel_loader::checked_byte_count(count, element_size, label));
}

Result<uint64_t> checked_tensor_layout(std::string_view name, std::span<const uint64_t> dims, DataType dtype) {
  const uint64_t count = TARNEL_TRY(checked_product(dims, cat(name, " element count")));
  // Computed for its check alone; the caller gets elements, not bytes. Float32 dims [4, 8, 16]
  // give 512 elements, test 2048 bytes and return 512.
  TARNEL_TRY(checked_byte_count(count, element_bytes(dtype), cat(name, " byte count")));
  return count;
}

Result<void> preflight_row_ranges(uint64_t count, uint64_t row_len, std::string_view label) {
  // With no rows, count - 1 would wrap to the largest uint64_t and fail a valid empty tensor.
  if (count == 0) return {};
  // The last row has the highest offsets, so its success covers the rows before it. For 4 rows of
  // 10 the range tested is [30, 40).
  TARNEL_TRY(checked_range(count - 1, row_len, label));
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::qmoe
