#include "ep_cpu/kernels/norm/layernorm.h"

#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::layernorm {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

void layer_norm_rows(const float* x, size_t rows, size_t size, const float* scale, const float* bias, float epsilon,
                     float* y, float* mean, float* inv) {
  const float n = static_cast<float>(size);
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * size;
    float* yr = y + r * size;
    float sum = -0.0f;
    for (size_t i = 0; i < size; ++i) sum = sum + xr[i];
    const float m = sum / n;
    float sq = -0.0f;
    for (size_t i = 0; i < size; ++i) {
      const float d = xr[i] - m;
      const float p = d * d;
      sq = sq + p;
    }
    const float var = sq / n;
    const float iv = 1.0f / std::sqrt(var + epsilon);
    mean[r] = m;
    inv[r] = iv;
    for (size_t i = 0; i < size; ++i) {
      const float d = xr[i] - m;
      const float t = d * iv;
      const float v = t * scale[i];
      yr[i] = bias ? v + bias[i] : v;
    }
  }
}

Result<LayerNormResult> layer_norm_dense(std::span<const float> x, std::span<const uint64_t> dims,
                                         std::span<const float> scale, float epsilon,
                                         std::optional<std::span<const float>> bias, int64_t axis) {
  const size_t rank = dims.size();
  const int64_t a = axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
  if (a < 0 || a > static_cast<int64_t>(rank)) {
    return fail(cat("LayerNormalization: axis ", a, " out of range for rank ", rank));
  }
  uint64_t size = 1, rows = 1;
  for (size_t i = static_cast<size_t>(a); i < rank; ++i) size *= dims[i];
  for (size_t i = 0; i < static_cast<size_t>(a); ++i) rows *= dims[i];
  if (size == 0) return fail("LayerNormalization: empty normalization axis");
  if (scale.size() != size) return fail(cat("LayerNormalization: scale has ", scale.size(), " elements, expected ", size));
  if (bias && bias->size() != size) {
    return fail(cat("LayerNormalization: bias has ", bias->size(), " elements, expected ", size));
  }
  LayerNormResult r{std::vector<float>(x.size(), 0.0f), std::vector<float>(rows, 0.0f),
                    std::vector<float>(rows, 0.0f)};
  layer_norm_rows(x.data(), rows, size, scale.data(), bias ? bias->data() : nullptr, epsilon, r.y.data(),
                  r.mean.data(), r.inv.data());
  return r;
}

Result<void> LayerNormKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "LayerNormalization";
  TARNEL_TRY(args::check_counts(kOp, 2, 3, inputs, outputs));
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[0]));
  const dtype::DenseF32 scale = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[1]));
  dtype::DenseF32 b;
  if (inputs.size() == 3) b = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[2]));
  const std::optional<std::span<const float>> bias = inputs.size() == 3 ? std::optional(b.span()) : std::nullopt;
  const LayerNormResult r = TARNEL_TRY(layer_norm_dense(x.span(), inputs[0].dims, scale.span(), epsilon_, bias, axis_));
  TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[0], r.y));
  if (args::wanted(outputs, 1)) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[1], r.mean));
  if (args::wanted(outputs, 2)) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[2], r.inv));
  return {};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> LayerNormFactory::create(const tarnel_ir::Node& node,
                                                                        std::span<const std::vector<int64_t>>) const {
  return std::make_unique<LayerNormKernel>(args::int_attr(node, "axis").value_or(-1),
                                           args::float_attr(node, "epsilon").value_or(1e-5f));
}

}  // namespace tarnel_ep_cpu::kernels::layernorm
