// The elementwise arithmetic kernels besides Add:
//   - BinaryKernel: Sub, Mul, Div and Pow (two inputs) and the variadic Min,
//     Max, Sum and Mean, over the twelve numeric element types (Sum and Mean
//     over the four float types). Two-input float Sub, Mul and Div try the fast
//     paths of elementwise_fast.h first; everything else folds the inputs left
//     to right into a dense accumulator shaped like output 0, each input
//     broadcast one way to output 0's dims, and writes output 0 last through
//     its strides (so an output sharing memory with an input is correct).
//     Two-input calls first go through the broadcast engine's routes
//     (elementwise_runs.h), which serve every pattern, layout and type in
//     place and in parallel; the general path remains for what they decline
//     and for every error.
//   - ModKernel: Mod with the "fmod" attribute, integer types under both
//     settings and the float types with fmod = 1.
//   - UnaryKernel: Sqrt, Erf and Tanh over Float32, Float16, BFloat16 (through
//     the f32 activation library) and Float64 (the double-precision library
//     functions).
//
// Arithmetic rules: integers wrap; integer division and remainder by zero
// give 0 and the signed minimum divided by -1 gives the minimum (remainder
// 0); Pow saturates integer results (NaN giving 0); Float16 and BFloat16 are
// computed in f32 and rounded once, to nearest even; float Min and Max give
// the positive quiet NaN for any NaN operand and keep the later operand on
// ties. Every kernel is immutable after creation and may run on several
// threads at once; each execution owns its buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The flop hint of the elementwise kernels: none without shapes, else
// max(1, the largest element count among the shapes with at least one
// extent, or of shape 0); products wrap at 64 bits, open extents count 0.
std::optional<uint64_t> elementwise_flops_hint(std::span<const std::vector<int64_t>> input_shapes);

class BinaryKernel final : public tarnel_ep_api::Kernel {
 public:
  BinaryKernel(BinaryOp op, std::optional<uint64_t> flops) : flops_(flops), op_(op) {}

  BinaryOp op() const { return op_; }
  // Sub, Mul, Div, Pow: exactly 2 inputs; Min, Max, Sum, Mean: at least 1.
  // At least one output; only output 0 is written. A Div that took the
  // GELU after it takes 4 inputs (x, divisor, add, scale; the last three of
  // one element each, all Float32) and writes the GELU's output.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  std::optional<uint64_t> estimated_flops() const override { return flops_; }
  bool supports_strided_input(size_t) const override { return true; }
  // Div only.
  bool take_erf_gelu() override;

 private:
  Result<void> execute_erf_gelu(std::span<const TensorView> inputs, const TensorMut& output) const;

  std::optional<uint64_t> flops_;
  BinaryOp op_;
  bool erf_gelu_ = false;
};

// One factory type per operator, differing only in the code they store.
// create() never fails and reads nothing of the node.
template <BinaryOp Op>
class BinaryOpFactory : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node&, std::span<const std::vector<int64_t>> input_shapes) const final {
    return std::make_unique<BinaryKernel>(Op, elementwise_flops_hint(input_shapes));
  }
};
class SubFactory final : public BinaryOpFactory<BinaryOp::Sub> {};
class MulFactory final : public BinaryOpFactory<BinaryOp::Mul> {};
class DivFactory final : public BinaryOpFactory<BinaryOp::Div> {};
class PowFactory final : public BinaryOpFactory<BinaryOp::Pow> {};
class MinFactory final : public BinaryOpFactory<BinaryOp::Min> {};
class MaxFactory final : public BinaryOpFactory<BinaryOp::Max> {};
class SumFactory final : public BinaryOpFactory<BinaryOp::Sum> {};
class MeanFactory final : public BinaryOpFactory<BinaryOp::Mean> {};

// The general path of the arithmetic operators for element type T: folds any
// number of inputs (at least one, input 0 of type T) into output 0. Every code
// is served, Pow and integer Sum and Mean included. Errors, in order: input
// 0's read and broadcast; for each further input its element type (the
// mixed-dtype message), read and broadcast; the write. On failure output 0 is
// untouched. Serial.
template <dtype::StorageElem T>
Result<void> binary_typed(BinaryOp op, std::span<const TensorView> inputs, std::span<const TensorMut> outputs);

// Pow with base type T (input 0) and an exponent (input 1) of any numeric
// type, read as f64; output 0 must be of type T ("Pow: output dtype must
// match base dtype", checked first). Float32 and the half types raise with
// powf after rounding the exponent to f32; Float64 and the integer types use
// pow, integers converting back by the saturating rule.
template <dtype::StorageElem T>
Result<void> pow_typed(std::span<const TensorView> inputs, std::span<const TensorMut> outputs);

// The view's elements as f64 in row-major order (64-bit integers rounded to
// nearest); "Pow: unsupported exponent dtype {type}" for a non-numeric type,
// before anything is read.
Result<std::vector<double>> exponents_as_f64(const TensorView& view);

// ---------------------------------------------------------------------------
// Mod.

class ModKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit ModKernel(bool fmod) : fmod_(fmod) {}
  bool fmod() const { return fmod_; }
  // Exactly 2 inputs and at least one output; only output 0 is written.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  bool fmod_;
};

// Reads "fmod": absent or 0 gives the floored integer remainder, 1 the
// truncated one (and C fmod for floats). A non-integer attribute or another
// value fails.
class ModFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// Mod for element type T (input 0 of type T; the fmod flag matters for the
// signed types only). Serial; output 0 written last.
template <dtype::StorageElem T>
Result<void> mod_typed(std::span<const TensorView> inputs, std::span<const TensorMut> outputs, bool fmod);

// ---------------------------------------------------------------------------
// Sqrt, Erf, Tanh.

enum class UnaryOp : uint8_t { Sqrt = 0, Erf = 1, Tanh = 2 };
std::string_view unary_op_name(UnaryOp op);

class UnaryKernel final : public tarnel_ep_api::Kernel {
 public:
  UnaryKernel(UnaryOp op, std::optional<uint64_t> flops) : flops_(flops), op_(op) {}

  UnaryOp op() const { return op_; }
  // Exactly one input and at least one output. Float32/Float16/BFloat16 run the
  // activation library's slice routine (a contiguous Float32 output directly,
  // possibly in parallel; half outputs in bounded blocks, a contiguous half
  // input straight from its memory, the blocks in parallel; anything else
  // through an f32 buffer); Float64 is computed with the double-precision
  // library functions, in parallel when long.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  std::optional<uint64_t> estimated_flops() const override { return flops_; }
  bool can_run_in_place(size_t input) const override { return input == 0; }
  bool supports_strided_input(size_t) const override { return true; }

 private:
  std::optional<uint64_t> flops_;
  UnaryOp op_;
};

template <UnaryOp Op>
class UnaryOpFactory : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node&, std::span<const std::vector<int64_t>> input_shapes) const final {
    return std::make_unique<UnaryKernel>(Op, elementwise_flops_hint(input_shapes));
  }
};
class SqrtFactory final : public UnaryOpFactory<UnaryOp::Sqrt> {};
class ErfFactory final : public UnaryOpFactory<UnaryOp::Erf> {};
class TanhFactory final : public UnaryOpFactory<UnaryOp::Tanh> {};

}  // namespace tarnel_ep_cpu::kernels::elementwise
