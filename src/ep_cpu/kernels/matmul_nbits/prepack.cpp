/*
 * Builds the weight forms that the MatMulNBits routes compute with from the node's tensors. Each
 * builder first reads the inputs into a DenseWeight, which checks their lengths once, and then
 * copies, widens, dequantizes or interleaves the codes through its blob, zero_point and scale
 * lookups. The results own their storage and keep no reference to the inputs. The placement
 * functions at the end take a finished form and hand its arrays, split by output row, to
 * place_rows.
 */
#include "ep_cpu/kernels/matmul_nbits/prepack.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/matmul_nbits/operands.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

using tarnel_ir::cat;

namespace {

// A byte input read densely: in place when it is contiguous host memory,
// else copied.
class DenseBytes {
 public:
  // In the in-place case the result borrows the tensor's memory, so the view's data must outlive
  // it.
  static Result<DenseBytes> of(const TensorView& view) {
    DenseBytes d;
    if (auto slice = contiguous_u8_slice(view)) {
      d.bytes_ = *slice;
    } else {
      d.owned_ = TARNEL_TRY(to_dense_bytes(view));
      d.bytes_ = d.owned_;
    }
    return d;
  }
  std::span<const uint8_t> span() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  // Empty when the bytes are borrowed. When it is filled, bytes_ points into its heap block, which
  // a move of the vector hands over unchanged; a copy of this object would still point into the
  // source's vector.
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> bytes_;
};

// The product, or nothing when it does not fit in 64 bits, so that a size is refused before it
// wraps to a small allocation.
std::optional<uint64_t> checked(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <class T>
PackedArray<T> array_of(std::span<const T> values) {
  return PackedArray<T>(values.begin(), values.end());
}

// The dense weight inputs, shared by the builders. Lengths follow from the
// shapes the operator checked; short data is a fault, never a read past it.
struct DenseWeight {
  DenseBytes b;
  std::vector<float> scales;
  std::optional<DenseBytes> zero_points;

  // Inputs longer than needed pass, which is why the builders cut them with first(). An absent
  // zero point input stays nullopt, and zero_point then falls back to the shape's default.
  static Result<DenseWeight> read(const NBitsShape& s, const WeightViews& w) {
    DenseWeight d{TARNEL_TRY(DenseBytes::of(*w.b)), TARNEL_TRY(to_dense_compute_f32(*w.scales)), std::nullopt};
    if (w.zero_points) d.zero_points = TARNEL_TRY(DenseBytes::of(*w.zero_points));
    const uint64_t blocks = s.n * s.k_blocks();
    if (d.b.span().size() < blocks * s.blob_size() || d.scales.size() < blocks ||
        (d.zero_points && d.zero_points->span().size() < s.n * s.zp_row_bytes())) {
      return std::unexpected(error(cat("weight inputs are shorter than their shapes (B ", d.b.span().size(),
                                       " bytes, scales ", d.scales.size(), " values)")));
    }
    return d;
  }

  // Blobs lie row by row, with the k_blocks blobs of output n next to each other.
  const uint8_t* blob(const NBitsShape& s, uint64_t n, uint64_t g) const {
    return b.data() + (n * s.k_blocks() + g) * s.blob_size();
  }
  // Each output's zero points start at a byte of their own, so g counts from the start of row n
  // and not across the whole array.
  uint32_t zero_point(const NBitsShape& s, uint64_t n, uint64_t g) const {
    if (!zero_points) return s.default_zero_point();
    return packed_code(zero_points->data() + n * s.zp_row_bytes(), g, s.bits);
  }
  float scale(const NBitsShape& s, uint64_t n, uint64_t g) const { return scales[n * s.k_blocks() + g]; }
};

float dequant(uint32_t code, uint32_t zp, float scale) {
  return scale * (static_cast<float>(code) - static_cast<float>(zp));
}

}  // namespace

uint64_t nbits_weight_bytes(const NBitsShape& s) { return s.k_blocks() * s.n * s.blob_size(); }

// All inputs and sizes are checked before the output is allocated, so the loops that follow index
// without checks and the parallel tasks have no error to report.
Result<PackedArray<float>> dequantize_weight(const NBitsShape& s, const WeightViews& w, Orientation orientation) {
  const DenseWeight d = TARNEL_TRY(DenseWeight::read(s, w));
  std::vector<int64_t> g_idx;
  if (w.g_idx) {
    g_idx = TARNEL_TRY(to_dense_i64(*w.g_idx));
    if (g_idx.size() < s.k) {
      return std::unexpected(error(cat("g_idx holds ", g_idx.size(), " entries, fewer than K=", s.k)));
    }
    const int64_t k_blocks = static_cast<int64_t>(s.k_blocks());
    // Every entry is checked, also those past K, because the values later index scales and zero
    // points directly.
    for (size_t i = 0; i < g_idx.size(); ++i) {
      if (g_idx[i] < 0 || g_idx[i] >= k_blocks) {
        return std::unexpected(error(cat("g_idx[", i, "]=", g_idx[i], " is outside 0..", k_blocks)));
      }
    }
  }
  const std::optional<uint64_t> total = checked(s.n, s.k);
  // The second product covers the byte count: a value count may fit in 64 bits while four times
  // that count does not.
  if (!total || !checked(*total, sizeof(float))) {
    return std::unexpected(error(cat("dequantized weight of ", s.n, " x ", s.k, " values: overflow")));
  }
  PackedArray<float> out(*total);
  const uint64_t K = s.k, N = s.n;
  auto put = [&](uint64_t n, uint64_t k, float v) { out[orientation == Orientation::NK ? n * K + k : k * N + n] = v; };

  if (w.g_idx) {
    for (uint64_t n = 0; n < N; ++n) {
      for (uint64_t k = 0; k < K; ++k) {
        const uint64_t g = static_cast<uint64_t>(g_idx[k]);
        // The code still sits at its position in B; g_idx picks only the scale and zero point.
        // With blocks of 32 and g_idx[40] = 0, the code is number 8 of blob 1, scaled by block 0.
        const uint32_t code = packed_code(d.blob(s, n, k / s.block_size), k % s.block_size, s.bits);
        put(n, k, dequant(code, d.zero_point(s, n, g), d.scale(s, n, g)));
      }
    }
    return out;
  }
  // Weight row n over columns [k0, k1), block by block.
  auto fill = [&](uint64_t n, uint64_t k0, uint64_t k1) {
    for (uint64_t k = k0; k < k1;) {
      const uint64_t g = k / s.block_size;
      // Cutting at the block's end keeps one blob, scale and zero point valid for the inner loop,
      // also when k0 or k1 falls inside a block.
      const uint64_t end = std::min(k1, (g + 1) * s.block_size);
      const uint8_t* blob = d.blob(s, n, g);
      const uint32_t zp = d.zero_point(s, n, g);
      const float scale = d.scale(s, n, g);
      for (; k < end; ++k) put(n, k, dequant(packed_code(blob, k % s.block_size, s.bits), zp, scale));
    }
  };
  if (orientation == Orientation::NK) {
    // Each task writes one output row, so tasks share no element.
    general_for(N, [&](size_t n) { fill(n, 0, K); });
  } else {
    // Rows of K x N are columns of B: a task takes 64 of them at once so that
    // it reads each weight row in runs instead of one code at a time.
    constexpr uint64_t kRows = 64;
    general_for(ceil_div(K, kRows), [&](size_t t) {
      // K = 100 gives the ranges 0..64 and 64..100. With blocks of 128 a range can start inside a
      // block, which fill handles by taking k modulo the block size.
      const uint64_t k0 = t * kRows, k1 = std::min(K, k0 + kRows);
      for (uint64_t n = 0; n < N; ++n) fill(n, k0, k1);
    });
  }
  return out;
}

Result<PackedNBitsWeight> prepack_nbits_weight(const NBitsShape& s, const WeightViews& w) {
  const DenseWeight d = TARNEL_TRY(DenseWeight::read(s, w));
  const uint64_t blocks = s.n * s.k_blocks();
  PackedNBitsWeight p{array_of(d.b.span().first(blocks * s.blob_size())),
                      array_of(std::span<const float>(d.scales).first(blocks)), std::nullopt};
  if (d.zero_points) p.zero_points = array_of(d.zero_points->span().first(s.n * s.zp_row_bytes()));
  return p;
}

// Zero points are not carried over, so the form suits weights that have no such input.
Result<PackedInt4Weight> prepack_int4_weight(const NBitsShape& s, const WeightViews& w) {
  const DenseWeight d = TARNEL_TRY(DenseWeight::read(s, w));
  const uint64_t blocks = s.n * s.k_blocks();
  return PackedInt4Weight{array_of(d.b.span().first(blocks * s.blob_size())),
                          array_of(std::span<const float>(d.scales).first(blocks))};
}

Result<Int8Weight> prepack_int8_weight(const NBitsShape& s, const WeightViews& w) {
  const DenseWeight d = TARNEL_TRY(DenseWeight::read(s, w));
  const uint64_t kb = s.k_blocks(), bs = s.block_size;
  // The zero fill matters: the loop below writes just the valid codes, and the padding of a row's
  // last block must stay 0 to agree with block_sums.
  Int8Weight p{PackedArray<int8_t>(s.n * kb * bs, 0), array_of(std::span<const float>(d.scales).first(s.n * kb)),
               PackedArray<int32_t>(s.n * kb, 0)};
  for (uint64_t n = 0; n < s.n; ++n) {
    for (uint64_t g = 0; g < kb; ++g) {
      const uint8_t* blob = d.blob(s, n, g);
      const int32_t zp = static_cast<int32_t>(d.zero_point(s, n, g));
      int8_t* codes = p.codes.data() + (n * kb + g) * bs;
      int32_t sum = 0;
      for (uint64_t j = 0; j < s.valid(g); ++j) {
        // Code and zero point both lie in 0..15, so the difference lies in -15..15 and fits a
        // signed byte; code 3 with zero point 8 gives -5.
        codes[j] = static_cast<int8_t>(static_cast<int32_t>(packed_code(blob, j, 4)) - zp);
        sum += codes[j];
      }
      p.block_sums[n * kb + g] = sum;
    }
  }
  return p;
}

// Transposes the weight into panels of 16 outputs. The last panel may be partly filled: N = 20
// makes two panels, the second with four outputs in use.
Result<Int4Panels> prepack_int4_panels(const NBitsShape& s, const WeightViews& w) {
  const DenseWeight d = TARNEL_TRY(DenseWeight::read(s, w));
  const uint64_t kb = s.k_blocks(), bs = s.block_size, panels = ceil_div(s.n, 16);
  const uint64_t code_bits = s.bits == 2 && bs % 16 == 0 ? 2 : 4;
  const uint64_t stride = Int4Panels::block_bytes(bs, code_bits);
  const std::optional<uint64_t> total = checked(panels * kb, stride);
  if (!total) return std::unexpected(error(cat("int4 panels of ", s.n, " x ", s.k, " values: overflow")));
  // The extra 64 bytes leave room for the offset, which is at most 63. The zero fill is needed
  // because codes are merged in with OR and unused lanes are never written.
  Int4Panels p{PackedArray<uint8_t>(*total + 64, 0), 0, std::nullopt, panels, kb, bs, code_bits};
  // A buffer starting 16 bytes past a 64-byte boundary gets offset 48, an aligned one 0. With
  // block sizes that make the stride a multiple of 64, such as 320 for 32 codes of 4 bits, the
  // later blocks are aligned too.
  p.offset = (64 - reinterpret_cast<uintptr_t>(p.bytes.data()) % 64) % 64;
  // Narrower codes sit in the low bits of the 4-bit lanes; their default
  // zero point is not the panels' implicit 8.
  if (d.zero_points || s.bits != 4) p.zero_points = PackedArray<uint8_t>(panels * kb * 16, 8);
  // One task per panel: its codes, scales and zero points lie in ranges no other task writes.
  general_for(panels, [&](size_t g) {
    for (uint64_t b = 0; b < kb; ++b) {
      uint8_t* dst = p.bytes.data() + p.offset + (g * kb + b) * stride;
      // The scales follow the codes of all 16 outputs: 32 codes of 4 bits take 32 x 2 x 4 = 256
      // bytes.
      float* scales = reinterpret_cast<float*>(dst + bs * 2 * code_bits);
      for (uint64_t c = 0; c < 16 && g * 16 + c < s.n; ++c) {
        const uint64_t n = g * 16 + c;
        const uint8_t* blob = d.blob(s, n, b);
        for (uint64_t k = 0; k < s.valid(b); ++k) {
          const uint64_t code = packed_code(blob, k, s.bits);
          if (code_bits == 2) {
            // For c = 3 and k = 21 the byte is 64 + 12 + 1 = 77 and the shift is 2.
            dst[k / 16 * 64 + c * 4 + k % 4] |= static_cast<uint8_t>(code << (k % 16 / 4 * 2));
          } else {
            // For c = 2 and k = 13 the byte is 64 + 8 + 1 = 73, and k % 8 = 5 selects the high
            // nibble.
            dst[k / 8 * 64 + c * 4 + k % 4] |= static_cast<uint8_t>(code << (k % 8 < 4 ? 0 : 4));
          }
        }
        scales[c] = d.scale(s, n, b);
        if (p.zero_points) (*p.zero_points)[(g * kb + b) * 16 + c] = static_cast<uint8_t>(d.zero_point(s, n, b));
      }
    }
  });
  return p;
}

Result<PackedU8Weight> prepack_u8_weight(const NBitsShape& s, const WeightViews& w) {
  const DenseWeight d = TARNEL_TRY(DenseWeight::read(s, w));
  const uint64_t kb = s.k_blocks(), bs = s.block_size;
  PackedU8Weight p{PackedArray<uint8_t>(s.n * s.k, 0), array_of(std::span<const float>(d.scales).first(s.n * kb)),
                   PackedArray<float>(s.n * kb)};
  for (uint64_t n = 0; n < s.n; ++n) {
    for (uint64_t g = 0; g < kb; ++g) {
      // One code is one byte here, so a block is copied whole. Rows are K bytes apart without
      // padding: with K = 40 and blocks of 32, block 1 of row 2 starts at 112.
      std::memcpy(p.codes.data() + n * s.k + g * bs, d.blob(s, n, g), s.valid(g));
      const uint64_t i = n * kb + g;
      // Since (code - zero point) x scale equals code x scale - term, a reader can subtract one
      // term per block; zero point 128 and scale 0.5 give 64.
      p.zero_point_terms[i] = static_cast<float>(d.zero_point(s, n, g)) * p.scales[i];
    }
  }
  return p;
}

PackedArray<float> numa_place_nk(PackedArray<float>&& w, uint64_t rows) { return place_rows(std::move(w), rows); }

// All arrays are split by the same row count, so that the codes, scales and zero points of an
// output follow the same division.
PackedNBitsWeight numa_place_nbits(PackedNBitsWeight&& w, uint64_t rows) {
  w.codes = place_rows(std::move(w.codes), rows);
  w.scales = place_rows(std::move(w.scales), rows);
  if (w.zero_points) w.zero_points = place_rows(std::move(*w.zero_points), rows);
  return std::move(w);
}

PackedInt4Weight numa_place_int4(PackedInt4Weight&& w, uint64_t rows) {
  w.codes = place_rows(std::move(w.codes), rows);
  w.scales = place_rows(std::move(w.scales), rows);
  return std::move(w);
}

Int8Weight numa_place_int8(Int8Weight&& w, uint64_t rows) {
  w.codes = place_rows(std::move(w.codes), rows);
  w.scales = place_rows(std::move(w.scales), rows);
  w.block_sums = place_rows(std::move(w.block_sums), rows);
  return std::move(w);
}

PackedU8Weight numa_place_u8(PackedU8Weight&& w, uint64_t rows) {
  w.codes = place_rows(std::move(w.codes), rows);
  w.scales = place_rows(std::move(w.scales), rows);
  w.zero_point_terms = place_rows(std::move(w.zero_point_terms), rows);
  return std::move(w);
}

// The offset was computed from this buffer's address, so copying the bytes elsewhere would call
// for a new one. The row count is accepted only to match the other placement functions.
Int4Panels numa_place_panels(Int4Panels&& w, uint64_t) { return std::move(w); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
