/*
 * Addresses, checks and clears the carry buffer, in which each row holds W kv values directly
 * followed by W scores. validate_carry goes through carry_offset and so reports overflow as an
 * error, while the reset functions compute the same offset unchecked and need a span already sized
 * B * R * 2 * W.
 */
#include "ep_cpu/kernels/compressed_sparse_attention/carry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;

Result<uint64_t> carry_offset(uint64_t b, uint64_t R, uint64_t r, uint64_t c, uint64_t W, uint64_t e) {
  uint64_t row = 0, o = 0;
  // Each step may wrap, so each is tested before the next uses it. For b=1, R=8, r=5, c=1, W=10,
  // e=3: row 13, then 27, 270 and 273.
  if (__builtin_mul_overflow(b, R, &row) || __builtin_add_overflow(row, r, &row) ||
      row > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || __builtin_mul_overflow(row, uint64_t{2}, &o) ||
      __builtin_add_overflow(o, c, &o) || __builtin_mul_overflow(o, W, &o) || __builtin_add_overflow(o, e, &o)) {
    return fail("compression carry offset overflow");
  }
  return o;
}

Result<void> validate_carry(std::span<const float> carry, uint64_t B, uint64_t R, uint64_t W) {
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t r = 0; r < R; ++r) {
      const uint64_t kv = TARNEL_TRY(carry_offset(b, R, r, 0, W, 0));
      const uint64_t score = kv + W;
      if (score + W > carry.size()) return fail("compression carry offset overflow");
      for (uint64_t e = 0; e < W; ++e) {
        if (!std::isfinite(carry[kv + e])) {
          return fail(cat("past_compression_carry kv_state[", b, ",", r, ",", e, "] must be finite"));
        }
        const float s = carry[score + e];
        // -inf must pass here, since it is what the resets write for an empty row.
        if (std::isnan(s) || s == std::numeric_limits<float>::infinity()) {
          return fail(cat("past_compression_carry score_state[", b, ",", r, ",", e, "] must be finite or -inf"));
        }
      }
    }
  }
  return {};
}

void reset_ratio128_row(std::span<float> carry, uint64_t b, uint64_t R, uint64_t W) {
  for (uint64_t r = 0; r < R; ++r) {
    float* row = carry.data() + ((b * R + r) * 2) * W;
    std::fill(row, row + W, 0.0f);
    std::fill(row + W, row + 2 * W, -std::numeric_limits<float>::infinity());
  }
}

void reset_ratio128_carry(std::span<float> carry, uint64_t B, uint64_t R, uint64_t W) {
  for (uint64_t b = 0; b < B; ++b) reset_ratio128_row(carry, b, R, W);
}

// Only the row count differs from ratio 128, so the same fill serves with R = 8.
void reset_ratio4_carry(std::span<float> carry, uint64_t B, uint64_t W) { reset_ratio128_carry(carry, B, 8, W); }

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
