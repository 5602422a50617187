// Output shapes of the attention operators: the attention output and, where
// the node asks for them, the present key/value state outputs.
#include <algorithm>
#include <optional>

#include "ep_plugin/output_shape_eval.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_plugin::eval {

using tarnel_ir::cat;
using tarnel_ir::DataType;

// Checks types, ranks and shared extents before forming [batch, 1, query length, top_k]. Query
// [2,5,8,64], key [2,9,64], weights [2,5,8] and bias [2,1,5,9] with top_k 4 give [2,1,5,4].
ShapeResult<Shapes> dsa_index_select(const SI::DsaIndexSelect& s, Views v) {
  if (v.size() != 4) return fail(cat("DsaIndexSelect: expected 4 inputs, got ", v.size()));
  // The first three inputs may be any of the three float types, provided they agree; the bias is
  // tested apart because it must be Float32 even when the others are half precision.
  for (size_t i = 0; i < 3; ++i) {
    const DataType dt = v[i].dtype;
    if (dt != DataType::Float32 && dt != DataType::Float16 && dt != DataType::BFloat16) {
      return fail(cat("DsaIndexSelect: input ", i, " must be Float32, Float16, or BFloat16"));
    }
  }
  if (v[0].dtype != v[1].dtype || v[0].dtype != v[2].dtype) {
    return fail("DsaIndexSelect: query, key, and weights dtypes must match");
  }
  if (v[3].dtype != DataType::Float32) return fail("DsaIndexSelect: attention_bias must be Float32");
  // The ranks must be settled before the extents are compared, since that comparison indexes up to
  // q[3] and b[3].
  if (rank(v, 0) != 4 || rank(v, 1) != 3 || rank(v, 2) != 3 || rank(v, 3) != 4) {
    return fail("DsaIndexSelect: input ranks must be query=4, key=3, weights=3, bias=4");
  }
  const auto q = dims(v, 0), k = dims(v, 1), w = dims(v, 2), b = dims(v, 3);
  const bool consistent = q[0] == k[0] && q[0] == w[0] && q[0] == b[0] && q[1] == w[1] && q[1] == b[2] &&
                          q[2] == w[2] && q[3] == k[2] && k[1] == b[3];
  if (!consistent) return fail("DsaIndexSelect: input dimensions are inconsistent");
  if (b[1] != 1) return fail("DsaIndexSelect: attention_bias head-broadcast dimension must be 1");
  return one(DimVec{q[0], 1, q[1], s.top_k});
}

// Takes one of two paths. With separate key and value, query [2,5,64], key [2,7,64], value
// [2,7,128], 8 heads and a past of 3 rows give output [2,5,128], present key [2,8,10,8], present
// value [2,8,10,16] and a fourth output [2,8,5,10]. Otherwise the query alone supplies the
// extents.
ShapeResult<Shapes> multi_head_attention(const SI::MultiHeadAttention& s, Views v) {
  if (v.empty()) return fail("MultiHeadAttention: no inputs");
  const auto q = dims(v, 0);
  if (q.size() < 2) return fail("MultiHeadAttention: query rank must be ≥2");
  const uint64_t heads = static_cast<uint64_t>(std::max<int64_t>(s.num_heads, 0));
  // Separate key and value give the value width, the key length and each
  // cache's head size; a node shaped from the query alone would get buffers
  // its own kernel cannot fill once they differ from the query's.
  const bool separate = heads > 0 && q.size() == 3 && v.size() >= 3 && has_data(v, 1) && has_data(v, 2) &&
                        rank(v, 1) == rank(v, 2) && (rank(v, 1) == 3 || rank(v, 1) == 4);
  if (separate) {
    const auto k = dims(v, 1), w = dims(v, 2);
    // Key and value ranks were found equal above, so one flag settles both layouts: rank 4 is
    // [batch, heads, length, head size], rank 3 is [batch, length, width].
    const bool bnsh = k.size() == 4;
    const uint64_t kv_len = bnsh ? k[2] : k[1];
    const uint64_t hq = bnsh ? k[3] : k[2] / heads, hv = bnsh ? w[3] : w[2] / heads;
    uint64_t past = 0;
    // The past length sits at dimension 2 of a rank-4 cache but at dimension 1 of a rank-3 one. A
    // past without data, or of another rank, counts as zero rows.
    if (v.size() >= 7 && has_data(v, 6) && (rank(v, 6) == 3 || rank(v, 6) == 4)) {
      past = rank(v, 6) == 4 ? dims(v, 6)[2] : dims(v, 6)[1];
    }
    const uint64_t total = past + kv_len;
    Shapes out = one(DimVec{q[0], q[1], bnsh ? heads * w[3] : w[2]});
    // Output order is fixed: present key, present value, then the query-by-total score matrix. Key
    // and value caches share a length but may differ in head size.
    if (s.outputs > 1) out.push_back(DimVec{q[0], heads, total, hq});
    if (s.outputs > 2) out.push_back(DimVec{q[0], heads, total, hv});
    if (s.outputs > 3) out.push_back(DimVec{q[0], heads, q[1], total});
    return out;
  }
  // On this path the output copies the query's shape and the caches split the query's own width:
  // [2,5,64] with 8 heads and 4 past rows gives caches of [2,8,9,8].
  Shapes out = one(DimVec::from_slice(q));
  if (s.outputs <= 1 || s.num_heads == 0) return out;
  // A rank-2 query has no third extent to read, so its width is taken as 0.
  const uint64_t hidden = q.size() != 2 ? q[2] : 0;
  const uint64_t past = v.size() >= 7 && rank(v, 6) >= 3 ? dims(v, 6)[2] : 0;
  for (uint64_t i = 1; i < s.outputs; ++i) out.push_back(DimVec{q[0], heads, q[1] + past, hidden / heads});
  return out;
}

namespace {

// total_sequence_length when the input holds one Int32 or Int64 element; a
// value the host cannot read fails as every other value reader does.
ShapeResult<std::optional<uint64_t>> scalar_length(Views v, size_t i) {
  // Rank 0 and shape [1] are accepted. Returning nullopt is not an error: it tells the caller to
  // derive the length from the past and the query, and a negative value is treated the same way
  // below.
  if (!has_data(v, i) || v[i].dims.size() > 1 || (v[i].dims.size() == 1 && v[i].dims[0] != 1)) return std::nullopt;
  if (v[i].dtype != DataType::Int32 && v[i].dtype != DataType::Int64) return std::nullopt;
  const int64_t t = TARNEL_TRY(read_scalar_i64(v[i], "GroupQueryAttention total_sequence_length"));
  return t < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(t));
}

}  // namespace

// The present cache holds max(past capacity, total_sequence_length) rows (the
// total alone without a past), so a decoding loop may hand the same buffer as
// past and present; packed QKV gives query heads of hidden / (N + 2 Nk).
ShapeResult<Shapes> group_query_attention(const SI::GroupQueryAttention& s, Views v) {
  if (v.empty()) return fail("GroupQueryAttention: no inputs");
  const auto q = dims(v, 0);
  if (q.size() < 2) return fail("GroupQueryAttention: query rank must be ≥2");
  const uint64_t hidden = q.size() != 2 ? q[2] : 0;
  const uint64_t heads = static_cast<uint64_t>(std::max<int64_t>(s.num_heads, 0));
  const uint64_t kv_heads = static_cast<uint64_t>(std::max<int64_t>(s.kv_num_heads, 0));
  // Without a key input, a rank-3 query is taken to hold all three projections. Width 96 with 4
  // query heads and 2 key/value heads gives head size 96 / (4 + 4) = 12 and output width 4 x 12 =
  // 48. The sum is tested because it becomes the divisor.
  const bool packed = !has_data(v, 1) && q.size() == 3 && heads + 2 * kv_heads > 0;
  uint64_t head = heads == 0 ? 0 : hidden / heads;
  if (packed) head = hidden / (heads + 2 * kv_heads);
  const bool has_past = v.size() >= 4 && rank(v, 3) >= 3;
  const uint64_t past = has_past ? dims(v, 3)[2] : 0;
  uint64_t length = past + q[1];
  // With a past capacity of 16, a total of 9 keeps 16 rows and a total of 20 grows to 20. When no
  // total can be had, past plus query length stands, such as 16 + 1 = 17.
  if (const std::optional<uint64_t> total = TARNEL_TRY(scalar_length(v, 6))) {
    length = has_past ? std::max(past, *total) : *total;
  }
  const DimVec present{q[0], kv_heads, length, head};
  Shapes out = one(packed ? DimVec{q[0], q[1], heads * head} : DimVec::from_slice(q));
  // Key and value caches have equal extents, and both are returned on success; no output count is
  // consulted here.
  out.push_back(present);
  out.push_back(present);
  return out;
}

// Rotation changes values and not extents, so the first input's shape passes through and the other
// inputs are not examined.
ShapeResult<Shapes> rotary_embedding(Views v) {
  if (v.empty()) return fail("RotaryEmbedding: no inputs");
  return one(DimVec::from_slice(dims(v, 0)));
}

// The weights hold the three projections side by side. Input [2,5,64] with weights [64,192] gives
// value width 192 / 3 = 64 and output [2,5,64]; with 8 heads and a past of 4 rows, the present
// output is [2,2,8,9,8].
ShapeResult<Shapes> contrib_attention(const SI::ContribAttention& s, Views v) {
  if (v.size() < 2) return fail("Attention: expected at least input and weights");
  if (rank(v, 0) != 3) return fail(cat("Attention: input rank must be 3, got ", rank(v, 0)));
  if (rank(v, 1) != 2) return fail(cat("Attention: weights rank must be 2, got ", rank(v, 1)));
  const auto x = dims(v, 0), w = dims(v, 1);
  uint64_t v_hidden;
  // An explicit value width takes precedence and skips the divide-by-3 test, because the three
  // projections then need not be equally wide.
  if (s.v_hidden) {
    v_hidden = *s.v_hidden;
  } else {
    if (w[1] % 3 != 0) {
      return fail(cat("Attention: weights dim1 ", w[1], " is not divisible by 3 and qkv_hidden_sizes is absent"));
    }
    v_hidden = w[1] / 3;
  }
  Shapes out = one(DimVec{x[0], x[1], v_hidden});
  if (s.outputs <= 1) return out;
  // The head count matters only from here on, so a node with a single output is shaped without it.
  // Zero must be refused before the remainder below divides by it.
  if (s.num_heads == 0) return fail("Attention: num_heads is required to shape the present output");
  if (v_hidden % s.num_heads != 0) {
    return fail(cat("Attention: v_hidden ", v_hidden, " is not divisible by num_heads ", s.num_heads));
  }
  const uint64_t past = v.size() >= 5 && rank(v, 4) >= 5 ? dims(v, 4)[3] : 0;
  for (uint64_t i = 1; i < s.outputs; ++i) {
    // The leading 2 stacks key and value in one tensor, which is why the past length is read from
    // dimension 3 and not 2.
    out.push_back(DimVec{2, x[0], s.num_heads, past + x[1], v_hidden / s.num_heads});
  }
  return out;
}

// Packed sequences have no batch axis: the row count comes from the query and the width from the
// value, so query [11,64] and value [11,48] give [11,48].
ShapeResult<Shapes> packed_multi_head_attention(Views v) {
  if (v.size() < 3) return fail("PackedMultiHeadAttention: expected at least query, key and value");
  if (rank(v, 0) == 0) return fail("PackedMultiHeadAttention: query must not be rank-0");
  if (rank(v, 2) < 2) return fail(cat("PackedMultiHeadAttention: value rank must be >= 2, got ", rank(v, 2)));
  return one(DimVec{dims(v, 0)[0], dims(v, 2)[1]});
}

namespace {

// Clamps at UINT64_MAX so that an oversized extent stays huge; wrapping round would turn it into a
// small, plausible one.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The same clamp for products, used where a head count multiplies a head size.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The common form of both layouts: [2,5,64] split by 8 heads and [2,8,5,8] both become {8, 5, 8}.
// The caller unpacks the fields by position, so their order matters.
struct HeadSplit {
  uint64_t heads = 0;
  uint64_t sequence = 0;
  uint64_t head_size = 0;
};

// A rank-3 input is split by `rank3_heads`, which the attribute `heads_attr`
// must then have given (0: it did not).
ShapeResult<HeadSplit> split_heads(std::span<const uint64_t> d, std::string_view name, uint64_t rank3_heads,
                                   std::string_view heads_attr) {
  if (d.size() == 3) {
    if (rank3_heads == 0) return fail(cat("Attention: rank-3 ", name, " requires ", heads_attr));
    return HeadSplit{rank3_heads, d[1], d[2] / rank3_heads};
  }
  if (d.size() == 4) return HeadSplit{d[1], d[2], d[3]};
  return fail(cat("Attention: ", name, " must be rank 3 or 4, got ", d.size()));
}

}  // namespace

// Query, key and value are either [batch, sequence, heads x head size] or
// [batch, heads, sequence, head size].
ShapeResult<Shapes> attention(const SI::Attention& s, Views v) {
  if (v.size() < 3) return fail("Attention: expected at least Q, K, V inputs");
  const auto q = dims(v, 0), val = dims(v, 2);
  if (q.size() < 2) return fail("Attention: query rank must be ≥3 or 4");
  const auto [hq, seq, dq] = TARNEL_TRY(split_heads(q, "query", s.q_num_heads, "q_num_heads"));
  const uint64_t batch = q[0];
  // A node that gives no key/value head count of its own has its value split by the query's count.
  const auto [hkv, total_kv, dv] =
      TARNEL_TRY(split_heads(val, "value", s.kv_num_heads != 0 ? s.kv_num_heads : s.q_num_heads, "kv_num_heads"));
  Shapes out;
  // The output keeps the query's layout. Query [2,5,64] with 8 heads and value [2,7,32] with 4
  // give value head size 8 and output [2,5,64], the width being query heads times value head size.
  if (q.size() == 3) {
    out.push_back(DimVec{batch, seq, saturating_mul(hq, dv)});
  } else {
    out.push_back(DimVec{batch, hq, seq, dv});
  }
  if (s.outputs <= 1) return out;
  const uint64_t total = v.size() >= 5 && rank(v, 4) >= 3 ? saturating_add(total_kv, dims(v, 4)[2]) : total_kv;
  // The key cache takes its head size from the query, as the two must match for their dot product;
  // the key's own extents are not consulted. Continuing the example, a past of 3 rows gives total
  // 10 and a present key of [2,4,10,8].
  out.push_back(DimVec{batch, hkv, total, dq});
  if (s.outputs >= 3) out.push_back(DimVec{batch, hkv, total, dv});
  if (s.outputs >= 4) out.push_back(DimVec{batch, hq, seq, total});
  return out;
}

}  // namespace tarnel_ep_plugin::eval
