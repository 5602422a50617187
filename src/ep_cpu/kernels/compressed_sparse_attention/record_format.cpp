/*
 * Writes, checks, expands and joins KV cache records. On the way in, a pooled vector is rounded,
 * RMS-normalised and rotated in its tail; the rest goes through FP8 encoding and straight back
 * through the decoder, so the logical values are those an FP8 reader obtains. On the way out,
 * stored bytes pass dtype, width and size checks, then validate_packed, and only then the
 * table-driven decoder, which reports no errors and relies on that order. stored_width supplies
 * the record stride for both directions.
 */
#include "ep_cpu/kernels/compressed_sparse_attention/record_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"
#include "ep_cpu/kernels/quantize/block_dequant.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;
namespace skv = sparse_kv_gather;

namespace {

constexpr uint64_t kMaxSize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Divides by the block scale and rounds to the nearest E4M3FN code. Magnitudes from 448, the
// largest finite value, saturate to 0x7E, and zero keeps its sign. A quotient of 1.0 gives k = 0,
// q = 8, exponent 7, mantissa 0 and so code 0x38.
uint8_t fp8_code(float x, float scale) {
  const float v = std::clamp(x / scale, -448.0f, 448.0f);
  const uint8_t sign = std::signbit(v) ? 0x80 : 0x00;
  const float a = std::fabs(v);
  if (a == 0.0f) return sign;
  if (a >= 448.0f) return sign | 0x7E;
  // Below 2^-6 the codes are subnormal with a step of 2^-9, hence the factor 512. Rounding can
  // reach 8, one past the three mantissa bits, and 0x08 is then exactly the smallest normal value.
  if (a < 0x1p-6f) {
    const float m = std::min(std::nearbyint(a * 512.0f), 255.0f);
    if (m == 0.0f) return sign;
    if (m <= 7.0f) return sign | static_cast<uint8_t>(m);
    return sign | 0x08;
  }
  const float lg = std::floor(std::log2(a));
  const int32_t k = std::isnan(lg) ? 0 : static_cast<int32_t>(lg);
  // q is the significand in eighths, from 8 to 16. Rounding up to 16 carries into the next
  // exponent: 1.97 gives k = 0 and q = 16, so the code becomes 0x40, which is 2.0. If log2 itself
  // rounds up just below a power of two, q is 8 with k one higher, which is the same code.
  const float q = std::nearbyint(a / std::ldexp(1.0f, k - 3));
  int32_t exponent = k + 7, mantissa = 0;
  if (q == 16.0f) {
    exponent += 1;
  } else {
    mantissa = static_cast<int32_t>(q) - 8;
  }
  const int32_t code = std::min(exponent * 8 | mantissa, 0x7E);
  return sign | static_cast<uint8_t>(code);
}

// Interleaves the sources batch by batch, as each is laid out as its own [B, rows, W] array. With
// B = 2, P = 1, E = 2 and W = 3, pw is 3 and ew is 6, so batch 1 starts at 9 and takes past
// elements 3 to 5 and emitted elements 6 to 11. Longer sources are accepted, shorter ones fail.
template <class T>
Result<std::vector<T>> combine(std::span<const T> past, std::span<const T> emitted, uint64_t B, uint64_t P, uint64_t E,
                               uint64_t W, std::string_view kind) {
  uint64_t N = 0;
  if (__builtin_add_overflow(P, E, &N)) return fail(cat("combined ", kind, " record count overflow"));
  const std::array<uint64_t, 3> dims = {B, N, W};
  const std::string name = cat("combined ", kind, " cache");
  const uint64_t size = TARNEL_TRY(skv::checked_product(dims, name));
  auto out = TARNEL_TRY(skv::fallible_filled<T>(size, name, T{}));
  uint64_t pw = 0, ew = 0;
  if (__builtin_mul_overflow(P, W, &pw)) return fail(cat("past ", kind, " row width overflow"));
  if (__builtin_mul_overflow(E, W, &ew)) return fail(cat("emitted ", kind, " row width overflow"));
  for (uint64_t b = 0; b < B; ++b) {
    // Every product and sum stays below `size`, which did not overflow.
    const uint64_t dst = b * (pw + ew);
    if (b * pw + pw > past.size()) return fail(cat("past ", kind, " source is out of bounds"));
    if (b * ew + ew > emitted.size()) return fail(cat("emitted ", kind, " source is out of bounds"));
    // Empty parts are skipped because an empty span may carry a null pointer, which memcpy must
    // not be given.
    if (pw) std::memcpy(out.data() + dst, past.data() + b * pw, pw * sizeof(T));
    if (ew) std::memcpy(out.data() + dst + pw, emitted.data() + b * ew, ew * sizeof(T));
  }
  return out;
}

}  // namespace

std::string_view format_name(CacheFormat f) {
  switch (f) {
    case CacheFormat::F32: return "F32";
    case CacheFormat::Fp8E4m3Block64: return "Fp8E4m3Block64";
    case CacheFormat::Fp4E2m1Block32: return "Fp4E2m1Block32";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, CacheFormat f) { return os << format_name(f); }

Result<CacheFormat> parse_cache_format(std::string_view text) {
  if (text == "f32") return CacheFormat::F32;
  if (text == "fp8_e4m3_block64") return CacheFormat::Fp8E4m3Block64;
  if (text == "fp4_e2m1_block32") return CacheFormat::Fp4E2m1Block32;
  return std::unexpected(unsupported(
      cat("cache_format='", text, "' is unsupported; expected f32, fp8_e4m3_block64, or fp4_e2m1_block32")));
}

// The unit depends on the format: F32 counts floats, the packed formats count bytes. With D = 128
// and RD = 64 the hybrid FP8 width is one 65-byte block plus 128 tail bytes, 193; FP4 ignores RD
// and gives 4 + 64 = 68. Readers step from record to record by this value.
Result<uint64_t> stored_width(CacheFormat format, uint64_t D, uint64_t RD) {
  switch (format) {
    case CacheFormat::F32:
      return D;
    case CacheFormat::Fp8E4m3Block64: {
      // This test comes first because D - RD is unsigned and would wrap to a huge value.
      if (RD > D) return fail(cat("qk_rope_head_dim ", RD, " exceeds head_dim ", D));
      if ((D - RD) % kFp8Block != 0) {
        return fail(cat("non-RoPE head dimension ", D - RD, " must be divisible by FP8 block size ", kFp8Block));
      }
      uint64_t blocks = 0, tail = 0, sum = 0;
      if (__builtin_mul_overflow((D - RD) / kFp8Block, kFp8BlockBytes, &blocks)) {
        return fail("FP8 cache record width overflow");
      }
      if (__builtin_mul_overflow(RD, uint64_t{2}, &tail)) return fail("BF16 RoPE tail width overflow");
      if (__builtin_add_overflow(blocks, tail, &sum) || sum > kMaxSize) {
        return fail("hybrid cache record width overflow or exceeds isize::MAX");
      }
      return sum;
    }
    case CacheFormat::Fp4E2m1Block32: {
      if (D % kFp4Block != 0) return fail(cat("head_dim ", D, " must be divisible by FP4 block size ", kFp4Block));
      const uint64_t w = D / kFp4Block + D / 2;
      if (w > kMaxSize) return fail("FP4 cache record width overflow or exceeds isize::MAX");
      return w;
    }
  }
  return fail("unknown cache format");
}

// Picks a power-of-two scale that brings the largest magnitude within 448, then codes each value
// against it. For a largest magnitude of 1.0, log2(1 / 448) is about -8.8, so e = -8, the returned
// byte is 119, and 1.0 is coded as 256, which is 0x78. On failure codes is left untouched.
Result<uint8_t> encode_fp8_block(std::span<const float> x, std::span<uint8_t> codes) {
  // The floor gives an all-zero block a usable scale, exponent -22 and byte 105, instead of taking
  // log2(0).
  float amax = 1e-4f;
  for (float v : x) {
    if (!std::isfinite(v)) return std::unexpected(block_dequant::error("FP8 E4M3FN input contains a non-finite value"));
    amax = std::max(amax, std::fabs(v));
  }
  const int32_t e = ceil_log2(amax / 448.0f);
  int32_t byte = 0;
  if (__builtin_add_overflow(e, 127, &byte) || byte < 1 || byte > 254) {
    return std::unexpected(block_dequant::error("FP8 E4M3FN E8M0 scale exponent is out of range"));
  }
  const float scale = std::ldexp(1.0f, e);
  for (size_t i = 0; i < x.size(); ++i) codes[i] = fp8_code(x[i], scale);
  return static_cast<uint8_t>(byte);
}

// The frequency falls geometrically with the pair index i and is blended towards one sixteenth of
// itself. The ramp is 0 up to i = 15 and 1 from i = 25; at i = 20 it is 0.5, giving base *
// 0.53125. At position 0 the rotation is the identity and only the BF16 rounding remains.
Result<void> apply_compressed_rope(std::span<float> tail, uint64_t position) {
  const size_t n = tail.size();
  if (n == 0) return {};
  if (n % 2 != 0) return fail("compressed RoPE tail width must be even");
  const float pos = static_cast<float>(position);
  for (size_t i = 0; i < n / 2; ++i) {
    const float base = std::pow(160000.0f, -static_cast<float>(2 * i) / static_cast<float>(n));
    const float ramp = std::clamp((static_cast<float>(i) - 15.0f) / 10.0f, 0.0f, 1.0f);
    const float frequency = base * 0.0625f * ramp + (1.0f - ramp) * base;
    const float angle = frequency * pos;
    const float c = std::cos(angle), s = std::sin(angle);
    // Both values are copied out first because the second result still needs the old x after
    // tail[2 * i] is overwritten.
    const float x = tail[2 * i], y = tail[2 * i + 1];
    tail[2 * i] = round_bf16(c * x - s * y);
    tail[2 * i + 1] = round_bf16(c * y + s * x);
  }
  return {};
}

// The order matters: round, normalise, rotate the last RD values, then quantise the rest block by
// block. The 64-value block rule applies to F32 and FP4 as well, because the logical values pass
// through FP8 whatever the format. For those two, `packed` stays empty.
Result<FinalizedRecord> finalize_attention_record(std::span<const float> pooled, std::span<const float> norm,
                                                  uint64_t D, uint64_t RD, uint64_t position, CacheFormat format) {
  if (pooled.size() != D || norm.size() != D) return fail("compressed record finalization width mismatch");
  if (RD % 2 != 0 || RD > D) return fail(cat("qk_rope_head_dim must be even and <= head_dim, got ", RD, " for ", D));
  FinalizedRecord r;
  r.logical.resize(D);
  float sum = 0.0f;
  for (uint64_t i = 0; i < D; ++i) {
    r.logical[i] = round_bf16(pooled[i]);
    sum += r.logical[i] * r.logical[i];
    if (!std::isfinite(sum)) return fail("RMSNorm square sum is non-finite");
  }
  const float inv = 1.0f / std::sqrt(sum / static_cast<float>(D) + 1e-6f);
  for (uint64_t i = 0; i < D; ++i) r.logical[i] = round_bf16((r.logical[i] * inv) * norm[i]);
  TARNEL_TRY(apply_compressed_rope(std::span(r.logical).subspan(D - RD), position));
  if ((D - RD) % kFp8Block != 0) {
    return fail(cat("non-RoPE head dimension ", D - RD, " must be divisible by ", kFp8Block));
  }
  const uint64_t W = TARNEL_TRY(stored_width(format, D, RD));
  const bool packed = format == CacheFormat::Fp8E4m3Block64;
  std::vector<uint8_t> bytes;
  if (packed) bytes.reserve(W);
  uint8_t codes[kFp8Block];
  for (uint64_t k = 0; k < (D - RD) / kFp8Block; ++k) {
    const std::span<float> block = std::span(r.logical).subspan(k * kFp8Block, kFp8Block);
    const uint8_t scale = TARNEL_TRY(encode_fp8_block(block, codes));
    // Decoding into the same block replaces the unrounded values with the ones a reader will see,
    // and a block the decoder refuses fails here, at write time.
    TARNEL_TRY(block_dequant::dequantize_fp8_e4m3_block(scale, codes, block));
    if (packed) {
      bytes.push_back(scale);
      bytes.insert(bytes.end(), codes, codes + kFp8Block);
    }
  }
  if (packed) {
    for (uint64_t i = D - RD; i < D; ++i) {
      // The tail left apply_compressed_rope already rounded to BF16. 1.0 has the bits 0x3F80 and
      // is stored as 0x80, 0x3F.
      const uint16_t bits = tarnel_ir::f32_to_bf16_bits(r.logical[i]);
      bytes.push_back(static_cast<uint8_t>(bits & 0xFF));
      bytes.push_back(static_cast<uint8_t>(bits >> 8));
    }
    if (bytes.size() != W) return fail(cat("hybrid FP8/BF16 record has ", bytes.size(), " bytes, expected ", W));
    r.packed = std::move(bytes);
  }
  return r;
}

namespace {

// The decoders' values: E4M3FN codes and E8M0 scales as tables.
struct CodeTables {
  float fp8[256];
  float scale[256];
  CodeTables() {
    for (int c = 0; c < 256; ++c) {
      fp8[c] = block_dequant::e4m3fn_value(static_cast<uint8_t>(c));
      auto s = block_dequant::require_finite_scale("", static_cast<uint8_t>(c));
      // A scale byte that require_finite_scale rejects becomes 0 here, so a lookup cannot report
      // it; that is left to validate_packed.
      scale[c] = s ? *s : 0.0f;
    }
  }
};
const CodeTables& tables() {
  static const CodeTables t;
  return t;
}

// Scale bytes from here on may overflow with a large code; below it every
// product of a code and the scale is finite.
constexpr uint8_t kLargeScale = 240;

}  // namespace

// Any format but FP4 is read as the hybrid layout, so F32 is not a valid argument. Lengths are not
// tested here: record must hold stored_width bytes and out must hold D values.
Result<void> decode_record(std::span<const uint8_t> record, uint64_t D, uint64_t RD, CacheFormat format,
                           std::span<float> out) {
  const bool fp4 = format == CacheFormat::Fp4E2m1Block32;
  const uint64_t block = fp4 ? kFp4Block : kFp8Block, block_bytes = fp4 ? kFp4BlockBytes : kFp8BlockBytes;
  const uint64_t covered = fp4 ? D : D - RD;
  for (uint64_t k = 0; k < covered / block; ++k) {
    const uint8_t* blk = record.data() + k * block_bytes;
    const std::span<float> values = out.subspan(k * block, block);
    if (fp4) {
      TARNEL_TRY(block_dequant::dequantize_fp4_e2m1_block(blk[0], std::span(blk + 1, block / 2), values));
    } else {
      TARNEL_TRY(block_dequant::dequantize_fp8_e4m3_block(blk[0], std::span(blk + 1, block), values));
    }
  }
  if (!fp4) {
    const uint8_t* tail = record.data() + (D - RD) / kFp8Block * kFp8BlockBytes;
    for (uint64_t t = 0; t < RD; ++t) {
      out[D - RD + t] = tarnel_ir::bf16_bits_to_f32(static_cast<uint16_t>(tail[2 * t] | (tail[2 * t + 1] << 8)));
    }
  }
  return {};
}

// Table lookups replace the block decoders' checks, so a bad code or scale would yield a wrong
// value rather than an error. Call it only after validate_packed has accepted the same bytes with
// the same D, RD and format.
void decode_record_unchecked(const uint8_t* rec, uint64_t D, uint64_t RD, CacheFormat format, float* out) {
  const CodeTables& t = tables();
  if (format == CacheFormat::Fp4E2m1Block32) {
    for (uint64_t k = 0; k < D / kFp4Block; ++k) {
      const uint8_t* blk = rec + k * kFp4BlockBytes;
      const float scale = t.scale[blk[0]];
      for (uint64_t i = 0; i < kFp4Block / 2; ++i) {
        // The low nibble is the earlier value: byte 0x21 yields code 1 at the even index and code
        // 2 at the odd one.
        out[k * kFp4Block + 2 * i] = block_dequant::e2m1_value(blk[1 + i] & 15) * scale;
        out[k * kFp4Block + 2 * i + 1] = block_dequant::e2m1_value(blk[1 + i] >> 4) * scale;
      }
    }
    return;
  }
  for (uint64_t k = 0; k < (D - RD) / kFp8Block; ++k) {
    const uint8_t* blk = rec + k * kFp8BlockBytes;
    const float scale = t.scale[blk[0]];
    for (uint64_t j = 0; j < kFp8Block; ++j) out[k * kFp8Block + j] = t.fp8[blk[1 + j]] * scale;
  }
  const uint8_t* tail = rec + (D - RD) / kFp8Block * kFp8BlockBytes;
  for (uint64_t i = 0; i < RD; ++i) {
    out[D - RD + i] = tarnel_ir::bf16_bits_to_f32(static_cast<uint16_t>(tail[2 * i] | (tail[2 * i + 1] << 8)));
  }
}

// A cheap scan marks records that might fail, and only those are decoded in full. Being marked is
// not a failure: a scale byte of 240 with small codes still passes. The BF16 tail is not scanned,
// because decode_record accepts whatever bits it holds.
Result<void> validate_packed(std::span<const uint8_t> bytes, uint64_t records, uint64_t D, uint64_t RD,
                             CacheFormat format) {
  const uint64_t W = TARNEL_TRY(stored_width(format, D, RD));
  if (records == 0) return {};
  if (W != 0 && bytes.size() / W < records) return fail("packed cache block is out of bounds");
  const bool fp4 = format == CacheFormat::Fp4E2m1Block32;
  const uint64_t block_bytes = fp4 ? kFp4BlockBytes : kFp8BlockBytes;
  const uint64_t blocks = fp4 ? D / kFp4Block : (D - RD) / kFp8Block;
  std::vector<float> scratch;
  for (uint64_t r = 0; r < records; ++r) {
    const uint8_t* rec = bytes.data() + r * W;
    bool suspect = false;
    for (uint64_t k = 0; k < blocks; ++k) {
      const uint8_t* blk = rec + k * block_bytes;
      suspect |= blk[0] >= kLargeScale;
      if (!fp4) {
        uint8_t nan = 0;
        for (uint64_t j = 1; j <= kFp8Block; ++j) nan |= static_cast<uint8_t>((blk[j] & 0x7F) == 0x7F);
        suspect |= nan != 0;
      }
    }
    if (!suspect) continue;
    // The reader's own decoder names the fault, or finds none.
    scratch.resize(D);
    TARNEL_TRY(decode_record(std::span(rec, W), D, RD, format, scratch));
  }
  return {};
}

// Makes two passes, validating all records before the first is expanded, which the unchecked
// decoder requires. The size checks and the allocation come earlier still, so an oversized count
// is reported ahead of a bad record.
Result<std::vector<float>> dequantize_packed(std::span<const uint8_t> bytes, uint64_t records, uint64_t D, uint64_t RD,
                                             CacheFormat format) {
  const uint64_t W = TARNEL_TRY(stored_width(format, D, RD));
  uint64_t count = 0;
  if (__builtin_mul_overflow(records, D, &count)) return fail("dequantized cache element count overflow");
  const std::array<uint64_t, 2> dims = {records, D};
  TARNEL_TRY(skv::checked_layout(dims, 4, "dequantized cache"));
  auto out = TARNEL_TRY(skv::fallible_filled<float>(count, "dequantized cache", 0.0f));
  if (records == 0) return out;
  // W * records fits: the caller's byte layout was checked.
  if (W != 0 && bytes.size() / W < records) return fail("packed cache block is out of bounds");
  TARNEL_TRY(validate_packed(bytes, records, D, RD, format));
  for (uint64_t r = 0; r < records; ++r) decode_record_unchecked(bytes.data() + r * W, D, RD, format, out.data() + r * D);
  return out;
}

namespace {

struct StoredCache {
  DenseInput bytes;
  uint64_t records = 0;
};

// Front end shared by both readers, so dtype, width and layout faults surface in the same order
// and wording. The last dimension must equal stored_width exactly, with no padding after a record.
Result<StoredCache> read_stored(const tarnel_ep_api::TensorView& cache, std::array<uint64_t, 4> dims, uint64_t D,
                                uint64_t RD, CacheFormat format) {
  TARNEL_TRY(require_dtype("cache", cache.dtype, DataType::Uint8));
  const uint64_t W = TARNEL_TRY(stored_width(format, D, RD));
  if (dims[3] != W) {
    return fail(cat("cache stored record width must be ", W, " for ", format, ", got ", dims[3]));
  }
  TARNEL_TRY(skv::checked_layout(dims, 1, "packed cache"));
  StoredCache c{TARNEL_TRY(DenseInput::of(cache)), 0};
  const std::array<uint64_t, 3> record_dims = {dims[0], dims[1], dims[2]};
  c.records = TARNEL_TRY(skv::checked_product(record_dims, "packed cache record count"));
  return c;
}

}  // namespace

Result<std::vector<float>> dequantize_cache(const tarnel_ep_api::TensorView& cache, std::array<uint64_t, 4> dims,
                                            uint64_t D, uint64_t RD, CacheFormat format) {
  // For F32 the tensor is read as plain floats; dims, D and RD take no part.
  if (format == CacheFormat::F32) return skv::read_dense_f32(cache, "cache");
  const StoredCache c = TARNEL_TRY(read_stored(cache, dims, D, RD, format));
  return dequantize_packed(c.bytes.bytes(), c.records, D, RD, format);
}

Result<DenseInput> stored_cache(const tarnel_ep_api::TensorView& cache, std::array<uint64_t, 4> dims, uint64_t D,
                                uint64_t RD, CacheFormat format) {
  StoredCache c = TARNEL_TRY(read_stored(cache, dims, D, RD, format));
  // The same size checks the expansion makes, so that both fail alike.
  uint64_t count = 0;
  if (__builtin_mul_overflow(c.records, D, &count)) return fail("dequantized cache element count overflow");
  const std::array<uint64_t, 2> expanded = {c.records, D};
  TARNEL_TRY(skv::checked_layout(expanded, 4, "dequantized cache"));
  TARNEL_TRY(validate_packed(c.bytes.bytes(), c.records, D, RD, format));
  return std::move(c.bytes);
}

Result<std::vector<uint8_t>> combine_packed_records(std::span<const uint8_t> past, std::span<const uint8_t> emitted,
                                                    uint64_t B, uint64_t P, uint64_t E, uint64_t W) {
  return combine<uint8_t>(past, emitted, B, P, E, W, "packed");
}

Result<std::vector<float>> combine_logical_records(std::span<const float> past, std::span<const float> emitted,
                                                   uint64_t B, uint64_t P, uint64_t E, uint64_t D) {
  // The row width is D floats rather than the stored width, because logical records are already
  // expanded.
  return combine<float>(past, emitted, B, P, E, D, "logical");
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
