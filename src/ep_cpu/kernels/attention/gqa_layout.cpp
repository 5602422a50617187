// GroupQueryAttention inputs: Q/K/V into head-major f32, sequence lengths,
// the rotary caches and the rotation.
#include <algorithm>
#include <cstring>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/attention/gqa_internal.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::group_query_attention {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::list_text;

namespace {

std::string dims_text(const TensorView& v) { return list_text(v.dims); }

// Copies token-major [B, S, H] rows into the head-major copy of `heads`
// heads that start at head `first` of each token row.
void gather_heads(const float* src, uint64_t hidden, uint64_t first, Bhsd& dst) {
  const uint64_t D = dst.head_size, S = dst.seq;
  for (uint64_t b = 0; b < dst.batch; ++b) {
    for (uint64_t s = 0; s < S; ++s) {
      const float* token = src + (b * S + s) * hidden + first * D;
      for (uint64_t h = 0; h < dst.heads; ++h) {
        std::memcpy(dst.data.data() + ((b * dst.heads + h) * S + s) * D, token + h * D, D * sizeof(float));
      }
    }
  }
}

Bhsd shaped(uint64_t batch, uint64_t heads, uint64_t seq, uint64_t head_size) {
  Bhsd x{std::vector<float>(batch * heads * seq * head_size, 0.0f), batch, heads, seq, head_size};
  return x;
}

}  // namespace

Result<Bhsd> Bhsd::from_bsh(const TensorView& view, uint64_t heads, std::string_view name) {
  if (view.rank() != 3) {
    return fail(cat("GroupQueryAttention: unpacked ", name, " must be rank 3 [B,S,H*D], got ", dims_text(view)));
  }
  const uint64_t hidden = view.dims[2];
  if (hidden % heads != 0) {
    return fail(cat("GroupQueryAttention: ", name, " hidden size ", hidden, " is not divisible by ", heads, " heads"));
  }
  const dtype::DenseF32 dense = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, view));
  Bhsd x = shaped(view.dims[0], heads, view.dims[1], hidden / heads);
  gather_heads(dense.data(), hidden, 0, x);
  return x;
}

Result<std::array<Bhsd, 3>> Bhsd::from_packed_qkv(const TensorView& view, uint64_t num_heads, uint64_t kv_num_heads) {
  if (view.rank() != 3) {
    return fail(cat("GroupQueryAttention: packed query must be rank 3 [B,S,(N+2*Nk)*D], got ", dims_text(view)));
  }
  const uint64_t hidden = view.dims[2], all_heads = num_heads + 2 * kv_num_heads;
  if (hidden % all_heads != 0) {
    return fail(cat("GroupQueryAttention: packed QKV hidden size ", hidden,
                    " is not divisible by num_heads + 2*kv_num_heads (", all_heads, ")"));
  }
  const uint64_t D = hidden / all_heads;
  if (D == 0) return fail("GroupQueryAttention: packed QKV head size must be positive");
  const dtype::DenseF32 dense = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, view));
  const uint64_t B = view.dims[0], S = view.dims[1];
  std::array<Bhsd, 3> qkv{shaped(B, num_heads, S, D), shaped(B, kv_num_heads, S, D), shaped(B, kv_num_heads, S, D)};
  gather_heads(dense.data(), hidden, 0, qkv[0]);
  gather_heads(dense.data(), hidden, num_heads, qkv[1]);
  gather_heads(dense.data(), hidden, num_heads + kv_num_heads, qkv[2]);
  return qkv;
}

Result<std::vector<int64_t>> normalized_sequence_lengths(const TensorView& view, uint64_t batch) {
  if (view.dtype != DataType::Int32) return fail(cat("GroupQueryAttention: seqlens_k must be int32, got ", view.dtype));
  const bool vector_form = (view.rank() == 1 && view.dims[0] == batch) ||
                           (view.rank() == 2 && view.dims[0] == batch && view.dims[1] == 1);
  if (view.rank() == 0) {
    if (batch != 1) {
      return fail(cat("GroupQueryAttention: scalar seqlens_k can only be promoted to [1] when batch_size is 1, "
                      "got batch_size ",
                      batch, "; provide int32 [batch_size] values for every row"));
    }
  } else if (!vector_form) {
    return fail(cat("GroupQueryAttention: seqlens_k must be int32 [batch_size], [batch_size, 1], or a scalar for "
                    "batch_size 1; got shape ",
                    dims_text(view)));
  }
  std::vector<int64_t> lengths = TARNEL_TRY(to_dense_i64(view));
  if (std::any_of(lengths.begin(), lengths.end(), [](int64_t v) { return v < 0; })) {
    return fail("GroupQueryAttention: seqlens_k must be non-negative int32 [batch_size]");
  }
  return lengths;
}

Result<uint64_t> scalar_i64(const TensorView& view) {
  const std::vector<int64_t> v = TARNEL_TRY(to_dense_i64(view));
  if (v.size() != 1 || v[0] < 0) {
    return fail("GroupQueryAttention: total_sequence_length must be one non-negative int32 scalar");
  }
  return static_cast<uint64_t>(v[0]);
}

Result<std::vector<float>> widen_rotary_prefix(const TensorView& view, uint64_t rows, uint64_t half) {
  TARNEL_TRY(view.validate());
  const uint64_t count = rows * half;
  if (view.is_contiguous() && count <= view.numel()) {
    std::vector<float> out(count);
    switch (view.dtype) {
      case DataType::Float32:
        std::memcpy(out.data(), view.typed<float>(), count * sizeof(float));
        return out;
      case DataType::Float16:
        dtype::widen_f16_slice_into(std::span<const tarnel_ir::f16>(view.typed<tarnel_ir::f16>(), count), out);
        return out;
      case DataType::BFloat16:
        if (supports(kAvx2)) {
          dtype::bf16x::widen_quieting(view.typed<tarnel_ir::bf16>(), count, out.data());
        } else {
          for (uint64_t i = 0; i < count; ++i) out[i] = view.typed<tarnel_ir::bf16>()[i].to_f32();
        }
        return out;
      default:
        break;
    }
  }
  const dtype::DenseF32 dense = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, view));
  const size_t keep = std::min<uint64_t>(dense.size(), count);
  return std::vector<float>(dense.begin(), dense.begin() + keep);
}

Result<void> rotate(Bhsd& x, std::span<const float> cos, std::span<const float> sin, uint64_t rows,
                    uint64_t rotary_dim, std::span<const uint64_t> positions, bool interleaved) {
  const uint64_t D = x.head_size, R = rotary_dim;
  if (R == 0 || R % 2 != 0 || R > D) {
    return fail(cat("GroupQueryAttention: rotary dimension ", R, " must be positive, even, and no larger than head_size ",
                    D));
  }
  const uint64_t half = R / 2;
  if (cos.size() != rows * half || sin.size() != rows * half) {
    return fail(cat("GroupQueryAttention: cos_cache/sin_cache must have shape [max_sequence_length,", half, "]"));
  }
  for (uint64_t b = 0; b < x.batch; ++b) {
    for (uint64_t q = 0; q < x.seq; ++q) {
      const uint64_t p = positions[b * x.seq + q];
      if (p >= rows) return fail(cat("GroupQueryAttention: rotary position ", p, " exceeds cache rows ", rows));
      const float* c = cos.data() + p * half;
      const float* s = sin.data() + p * half;
      for (uint64_t h = 0; h < x.heads; ++h) {
        float* row = x.data.data() + ((b * x.heads + h) * x.seq + q) * D;
        for (uint64_t k = 0; k < half; ++k) {
          float& x1 = interleaved ? row[2 * k] : row[k];
          float& x2 = interleaved ? row[2 * k + 1] : row[k + half];
          const float a = x1, bv = x2;
          x1 = a * c[k] - bv * s[k];
          x2 = a * s[k] + bv * c[k];
        }
      }
    }
  }
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::group_query_attention
