// CpuConvBatchNormActivationFusion: an inference BatchNormalization right
// after a Conv is a per-channel affine map, folded into new f32 Conv weights
// and bias; a lone Relu after it becomes the Conv's "activation" attribute.
#pragma once

#include <array>
#include <optional>

#include "ep_cpu/optimizer/pass_routines.h"

namespace tarnel_ep_cpu::optimizer {

// Little-endian f32 values; none unless the length is a multiple of 4.
std::optional<std::vector<float>> bytes_to_f32(std::span<const uint8_t> bytes);
std::vector<uint8_t> f32_to_bytes(std::span<const float> values);

struct ConvBnFusion {
  NodeId bn;
  ValueId x, y;
  NodeId conv;
  ValueId weight;
  std::array<uint64_t, 4> weight_dims{};
  std::vector<float> weight_values;
  std::optional<ValueId> conv_bias;
  std::vector<float> bias_values;
  std::array<ValueId, 4> params{};  // scale, B, mean, var
  std::array<std::vector<float>, 4> param_values;
  float epsilon = 1e-5f;
  std::optional<NodeId> relu;
  ValueId relu_output;

  static std::optional<ConvBnFusion> match_from_bn(const Graph& graph, NodeId bn, const PassContext& ctx);
};

class ConvBatchNormActivationFusion final : public OptimizationPass {
 public:
  std::string_view name() const override { return "CpuConvBatchNormActivationFusion"; }
  PassResult<void> run(Graph& graph, const PassContext& ctx) const override;
};

}  // namespace tarnel_ep_cpu::optimizer
