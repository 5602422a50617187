// The ratio-128 driver: every 128 positions of the compressor stream become
// one record appended to the cache, and each query attends every complete
// record plus its dense window. Nothing is written before every check and
// computation has passed.
#include <algorithm>
#include <cstring>

#include "ep_cpu/kernels/compressed_sparse_attention/carry.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compressed_attention.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compressed_sparse_attention.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compression.h"
#include "ep_cpu/kernels/compressed_sparse_attention/driver_common.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;
namespace skv = sparse_kv_gather;

namespace {

constexpr uint64_t kRatio = 128;

}  // namespace

// Works on private copies: the carry is read into a vector, updated there while the new positions
// stream through, and written out only after the attention result is ready. The order matters,
// since positions fix the record counts, the counts fix the cache shapes, and the attention needs
// past and new records joined.
Result<void> StatefulCompressedSparseAttentionKernel::execute_ratio128(std::span<const TensorView> in,
                                                                       std::span<const TensorMut> out) const {
  const CsaConfig& c = config_;
  if (c.cache_format == CacheFormat::Fp4E2m1Block32) {
    return std::unexpected(unsupported("ratio-128 attention-compressor state uses hybrid FP8/BF16 records, not FP4"));
  }
  // Presence is judged by a non-null data pointer, so an optional slot may be listed yet empty.
  // The size test lets callers leave off the trailing inputs.
  for (size_t i = 11; i <= 18 && i < in.size(); ++i) {
    if (in[i].data != nullptr) {
      return std::unexpected(
          unsupported(cat("ratio-4-only input ", i, " is not supported by the ratio-128 stateful path")));
    }
  }
  if (out.size() > 3) return std::unexpected(unsupported("ratio-4 state and diagnostic outputs are not implemented"));

  const DataType F32 = DataType::Float32;
  const bool f32_cache = c.cache_format == CacheFormat::F32;
  // The cache is float only in the F32 format; otherwise it is a byte tensor whose last extent is
  // the stored record width W, not D.
  const DataType cache_type = f32_cache ? F32 : DataType::Uint8;
  for (size_t i : {0, 1, 2, 3, 4, 5, 7, 10}) TARNEL_TRY(require_dtype(kInputNames[i], in[i].dtype, F32));
  TARNEL_TRY(require_dtype(kInputNames[6], in[6].dtype, cache_type));
  TARNEL_TRY(require_dtype(kInputNames[8], in[8].dtype, DataType::Int32));
  TARNEL_TRY(require_dtype(kInputNames[9], in[9].dtype, DataType::Int64));
  TARNEL_TRY(require_dtype("Y", out[0].dtype, F32));
  TARNEL_TRY(require_dtype("present_compressed_kv", out[1].dtype, cache_type));
  TARNEL_TRY(require_dtype("present_compression_carry", out[2].dtype, F32));

  // Shapes.
  const auto [B, S, H, D] = TARNEL_TRY(shape4("query", in[0].dims));
  if (D != 512 || c.qk_rope_head_dim != 64) {
    return std::unexpected(unsupported(
        cat("ratio-128 stateful compression is frozen to D=512 and RD=64, got D=", D, ", RD=", c.qk_rope_head_dim)));
  }
  if (H != c.num_heads || D != c.head_dim) {
    return fail(cat("query must end in [num_heads=", c.num_heads, ", head_dim=", c.head_dim, "], got [", H, ", ", D,
                    "]"));
  }
  if (S == 0) return fail("query sequence length must be positive");
  const auto current = TARNEL_TRY(shape3("current_kv", in[1].dims));
  const auto ckv_dims = TARNEL_TRY(shape3("compressor_kv", in[2].dims));
  const auto cgate_dims = TARNEL_TRY(shape3("compressor_gate", in[3].dims));
  const uint64_t K = current[1];
  // Unlike the ratio-4 streams, which are 2 * D wide, the compressor rows here have the same width
  // as the records.
  const std::array<uint64_t, 3> want_compressor = {B, S, D};
  if (current[0] != B || current[2] != D || ckv_dims != want_compressor || cgate_dims != want_compressor) {
    return fail(cat("current/compressor tensors must have current_kv=[B,K,D] and compressor_kv/gate=[B,S,D]; got ",
                    dims_text(in[1].dims), ", ", dims_text(in[2].dims), ", ", dims_text(in[3].dims)));
  }
  if (!same(in[4].dims, {kRatio, D})) {
    return fail(cat("compressor_ape must have shape [", kRatio, ", ", D, "], got ", dims_text(in[4].dims)));
  }
  if (!same(in[5].dims, {D})) return fail(cat("compressor_norm must have shape [", D, "], got ", dims_text(in[5].dims)));
  if (!same(in[7].dims, {B, kRatio, 2, D})) {
    return fail(cat("past_compression_carry must have shape [B,128,2,D]=[", B, ",", kRatio, ",2,", D, "], got ",
                    dims_text(in[7].dims)));
  }
  if (!same(in[8].dims, {B})) return fail(cat("seqlens_k must have shape [", B, "], got ", dims_text(in[8].dims)));
  if (in[9].rank() != 0) return fail(cat("total_sequence_length must be a scalar, got ", dims_text(in[9].dims)));
  if (!same(in[10].dims, {H})) return fail(cat("head_sink must have shape [", H, "], got ", dims_text(in[10].dims)));
  for (size_t i : {0, 1, 2, 3, 7}) TARNEL_TRY(skv::checked_layout(in[i].dims, 4, kInputNames[i]));

  // Sequence positions.
  const SequencePositions pos = TARNEL_TRY(sequence_positions(
      in[8], in[9], B, S, K,
      {"v1 requires equal-length rows and total_sequence_length == seqlens_k[b] + 1", "current_kv starts at absolute "
                                                                                       "position "}));
  // P is the absolute position of the first query in this call, so the past cache must hold
  // exactly the blocks completed before it.
  const uint64_t T = pos.T, P = pos.P;
  const uint64_t W = TARNEL_TRY(stored_width(c.cache_format, D, 64));

  // Cache and output shapes.
  const uint64_t n_past = P / kRatio, n_total = T / kRatio, n_new = n_total - n_past;
  // The new record count is the number of 128-position boundaries the call crosses. With P = 120
  // and S = 20, T is 140, so there are 0 past records, 1 in total and 1 new; positions 128 to 139
  // stay in the carry for the next call.
  const std::array<uint64_t, 3> want_past = {B, n_past, W};
  if (TARNEL_TRY(shape3("past_compressed_kv", in[6].dims)) != want_past) {
    return fail(cat("past_compressed_kv must have shape [", B, ",", n_past, ",", W, "] at start position ", P, ", got ",
                    dims_text(in[6].dims)));
  }
  const Dims y = {B, S, H, D}, cache = {B, n_total, W}, carry = {B, kRatio, 2, D};
  if (!same(out[0].dims, y)) return fail(cat("Y must have shape ", dims_text(y), ", got ", dims_text(out[0].dims)));
  if (!same(out[1].dims, cache)) {
    return fail(cat("present_compressed_kv must have shape ", dims_text(cache), ", got ", dims_text(out[1].dims)));
  }
  if (!same(out[2].dims, carry)) {
    return fail(cat("present_compression_carry must have shape ", dims_text(carry), ", got ", dims_text(out[2].dims)));
  }
  TARNEL_TRY(skv::checked_layout(y, 4, "Y"));
  TARNEL_TRY(skv::checked_layout(cache, f32_cache ? 4 : 1, "present_compressed_kv"));
  TARNEL_TRY(skv::checked_layout(carry, 4, "present_compression_carry"));
  // The attention reads records as floats whatever the stored format, so this float workspace gets
  // its own size check beside the packed output.
  const Dims workspace = {B, n_total, D};
  TARNEL_TRY(skv::checked_layout(workspace, 4, "logical compressed cache workspace"));

  // Values.
  static constexpr size_t kRead[] = {0, 1, 2, 3, 4, 5, 7, 10};
  // The vectors follow the order of kRead, not the input numbers: input 6 is left out, so input 7
  // is v[6] and input 10 is v[7].
  std::vector<std::vector<float>> v = TARNEL_TRY(read_inputs(in, kRead));
  std::vector<float> &query = v[0], &current_kv = v[1], &ckv = v[2], &cgate = v[3], &cape = v[4], &cnorm = v[5],
                     &ccarry = v[6], &sink = v[7];
  size_t at = 0;
  for (size_t i : kRead) {
    // The carry is exempt from the plain finiteness test, because a first call may receive
    // arbitrary contents and later calls have it checked by validate_carry.
    if (i != 7) TARNEL_TRY(require_finite(kInputNames[i], v[at]));
    ++at;
  }
  // A first call ignores whatever the carry holds; it resets it instead.
  if (T == S) {
    // T == S means P is 0, so no earlier position can contribute. The reset has to come before the
    // compression loop, which overwrites only the slots it reaches.
    reset_ratio128_carry(ccarry, B, kRatio, D);
  } else {
    TARNEL_TRY(validate_carry(ccarry, B, kRatio, D));
  }
  // Each past record is expanded to floats, since this path has no selection step and hands all of
  // them to the attention.
  const std::vector<float> past_logical = TARNEL_TRY(dequantize_cache(in[6], {B, 1, n_past, W}, D, 64, c.cache_format));
  std::vector<uint8_t> past_bytes;
  // The stored bytes are kept beside the expanded values so that old records go into the present
  // cache unchanged instead of being quantised again.
  if (!f32_cache) past_bytes = TARNEL_TRY(to_dense_bytes(in[6]));
  const std::array<uint64_t, 3> logical_dims = {B, n_new, D}, packed_dims = {B, n_new, W};
  const uint64_t nl = TARNEL_TRY(skv::checked_product(logical_dims, "emitted compressed records"));
  const uint64_t np = TARNEL_TRY(skv::checked_product(packed_dims, "emitted packed records"));
  auto emitted = TARNEL_TRY(skv::fallible_filled<float>(nl, "emitted compressed records", 0.0f));
  std::vector<uint8_t> emitted_packed;
  if (!f32_cache) emitted_packed = TARNEL_TRY(skv::fallible_filled<uint8_t>(np, "emitted packed records", 0));
  // Counts how many records each row has emitted; it serves as the write index below and as the
  // final consistency check.
  auto counts = TARNEL_TRY(skv::fallible_filled<uint64_t>(B, "per-batch emitted counts", 0));

  // Compression.
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t s = 0; s < S; ++s) {
      uint64_t p = 0;
      // The upper limit is the signed 64-bit range, tighter than what the unsigned addition alone
      // would allow.
      if (__builtin_add_overflow(P, s, &p) || p > static_cast<uint64_t>(INT64_MAX)) {
        return fail("absolute compression position overflow");
      }
      // The slot inside the open block. Position 130 uses slot 2, and the learned offsets in
      // compressor_ape are picked by the same slot.
      const uint64_t r = p % kRatio;
      const uint64_t src = TARNEL_TRY(flat3({b, s, 0}, S, D, "compressor source row"));
      for (uint64_t e = 0; e < D; ++e) {
        // Each slot holds two rows of D values: channel 0 is the value to pool and channel 1 its
        // score, stored with the slot's offset already added to the gate. Pooling can then work
        // from the carry alone, even when a block was filled over several calls.
        const uint64_t kv_at = TARNEL_TRY(carry_offset(b, kRatio, r, 0, D, e));
        const uint64_t score_at = TARNEL_TRY(carry_offset(b, kRatio, r, 1, D, e));
        ccarry[kv_at] = ckv[src + e];
        ccarry[score_at] = cgate[src + e] + cape[r * D + e];
      }
      // Only the last position of a block goes on to pooling: p = 127 completes the first record
      // and p = 255 the second.
      if ((p + 1) % kRatio != 0) continue;
      const std::vector<float> pooled = TARNEL_TRY(pool_ratio128_record(ccarry, b, kRatio, D));
      // The record is finalised at the first position of its block, so p = 255 gives 128.
      const FinalizedRecord rec = TARNEL_TRY(finalize_attention_record(pooled, cnorm, D, 64, p + 1 - kRatio, c.cache_format));
      const uint64_t n = counts[b];
      // Must precede the copies, because n selects the destination row in buffers sized for
      // exactly n_new records per batch row.
      if (n >= n_new) return fail("emitted more compressed records than expected");
      std::memcpy(emitted.data() + (b * n_new + n) * D, rec.logical.data(), D * sizeof(float));
      if (!f32_cache && rec.packed) std::memcpy(emitted_packed.data() + (b * n_new + n) * W, rec.packed->data(), W);
      counts[b] = n + 1;
      // Clears the block just pooled, so the carry that is finally written holds only positions of
      // the block still open.
      reset_ratio128_row(ccarry, b, kRatio, D);
    }
  }
  for (uint64_t b = 0; b < B; ++b) {
    // A row with too few records would leave zero-filled ones in the cache, so a mismatch stops
    // the call before any output is written.
    if (counts[b] != n_new) {
      return fail(cat("compressed record emission mismatch: expected ", n_new, " per batch, got ",
                      tarnel_ir::list_text(counts)));
    }
  }

  // Present cache and attention.
  const std::vector<float> logical = TARNEL_TRY(combine_logical_records(past_logical, emitted, B, n_past, n_new, D));
  // The packed copy exists only for the byte formats. It has the same record order as the float
  // copy, past first and then new, so both describe the same cache.
  std::vector<uint8_t> packed;
  if (!f32_cache) packed = TARNEL_TRY(combine_packed_records(past_bytes, emitted_packed, B, n_past, n_new, W));
  // On a first call the window is no larger than the K rows supplied; later it is 128 even if K is
  // larger.
  const uint64_t window = dense_window(T, S, K);
  uint64_t candidates = 0;
  // The bias has one column per candidate: all records, then the window. With 2 records and a
  // window of 128 its last extent must be 130.
  if (__builtin_add_overflow(n_total, window, &candidates)) return fail("attention bias candidate count overflow");
  std::optional<AttentionBias> bias;
  // The bias is optional and its shape is checked only when data is present; otherwise the
  // attention gets a null pointer.
  if (in.size() == 20 && in[19].data != nullptr) bias = TARNEL_TRY(AttentionBias::create(in[19], {B, H, S, candidates}));
  AttentionArgs args;
  args.query = query;
  args.dims = {B, S, H, D};
  args.dense = current_kv;
  // This T is the number of dense rows, K, not the total sequence length. The first of those rows
  // sits at absolute position C0, which d0 passes along.
  args.T = K;
  args.Wd = D;
  args.d0 = pos.C0;
  // Holds past and new records together, so its count is n_total and no packed source is set.
  args.compressed = logical;
  args.C = n_total;
  args.scale = c.scale;
  args.start = P;
  args.G = window;
  args.sink = sink;
  args.bias = bias ? &*bias : nullptr;
  const std::vector<float> result = TARNEL_TRY(ratio128_attention(args));

  TARNEL_TRY(write_dense_f32(out[0], result));
  // For F32 the logical values are themselves the stored cache; for the other formats the packed
  // bytes are.
  if (f32_cache) {
    TARNEL_TRY(write_dense_f32(out[1], logical));
  } else {
    TARNEL_TRY(write_dense_bytes(out[1], packed));
  }
  // This is the updated copy: slots of the open block are filled and those of completed blocks
  // have been reset.
  TARNEL_TRY(write_dense_f32(out[2], ccarry));
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
