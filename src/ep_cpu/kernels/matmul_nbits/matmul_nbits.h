// The MatMulNBits kernel (com.microsoft): Y[m, n] = sum over k of
// A[m, k] x W[n, k] (+ bias[n]) with W block-quantized at 2, 4 or 8 bits
// (format.h). Computed in f32; f16 and bf16 activations are widened and the
// result narrowed into Y's type.
//
// Each execution checks its operands, widens A (a contiguous f32 A is used
// in place), picks one route (route.h) and runs it into Y's memory when Y is
// a contiguous f32 output, else into a buffer written to Y at the end.
// Prepacked weights of constant inputs are kept for the kernel's lifetime.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/matmul_nbits/format.h"
#include "ep_cpu/kernels/matmul_nbits/prepack.h"
#include "ep_cpu/kernels/matmul_nbits/route.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

class MatMulNBitsKernel final : public tarnel_ep_api::Kernel {
 public:
  MatMulNBitsKernel(NBitsShape shape, int64_t accuracy_level, std::optional<uint64_t> flops)
      : shape_(shape), accuracy_level_(accuracy_level), flops_(flops) {}
  MatMulNBitsKernel(const MatMulNBitsKernel&) = delete;
  MatMulNBitsKernel& operator=(const MatMulNBitsKernel&) = delete;

  // Entries 0 to 4 (A, B, scales, zero_points, g_idx); missing ones are false.
  void set_constant_inputs(const std::vector<bool>& constant_mask) override;
  // Another MatMulNBits of the same K, bits, block size and accuracy level
  // whose weights are constant, when both products take the int4 panels.
  bool take_sibling(tarnel_ep_api::Kernel& sibling) override;
  // 3 to 6 inputs (A, B, scales, zero_points, g_idx, bias), at least one
  // output; with siblings, each sibling's inputs but A after this node's own
  // and one output per sibling after this node's.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  std::optional<uint64_t> estimated_flops() const override { return flops_; }
  bool supports_strided_input(size_t) const override { return true; }

  const NBitsShape& shape() const { return shape_; }
  int64_t accuracy_level() const { return accuracy_level_; }
  // B and scales constant, zero_points and g_idx absent or constant.
  bool weights_constant(const Operands& in) const;
  const PrepackCells& cells() const { return cells_; }
  // The route the last execution took (for tests and diagnostics).
  std::optional<Route> last_route() const;

 private:
  tarnel_ep_api::Result<void> execute_own(std::span<const tarnel_ep_api::TensorView> inputs,
                                          std::span<const tarnel_ep_api::TensorMut> outputs) const;
  // The activation rows against this node's and its siblings' weights,
  // quantized once, as one loop; false, having written nothing, when a
  // product takes another route or its output cannot be written in place.
  tarnel_ep_api::Result<bool> execute_row_group(std::span<const tarnel_ep_api::TensorView> inputs,
                                                std::span<const tarnel_ep_api::TensorMut> outputs) const;
  Route choose_route(const Operands& in, uint64_t m) const;

  NBitsShape shape_;
  int64_t accuracy_level_;
  std::optional<uint64_t> flops_;
  std::array<bool, 5> constant_{};
  size_t input_count_ = 0;  // the node's, from the constant mask
  std::vector<const MatMulNBitsKernel*> siblings_;
  bool taken_ = false;  // by another MatMulNBits as its sibling
  mutable PrepackCells cells_;
  mutable std::atomic<int> last_route_{-1};
};

// 2 x M x N x K from A's static shape (open extents given as 0; an M of 0
// counts as 1), every multiplication saturating; none without a shape of A
// or for a rank-0 A.
std::optional<uint64_t> nbits_flop_estimate(uint64_t n, uint64_t k, std::span<const std::vector<int64_t>> shapes);

// Registered for ("MatMulNBits", "com.microsoft", since 1). Reads K, N,
// bits, weight_prepacked, block_size and accuracy_level, failing at the first
// attribute the kernel cannot serve.
class MatMulNBitsFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The claim check: the message of the error that creating the kernel, or
// checking the node's known input shapes, would give; none when the node can
// run.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
