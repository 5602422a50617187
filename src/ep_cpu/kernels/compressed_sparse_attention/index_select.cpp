/*
 * Builds compact index keys and uses them to pick the best compressed records for each query. A
 * pooled vector is normalised, rotated, mixed by a Hadamard transform and quantised; a query head
 * takes the same path without the normalisation, so both sides of the dot product live in the same
 * space. Past keys are decoded from their stored bytes while scoring, and new ones are read as
 * floats. Scores are computed in parallel, then ranked serially with a fixed tie rule. The
 * selected record numbers can finally be repeated per index head for output.
 */
#include "ep_cpu/kernels/compressed_sparse_attention/index_select.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"
#include "ep_cpu/kernels/quantize/block_dequant.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;
namespace skv = sparse_kv_gather;

namespace {

// Index heads are transformed with this rotary width whatever the keys use.
constexpr uint64_t kQueryRope = 64;

// Ascending unsigned key of the IEEE-754 total order.
uint32_t total_order_key(float v) {
  // Negative values have every bit flipped, so a larger magnitude gives a smaller key, and the
  // others get the top bit set and land above them. Thus -0.0 becomes 0x7fffffff and +0.0 becomes
  // 0x80000000, which ranks +0.0 higher.
  const uint32_t u = std::bit_cast<uint32_t>(v);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The rectified, weighted index score of keys [begin, end) of one batch row:
// the head dots run side by side, each summed over the dimension in order, so
// every lane equals the sequential dot product of its head.
void score_keys(const IndexKeys& keys, uint64_t b, uint64_t begin, uint64_t end, uint64_t ID, const float* query_t,
                const float* weights, uint64_t IH, float scale, float* scores) {
  // The scratch buffers are local, so parallel tasks share nothing but read-only inputs and the
  // score array.
  std::vector<float> acc(IH), decoded(ID);
  // For ID = 128 this is 4 blocks of 17 bytes, 68 bytes per key.
  const uint64_t width = ID / kFp4Block * kFp4BlockBytes;
  for (uint64_t k = begin; k < end; ++k) {
    const float* key;
    // Record numbers run through both sources: with n_past = 5, record 4 is the last stored key
    // and record 5 is emitted key 0.
    if (k < keys.n_past) {
      decode_record_unchecked(keys.past.data() + (b * keys.n_past + k) * width, ID, 0, CacheFormat::Fp4E2m1Block32,
                              decoded.data());
      key = decoded.data();
    } else {
      key = keys.emitted.data() + (b * keys.n_new + (k - keys.n_past)) * ID;
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (uint64_t d = 0; d < ID; ++d) {
      const float kd = key[d];
      // The query is laid out by dimension first, so the values of all heads for one d are
      // adjacent and one key value multiplies them in a single run.
      const float* q = query_t + d * IH;
      for (uint64_t l = 0; l < IH; ++l) acc[l] += q[l] * kd;
    }
    float score = 0.0f;
    for (uint64_t l = 0; l < IH; ++l) {
      const float dl = acc[l];
      // Rectifying comes before weighting, so a head with a negative dot adds nothing whatever its
      // weight.
      score += ((dl > 0.0f ? dl : 0.0f) * weights[l]) * scale;
    }
    scores[k] = score;
  }
}

// Keys per task of the parallel scoring.
constexpr size_t kKeysPerTask = 256;

}  // namespace

Result<void> hadamard_bf16(std::span<float> v) {
  const size_t n = v.size();
  // A power of two has a single bit set, so n & (n - 1) is zero; zero itself needs its own test.
  if (n == 0 || (n & (n - 1)) != 0) {
    return std::unexpected(unsupported(cat("Hadamard index width must be a power of two, got ", n)));
  }
  // Each pass combines elements h apart and doubles h, working in place. For 1, 2, 3, 4 the first
  // pass gives 3, -1, 7, -1, the second gives 10, -2, -4, 0, and scaling by 1/2 leaves 5, -1, -2,
  // 0.
  for (size_t h = 1; h < n; h *= 2) {
    for (size_t s = 0; s < n; s += 2 * h) {
      for (size_t i = s; i < s + h; ++i) {
        const float a = v[i], b = v[i + h];
        v[i] = a + b;
        v[i + h] = a - b;
      }
    }
  }
  const float f = 1.0f / std::sqrt(static_cast<float>(n));
  // Rounding waits until the last pass, so the butterflies themselves run in full float precision.
  for (float& x : v) x = round_bf16(x * f);
  return {};
}

Result<std::vector<uint8_t>> fp4_roundtrip(std::span<float> values) {
  const size_t n = values.size();
  if (n % kFp4Block != 0) return fail(cat("FP4 index width ", n, " must be divisible by ", kFp4Block));
  std::vector<uint8_t> out;
  out.reserve(n / kFp4Block * kFp4BlockBytes);
  for (size_t k = 0; k < n / kFp4Block; ++k) {
    const std::span<float> block = values.subspan(k * kFp4Block, kFp4Block);
    // The floor makes an all-zero block get exponent -126 and scale byte 1, the lowest the range
    // check accepts, instead of taking the logarithm of zero.
    float amax = 6.0f * 0x1p-126f;
    for (float x : block) {
      if (!std::isfinite(x)) return std::unexpected(block_dequant::error("FP4 E2M1 input contains a non-finite value"));
      amax = std::max(amax, std::fabs(x));
    }
    // Picks the smallest power of two that brings the block's largest magnitude to at most 6. A
    // maximum of 10 gives 10 / 6, about 1.67, so e is 1, the scale is 2 and the stored byte is
    // 128.
    const int32_t e = ceil_log2(amax / 6.0f);
    int32_t byte = 0;
    if (__builtin_add_overflow(e, 127, &byte) || byte < 1 || byte > 254) {
      return std::unexpected(block_dequant::error("FP4 E2M1 E8M0 scale exponent is out of range"));
    }
    const float scale = std::ldexp(1.0f, e);
    // Codes are merged in with OR, so the array must start at zero. Even positions take the low
    // nibble and odd ones the high nibble.
    uint8_t codes[kFp4Block / 2] = {};
    for (size_t i = 0; i < kFp4Block; ++i) {
      const float v = std::clamp(block[i] / scale, -6.0f, 6.0f);
      const uint8_t c = block_dequant::encode_e2m1(v);
      codes[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? c : c << 4);
    }
    // The block is overwritten with its decoded values, so the caller goes on with exactly what
    // the record holds. If a later block fails, earlier ones have already been changed.
    TARNEL_TRY(block_dequant::dequantize_fp4_e2m1_block(static_cast<uint8_t>(byte), codes, block));
    out.push_back(static_cast<uint8_t>(byte));
    out.insert(out.end(), codes, codes + kFp4Block / 2);
  }
  return out;
}

Result<FinalizedRecord> finalize_index_key(std::span<const float> pooled, std::span<const float> norm, uint64_t RD,
                                           uint64_t position) {
  const uint64_t D = kIndexDim;
  if (norm.size() != D || pooled.size() != D || RD > D) return fail("index record finalization width mismatch");
  FinalizedRecord r;
  r.logical.resize(D);
  float sum = 0.0f;
  for (uint64_t i = 0; i < D; ++i) {
    r.logical[i] = round_bf16(pooled[i]);
    // The sum uses the rounded values in order, and testing it at each step catches both NaN input
    // and overflow.
    sum += r.logical[i] * r.logical[i];
    if (!std::isfinite(sum)) return fail("index RMSNorm square sum is non-finite");
  }
  // The small constant keeps the inverse finite for an all-zero vector.
  const float inv = 1.0f / std::sqrt(sum / static_cast<float>(D) + 1e-6f);
  for (uint64_t i = 0; i < D; ++i) r.logical[i] = round_bf16((r.logical[i] * inv) * norm[i]);
  // Only the last RD values are rotated. Rotation must precede the Hadamard step, which spreads
  // every value over the whole vector, and quantising comes last so that the logical values match
  // the packed bytes.
  TARNEL_TRY(apply_compressed_rope(std::span(r.logical).subspan(D - RD), position));
  TARNEL_TRY(hadamard_bf16(r.logical));
  r.packed = TARNEL_TRY(fp4_roundtrip(r.logical));
  return r;
}

Result<std::vector<int32_t>> select_ratio4_topk(std::span<const float> index_query, std::array<uint64_t, 4> dims,
                                                std::span<const float> index_keys, std::span<const float> weights,
                                                uint64_t Nk, uint64_t start, uint64_t K) {
  // With no past keys, every record number falls in the emitted range.
  return select_ratio4_topk(index_query, dims, IndexKeys{{}, 0, index_keys, Nk}, weights, start, K);
}

Result<std::vector<int32_t>> select_ratio4_topk(std::span<const float> index_query, std::array<uint64_t, 4> dims,
                                                const IndexKeys& keys, std::span<const float> weights, uint64_t start,
                                                uint64_t K) {
  const auto [B, S, IH, ID] = dims;
  const uint64_t Nk = keys.n_past + keys.n_new;
  const std::array<uint64_t, 3> sel_dims = {B, S, K};
  const uint64_t total = TARNEL_TRY(skv::checked_product(sel_dims, "ratio-4 selected indices"));
  // Starting from -1 provides the padding: a query that sees fewer than K records leaves the tail
  // of its row untouched.
  auto selection = TARNEL_TRY(skv::fallible_filled<int32_t>(total, "ratio-4 selected indices", -1));
  if (ID < kQueryRope) return fail("index query RoPE width exceeds index head dimension");
  if (index_query.size() < B * S * IH * ID) return fail("ratio-4 index query row is out of bounds");
  // These size checks cover the raw pointer arithmetic in score_keys, which has no bounds tests of
  // its own.
  if (keys.emitted.size() < B * keys.n_new * ID || keys.past.size() < B * keys.n_past * (ID / kFp4Block * kFp4BlockBytes) ||
      ID % kFp4Block != 0) {
    return fail("ratio-4 index key row is out of bounds");
  }
  if (weights.size() < B * S * IH) return fail("ratio-4 index weight is out of bounds");
  const float scale = (1.0f / std::sqrt(static_cast<float>(ID))) / std::sqrt(static_cast<float>(IH));
  std::vector<float> rows(IH * ID), query_t(ID * IH), scores;
  struct Scored {
    uint32_t key;  // total-order key of the score
    uint32_t record;
  };
  std::vector<Scored> order;
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t s = 0; s < S; ++s) {
      if (start > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail("ratio-4 selection query position overflow");
      }
      const uint64_t P = start + s;
      for (uint64_t l = 0; l < IH; ++l) {
        const float* src = index_query.data() + ((b * S + s) * IH + l) * ID;
        const std::span<float> row(rows.data() + l * ID, ID);
        // The row is copied because the transforms work in place and the query input is read-only.
        for (uint64_t d = 0; d < ID; ++d) row[d] = round_bf16(src[d]);
        TARNEL_TRY(apply_compressed_rope(row.subspan(ID - kQueryRope), P));
        TARNEL_TRY(hadamard_bf16(row));
        // Only the in-place effect matters here; the packed bytes are dropped.
        TARNEL_TRY(fp4_roundtrip(row));
        for (uint64_t d = 0; d < ID; ++d) query_t[d * IH + l] = row[d];
      }
      // A block counts once its fourth position is reached: P = 6 sees one record, P = 7 sees two.
      // Later queries of a call can therefore see records emitted by that same call.
      const uint64_t V = std::min(Nk, (P + 1) / 4);
      scores.resize(V);
      // Scores are sized before the tasks start and each task writes only its own range, so no
      // locking is needed.
      task_runtime::for_each_range(V, kKeysPerTask, [&](size_t begin, size_t end) {
        score_keys(keys, b, begin, end, ID, query_t.data(), weights.data() + (b * S + s) * IH, IH, scale,
                   scores.data());
      });
      order.clear();
      for (uint64_t k = 0; k < V; ++k) {
        if (!std::isfinite(scores[k])) {
          return fail(cat("ratio-4 index score is non-finite at [batch=", b, ", query=", s, ", record=", k, "]"));
        }
        order.push_back({total_order_key(scores[k]), static_cast<uint32_t>(k)});
      }
      const uint64_t c = std::min(K, V);
      // Equal scores go to the lower record number. partial_sort is not stable, so without this
      // rule ties could come out in either order.
      auto better = [](const Scored& x, const Scored& y) { return x.key != y.key ? x.key > y.key : x.record < y.record; };
      std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(c), order.end(), better);
      int32_t* dst = selection.data() + (b * S + s) * K;
      for (uint64_t i = 0; i < c; ++i) {
        if (order[i].record > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
          return fail("selected compressed index exceeds i32::MAX");
        }
        dst[i] = static_cast<int32_t>(order[i].record);
      }
    }
  }
  return selection;
}

Result<void> write_dense_i32(const tarnel_ep_api::TensorMut& output, std::span<const int32_t> values) {
  return write_dense_bytes(output, std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4));
}

Result<void> write_shared_selected_i32(const tarnel_ep_api::TensorMut& output, std::span<const int32_t> source,
                                       uint64_t A, uint64_t R, uint64_t M, uint64_t N) {
  const std::array<uint64_t, 4> dims = {A, R, M, N};
  const uint64_t total = TARNEL_TRY(skv::checked_product(dims, "replicated selected indices"));
  auto out = TARNEL_TRY(skv::fallible_filled<int32_t>(total, "replicated selected indices", 0));
  uint64_t width = 0;
  if (__builtin_mul_overflow(M, N, &width)) return fail("shared selected row width overflow");
  for (uint64_t a = 0; a < A; ++a) {
    if ((a + 1) * width > source.size()) return fail("shared selected source is out of bounds");
    for (uint64_t r = 0; r < R; ++r) {
      // Row a of the source fills rows a * R to a * R + R - 1: with R = 3, source row 1 lands in
      // rows 3, 4 and 5.
      std::copy_n(source.data() + a * width, width, out.data() + (a * R + r) * width);
    }
  }
  return write_dense_i32(output, out);
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
