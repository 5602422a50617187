// LinearAttention (com.microsoft 1 and ONNX 1): recurrent linear attention
// with one dk x dv state matrix per batch and KV head. Tokens run in order;
// each may decay the state, writes its key and value into it (plainly or by
// the delta rule) and reads it out with its query. The state after the last
// token is the present state; a past state continues a sequence.
//
// Computes in f32, serially on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::linear_attention {

enum class UpdateRule : uint8_t { Linear = 0, Gated = 1, Delta = 2, GatedDelta = 3 };

class LinearAttentionKernel final : public tarnel_ep_api::Kernel {
 public:
  int64_t q_num_heads = 0;
  int64_t kv_num_heads = 0;
  UpdateRule update_rule = UpdateRule::GatedDelta;
  std::optional<float> scale;  // present when the attribute is a Float other than 0

  bool gated() const { return update_rule == UpdateRule::Gated || update_rule == UpdateRule::GatedDelta; }
  bool delta() const { return update_rule == UpdateRule::Delta || update_rule == UpdateRule::GatedDelta; }

  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
};

tarnel_ep_api::Result<LinearAttentionKernel> attributes_from_node(const tarnel_ir::Node& node);

class LinearAttentionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::linear_attention
