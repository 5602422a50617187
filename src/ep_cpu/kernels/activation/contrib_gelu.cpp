/*
 * Computes three GELU variants over whole tensors: the input is widened to dense f32, a slice
 * routine of the activation library runs over it, and the result is written in the output's
 * element type. Each execute checks the argument counts first and the element types second,
 * because the type check indexes inputs[0] without a test of its own. A bias has its length
 * matched against X's last dimension before a slice routine gets it, and a row length of 0 takes a
 * path of its own. The factories pass on nothing but QuickGelu's alpha.
 */
#include "ep_cpu/kernels/activation/contrib_gelu.h"

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/simd_activations/simd_activations.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::contrib_fused {

namespace act = simd_activations;
using tarnel_ir::DataType;
using tarnel_ep_api::fail;
using tarnel_ir::cat;

// Callers must handle a result of 0 themselves: dims {2, 0} with an empty bias pass and give 0.
// For dims {2, 3, 4} a count of 4 gives 4, while 12 fails, as the bias covers one row and not a
// matrix.
Result<uint64_t> last_dim_bias(std::string_view op, std::span<const uint64_t> input_dims, uint64_t bias_count) {
  // back() on an empty span is undefined, so a scalar X has to leave here.
  if (input_dims.empty()) return fail(cat(op, ": X must have rank at least 1"));
  const uint64_t last = input_dims.back();
  if (bias_count != last) return fail(cat(op, ": bias has ", bias_count, " elements, expected last dimension ", last));
  return last;
}

Result<void> require_fused_float_dtype(std::string_view op, std::span<const TensorView> inputs,
                                       std::span<const TensorMut> outputs) {
  const DataType t = inputs[0].dtype;
  if (t != DataType::Float32 && t != DataType::Float16 && t != DataType::BFloat16) {
    return fail(cat(op, ": unsupported dtype ", t, "; expected Float16, BFloat16, or Float32"));
  }
  bool same = true;
  // An input with a null data pointer counts as absent, and its dtype is ignored.
  for (const TensorView& v : inputs) same = same && (v.data == nullptr || v.dtype == t);
  for (const TensorMut& o : outputs) same = same && o.dtype == t;
  if (!same) {
    return fail(cat(op, ": input and output dtypes must all match (got input ", t, ", output ", outputs[0].dtype, ")"));
  }
  return {};
}

Result<void> QuickGeluKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts("QuickGelu", 1, 1, inputs, outputs));
  TARNEL_TRY(require_fused_float_dtype("QuickGelu", inputs, outputs));
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen("QuickGelu", inputs[0]));
  // The local copy lets the lambda hold the value itself instead of reaching through this.
  const float alpha = alpha_;
  return act::write_mapped_reading("QuickGelu", outputs[0], x.span(), {}, [alpha](act::SrcF32 in, act::DstF32 out) {
    act::quick_gelu_f32_slice(in, out, alpha);
  });
}

Result<void> BiasGeluKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts("BiasGelu", 2, 2, inputs, outputs));
  TARNEL_TRY(require_fused_float_dtype("BiasGelu", inputs, outputs));
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen("BiasGelu", inputs[0]));
  const dtype::DenseF32 bias = TARNEL_TRY(dtype::to_dense_f32_widen("BiasGelu", inputs[1]));
  const uint64_t row = TARNEL_TRY(last_dim_bias("BiasGelu", inputs[0].dims, bias.size()));
  // A row of 0 means X has no elements, so an empty result is all there is to write and the bias
  // routine is not run with a zero row length.
  if (row == 0) return dtype::write_dense_f32_narrow("BiasGelu", outputs[0], {});
  // The lambda reads the bias besides its slice of X, so the writer is told of that buffer too.
  const act::SrcF32 reads[] = {bias.span()};
  return act::write_mapped_reading("BiasGelu", outputs[0], x.span(), reads, [&](act::SrcF32 in, act::DstF32 out) {
    act::erf_gelu_bias_f32_slice(in, out, bias.span(), row);
  });
}

Result<void> FastGeluKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts("FastGelu", 1, 2, inputs, outputs));
  TARNEL_TRY(require_fused_float_dtype("FastGelu", inputs, outputs));
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen("FastGelu", inputs[0]));
  // Captures nothing and needs no bias, so it serves both the one-input call and the empty row
  // below.
  auto plain = [](act::SrcF32 in, act::DstF32 out) { act::tanh_gelu_f32_slice(in, out); };
  if (inputs.size() == 1) return act::write_mapped_reading("FastGelu", outputs[0], x.span(), {}, plain);
  const dtype::DenseF32 bias = TARNEL_TRY(dtype::to_dense_f32_widen("FastGelu", inputs[1]));
  const uint64_t row = TARNEL_TRY(last_dim_bias("FastGelu", inputs[0].dims, bias.size()));
  // X is empty here, so leaving the bias out cannot change a value.
  if (row == 0) return act::write_mapped_reading("FastGelu", outputs[0], x.span(), {}, plain);
  const act::SrcF32 reads[] = {bias.span()};
  return act::write_mapped_reading("FastGelu", outputs[0], x.span(), reads, [&](act::SrcF32 in, act::DstF32 out) {
    act::tanh_gelu_bias_f32_slice(in, out, bias.span(), row);
  });
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> QuickGeluFactory::create(const tarnel_ir::Node& node,
                                                                        std::span<const std::vector<int64_t>>) const {
  // Alpha is settled at creation; execute does not go back to the node.
  return std::make_unique<QuickGeluKernel>(args::float_attr(node, "alpha").value_or(1.702f));
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> BiasGeluFactory::create(const tarnel_ir::Node&,
                                                                       std::span<const std::vector<int64_t>>) const {
  return std::make_unique<BiasGeluKernel>();
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> FastGeluFactory::create(const tarnel_ir::Node&,
                                                                       std::span<const std::vector<int64_t>>) const {
  return std::make_unique<FastGeluKernel>();
}

}  // namespace tarnel_ep_cpu::kernels::contrib_fused
