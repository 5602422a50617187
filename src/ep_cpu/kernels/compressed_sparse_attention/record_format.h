// The compressed KV cache records: their three stored formats, the writer
// that turns a pooled vector into a record (RMS normalisation, rotary tail,
// FP8 block rounding of the rest), the reader that expands a cache tensor into
// f32 records, and the joining of past and new records into a present cache.
//
// A hybrid FP8 record of D values with a rotary tail of RD is, back to back:
// per block k of 64 non-rotary values one E8M0 scale byte then 64 E4M3FN
// codes (65 bytes), then the RD tail values as little-endian BF16. An FP4
// record is per block of 32 values one scale byte then 16 bytes of two E2M1
// codes each (low nibble first). The "logical" record is what a reader of the
// stored one obtains, so every format rounds the non-rotary part through FP8.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/compressed_sparse_attention/csa_common.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

enum class CacheFormat : uint8_t { F32 = 0, Fp8E4m3Block64 = 1, Fp4E2m1Block32 = 2 };

std::string_view format_name(CacheFormat f);  // the variant name, e.g. "Fp8E4m3Block64"
std::ostream& operator<<(std::ostream& os, CacheFormat f);

// "f32", "fp8_e4m3_block64" or "fp4_e2m1_block32", exactly.
Result<CacheFormat> parse_cache_format(std::string_view text);
// Bytes of one record (f32 elements for F32) of D values with rotary tail RD.
Result<uint64_t> stored_width(CacheFormat format, uint64_t D, uint64_t RD);

inline constexpr uint64_t kFp8Block = 64;
inline constexpr uint64_t kFp8BlockBytes = 65;
inline constexpr uint64_t kFp4Block = 32;
inline constexpr uint64_t kFp4BlockBytes = 17;

// ceil(log2(v)) as f32 arithmetic, converted to i32 with saturation (NaN: 0):
// the exponent of a block's E8M0 scale.
inline int32_t ceil_log2(float v) {
  const float e = std::ceil(std::log2(v));
  if (std::isnan(e)) return 0;
  if (e >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (e <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(e);
}

// One FP8 E4M3FN block of 64 finite values: the E8M0 scale byte and codes.
Result<uint8_t> encode_fp8_block(std::span<const float> x, std::span<uint8_t> codes);

// Rotates adjacent pairs of `tail` by the compressed-cache frequencies at
// `position`, rounding each result to BF16. An odd length fails.
Result<void> apply_compressed_rope(std::span<float> tail, uint64_t position);

struct FinalizedRecord {
  std::vector<float> logical;                 // D values
  std::optional<std::vector<uint8_t>> packed;  // Fp8E4m3Block64 only
};

// The record of `pooled` (D values) with RMS-norm weights `norm` (D values),
// rotary tail RD rotated at `position`, in `format`.
Result<FinalizedRecord> finalize_attention_record(std::span<const float> pooled, std::span<const float> norm,
                                                  uint64_t D, uint64_t RD, uint64_t position, CacheFormat format);

// The records of a cache tensor [d0, d1, d2, W] (F32: any Float32 tensor) as
// d0 * d1 * d2 * D f32 values.
Result<std::vector<float>> dequantize_cache(const tarnel_ep_api::TensorView& cache, std::array<uint64_t, 4> dims,
                                            uint64_t D, uint64_t RD, CacheFormat format);
// The same over the stored bytes of `records` packed records of width W.
Result<std::vector<float>> dequantize_packed(std::span<const uint8_t> bytes, uint64_t records, uint64_t D, uint64_t RD,
                                             CacheFormat format);

// One stored record of `format` (FP8 hybrid or FP4) decoded into D values;
// fails as the block decoders do.
Result<void> decode_record(std::span<const uint8_t> record, uint64_t D, uint64_t RD, CacheFormat format,
                           std::span<float> out);
// The same for a record validate_packed has passed, without checks; the
// values are bit for bit those of decode_record.
void decode_record_unchecked(const uint8_t* record, uint64_t D, uint64_t RD, CacheFormat format, float* out);
// Whether all `records` stored records would decode, without expanding them:
// the first that would not (in record order) fails with the reader's error.
Result<void> validate_packed(std::span<const uint8_t> bytes, uint64_t records, uint64_t D, uint64_t RD,
                             CacheFormat format);

// The stored bytes of a packed cache tensor [d0, d1, d2, W], checked as
// dequantize_cache reads it (and failing as it does) but not expanded.
Result<DenseInput> stored_cache(const tarnel_ep_api::TensorView& cache, std::array<uint64_t, 4> dims, uint64_t D,
                                uint64_t RD, CacheFormat format);

// Per batch the P past records, then the E emitted ones: [B, P + E, W].
Result<std::vector<uint8_t>> combine_packed_records(std::span<const uint8_t> past, std::span<const uint8_t> emitted,
                                                    uint64_t B, uint64_t P, uint64_t E, uint64_t W);
Result<std::vector<float>> combine_logical_records(std::span<const float> past, std::span<const float> emitted,
                                                   uint64_t B, uint64_t P, uint64_t E, uint64_t D);

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
