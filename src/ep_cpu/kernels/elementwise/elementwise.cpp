/*
 * Runs one arithmetic call through a chain of attempts: a true result ends the call, false moves
 * on to the next route, and the typed fold comes last and supplies the remaining errors. A Div can
 * be switched beforehand to a combined division and GELU, which execute then picks by its four
 * inputs. That switch changes the kernel after construction without a lock, so it must be made
 * before executions start on other threads.
 */
#include "ep_cpu/kernels/elementwise/elementwise.h"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>

#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/elementwise_fast.h"
#include "ep_cpu/kernels/elementwise/elementwise_runs.h"
#include "ep_cpu/kernels/simd_activations/simd_activations.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ir::DataType;
namespace act = simd_activations;

namespace {

// An empty shape gives 1 and a zero extent gives 0; multiplying as unsigned keeps overflow a
// defined wrap.
uint64_t wrapping_product(const std::vector<int64_t>& shape) {
  uint64_t p = 1;
  for (int64_t d : shape) p *= static_cast<uint64_t>(d);
  return p;
}

bool is_float_type(DataType t) {
  return t == DataType::Float32 || t == DataType::Float16 || t == DataType::Float64 || t == DataType::BFloat16;
}

}  // namespace

std::optional<uint64_t> elementwise_flops_hint(std::span<const std::vector<int64_t>> input_shapes) {
  if (input_shapes.empty()) return std::nullopt;
  uint64_t v = std::max<uint64_t>(wrapping_product(input_shapes[0]), 1);
  for (size_t i = 1; i < input_shapes.size(); ++i) {
    // Skipping a scalar loses nothing, since v is already at least 1: shapes {2, 0}, {} and {3, 4}
    // give 1, then 1, then 12.
    if (input_shapes[i].empty()) continue;
    v = std::max(v, wrapping_product(input_shapes[i]));
  }
  return v;
}

// Any other operator returns false and keeps its normal behaviour.
bool BinaryKernel::take_erf_gelu() {
  erf_gelu_ = op_ == BinaryOp::Div;
  return erf_gelu_;
}

Result<void> BinaryKernel::execute_erf_gelu(std::span<const TensorView> inputs, const TensorMut& output) const {
  float params[3];
  for (size_t i = 1; i < 4; ++i) {
    if (inputs[i].dtype != DataType::Float32 || inputs[i].numel() != 1)
      return tarnel_ep_api::fail("Div with GELU: input " + std::to_string(i) + " must be one Float32 element");
    // Inputs 1, 2 and 3 land in params 0, 1 and 2; the count test above makes element [0] exist.
    params[i - 1] = TARNEL_TRY(dtype::read_strided<float>(inputs[i]))[0];
  }
  const TensorView& x = inputs[0];
  if (x.dtype != DataType::Float32 || output.dtype != DataType::Float32 || output.numel() != x.numel())
    return tarnel_ep_api::fail("Div with GELU: input 0 and output 0 must be Float32 of one element count");
  const size_t n = x.numel();
  if (x.validate() && output.validate() && x.is_contiguous() && output.is_contiguous()) {
    const std::span<const float> in(x.typed<float>(), n);
    const std::span<float> out(output.typed<float>(), n);
    // The pass reads x[i] again after writing out[i]'s block: memory shared
    // with x goes through the copy below.
    if (in.data() + n <= out.data() || out.data() + n <= in.data()) {
      act::erf_gelu_chain_f32_slice(in, out, params[0], params[1], params[2]);
      return {};
    }
  }
  std::vector<float> values = TARNEL_TRY(dtype::read_strided<float>(x));
  // A separate result buffer keeps the pass from overwriting values it reads again, and output is
  // written only once all are computed.
  std::vector<float> result(values.size());
  act::erf_gelu_chain_f32_slice(values, result, params[0], params[1], params[2]);
  return dtype::write_strided<float>(output, result);
}

Result<void> BinaryKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view name = binary_op_name(op_);
  // Must precede the count check, which would reject a Div with four inputs.
  if (erf_gelu_ && inputs.size() == 4 && !outputs.empty()) return execute_erf_gelu(inputs, outputs[0]);
  const bool two_inputs = op_ == BinaryOp::Sub || op_ == BinaryOp::Mul || op_ == BinaryOp::Div || op_ == BinaryOp::Pow;
  if (two_inputs ? inputs.size() != 2 : inputs.empty()) {
    return std::unexpected(
        input_count_error(name, two_inputs ? 2 : 1, two_inputs ? 2 : std::numeric_limits<uint64_t>::max(),
                          inputs.size()));
  }
  if (outputs.empty()) return std::unexpected(output_count_error(name, 0));

  if (op_ == BinaryOp::Sub || op_ == BinaryOp::Mul || op_ == BinaryOp::Div) {
    if (binary_contiguous(op_, inputs, outputs[0])) return {};
    if (binary_broadcast_contiguous(op_, inputs, outputs[0])) return {};
  }

  const DataType t = inputs[0].dtype;
  // Tested before the later routes because the typed fold itself would accept integer Sum and
  // Mean.
  if ((op_ == BinaryOp::Sum || op_ == BinaryOp::Mean) && !is_float_type(t)) {
    return std::unexpected(dtype::unsupported_dtype(name, t));
  }
  if (op_ == BinaryOp::Pow ? try_pow_runs(inputs, outputs[0]) : try_binary_runs(op_, inputs, outputs[0])) return {};
  // The lambda's argument only carries the type T chosen from t; Pow goes apart because its
  // exponent may have another type.
  return add::on_numeric_type(name, t, [&]<class T>(T) {
    return op_ == BinaryOp::Pow ? pow_typed<T>(inputs, outputs) : binary_typed<T>(op_, inputs, outputs);
  });
}

}  // namespace tarnel_ep_cpu::kernels::elementwise
