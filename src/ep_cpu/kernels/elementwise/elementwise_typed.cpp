// The general path of two-input and variadic arithmetic: dense copies,
// one-way broadcast walks into an accumulator, one write at the end.
#include <cmath>
#include <type_traits>

#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using add::broadcast_effective_strides;
using add::for_each_broadcast_offset;
using tarnel_ir::DataType;

namespace {

// acc op x for the accumulator type of T, with Op fixed at compile time so the
// walk's body is a single expression.
template <BinaryOp Op, class Acc>
Acc combine(Acc a, Acc x) {
  if constexpr (std::is_floating_point_v<Acc>) {
    return float_binary<Acc>(Op, a, x);
  } else if constexpr (Op == BinaryOp::Pow) {
    return saturate_from_f64<Acc>(std::pow(int_to_f64(a), int_to_f64(x)));
  } else {
    return int_binary<Acc>(Op, a, x);
  }
}

template <BinaryOp Op, class T, class Acc>
void fold(std::vector<Acc>& acc, const std::vector<T>& values, const std::vector<uint64_t>& strides,
          const std::vector<uint64_t>& target) {
  using NE = dtype::NumericElem<T>;
  for_each_broadcast_offset(strides, target,
                            [&](uint64_t j, uint64_t off) { acc[j] = combine<Op>(acc[j], NE::to_acc(values[off])); });
}

template <class T, class Acc>
void fold_by_op(BinaryOp op, std::vector<Acc>& acc, const std::vector<T>& v, const std::vector<uint64_t>& s,
                const std::vector<uint64_t>& target) {
  switch (op) {
    case BinaryOp::Sub: return fold<BinaryOp::Sub, T>(acc, v, s, target);
    case BinaryOp::Mul: return fold<BinaryOp::Mul, T>(acc, v, s, target);
    case BinaryOp::Div: return fold<BinaryOp::Div, T>(acc, v, s, target);
    case BinaryOp::Pow: return fold<BinaryOp::Pow, T>(acc, v, s, target);
    case BinaryOp::Min: return fold<BinaryOp::Min, T>(acc, v, s, target);
    case BinaryOp::Max: return fold<BinaryOp::Max, T>(acc, v, s, target);
    case BinaryOp::Sum:
    case BinaryOp::Mean: return fold<BinaryOp::Sum, T>(acc, v, s, target);
  }
}

// Mean's division by the input count: in the float type, or truncated toward
// zero (rounded down for unsigned types) at a width that holds the count.
template <class Acc>
Acc divide_by_count(Acc v, size_t count) {
  if constexpr (std::is_floating_point_v<Acc>) {
    return v / static_cast<Acc>(count);
  } else if constexpr (std::is_signed_v<Acc>) {
    return static_cast<Acc>(static_cast<int64_t>(v) / static_cast<int64_t>(count));
  } else {
    return static_cast<Acc>(static_cast<uint64_t>(v) / static_cast<uint64_t>(count));
  }
}

}  // namespace

template <dtype::StorageElem T>
Result<void> binary_typed(BinaryOp op, std::span<const TensorView> inputs, std::span<const TensorMut> outputs) {
  using NE = dtype::NumericElem<T>;
  using Acc = typename NE::Acc;
  constexpr DataType kType = dtype::storage_dtype<T>;
  const TensorMut& output = outputs[0];
  const std::vector<uint64_t> target(output.dims.begin(), output.dims.end());
  std::vector<Acc> acc;
  {
    const std::vector<T> first = TARNEL_TRY(dtype::read_strided<T>(inputs[0]));
    acc = TARNEL_TRY(add::broadcast_to_acc<T>(first, inputs[0].dims, target));
  }
  for (size_t k = 1; k < inputs.size(); ++k) {
    if (inputs[k].dtype != kType) {
      return std::unexpected(mixed_dtype_error(binary_op_name(op), inputs[k].dtype, kType));
    }
    const std::vector<T> values = TARNEL_TRY(dtype::read_strided<T>(inputs[k]));
    const std::vector<uint64_t> strides = TARNEL_TRY(broadcast_effective_strides(inputs[k].dims, target));
    fold_by_op<T>(op, acc, values, strides, target);
  }
  if (op == BinaryOp::Mean) {
    for (Acc& v : acc) v = divide_by_count(v, inputs.size());
  }
  return add::write_acc<T>(output, acc);
}

#define TARNEL_BINARY_INSTANTIATE(T) \
  template Result<void> binary_typed<T>(BinaryOp, std::span<const TensorView>, std::span<const TensorMut>);
TARNEL_FOR_EACH_NUMERIC(TARNEL_BINARY_INSTANTIATE)
#undef TARNEL_BINARY_INSTANTIATE

}  // namespace tarnel_ep_cpu::kernels::elementwise
