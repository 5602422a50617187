// The ConvTranspose operator (transposed convolution) for one to three
// spatial axes (X of rank 3 to 5) in Float32, Float16, BFloat16 and Float64,
// as a direct scatter: every input element times every weight tap is added
// into the output position it reaches (Float32 on one or two axes: a product
// and a pass that sums the taps, below). W is [C_in, C_out / group,
// kernel...].
//
// The factory validates the attributes once against W's kernel extents; the
// output extents and the pads in force (which may be negative) are worked
// out on every call from the actual X, so one kernel serves any batch and
// any input extents of the compiled rank.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/conv/conv.h"

namespace tarnel_ep_cpu::kernels::conv_transpose {

struct TransposeAttributes {
  std::vector<uint64_t> dilations, kernel_shape, output_padding, pads, strides;
  std::optional<std::vector<uint64_t>> output_shape;
  uint64_t group = 1;
  conv::AutoPad auto_pad = conv::AutoPad::NotSet;
};

// Output extents and the pads of one call (begin pads, then end pads).
struct TransposeGeometry {
  std::vector<uint64_t> out;
  std::vector<int64_t> pads;
};

class ConvTransposeKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit ConvTransposeKernel(TransposeAttributes attrs) : attrs_(std::move(attrs)) {}

  // Inputs X, W and the optional B; output 0 is written after every check
  // has passed.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

  // "ConvTranspose: effective kernel overflow", "ConvTranspose: output size
  // overflow" or "ConvTranspose: pads produce a negative output dimension".
  tarnel_ep_api::Result<TransposeGeometry> output_geometry(std::span<const uint64_t> in) const;

 private:
  template <class T>
  tarnel_ep_api::Result<void> execute_typed(std::span<const tarnel_ep_api::TensorView> inputs,
                                            const tarnel_ep_api::TensorMut& out) const;

  TransposeAttributes attrs_;
};

class ConvTransposeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// A transposed convolution whose stride equals its kernel on one or two
// spatial axes, without dilation or padding in force, places every tap of
// every input pixel in an output cell of its own: per image and group one
// product [Mg * taps, C_in / group] x [C_in / group, pixels] gives every sum,
// and a pass lays each tap's row into place with the bias (added after the
// sum, as ONNX Runtime does). Float32 only; y dense.
bool non_overlapping(const TransposeAttributes& a, const TransposeGeometry& g, std::span<const uint64_t> in);
tarnel_ep_api::Result<void> non_overlapping_f32(const TransposeAttributes& a, const tarnel_ep_api::TensorView& x,
                                                const tarnel_ep_api::TensorView& w, const tarnel_ep_api::TensorView* b,
                                                const tarnel_ep_api::TensorMut& out);

// Any other Float32 transposed convolution on one or two spatial axes, y
// dense: per image and group the same product gives every tap's sums, then
// each output row adds the taps that reach it, tap by tap in order, and the
// bias after the sum.
tarnel_ep_api::Result<void> general_f32(const TransposeAttributes& a, const TransposeGeometry& geo,
                                        const tarnel_ep_api::TensorView& x, const tarnel_ep_api::TensorView& w,
                                        const tarnel_ep_api::TensorView* b, const tarnel_ep_api::TensorMut& out);

}  // namespace tarnel_ep_cpu::kernels::conv_transpose
