// The 23 unary math operators of ONNX (Abs to Tan) over one kernel type.
//
// Float32, Float16 and BFloat16 are computed in single precision: eleven
// operators run on the activation library's slices (vector bodies, split over
// threads on the direct route), the other twelve apply the C library's f32
// function element by element on the calling thread. Results reach the output
// directly (a contiguous Float32 output apart from the input), in half blocks,
// or through a staging buffer. Float64 is computed in double precision, and
// Neg also negates Int32 and Int64 with wrap-around.
//
// Kernels are immutable; each execution owns its buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::unary_math {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

enum class UnaryMathOp : uint8_t {
  Abs = 0, Neg = 1, Reciprocal = 2, Exp = 3, Log = 4, Sign = 5, Floor = 6, Ceil = 7, Round = 8, Sin = 9,
  Cos = 10, Sigmoid = 11, Softplus = 12, Softsign = 13, Acos = 14, Acosh = 15, Asin = 16, Asinh = 17,
  Atan = 18, Atanh = 19, Cosh = 20, Sinh = 21, Tan = 22,
};

// The ONNX op type, which heads every message.
std::string_view op_name(UnaryMathOp op);

// The op over an f32 slice (equal lengths, no overlap): the library entry or
// the per-element C-library loop.
void apply_f32(UnaryMathOp op, std::span<const float> input, std::span<float> output);
// The op on one double.
double apply_f64(UnaryMathOp op, double x);

class UnaryMathKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit UnaryMathKernel(UnaryMathOp op) : op_(op) {}
  UnaryMathOp op() const { return op_; }
  // Exactly one input, at least one output (only output 0 is written). Only
  // the element counts of input and output must agree.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  UnaryMathOp op_;
};

template <UnaryMathOp Op>
class UnaryMathFactory : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const final {
    return std::make_unique<UnaryMathKernel>(Op);
  }
};
class AbsFactory final : public UnaryMathFactory<UnaryMathOp::Abs> {};
class NegFactory final : public UnaryMathFactory<UnaryMathOp::Neg> {};
class ReciprocalFactory final : public UnaryMathFactory<UnaryMathOp::Reciprocal> {};
class ExpFactory final : public UnaryMathFactory<UnaryMathOp::Exp> {};
class LogFactory final : public UnaryMathFactory<UnaryMathOp::Log> {};
class SignFactory final : public UnaryMathFactory<UnaryMathOp::Sign> {};
class FloorFactory final : public UnaryMathFactory<UnaryMathOp::Floor> {};
class CeilFactory final : public UnaryMathFactory<UnaryMathOp::Ceil> {};
class RoundFactory final : public UnaryMathFactory<UnaryMathOp::Round> {};
class SinFactory final : public UnaryMathFactory<UnaryMathOp::Sin> {};
class CosFactory final : public UnaryMathFactory<UnaryMathOp::Cos> {};
class SigmoidFactory final : public UnaryMathFactory<UnaryMathOp::Sigmoid> {};
class SoftplusFactory final : public UnaryMathFactory<UnaryMathOp::Softplus> {};
class SoftsignFactory final : public UnaryMathFactory<UnaryMathOp::Softsign> {};
class AcosFactory final : public UnaryMathFactory<UnaryMathOp::Acos> {};
class AcoshFactory final : public UnaryMathFactory<UnaryMathOp::Acosh> {};
class AsinFactory final : public UnaryMathFactory<UnaryMathOp::Asin> {};
class AsinhFactory final : public UnaryMathFactory<UnaryMathOp::Asinh> {};
class AtanFactory final : public UnaryMathFactory<UnaryMathOp::Atan> {};
class AtanhFactory final : public UnaryMathFactory<UnaryMathOp::Atanh> {};
class CoshFactory final : public UnaryMathFactory<UnaryMathOp::Cosh> {};
class SinhFactory final : public UnaryMathFactory<UnaryMathOp::Sinh> {};
class TanFactory final : public UnaryMathFactory<UnaryMathOp::Tan> {};

}  // namespace tarnel_ep_cpu::kernels::unary_math
