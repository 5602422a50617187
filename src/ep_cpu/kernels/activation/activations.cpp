/*
 * Builds activation kernels from node attributes and runs them over tensors. Each factory fixes a
 * kind and up to two float parameters, and execute then picks a route per call: library slices on
 * the tensors' own memory, apply_f64 per element for doubles, or apply_staged over f32 values. The
 * order of the tests in execute matters, since each later route accepts inputs an earlier one
 * should have taken. Kernels hold no state that changes, so pieces of one tensor can be computed
 * independently.
 */
#include "ep_cpu/kernels/activation/activations.h"

#include <math.h>

#include <cmath>
#include <limits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/elementwise/dense_map.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/simd_activations/activation_math.h"
#include "ep_cpu/kernels/simd_activations/simd_activations.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_split.h"
#include "ir/fault.h"
#include "ir/layout.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::activations {

namespace act = simd_activations;
using tarnel_ir::DataType;

namespace {

// Indexed by the numeric value of ActivationKind, so the order must follow the enum: HardSwish has
// value 9 and therefore stands last.
constexpr std::string_view kNames[] = {"Elu",   "LeakyRelu", "HardSigmoid", "Selu", "ThresholdedRelu",
                                       "Swish", "Silu",      "Celu",        "Mish", "HardSwish"};

// The sigmoid of t is written two ways so that expf only sees arguments of zero or below and
// cannot overflow: for t = -100 it computes expf(-100), not expf(100), which exceeds the f32
// range. A NaN t fails the test and passes through the second form.
float swish_f32(float x, float alpha) {
  const float t = alpha * x;
  if (t >= 0.0f) return x * (1.0f / (::expf(-t) + 1.0f));
  const float e = ::expf(t);
  return x * (e / (e + 1.0f));
}

// Both views Float32, laid out alike in one dense block, and apart.
bool direct(const TensorView& in, const TensorMut& out) {
  if (in.dtype != DataType::Float32 || out.dtype != DataType::Float32) return false;
  // With equal strides, the same offset in both blocks holds the same element, so the tensors can
  // be treated as flat runs whatever order their dimensions have in memory.
  if (!std::ranges::equal(in.dims, out.dims) || !std::ranges::equal(in.strides, out.strides)) return false;
  std::vector<int64_t> strides(in.strides.begin(), in.strides.end());
  if (!tarnel_ir::is_dense(in.dims, strides)) return false;
  const size_t n = out.numel();
  const dtype::AddressRange a = args::byte_range(std::span(in.typed<float>(), n));
  const dtype::AddressRange b = args::byte_range(std::span<const float>(out.typed<float>(), n));
  // The ranges are half-open, so an output that starts exactly where the input ends counts as
  // apart. A non-empty in-place call overlaps itself and is refused.
  return a.end <= b.start || b.end <= a.start;
}

// p2 stays 0 for kinds with a single parameter. Silu and Mish pass 0 for p1 as well, because their
// formulas read neither.
std::unique_ptr<tarnel_ep_api::Kernel> make(ActivationKind kind, float p1, float p2 = 0.0f) {
  return std::make_unique<ActivationKernel>(kind, p1, p2);
}

float attr_or(const tarnel_ir::Node& node, std::string_view name, float fallback) {
  return args::float_attr(node, name).value_or(fallback);
}

}  // namespace

std::string_view kind_name(ActivationKind kind) {
  const auto i = static_cast<size_t>(kind);
  if (i >= std::size(kNames)) tarnel_ir::fault("unknown activation code");
  return kNames[i];
}

void silu_f32_slice(std::span<const float> input, std::span<float> output) {
  const size_t n = std::min(input.size(), output.size());
  for (size_t i = 0; i < n; ++i) {
    const float x = input[i];
    // Either branch gives exp an argument of zero or below, so e stays within 0 and 1. For x = -1,
    // e is about 0.3679 and the result is -0.3679 / 1.3679, about -0.2689. NaN fails both tests
    // and propagates through the last branch.
    if (x >= 0.0f) {
      const float e = static_cast<float>(std::exp(-static_cast<double>(x)));
      output[i] = x / (e + 1.0f);
    } else if (x == -std::numeric_limits<float>::infinity()) {
      // The general form would multiply -infinity by e = 0 and give NaN; the limit is 0.
      output[i] = 0.0f;
    } else {
      const float e = static_cast<float>(std::exp(static_cast<double>(x)));
      output[i] = (x * e) / (e + 1.0f);
    }
  }
}

// Wraps x and y as one-element slices so that the slice routines also serve a single value. A kind
// outside the enum leaves y at 0, whereas apply_f64 faults.
float ActivationKernel::apply_f32(float x) const {
  float y = 0.0f;
  const std::span<const float> in(&x, 1);
  const std::span<float> out(&y, 1);
  switch (kind_) {
    case ActivationKind::Elu: act::elu_scalar(in, out, p1_); break;
    case ActivationKind::LeakyRelu: act::leaky_relu_scalar(in, out, p1_); break;
    case ActivationKind::HardSigmoid: act::hard_sigmoid_scalar(in, out, p1_, p2_); break;
    case ActivationKind::HardSwish: act::hard_swish_scalar(in, out, p1_, p2_); break;
    case ActivationKind::Selu: act::selu_scalar(in, out, p1_, p2_); break;
    case ActivationKind::ThresholdedRelu: act::thresholded_relu_scalar(in, out, p1_); break;
    case ActivationKind::Swish: y = swish_f32(x, p1_); break;
    case ActivationKind::Silu: silu_f32_slice(in, out); break;
    case ActivationKind::Celu: act::celu_scalar(in, out, p1_); break;
    case ActivationKind::Mish: act::mish_scalar(in, out); break;
  }
  return y;
}

double ActivationKernel::apply_f64(double x) const {
  // The parameters are widened from f32, so an alpha of 0.2f enters the double formulas as about
  // 0.200000003.
  const double a = p1_, b = p2_;
  switch (kind_) {
    // expm1 keeps its precision near zero, where exp(x) - 1 would cancel most digits.
    case ActivationKind::Elu: return x >= 0.0 ? x : a * std::expm1(x);
    case ActivationKind::LeakyRelu: return x >= 0.0 ? x : a * x;
    case ActivationKind::HardSigmoid: {
      const double t = a * x + b;
      // The clamp is built from comparisons so that a NaN t fails both and is returned. With a =
      // 0.2 and b = 0.5, x = 1 gives 0.7, while x = 3 gives 1.1 and is cut to 1.
      return t > 1.0 ? 1.0 : (t < 0.0 ? 0.0 : t);
    }
    case ActivationKind::HardSwish: {
      const double t = a * x + b;
      return x * (t > 1.0 ? 1.0 : (t < 0.0 ? 0.0 : t));
    }
    // Here a is alpha and b is gamma. Positive inputs are scaled by gamma alone; with the default
    // parameters x = -1 gives about -1.111.
    case ActivationKind::Selu: return x > 0.0 ? b * x : b * (a * (std::exp(x) - 1.0));
    // The comparison is strict: x equal to alpha gives 0, and so does NaN.
    case ActivationKind::ThresholdedRelu: return x > a ? x : 0.0;
    case ActivationKind::Swish: {
      const double t = a * x;
      if (t >= 0.0) return x * (1.0 / (std::exp(-t) + 1.0));
      const double e = std::exp(t);
      return x * (e / (e + 1.0));
    }
    case ActivationKind::Silu: {
      if (x >= 0.0) return x / (std::exp(-x) + 1.0);
      if (x == -std::numeric_limits<double>::infinity()) return 0.0;
      const double e = std::exp(x);
      return (x * e) / (e + 1.0);
    }
    case ActivationKind::Celu:
      if (std::isnan(x)) return x;
      // One of the two terms is zero for any nonzero x. For a = 2, x = -2 the first is 0 and the
      // second 2 * (exp(-1) - 1), about -1.264. For x = 2000 the exponential overflows to
      // infinity, but min replaces it with 0 and x remains.
      return std::max(x, 0.0) + std::min(a * (std::exp(x / a) - 1.0), 0.0);
    // The inner sum is ln(1 + exp(x)) rearranged so that exp cannot overflow: at x = 1000 it is
    // log1p(0) + 1000, and tanh gives 1.
    case ActivationKind::Mish: return x * std::tanh(std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0));
  }
  tarnel_ir::fault("unknown activation code");
}

Result<void> ActivationKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view name = kind_name(kind_);
  TARNEL_TRY(args::check_counts(name, 1, 1, inputs, outputs));
  const TensorView& input = inputs[0];
  const TensorMut& output = outputs[0];

  // Swish has no library slice to call here, so it is kept out; its case below only completes the
  // switch.
  if (kind_ != ActivationKind::Swish && direct(input, output)) {
    TARNEL_TRY(output.validate());
    const size_t n = output.numel();
    const std::span<const float> in(input.typed<float>(), n);
    const std::span<float> out(output.typed<float>(), n);
    switch (kind_) {
      case ActivationKind::Elu: act::elu_f32_slice(in, out, p1_); break;
      case ActivationKind::LeakyRelu: act::leaky_relu_f32_slice(in, out, p1_); break;
      case ActivationKind::HardSigmoid: act::hard_sigmoid_f32_slice(in, out, p1_, p2_); break;
      case ActivationKind::HardSwish: act::hard_swish_f32_slice(in, out, p1_, p2_); break;
      case ActivationKind::Selu: act::selu_f32_slice(in, out, p1_, p2_); break;
      case ActivationKind::ThresholdedRelu: act::thresholded_relu_f32_slice(in, out, p1_); break;
      // silu_f32_slice runs serially, so Silu goes through apply_staged to have long tensors
      // split.
      case ActivationKind::Silu: apply_staged(in, out); break;
      case ActivationKind::Celu: act::celu_f32_slice(in, out, p1_); break;
      case ActivationKind::Mish: act::mish_f32_slice(in, out); break;
      case ActivationKind::Swish: break;
    }
    return {};
  }

  // Must come before the f32 path, which also accepts Float64 and would narrow the values first.
  if (input.dtype == DataType::Float64) {
    return elementwise::map_elements<double>(input, output, elementwise::RunCost::Compute,
                                             [this](double x) { return apply_f64(x); });
  }

  const auto staged = [this](act::SrcF32 in, act::DstF32 out) { apply_staged(in, out); };
  // A true result ends the call with success; false falls through to the general widening path.
  if (TARNEL_TRY(act::write_mapped_f16(input, output, act::SliceOpRef::to(staged)))) return {};
  // x may own its buffer or borrow the input's memory, so it has to stay alive until the write
  // below has finished reading its span.
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(name, input));
  return act::write_mapped_reading(name, output, x.span(), {}, staged);
}

void ActivationKernel::apply_staged(std::span<const float> in, std::span<float> out) const {
  // Output element k depends only on input element k, so the range may be cut anywhere. The lambda
  // only reads the kernel's fields and must write nothing outside its own piece o.
  act::split::split_elements(in, out, [this](act::SrcF32 i, act::DstF32 o) {
    switch (kind_) {
      case ActivationKind::Silu: silu_f32_slice(i, o); break;
      case ActivationKind::Celu: act::celu_f32_slice(i, o, p1_); break;
      case ActivationKind::Mish: act::mish_f32_slice(i, o); break;
      // apply_f32's scalar forms over the whole range at once.
      case ActivationKind::Elu: act::elu_scalar(i, o, p1_); break;
      case ActivationKind::LeakyRelu: act::leaky_relu_scalar(i, o, p1_); break;
      case ActivationKind::HardSigmoid: act::hard_sigmoid_scalar(i, o, p1_, p2_); break;
      case ActivationKind::HardSwish: act::hard_swish_scalar(i, o, p1_, p2_); break;
      case ActivationKind::Selu: act::selu_scalar(i, o, p1_, p2_); break;
      case ActivationKind::ThresholdedRelu: act::thresholded_relu_scalar(i, o, p1_); break;
      case ActivationKind::Swish:
        // Runs to the length of o, so i must be at least as long; silu_f32_slice stops at the
        // shorter one instead.
        for (size_t k = 0; k < o.size(); ++k) o[k] = swish_f32(i[k], p1_);
    }
  });
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> EluFactory::create(const tarnel_ir::Node& node,
                                                                  std::span<const std::vector<int64_t>>) const {
  return make(ActivationKind::Elu, attr_or(node, "alpha", 1.0f));
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> LeakyReluFactory::create(const tarnel_ir::Node& node,
                                                                        std::span<const std::vector<int64_t>>) const {
  return make(ActivationKind::LeakyRelu, attr_or(node, "alpha", 0.01f));
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> HardSigmoidFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  return make(ActivationKind::HardSigmoid, attr_or(node, "alpha", 0.2f),
                                  attr_or(node, "beta", 0.5f));
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> HardSwishFactory::create(const tarnel_ir::Node&,
                                                                        std::span<const std::vector<int64_t>>) const {
  // Slope 1/6 and offset 1/2 make the clamped factor rise from 0 at x = -3 to 1 at x = 3. The
  // node's attributes are not consulted.
  return make(ActivationKind::HardSwish, 1.0f / 6.0f, 0.5f);
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> SeluFactory::create(const tarnel_ir::Node& node,
                                                                   std::span<const std::vector<int64_t>>) const {
  // The order matters: alpha goes to p1 and gamma to p2, and swapping them would scale positive
  // inputs by alpha.
  return make(ActivationKind::Selu, attr_or(node, "alpha", 1.6732632f), attr_or(node, "gamma", 1.050701f));
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> ThresholdedReluFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  return make(ActivationKind::ThresholdedRelu, attr_or(node, "alpha", 1.0f));
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> SwishFactory::create(const tarnel_ir::Node& node,
                                                                    std::span<const std::vector<int64_t>>) const {
  const float alpha = attr_or(node, "alpha", 1.0f);
  // Only an alpha of exactly 1 becomes Silu, which makes the direct route available. The alpha is
  // still stored, so first() returns 1 here but 0 for a kernel from SiluFactory.
  return make(alpha == 1.0f ? ActivationKind::Silu : ActivationKind::Swish, alpha);
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> SiluFactory::create(const tarnel_ir::Node&,
                                                                   std::span<const std::vector<int64_t>>) const {
  return make(ActivationKind::Silu, 0.0f);
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> CeluFactory::create(const tarnel_ir::Node& node,
                                                                   std::span<const std::vector<int64_t>>) const {
  const float alpha = attr_or(node, "alpha", 1.0f);
  // The formula divides x by alpha, so a zero must not reach the kernel; -0.0 also compares equal
  // to 0.
  return make(ActivationKind::Celu, alpha == 0.0f ? 1.0f : alpha);
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> MishFactory::create(const tarnel_ir::Node&,
                                                                   std::span<const std::vector<int64_t>>) const {
  return make(ActivationKind::Mish, 0.0f);
}

}  // namespace tarnel_ep_cpu::kernels::activations
