// SkipLayerNormalization: the residual sum, then the rows of layernorm.cpp.
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/activation/contrib_gelu.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/norm/layernorm.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::contrib_fused {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;

// Validates types first, then widens the operands to f32, forms the sum in a buffer of its own and
// passes that to layer_norm_dense. Y is written in place when possible and otherwise narrowed to
// the output's type at the end.
Result<void> SkipLayerNormKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "SkipLayerNormalization";
  TARNEL_TRY(args::check_counts(kOp, 3, 5, inputs, outputs));
  const DataType t = inputs[0].dtype;
  if (t != DataType::Float32 && t != DataType::Float16 && t != DataType::BFloat16) {
    return fail(cat(kOp, ": unsupported dtype ", t, "; expected Float16, BFloat16, or Float32"));
  }
  for (const TensorView& v : inputs) {
    // A slot with null data is an omitted optional input, so its dtype is not compared.
    if (v.data != nullptr && v.dtype != t) return fail(cat(kOp, ": input dtypes must all match (got input ", t, ")"));
  }
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (outputs[k].absent) continue;
    const DataType o = outputs[k].dtype;
    // Outputs 1 and 2, the mean and the inverse, may stay Float32 when the inputs are a 16-bit
    // type; the others must have the input's type.
    if (k == 1 || k == 2) {
      if (o != DataType::Float32 && o != t) {
        return fail(cat(kOp, ": output ", k, " must have dtype Float32 or ", t, ", got ", o));
      }
    } else if (o != t) {
      return fail(cat(kOp, ": output ", k, " must have dtype ", t, ", got ", o));
    }
  }
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[0]));
  const dtype::DenseF32 skip = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[1]));
  // The skip is not broadcast here. Comparing dims as well as sizes refuses [2, 3] against [3, 2],
  // which hold equally many elements.
  if (!std::ranges::equal(inputs[0].dims, inputs[1].dims) || x.size() != skip.size()) {
    return fail(cat(kOp, ": skip must have the same shape as X"));
  }
  const dtype::DenseF32 gamma = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[2]));
  dtype::DenseF32 beta, bias;
  const bool has_beta = args::present(inputs, 3), has_bias = inputs.size() == 5 && args::present(inputs, 4);
  if (has_beta) beta = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[3]));
  // Stays 0 without a bias; the modulo below is evaluated only when has_bias is true.
  uint64_t hidden = 0;
  if (has_bias) {
    bias = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[4]));
    hidden = TARNEL_TRY(last_dim_bias(kOp, inputs[0].dims, bias.size()));
  }
  // A negative-zero sum is stored as +0 when there is no bias.
  AlignedBuffer<float> s(x.size(), AlignedBuffer<float>::Init::Uninit);
  // The bias repeats along each row: with hidden = 4, element 6 takes bias[2]. The skip is added
  // before the bias, and that order fixes the rounding.
  for (size_t i = 0; i < s.size(); ++i) s.data()[i] = (x[i] + skip[i]) + (has_bias ? bias[i % hidden] : 0.0f);
  // Lists what is still read while Y is being written. The input, skip and bias values are already
  // folded into s, so their memory no longer matters.
  const dtype::AddressRange reads[] = {args::byte_range(s.span()), args::byte_range(gamma.span()),
                                       args::byte_range(beta.span())};
  // Stays null unless Y can be written in place; it also decides below whether r.y has to be
  // copied out.
  float* direct = nullptr;
  if (dtype::output_direct_write_eligible(outputs[0], x.size(), reads)) {
    TARNEL_TRY(outputs[0].validate());
    direct = outputs[0].typed<float>();
  }
  const layernorm::LayerNormResult r = TARNEL_TRY(layernorm::layer_norm_dense(
      s.span(), inputs[0].dims, gamma.span(), epsilon_, has_beta ? std::optional(beta.span()) : std::nullopt, -1,
      direct));
  if (!direct) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[0], r.y.span()));
  if (args::wanted(outputs, 1)) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[1], r.mean));
  if (args::wanted(outputs, 2)) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[2], r.inv));
  // Output 3 is the sum before normalization, which is why s is kept intact until here.
  if (args::wanted(outputs, 3)) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[3], s.span()));
  return {};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> SkipLayerNormFactory::create(const tarnel_ir::Node& node,
                                                                            std::span<const std::vector<int64_t>>) const {
  // A missing epsilon becomes 1e-12, much smaller than the 1e-5 of the simplified variant.
  return std::make_unique<SkipLayerNormKernel>(args::float_attr(node, "epsilon").value_or(1e-12f));
}

}  // namespace tarnel_ep_cpu::kernels::contrib_fused
