// Attention (com.microsoft, since 1): self-attention whose query, key and
// value are one input times one packed projection weight plus a projection
// bias, with an optional index- or flag-style mask (mask_index), a combined
// past key/value state [2, B, N, P, H] and an additive attention bias.
// Computes in f32: the projection runs on the GEMM engines, the attention
// core once for the whole batch; outputs are narrowed on write.
//
// The kernel is immutable after creation; executions may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/attention/head_major.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ep_cpu/kernels/matmul/prepack.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::msft_attention {

struct QkvSizes {
  uint64_t q_hidden = 0, k_hidden = 0, v_hidden = 0;
};

class MsftAttentionKernel final : public tarnel_ep_api::Kernel, public attention_operands::HeadAttributes {
 public:
  std::optional<QkvSizes> qkv_sizes;

  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  void set_constant_inputs(const std::vector<bool>& constant_mask) override;

 private:
  // A constant f32 weight is kept transposed ([C, D_in]) after the first call,
  // so the projection reads it in place instead of repacking the whole weight
  // on every call. Shared so that the kernel stays movable.
  std::shared_ptr<matmul::MatMulPrepack> prepack_ = std::make_shared<matmul::MatMulPrepack>();
};

tarnel_ep_api::Result<MsftAttentionKernel> attributes_from_node(const tarnel_ir::Node& node);

// The claim check: none when the attributes are accepted and the node shows
// nothing execution would refuse (the past_sequence_length input, input or
// weights of a type the kernel does not compute, a present output under
// unequal query and value widths without a past), else the display text of
// the error. `dtypes` holds one entry per input (Undefined where unknown).
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node, std::span<const tarnel_ir::DataType> dtypes);

// mask_index by its shape: (B, S, T) query-key flags, (B, T) key flags,
// (B, 1) with T != 1 or (1, 1) with B != 1 no mask, (B) valid lengths, (2B)
// key ranges (ends, then starts), (3B + 2) valid lengths from its first B
// values.
tarnel_ep_api::Result<sdpa::PadMask> resolve_pad_mask(const tarnel_ep_api::TensorView& mask, uint64_t batch,
                                                      uint64_t q_len, uint64_t kv_len);

class MsftAttentionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::msft_attention
