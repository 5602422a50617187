// PackedVarlenAttention ("pkg.vorq", since 1): variable-length attention
// whose query, key and value may also come as [tokens, heads x dim], with the
// head counts as attributes and Int32 offsets. Runs the per-sequence driver
// of VarlenAttention.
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

namespace tarnel_ep_cpu::kernels::packed_varlen_attention {

class PackedVarlenAttentionKernel final : public tarnel_ep_api::Kernel {
 public:
  int64_t num_heads = 0;
  std::optional<int64_t> kv_num_heads;
  std::optional<float> scale;
  float softcap = 0.0f;
  bool is_causal = false;

  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
};

tarnel_ep_api::Result<PackedVarlenAttentionKernel> attributes_from_node(const tarnel_ir::Node& node);

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const tarnel_ir::DataType> dtypes);

class PackedVarlenAttentionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// Token count and head size of query, key or value ([T, h, d] or [T, h x d]).
struct PackedShape {
  uint64_t tokens = 0, head_size = 0;
  size_t rank = 0;
};
tarnel_ep_api::Result<PackedShape> resolve_packed(const tarnel_ep_api::TensorView& view, std::string_view name,
                                                  uint64_t heads);

}  // namespace tarnel_ep_cpu::kernels::packed_varlen_attention
