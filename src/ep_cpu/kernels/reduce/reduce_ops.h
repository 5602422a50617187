// The ten ONNX reductions: ReduceSum, ReduceMax, ReduceMin, ReduceProd,
// ReduceSumSquare, ReduceL1, ReduceL2, ReduceLogSum and ReduceLogSumExp on one
// kernel type, and ReduceMean on its own.
//
// The axes come from the "axes" attribute or from input 1, at any opset; an
// absent or empty list reduces every axis, or none when
// noop_with_empty_axes is set. Each output element receives its elements in
// increasing row-major order of the input, which fixes the rounding: Float32,
// Float16 and BFloat16 accumulate in f32, Float64 in f64. Sum, Max, Min and
// Prod also take Int32 and Int64 (64-bit accumulators, wrapping), Max and Min
// Bool. Results are written densely in row-major order of the kept axes,
// whatever keepdims made of the output's shape. Large reductions whose
// reduced axes form one block split their output elements over threads,
// which changes no result. Kernels are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::reduce_ops {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

enum class ReduceOp : uint8_t {
  Sum = 0, Max = 1, Min = 2, Prod = 3, SumSquare = 4, L1 = 5, L2 = 6, LogSum = 7, LogSumExp = 8,
};
std::string_view op_name(ReduceOp op);

// What a reduction node fixes at creation.
struct ReduceAttrs {
  std::optional<std::vector<int64_t>> axes;  // absent and empty differ
  bool keepdims = true;
  bool noop_with_empty_axes = false;
};
ReduceAttrs read_reduce_attrs(const tarnel_ir::Node& node);

// One flag per input axis, set where the axis is reduced: the list of input 1
// when present, else the attribute's; "{op}: axis {a} out of range for rank
// {r}" names the axis as written.
Result<std::vector<bool>> reduction_mask(std::string_view op, const ReduceAttrs& attrs,
                                         std::span<const TensorView> inputs, size_t rank);

class ReduceKernel final : public tarnel_ep_api::Kernel {
 public:
  ReduceKernel(ReduceAttrs attrs, ReduceOp op) : attrs_(std::move(attrs)), op_(op) {}
  ReduceOp op() const { return op_; }
  const ReduceAttrs& attrs() const { return attrs_; }
  Result<std::vector<bool>> resolve_axes(std::span<const TensorView> inputs, size_t rank) const;
  // Data and the optional axes; output 0.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  ReduceAttrs attrs_;
  ReduceOp op_;
};

template <ReduceOp Op>
class ReduceFactory : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const final {
    return std::make_unique<ReduceKernel>(read_reduce_attrs(node), Op);
  }
};
class ReduceSumFactory final : public ReduceFactory<ReduceOp::Sum> {};
class ReduceMaxFactory final : public ReduceFactory<ReduceOp::Max> {};
class ReduceMinFactory final : public ReduceFactory<ReduceOp::Min> {};
class ReduceProdFactory final : public ReduceFactory<ReduceOp::Prod> {};
class ReduceSumSquareFactory final : public ReduceFactory<ReduceOp::SumSquare> {};
class ReduceL1Factory final : public ReduceFactory<ReduceOp::L1> {};
class ReduceL2Factory final : public ReduceFactory<ReduceOp::L2> {};
class ReduceLogSumFactory final : public ReduceFactory<ReduceOp::LogSum> {};
class ReduceLogSumExpFactory final : public ReduceFactory<ReduceOp::LogSumExp> {};

}  // namespace tarnel_ep_cpu::kernels::reduce_ops

namespace tarnel_ep_cpu::kernels::reduce {

class ReduceMeanKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit ReduceMeanKernel(reduce_ops::ReduceAttrs attrs) : attrs_(std::move(attrs)) {}
  const reduce_ops::ReduceAttrs& attrs() const { return attrs_; }
  // The float sums of ReduceSum, each divided by the reduced count (at least
  // 1) and rounded once; a mean of nothing is 0.
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t input) const override { return input == 0; }

 private:
  reduce_ops::ReduceAttrs attrs_;
};

class ReduceMeanFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const override;
};

}  // namespace tarnel_ep_cpu::kernels::reduce
