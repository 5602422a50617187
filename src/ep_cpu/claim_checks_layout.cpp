/*
 * Refuses nodes whose input types, input count or input rank the CPU kernel cannot serve, for a
 * handful of shape and elementwise operators. Each check stands alone, keeps no state and returns
 * the text of the first rule broken, or nothing. Only types and shapes are seen here, not input
 * values, so a case that depends on a value is refused as a whole.
 */
#include <algorithm>
#include <initializer_list>

#include "ep_cpu/claim_checks.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::claim_checks {

namespace {

using tarnel_ir::cat;

}  // namespace

std::optional<std::string> slice(const tarnel_ir::Node& node) {
  if (node.inputs.size() < 3) {
    return cat("Slice with ", node.inputs.size(), " input(s): the attribute form of opset 1 is not served");
  }
  return std::nullopt;
}

std::optional<std::string> dropout(std::span<const DataType> t) {
  const DataType ratio = at(t, 1);
  // An Undefined ratio raises no objection, since the input is optional.
  if (ratio != DataType::Undefined &&
      !one_of(ratio, {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64})) {
    return cat("Dropout: ratio must have a floating-point dtype, got ", ratio);
  }
  if (at(t, 2) != DataType::Undefined) {
    return std::string("Dropout: a training_mode input may ask for training dropout, which the CPU kernel refuses");
  }
  return std::nullopt;
}

std::optional<std::string> trilu(std::span<const std::vector<tarnel_ir::Dim>> s, std::span<const DataType> t) {
  if (at(t, 1) == DataType::Undefined) return std::nullopt;
  // t[1] is indexed directly only once at(t, 1) has given a defined type. A scalar has an empty
  // dim list, so a k of shape {1} is refused.
  if (t[1] != DataType::Int64 || (s.size() > 1 && !s[1].empty())) {
    return std::string("Trilu: k input must be a scalar Int64 tensor");
  }
  return std::nullopt;
}

std::optional<std::string> cumulative(std::string_view op, std::span<const DataType> t) {
  if (t.empty()) return std::nullopt;
  const DataType x = at(t, 0);
  if (!one_of(x, {DataType::Float32, DataType::Float64, DataType::Float16, DataType::BFloat16, DataType::Int32,
                  DataType::Int64, DataType::Uint32, DataType::Uint64})) {
    return cat(op, ": x dtype ", x, " is not implemented by the CPU kernel");
  }
  // Once any types are listed, axis must have one: Undefined is neither Int64 nor Int32 and is
  // refused.
  if (!one_of(at(t, 1), {DataType::Int64, DataType::Int32})) {
    return cat(op, ": axis must be Int64 or Int32, got ", at(t, 1));
  }
  return std::nullopt;
}

std::optional<std::string> tile(std::span<const DataType> t) {
  if (t.empty()) return std::nullopt;
  if (!one_of(at(t, 1), {DataType::Int64, DataType::Int32})) {
    return cat("Tile: repeats must be Int64 or Int32, got ", at(t, 1));
  }
  return std::nullopt;
}

std::optional<std::string> bitshift(std::span<const DataType> t) {
  if (t.empty()) return std::nullopt;
  // Undefined is refused here too, as it is not one of the four types.
  if (!one_of(t[0], {DataType::Uint8, DataType::Uint16, DataType::Uint32, DataType::Uint64})) {
    return cat("BitShift: X dtype ", t[0], " is not an unsigned integer type");
  }
  return std::nullopt;
}

}  // namespace tarnel_ep_cpu::claim_checks
