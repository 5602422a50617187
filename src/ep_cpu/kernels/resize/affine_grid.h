// AffineGrid: the sampling grid GridSample reads, from one affine matrix per
// batch entry: theta [N, 2, 3] and size (N, C, H, W) give [N, H, W, 2];
// theta [N, 3, 4] and size (N, C, D, H, W) give [N, D, H, W, 3]. Each point's
// normalized coordinates (centres of equal cells of [-1, 1], or spanning it
// with align_corners) are transformed in f32, serially on the calling
// thread. Float32, Float16, BFloat16 and Float64 theta and grid. Immutable.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::affine_grid {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class AffineGridKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit AffineGridKernel(bool align_corners) : align_corners_(align_corners) {}
  bool align_corners() const { return align_corners_; }

  // Inputs [theta, size] (size Int64 or Int32), outputs [grid].
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t index) const override { return index == 0; }

 private:
  bool align_corners_;
};

// `align_corners` (Int, non-zero: true). Never fails.
class AffineGridFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::affine_grid
