// OneHot: integer indices expanded into rows of a new axis of extent depth,
// the off value everywhere except at the index, which holds the on value. The
// two registrations differ only in index handling: from opset 11 an index in
// [-depth, 0) counts from the end; under opset 9 it is skipped like any other
// index outside [0, depth), whose row stays all off (never an error).
//
// Indices and depth may be of any numeric type; integers are widened and
// floats truncated toward zero, as the operator casts them to Int64. Values
// move as opaque units of their element size. The result is assembled in a
// scratch buffer and written last. Serial; the kernels are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels {

namespace onehot_detail {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The numeric values of `view` as Int64: integers widened (Uint64 above the
// Int64 range saturated), floats truncated toward zero and saturated, NaN
// giving the Int64 minimum. Other element types fail with `type_error`.
Result<std::vector<int64_t>> read_as_i64(const TensorView& view, const char* type_error);

// Shared body; `negative_from_end` selects the opset-11 rules.
Result<void> one_hot(int64_t axis, bool negative_from_end, std::span<const TensorView> inputs,
                     std::span<const TensorMut> outputs);

// The kernel of both registrations, `NegativeFromEnd` for the opset-11 one.
template <bool NegativeFromEnd>
class OneHotKernelOf final : public tarnel_ep_api::Kernel {
 public:
  explicit OneHotKernelOf(int64_t axis) : axis_(axis) {}
  // Inputs: indices, depth (one value), values ([off, on]). Output 0: the
  // values' type, the indices' dims with depth inserted at the axis.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override {
    return one_hot(axis_, NegativeFromEnd, inputs, outputs);
  }
  bool supports_strided_input(size_t) const override { return true; }

 private:
  int64_t axis_;
};

// Reads "axis" (default -1); never fails.
template <bool NegativeFromEnd>
class OneHotFactoryOf : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override {
    return std::make_unique<OneHotKernelOf<NegativeFromEnd>>(tarnel_ir::attrs::int_attr(node, "axis").value_or(-1));
  }
};

}  // namespace onehot_detail

// Opset 9 and 10: negative indices are skipped.
namespace indexing {
using OneHotKernel = onehot_detail::OneHotKernelOf<false>;
class OneHotFactory final : public onehot_detail::OneHotFactoryOf<false> {};
}  // namespace indexing

// Opset 11 on: indices in [-depth, 0) count from the end.
namespace onehot {
using OneHotKernel = onehot_detail::OneHotKernelOf<true>;
class OneHotFactory final : public onehot_detail::OneHotFactoryOf<true> {};
}  // namespace onehot

}  // namespace tarnel_ep_cpu::kernels
