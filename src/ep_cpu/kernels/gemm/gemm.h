// The Gemm operator: Y = alpha * A' x B' + beta * C, A' and B' each the
// operand or its transpose, C broadcast to [M, N].
//
// The product takes the first route that applies: a single-row product of
// 16-bit operands on the half decode GEMV, contiguous 16-bit operands on the
// half GEMM, everything else on the f32 GEMM through dense f32 operands (a
// constant A or B widened once, a constant transposed B transposed once).
// Float64 operands multiply in double precision instead. alpha and C are
// applied in the product's precision, one rounding per step, and the result
// is narrowed into the output's type.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/matmul/prepack.h"

namespace tarnel_ep_cpu::kernels::gemm {

class GemmKernel final : public tarnel_ep_api::Kernel {
 public:
  // `input_count` is the node's (2, or 3 with a C slot, present or not).
  GemmKernel(float alpha, float beta, bool trans_a, bool trans_b, size_t input_count = 3)
      : alpha_(alpha), beta_(beta), trans_a_(trans_a), trans_b_(trans_b), input_count_(input_count) {}
  GemmKernel(const GemmKernel&) = delete;
  GemmKernel& operator=(const GemmKernel&) = delete;

  // Entries 0 and 1 mark A and B constant; C never counts as constant.
  void set_constant_inputs(const std::vector<bool>& constant_mask) override;
  // Inputs A, B and the optional C; only output 0 is written.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  // Another Gemm with a constant B, of the same transA, where this one's B
  // is constant too: a layer's q, k and v products then share one parallel
  // loop (and one packing of A), each with its own B, C, alpha and beta.
  bool take_sibling(tarnel_ep_api::Kernel& sibling) override;

  const matmul::MatMulPrepack& prepack() const { return prepack_; }

 private:
  // The node's own product: inputs A, B and the optional C, output 0.
  tarnel_ep_api::Result<void> execute_own(std::span<const tarnel_ep_api::TensorView> inputs,
                                          std::span<const tarnel_ep_api::TensorMut> outputs) const;
  // The products of this node and its siblings as one loop; false, with
  // nothing written, where one of them takes another route.
  tarnel_ep_api::Result<bool> execute_group(std::span<const tarnel_ep_api::TensorView> inputs,
                                            std::span<const tarnel_ep_api::TensorMut> outputs) const;
  tarnel_ep_api::Result<void> execute_f64(std::span<const tarnel_ep_api::TensorView> inputs,
                                          const tarnel_ep_api::TensorMut& out, size_t M, size_t K, size_t N) const;

  matmul::MatMulPrepack prepack_;
  float alpha_;
  float beta_;
  bool trans_a_;
  bool trans_b_;
  size_t input_count_;
  std::vector<const GemmKernel*> siblings_;
  bool taken_ = false;  // by another Gemm as its sibling
};

// Reads alpha and beta (Float, default 1) and transA and transB (Int, non-zero
// means transposed); an attribute of another kind keeps the default. Never
// fails.
class GemmFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::gemm
