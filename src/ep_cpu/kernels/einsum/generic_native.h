// The GenericNative Einsum route: any planned equation, any operand count,
// one strided loop nest. Each output element is the sum over every reduced
// index combination of the product of one element per operand, accumulated
// in the element type (f32 for the half types, wrapping for integers) into a
// retained buffer, in parallel chunks of output elements when the work is
// large enough.
//
// Operands are read in place through their strides. Before the loop every
// offset the iteration can form is proven to fit (validate_iteration_address_range),
// so the loop itself does unchecked 64-bit address arithmetic.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ir/einsum/plan.h"

namespace tarnel_ep_cpu::kernels::einsum {

class EinsumKernel;

// Preconditions (the dispatcher's checks): inputs match the plan in count,
// type and dims; output 0 has the input type and the resolved shape.
tarnel_ep_api::Result<void> execute_generic_native(const EinsumKernel& kernel,
                                                   const tarnel_ir::einsum::EinsumShapePlan& plan,
                                                   std::span<const tarnel_ep_api::TensorView> inputs,
                                                   std::span<const tarnel_ep_api::TensorMut> outputs);

// Proves that base + sum(c[a] * strides[a]) elements stays inside the address
// space, in bytes, for every coordinate below `extents`.
tarnel_ep_api::Result<void> validate_iteration_address_range(std::string_view equation,
                                                             const tarnel_ep_api::TensorView& view,
                                                             std::span<const uint64_t> extents,
                                                             std::span<const __int128> strides);

// Work units (outputs x reductions x operands) from which the loop goes parallel.
inline constexpr uint64_t kGenericParallelWork = 131072;
// Work units per parallel chunk.
inline constexpr uint64_t kGenericChunkWork = 32768;
// Work units of one read a cache line or more from the reduction's last one.
inline constexpr uint64_t kGenericFarReadWork = 8;

}  // namespace tarnel_ep_cpu::kernels::einsum
