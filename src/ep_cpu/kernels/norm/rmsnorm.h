// The RMS normalizations: ONNX RMSNormalization and SimplifiedLayerNormalization
// (both domains). Each row of the dims from the axis on is divided by its root
// mean square and multiplied by a scale that broadcasts to X from the right.
// All arithmetic is f32 on the RMS row routines (sum of squares, scaling);
// large inputs split their rows over threads, which changes no result. Y goes
// straight into a Float32 output apart from the inputs. Kernels are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/aligned_buffer.h"

namespace tarnel_ep_cpu::kernels::rmsnorm {

// Elements per task below which the rows of a normalization stay on the
// calling thread. A row costs about half a nanosecond an element, so a task
// of this many takes a few microseconds, about what handing it to a spinning
// pool thread costs; a [128, 768] block then splits into 12 tasks, where at
// four times the size it ran as two and took at eight threads about what one
// thread takes.
inline constexpr size_t kRowTaskElements = 8'192;

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// True when the scale's dims are exactly X's dims from the axis on.
bool scale_shape_is_exact_identity(std::span<const uint64_t> dims, size_t axis, std::span<const uint64_t> scale_dims);

// The normalized values of the dense f32 input (as long as x; or written to
// `into`, x.size() values apart from every input, leaving y empty) and the
// inverse root mean square of every row. Texts begin with "RMSNormalization".
struct RmsNormResult {
  AlignedBuffer<float> y;
  std::vector<float> inv;
};
Result<RmsNormResult> rms_norm_dense(std::span<const float> x, std::span<const uint64_t> dims,
                                     std::span<const float> scale, std::span<const uint64_t> scale_dims,
                                     float epsilon, int64_t axis, float* into = nullptr);

// Output 0's memory when Y may go there directly (Float32, contiguous, of
// x.size() elements, apart from x and scale), else null.
float* direct_output(const TensorMut& out, std::span<const float> x, std::span<const float> scale);

class RmsNormKernel final : public tarnel_ep_api::Kernel {
 public:
  RmsNormKernel(int64_t axis, float epsilon) : axis_(axis), epsilon_(epsilon) {}
  int64_t axis() const { return axis_; }
  float epsilon() const { return epsilon_; }
  // X and Scale; output Y of X's element type.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  int64_t axis_;
  float epsilon_;
};

// "axis" (Int, -1), "epsilon" (Float, 1e-5); a "stash_type" Int other than 1
// fails creation.
class RmsNormFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::rmsnorm

namespace tarnel_ep_cpu::kernels::contrib_fused {

class SimplifiedLayerNormKernel final : public tarnel_ep_api::Kernel {
 public:
  SimplifiedLayerNormKernel(int64_t axis, float epsilon) : axis_(axis), epsilon_(epsilon) {}
  int64_t axis() const { return axis_; }
  float epsilon() const { return epsilon_; }
  // X and scale (each of any float type); Y and the optional per-row inverse
  // root mean square.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;

 private:
  int64_t axis_;
  float epsilon_;
};

// "axis" (Int, -1), "epsilon" (Float, 1e-5).
class SimplifiedLayerNormFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node&, std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::contrib_fused
