/*
 * Turns the length inputs of one call into checked stream positions, loads float inputs as dense
 * vectors, and joins stored past records with newly emitted ones for output. The drivers derive
 * their record counts from the positions, so that step precedes compression. The combined write
 * belongs at the end, once the attention result exists.
 */
#include "ep_cpu/kernels/compressed_sparse_attention/driver_common.h"

#include <cstring>

#include "ep_cpu/kernels/compressed_sparse_attention/compressed_sparse_attention.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;

Result<SequencePositions> sequence_positions(const tarnel_ep_api::TensorView& seqlens,
                                             const tarnel_ep_api::TensorView& total, uint64_t B, uint64_t S,
                                             uint64_t K, const PositionTexts& texts) {
  const std::vector<int64_t> lens = TARNEL_TRY(to_dense_i64(seqlens));
  const std::vector<int64_t> totals = TARNEL_TRY(to_dense_i64(total));
  if (totals.size() != 1) return fail("total_sequence_length must contain exactly one value");
  SequencePositions p;
  p.T = TARNEL_TRY(checked_position(totals[0], "total_sequence_length"));
  // Each entry is one less than the row's length, so an entry of 9 needs a total of 10. Since each
  // row must match the same total, one P and one C0 serve the whole batch.
  for (uint64_t b = 0; b < B && b < lens.size(); ++b) {
    int64_t v = 0;
    if (__builtin_add_overflow(lens[b], int64_t{1}, &v)) return fail(cat("seqlens_k[", b, "] + 1 overflows"));
    const uint64_t length = TARNEL_TRY(checked_position(v, cat("seqlens_k[", b, "] + 1")));
    if (length != p.T) return fail(cat(texts.row_rule, "; row ", b, " gives ", length, ", total is ", p.T));
  }
  // This check, like the one on K below, keeps the unsigned subtraction after it from wrapping.
  if (p.T < S) return fail("total_sequence_length is shorter than the current query sequence");
  p.P = p.T - S;
  if (p.T < K) return fail("current_kv length exceeds total_sequence_length");
  p.C0 = p.T - K;
  uint64_t next = 0;
  if (__builtin_add_overflow(p.P, uint64_t{1}, &next)) return fail("earliest query position overflow");
  // The earliest query's window is the 128 positions ending at P, clamped at zero. With T = 300
  // and S = 10, P is 290 and the window starts at 163: K = 137 gives C0 = 163 and passes, K = 136
  // gives 164 and fails.
  const uint64_t window_start = next > 128 ? next - 128 : 0;
  if (p.C0 > window_start) {
    return fail(cat(texts.window_prefix, p.C0, ", but the earliest query needs dense-window position ", window_start));
  }
  return p;
}

Result<std::vector<std::vector<float>>> read_inputs(std::span<const tarnel_ep_api::TensorView> inputs,
                                                    std::span<const size_t> which) {
  std::vector<std::vector<float>> out;
  out.reserve(which.size());
  for (size_t i : which) out.push_back(TARNEL_TRY(sparse_kv_gather::read_dense_f32(inputs[i], kInputNames[i])));
  return out;
}

Result<void> write_combined_records(const tarnel_ep_api::TensorMut& out, std::span<const tarnel_ep_api::TensorView> inputs,
                                    std::span<const uint8_t> past, std::span<const uint8_t> emitted, uint64_t B,
                                    uint64_t P, uint64_t E, uint64_t W) {
  // The sizes were checked against the output's shape before anything ran.
  const uint64_t pw = P * W, ew = E * W;
  // Both sources are measured before the output is opened, so a short one fails without touching
  // it.
  if (past.size() < B * pw) return fail("past packed source is out of bounds");
  if (emitted.size() < B * ew) return fail("emitted packed source is out of bounds");
  DenseOutput o(out, B * (pw + ew), inputs);
  for (uint64_t b = 0; b < B; ++b) {
    uint8_t* dst = o.data() + b * (pw + ew);
    // Empty parts are skipped because memcpy must not receive a null pointer, even for zero bytes.
    if (pw) copy_bytes(dst, past.data() + b * pw, pw);
    if (ew) std::memcpy(dst + pw, emitted.data() + b * ew, ew);
  }
  return o.finish();
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
