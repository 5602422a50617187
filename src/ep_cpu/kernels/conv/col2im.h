// The Col2Im operator: folds column blocks X [N, C * K, L] back into images
// [N, C, image_shape...], summing the entries that land on one position (the
// inverse arrangement of im2col). K is the product of block_shape and L the
// number of block positions; image_shape and block_shape are inputs, so every
// check runs when the kernel does. Arithmetic in f32; X and the output may
// be Float32, Float16, BFloat16 or Float64, not necessarily alike.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::col2im {

class Col2ImKernel final : public tarnel_ep_api::Kernel {
 public:
  // Empty lists stand for the defaults: dilations and strides 1, pads 0.
  Col2ImKernel(std::vector<int64_t> dilations, std::vector<int64_t> pads, std::vector<int64_t> strides)
      : dilations_(std::move(dilations)), pads_(std::move(pads)), strides_(std::move(strides)) {}

  // Inputs X, image_shape, block_shape; only output 0 is written, at the end.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t input) const override { return input == 0; }

 private:
  std::vector<int64_t> dilations_, pads_, strides_;
};

// Stores the dilations, pads and strides attributes (Ints; any other kind is
// absent); never fails.
class Col2ImFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::col2im
