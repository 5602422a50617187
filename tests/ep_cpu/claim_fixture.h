// The claim tests' vocabulary: per-input extents and element types as a claim
// sees them, written with S(n) for a static extent and Y(k) for symbol k.
#pragma once

#include <cstdint>
#include <vector>

#include "ir/dtype.h"
#include "ir/shape.h"

namespace tarnel_test {

using Shapes = std::vector<std::vector<tarnel_ir::Dim>>;
using Types = std::vector<tarnel_ir::DataType>;

inline tarnel_ir::Dim S(uint64_t e) { return tarnel_ir::Dim::Static(e); }
inline tarnel_ir::Dim Y(uint32_t s) { return tarnel_ir::Dim::Symbolic(tarnel_ir::SymbolId(s)); }

}  // namespace tarnel_test
