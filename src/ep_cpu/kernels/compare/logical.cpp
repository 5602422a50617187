/*
 * Runs the two-input comparison and logical operators and Not, all with Bool results. A two-input
 * kernel checks arity first, then types, then tries the run-based route, and falls back to
 * `evaluate` when that route gives an empty optional. The fallback gathers both operands through
 * private dense vectors and reports shapes that do not broadcast. Both routes must agree element
 * for element, so a change to NaN, half-type or truth-value handling belongs in both.
 */
#include "ep_cpu/kernels/compare/logical.h"

#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/compare/compare_runs.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/dense_map.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::logical {

using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// The half types need singling out because their bit patterns do not compare like their values: +0
// and -0 are equal but differ in the sign bit.
template <class T>
constexpr bool kHalf = std::is_same_v<T, tarnel_ir::f16> || std::is_same_v<T, tarnel_ir::bf16>;

// The value an element compares by: the half types by their exact f32 value.
template <class T>
auto value_of(T v) {
  if constexpr (kHalf<T>) {
    return v.to_f32();
  } else {
    return v;
  }
}

// Broadcast evaluation with Bool results: A gathered onto the output's dims,
// B combined into it position by position (A on the left), the result bytes
// written last. `Read` gives an operand's dense values.
template <class T, class Read, class F>
Result<void> evaluate(std::span<const TensorView> inputs, const TensorMut& out, Read read, F f) {
  // Both operands are read into vectors of their own before the output is touched, which is what
  // lets the output share memory with them.
  const std::vector<T> a = TARNEL_TRY(read(inputs[0]));
  const std::vector<T> b = TARNEL_TRY(read(inputs[1]));
  const std::span<const uint64_t> target = out.dims;
  // Holds A once per output position. With A = [1, 2, 3] and output dims {2, 3} it becomes [1, 2,
  // 3, 1, 2, 3], and B's value for position p then meets gathered[p].
  std::vector<T> gathered(add::shape_numel(target));
  TARNEL_TRY(add::broadcast_apply<T>(a, inputs[0].dims, target, [&](uint64_t p, T v) { gathered[p] = v; }));
  std::vector<uint8_t> result(gathered.size(), 0);
  TARNEL_TRY(add::broadcast_apply<T>(b, inputs[1].dims, target,
                                     [&](uint64_t p, T v) { result[p] = f(gathered[p], v) ? 1 : 0; }));
  // Reached only after both broadcasts succeeded, so a shape error leaves the output as it was.
  return write_dense_bytes(out, result);
}

// Bool operands as their truth values 0 and 1.
Result<std::vector<uint8_t>> truth_values(const TensorView& v) {
  // Needed because the fallback combines raw bytes: 2 and 1 are both true, yet 2 & 1 is 0 and 2 ==
  // 1 is false. After this step both are 1 and the byte operations give the logical answer.
  std::vector<uint8_t> bytes = TARNEL_TRY(to_dense_bytes(v));
  for (uint8_t& b : bytes) b = b != 0;
  return bytes;
}

template <class T>
Result<std::vector<T>> typed_values(const TensorView& v) {
  return dtype::read_strided<T>(v);
}

// `equal` selects the message for Equal, which does not use `name`; the condition tested is the
// same for every operator.
Result<void> check_bool_output(std::string_view name, const TensorMut& out, bool equal) {
  if (out.dtype == DataType::Bool) return {};
  if (equal) {
    return tarnel_ep_api::fail(cat("Equal: requires a Bool output, got ", out.dtype,
                                   ". WHY: ONNX Equal produces boolean truth values. HOW: declare the output tensor as "
                                   "Bool."));
  }
  return tarnel_ep_api::fail(cat(name, ": requires a Bool output, got ", out.dtype,
                                 ". WHY: ONNX comparisons produce boolean truth values. HOW: declare the output tensor "
                                 "as Bool."));
}

// Runs `body.template operator()<T>()` for A's numeric type after checking
// that B has it too.
template <class Body>
Result<void> on_operand_type(std::string_view name, std::span<const TensorView> inputs, Body&& body) {
  // A's type leads: if it is not numeric that is the error reported, even when B's type differs as
  // well.
  const DataType t = inputs[0].dtype;
  Result<void> result;
  const bool numeric = elementwise::visit_numeric(t, [&]<class T>(T) {
    if (inputs[1].dtype != t) {
      // The return leaves only the visitor's lambda, so the error travels out through `result`.
      result = std::unexpected(elementwise::mixed_dtype_error(name, inputs[1].dtype, t));
      return;
    }
    result = body.template operator()<T>();
  });
  if (!numeric) return std::unexpected(dtype::unsupported_dtype(name, t));
  return result;
}

template <class T>
bool compare(ComparisonOp op, T a, T b) {
  // Each relation is written out rather than derived by negation: !(x < y) would be true for a
  // NaN, where x >= y has to be false.
  const auto x = value_of(a), y = value_of(b);
  switch (op) {
    case ComparisonOp::Greater: return x > y;
    case ComparisonOp::GreaterOrEqual: return x >= y;
    case ComparisonOp::Less: return x < y;
    case ComparisonOp::LessOrEqual: return x <= y;
  }
  return false;
}

}  // namespace

// The names serve the arity, type and output messages. They are literals, so the returned view
// stays valid for the whole program.
std::string_view comparison_op_name(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Greater: return "Greater";
    case ComparisonOp::GreaterOrEqual: return "GreaterOrEqual";
    case ComparisonOp::Less: return "Less";
    case ComparisonOp::LessOrEqual: return "LessOrEqual";
  }
  return "LessOrEqual";
}

std::string_view logical_op_name(LogicalOp op) {
  switch (op) {
    case LogicalOp::And: return "And";
    case LogicalOp::Or: return "Or";
    case LogicalOp::Xor: return "Xor";
  }
  return "Xor";
}

Result<void> EqualKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  // Comes first because everything after it indexes inputs[0], inputs[1] and outputs[0].
  TARNEL_TRY(check_arity("Equal", inputs.size(), 2, 2, outputs.size()));
  TARNEL_TRY(check_bool_output("Equal", outputs[0], true));
  // Bool is handled apart from the numeric types, since its elements compare by truth value and
  // not by their stored bytes.
  if (inputs[0].dtype == DataType::Bool) {
    if (inputs[1].dtype != DataType::Bool) {
      return std::unexpected(elementwise::mixed_dtype_error("Equal", inputs[1].dtype, DataType::Bool));
    }
    // An empty optional means not handled, so the general route runs; a filled one holds the final
    // result.
    if (auto fast = compare_runs::try_equal_bool(inputs, outputs[0])) return *fast;
    return evaluate<uint8_t>(inputs, outputs[0], truth_values, [](uint8_t a, uint8_t b) { return a == b; });
  }
  return on_operand_type("Equal", inputs, [&]<class T>() -> Result<void> {
    if (auto fast = compare_runs::try_compare<T>(compare_runs::Relation::Equal, inputs, outputs[0])) return *fast;
    return evaluate<T>(inputs, outputs[0], typed_values<T>,
                       [](T a, T b) { return value_of(a) == value_of(b); });
  });
}

Result<void> ComparisonKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view name = comparison_op_name(op_);
  TARNEL_TRY(check_arity(name, inputs.size(), 2, 2, outputs.size()));
  TARNEL_TRY(check_bool_output(name, outputs[0], false));
  // A local copy lets the fallback's lambda capture the operator by value instead of going through
  // `this`.
  const ComparisonOp op = op_;
  return on_operand_type(name, inputs, [&]<class T>() -> Result<void> {
    if (auto fast = compare_runs::try_compare<T>(compare_runs::relation_of(op), inputs, outputs[0])) return *fast;
    return evaluate<T>(inputs, outputs[0], typed_values<T>, [op](T a, T b) { return compare(op, a, b); });
  });
}

Result<void> LogicalKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view name = logical_op_name(op_);
  TARNEL_TRY(check_arity(name, inputs.size(), 2, 2, outputs.size()));
  const DataType a = inputs[0].dtype, b = inputs[1].dtype, o = outputs[0].dtype;
  if (a != DataType::Bool || b != DataType::Bool || o != DataType::Bool) {
    return tarnel_ep_api::fail(cat(name, ": requires Bool inputs and output, got inputs ", a, "/", b, " and output ",
                                   o, ". WHY: ONNX logical ops are defined only on booleans. HOW: feed Bool tensors."));
  }
  // The cast relies on LogicalOp having the values 0, 1 and 2 that try_logical takes as its codes.
  if (auto fast = compare_runs::try_logical(static_cast<uint8_t>(op_), inputs, outputs[0])) return *fast;
  const LogicalOp op = op_;
  return evaluate<uint8_t>(inputs, outputs[0], truth_values, [op](uint8_t x, uint8_t y) -> bool {
    // Bitwise operators are enough here because truth_values has already reduced both sides to 0
    // or 1.
    if (op == LogicalOp::And) return x & y;
    if (op == LogicalOp::Or) return x | y;
    return x ^ y;
  });
}

Result<void> NotKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Not", inputs.size(), 1, 1, outputs.size()));
  if (inputs[0].dtype != DataType::Bool || outputs[0].dtype != DataType::Bool) {
    return tarnel_ep_api::fail(cat("Not: requires Bool input and output, got input ", inputs[0].dtype, " / output ",
                                   outputs[0].dtype, ". WHY: `Not` is a logical op defined only on booleans. HOW: "
                                   "feed a Bool tensor."));
  }
  // Tests against zero instead of flipping a bit, so a true byte such as 7 gives 0; 7 ^ 1 would
  // give 6, which is still true.
  const auto negate = [](uint8_t b) -> uint8_t { return b == 0; };
  if (elementwise::try_dense_map_each<uint8_t, uint8_t>(inputs[0], outputs[0], elementwise::RunCost::Stream, negate)) {
    return {};
  }
  std::vector<uint8_t> bytes = TARNEL_TRY(to_dense_bytes(inputs[0]));
  // Works on a dense copy of the input, so the output may share the input's memory.
  for (uint8_t& b : bytes) b = b == 0;
  return write_dense_bytes(outputs[0], bytes);
}

}  // namespace tarnel_ep_cpu::kernels::logical
