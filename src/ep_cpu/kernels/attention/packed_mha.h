// PackedMultiHeadAttention (com.microsoft, since 1): attention over
// token-packed query, key and value [T, heads x D] without filler tokens.
// cumulative_sequence_length delimits the sequences, which serve as both
// query and key ranges; each attends to all of its own tokens (no causal
// boundary, no bias). token_offset takes part only through its shape.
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
#include "ir/dtype.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::packed_multi_head_attention {

class PackedMultiHeadAttentionKernel final : public tarnel_ep_api::Kernel {
 public:
  int64_t num_heads = 0;
  std::optional<float> scale;  // present only when the attribute is > 0

  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

tarnel_ep_api::Result<PackedMultiHeadAttentionKernel> attributes_from_node(const tarnel_ir::Node& node);

// The attribute error's display text, or none.
std::optional<std::string> unsupported_attribute_reason(const tarnel_ir::Node& node);

// The claim check over the node, its static input shapes (one per input
// position) and input element types.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const tarnel_ir::DataType> dtypes);

class PackedMultiHeadAttentionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::packed_multi_head_attention
