// ShapeInferError: why a shape rule refused a node. Shape rules fail only on a
// contradiction they can prove; missing information is never an error.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <variant>

#include "ir/ids.h"
#include "ir/variant_error.h"

namespace tarnel_shape_inference {

struct ShapeInferErrorCases {
  struct Cycle {};
  struct InputCount { std::string op, expected; uint64_t found = 0; };
  struct InvalidRank { std::string op; uint64_t input = 0, rank = 0; std::string detail; };
  struct MissingAttribute { std::string op, attribute; };
  struct Op { std::string op, message; };
  struct DimConflict { tarnel_ir::ValueId value; int64_t inferred = 0, declared = 0; uint64_t axis = 0; };
  struct RankConflict { tarnel_ir::ValueId value; uint64_t inferred = 0, declared = 0; };
  using Variant = std::variant<Cycle, InputCount, InvalidRank, MissingAttribute, Op, DimConflict, RankConflict>;
};

class ShapeInferError : public tarnel_ir::VariantError<ShapeInferError, ShapeInferErrorCases> {
 public:
  using VariantError::VariantError;

  static ShapeInferError op(std::string op, std::string message) { return Op{std::move(op), std::move(message)}; }
  static ShapeInferError invalid_rank(std::string op, uint64_t input, uint64_t rank, std::string detail) {
    return InvalidRank{std::move(op), input, rank, std::move(detail)};
  }
  static ShapeInferError missing_attribute(std::string op, std::string attribute) {
    return MissingAttribute{std::move(op), std::move(attribute)};
  }

  // The display text, e.g. "op `Reshape`: target dimension -3 is invalid".
  std::string message() const;
};

template <class T>
using ShapeResult = std::expected<T, ShapeInferError>;

// Shorthand for the failing return of a rule.
inline std::unexpected<ShapeInferError> op_error(std::string op, std::string message) {
  return std::unexpected(ShapeInferError::op(std::move(op), std::move(message)));
}
inline std::unexpected<ShapeInferError> rank_error(std::string op, uint64_t input, uint64_t rank, std::string detail) {
  return std::unexpected(ShapeInferError::invalid_rank(std::move(op), input, rank, std::move(detail)));
}
inline std::unexpected<ShapeInferError> attribute_error(std::string op, std::string attribute) {
  return std::unexpected(ShapeInferError::missing_attribute(std::move(op), std::move(attribute)));
}

}  // namespace tarnel_shape_inference
