/*
 * Adds a skip and an optional bias to the input and divides each last-dimension row by its root
 * mean square, scaled by gamma. Both paths of execute make the same calls per row: one helper
 * writes the summed row and returns its sum of squares, inverse_rms turns that into a factor, and
 * a second helper writes the scaled row. The fast path runs on several threads and writes into
 * output memory; the general path is serial, steps through a broadcast skip and narrows its f32
 * buffers afterwards. Shapes and optional outputs are checked before either path starts.
 */
#include "ep_cpu/kernels/norm/skip_simplified_layernorm.h"

#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/norm/rms_rows.h"
#include "ep_cpu/kernels/norm/rmsnorm.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::skip_simplified_layernorm {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

constexpr std::string_view kOp = "SkipSimplifiedLayerNormalization";

// Which optional outputs are written. A present output of the wrong shape is
// refused: the caller would otherwise read memory the kernel never wrote.
struct Gates {
  // mean, inverse and sum stand for outputs 1, 2 and 3; a flag left false means that output is not
  // touched.
  bool mean = false, inverse = false, sum = false;
};

// Accepts the input's shape with its last extent replaced by 1: for an input of [2, 5, 8] that is
// [2, 5, 1], while [2, 5] is refused. The empty test must precede back().
bool stats_shape(std::span<const uint64_t> out, std::span<const uint64_t> in) {
  return out.size() == in.size() && !in.empty() && out.back() == 1 &&
         std::ranges::equal(out.first(out.size() - 1), in.first(in.size() - 1));
}

// Needs dims of rank 1 or more because of stats.back(); execute refuses rank 0 before calling it.
Result<Gates> gates(std::span<const TensorMut> outputs, std::span<const uint64_t> dims) {
  // Used only to word the error; the test itself is done by stats_shape.
  std::vector<uint64_t> stats(dims.begin(), dims.end());
  stats.back() = 1;
  Gates g;
  for (size_t k = 1; k < outputs.size(); ++k) {
    if (outputs[k].absent) continue;
    const bool full = k == 3;
    const bool fits = full ? std::ranges::equal(outputs[k].dims, dims) : stats_shape(outputs[k].dims, dims);
    if (!fits) {
      return fail(cat(kOp, ": output ", k, " must have shape ", args::dims_text(full ? dims : std::span(stats)),
                      ", got ", args::dims_text(outputs[k].dims)));
    }
    (k == 1 ? g.mean : k == 2 ? g.inverse : g.sum) = true;
  }
  return g;
}

// Example with epsilon 0: sum = 36 over hidden = 4 gives a mean square of 9 and a result of 1/3.
// Epsilon sits inside the root, so with a positive epsilon a row of zeros still gives a finite
// factor.
float inverse_rms(float sum, float hidden, float epsilon) { return 1.0f / std::sqrt(sum / hidden + epsilon); }

}  // namespace

// Aligns the shapes at their last dims. Skip [3, 1] against input [2, 3, 4] gives strides [0, 1,
// 0]: the missing leading dim and the extent of 1 do not move through the skip, and the middle dim
// moves by one element.
Result<std::vector<uint64_t>> broadcast_strides(std::span<const uint64_t> skip_dims,
                                                std::span<const uint64_t> input_dims) {
  auto refuse = [&] {
    return fail(cat(kOp, ": skip shape ", args::dims_text(skip_dims), " is not broadcastable to input shape ",
                    args::dims_text(input_dims)));
  };
  // Refused even if the extra leading extents are 1; the subtraction that forms j relies on this
  // test.
  if (skip_dims.size() > input_dims.size()) return refuse();
  std::vector<uint64_t> strides(input_dims.size(), 0);
  uint64_t stride = 1;
  for (size_t i = skip_dims.size(); i-- > 0;) {
    const size_t j = input_dims.size() - skip_dims.size() + i;
    if (skip_dims[i] != 1) {
      if (skip_dims[i] != input_dims[j]) return refuse();
      strides[j] = stride;
    }
    // stride is the element count of the skip dims to the right, so it grows for each skip dim,
    // including those whose own stride stays 0.
    stride *= skip_dims[i];
  }
  return strides;
}

Result<void> SkipSimplifiedLayerNormKernel::execute(std::span<const TensorView> inputs,
                                                    std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 3, 4, inputs, outputs));
  // gates treats an index other than 1 or 2 as the sum, so this limit has to hold before it is
  // called.
  if (outputs.size() > 4) return fail(cat(kOp, ": expected at most 4 outputs, got ", outputs.size()));
  const TensorView& in = inputs[0];
  const dtype::DenseF32 x = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, in));
  const dtype::DenseF32 skip = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[1]));
  const dtype::DenseF32 gamma = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[2]));
  const bool has_bias = inputs.size() == 4 && inputs[3].data != nullptr;
  dtype::DenseF32 bias_values;
  if (has_bias) bias_values = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, inputs[3]));

  // Must come before dims.back(), just as the zero test on hidden must come before the division
  // that yields rows.
  if (in.dims.empty()) return fail(cat(kOp, ": input must have rank at least 1"));
  const uint64_t hidden = in.dims.back();
  if (hidden == 0) return fail(cat(kOp, ": hidden (last) dimension must be non-empty"));
  if (!rmsnorm::scale_shape_is_exact_identity(in.dims, in.dims.size() - 1, inputs[2].dims) ||
      gamma.size() != hidden) {
    return fail(cat(kOp, ": gamma must have shape [", hidden, "], got ", args::dims_text(inputs[2].dims)));
  }
  if (has_bias && (bias_values.size() != hidden || inputs[3].dims.size() != 1 || inputs[3].dims[0] != hidden)) {
    return fail(cat(kOp, ": bias must have shape [", hidden, "], got ", args::dims_text(inputs[3].dims)));
  }
  const std::optional<std::span<const float>> bias =
      has_bias ? std::optional(bias_values.span()) : std::nullopt;
  // The product of the leading extents: [2, 5, 8] has 80 / 8 = 10 rows.
  const uint64_t rows = x.size() / hidden;
  const Gates g = TARNEL_TRY(gates(outputs, in.dims));
  const float n = static_cast<float>(hidden);
  std::vector<float> inverse(g.inverse ? rows : 0, 0.0f);

  const TensorMut& y_out = outputs[0];
  // The sum can be built in place only in dense Float32 memory; a requested sum of another kind
  // sends the whole node down the general path.
  const bool sum_direct = g.sum && outputs[3].dtype == tarnel_ir::DataType::Float32 && outputs[3].is_contiguous();
  // The fast path indexes skip and Y with the input's row offsets, so it needs identical shapes
  // and contiguous data. It has no narrowing step for Y or the sum, hence the Float32 conditions.
  const bool fast = std::ranges::equal(inputs[1].dims, in.dims) && in.is_contiguous() && inputs[1].is_contiguous() &&
                    inputs[2].is_contiguous() && (!has_bias || inputs[3].is_contiguous()) &&
                    std::ranges::equal(y_out.dims, in.dims) && y_out.dtype == tarnel_ir::DataType::Float32 &&
                    y_out.is_contiguous() && (!g.sum || sum_direct);

  if (fast) {
    TARNEL_TRY(y_out.validate());
    float* y = y_out.typed<float>();
    float* sum = nullptr;
    if (sum_direct) {
      TARNEL_TRY(outputs[3].validate());
      sum = outputs[3].typed<float>();
    }
    // Rows are independent: large inputs split them over threads, which
    // changes no bit of any row.
    const size_t min_rows = rmsnorm::kRowTaskElements / hidden + 1;
    task_runtime::for_each_range(rows, min_rows, [&](size_t first, size_t last) {
      // Scratch for one range, declared inside the callback so that threads do not share it; left
      // empty when rows go straight into the sum output.
      std::vector<float> row_sum(sum ? 0 : hidden);
      for (uint64_t r = first; r < last; ++r) {
        const std::span<float> dst = sum ? std::span(sum + r * hidden, hidden) : std::span(row_sum);
        const float s = simd_sumsq::assemble_and_sum_of_squares(x.span().subspan(r * hidden, hidden),
                                                                skip.span().subspan(r * hidden, hidden), bias, dst);
        const float inv = inverse_rms(s, n, epsilon_);
        // Each row writes its own element, so the threads need no lock.
        if (g.inverse) inverse[r] = inv;
        simd_normalize::normalize_and_scale(dst, std::span(y + r * hidden, hidden), gamma.span(), inv);
      }
    });
  } else {
    // Incompatible skip shapes are refused here; the fast path does not need the check because its
    // shapes are equal.
    const std::vector<uint64_t> strides = TARNEL_TRY(broadcast_strides(inputs[1].dims, in.dims));
    // Every element of Y and of the sums is written.
    AlignedBuffer<float> y(x.size(), AlignedBuffer<float>::Init::Uninit);
    // Without a sum output, a single row is enough and is overwritten on every pass.
    AlignedBuffer<float> sums(g.sum ? x.size() : hidden, AlignedBuffer<float>::Init::Uninit);
    // A last stride of 0 means one skip value serves the whole row, so it is spread over this
    // buffer to give the helper a full-length span.
    std::vector<float> skip_row(strides.back() == 0 ? hidden : 0, 0.0f);
    const size_t lead = in.dims.size() - 1;
    // Position in the leading dims, advanced like an odometer so that skip_offset is updated
    // without recomputing it from r.
    std::vector<uint64_t> counter(lead, 0);
    uint64_t skip_offset = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      std::span<const float> sk;
      if (strides.back() != 0) {
        // A nonzero last stride is 1, so the row's skip values are adjacent.
        sk = skip.span().subspan(skip_offset, hidden);
      } else {
        std::fill(skip_row.begin(), skip_row.end(), skip[skip_offset]);
        sk = skip_row;
      }
      const std::span<float> dst = sums.span().subspan(g.sum ? r * hidden : 0, hidden);
      const float s = simd_sumsq::assemble_and_sum_of_squares(x.span().subspan(r * hidden, hidden), sk, bias, dst);
      const float inv = inverse_rms(s, n, epsilon_);
      if (g.inverse) inverse[r] = inv;
      simd_normalize::normalize_and_scale(dst, y.span().subspan(r * hidden, hidden), gamma.span(), inv);
      // Advance the skip offset over the leading dims, innermost first.
      for (size_t d = lead; d-- > 0;) {
        skip_offset += strides[d];
        if (++counter[d] < in.dims[d]) break;
        counter[d] = 0;
        // Rewinds a dim that has run out, then carries to the next outer one. For skip [3, 1] and
        // input [2, 3, 4] the offsets of the six rows are 0, 1, 2, 0, 1, 2.
        skip_offset -= in.dims[d] * strides[d];
      }
    }
    TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, y_out, y.span()));
    if (g.mean) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[1], std::vector<float>(rows, 0.0f)));
    if (g.inverse) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[2], inverse));
    if (g.sum) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[3], sums.span()));
    return {};
  }
  // Reached only from the fast path, which has already written Y and any sum in place.
  if (g.mean) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[1], std::vector<float>(rows, 0.0f)));
  if (g.inverse) TARNEL_TRY(dtype::write_dense_f32_narrow(kOp, outputs[2], inverse));
  return {};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> SkipSimplifiedLayerNormFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  return std::make_unique<SkipSimplifiedLayerNormKernel>(args::float_attr(node, "epsilon").value_or(1e-5f));
}

}  // namespace tarnel_ep_cpu::kernels::skip_simplified_layernorm
