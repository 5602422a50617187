// The ONNX Softmax, LogSoftmax and Hardmax kernels.
//
// Softmax and LogSoftmax read their input as dense f32 (half types widened),
// compute through the rows of softmax_rows.h and narrow into the output's
// element type; a Float64 input is computed in double precision end to end.
// The since-13 registrations normalise along one axis ([outer, n, inner]);
// the opset 1 to 12 forms take the input as a matrix of outer rows of all the
// dims from the axis on. Hardmax sets the first maximum of every slice to one
// and the rest to zero in the input's own element type (a NaN is never
// greater, and nothing is greater than a NaN).
//
// Kernels are immutable after creation and may run on several threads at
// once; each execution owns its buffers. Only contiguous-row Softmax splits
// over threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::softmax {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// outer, n, inner of an input of rank >= 1 at a normalised axis: n is the
// axis's extent (single axis) or the product from the axis on (legacy).
struct SliceShape {
  uint64_t outer = 1, n = 1, inner = 1;
};
SliceShape slice_shape(std::span<const uint64_t> dims, size_t axis, bool legacy);

// What Softmax and LogSoftmax keep from their node: the axis, and whether
// it is an opset 1 to 12 form, which takes everything from the axis on as
// one row.
class SliceKernel : public tarnel_ep_api::Kernel {
 public:
  SliceKernel(int64_t axis, bool legacy) : axis_(axis), legacy_(legacy) {}
  int64_t axis() const { return axis_; }
  bool legacy() const { return legacy_; }
  bool supports_strided_input(size_t) const override { return true; }

 protected:
  int64_t axis_;
  bool legacy_;
};

// "axis" when it is an Int, else 1 (legacy) or -1.
template <class K, bool Legacy>
class SliceFactory : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override {
    return std::make_unique<K>(tarnel_ir::attrs::int_attr(node, "axis").value_or(Legacy ? 1 : -1), Legacy);
  }
};

class SoftmaxKernel final : public SliceKernel {
 public:
  using SliceKernel::SliceKernel;
  // One input, at least one output (only output 0 is written). A contiguous,
  // separate Float32 output is written in place; anything else through a
  // buffer. An empty input writes nothing. Having taken a divided, masked
  // input: three inputs (s, c, mask; Float32), output 0 shaped like s.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  // Over the last axis only.
  bool take_divided_masked_input(size_t rank) override;

 private:
  Result<void> execute_divided_masked(std::span<const TensorView> inputs, const TensorMut& output) const;

  bool divided_masked_ = false;
};

class SoftmaxLegacyFactory final : public SliceFactory<SoftmaxKernel, true> {};
class SoftmaxFactory final : public SliceFactory<SoftmaxKernel, false> {};

}  // namespace tarnel_ep_cpu::kernels::softmax

namespace tarnel_ep_cpu::kernels::log_softmax {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class LogSoftmaxKernel final : public softmax::SliceKernel {
 public:
  using SliceKernel::SliceKernel;
  // As Softmax, always through a buffer and on the calling thread.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
};

class LogSoftmaxLegacyFactory final : public softmax::SliceFactory<LogSoftmaxKernel, true> {};
class LogSoftmaxFactory final : public softmax::SliceFactory<LogSoftmaxKernel, false> {};

}  // namespace tarnel_ep_cpu::kernels::log_softmax

namespace tarnel_ep_cpu::kernels::hardmax {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class HardmaxKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit HardmaxKernel(int64_t axis) : axis_(axis) {}
  int64_t axis() const { return axis_; }
  // One input, at least one output of the input's element type; the selected
  // axis must not be empty. Serial.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  int64_t axis_;
};

// "axis" when it is an Int, else -1.
class HardmaxFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::hardmax
