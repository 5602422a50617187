// MultiHeadAttention (com.microsoft, since 1): attention over separate query,
// key and value with an optional projection bias, key padding mask, additive
// attention bias and a past key/value cache put in front of the new rows.
// Computes in f32: operands are widened into head-major buffers, the
// attention core runs once for the whole batch, and the outputs (attention,
// present key and value, the scores before the softmax) are narrowed on
// write.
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
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::multi_head_attention {

class MultiHeadAttentionKernel final : public tarnel_ep_api::Kernel, public attention_operands::HeadAttributes {
 public:
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
};

tarnel_ep_api::Result<MultiHeadAttentionKernel> attributes_from_node(const tarnel_ir::Node& node);

// The claim check: none when the node's attributes are accepted, else the
// display text of their error.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node);

// What the node shows it would refuse at execution, which the host must then
// run: the DecoderMaskedMHA inputs, packed Q/K/V (no separate value, or a
// query not of rank 3), key and value of other ranks, and a query, key or
// value of a type the kernel does not compute (the registration also lists
// Float64). `shapes` and `dtypes` hold one entry per input (empty dims and
// Undefined where unknown).
std::optional<std::string> unsupported_input_reason(const tarnel_ir::Node& node,
                                                    std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                                    std::span<const tarnel_ir::DataType> dtypes);

// The key padding mask by its shape: (B, S, T) query-key flags, (B, T) key
// flags, (B) valid lengths, (3B + 2) valid lengths from its first B values
// (the ends; the starts after them are not read, as by the host).
tarnel_ep_api::Result<sdpa::PadMask> resolve_pad_mask(const tarnel_ep_api::TensorView& mask, uint64_t batch,
                                                      uint64_t q_len, uint64_t kv_len);

class MultiHeadAttentionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::multi_head_attention
