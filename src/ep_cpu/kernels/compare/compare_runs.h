// The fast routes of the comparison, logical and selection kernels: the
// operands walked in runs by the elementwise broadcast engine and compared or
// selected in place, writing the output directly. Each answers nothing when
// its route does not apply (an operand the engine will not plan, an output
// that overlaps an input, a layout it declines), and the caller then runs the
// general broadcast evaluation, which also reports every error; a route only
// ever succeeds with the general route's result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/compare/logical.h"

namespace tarnel_ep_cpu::kernels::compare_runs {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Values fixed: the vector bodies take them as codes.
enum class Relation : uint8_t { Equal = 0, Greater = 1, GreaterOrEqual = 2, Less = 3, LessOrEqual = 4 };
Relation relation_of(logical::ComparisonOp op);

// A `relation` B for operands of the numeric storage type T into a Bool output.
template <class T>
std::optional<Result<void>> try_compare(Relation relation, std::span<const TensorView> inputs, const TensorMut& out);

// Truth-value equality of two Bool operands.
std::optional<Result<void>> try_equal_bool(std::span<const TensorView> inputs, const TensorMut& out);

// And (0), Or (1), Xor (2) of two Bool operands.
std::optional<Result<void>> try_logical(uint8_t op, std::span<const TensorView> inputs, const TensorMut& out);

// Integer bit operations of two operands of T into an output of T: And 0,
// Or 1, Xor 2, shift left 3, shift right 4 (an amount of the width or more
// gives 0).
template <class T>
std::optional<Result<void>> try_bits(uint8_t op, std::span<const TensorView> inputs, const TensorMut& out);

// Where: condition, x and y into an output of x's element width.
std::optional<Result<void>> try_where(std::span<const TensorView> inputs, const TensorMut& out, uint64_t width);

}  // namespace tarnel_ep_cpu::kernels::compare_runs
