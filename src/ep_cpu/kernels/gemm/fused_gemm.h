// FusedGemm (com.microsoft): Y = Relu(A x B + bias) under MatMul rules (1-D
// operands promoted, batch axes broadcast), the bias broadcast to Y. The
// graph optimizer makes it from MatMul, Add and Relu; attributes on the node
// (alpha, beta, transA, transB, activation) are ignored.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/matmul/prepack.h"

namespace tarnel_ep_cpu::kernels::fused_gemm {

class FusedGemmKernel final : public tarnel_ep_api::Kernel {
 public:
  FusedGemmKernel() = default;
  FusedGemmKernel(const FusedGemmKernel&) = delete;
  FusedGemmKernel& operator=(const FusedGemmKernel&) = delete;

  // Entries 0 and 1 mark A and B constant; the bias never counts.
  void set_constant_inputs(const std::vector<bool>& constant_mask) override;
  // Exactly A, B and bias; only output 0 is written, and only after every
  // check has passed.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  matmul::MatMulPrepack prepack_;
};

// Never fails.
class FusedGemmFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::fused_gemm
