// CausalConvWithState (com.microsoft 1 and ONNX 27): a causal depthwise 1-D
// convolution over channels-first sequences that carries its left context
// (the last K - 1 inputs of each channel) from call to call, with an
// optional bias and SiLU. Prefill (many steps) and decode (one step) alike.
//
// Computes in f32, serially on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::causal_conv {

class CausalConvWithStateKernel final : public tarnel_ep_api::Kernel {
 public:
  bool silu = false;

  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
};

tarnel_ep_api::Result<CausalConvWithStateKernel> attributes_from_node(const tarnel_ir::Node& node);

class CausalConvWithStateFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::causal_conv
