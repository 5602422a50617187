// Sqrt, Erf and Tanh on the f32 activation library.
#include <bit>
#include <cmath>

#include "ep_cpu/kernels/elementwise/elementwise.h"
#include "ep_cpu/kernels/activation/simd_activations.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ir::DataType;
namespace act = simd_activations;

namespace {

// The Float64 route: each value is rounded to f32 and computed in single
// precision (erf through the double library function, as the f32 slices'
// scalar form does), then widened back.
double unary_f64(UnaryOp op, double x) {
  const float y = static_cast<float>(x);
  switch (op) {
    case UnaryOp::Sqrt: return std::sqrt(y);
    case UnaryOp::Tanh: return std::tanh(y);
    case UnaryOp::Erf:
      if (std::isnan(y)) return std::bit_cast<double>(0x7FF8000000000000ull);
      return static_cast<float>(std::erf(static_cast<double>(y)));
  }
  return 0.0;
}

void run_slice(UnaryOp op, act::SrcF32 in, act::DstF32 out) {
  switch (op) {
    case UnaryOp::Sqrt: act::sqrt_f32_slice(in, out); return;
    case UnaryOp::Erf: act::erf_f32_slice(in, out); return;
    case UnaryOp::Tanh: act::tanh_f32_slice(in, out); return;
  }
}

}  // namespace

std::string_view unary_op_name(UnaryOp op) {
  switch (op) {
    case UnaryOp::Sqrt: return "Sqrt";
    case UnaryOp::Erf: return "Erf";
    case UnaryOp::Tanh: return "Tanh";
  }
  tarnel_ir::fault("unknown unary operation code");
}

Result<void> UnaryKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view name = unary_op_name(op_);
  if (inputs.size() != 1) return std::unexpected(input_count_error(name, 1, 1, inputs.size()));
  if (outputs.empty()) return std::unexpected(output_count_error(name, 0));
  const TensorView& input = inputs[0];
  const TensorMut& output = outputs[0];

  if (input.dtype == DataType::Float64) {
    std::vector<double> values = TARNEL_TRY(dtype::read_strided<double>(input));
    for (double& v : values) v = unary_f64(op_, v);
    return dtype::write_strided<double>(output, values);
  }

  const dtype::DenseF32 values = TARNEL_TRY(dtype::to_dense_f32_widen(name, input));
  const UnaryOp op = op_;
  return act::write_mapped_reading(name, output, values.span(), {},
                                   [op](act::SrcF32 in, act::DstF32 out) { run_slice(op, in, out); });
}

}  // namespace tarnel_ep_cpu::kernels::elementwise
