// The opset-guarded planner entry, generic over the caller's dimension type:
// shape inference plans over symbolic dims with it, the claim check over
// graph dims. The only thing it asks of a dim is whether it is a known
// non-negative extent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ir/dtype.h"
#include "ir/einsum/equation.h"
#include "ir/einsum/plan.h"

namespace tarnel_ir::einsum {

// One input as the entry sees it; dims absent when even the rank is unknown.
template <class Dim>
struct EinsumInput {
  std::optional<std::vector<Dim>> dims;
  std::optional<DataType> dtype;
};

struct EinsumPlan {
  EinsumShapePlan shape;
  DataType dtype = DataType::Undefined;  // the inputs' common element type

  // Refuses opsets before 12, parses and plans the equation, and admits the
  // element types of the opset's schema. Equation faults are reported before
  // missing element types or shapes.
  static std::expected<EinsumPlan, EinsumOpsetPlanError> build_for_opset(
      std::string_view equation, std::span<const EinsumInput<EinsumDimension>> inputs, uint64_t opset);

  // `fixed_extent(dim)` gives std::optional<uint64_t>: the extent when the dim
  // is a known non-negative constant.
  template <class Dim, class FixedExtent>
  static std::expected<EinsumPlan, EinsumOpsetPlanError> build_for_opset(std::string_view equation,
                                                                         std::span<const EinsumInput<Dim>> inputs,
                                                                         uint64_t opset, FixedExtent&& fixed_extent) {
    std::vector<EinsumInput<EinsumDimension>> metas;
    metas.reserve(inputs.size());
    for (const EinsumInput<Dim>& in : inputs) {
      EinsumInput<EinsumDimension> m;
      m.dtype = in.dtype;
      if (in.dims) {
        m.dims.emplace();
        for (const Dim& d : *in.dims) m.dims->push_back(EinsumDimension{fixed_extent(d)});
      }
      metas.push_back(std::move(m));
    }
    return build_for_opset(equation, std::span<const EinsumInput<EinsumDimension>>(metas), opset);
  }
};

}  // namespace tarnel_ir::einsum
