// Resize: resamples the selected axes of X to new extents by nearest, linear
// or cubic interpolation under one of six coordinate transformations, Y of
// X's rank and element type. The factory decodes the string attributes once;
// every call checks its inputs, derives the output extents and per-axis
// scales from `scales` or `sizes` (with keep_aspect_ratio_policy), refuses a
// Y of any other shape, then samples (resize_sampling.cpp). Float32,
// Float16, BFloat16 and Float64 tensors, computed through f32 values with
// f64 coordinates, weights and sums (linear interpolation of the last two
// axes alone: f32 weights and sums, separably); output planes of rank >= 2
// without crop extrapolation run in parallel, like the nearest gather of
// other large outputs. Immutable after creation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::resize {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

enum class ResizeMode : uint8_t { Nearest = 0, Linear = 1, Cubic = 2 };
enum class CoordinateTransform : uint8_t {
  HalfPixel = 0,
  PytorchHalfPixel = 1,
  AlignCorners = 2,
  Asymmetric = 3,
  TfCropAndResize = 4,
  HalfPixelSymmetric = 5,
};
enum class NearestRounding : uint8_t { RoundPreferFloor = 0, RoundPreferCeil = 1, Floor = 2, Ceil = 3 };
enum class AspectRatioPolicy : uint8_t { Stretch = 0, NotLarger = 1, NotSmaller = 2 };

struct ResizeConfig {
  ResizeMode mode = ResizeMode::Nearest;
  CoordinateTransform coordinate_transformation_mode = CoordinateTransform::HalfPixel;
  NearestRounding nearest_mode = NearestRounding::RoundPreferFloor;
  AspectRatioPolicy keep_aspect_ratio_policy = AspectRatioPolicy::Stretch;
  double cubic_coeff_a = -0.75;
  bool exclude_outside = false;
  float extrapolation_value = 0.0f;
  bool antialias = false;                    // refused by every call
  std::optional<std::vector<int64_t>> axes;  // as given, not normalized
  uint32_t version = 11;                     // the registration's since version: 10 or 11
};

class ResizeKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit ResizeKernel(ResizeConfig config) : config_(std::move(config)) {}
  const ResizeConfig& config() const { return config_; }

  // Inputs [X, roi?, scales?, sizes?] (version 10: [X, scales]), outputs [Y].
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t index) const override { return index < 4; }

 private:
  ResizeConfig config_;
};

class ResizeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  explicit ResizeFactory(uint32_t since_version) : since_version_(since_version) {}
  uint32_t since_version() const { return since_version_; }
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;

 private:
  uint32_t since_version_;
};

// The scale of every dimension of X (1.0 outside `axes`) once the extents
// that `scales` or `sizes` (exactly one given, one value per axis) request
// under `policy` equal out_dims; else the failure.
Result<std::vector<double>> validate_output_shape(AspectRatioPolicy policy, std::span<const uint64_t> in_dims,
                                                  std::span<const uint64_t> out_dims, std::span<const uint64_t> axes,
                                                  std::optional<std::span<const float>> scales,
                                                  std::optional<std::span<const int64_t>> sizes);

// The product of the dims, refusing one that overflows 64 bits.
Result<uint64_t> checked_numel(std::span<const uint64_t> dims);
// Row-major strides in elements, refusing one that overflows 64 bits.
Result<std::vector<uint64_t>> contiguous_strides(std::span<const uint64_t> dims);

// The sampling half of execute: the normalized axes, the per-dimension
// scales, `roi` (may be null) and the views.
Result<void> sample(const ResizeConfig& config, const TensorView& x, const TensorView* roi,
                    std::span<const uint64_t> axes, std::span<const double> scales, const TensorMut& y);

// One tap of an axis: an input index and its weight.
struct AxisSample {
  uint64_t index;
  double weight;
};
// The source coordinate of output coordinate x along one axis.
double coordinate(CoordinateTransform mode, uint64_t x, uint64_t in_len, uint64_t out_len, double scale,
                  double roi_start, double roi_end);
// The taps of source coordinate c on an axis of in_len >= 1 elements.
std::vector<AxisSample> axis_samples(const ResizeConfig& config, uint64_t in_len, double c);

// The linear taps of one axis as f32 tables: per output coordinate the
// lower and upper input index and their weights, a single tap as upper
// weight 0. Empty when a coordinate has more than two taps or an index
// exceeds int32.
struct LinearAxis {
  std::vector<int32_t> lo, hi;
  std::vector<float> lo_w, hi_w;
};
std::optional<LinearAxis> linear_axis(std::span<const std::vector<AxisSample>> taps);
// Every plane p of `out` (rows x cols outputs, planes back to back) from the
// input plane at src + bases[p], rows row_stride apart; split over the pool.
// simd = false runs the portable loops only (the vector bodies' oracle).
void linear_planes(const float* src, std::span<const uint64_t> bases, uint64_t row_stride, const LinearAxis& rows,
                   const LinearAxis& cols, float* out, bool simd = true);

}  // namespace tarnel_ep_cpu::kernels::resize
