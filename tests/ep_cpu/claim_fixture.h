// The claim tests' vocabulary: per-input extents and element types as a claim
// sees them, written with S(n) for a static extent, Y(k) for symbol k and
// short names for the element types.
#pragma once

#include <cstdint>
#include <vector>

#include "ir/dtype.h"
#include "ir/shape.h"

namespace tarnel_test {

using Shapes = std::vector<std::vector<tarnel_ir::Dim>>;
using Types = std::vector<tarnel_ir::DataType>;

inline constexpr tarnel_ir::DataType F32 = tarnel_ir::DataType::Float32, F16 = tarnel_ir::DataType::Float16,
                                     BF16 = tarnel_ir::DataType::BFloat16, F64 = tarnel_ir::DataType::Float64,
                                     I8 = tarnel_ir::DataType::Int8, U8 = tarnel_ir::DataType::Uint8,
                                     I32 = tarnel_ir::DataType::Int32, I64 = tarnel_ir::DataType::Int64,
                                     BOOL = tarnel_ir::DataType::Bool, UNDEF = tarnel_ir::DataType::Undefined;

inline tarnel_ir::Dim S(uint64_t e) { return tarnel_ir::Dim::Static(e); }
inline tarnel_ir::Dim Y(uint32_t s) { return tarnel_ir::Dim::Symbolic(tarnel_ir::SymbolId(s)); }

}  // namespace tarnel_test
