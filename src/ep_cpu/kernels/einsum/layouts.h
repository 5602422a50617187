// Operand layouts of the Einsum routes: an input re-described along its
// operand's distinct axes (a repeated label is one axis whose stride sums the
// repeated dims'), reordered for a permutation or a GEMM, and collapsed into
// batched matrices; plus the size helpers every route shares. Nothing here
// copies tensor data except the permutation copy itself.
//
// The plan passed in is the one the call runs under (EinsumKernel::plan_for);
// its Fixed extents are the call's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ir/einsum/plan.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::einsum::EinsumAxis;
using tarnel_ir::einsum::EinsumContractionPlan;
using tarnel_ir::einsum::EinsumOperandPlan;
using tarnel_ir::einsum::EinsumShapePlan;

struct Layout {
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;  // elements
  bool operator==(const Layout&) const = default;
};

// The extents of `axes` from the plan's logical axes.
Result<std::vector<uint64_t>> axes_shape(const EinsumShapePlan& plan, std::span<const EinsumAxis> axes);
// Product of the extents (1 for none); "Einsum {name} element count overflowed".
Result<uint64_t> checked_numel(std::string_view name, std::span<const uint64_t> extents);
// Row-major multi-index of `index` over `extents` (last axis fastest).
void decode_row_major(uint64_t index, std::span<const uint64_t> extents, std::span<uint64_t> out);
EpError geometry_overflow(std::string_view equation, std::string_view what);
std::vector<uint64_t> flattened_gemm_shape(std::span<const uint64_t> prefix, uint64_t a, uint64_t b);

Result<Layout> unique_operand_layout(const TensorView& input, const EinsumOperandPlan& operand);
Result<Layout> permutation_layout(const TensorView& input, const EinsumOperandPlan& operand,
                                  std::span<const size_t> permutation, size_t payload_input);
Result<Layout> ordered_operand_layout(const TensorView& input, const EinsumOperandPlan& operand,
                                      std::span<const std::optional<size_t>> positions);
// `prefix` dims kept, then each of the two groups merged into one strided
// axis; none when a group cannot be merged.
std::optional<Layout> collapse_operand_layout(const Layout& layout, size_t prefix, size_t first, size_t second);
Result<std::vector<uint64_t>> canonical_output_shape(const EinsumShapePlan& plan, const EinsumContractionPlan& gemm);
Result<std::vector<int64_t>> canonical_output_strides(const EinsumShapePlan& plan,
                                                      std::span<const size_t> output_permutation,
                                                      const TensorMut& output);

// Route 0: output 0 = the permuted (diagonal) input, copied as raw bytes.
Result<void> execute_permutation_copy(const EinsumShapePlan& plan, std::span<const TensorView> inputs,
                                      std::span<const TensorMut> outputs);

// The (input, permutation) of a Permutation or DiagonalPermutation plan.
struct PermutationPayload {
  std::span<const size_t> permutation;
  size_t input = 0;
};
std::optional<PermutationPayload> permutation_payload(const EinsumShapePlan& plan);

// The input axis behind each present position (an operand's unique axes;
// absent positions skipped): the permutation that lays a dense input out in
// that order. None when the input is not dense, a label repeats or an input
// axis is left out.
std::optional<std::vector<uint64_t>> dense_axis_order(const TensorView& input, const EinsumOperandPlan& operand,
                                                      std::span<const std::optional<size_t>> positions);
// Writes the dense input permuted by `order` (from dense_axis_order) to `dst`,
// numel x element size bytes that do not overlap the input, through the
// Transpose kernel's engine (whole rows and tiles).
void permute_dense(const TensorView& input, std::span<const uint64_t> order, uint8_t* dst);

// Views of a tensor's memory under another layout; the layout must outlive them.
TensorView view_with(const TensorView& base, const Layout& layout);
TensorMut view_with(const TensorMut& base, std::span<const uint64_t> dims, std::span<const uint64_t> strides);

// Strides in a TensorView are unsigned words holding two's-complement values.
inline int64_t signed_stride(uint64_t s) { return static_cast<int64_t>(s); }

}  // namespace tarnel_ep_cpu::kernels::einsum
