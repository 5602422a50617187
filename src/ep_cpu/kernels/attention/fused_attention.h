// FusedAttention (com.microsoft, since 1): softmax(scale x Q·Kᵀ + mask)·V
// over tensors of any rank >= 2 with batch broadcasting. Unlike the other
// attention operators it runs on the dense matrix product (both products) and
// the scaled, masked row softmax, not on the attention core.
//
// The kernel is immutable after creation; executions may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::fused_attention {

class FusedAttentionKernel final : public tarnel_ep_api::Kernel {
 public:
  float scale = 1.0f;
  bool k_transposed = false;  // K given as [..., D, T]

  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
};

// Leading extents broadcast, then [left extent -2, right extent -1].
tarnel_ep_api::Result<std::vector<uint64_t>> matmul_result_shape(std::span<const uint64_t> left,
                                                                 std::span<const uint64_t> right,
                                                                 std::string_view product);

class FusedAttentionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::fused_attention
