/*
 * Pools compressor rows into records. compress_ratio4_stream writes new rows into the current half
 * of a batch's carry, has pool_ratio4_record pool the window once a block of four is full, passes
 * the result to the caller's finalizer and then shifts the block into the previous half.
 * pool_ratio128_record reads a carry without changing it. Both pooling routines gather one
 * dimension at a time and share pool_dimension for the softmax. Rows must be fed in position
 * order, because a block counts as complete when its last position arrives.
 */
#include "ep_cpu/kernels/compressed_sparse_attention/compression.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/kernels/compressed_sparse_attention/carry.h"
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;
namespace skv = sparse_kv_gather;

namespace {

// Softmax pooling of one dimension over `rows` (score, value) pairs; rows
// with a score of -inf are empty.
struct Pool {
  // Sized for the larger ratio: ratio 4 fills 8 entries and ratio 128 at most 128. Entries from
  // rows onward are uninitialized and must not be read.
  float score[128];
  float value[128];
  size_t rows = 0;
};

// m over the scores, NaN ignored; then the weighted mean. `prefix` names the
// ratio in the messages ("ratio-4 " or "").
Result<float> pool_dimension(const Pool& p, uint64_t d, std::string_view prefix) {
  float m = kNegInf;
  for (size_t r = 0; r < p.rows; ++r) {
    if (p.score[r] > m) m = p.score[r];
  }
  // With no rows, or with nothing but -inf and NaN scores, m stays -inf and the dimension fails. A
  // +inf score fails here too, since inf - inf below would be NaN.
  if (!std::isfinite(m)) return fail(cat(prefix, "compression block has no finite score for dimension ", d));
  float num = 0.0f, den = 0.0f;
  for (size_t r = 0; r < p.rows; ++r) {
    if (p.score[r] == kNegInf) continue;
    // Subtracting the maximum keeps the exponent at or below 0, so exp cannot overflow. Scores 5
    // and 5 with values 1 and 3 give weights 1 and 1, num 4, den 2 and a mean of 2. A NaN score
    // makes den NaN and is refused below.
    const float w = std::exp(p.score[r] - m);
    num += p.value[r] * w;
    den += w;
  }
  if (den == 0.0f || !std::isfinite(den) || !std::isfinite(num)) {
    return fail(cat(prefix, "compression softmax is invalid for dimension ", d));
  }
  return num / den;
}

}  // namespace

Result<std::vector<float>> pool_ratio4_record(std::span<const float> carry, uint64_t b, uint64_t D, uint64_t W) {
  auto out = TARNEL_TRY(skv::fallible_filled<float>(D, "ratio-4 pooled record", 0.0f));
  Pool p;
  p.rows = 8;
  for (uint64_t d = 0; d < D; ++d) {
    for (uint64_t r = 0; r < 8; ++r) {
      uint64_t col = d;
      // Rows 0 to 3 supply column d and rows 4 to 7 column D + d: with D = 512, dimension 3 reads
      // column 3 of the previous block and column 515 of the current one.
      if (r >= 4 && __builtin_add_overflow(D, d, &col)) return fail("ratio-4 pooled source dimension overflow");
      const uint64_t kv = TARNEL_TRY(carry_offset(b, 8, r, 0, W, col));
      const uint64_t score = TARNEL_TRY(carry_offset(b, 8, r, 1, W, col));
      if (score >= carry.size()) return fail("compression carry offset overflow");
      p.value[r] = carry[kv];
      p.score[r] = carry[score];
    }
    out[d] = TARNEL_TRY(pool_dimension(p, d, "ratio-4 "));
  }
  return out;
}

Result<std::vector<float>> pool_ratio128_record(std::span<const float> carry, uint64_t b, uint64_t R, uint64_t D) {
  // Pool's arrays have 128 entries, so a larger R must stop before the loop writes past them.
  if (R > 128) return fail("compression carry offset overflow");
  auto out = TARNEL_TRY(skv::fallible_filled<float>(D, "pooled compressed record", 0.0f));
  Pool p;
  p.rows = R;
  for (uint64_t d = 0; d < D; ++d) {
    for (uint64_t r = 0; r < R; ++r) {
      const uint64_t kv = TARNEL_TRY(carry_offset(b, R, r, 0, D, d));
      const uint64_t score = TARNEL_TRY(carry_offset(b, R, r, 1, D, d));
      if (score >= carry.size()) return fail("compression carry offset overflow");
      p.value[r] = carry[kv];
      p.score[r] = carry[score];
    }
    out[d] = TARNEL_TRY(pool_dimension(p, d, ""));
  }
  return out;
}

Result<CompressedRecords> compress_ratio4_stream(std::span<const float> kv, std::span<const float> gate,
                                                 Ratio4Stream& st) {
  const uint64_t B = st.B, S = st.S, D = st.D, Q = st.Q, N = st.N;
  uint64_t W = 0;
  if (__builtin_mul_overflow(D, uint64_t{2}, &W)) return fail("ratio-4 source width overflow");
  CompressedRecords out;
  const std::array<uint64_t, 3> logical_dims = {B, N, D}, packed_dims = {B, N, Q};
  const uint64_t nl = TARNEL_TRY(skv::checked_product(logical_dims, "ratio-4 emitted logical records"));
  const uint64_t np = TARNEL_TRY(skv::checked_product(packed_dims, "ratio-4 emitted packed records"));
  out.logical = TARNEL_TRY(skv::fallible_filled<float>(nl, "ratio-4 emitted logical records", 0.0f));
  out.packed = TARNEL_TRY(skv::fallible_filled<uint8_t>(np, "ratio-4 emitted packed records", 0));
  auto counts = TARNEL_TRY(skv::fallible_filled<uint64_t>(B, "ratio-4 emitted counts", 0));
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t t = 0; t < S; ++t) {
      uint64_t p = 0;
      if (__builtin_add_overflow(st.start, t, &p) || p > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail("ratio-4 absolute position overflow");
      }
      const uint64_t src = TARNEL_TRY(flat3({b, t, 0}, S, W, "ratio-4 compressor source"));
      if (src + W < src) return fail("ratio-4 compressor source end overflow");
      if (src + W > kv.size()) return fail("ratio-4 compressor KV row is out of bounds");
      if (src + W > gate.size()) return fail("ratio-4 compressor gate row is out of bounds");
      const uint64_t ape_row = (p % 4) * W;
      if (ape_row + W > st.ape.size()) return fail("ratio-4 compressor APE row is out of bounds");
      // The slot follows the absolute position, so a block may be spread over several calls. With
      // start = 6 and S = 3, positions 6 and 7 fill rows 6 and 7 and complete the block that began
      // at 4; position 8 then opens the next block in row 4, and N must be 1.
      const uint64_t row = 4 + p % 4;
      const uint64_t kv_at = TARNEL_TRY(carry_offset(b, 8, row, 0, W, 0));
      const uint64_t score_at = TARNEL_TRY(carry_offset(b, 8, row, 1, W, 0));
      if (score_at + W > st.carry.size()) return fail("compression carry offset overflow");
      for (uint64_t j = 0; j < W; ++j) {
        st.carry[kv_at + j] = kv[src + j];
        // The APE term is added before storing, so the row keeps the same score when it is pooled
        // again as part of the previous block.
        st.carry[score_at + j] = gate[src + j] + st.ape[ape_row + j];
      }
      if (p % 4 != 3) continue;
      const std::vector<float> pooled = TARNEL_TRY(pool_ratio4_record(st.carry, b, D, W));
      FinalizedRecord rec = TARNEL_TRY(st.finalize(pooled, p - 3));
      // The copies below take D floats and Q bytes without further tests, so the widths are
      // settled here. packed must be present even when Q is 0.
      if (rec.logical.size() != D || !rec.packed || rec.packed->size() != Q) {
        return fail("ratio-4 finalized record width mismatch");
      }
      const uint64_t j = counts[b];
      if (j >= N) return fail("ratio-4 emitted more records than expected");
      std::memcpy(out.logical.data() + (b * N + j) * D, rec.logical.data(), D * sizeof(float));
      if (Q) std::memcpy(out.packed.data() + (b * N + j) * Q, rec.packed->data(), Q);
      counts[b] = j + 1;
      // The completed block becomes the previous block of the next record.
      const uint64_t base = TARNEL_TRY(carry_offset(b, 8, 0, 0, W, 0));
      // Rows 4 to 7 and 0 to 3 do not overlap, so memcpy is allowed. Resetting the scores to -inf
      // makes pooling skip these rows until new positions overwrite them.
      for (uint64_t r = 0; r < 4; ++r) {
        float* dst = st.carry.data() + base + r * 2 * W;
        float* src_row = st.carry.data() + base + (r + 4) * 2 * W;
        std::memcpy(dst, src_row, 2 * W * sizeof(float));
        std::fill(src_row, src_row + W, 0.0f);
        std::fill(src_row + W, src_row + 2 * W, kNegInf);
      }
    }
  }
  for (uint64_t b = 0; b < B; ++b) {
    // A surplus record already failed inside the loop; this catches a shortfall, which would leave
    // zero-filled records in the output.
    if (counts[b] != N) {
      return fail(cat("ratio-4 record emission mismatch: expected ", N, " per batch, got ",
                      tarnel_ir::list_text(counts)));
    }
  }
  return out;
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
