// The MatMul kernel (NumPy matrix-product semantics over Float32, Float16,
// BFloat16 and Float64): 1-D operands are promoted, leading axes broadcast as
// batch axes. Each execution takes the first route that answers: the half
// decode GEMV, the half GEMM, a direct f32 GEMM into a contiguous Float32
// output, or the general route through dense f32 copies and a narrowing
// write. Constant inputs are converted at most once per kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/matmul/prepack.h"

namespace tarnel_ep_cpu::kernels::matmul {

class MatMulKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit MatMulKernel(std::optional<uint64_t> flops = std::nullopt) : flops_(flops) {}
  MatMulKernel(const MatMulKernel&) = delete;
  MatMulKernel& operator=(const MatMulKernel&) = delete;

  // Entries 0 and 1 mark A and B constant (missing entries count as false).
  void set_constant_inputs(const std::vector<bool>& constant_mask) override;
  // Exactly two inputs and at least one output; only output 0 is written.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  std::optional<uint64_t> estimated_flops() const override { return flops_; }
  bool supports_strided_input(size_t) const override { return true; }
  // Another MatMul with a constant B where this one's B is constant too:
  // the decode products of one row (a layer's q, k and v, or gate and up)
  // then share one parallel loop.
  bool take_sibling(tarnel_ep_api::Kernel& sibling) override;

  const MatMulPrepack& prepack() const { return prepack_; }

 private:
  // The node's own product: inputs A and B, output 0.
  tarnel_ep_api::Result<void> execute_own(std::span<const tarnel_ep_api::TensorView> inputs,
                                          std::span<const tarnel_ep_api::TensorMut> outputs) const;
  // The products of this node and its siblings as one loop; false, with
  // nothing written, where one of them takes another route.
  tarnel_ep_api::Result<bool> execute_group(std::span<const tarnel_ep_api::TensorView> inputs,
                                                std::span<const tarnel_ep_api::TensorMut> outputs) const;

  std::optional<uint64_t> flops_;
  MatMulPrepack prepack_;
  std::vector<const MatMulKernel*> siblings_;
  bool taken_ = false;  // by another MatMul as its sibling
};

// 2 * max(batch, 1) * M * N * K from the static shapes (open extents given as
// 0), saturating; none when fewer than two shapes, a rank-0 shape, inner
// extents that differ or batch extents that cannot broadcast.
std::optional<uint64_t> matmul_flop_estimate(std::span<const std::vector<int64_t>> input_shapes);

// Registered for ("MatMul", ONNX domain, since 1); never fails.
class MatMulFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::matmul
