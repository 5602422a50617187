// NonMaxSuppression: per batch and class, the highest-scoring boxes that do
// not overlap an already selected box of that class by more than an IoU
// threshold, as rows (batch, class, box). The row count depends on the data,
// so the kernel sizes its own output: the host binding calls
// execute_kernel_sized and copies the returned rows into a host output. Plain
// execute serves callers that hand in an output of exactly the right shape.
//
// Scores rank by the IEEE 754 total order (ties: lower box index first); a
// score must be strictly above score_threshold (a NaN score never is). A NaN
// iou_threshold suppresses every overlap test, keeping one box per class.
// Computes in f32 on the calling thread; inputs must be in host memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::selection {

using tarnel_ep_api::KernelSizedOutput;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The selection over dense f32 boxes [B, N, 4] and scores [B, C, N]; rows in
// batch, then class, then selection order. center_point_box 1 reads boxes as
// [x_center, y_center, width, height], 0 as two corners [y1, x1, y2, x2] in
// either order.
Result<std::vector<std::array<int64_t, 3>>> non_max_suppression(
    std::span<const float> boxes, std::span<const uint64_t> boxes_dims, std::span<const float> scores,
    std::span<const uint64_t> scores_dims, float iou_threshold, float score_threshold,
    int64_t max_output_boxes_per_class, uint64_t center_point_box);

// An absent input gives none; else its single value, or "{name}: expected a
// Float32 scalar" for another count.
Result<std::optional<float>> optional_f32_scalar(const char* name, const TensorView* view);
// The same for max_output_boxes_per_class ("... expected an Int64 scalar").
Result<std::optional<int64_t>> optional_i64_scalar(const TensorView* view);

class NonMaxSuppressionKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit NonMaxSuppressionKernel(uint64_t center_point_box) : center_point_box_(center_point_box) {}

  // Validates 2 to 5 inputs, runs the selection and packs the Int64 rows.
  static Result<KernelSizedOutput> compute_owned_output(uint64_t center_point_box,
                                                        std::span<const TensorView> inputs);

  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool has_kernel_sized_outputs() const override { return true; }
  // Exactly one requested slot, and it must be requested.
  Result<std::vector<std::optional<KernelSizedOutput>>> execute_kernel_sized(
      std::span<const TensorView> inputs, const std::vector<bool>& requested_outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  uint64_t center_point_box_;
};

// Reads "center_point_box" (default 0); a value other than 0 or 1 fails.
class NonMaxSuppressionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::selection
