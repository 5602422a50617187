// Relu: +0 where 0 > x, every other value (NaN and -0 included) unchanged.
// Tensors whose input and output are laid out alike in one dense block go to
// the elementwise subsystem's dense routine (Float32, Float16, BFloat16, in
// place or not); Float64 is clamped in double precision; anything else is
// widened to f32, clamped and narrowed into the output's element type.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/striped_counter.h"
#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::relu {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Executions the dense routine served, for the tests; nothing else reads it.
extern tarnel_ep_api::StripedCounter RELU_F32_FAST_TEST_HITS;

class ReluKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit ReluKernel(std::optional<uint64_t> flops) : flops_(flops) {}
  // Exactly one input, at least one output (only output 0 is written).
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  std::optional<uint64_t> estimated_flops() const override { return flops_; }

 private:
  std::optional<uint64_t> flops_;
};

// The flops hint is the first input's element count (1 when 0), none without
// shapes.
class ReluFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::relu
