/*
 * Adds two tensors, each broadcast separately to the output's shape. AddKernel::execute checks the
 * operand counts and offers the pair to three fast routines in turn; the first to return true ends
 * the call. Otherwise add_typed copies both inputs into dense row-major vectors, broadcasts the
 * first into an accumulator, adds the second to it position by position and writes the output
 * last.
 */
#include "ep_cpu/kernels/elementwise/add.h"

#include <type_traits>

#include "ep_cpu/kernels/elementwise/elementwise_fast.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/kernels/elementwise/elementwise_runs.h"
#include "ir/layout.h"

namespace tarnel_ep_cpu::kernels::add {

using tarnel_ep_api::EpError;
using tarnel_ir::IrError;
using elementwise::BinaryOp;

uint64_t shape_numel(std::span<const uint64_t> shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

// Walks the target's axes and looks up the operand axis that lines up with each from the right.
// Operand {3, 1} against target {2, 3, 4} has own strides {1, 1} and gives {0, 1, 0}: axis 0 is
// missing, axis 1 matches, axis 2 repeats.
Result<std::vector<uint64_t>> broadcast_effective_strides(std::span<const uint64_t> operand,
                                                          std::span<const uint64_t> target) {
  auto incompatible = [&] {
    return std::unexpected(EpError(IrError(IrError::BroadcastIncompatible{
        std::vector<uint64_t>(operand.begin(), operand.end()), std::vector<uint64_t>(target.begin(), target.end())})));
  };
  const std::vector<uint64_t> own = tarnel_ir::compute_contiguous_strides(operand);
  // Surplus leading axes can be dropped only when their extent is 1: {1, 1, 3} has extra = 2
  // against {3} and passes.
  const size_t extra = operand.size() > target.size() ? operand.size() - target.size() : 0;
  for (size_t k = 0; k < extra; ++k) {
    if (operand[k] != 1) return incompatible();
  }
  std::vector<uint64_t> strides(target.size(), 0);
  const size_t missing = target.size() > operand.size() ? target.size() - operand.size() : 0;
  for (size_t i = missing; i < target.size(); ++i) {
    // The sum is formed before the subtraction so the unsigned value cannot wrap: i starts at the
    // number of missing axes. With ranks 2 and 3, i = 1 gives k = 0.
    const size_t k = i + operand.size() - target.size();
    if (operand[k] == target[i]) {
      strides[i] = own[k];
    } else if (operand[k] == 1) {
      strides[i] = 0;
    } else {
      return incompatible();
    }
  }
  return strides;
}

template <dtype::StorageElem T>
Result<void> add_typed(std::span<const TensorView> inputs, const TensorMut& output) {
  using NE = dtype::NumericElem<T>;
  using Acc = typename NE::Acc;
  constexpr tarnel_ir::DataType kType = dtype::storage_dtype<T>;
  // Input 0's type chose T, so only input 1 still needs the check.
  if (inputs[1].dtype != kType) return std::unexpected(elementwise::mixed_dtype_error("Add", inputs[1].dtype, kType));
  const std::vector<T> a = TARNEL_TRY(dtype::read_strided<T>(inputs[0]));
  const std::vector<T> b = TARNEL_TRY(dtype::read_strided<T>(inputs[1]));
  const std::vector<uint64_t> target(output.dims.begin(), output.dims.end());
  std::vector<Acc> acc = TARNEL_TRY(broadcast_to_acc<T>(a, inputs[0].dims, target));

  TARNEL_TRY(broadcast_apply<T>(b, inputs[1].dims, target, [&](uint64_t j, T v) {
    // Integers go through int_binary because a plain + on signed values would be undefined on
    // overflow.
    if constexpr (std::is_integral_v<T>) {
      acc[j] = elementwise::int_binary<T>(BinaryOp::Sum, v, acc[j]);
    } else {
      acc[j] = NE::to_acc(v) + acc[j];
    }
  }));
  return write_acc<T>(output, acc);
}

Result<void> AddKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (inputs.size() != 2) return std::unexpected(elementwise::input_count_error("Add", 2, 2, inputs.size()));
  if (outputs.empty()) return std::unexpected(elementwise::output_count_error("Add", 0));
  const TensorMut& out = outputs[0];
  // A routine that returns false must leave the output unwritten, since the output may share
  // memory with an input that the next route still reads.
  if (elementwise::binary_contiguous(BinaryOp::Sum, inputs, out)) return {};
  if (elementwise::binary_broadcast_contiguous(BinaryOp::Sum, inputs, out)) return {};
  if (elementwise::try_binary_runs(BinaryOp::Sum, inputs, out)) return {};
  return on_numeric_type("Add", inputs[0].dtype, [&]<class T>(T) { return add_typed<T>(inputs, out); });
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> AddFactory::create(const tarnel_ir::Node&,
                                                                  std::span<const std::vector<int64_t>>) const {
  return std::make_unique<AddKernel>();
}

// The header only declares add_typed, so other units link against the instantiations made here.
#define TARNEL_ADD_INSTANTIATE(T) \
  template Result<void> add_typed<T>(std::span<const TensorView>, const TensorMut&);
TARNEL_FOR_EACH_NUMERIC(TARNEL_ADD_INSTANTIATE)
#undef TARNEL_ADD_INSTANTIATE

}  // namespace tarnel_ep_cpu::kernels::add
