// BlockQuantizedMatMul ("pkg.vorq"): Y = A x W (+ bias), W a K x N weight in
// one of the block formats (input packed_B, uint8 [N, ceil(K / V), B]). The
// weight is expanded to dense f32 and multiplied with the f32 GEMM. A weight
// the host declares constant is expanded once and kept in the dense weight
// cache under its identity; any other is expanded on every call.
//
// Inputs: A (Float32, Float16 or BFloat16, rank >= 1, last dim K), packed_B,
// optional bias [N] of A's type. Output Y: A's dims with the last one N, A's
// type. Messages carry the module prefix "pkg.vorq::BlockQuantizedMatMul: "
// except the two count checks. One kernel may execute on several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/block_quant/block_format.h"
#include "ep_cpu/kernels/block_quant/dense_weight_cache.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

using tarnel_ep_api::TensorMut;

class BlockQuantizedMatMulKernel final : public tarnel_ep_api::Kernel {
 public:
  BlockQuantizedMatMulKernel(uint64_t k, uint64_t n, BlockFormat format,
                             std::shared_ptr<DenseWeightCache> cache = shared_dense_weight_cache())
      : cache_(std::move(cache)), k_(k), n_(n), format_(format) {}

  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  // Entry 1 (packed_B) of the host's constant-input mask; false when shorter.
  void set_constant_inputs(const std::vector<bool>& mask) override { packed_constant_ = mask.size() > 1 && mask[1]; }
  bool supports_strided_input(size_t) const override { return true; }

  const DenseWeightIdentity& identity() const { return identity_; }

 private:
  Result<DenseWeight> dense_weight(const TensorView& packed) const;

  std::shared_ptr<DenseWeightCache> cache_;
  uint64_t k_, n_;
  BlockFormat format_;
  mutable DenseWeightIdentity identity_;
  bool packed_constant_ = false;
};

// Attributes: K and N (required, positive Int), format (required String, a
// block format name), block_layout_version (optional Int, must be 1).
class BlockQuantizedMatMulFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// Helpers of the factory and the checks, with the module prefix.
Result<uint64_t> required_positive_attr(const tarnel_ir::Node& node, std::string_view name);
Result<std::optional<int64_t>> optional_int_attr(const tarnel_ir::Node& node, std::string_view name);
Result<void> require_compute_dtype(std::string_view tensor, DataType dtype);
Result<void> require_shape(std::string_view tensor, std::span<const uint64_t> actual,
                           std::span<const uint64_t> expected);

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
