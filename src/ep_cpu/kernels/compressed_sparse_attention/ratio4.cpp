// The ratio-4 driver: checks one call, compresses the attention and index
// streams, appends the new records, selects each query's records and runs
// the attention. Nothing is written before every check and computation has
// passed.
#include <algorithm>

#include "ep_cpu/kernels/compressed_sparse_attention/carry.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compressed_attention.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compressed_sparse_attention.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compression.h"
#include "ep_cpu/kernels/compressed_sparse_attention/driver_common.h"
#include "ep_cpu/kernels/compressed_sparse_attention/index_select.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;

namespace {

// Index stream rows are twice as wide as an index key, just as the attention stream rows are 2 * D
// wide for records of D values.
constexpr uint64_t kIndexWidth = 2 * kIndexDim;

}  // namespace

// Runs two parallel streams over the same positions, one giving the records the attention reads
// and the other the small keys used to choose among them. Their record numbers must agree, because
// a number found by scoring the keys is then used to fetch the attention record. The order is
// validation, compression of both streams, selection, attention and finally output.
Result<void> StatefulCompressedSparseAttentionKernel::execute_ratio4(std::span<const TensorView> in,
                                                                     std::span<const TensorMut> out) const {
  const CsaConfig& c = config_;
  if (c.cache_format != CacheFormat::Fp8E4m3Block64) {
    return std::unexpected(unsupported(
        "ratio-4 attention records require hybrid FP8/BF16 cache_format='fp8_e4m3_block64'; the index-key stream is "
        "independently fixed to FP4 E2M1 block-32"));
  }
  // The count is tested first, so the loop below never indexes past the end of the inputs. The
  // eight inputs are required as a set: one null pointer among them rejects the call.
  bool index_inputs = in.size() >= 19;
  for (size_t i = 11; index_inputs && i <= 18; ++i) index_inputs = in[i].data != nullptr;
  if (!index_inputs) return fail("ratio-4 requires all eight optional index inputs (11..=18)");
  // The sixth output, selected_indices, may be left out; the first five are required.
  if (out.size() < 5) return fail("ratio-4 requires present_index_key and present_index_carry outputs");

  const DataType F32 = DataType::Float32, U8 = DataType::Uint8;
  for (size_t i : {0, 1, 2, 3, 4, 5, 7, 10, 11, 12, 13, 14, 15, 16, 18}) {
    TARNEL_TRY(require_dtype(kInputNames[i], in[i].dtype, F32));
  }
  TARNEL_TRY(require_dtype(kInputNames[6], in[6].dtype, U8));
  TARNEL_TRY(require_dtype(kInputNames[17], in[17].dtype, U8));
  TARNEL_TRY(require_dtype(kInputNames[8], in[8].dtype, DataType::Int32));
  TARNEL_TRY(require_dtype(kInputNames[9], in[9].dtype, DataType::Int64));
  constexpr std::string_view kOutputs[6] = {"Y", "present_compressed_kv", "present_compression_carry",
                                            "present_index_key", "present_index_carry", "selected_indices"};
  const DataType out_types[6] = {F32, U8, F32, U8, F32, DataType::Int32};
  for (size_t o = 0; o < out.size(); ++o) TARNEL_TRY(require_dtype(kOutputs[o], out[o].dtype, out_types[o]));

  // Shapes.
  const auto [B, S, H, D] = TARNEL_TRY(shape4("query", in[0].dims));
  if (D != 512 || c.qk_rope_head_dim != 64) {
    return std::unexpected(unsupported(
        cat("ratio-4 stateful compression is frozen to D=512 and RD=64, got D=", D, ", RD=", c.qk_rope_head_dim)));
  }
  // The index width must be 128 because the key finaliser works on exactly that many values.
  if (c.index_head_dim != kIndexDim) {
    return std::unexpected(unsupported(cat("ratio-4 index compression is frozen to ID=128, got ", c.index_head_dim)));
  }
  if (H != c.num_heads || S == 0 || D != c.head_dim) {
    return fail(cat("query must be non-empty and end in [num_heads=", c.num_heads, ", head_dim=", c.head_dim,
                    "], got ", dims_text(in[0].dims)));
  }
  const auto current = TARNEL_TRY(shape3("current_kv", in[1].dims));
  if (current[0] != B || current[2] != D) {
    return fail(cat("current_kv must have shape [B,K,D] with B=", B, ", D=", D, ", got ", dims_text(in[1].dims)));
  }
  const uint64_t K = current[1];
  const uint64_t IH = c.index_num_heads;
  // The four per-position streams are checked in one loop: compressor values and gates are 2 * D
  // wide, index values and gates kIndexWidth.
  for (auto [i, width] : {std::pair<size_t, uint64_t>{2, 2 * D}, {3, 2 * D}, {13, kIndexWidth}, {14, kIndexWidth}}) {
    const auto s3 = TARNEL_TRY(shape3(kInputNames[i], in[i].dims));
    const std::array<uint64_t, 3> want = {B, S, width};
    if (s3 != want) {
      return fail(cat(kInputNames[i], " must have shape ", dims_text(want), ", got ", dims_text(in[i].dims)));
    }
  }
  // Both carries have 8 slots with 2 channels each, against 4 rows of learned offsets, so a carry
  // spans two blocks of 4 positions.
  if (!same(in[4].dims, {4, 2 * D}) || !same(in[5].dims, {D}) || !same(in[7].dims, {B, 8, 2, 2 * D}) ||
      !same(in[11].dims, {B, S, IH, kIndexDim}) || !same(in[12].dims, {B, S, IH}) ||
      !same(in[15].dims, {4, kIndexWidth}) || !same(in[16].dims, {kIndexDim}) ||
      !same(in[18].dims, {B, 8, 2, kIndexWidth})) {
    return fail(cat("ratio-4 compressor/index tensor shape mismatch: ape=", dims_text(in[4].dims),
                    ", norm=", dims_text(in[5].dims), ", carry=", dims_text(in[7].dims),
                    ", index_query=", dims_text(in[11].dims), ", index_weight=", dims_text(in[12].dims),
                    ", index_ape=", dims_text(in[15].dims), ", index_norm=", dims_text(in[16].dims),
                    ", index_carry=", dims_text(in[18].dims)));
  }
  if (!same(in[8].dims, {B}) || in[9].rank() != 0) {
    return fail(cat("seqlens_k must be [", B, "] and total_sequence_length scalar, got ", dims_text(in[8].dims),
                    " and ", dims_text(in[9].dims)));
  }
  if (!same(in[10].dims, {H})) return fail(cat("head_sink must have shape [", H, "], got ", dims_text(in[10].dims)));

  // Sequence positions.
  const SequencePositions pos = TARNEL_TRY(sequence_positions(
      in[8], in[9], B, S, K, {"v1 requires total_sequence_length == seqlens_k[b] + 1", "current_kv starts at "}));
  const uint64_t T = pos.T, P = pos.P;
  // Records complete every 4 positions. With P = 5 and S = 4, T is 9, so 1 record is past, 2 exist
  // in total and 1 is new; position 8 has no complete block yet.
  const uint64_t n_past = P / 4, n_total = T / 4, n_new = n_total - n_past;
  const uint64_t W = TARNEL_TRY(stored_width(CacheFormat::Fp8E4m3Block64, D, 64));
  // For 128 values in blocks of 32 the stored key is 4 * 17 = 68 bytes, the width that scoring
  // uses to step through the past keys.
  const uint64_t WI = TARNEL_TRY(stored_width(CacheFormat::Fp4E2m1Block32, kIndexDim, 0));
  // The selection width shrinks when few records exist: a top-k of 16 at T = 40 gives 10, and at T
  // = 3 it gives 0. This value also fixes the last extent of selected_indices and the number of
  // record columns in the bias.
  const uint64_t k = std::min(c.index_topk, n_total);
  const uint64_t window = dense_window(T, S, K);

  // Cache and output shapes.
  const auto past_kv_dims = TARNEL_TRY(shape3("past_compressed_kv", in[6].dims));
  const std::array<uint64_t, 3> want_kv = {B, n_past, W}, want_index = {B, n_past, WI};
  // One message covers both caches, because they must agree on the number of past records.
  auto past_shapes = [&] {
    return fail(cat("ratio-4 past cache shapes must be [", B, ",", n_past, ",", W, "] and [", B, ",", n_past, ",", WI,
                    "], got ", dims_text(in[6].dims), " and ", dims_text(in[17].dims)));
  };
  if (past_kv_dims != want_kv) return past_shapes();
  if (TARNEL_TRY(shape3("past_index_key", in[17].dims)) != want_index) return past_shapes();
  const Dims y = {B, S, H, D}, cache = {B, n_total, W}, carry = {B, 8, 2, 2 * D}, index = {B, n_total, WI},
             index_carry = {B, 8, 2, kIndexWidth};
  if (!same(out[0].dims, y) || !same(out[1].dims, cache) || !same(out[2].dims, carry) || !same(out[3].dims, index) ||
      !same(out[4].dims, index_carry)) {
    return fail(cat("ratio-4 output shape mismatch: expected Y=", dims_text(y), ", cache=", dims_text(cache),
                    ", carry=", dims_text(carry), ", index=", dims_text(index), ", index_carry=",
                    dims_text(index_carry), "; got ", dims_text(out[0].dims), ", ", dims_text(out[1].dims), ", ",
                    dims_text(out[2].dims), ", ", dims_text(out[3].dims), ", ", dims_text(out[4].dims)));
  }
  // The shape repeats the choice along the index-head axis, although the selection itself has no
  // such axis.
  if (out.size() == 6 && !same(out[5].dims, {B, IH, S, k})) {
    return fail(cat("selected_indices must have shape [", B, ",", IH, ",", S, ",", k,
                    "]; each index-head row repeats the shared selection, got ", dims_text(out[5].dims)));
  }

  // Values.
  static constexpr size_t kRead[] = {0, 1, 2, 3, 4, 5, 7, 10, 11, 12, 13, 14, 15, 16, 18};
  // The vectors follow the order of kRead. Inputs 6 and 17 are byte caches and 8 and 9 are
  // integers, so none of these are read here, and input 18 ends up as v[14].
  std::vector<std::vector<float>> v = TARNEL_TRY(read_inputs(in, kRead));
  std::vector<float> &query = v[0], &current_kv = v[1], &ckv = v[2], &cgate = v[3], &cape = v[4], &cnorm = v[5],
                     &ccarry = v[6], &sink = v[7], &iquery = v[8], &iweight = v[9], &ikv = v[10], &igate = v[11],
                     &iape = v[12], &inorm = v[13], &icarry = v[14];
  size_t at = 0;
  for (size_t i : kRead) {
    // Both carries skip this test, since on a first call their contents are discarded; later calls
    // check them through validate_carry.
    if (i != 7 && i != 18) TARNEL_TRY(require_finite(kInputNames[i], v[at]));
    ++at;
  }
  // A first call ignores whatever the carries hold; it resets them instead.
  if (T == S) {
    // The two carries are reset or validated together, because both streams are at the same
    // position.
    reset_ratio4_carry(ccarry, B, 2 * D);
    reset_ratio4_carry(icarry, B, kIndexWidth);
  } else {
    TARNEL_TRY(validate_carry(ccarry, B, 8, 2 * D));
    TARNEL_TRY(validate_carry(icarry, B, 8, kIndexWidth));
  }
  // The past caches stay stored: only the selected records are expanded.
  const DenseInput past_kv = TARNEL_TRY(stored_cache(in[6], {B, 1, n_past, W}, D, 64, CacheFormat::Fp8E4m3Block64));
  // The views of the stored bytes serve twice: selection and attention read them, and the output
  // step copies them as they are, so old records are never quantised again.
  const DenseInput past_keys =
      TARNEL_TRY(stored_cache(in[17], {B, 1, n_past, WI}, kIndexDim, 0, CacheFormat::Fp4E2m1Block32));

  // Compression of both streams.
  const uint64_t rd = c.qk_rope_head_dim;
  // Bundles what the compressor needs: the carry, the batch and position layout, the offsets, the
  // record and stored widths, the expected record count and a callback that turns a pooled vector
  // into a finished record. The callback captures by reference, so the stream must not outlive
  // this call.
  Ratio4Stream attention{ccarry, B, S, P, cape, D, W, n_new,
                         [&](std::span<const float> pooled, uint64_t position) -> Result<FinalizedRecord> {
                           FinalizedRecord r = TARNEL_TRY(
                               finalize_attention_record(pooled, cnorm, D, rd, position, c.cache_format));
                           // The present cache is built from packed bytes, so a record that has
                           // only logical values cannot be used here.
                           if (!r.packed) return fail("missing packed ratio-4 attention record");
                           return r;
                         }};
  // Must run before the carry is written, as the stream works on the same buffer that later
  // becomes present_compression_carry.
  const CompressedRecords records = TARNEL_TRY(compress_ratio4_stream(ckv, cgate, attention));
  // The second stream shares B, S, P and n_new with the first, which keeps record j of one paired
  // with record j of the other. Only the widths, offsets, carry and finaliser differ.
  Ratio4Stream keys{icarry, B, S, P, iape, kIndexDim, WI, n_new,
                    [&](std::span<const float> pooled, uint64_t position) {
                      // With rd = 64 and 128 values, the rotation touches the upper half of the
                      // key, the same half that is rotated in each query head.
                      return finalize_index_key(pooled, inorm, rd, position);
                    }};
  const CompressedRecords index_records = TARNEL_TRY(compress_ratio4_stream(ikv, igate, keys));

  // Selection and attention.
  const IndexKeys index_keys{past_keys.bytes(), n_past, index_records.logical, n_new};
  // Yields k record numbers per token, shaped [B, S, k]. The numbers count past and new records as
  // one list, and queries near the start of the call can have rows padded with -1 because fewer
  // blocks have ended by then.
  const std::vector<int32_t> selection =
      TARNEL_TRY(select_ratio4_topk(iquery, {B, S, IH, kIndexDim}, index_keys, iweight, P, k));
  std::optional<AttentionBias> bias;
  // Columns are the k selected slots and then the window, not all n_total records as in the
  // ratio-128 path. With k = 10 and a window of 128 the last extent is 138.
  if (in.size() == 20 && in[19].data != nullptr) bias = TARNEL_TRY(AttentionBias::create(in[19], {B, H, S, k + window}));
  AttentionArgs args;
  args.query = query;
  args.dims = {B, S, H, D};
  args.dense = current_kv;
  // Here T is the count of dense rows, K, and d0 gives the absolute position of the first one.
  args.T = K;
  args.Wd = D;
  args.d0 = pos.C0;
  // Only the new records are passed as floats. The past ones come through the packed fields below,
  // so C counts both sources together: packed_count past records, then n_new emitted ones.
  args.compressed = records.logical;
  args.C = n_total;
  args.packed = past_kv.bytes();
  args.packed_count = n_past;
  args.packed_width = W;
  // Matches the rotary width used to size and open the stored cache; a different value would make
  // the record layout disagree with packed_width.
  args.packed_rd = 64;
  args.scale = c.scale;
  args.start = P;
  args.G = window;
  args.sink = sink;
  args.bias = bias ? &*bias : nullptr;
  // The selection tells the attention which k records each token may use, and all query heads of
  // that token share the same row.
  const std::vector<float> result = TARNEL_TRY(ratio4_attention(args, selection, k));

  TARNEL_TRY(write_dense_f32(out[0], result));
  // Each batch row becomes its n_past old records followed by its n_new fresh ones, so record
  // numbers stay valid in the next call.
  TARNEL_TRY(write_combined_records(out[1], in, past_kv.bytes(), records.packed, B, n_past, n_new, W));
  TARNEL_TRY(write_dense_f32(out[2], ccarry));
  // The index cache grows in step with the attention cache, so the next call finds equal past
  // counts in both.
  TARNEL_TRY(write_combined_records(out[3], in, past_keys.bytes(), index_records.packed, B, n_past, n_new, WI));
  TARNEL_TRY(write_dense_f32(out[4], icarry));
  // Copies each batch row's [S, k] block once per index head.
  if (out.size() == 6) TARNEL_TRY(write_shared_selected_i32(out[5], selection, B, IH, S, k));
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
