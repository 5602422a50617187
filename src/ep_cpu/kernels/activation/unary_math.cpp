/*
 * Applies one of a fixed set of elementwise math functions, chosen by an operation code held in
 * the kernel. Integer negation and Float64 input branch off early; other input is first offered to
 * a half-precision route and, if that declines, widened to f32, mapped and written in the output's
 * type. Both of these last routes use the same f32 dispatcher, while Float64 has a scalar
 * dispatcher of its own. An operation therefore needs an entry in the name table and a case in
 * each dispatcher.
 */
#include "ep_cpu/kernels/activation/unary_math.h"

#include <math.h>

#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/elementwise/dense_map.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/simd_activations/simd_activations.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_split.h"
#include "ir/fault.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::unary_math {

namespace act = simd_activations;
using tarnel_ir::DataType;

namespace {

// Indexed by the numeric value of UnaryMathOp, so the order here must follow the enum's.
constexpr std::string_view kNames[] = {
    "Abs",      "Neg",   "Reciprocal", "Exp",   "Log",  "Sign",  "Floor", "Ceil",  "Round", "Sin",  "Cos",  "Sigmoid",
    "Softplus", "Softsign", "Acos",    "Acosh", "Asin", "Asinh", "Atan",  "Atanh", "Cosh",  "Sinh", "Tan",
};

// A library call per element is slow enough that large slices are split over
// threads like the vector activations; each element's result is unchanged.
template <class F>
void each(std::span<const float> in, std::span<float> out, F f) {
  // The shorter span sets the length, so neither is overrun.
  const size_t n = std::min(in.size(), out.size());
  act::split::split_elements(in.first(n), out.first(n), [f](act::SrcF32 i, act::DstF32 o) {
    for (size_t k = 0; k < i.size(); ++k) o[k] = f(i[k]);
  });
}

// max(x, 0) is +0 for NaN and both zeros; a NaN x still reaches the result
// through the second term.
float softplus_f32(float x) {
  const float m = x > 0.0f ? x : 0.0f;
  // Equals log(1 + e^x) without forming e^x, which overflows a float near x = 89. For x = 100 the
  // second term all but vanishes and the result is 100; for x = -2, m is 0 and log1p(0.1353) gives
  // about 0.1269.
  return m + ::log1pf(::expf(-::fabsf(x)));
}

// Uses 0.5 * log(1 + 2x / (1 - x)). For x = 0.5, q is 1 / 0.5 = 2 and the result is 0.5 * log(3),
// about 0.5493. At x = 1 the division gives +infinity, at x = -1 q is -1 and the result -infinity,
// and x = 2 gives q = -4 and so NaN.
float atanh_f32(float x) {
  const float sum = x + x;
  const float diff = 1.0f - x;
  const float q = sum / diff;
  return 0.5f * ::log1pf(q);
}

template <class I>
Result<void> negate_integers(const TensorView& input, const TensorMut& output) {
  std::vector<I> v = TARNEL_TRY(dtype::read_strided<I>(input));
  using U = std::make_unsigned_t<I>;
  // Subtracting in the unsigned type wraps, whereas negating the smallest signed value would be
  // undefined. INT32_MIN maps to itself: 0 - 0x80000000 is 0x80000000 again.
  for (I& x : v) x = static_cast<I>(U{0} - static_cast<U>(x));
  return dtype::write_strided<I>(output, v);
}

}  // namespace

std::string_view op_name(UnaryMathOp op) {
  const auto i = static_cast<size_t>(op);
  // Guards the table against a code cast from a number outside the enum; the lookup relies on
  // fault not returning.
  if (i >= std::size(kNames)) tarnel_ir::fault("unknown unary math operation code");
  return kNames[i];
}

// Maps a whole slice. Some operations go to the activation library's slice routines, the others
// call a scalar function per element through each().
void apply_f32(UnaryMathOp op, std::span<const float> in, std::span<float> out) {
  switch (op) {
    case UnaryMathOp::Abs: return act::abs_f32_slice(in, out);
    case UnaryMathOp::Neg: return act::neg_f32_slice(in, out);
    case UnaryMathOp::Reciprocal: return act::reciprocal_f32_slice(in, out);
    case UnaryMathOp::Exp: return act::exp_f32_slice(in, out);
    case UnaryMathOp::Log: return act::log_f32_slice(in, out);
    case UnaryMathOp::Sign: return act::sign_f32_slice(in, out);
    case UnaryMathOp::Floor: return act::floor_f32_slice(in, out);
    case UnaryMathOp::Ceil: return act::ceil_f32_slice(in, out);
    case UnaryMathOp::Round: return act::round_ties_even_f32_slice(in, out);
    case UnaryMathOp::Sigmoid: return act::sigmoid_f32_slice(in, out);
    case UnaryMathOp::Softsign: return act::softsign_f32_slice(in, out);
    case UnaryMathOp::Sin: return each(in, out, ::sinf);
    case UnaryMathOp::Cos: return each(in, out, ::cosf);
    case UnaryMathOp::Softplus: return each(in, out, softplus_f32);
    case UnaryMathOp::Acos: return each(in, out, ::acosf);
    case UnaryMathOp::Acosh: return each(in, out, ::acoshf);
    case UnaryMathOp::Asin: return each(in, out, ::asinf);
    case UnaryMathOp::Asinh: return each(in, out, ::asinhf);
    case UnaryMathOp::Atan: return each(in, out, ::atanf);
    case UnaryMathOp::Atanh: return each(in, out, atanh_f32);
    case UnaryMathOp::Cosh: return each(in, out, ::coshf);
    case UnaryMathOp::Sinh: return each(in, out, ::sinhf);
    case UnaryMathOp::Tan: return each(in, out, ::tanf);
  }
  tarnel_ir::fault("unknown unary math operation code");
}

double apply_f64(UnaryMathOp op, double x) {
  switch (op) {
    case UnaryMathOp::Abs: return std::fabs(x);
    case UnaryMathOp::Neg: return -x;
    case UnaryMathOp::Reciprocal: return 1.0 / x;
    case UnaryMathOp::Exp: return std::exp(x);
    case UnaryMathOp::Log: return std::log(x);
    // Both zeros give +0, and a NaN fails all three comparisons and is returned as it is.
    case UnaryMathOp::Sign: return x > 0.0 ? 1.0 : x < 0.0 ? -1.0 : x == 0.0 ? 0.0 : x;
    case UnaryMathOp::Floor: return std::floor(x);
    case UnaryMathOp::Ceil: return std::ceil(x);
    // Follows the current rounding mode; under the default one ties go to even, so 2.5 gives 2 and
    // 3.5 gives 4.
    case UnaryMathOp::Round: return std::nearbyint(x);
    case UnaryMathOp::Sin: return std::sin(x);
    case UnaryMathOp::Cos: return std::cos(x);
    case UnaryMathOp::Sigmoid: {
      // The two branches keep the exponent at or below zero, so exp cannot overflow. The second
      // form at x = 1000 would be infinity over infinity, and this one at x = -720 would flush to
      // 0 a result of about 2e-313.
      if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
      const double e = std::exp(x);
      return e / (1.0 + e);
    }
    // The same split as softplus_f32, carried out in double.
    case UnaryMathOp::Softplus: return (x > 0.0 ? x : 0.0) + std::log1p(std::exp(-std::fabs(x)));
    case UnaryMathOp::Softsign: return x / (1.0 + std::fabs(x));
    case UnaryMathOp::Acos: return std::acos(x);
    case UnaryMathOp::Acosh: return std::acosh(x);
    case UnaryMathOp::Asin: return std::asin(x);
    case UnaryMathOp::Asinh: return std::asinh(x);
    case UnaryMathOp::Atan: return std::atan(x);
    case UnaryMathOp::Atanh: return std::atanh(x);
    case UnaryMathOp::Cosh: return std::cosh(x);
    case UnaryMathOp::Sinh: return std::sinh(x);
    case UnaryMathOp::Tan: return std::tan(x);
  }
  tarnel_ir::fault("unknown unary math operation code");
}

Result<void> UnaryMathKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view name = op_name(op_);
  TARNEL_TRY(args::check_counts(name, 1, 1, inputs, outputs));
  const TensorView& input = inputs[0];
  const TensorMut& output = outputs[0];
  // Integer negation stays in integer arithmetic; a float could not hold 16777217 exactly. The
  // test names Neg, so no other operation takes this branch.
  if (op_ == UnaryMathOp::Neg && input.dtype == DataType::Int32) return negate_integers<int32_t>(input, output);
  if (op_ == UnaryMathOp::Neg && input.dtype == DataType::Int64) return negate_integers<int64_t>(input, output);
  if (input.dtype == DataType::Float64) {
    const UnaryMathOp op = op_;
    // Float64 must leave before the f32 routes below, which would round it.
    return elementwise::map_elements<double>(input, output, elementwise::RunCost::Compute,
                                             [op](double x) { return apply_f64(op, x); });
  }
  const UnaryMathOp op = op_;
  const auto map = [op](act::SrcF32 in, act::DstF32 out) { apply_f32(op, in, out); };
  // True means the output is already written. False falls through to the widening route, and an
  // error is returned at once.
  if (TARNEL_TRY(act::write_mapped_f16(input, output, act::SliceOpRef::to(map)))) return {};
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(name, input));
  return act::write_mapped_reading(name, output, x.span(), {},
                                   [op](act::SrcF32 in, act::DstF32 out) { apply_f32(op, in, out); });
}

}  // namespace tarnel_ep_cpu::kernels::unary_math
