// FusedAttention: two dense products around the scaled, masked row softmax.
#include "ep_cpu/kernels/attention/fused_attention.h"

#include <utility>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/matmul/dense_drivers.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ep_cpu/kernels/softmax/softmax_rows.h"
#include "ir/layout.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::fused_attention {

using tarnel_ep_api::fail;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;

namespace {

constexpr std::string_view kOp = "FusedAttention";

}  // namespace

// Leading extents broadcast and the last two follow the matrix product: [8, 1, 5, 64] by [1, 4,
// 64, 7] gives [8, 4, 5, 7]. `product` serves only to name the operands in messages.
Result<std::vector<uint64_t>> matmul_result_shape(std::span<const uint64_t> left, std::span<const uint64_t> right,
                                                  std::string_view product) {
  // Must come first: the extents are unsigned, so size() - 2 would wrap around for a lower rank.
  if (left.size() < 2 || right.size() < 2) {
    return fail(cat("FusedAttention: ", product, " operands must be rank \u2265 2 (got ", dims_text(left), ", ",
                    dims_text(right), ")"));
  }
  const uint64_t k_left = left[left.size() - 1], k_right = right[right.size() - 2];
  if (k_left != k_right) {
    return fail(cat("FusedAttention: ", product, " contraction mismatch (", k_left, " vs ", k_right, ")"));
  }
  std::vector<uint64_t> out =
      TARNEL_TRY(tarnel_ir::broadcast_shapes(left.first(left.size() - 2), right.first(right.size() - 2)));
  out.push_back(left[left.size() - 2]);
  out.push_back(right[right.size() - 1]);
  return out;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> FusedAttentionFactory::create(const tarnel_ir::Node& node,
                                                                             std::span<const std::vector<int64_t>>) const {
  const tarnel_ir::Attribute* s = node.attr("scale");
  // The scale is mandatory and must be a float, whereas a missing or non-integer k_transposed
  // leaves the default of false.
  if (s == nullptr || s->as_float() == nullptr) return fail("FusedAttention: missing f32 `scale` attribute");
  auto k = std::make_unique<FusedAttentionKernel>();
  k->scale = *s->as_float();
  if (const tarnel_ir::Attribute* t = node.attr("k_transposed"); t && t->as_int()) k->k_transposed = *t->as_int() != 0;
  return k;
}

// Computes the scores from Q and K, turns them into probabilities in the same buffer, and
// multiplies that buffer, seen as a tensor, by V.
Result<void> FusedAttentionKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (inputs.size() < 3 || inputs.size() > 4) {
    return fail(cat(kOp, ": expected ", 3, "..=", 4, " inputs, got ", inputs.size()));
  }
  if (outputs.empty()) return fail(cat(kOp, ": expected at least ", 1, " output(s), got ", 0));
  const TensorView &q = inputs[0], &k = inputs[1], &v = inputs[2];
  if (q.rank() < 2 || k.rank() < 2 || v.rank() < 2) return fail("FusedAttention: Q, K, V must each be rank \u2265 2");

  std::vector<float> scores;
  std::vector<uint64_t> score_dims;
  if (k_transposed) {
    scores = TARNEL_TRY(matmul::matmul_dense(q, k));
    score_dims = TARNEL_TRY(matmul_result_shape(q.dims, k.dims, "Q\u00b7K"));
  } else {
    // Kᵀ as a view: the last two extents and their strides swapped.
    std::vector<uint64_t> dims(k.dims.begin(), k.dims.end()), strides(k.strides.begin(), k.strides.end());
    // No data moves: the swap is made on copies of the extents and strides, so the caller's K
    // keeps its own. Extents [2, 7, 64] with strides [448, 64, 1] become [2, 64, 7] with [448, 1,
    // 64].
    const size_t r = dims.size();
    std::swap(dims[r - 1], dims[r - 2]);
    std::swap(strides[r - 1], strides[r - 2]);
    TensorView kt = k;
    kt.dims = dims;
    kt.strides = strides;
    scores = TARNEL_TRY(matmul::matmul_dense(q, kt));
    score_dims = TARNEL_TRY(matmul_result_shape(q.dims, dims, "Q\u00b7K\u1d40"));
  }
  const uint64_t cols = score_dims.back();
  uint64_t total = 1;
  for (uint64_t d : score_dims) total *= d;
  // All leading extents are flattened into rows: [8, 4, 5, 7] holds 1120 scores, hence 160 rows of
  // 7. Zero columns give zero rows instead of a division by zero.
  const uint64_t rows = cols == 0 ? 0 : total / cols;

  softmax::SoftmaxMask mask;
  std::vector<float> mask_values;
  std::vector<int64_t> mask_strides;
  // A fourth input without data means no mask, and `mask` then keeps its default state.
  if (inputs.size() == 4 && inputs[3].data != nullptr) {
    const TensorView& m = inputs[3];
    mask_values = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, m)).into_vec();
    // The strides come from the mask's extents, not its own strides, because mask_values is
    // already dense.
    const std::vector<uint64_t> s = TARNEL_TRY(add::broadcast_effective_strides(m.dims, score_dims));
    mask_strides.assign(s.begin(), s.end());
    // Only a view, so mask_values has to outlive the softmax call; that is why it is declared
    // outside this branch.
    mask.values = std::span<const float>(mask_values);
    mask.strides = mask_strides;
    mask.dims = score_dims;
  }
  // Overwrites the scores, so from here on the buffer holds probabilities.
  softmax::scale_mask_softmax_rows(scores, rows, cols, mask, scale);

  // The scores are dense in row-major order, so [8, 4, 5, 7] gets strides [140, 35, 7, 1].
  const std::vector<uint64_t> prob_strides = tarnel_ir::compute_contiguous_strides(score_dims);
  TensorView probs;
  probs.dims = score_dims;
  probs.strides = prob_strides;
  // An empty view still needs a pointer.
  static const float kNoScores = 0.0f;
  probs.data = scores.empty() ? &kNoScores : scores.data();
  probs.dtype = tarnel_ir::DataType::Float32;
  const std::vector<float> out = TARNEL_TRY(matmul::matmul_dense(probs, v));
  return dtype::write_dense_f32_narrow(kOp, outputs[0], out);
}

}  // namespace tarnel_ep_cpu::kernels::fused_attention
