/*
 * Clamps negative elements to zero, trying three routes in turn: the shared dense routine, a
 * double-precision map for Float64, and a staged pass through an f32 vector. The order matters, as
 * the last route would lose Float64 precision.
 */
#include "ep_cpu/kernels/activation/relu.h"

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/elementwise/dense_elementwise.h"
#include "ep_cpu/kernels/elementwise/dense_map.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::relu {

tarnel_ep_api::StripedCounter RELU_F32_FAST_TEST_HITS;

Result<void> ReluKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts("Relu", 1, 1, inputs, outputs));
  const TensorView& input = inputs[0];
  const TensorMut& output = outputs[0];
  static const dense_elementwise::ReluOp op;
  // False means the layout or type was not taken and the next route follows; an error ends the
  // call instead.
  if (TARNEL_TRY(dense_elementwise::try_dense_elementwise(op, input, output))) {
    RELU_F32_FAST_TEST_HITS.add();
    return {};
  }
  if (input.dtype == tarnel_ir::DataType::Float64) {
    // Written as 0.0 > x because the comparison is false for NaN, which then passes through; x >
    // 0.0 ? x : 0.0 would turn it into 0.
    return elementwise::map_elements<double>(input, output, elementwise::RunCost::Stream,
                                             [](double x) { return 0.0 > x ? 0.0 : x; });
  }
  std::vector<float> v = TARNEL_TRY(dtype::to_dense_f32_widen("Relu", input)).into_vec();
  // The dense routine's own operator is reused, so both routes share one definition of the clamp.
  for (float& x : v) x = op.apply_f32_scalar(x);
  return dtype::write_dense_f32_narrow("Relu", output, v);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ReluFactory::create(
    const tarnel_ir::Node&, std::span<const std::vector<int64_t>> input_shapes) const {
  return std::make_unique<ReluKernel>(args::flops_hint(input_shapes));
}

}  // namespace tarnel_ep_cpu::kernels::relu
