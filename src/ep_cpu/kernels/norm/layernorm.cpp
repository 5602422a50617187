#include "ep_cpu/kernels/norm/layernorm.h"

#include <algorithm>
#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/norm/rmsnorm.h"
#include "ep_cpu/kernels/norm/row_sums_isa.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::layernorm {

using tarnel_ep_api::fail;
using tarnel_ir::cat;


namespace {

// y = ((x - mean) * inv) * scale (+ bias), each step rounded on its own.
void normalize_row(const float* xr, size_t size, const float* scale, const float* bias, float m, float iv, float* yr) {
  static const bool avx2 = has_isa(IsaTier::Avx2);
  if (avx2) return row_sums::avx2::normalize(xr, size, scale, bias, m, iv, yr);
  for (size_t i = 0; i < size; ++i) {
    const float d = xr[i] - m;
    const float t = d * iv;
    const float v = t * scale[i];
    yr[i] = bias ? v + bias[i] : v;
  }
}

// Rows [first, last), serially: eight at a time through the row folds (each
// lane one row, in index order) where the CPU has AVX2, the rest one by one.
void rows_serial(const float* x, size_t first, size_t last, size_t size, const float* scale, const float* bias,
                 float epsilon, float* y, float* mean, float* inv) {
  using row_sums::avx2::Fold;
  const float n = static_cast<float>(size);
  size_t r = first;
  static const bool avx2 = has_isa(IsaTier::Avx2);
  if (avx2) {
    auto group = [&](size_t rows, auto fold) {
      float sum[8], sq[8], m[8];
      std::fill(sum, sum + rows, -0.0f);
      std::fill(sq, sq + rows, -0.0f);
      fold(Fold::Sum, x + r * size, size, size, sum, nullptr);
      for (size_t k = 0; k < rows; ++k) m[k] = sum[k] / n;
      fold(Fold::SquaredDev, x + r * size, size, size, sq, m);
      for (size_t k = 0; k < rows; ++k) {
        const float var = sq[k] / n;
        mean[r + k] = m[k];
        inv[r + k] = 1.0f / std::sqrt(var + epsilon);
        normalize_row(x + (r + k) * size, size, scale, bias, m[k], inv[r + k], y + (r + k) * size);
      }
      r += rows;
    };
    // Eight rows at a time: sixteen rows a power-of-two stride apart would
    // fight over the same cache sets, and sixteen rows in two chains spill
    // the AVX2 registers (measured slower on 128 x 768).
    while (r + 8 <= last) group(8, row_sums::avx2::fold8);
  }
  for (; r < last; ++r) {
    const float* xr = x + r * size;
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
    mean[r] = m;
    inv[r] = 1.0f / std::sqrt(var + epsilon);
    normalize_row(xr, size, scale, bias, m, inv[r], y + r * size);
  }
}

}  // namespace

// Rows are independent: large inputs split them over threads, which changes
// no bit of any row.
void layer_norm_rows(const float* x, size_t rows, size_t size, const float* scale, const float* bias, float epsilon,
                     float* y, float* mean, float* inv) {
  // Tasks take whole blocks of eight rows: a task's odd rows run one by one,
  // each as slow as a block of eight through the folds.
  constexpr size_t kBlock = 8;
  const size_t min_rows = rmsnorm::kRowTaskElements / std::max<size_t>(size, 1) + 1;
  const size_t blocks = (rows + kBlock - 1) / kBlock;
  task_runtime::for_each_range(blocks, (min_rows + kBlock - 1) / kBlock, [&](size_t first, size_t last) {
    rows_serial(x, first * kBlock, std::min(rows, last * kBlock), size, scale, bias, epsilon, y, mean, inv);
  });
}

Result<LayerNormResult> layer_norm_dense(std::span<const float> x, std::span<const uint64_t> dims,
                                         std::span<const float> scale, float epsilon,
                                         std::optional<std::span<const float>> bias, int64_t axis, float* into) {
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
  // Every element of Y is written, so its buffer needs no zeroing.
  LayerNormResult r{into ? AlignedBuffer<float>() : AlignedBuffer<float>(x.size(), AlignedBuffer<float>::Init::Uninit),
                    std::vector<float>(rows, 0.0f), std::vector<float>(rows, 0.0f)};
  layer_norm_rows(x.data(), rows, size, scale.data(), bias ? bias->data() : nullptr, epsilon,
                  into ? into : r.y.data(), r.mean.data(), r.inv.data());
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
  const dtype::AddressRange reads[] = {args::byte_range(x.span()), args::byte_range(scale.span()),
                                       args::byte_range(b.span())};
  float* direct = nullptr;
  if (dtype::output_direct_write_eligible(outputs[0], x.size(), reads)) {
    TARNEL_TRY(outputs[0].validate());
    direct = outputs[0].typed<float>();
  }
  const LayerNormResult r =
      TARNEL_TRY(layer_norm_dense(x.span(), inputs[0].dims, scale.span(), epsilon_, bias, axis_, direct));
  if (!direct) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[0], r.y.span()));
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
