// GridSample: samples X at the normalized coordinates of a grid, 2-D for
// X [N, C, H, W] with a grid [N, Ho, Wo, 2] and, from opset 20, 3-D for
// X [N, C, D, H, W] with a grid [N, Do, Ho, Wo, 3]; linear, nearest or
// (2-D only) cubic interpolation, zeros, border or reflection padding, and
// align_corners. Padding moves the sampling point for linear and nearest
// sampling; cubic sampling pads each of its 16 taps instead. Float32,
// Float16, BFloat16 and Float64 tensors computed in f32, the (N, C) planes
// split over the task runtime. Immutable after creation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::grid_sample {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

enum class GridSampleMode : uint8_t { Linear = 0, Nearest = 1, Cubic = 2 };
enum class GridSamplePadding : uint8_t { Zeros = 0, Border = 1, Reflection = 2 };

class GridSampleKernel final : public tarnel_ep_api::Kernel {
 public:
  GridSampleKernel(uint32_t opset, GridSampleMode mode, GridSamplePadding padding, bool align_corners)
      : opset_(opset), mode_(mode), padding_(padding), align_corners_(align_corners) {}
  uint32_t opset() const { return opset_; }
  GridSampleMode mode() const { return mode_; }
  GridSamplePadding padding_mode() const { return padding_; }
  bool align_corners() const { return align_corners_; }

  // Inputs [X, grid], outputs [Y].
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t index) const override { return index < 2; }

 private:
  uint32_t opset_;  // the registration's since version: 16 or 20
  GridSampleMode mode_;
  GridSamplePadding padding_;
  bool align_corners_;
};

// `mode` ("linear" or "bilinear", "nearest", "cubic" or "bicubic"),
// `padding_mode` ("zeros", "border", "reflection") and `align_corners` (Int).
class GridSampleFactory final : public tarnel_ep_api::KernelFactory {
 public:
  explicit GridSampleFactory(uint32_t since_version) : since_version_(since_version) {}
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;

 private:
  uint32_t since_version_;
};

// The unnormalized, padded coordinate of grid value g on an axis of `size`.
float source_coordinate(GridSamplePadding padding, bool align_corners, uint64_t size, float g);
// The element a tap at integer position i reads on an axis of `size`, or none
// (the tap reads 0).
std::optional<uint64_t> map_index(GridSamplePadding padding, bool align_corners, int64_t i, uint64_t size);

}  // namespace tarnel_ep_cpu::kernels::grid_sample
