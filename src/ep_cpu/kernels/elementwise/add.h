// One-way broadcasting of an operand to a target shape, and the Add kernel
// that is its first user.
//
// An elementwise kernel takes its output's dims as the target shape and
// matches every input against it separately; the multidirectional broadcast
// of ONNX follows because the output's dims are the broadcast of all inputs.
// The operand is never materialised at the target's size: the routines hand
// out effective strides (0 on repeated axes) or walk the target in row-major
// order and give a function object each position's operand element.
//
// Add: A + B over the twelve numeric element types. Float operands of one
// type in a dense or suffix-broadcast layout take the fast paths of
// elementwise_fast.h; everything else is gathered into an output-sized
// accumulator, B added in place, and the result written through the output's
// strides last, so an output sharing memory with an input is still correct.
// Integer sums wrap; Float16 and BFloat16 add in f32 and round once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/strided.h"
#include "ir/fault.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::add {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The element stride, for every axis of `target`, at which a dense row-major
// operand of shape `operand` reads as broadcast to `target`: 0 where the
// operand repeats (a missing axis or an extent 1 against another extent),
// the operand's own row-major stride where the extents are equal. Shapes are
// aligned at their last axes. Fails with EpError::Ir holding the broadcast
// error (operand shape, target shape) when an axis pair is neither equal nor
// 1-against-anything, and also when the operand has more axes than the
// target and one of those leading axes is not 1: such an operand does not
// broadcast to the target and its leading axes could never be addressed.
Result<std::vector<uint64_t>> broadcast_effective_strides(std::span<const uint64_t> operand,
                                                          std::span<const uint64_t> target);

// Product of the extents (1 for rank 0).
uint64_t shape_numel(std::span<const uint64_t> shape);

// Calls f(j, offset) for every row-major position j of `target`, in increasing
// j, where offset = sum of index[i] * strides[i]. Exactly one call (0, 0) for a
// rank-0 target, none when the target holds no element.
template <class F>
void for_each_broadcast_offset(std::span<const uint64_t> strides, std::span<const uint64_t> target, F&& f) {
  if (target.empty()) {
    f(uint64_t{0}, uint64_t{0});
    return;
  }
  if (shape_numel(target) == 0) return;
  strided::for_each_offset(target, strides, f);
}

// Calls f(j, v) once for every position j of `target`, in increasing j, with v
// the operand element that broadcasts to it. `values` is the operand in dense
// row-major order and must hold the product of `operand_shape` (else a
// fault). Its only error is broadcast_effective_strides', returned before any
// call. Runs on the calling thread; allocates only the stride list.
template <class T, class F>
Result<void> broadcast_apply(std::span<const T> values, std::span<const uint64_t> operand_shape,
                             std::span<const uint64_t> target, F&& f) {
  auto strides = broadcast_effective_strides(operand_shape, target);
  if (!strides) return std::unexpected(std::move(strides).error());
  if (values.size() != shape_numel(operand_shape)) {
    tarnel_ir::fault("broadcast_apply: operand values do not match the operand shape");
  }
  for_each_broadcast_offset(*strides, target, [&](uint64_t j, uint64_t off) { f(j, values[off]); });
  return {};
}

// The general path's accumulator: operand `values` broadcast to `target` and
// widened to the accumulator type of T. Errors as broadcast_apply's.
template <dtype::StorageElem T>
Result<std::vector<typename dtype::NumericElem<T>::Acc>> broadcast_to_acc(std::span<const T> values,
                                                                          std::span<const uint64_t> operand_shape,
                                                                          std::span<const uint64_t> target) {
  using NE = dtype::NumericElem<T>;
  std::vector<typename NE::Acc> acc(shape_numel(target));
  TARNEL_TRY(broadcast_apply<T>(values, operand_shape, target, [&](uint64_t j, T v) { acc[j] = NE::to_acc(v); }));
  return acc;
}

// The general path's last step: the accumulator, rounded to T once where it
// is wider, written through the output's strides.
template <dtype::StorageElem T, class Acc>
Result<void> write_acc(const TensorMut& output, const std::vector<Acc>& acc) {
  if constexpr (std::is_same_v<Acc, T>) {
    return dtype::write_strided<T>(output, acc);
  } else {
    std::vector<T> narrowed(acc.size());
    for (size_t j = 0; j < acc.size(); ++j) narrowed[j] = dtype::NumericElem<T>::from_acc(acc[j]);
    return dtype::write_strided<T>(output, narrowed);
  }
}

// f(T{}) for the numeric element type t, giving its result; op's unsupported
// element type error for any other type.
template <class F>
Result<void> on_numeric_type(std::string_view op, tarnel_ir::DataType t, F&& f) {
  Result<void> result;
  if (!elementwise::visit_numeric(t, [&]<class T>(T v) { result = f(v); })) {
    return std::unexpected(dtype::unsupported_dtype(op, t));
  }
  return result;
}

// Add of two operands of element type T, on the general path: the caller has
// checked that there are two inputs and that input 0 is of type T. Fails when
// input 1 is of another type, on the reads, on either broadcast against
// output 0's dims, and on the write; output 0 is written only at the end.
template <dtype::StorageElem T>
Result<void> add_typed(std::span<const TensorView> inputs, const TensorMut& output);

class AddKernel final : public tarnel_ep_api::Kernel {
 public:
  // Exactly two inputs and at least one output; only output 0 is written.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

// Registered for ("Add", ONNX domain, since 1); reads nothing, never fails.
class AddFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::add
