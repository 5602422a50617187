// Claim-time check of one QLinearMatMul operand's scale and zero point.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::qlinear_matmul {

// `role` is "a" or "b", `operand` 0 for A and 1 for B. Nothing when the scale
// and zero-point shapes are equal and either scalar (rank 0, or one static 1)
// or per row of A / per column of B: [M] ([N]) for a 2-D operand, the batch
// dims then [M, 1] ([1, N]) for a batched one, the forms the kernel takes.
// Dims compare by kind and value.
// Otherwise "QLinearMatMul: {role}_scale and {role}_zero_point shapes must
// match" or "QLinearMatMul: invalid {role} scale/zero-point shape".
std::optional<std::string> validate_claim_quant_pair(std::string_view role, std::span<const tarnel_ir::Dim> scale,
                                                     std::span<const tarnel_ir::Dim> zero_point,
                                                     std::span<const tarnel_ir::Dim> operand_dims, size_t operand);

}  // namespace tarnel_ep_cpu::kernels::qlinear_matmul
