// ShapeData: the known contents of a small integer or float tensor (a scalar or
// a vector), so that shapes computed inside a graph (Shape -> Gather -> Concat
// -> Reshape) stay known, or at least symbolic, through shape inference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ir/dtype.h"
#include "shape_inference/dim_expr.h"

namespace tarnel_shape_inference {

using tarnel_ir::DataType;

struct ShapeData {
  // Empty for a scalar, one entry for a vector.
  std::vector<uint64_t> dims;
  // Integer and Bool values; empty for float data.
  std::vector<DimExpr> ints;
  // Float32 and Float64 values; absent for integer data.
  std::optional<std::vector<double>> floats;
  DataType dtype = DataType::Undefined;

  // Stored tensors larger than this carry no values.
  static constexpr uint64_t kMaxElements = 1024;

  // Values of a stored tensor of rank 0 or 1 from its little-endian bytes (extra
  // bytes ignored); none for a higher rank, more than 1024 elements, too few
  // bytes or an element type without a value reading.
  static std::optional<ShapeData> from_tensor(DataType dtype, std::span<const uint64_t> dims,
                                              std::span<const uint8_t> bytes);
  static ShapeData scalar(DataType dtype, DimExpr value);
  static ShapeData vector(DataType dtype, std::vector<DimExpr> values);

  bool is_scalar() const { return dims.empty(); }
  bool operator==(const ShapeData&) const = default;
};

// The per-element step of the elementwise rules' value propagation: Add, Sub,
// Mul, exact Div, and Min/Max of two constants; none for anything else.
std::optional<DimExpr> binary_element(std::string_view op_type, const DimExpr& a, const DimExpr& b);

}  // namespace tarnel_shape_inference
