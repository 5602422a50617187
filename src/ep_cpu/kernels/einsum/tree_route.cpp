#include "ep_cpu/kernels/einsum/generic_native.h"
#include "ep_cpu/kernels/einsum/routes.h"

namespace tarnel_ep_cpu::kernels::einsum {

// The plan carries no contraction trees yet, so every multi-operand
// contraction runs the GenericNative loops.
Result<EinsumRoute> execute_contraction_tree_or_generic(const EinsumKernel& kernel, const EinsumShapePlan& plan,
                                                        std::span<const TensorView> inputs,
                                                        std::span<const TensorMut> outputs) {
  if (auto r = execute_generic_native(kernel, plan, inputs, outputs); !r) return std::unexpected(std::move(r).error());
  return EinsumRoute::GenericNative;
}

}  // namespace tarnel_ep_cpu::kernels::einsum
