// The routes the Einsum dispatcher picks between, besides the permutation
// copy (layouts.h) and GenericNative (generic_native.h). Each runs after the
// dispatcher's checks: inputs of one admitted type matching the call's plan,
// output 0 of that type and the resolved shape.
#pragma once

#include <span>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/einsum/einsum.h"

namespace tarnel_ep_cpu::kernels::einsum {

// GEMM form, Float32/Float16/BFloat16: the kernel's MatMul on views of the
// tensors when every operand collapses to batched matrices and the output
// overlaps no input (GemmDirect), else on f32 copies into retained scratch
// (GemmScratch). Dense Float32 tensors the MatMul would otherwise copy
// element by element (an operand or output in another axis order) are
// copied into or out of the product's order by the transpose engine; single
// rows against the rows of B^T read B^T in place.
Result<EinsumRoute> execute_gemm(const EinsumKernel& kernel, const EinsumShapePlan& plan,
                                 const tarnel_ir::einsum::EinsumContractionPlan& gemm,
                                 std::span<const TensorView> inputs, std::span<const TensorMut> outputs);

// GEMM form, integer types and Float64: one pairwise contraction computed in
// the element type (integers wrap).
Result<void> execute_scalar_gemm(const EinsumKernel& kernel, const EinsumShapePlan& plan,
                                 const tarnel_ir::einsum::EinsumContractionPlan& gemm,
                                 std::span<const TensorView> inputs, std::span<const TensorMut> outputs);

// The oracle: sums and products in f64, each output rounded to f32 once, then
// narrowed to the output type. Float32 and Float16 only; serial.
Result<void> execute_oracle(const EinsumKernel& kernel, const EinsumShapePlan& plan,
                            std::span<const TensorView> inputs, std::span<const TensorMut> outputs);

}  // namespace tarnel_ep_cpu::kernels::einsum
