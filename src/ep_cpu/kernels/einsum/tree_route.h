// The contraction-tree route of the Einsum kernel: re-score the planned trees
// with this call's shapes, admit those whose temporaries and output fit
// 32 MiB, run the cheapest, and fall back to the GenericNative loops when no
// tree is admitted or the chosen one fails.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ir/einsum/plan.h"

namespace tarnel_ep_cpu::kernels::einsum {

// Workspace a tree may hold: its admission threshold and the driver's limit.
inline constexpr uint64_t kTreeWorkspaceLimit = 33554432;

// Route codes the dispatcher counts.
inline constexpr uint8_t kRouteGenericNative = 2;
inline constexpr uint8_t kRouteTreeExact = 3;
inline constexpr uint8_t kRouteTreeGreedy = 4;

// Bytes of one accumulated element for input 0's type (f32 for the half
// types); 0 for a type without a tree.
size_t tree_accumulator_width(tarnel_ir::DataType dtype);

// Returns the route taken (2, 3 or 4). `generic_native` evaluates the whole
// equation into outputs[0] with the GenericNative loops.
tarnel_ep_api::Result<uint8_t> execute_contraction_tree_or_generic(
    std::string_view equation, const tarnel_ir::einsum::EinsumShapePlan& plan,
    std::span<const tarnel_ep_api::TensorView> inputs, std::span<const tarnel_ep_api::TensorMut> outputs,
    const tarnel_ir::einsum::EinsumContractionTreePlan& tree,
    const std::function<tarnel_ep_api::Result<void>()>& generic_native);

}  // namespace tarnel_ep_cpu::kernels::einsum
