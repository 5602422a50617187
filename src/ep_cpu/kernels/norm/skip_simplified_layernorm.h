// SkipSimplifiedLayerNormalization (com.microsoft): s = input + skip (+ bias),
// then each row of the last dim divided by its root mean square and scaled
// by gamma. The skip broadcasts to the input from the right; the optional
// outputs are zeros in place of a mean ([..., 1]), the per-row inverse root
// mean square ([..., 1]) and the sum s (the input's shape). An optional
// output the host left out is skipped; one of another shape is refused.
//
// A dense Float32 node with a skip like the input computes straight into the
// output memory; everything else goes through f32 arrays and is narrowed into
// each output's own element type. Serial; immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::skip_simplified_layernorm {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The skip's element stride along each input dim when read broadcast to the
// input's shape (0 along broadcast dims).
Result<std::vector<uint64_t>> broadcast_strides(std::span<const uint64_t> skip_dims,
                                                std::span<const uint64_t> input_dims);

class SkipSimplifiedLayerNormKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit SkipSimplifiedLayerNormKernel(float epsilon) : epsilon_(epsilon) {}
  float epsilon() const { return epsilon_; }
  // input, skip, gamma and the optional bias; Y, then the optional mean,
  // inverse root mean square and sum (at most 4 outputs).
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  float epsilon_;
};

// "epsilon" (Float, 1e-5).
class SkipSimplifiedLayerNormFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::skip_simplified_layernorm
