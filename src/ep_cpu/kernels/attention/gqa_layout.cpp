// GroupQueryAttention inputs: Q/K/V into head-major f32, sequence lengths,
// the rotary caches and the rotation.
#include <algorithm>
#include <cstring>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/attention/gqa_internal.h"
#include "ep_cpu/kernels/attention/head_major.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/rotary/rotary_embedding.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::group_query_attention {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::list_text;

namespace {

// Values one task of the rotation or of a head-major copy takes at the least.
constexpr uint64_t kRotaryTaskValues = 65536;

std::string dims_text(const TensorView& v) { return list_text(v.dims); }

// A [B, S, hidden] input as the head-major copy reads it: a contiguous
// Float16 or BFloat16 view where it lies, widened head row by head row in
// the copy (a whole widened prefill query was megabytes of fresh memory
// every call), else its dense f32 values.
struct Source {
  dtype::DenseF32 dense;
  const void* in_place = nullptr;
  DataType type = DataType::Float32;
  const void* data() const { return in_place != nullptr ? in_place : dense.data(); }
};

Result<Source> source_of(const TensorView& v) {
  Source s;
  static const bool avx2 = has_isa(IsaTier::Avx2);
  if (avx2 && (v.dtype == DataType::Float16 || v.dtype == DataType::BFloat16) && v.is_contiguous()) {
    TARNEL_TRY(v.validate());
    s.in_place = v.bytes();
    s.type = v.dtype;
    return s;
  }
  s.dense = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, v));
  return s;
}

// One head-major copy: token-major [B, S, hidden] rows at src (of `type`),
// the `heads` heads of dst starting at head `first` of each token row.
struct HeadCopy {
  const void* src;
  DataType type;
  uint64_t hidden, first;
  Bhsd* dst;
};

// n values from element `at` of src, as f32.
void copy_row(const void* src, DataType type, uint64_t at, uint64_t n, float* dst) {
  switch (type) {
    case DataType::Float16:
      dtype::widen_f16_slice_into(std::span<const tarnel_ir::f16>(static_cast<const tarnel_ir::f16*>(src) + at, n),
                                  std::span<float>(dst, n));
      return;
    case DataType::BFloat16:
      dtype::bf16x::widen_quieting(static_cast<const tarnel_ir::bf16*>(src) + at, n, dst);
      return;
    default:
      std::memcpy(dst, static_cast<const float*>(src) + at, n * sizeof(float));
      return;
  }
}

// The copies' (batch, head) blocks as one loop. A prefill's query is
// megabytes, and on one thread its copy held the other threads idle before
// the attention; the blocks go to tasks of at least kRotaryTaskValues values
// each. Query, key and value share the loop: copied one after another, the
// key and value of a 1024-wide decoder's prefill (four blocks each) fell
// below that bar and were copied on the calling thread after the query.
void gather_heads(std::span<const HeadCopy> copies) {
  uint64_t blocks = 0, widest = 1;
  for (const HeadCopy& c : copies) {
    blocks += c.dst->batch * c.dst->heads;
    widest = std::max(widest, c.dst->seq * c.dst->head_size);
  }
  const uint64_t min_blocks = std::max<uint64_t>(1, kRotaryTaskValues / widest);
  task_runtime::for_each_range(blocks, min_blocks, [&](size_t begin, size_t end) {
    const auto count = [&](size_t j) { return copies[j].dst->batch * copies[j].dst->heads; };
    size_t i = 0, base = 0;
    for (size_t blk = begin; blk < end; ++blk) {
      while (blk - base >= count(i)) base += count(i++);
      const HeadCopy& c = copies[i];
      Bhsd& dst = *c.dst;
      const uint64_t D = dst.head_size, S = dst.seq, local = blk - base;
      const uint64_t b = local / dst.heads, h = local % dst.heads;
      const uint64_t head = b * S * c.hidden + (c.first + h) * D;
      float* rows = dst.data.data() + local * S * D;
      for (uint64_t s = 0; s < S; ++s) copy_row(c.src, c.type, head + s * c.hidden, D, rows + s * D);
    }
  });
}

// Contents unspecified (a buffer the thread kept from an earlier call):
// gather_heads writes every element.
Bhsd shaped(uint64_t batch, uint64_t heads, uint64_t seq, uint64_t head_size) {
  Bhsd x{attention_operands::take_floats(batch * heads * seq * head_size), batch, heads, seq, head_size};
  return x;
}

}  // namespace

namespace {

// The hidden width of a [B, S, heads * D] input.
Result<uint64_t> bsh_hidden(const TensorView& view, uint64_t heads, std::string_view name) {
  if (view.rank() != 3) {
    return fail(cat("GroupQueryAttention: unpacked ", name, " must be rank 3 [B,S,H*D], got ", dims_text(view)));
  }
  const uint64_t hidden = view.dims[2];
  if (hidden % heads != 0) {
    return fail(cat("GroupQueryAttention: ", name, " hidden size ", hidden, " is not divisible by ", heads, " heads"));
  }
  return hidden;
}

}  // namespace

Result<std::array<Bhsd, 3>> Bhsd::from_bsh_qkv(const TensorView& query, const TensorView& key, const TensorView& value,
                                               uint64_t num_heads, uint64_t kv_num_heads) {
  const uint64_t hq = TARNEL_TRY(bsh_hidden(query, num_heads, "query"));
  const uint64_t hk = TARNEL_TRY(bsh_hidden(key, kv_num_heads, "key"));
  const uint64_t hv = TARNEL_TRY(bsh_hidden(value, kv_num_heads, "value"));
  const Source q = TARNEL_TRY(source_of(query));
  const Source k = TARNEL_TRY(source_of(key));
  const Source v = TARNEL_TRY(source_of(value));
  std::array<Bhsd, 3> qkv{shaped(query.dims[0], num_heads, query.dims[1], hq / num_heads),
                          shaped(key.dims[0], kv_num_heads, key.dims[1], hk / kv_num_heads),
                          shaped(value.dims[0], kv_num_heads, value.dims[1], hv / kv_num_heads)};
  const HeadCopy copies[] = {{q.data(), q.type, hq, 0, &qkv[0]},
                             {k.data(), k.type, hk, 0, &qkv[1]},
                             {v.data(), v.type, hv, 0, &qkv[2]}};
  gather_heads(copies);
  return qkv;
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
  const Source packed = TARNEL_TRY(source_of(view));
  const uint64_t B = view.dims[0], S = view.dims[1];
  std::array<Bhsd, 3> qkv{shaped(B, num_heads, S, D), shaped(B, kv_num_heads, S, D), shaped(B, kv_num_heads, S, D)};
  const HeadCopy copies[] = {{packed.data(), packed.type, hidden, 0, &qkv[0]},
                             {packed.data(), packed.type, hidden, num_heads, &qkv[1]},
                             {packed.data(), packed.type, hidden, num_heads + kv_num_heads, &qkv[2]}};
  gather_heads(copies);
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

Result<RotaryRows> rotary_rows(const TensorView& view, uint64_t first, uint64_t count, uint64_t half) {
  TARNEL_TRY(view.validate());
  const uint64_t at = first * half, n = count * half;
  RotaryRows r;
  if (view.is_contiguous() && at + n <= view.numel()) {
    switch (view.dtype) {
      case DataType::Float32:
        r.in_place = std::span<const float>(view.typed<float>() + at, n);
        return r;
      case DataType::Float16:
        r.owned.resize(n);
        dtype::widen_f16_slice_into(std::span<const tarnel_ir::f16>(view.typed<tarnel_ir::f16>() + at, n), r.owned);
        return r;
      case DataType::BFloat16:
        r.owned.resize(n);
        if (static const bool avx2 = has_isa(IsaTier::Avx2); avx2) {
          dtype::bf16x::widen_quieting(view.typed<tarnel_ir::bf16>() + at, n, r.owned.data());
        } else {
          for (uint64_t i = 0; i < n; ++i) r.owned[i] = view.typed<tarnel_ir::bf16>()[at + i].to_f32();
        }
        return r;
      default:
        break;
    }
  }
  const dtype::DenseF32 dense = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, view));
  const size_t begin = std::min<uint64_t>(dense.size(), at), end = std::min<uint64_t>(dense.size(), at + n);
  r.owned.assign(dense.begin() + static_cast<ptrdiff_t>(begin), dense.begin() + static_cast<ptrdiff_t>(end));
  return r;
}

Result<void> rotate(Bhsd& x, std::span<const float> cos, std::span<const float> sin, uint64_t first, uint64_t rows,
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
  for (const uint64_t p : positions) {
    if (p < first || p - first >= rows) {
      return fail(cat("GroupQueryAttention: rotary position ", p, " exceeds cache rows ", first + rows));
    }
  }
  // Blocks of one (batch, head) over its positions; a long prefill's rows
  // are rotated in parallel.
  const uint64_t blocks = x.batch * x.heads, S = x.seq;
  static const bool simd = has_isa(IsaTier::Avx2);
  const uint64_t min_blocks = std::max<uint64_t>(1, kRotaryTaskValues / std::max<uint64_t>(S * D, 1));
  task_runtime::for_each_range(blocks, min_blocks, [&](size_t begin, size_t end) {
    for (size_t blk = begin; blk < end; ++blk) {
      const uint64_t b = blk / x.heads;
      float* rows_of = x.data.data() + blk * S * D;
      for (uint64_t q = 0; q < S; ++q) {
        const uint64_t at = (positions[b * S + q] - first) * half;
        float* row = rows_of + q * D;
        rotary_embedding::rotate_head(row, row, cos.data() + at, sin.data() + at, R, D, interleaved, simd);
      }
    }
  });
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::group_query_attention
