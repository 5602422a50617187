// Extents as the Einsum planner knows them: fixed at planning time or only at
// execution, and the GEMM geometry of one execution.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnel_ir::einsum {

// A planning-time extent: known, or only known at execution.
struct EinsumDimension {
  std::optional<uint64_t> fixed;  // none: symbolic
  static EinsumDimension of(uint64_t extent) { return {extent}; }
  static EinsumDimension symbolic() { return {std::nullopt}; }
  bool is_fixed() const { return fixed.has_value(); }
  bool operator==(const EinsumDimension&) const = default;
};

// The GEMM shape of one execution: the batch extents and the flattened sizes.
struct EinsumConcreteGemmGeometry {
  std::vector<uint64_t> batch_extents;
  uint64_t batch = 1, m = 1, k = 1, n = 1;
  bool operator==(const EinsumConcreteGemmGeometry&) const = default;
};

}  // namespace tarnel_ir::einsum
