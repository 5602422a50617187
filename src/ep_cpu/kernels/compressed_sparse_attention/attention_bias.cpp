/*
 * Checks an additive bias tensor once, reads its values into a float vector, and then answers
 * lookups that repeat each axis of extent 1. create must run first: it right-aligns the dims into
 * padded_, from which at derives a row-major offset. shape_ and target_ serve the error text of
 * at.
 */
#include "ep_cpu/kernels/compressed_sparse_attention/attention_bias.h"

#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;

Result<AttentionBias> AttentionBias::create(const tarnel_ep_api::TensorView& view, std::array<uint64_t, 4> target) {
  if (view.dtype == DataType::Bool) {
    return std::unexpected(unsupported("boolean attention_bias semantics are deferred; use additive f32 bias"));
  }
  TARNEL_TRY(require_dtype("attention_bias", view.dtype, DataType::Float32));
  if (view.rank() > 4) return fail(cat("attention_bias rank must be <= 4, got ", dims_text(view.dims)));
  TARNEL_TRY(sparse_kv_gather::checked_layout(view.dims, 4, "attention_bias"));
  AttentionBias bias;
  bias.shape_.assign(view.dims.begin(), view.dims.end());
  bias.target_ = target;
  bias.padded_ = {1, 1, 1, 1};
  // Dims [5, 7] become {1, 1, 5, 7}; a rank 0 view keeps four ones, so its single value answers
  // every lookup.
  for (size_t i = 0; i < view.rank(); ++i) bias.padded_[4 - view.rank() + i] = view.dims[i];
  for (size_t a = 0; a < 4; ++a) {
    if (bias.padded_[a] != 1 && bias.padded_[a] != target[a]) {
      return fail(cat("attention_bias shape ", dims_text(view.dims), " is not broadcastable to ",
                      dims_text(target)));
    }
  }
  bias.values_ = TARNEL_TRY(sparse_kv_gather::read_dense_f32(view, "attention_bias"));
  return bias;
}

Result<float> AttentionBias::at(uint64_t b, uint64_t h, uint64_t q, uint64_t n) const {
  const uint64_t coords[4] = {b, h, q, n};
  uint64_t offset = 0;
  for (size_t a = 0; a < 4; ++a) {
    // An axis of extent 1 contributes coordinate 0 whatever is asked. With padded_ {1, 1, 5, 7},
    // the lookup (2, 3, 4, 6) gives 4 * 7 + 6 = 34, the last of 35 values.
    const uint64_t c = padded_[a] == 1 ? 0 : coords[a];
    if ((a > 0 && __builtin_mul_overflow(offset, padded_[a], &offset)) || __builtin_add_overflow(offset, c, &offset)) {
      return fail("attention_bias offset overflow");
    }
  }
  if (offset >= values_.size()) {
    return fail(cat("attention_bias offset ", offset, " exceeds shape ", dims_text(shape_), " for target ",
                    dims_text(target_)));
  }
  return values_[offset];
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
