/*
 * Evaluates GELU in its erf or tanh form, with one shared routine doing the work for both kernels.
 * Each kernel hands that routine a matching pair, an f32 slice function and a double function, and
 * the input's element type decides which of the two runs. The form itself is chosen when the
 * kernel is created.
 */
#include "ep_cpu/kernels/activation/gelu.h"

#include <cmath>
#include <limits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/elementwise/dense_map.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/simd_activations/simd_activations.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::gelu {

namespace act = simd_activations;

namespace {

using SliceFn = void (*)(act::SrcF32, act::DstF32);

// slice and f64 must be the same form of GELU, or the result would depend on the element type by
// more than precision.
Result<void> run(std::span<const TensorView> inputs, std::span<const TensorMut> outputs, SliceFn slice,
                 double (*f64)(double)) {
  TARNEL_TRY(args::check_counts("Gelu", 1, 1, inputs, outputs));
  // Float64 leaves before the widening step, which would otherwise cut it down to f32.
  if (inputs[0].dtype == tarnel_ir::DataType::Float64) {
    return elementwise::map_elements<double>(inputs[0], outputs[0], elementwise::RunCost::Compute, f64);
  }
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen("Gelu", inputs[0]));
  return act::write_mapped_reading("Gelu", outputs[0], x.span(), {}, [slice](act::SrcF32 in, act::DstF32 out) {
    slice(in, out);
  });
}

}  // namespace

double erf_gelu_f64(double x) {
  // Without this test the formula gives NaN: erf is -1, the bracket is 0, and -infinity times 0 is
  // NaN.
  if (x == -std::numeric_limits<double>::infinity()) return 0.0;
  return 0.5 * x * (1.0 + std::erf(x * M_SQRT1_2));
}

double tanh_gelu_f64(double x) {
  // The same product of -infinity and 0 arises here, as tanh also reaches -1.
  if (x == -std::numeric_limits<double>::infinity()) return 0.0;
  const double k = std::sqrt(2.0 / M_PI);
  // For x = 1 the tanh argument is about 0.7979 * 1.0447 = 0.8336, its tanh about 0.6824, and the
  // result about 0.8412; the erf form gives about 0.8413.
  return 0.5 * x * (1.0 + std::tanh(k * (x + 0.044715 * x * x * x)));
}

Result<void> GeluKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  return run(inputs, outputs, act::erf_gelu_f32_slice, erf_gelu_f64);
}

Result<void> StdGeluKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (tanh_) return run(inputs, outputs, act::tanh_gelu_f32_slice, tanh_gelu_f64);
  return run(inputs, outputs, act::erf_gelu_f32_slice, erf_gelu_f64);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> GeluFactory::create(
    const tarnel_ir::Node&, std::span<const std::vector<int64_t>> input_shapes) const {
  return std::make_unique<GeluKernel>(args::flops_hint(input_shapes));
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> StdGeluFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const {
  const tarnel_ir::Attribute* a = node.attr("approximate");
  // The null test covers a missing attribute, and comparing optionals lets an empty as_str()
  // simply differ from "tanh".
  const bool tanh = a && a->as_str() == std::optional<std::string_view>("tanh");
  return std::make_unique<StdGeluKernel>(args::flops_hint(input_shapes), tanh);
}

}  // namespace tarnel_ep_cpu::kernels::gelu
