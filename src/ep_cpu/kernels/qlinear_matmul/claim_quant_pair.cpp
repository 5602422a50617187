#include "ep_cpu/kernels/qlinear_matmul/claim_quant_pair.h"

#include <algorithm>

#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::qlinear_matmul {

using tarnel_ir::cat;
using tarnel_ir::Dim;

namespace {

bool same_dims(std::span<const Dim> a, std::span<const Dim> b) { return std::ranges::equal(a, b); }

bool is_scalar(std::span<const Dim> s) { return s.empty() || (s.size() == 1 && s[0] == Dim::Static(1)); }

// Per row of A (per column of B): for a 2-D operand, one value per row (per
// column); for a batched one, the operand's rank with its batch dims and
// [M, 1] ([1, N]) last. A 1-D operand has neither, so only a scalar
// quantizes it.
bool is_per_axis(std::span<const Dim> s, std::span<const Dim> operand, size_t which) {
  const size_t r = operand.size();
  if (r == 2) return s.size() == 1 && s[0] == operand[which == 0 ? 0 : 1];
  if (r < 3 || s.size() != r || !same_dims(s.first(r - 2), operand.first(r - 2))) return false;
  return which == 0 ? s[r - 2] == operand[r - 2] && s[r - 1] == Dim::Static(1)
                    : s[r - 2] == Dim::Static(1) && s[r - 1] == operand[r - 1];
}

}  // namespace

std::optional<std::string> validate_claim_quant_pair(std::string_view role, std::span<const Dim> scale,
                                                     std::span<const Dim> zero_point, std::span<const Dim> operand_dims,
                                                     size_t operand) {
  if (!same_dims(scale, zero_point)) {
    return cat("QLinearMatMul: ", role, "_scale and ", role, "_zero_point shapes must match");
  }
  if (is_scalar(scale) || is_per_axis(scale, operand_dims, operand)) return std::nullopt;
  return cat("QLinearMatMul: invalid ", role, " scale/zero-point shape");
}

}  // namespace tarnel_ep_cpu::kernels::qlinear_matmul
