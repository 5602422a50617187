// The Conv operator for one and two spatial axes (X [N, C, L] or
// [N, C, H, W]) in Float32, Float16 and BFloat16, with groups, strides,
// dilations, explicit or automatic padding, an optional bias and an optional
// fused Relu (the `activation` attribute "Relu", set by the graph pass that
// folds a following Relu into the convolution), or the Relu node that reads
// it alone, taken on when the group is compiled (conv_clamp.h has how the
// two differ), and the Add of a residual connection that reads it alone,
// taken on the same way (Kernel::take_residual), or the MaxPool that reads
// it alone (Kernel::take_max_pool).
//
// The factory validates the attributes against the shapes known when the
// node is compiled and resolves the padding; extents that were symbolic then
// (given as 0, typically the batch) are taken from each call, checked by the
// same rules. Execution lowers every image and group onto the f32 GEMM
// through im2col (conv_gemm.h) and narrows the result into the output type.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/striped_counter.h"
#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/conv/conv_few_channels.h"
#include "ep_cpu/kernels/conv/conv_gemm.h"
#include "ep_cpu/kernels/conv/conv_small.h"
#include "ep_cpu/kernels/once_cell.h"
#include "ep_cpu/kernels/pooling/pooling.h"

namespace tarnel_ep_cpu::kernels::conv {

// Counts the calls that reached the im2col + GEMM routes (both the single and
// the grouped one), for tests that need to see the lowering ran.
inline tarnel_ep_api::StripedCounter CONV_IM2COL_GEMM_TEST_HITS;

enum class AutoPad : uint8_t { NotSet, SameUpper, SameLower, Valid };

// Output extents and the pads in force (all begin pads, then all end pads),
// per spatial axis.
struct OutputGeometry {
  std::vector<uint64_t> out;
  std::vector<uint64_t> pads;
};

// The output extent of every axis of `in` under the kernel extents, strides,
// dilations and the explicit pads, which SAME_UPPER, SAME_LOWER and VALID
// replace. Lists have one entry per axis (pads two). "Conv: kernel size
// overflow", "Conv: padded size overflow" or "Conv: padding size overflow"
// for the first axis whose arithmetic does not fit 64 bits.
tarnel_ep_api::Result<OutputGeometry> output_geometry(std::span<const uint64_t> in, std::span<const uint64_t> kernel,
                                                      std::span<const uint64_t> strides,
                                                      std::span<const uint64_t> dilations,
                                                      std::span<const uint64_t> pads, AutoPad auto_pad);

struct ConvAttributes {
  std::vector<uint64_t> strides, dilations;
  std::vector<uint64_t> pads;  // as given (auto_pad resolves them per shape)
  AutoPad auto_pad = AutoPad::NotSet;
  uint64_t group = 1;
  bool relu = false;
};

class ConvKernel final : public tarnel_ep_api::Kernel {
 public:
  // Shapes as the factory saw them, 0 for an extent unknown then; `geometry`
  // holds the output extents and pads of those shapes (unknown input extents
  // give output extent 0 there).
  ConvKernel(std::vector<uint64_t> x_shape, std::vector<uint64_t> w_shape, std::vector<uint64_t> y_shape,
             OutputGeometry geometry, ConvAttributes attrs);

  // Entry 1 marks W constant: its packed form is then made on the first
  // execution and kept.
  void set_constant_inputs(const std::vector<bool>& constant_mask) override {
    w_constant_ = constant_mask.size() > 1 && constant_mask[1];
  }
  // Inputs X, W and the optional B; only output 0 is written, after every
  // check has passed.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  // Only for Float32: a 16-bit output would be clamped before it is narrowed,
  // and a small negative that narrows to -0 would come out +0, which the
  // Relu node keeps as -0.
  bool take_relu(tarnel_ir::DataType output) override;
  // Only for Float32, as take_relu; the residual comes after X, W and B.
  bool take_residual(tarnel_ir::DataType output, size_t slot) override;
  // Only a 2-D undilated max pooling whose windows the pooling's vector
  // bodies take, of an output whose every extent was known at creation and
  // that the few-channel route sums from few taps (few_channels_pools): it
  // pools each band of rows as it sums them. Elsewhere the output would be
  // stored whole and pooled after all, as the two nodes do.
  bool take_max_pool(const tarnel_ep_api::Kernel& pool) override;

  std::span<const uint64_t> x_shape() const { return x_shape_; }
  std::span<const uint64_t> y_shape() const { return y_shape_; }
  std::span<const uint64_t> pads() const { return geometry_.pads; }

 private:
  std::vector<uint64_t> x_shape_, w_shape_, y_shape_;
  OutputGeometry geometry_;
  ConvAttributes attrs_;
  // The problem and the small route's plan, made once when every extent is
  // known at creation.
  std::optional<ConvProblem> known_;
  std::optional<SmallPlan> small_;
  bool w_constant_ = false;
  bool relu_node_ = false;
  std::optional<Residual> residual_;  // `values` unset: each call's last input
  // A MaxPool taken on: its kernel, which pools where the few-channel route
  // does not run (its CPU test fails), its windows and its output's extents.
  std::unique_ptr<pooling::PoolKernel> pool_;
  RowPool row_pool_{};
  std::vector<uint64_t> pooled_shape_;
  mutable OnceCell<PackedWeights> packed_w_;
  // A call has taken the small route: the route does not change between
  // calls of the same shapes, only the operands' form may.
  mutable std::atomic<bool> small_taken_{false};

  // The convolution of the dense f32 operands into `y`, which holds every
  // output value; db is empty without a bias.
  tarnel_ep_api::Result<void> run_dense(const ConvProblem& p, const dtype::DenseF32& dx, const dtype::DenseF32& dw,
                                        const dtype::DenseF32& db, Residual residual, std::span<float> y) const;

  // execute() once a MaxPool is taken on: the pooled values as output 0.
  tarnel_ep_api::Result<void> execute_pooled(std::span<const tarnel_ep_api::TensorView> inputs,
                                             std::span<const tarnel_ep_api::TensorMut> outputs) const;

  // After the attribute's Relu a Relu node changes nothing.
  Clamp clamp() const { return attrs_.relu ? Clamp::Activation : relu_node_ ? Clamp::ReluNode : Clamp::None; }
};

// Creation checks, in order: the X and W shapes are given, both of rank 3
// or 4; group positive; channels divisible by group and C / group = W[1]
// (where the extents are known); kernel extents positive and equal to any
// kernel_shape; strides and dilations positive, pads non-negative, one (two)
// per axis; auto_pad one of the four texts; the output geometry fits 64 bits.
class ConvFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::conv
