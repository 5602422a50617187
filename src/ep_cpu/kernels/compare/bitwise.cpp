/*
 * Runs elementwise bit operations and shifts on integer tensors. Each execute checks the operand
 * counts, then switches on the first input's runtime dtype to enter a generic lambda with the
 * matching C++ type, where the other dtypes are checked before an element is read. Two-input work
 * shares one helper that tries the run engine and otherwise gathers both operands densely and
 * combines them; the complement goes to the elementwise map instead. Errors found inside a lambda
 * travel out through a captured result, and a separate flag tells whether the dtype was served at
 * all.
 */
#include "ep_cpu/kernels/compare/bitwise.h"

#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/compare/compare_runs.h"
#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/dense_map.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// f(T{}) for the eight integer element types; false for any other type.
template <class F>
bool visit_integer(DataType t, F&& f) {
  switch (t) {
    case DataType::Uint8: f(uint8_t{}); return true;
    case DataType::Uint16: f(uint16_t{}); return true;
    case DataType::Uint32: f(uint32_t{}); return true;
    case DataType::Uint64: f(uint64_t{}); return true;
    case DataType::Int8: f(int8_t{}); return true;
    case DataType::Int16: f(int16_t{}); return true;
    case DataType::Int32: f(int32_t{}); return true;
    case DataType::Int64: f(int64_t{}); return true;
    default: return false;
  }
}

// A gathered onto the output's dims, then result[p] = f(result[p], B at p),
// written through the output's strides. The run engine takes the call first
// (`code` as compare_runs::try_bits numbers the operations); the bits do not
// depend on signedness, so every type runs as the unsigned one of its width.
template <class T, class F>
Result<void> combine_typed(std::span<const TensorView> inputs, const TensorMut& out, uint8_t code, F f) {
  // A set `fast` settles the call, success or error alike; only an empty one falls through to the
  // generic path. So code and f must describe the same operation, since either may produce the
  // output.
  if (auto fast = compare_runs::try_bits<std::make_unsigned_t<T>>(code, inputs, out)) return *fast;
  const std::vector<T> a = TARNEL_TRY(dtype::read_strided<T>(inputs[0]));
  const std::vector<T> b = TARNEL_TRY(dtype::read_strided<T>(inputs[1]));
  const std::span<const uint64_t> target = out.dims;
  std::vector<T> result(add::shape_numel(target));
  // result first holds A broadcast to the target, and the second pass reads it back as the left
  // operand, so the passes cannot be swapped for shifts. With Or, A = [1, 2] of dims {2, 1} and B
  // = [4, 8] of dims {2}, the first pass leaves [1, 1, 2, 2] and the second [5, 9, 6, 10].
  TARNEL_TRY(add::broadcast_apply<T>(a, inputs[0].dims, target, [&](uint64_t p, T v) { result[p] = v; }));
  TARNEL_TRY(add::broadcast_apply<T>(b, inputs[1].dims, target, [&](uint64_t p, T v) { result[p] = f(result[p], v); }));
  return dtype::write_strided<T>(out, result);
}

}  // namespace

namespace bitwise {

std::string_view bitwise_op_name(BitwiseOp op) {
  switch (op) {
    case BitwiseOp::And: return "BitwiseAnd";
    case BitwiseOp::Or: return "BitwiseOr";
    case BitwiseOp::Xor: return "BitwiseXor";
  }
  return "BitwiseXor";
}

Result<void> BitwiseKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view name = bitwise_op_name(op_);
  TARNEL_TRY(check_arity(name, inputs.size(), 2, 2, outputs.size()));
  const DataType t = inputs[0].dtype;
  Result<void> result;
  const bool integer = visit_integer(t, [&]<class T>(T) {
    if (inputs[1].dtype != t) {
      result = std::unexpected(elementwise::mixed_dtype_error(name, inputs[1].dtype, t));
      return;
    }
    if (outputs[0].dtype != t) {
      result = tarnel_ep_api::fail(cat(name, ": output dtype ", outputs[0].dtype, " must match input dtype ", t));
      return;
    }
    const BitwiseOp op = op_;
    // The enum's number is passed on as the run engine's operation code, so renumbering BitwiseOp
    // would change what the fast path computes.
    result = combine_typed<T>(inputs, outputs[0], static_cast<uint8_t>(op), [op](T a, T b) -> T {
      if (op == BitwiseOp::And) return a & b;
      if (op == BitwiseOp::Or) return a | b;
      return a ^ b;
    });
  });
  if (!integer) return std::unexpected(dtype::unsupported_dtype(name, t));
  return result;
}

Result<void> BitwiseNotKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("BitwiseNot", inputs.size(), 1, 1, outputs.size()));
  const DataType t = inputs[0].dtype;
  Result<void> result;
  const bool integer = visit_integer(t, [&]<class T>(T) {
    if (outputs[0].dtype != t) {
      result = tarnel_ep_api::fail(cat("BitwiseNot: output dtype ", outputs[0].dtype, " must match input dtype ", t));
      return;
    }
    // For narrow types ~ works on a promoted int, so the cast cuts it back: uint8_t 15 becomes -16
    // as int and 240 as uint8_t.
    result = elementwise::map_elements<T>(inputs[0], outputs[0], elementwise::RunCost::Stream,
                                          [](T x) { return static_cast<T>(~x); });
  });
  if (!integer) return std::unexpected(dtype::unsupported_dtype("BitwiseNot", t));
  return result;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> BitwiseNotFactory::create(const tarnel_ir::Node&,
                                                                         std::span<const std::vector<int64_t>>) const {
  return std::make_unique<BitwiseNotKernel>();
}

}  // namespace bitwise

namespace bitshift {

Result<void> BitShiftKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("BitShift", inputs.size(), 2, 2, outputs.size()));
  const DataType t = inputs[0].dtype;
  Result<void> result;
  // visit_integer's return value cannot be used here because it is also true for signed types,
  // which have no branch below; handled stays false for them and they end in the unsupported-dtype
  // error.
  bool handled = false;
  visit_integer(t, [&]<class T>(T) {
    if constexpr (std::is_unsigned_v<T>) {
      handled = true;
      if (inputs[1].dtype != t) {
        result = std::unexpected(elementwise::mixed_dtype_error("BitShift", inputs[1].dtype, t));
        return;
      }
      if (outputs[0].dtype != t) {
        result = tarnel_ep_api::fail("BitShift: output dtype must match input dtype");
        return;
      }
      constexpr T kWidth = sizeof(T) * 8;
      const bool left = direction_ == ShiftDirection::Left;
      result = combine_typed<T>(inputs, outputs[0], left ? 3 : 4, [left](T x, T amount) -> T {
        // C++ leaves a shift by the operand's width or more undefined, so this test must come
        // before the shift. For uint8_t, 200 << 3 is 1600 as int and the cast keeps 64, while an
        // amount of 8 gives 0.
        if (amount >= kWidth) return 0;
        return left ? static_cast<T>(x << amount) : static_cast<T>(x >> amount);
      });
    }
  });
  if (!handled) return std::unexpected(dtype::unsupported_dtype("BitShift", t));
  return result;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> BitShiftFactory::create(const tarnel_ir::Node& node,
                                                                       std::span<const std::vector<int64_t>>) const {
  const tarnel_ir::Attribute* a = node.attr("direction");
  const std::optional<std::string_view> text = a ? a->as_str() : std::nullopt;
  // An absent attribute and one without text both end here.
  if (!text) return tarnel_ep_api::fail("BitShift: direction attribute is required");
  if (*text == "LEFT") return std::make_unique<BitShiftKernel>(ShiftDirection::Left);
  if (*text == "RIGHT") return std::make_unique<BitShiftKernel>(ShiftDirection::Right);
  return tarnel_ep_api::fail("BitShift: direction attribute must be LEFT or RIGHT");
}

}  // namespace bitshift

}  // namespace tarnel_ep_cpu::kernels
