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

// A head-major copy's item: up to this many values of one (batch, head)
// block, whole rows.
constexpr uint64_t kItemValues = 4096;
// Values one task of the copy takes at the least.
constexpr uint64_t kCopyTaskValues = 16384;

std::string dims_text(const TensorView& v) { return list_text(v.dims); }

// Half-width floats that lie contiguous are left where they are when AVX2 is present, and copy_row
// widens them row by row later, so the tensor's memory must outlive the layout. Everything else is
// converted whole to dense f32 here.
Result<QkvLayout::Source> source_of(const TensorView& v) {
  QkvLayout::Source s;
  static const bool avx2 = has_isa(IsaTier::Avx2);
  if (avx2 && (v.dtype == DataType::Float16 || v.dtype == DataType::BFloat16) && v.is_contiguous()) {
    // The in-place path reads raw bytes later with no further checks, so the view has to be
    // validated before its pointer is kept.
    TARNEL_TRY(v.validate());
    s.in_place = v.bytes();
    s.type = v.dtype;
    return s;
  }
  s.dense = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, v));
  return s;
}

// n values from element `at` of src, as f32.
void copy_row(const void* src, DataType type, uint64_t at, uint64_t n, float* dst) {
  // The offset counts elements, not bytes, so each case casts to its element type before adding
  // it.
  switch (type) {
    case DataType::Float16:
      dtype::widen_f16_slice_into(std::span<const tarnel_ir::f16>(static_cast<const tarnel_ir::f16*>(src) + at, n),
                                  std::span<float>(dst, n));
      return;
    case DataType::BFloat16:
      // No scalar fallback is needed here, because source_of keeps BFloat16 in place only when
      // AVX2 was found.
      dtype::bf16x::widen_quieting(static_cast<const tarnel_ir::bf16*>(src) + at, n, dst);
      return;
    // Any other type is read as f32, which holds because source_of has already made such sources
    // dense f32.
    default:
      std::memcpy(dst, static_cast<const float*>(src) + at, n * sizeof(float));
      return;
  }
}

// Only the shape is set. Storage is taken later by gather, and just for the tensors it writes to
// the layout's own buffers.
Bhsd shaped(uint64_t batch, uint64_t heads, uint64_t seq, uint64_t head_size) {
  return Bhsd{{}, batch, heads, seq, head_size};
}

uint64_t values_of(const Bhsd& x) { return x.batch * x.heads * x.seq * x.head_size; }

// Rotates one row in place. The caches may start at a row other than 0, so the position is taken
// relative to rot.first, and each cache row holds rotary_dim / 2 values: with first 100 and
// rotary_dim 64, position 103 reads from element 3 * 32 = 96. There is no bounds check, as
// rotation_of has already checked the positions.
void rotate_row(const Rotation& rot, uint64_t position, uint64_t head_size, float* row) {
  static const bool simd = has_isa(IsaTier::Avx2);
  const uint64_t at = (position - rot.first) * (rot.rotary_dim / 2);
  rotary_embedding::rotate_head(row, row, rot.cos.data() + at, rot.sin.data() + at, rot.rotary_dim, head_size,
                                rot.interleaved, simd);
}

}  // namespace

namespace {

// The hidden width of a [B, S, heads * D] input.
Result<uint64_t> bsh_hidden(const TensorView& view, uint64_t heads, std::string_view name) {
  if (view.rank() != 3) {
    return fail(cat("GroupQueryAttention: unpacked ", name, " must be rank 3 [B,S,H*D], got ", dims_text(view)));
  }
  const uint64_t hidden = view.dims[2];
  // A hidden size of 0 passes this test and gives a head size of 0, which gather has to cope with.
  // The head count must be nonzero.
  if (hidden % heads != 0) {
    return fail(cat("GroupQueryAttention: ", name, " hidden size ", hidden, " is not divisible by ", heads, " heads"));
  }
  return hidden;
}

}  // namespace

Result<QkvLayout> QkvLayout::from_bsh(const TensorView& query, const TensorView& key, const TensorView& value,
                                      uint64_t num_heads, uint64_t kv_num_heads) {
  // All three shapes are checked before any source is built, so a bad key or value shape fails
  // before a query is widened.
  const uint64_t hq = TARNEL_TRY(bsh_hidden(query, num_heads, "query"));
  const uint64_t hk = TARNEL_TRY(bsh_hidden(key, kv_num_heads, "key"));
  const uint64_t hv = TARNEL_TRY(bsh_hidden(value, kv_num_heads, "value"));
  QkvLayout l;
  l.sources.push_back(TARNEL_TRY(source_of(query)));
  l.sources.push_back(TARNEL_TRY(source_of(key)));
  l.sources.push_back(TARNEL_TRY(source_of(value)));
  l.qkv = {shaped(query.dims[0], num_heads, query.dims[1], hq / num_heads),
           shaped(key.dims[0], kv_num_heads, key.dims[1], hk / kv_num_heads),
           shaped(value.dims[0], kv_num_heads, value.dims[1], hv / kv_num_heads)};
  // Each tensor has a source of its own, so its row stride is its own hidden size and its heads
  // start at column 0.
  l.source = {0, 1, 2};
  l.hidden = {hq, hk, hv};
  l.first_head = {0, 0, 0};
  return l;
}

Result<QkvLayout> QkvLayout::from_packed(const TensorView& view, uint64_t num_heads, uint64_t kv_num_heads) {
  if (view.rank() != 3) {
    return fail(cat("GroupQueryAttention: packed query must be rank 3 [B,S,(N+2*Nk)*D], got ", dims_text(view)));
  }
  const uint64_t hidden = view.dims[2], all_heads = num_heads + 2 * kv_num_heads;
  if (hidden % all_heads != 0) {
    return fail(cat("GroupQueryAttention: packed QKV hidden size ", hidden,
                    " is not divisible by num_heads + 2*kv_num_heads (", all_heads, ")"));
  }
  // With 8 query heads, 2 KV heads and a hidden size of 768, there are 12 heads of 64 values in
  // each row.
  const uint64_t D = hidden / all_heads;
  // A hidden size of 0 gets past the remainder test, so it is caught here.
  if (D == 0) return fail("GroupQueryAttention: packed QKV head size must be positive");
  QkvLayout l;
  l.sources.push_back(TARNEL_TRY(source_of(view)));
  const uint64_t B = view.dims[0], S = view.dims[1];
  l.qkv = {shaped(B, num_heads, S, D), shaped(B, kv_num_heads, S, D), shaped(B, kv_num_heads, S, D)};
  // All three tensors read the same source, so the packed input is converted at most once. They
  // differ only in the first head: with 8 and 2 heads, queries start at head 0, keys at 8 and
  // values at 10.
  l.source = {0, 0, 0};
  l.hidden = {hidden, hidden, hidden};
  l.first_head = {0, num_heads, num_heads + kv_num_heads};
  return l;
}

// The copies' rows as one loop of items of whole rows of one (batch, head)
// block, each row rotated, when its tensor is, as soon as it is written.
// Copied a block at a time, then rotated in a loop of its own, a 1024-wide
// decoder layer's prefill gave three tasks to the copy and two to the
// rotation, each task reading what another core had written (at eight
// threads 94 us of the node's 231, longer than on one thread).
void QkvLayout::gather(const Rotation* query_rotation, const Rotation* key_rotation, bool with_query,
                       const FreshTarget* kv_target) {
  // Indexed like qkv: query, key, value. Values are never rotated.
  const Rotation* rotations[3] = {query_rotation, key_rotation, nullptr};
  std::array<uint64_t, 3> rows_per{}, chunks{}, items{};
  uint64_t all_items = 0, values = 0;
  // Without the query, its item count stays 0 and the loop below steps over it. Its rows can then
  // be had one at a time from query_row.
  for (size_t c = with_query ? 0 : 1; c < 3; ++c) {
    Bhsd& d = qkv[c];
    // Contents unspecified (a buffer the thread kept from an earlier call):
    // the loop writes every element.
    if (c == 0 || kv_target == nullptr) d.data = attention_operands::take_floats(values_of(d));
    // A head size of 64 gives 64 rows to an item, and one above 4096 still gives 1. The inner
    // maximum avoids dividing by a zero head size.
    rows_per[c] = std::max<uint64_t>(1, kItemValues / std::max<uint64_t>(d.head_size, 1));
    // Rounded up: 100 rows at 64 to an item make two chunks, the second of 36 rows. An empty
    // sequence makes none, so the loop never divides by its zero chunk count.
    chunks[c] = (d.seq + rows_per[c] - 1) / rows_per[c];
    items[c] = d.batch * d.heads * chunks[c];
    all_items += items[c];
    values += values_of(d);
  }
  // Besides saving the loop, this keeps the average below from dividing by zero.
  if (all_items == 0) return;
  // Turns the least values per task into items by the average item size. At 3200 values an item, a
  // task takes at least 16384 / 3200 = 5 items.
  const uint64_t min_items = std::max<uint64_t>(1, kCopyTaskValues / std::max<uint64_t>(values / all_items, 1));
  task_runtime::for_each_range(all_items, min_items, [&](size_t begin, size_t end) {
    // A range can begin inside any tensor and run into the next, so c is found by skipping whole
    // tensors, and base counts the items before it.
    size_t c = 0, base = 0;
    for (size_t item = begin; item < end; ++item) {
      while (item - base >= items[c]) base += items[c++];
      Bhsd& dst = qkv[c];
      const uint64_t D = dst.head_size, S = dst.seq, local = item - base;
      const uint64_t blk = local / chunks[c], chunk = local % chunks[c];
      const uint64_t b = blk / dst.heads, h = blk % dst.heads;
      const uint64_t s0 = chunk * rows_per[c], s1 = std::min(S, s0 + rows_per[c]);
      const Source& src = sources[source[c]];
      // Element where this head's row 0 starts in the source. Heads lie side by side within a
      // source row, so the head's next row is hidden[c] further on, while in the destination it is
      // only D further.
      const uint64_t head = b * S * hidden[c] + (first_head[c] + h) * D;
      const Rotation* rot = rotations[c];
      float* rows = dst.data.data() + blk * S * D;
      if (c > 0 && kv_target != nullptr) {
        // New keys and values go straight behind the batch's past rows in blocks of
        // kv_target->length rows. With length 128 and past 5, block 3 starts at row 3 * 128 + 5 =
        // 389.
        rows = (c == 1 ? kv_target->keys : kv_target->values) + (blk * kv_target->length + (*kv_target->past)[b]) * D;
      }
      for (uint64_t s = s0; s < s1; ++s) {
        float* row = rows + s * D;
        copy_row(src.data(), src.type, head + s * hidden[c], D, row);
        if (rot != nullptr) rotate_row(*rot, rot->positions[b * S + s], D, row);
      }
    }
  });
}

// Makes a single query row by the same copy and rotation as gather, without needing gather to have
// written the query. It changes nothing in the layout, so per_row's units call it from several
// threads, each with its own dst of D floats.
void QkvLayout::query_row(uint64_t b, uint64_t h, uint64_t s, const Rotation* rotation, float* dst) const {
  const Bhsd& q = qkv[0];
  const uint64_t D = q.head_size;
  const Source& src = sources[source[0]];
  copy_row(src.data(), src.type, (b * q.seq + s) * hidden[0] + (first_head[0] + h) * D, D, dst);
  if (rotation != nullptr) rotate_row(*rotation, rotation->positions[b * q.seq + s], D, dst);
}

Result<std::vector<int64_t>> normalized_sequence_lengths(const TensorView& view, uint64_t batch) {
  if (view.dtype != DataType::Int32) return fail(cat("GroupQueryAttention: seqlens_k must be int32, got ", view.dtype));
  // For a batch of 3, shapes [3] and [3, 1] are accepted and [1, 3] is not.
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
  // Checked after widening to signed 64 bits, so negative lengths are still recognisable.
  if (std::any_of(lengths.begin(), lengths.end(), [](int64_t v) { return v < 0; })) {
    return fail("GroupQueryAttention: seqlens_k must be non-negative int32 [batch_size]");
  }
  return lengths;
}

Result<uint64_t> scalar_i64(const TensorView& view) {
  const std::vector<int64_t> v = TARNEL_TRY(to_dense_i64(view));
  // Counts elements rather than rank, so a scalar, [1] and [1, 1] all pass.
  if (v.size() != 1 || v[0] < 0) {
    return fail("GroupQueryAttention: total_sequence_length must be one non-negative int32 scalar");
  }
  return static_cast<uint64_t>(v[0]);
}

// Gives cache rows [first, first + count) of half values each. Contiguous Float32 is borrowed from
// the view, which must then outlive the result; other cases own a widened copy, limited to the
// wanted rows where the type allows.
Result<RotaryRows> rotary_rows(const TensorView& view, uint64_t first, uint64_t count, uint64_t half) {
  TARNEL_TRY(view.validate());
  const uint64_t at = first * half, n = count * half;
  RotaryRows r;
  // A range past the end of the cache must not take the raw pointer paths. It falls through to the
  // clipped copy at the bottom.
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
  // Clipping can return fewer values than asked for, and rotation_of then rejects the size. With
  // half 32, first 100 and count 8, a cache of 104 rows yields elements 3200 to 3328, 128 values
  // instead of 256.
  const size_t begin = std::min<uint64_t>(dense.size(), at), end = std::min<uint64_t>(dense.size(), at + n);
  r.owned.assign(dense.begin() + static_cast<ptrdiff_t>(begin), dense.begin() + static_cast<ptrdiff_t>(end));
  return r;
}

Result<Rotation> rotation_of(std::span<const float> cos, std::span<const float> sin, uint64_t first, uint64_t rows,
                             uint64_t rotary_dim, uint64_t head_size, std::span<const uint64_t> positions,
                             bool interleaved) {
  const uint64_t D = head_size, R = rotary_dim;
  // Values rotate in pairs, so the dimension must be even. It may be smaller than the head size.
  if (R == 0 || R % 2 != 0 || R > D) {
    return fail(cat("GroupQueryAttention: rotary dimension ", R, " must be positive, even, and no larger than head_size ",
                    D));
  }
  const uint64_t half = R / 2;
  if (cos.size() != rows * half || sin.size() != rows * half) {
    return fail(cat("GroupQueryAttention: cos_cache/sin_cache must have shape [max_sequence_length,", half, "]"));
  }
  for (const uint64_t p : positions) {
    // Testing p < first before subtracting keeps the unsigned difference from wrapping. With first
    // 100 and 8 rows, positions 100 to 107 pass.
    if (p < first || p - first >= rows) {
      return fail(cat("GroupQueryAttention: rotary position ", p, " exceeds cache rows ", first + rows));
    }
  }
  // The result refers to the caller's cos, sin and positions instead of copying them, so all three
  // must live as long as it is used.
  return Rotation{cos, sin, first, rows, R, positions, interleaved};
}

}  // namespace tarnel_ep_cpu::kernels::group_query_attention
