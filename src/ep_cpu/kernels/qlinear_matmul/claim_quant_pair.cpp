#include "ep_cpu/kernels/qlinear_matmul/claim_quant_pair.h"

#include <algorithm>

#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::qlinear_matmul {

using tarnel_ir::cat;
using tarnel_ir::Dim;

namespace {

bool same_dims(std::span<const Dim> a, std::span<const Dim> b) { return std::ranges::equal(a, b); }

bool is_scalar(std::span<const Dim> s) { return s.empty() || (s.size() == 1 && s[0] == Dim::Static(1)); }

// The quantized axis of the operand: A's rows, B's columns. A 1-D operand has
// neither, so only a scalar quantizes it.
bool is_per_axis(std::span<const Dim> s, std::span<const Dim> operand, size_t which) {
  const size_t r = operand.size();
  if (r < 2 || s.empty()) return false;
  const Dim& axis = operand[which == 0 ? r - 2 : r - 1];
  if (s.back() != axis) return false;
  if (s.size() == 1) return true;
  return same_dims(s.first(s.size() - 1), operand.first(r - 2));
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
