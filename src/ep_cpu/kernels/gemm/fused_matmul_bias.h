// FusedMatMulBias (com.microsoft): Y = A x B + bias under MatMul rules, the
// bias broadcast to Y. Made by the graph optimizer from MatMul and Add (and
// by merging sibling projections); attributes on the node are ignored.
//
// A single 16-bit row takes the half decode GEMV; a row bias over the last
// axis with a Float32 output that can take it has the product written
// straight into the output and the bias added in place.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/matmul/prepack.h"

namespace tarnel_ep_cpu::kernels::fused_matmul_bias {

class FusedMatMulBiasKernel final : public tarnel_ep_api::Kernel {
 public:
  FusedMatMulBiasKernel() = default;
  FusedMatMulBiasKernel(const FusedMatMulBiasKernel&) = delete;
  FusedMatMulBiasKernel& operator=(const FusedMatMulBiasKernel&) = delete;

  // Entries 0 and 1 mark A and B constant; the bias never counts.
  void set_constant_inputs(const std::vector<bool>& constant_mask) override;
  // Exactly A, B and bias; only output 0 is written. An output whose element
  // count is not the product's fails on every route.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  matmul::MatMulPrepack prepack_;
};

// Never fails.
class FusedMatMulBiasFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::fused_matmul_bias
