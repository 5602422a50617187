// DimExpr: one tensor dimension during shape inference, an integer polynomial
// over symbolic dimensions in canonical form, so that two expressions of the
// same polynomial compare equal. Coefficient overflow makes a value opaque: it
// stays a dimension but has no usable value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "ir/ids.h"

namespace tarnel_shape_inference {

using tarnel_ir::SymbolId;

class DimExpr {
 public:
  // Symbols in ascending order; repeats are powers; empty is the constant term.
  // std::vector's ordering (element-wise, shorter prefix first) is the map order.
  using Monomial = std::vector<SymbolId>;
  using Terms = std::map<Monomial, int64_t>;

  // The constant 0.
  DimExpr() = default;

  static DimExpr constant(int64_t value);
  static DimExpr symbol(SymbolId id);
  static DimExpr opaque_value();

  static DimExpr add(const DimExpr& a, const DimExpr& b);
  static DimExpr sub(const DimExpr& a, const DimExpr& b);
  static DimExpr mul(const DimExpr& a, const DimExpr& b);
  // Exact quotient by a single non-zero term; none when inexact or opaque.
  static std::optional<DimExpr> checked_div(const DimExpr& dividend, const DimExpr& divisor);
  // Product of all items; 1 for an empty list.
  static DimExpr product(std::span<const DimExpr> items);
  // Drops the zero-coefficient terms, flag unchanged.
  static DimExpr prune(DimExpr e);

  std::optional<int64_t> as_const() const;
  bool is_const() const { return as_const().has_value(); }
  // The id when this is exactly one symbol with coefficient 1.
  std::optional<SymbolId> as_symbol() const;

  const Terms& terms() const { return terms_; }
  bool is_opaque() const { return opaque_; }

  bool operator==(const DimExpr&) const = default;

 private:
  static DimExpr from_terms(Terms terms);
  static DimExpr add_signed(const DimExpr& a, const DimExpr& b, bool subtract);

  Terms terms_;
  bool opaque_ = false;
};

// Debug text, e.g. "6", "2*s3 + 1", "s1*s1", "?" for opaque.
std::string to_string(const DimExpr& e);
std::ostream& operator<<(std::ostream& os, const DimExpr& e);

}  // namespace tarnel_shape_inference

template <>
struct std::hash<tarnel_shape_inference::DimExpr> {
  size_t operator()(const tarnel_shape_inference::DimExpr& e) const noexcept;
};
