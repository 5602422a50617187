/*
 * Multiplies activation rows by a weight matrix held as packed codes, turning each code into a
 * float only as it is used. packed_nbits_gemm chooses the route: several activation rows with
 * 2-bit weights on an AVX2 machine are cut into tiles for the sixteen-row vector unit, and other
 * cases go row by row through packed_nbits_output_row to packed_nbits_rows. That function sends
 * whole groups of sixteen weight rows to the same vector unit when it can and sums the rest in a
 * scalar loop. Both forms add in element order, so the route does not change an output.
 */
#include "ep_cpu/kernels/matmul_nbits/packed_nbits.h"

#include <algorithm>

#include "ep_cpu/kernels/matmul_nbits/packed_nbits_isa.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace {

uint8_t mask_of(uint64_t bits) { return bits == 8 ? 255 : static_cast<uint8_t>((1u << bits) - 1); }

// Sixteen rows per pass in vector lanes, while their byte offsets fit the
// gather's 32-bit indices.
bool packed2_vector_rows(uint64_t bits, uint64_t row_bytes) {
  // The gather indices are signed, so a row must stay below 2^27 bytes; a larger stride could wrap
  // a lane's offset negative and read before the base.
  return bits == 2 && have_avx2() && row_bytes * 16 < (size_t{1} << 31);
}

void packed2_rows16(const Packed2Rows& w, const float* x, size_t x_stride, size_t rows, size_t first, size_t groups,
                    float* out, size_t out_stride) {
  // Both callers test packed2_vector_rows first, which requires AVX2, so the else branch needs no
  // check of its own.
  if (have_avx512bw()) {
    avx512::packed2_rows16(w, x, x_stride, rows, first, groups, out, out_stride);
  } else {
    avx2::packed2_rows16(w, x, x_stride, rows, first, groups, out, out_stride);
  }
}

Packed2Rows packed2_rows(const PackedNBitsWeight& w, uint64_t k, uint64_t block_size) {
  // A partial last block still takes a full block's storage: k = 100 with blocks of 32 gives nb =
  // 4, 32 code bytes and 1 zero point byte per row. The result holds raw pointers into w, which
  // must outlive it.
  const uint64_t nb = (k + block_size - 1) / block_size;
  return Packed2Rows{w.codes.data(), nb * block_size / 4, w.scales.data(),
                     w.zero_points ? w.zero_points->data() : nullptr, (nb * 2 + 7) / 8, nb, block_size, k};
}

}  // namespace

PackedNBitsBlock PackedNBitsRow::block(uint64_t b) const {
  const uint64_t e = bits * block_size / 8;
  if ((b + 1) * e > codes.size() || b >= scales.size()) tarnel_ir::fault("packed block out of range");
  // Without stored zero points the middle of the code range is used: 2 for 2 bits, 8 for 4 bits.
  uint8_t zp = static_cast<uint8_t>(1u << (bits - 1));
  if (zero_points) {
    if (bits == 0 || bits > 8) tarnel_ir::fault("packed code width must lie in 1..8");
    const uint64_t per = 8 / bits;
    if (b / per >= zero_points->size()) tarnel_ir::fault("zero point byte out of range");
    // Zero points are packed from the low bits up: with 2 bits, block 5 is in byte 1, shifted
    // right by 2.
    zp = static_cast<uint8_t>(((*zero_points)[b / per] >> ((bits * (b % per)) & 7)) & mask_of(bits));
  }
  return {codes.subspan(b * e, e), bits, block_size, scales[b], zp};
}

std::pair<float, float> PackedNBitsRow::dequantized_value(uint64_t i) const {
  if (block_size == 0 || bits == 0 || bits > 8) tarnel_ir::fault("packed row needs a block size and 1..8 bits");
  // With 4 bits and blocks of 32, element 37 is code 5 of block 1, the high half of that block's
  // byte 2.
  const PackedNBitsBlock blk = block(i / block_size);
  const uint64_t j = i % block_size, per = 8 / bits;
  const uint8_t code = static_cast<uint8_t>((blk.codes[j / per] >> (bits * (j % per))) & mask_of(bits));
  const float zp = static_cast<float>(blk.zero_point);
  return {(static_cast<float>(code) - zp) * blk.scale, zp};
}

void PackedNBitsRow::dequantize_into(std::span<float> out) const {
  if (block_size == 0 || bits == 0 || bits > 8) tarnel_ir::fault("packed row needs a block size and 1..8 bits");
  // Only whole blocks go through the loop; for 40 values and blocks of 32, elements 32 to 39 are
  // left to dequantized_value below.
  const uint64_t blocks = out.size() / block_size, per = 8 / bits;
  const uint8_t mask = mask_of(bits);
  for (uint64_t b = 0; b < blocks; ++b) {
    const PackedNBitsBlock blk = block(b);
    const float zp = static_cast<float>(blk.zero_point);
    float* dst = out.data() + b * block_size;
    const uint8_t* src = blk.codes.data();
    if (bits == 4) {
      // Each byte yields two values, low half first, so this branch relies on an even block_size.
      for (uint64_t j = 0; j < block_size; j += 2) {
        const uint8_t byte = src[j / 2];
        dst[j] = (static_cast<float>(byte & 15) - zp) * blk.scale;
        dst[j + 1] = (static_cast<float>(byte >> 4) - zp) * blk.scale;
      }
    } else {
      for (uint64_t j = 0; j < block_size; ++j) {
        const uint8_t code = static_cast<uint8_t>((src[j / per] >> (bits * (j % per))) & mask);
        dst[j] = (static_cast<float>(code) - zp) * blk.scale;
      }
    }
  }
  for (uint64_t k = blocks * block_size; k < out.size(); ++k) out[k] = dequantized_value(k).first;
}

void packed_nbits_rows(const PackedNBitsWeight& w, std::span<const float> x, uint64_t k, uint64_t bits,
                       uint64_t block_size, size_t first, std::span<float> out) {
  const uint64_t nb = (k + block_size - 1) / block_size, e = bits * block_size / 8;
  const uint64_t zrow = (nb * bits + 7) / 8, per = 8 / bits;
  const uint8_t mask = mask_of(bits);
  const uint64_t end = first + out.size();
  // The vector unit and the spans built below work from raw pointers without checks, so the whole
  // range up to `end` is checked once here.
  if (end * nb * e > w.codes.size() || end * nb > w.scales.size() ||
      (w.zero_points && end * zrow > w.zero_points->size()) || x.size() < k) {
    tarnel_ir::fault("packed weight rows out of range");
  }
  size_t i = 0;
  if (packed2_vector_rows(bits, nb * e)) {
    // Rounds down to whole groups: 40 outputs give two groups and leave the last 8 to the scalar
    // loop. With a single activation row the output stride is never used, hence 0.
    i = out.size() / 16 * 16;
    packed2_rows16(packed2_rows(w, k, block_size), x.data(), k, 1, first, i / 16, out.data(), 0);
  }
  for (; i < out.size(); ++i) {
    const size_t n = first + i;
    std::optional<std::span<const uint8_t>> zp;
    if (w.zero_points) zp = std::span<const uint8_t>(w.zero_points->data() + n * zrow, zrow);
    const PackedNBitsRow row{std::span<const uint8_t>(w.codes.data() + n * nb * e, nb * e),
                             std::span<const float>(w.scales.data() + n * nb, nb), zp, bits, block_size};
    float sum = 0.0f;
    for (uint64_t b = 0; b < nb; ++b) {
      const PackedNBitsBlock blk = row.block(b);
      const float z = static_cast<float>(blk.zero_point);
      // Leaves out the padding codes of a partial last block: k = 100 with blocks of 32 gives 4
      // valid codes in block 3.
      const uint64_t valid = std::min(block_size, k - b * block_size);
      const float* xb = x.data() + b * block_size;
      for (uint64_t j = 0; j < valid; ++j) {
        const uint8_t code = static_cast<uint8_t>((blk.codes[j / per] >> (bits * (j % per))) & mask);
        // Keep this order of subtract, scale, multiply and add. The vector tiles do the same
        // steps, and regrouping them would round differently, so outputs would depend on which
        // path computed them.
        sum = sum + ((static_cast<float>(code) - z) * blk.scale) * xb[j];
      }
    }
    out[i] = sum;
  }
}

void packed_nbits_output_row(std::span<const float> x, const PackedNBitsWeight& w, std::span<float> out, uint64_t k,
                             uint64_t bits, uint64_t block_size, bool allow) {
  const RowDispatch d{DispatchOrder::ScopeFirst, k, allow, 0};
  // A cut inside a group of sixteen only moves some rows to the scalar loop, so the split affects
  // speed and not values.
  parallel_output_rows_repeated(out, d, [&](size_t first, std::span<float> part) {
    packed_nbits_rows(w, x, k, bits, block_size, first, part);
  });
}

void packed_nbits_gemm(std::span<const float> a, const PackedNBitsWeight& w, std::span<float> out, uint64_t m,
                       uint64_t k, uint64_t n, uint64_t bits, uint64_t block_size) {
  // Both are divisors further down.
  if (n == 0 || k == 0) tarnel_ir::fault("chunk_size must not be zero");
  const uint64_t nb = (k + block_size - 1) / block_size;
  if (packed2_vector_rows(bits, nb * block_size / 4) && m > 1) {
    // Tasks of up to 64 activation rows by runs of sixteen-row groups, each
    // code dequantized once for all the rows of a tile; the outputs past the
    // last whole group take the one-row body. Every output keeps its one-row
    // bits.
    if (a.size() < m * k || out.size() < m * n || w.codes.size() < n * nb * block_size / 4) {
      tarnel_ir::fault("packed weight rows out of range");
    }
    const Packed2Rows pw = packed2_rows(w, k, block_size);
    // No row tile is empty, as rows_per is at most 64: m = 100 gives 2 tiles of 50 rows.
    const uint64_t groups = n / 16, row_tiles = (m + 63) / 64, rows_per = (m + row_tiles - 1) / row_tiles;
    // Aims at about four tasks per unit of general_width(). With width 8, 2 row tiles and n = 650,
    // want is 16, the 40 groups go 3 to a run, and col_tiles is 14 runs plus one for the 10
    // leftover outputs.
    const uint64_t want = std::max<uint64_t>(1, 4 * general_width() / row_tiles);
    const uint64_t per = std::max<uint64_t>(1, (groups + want - 1) / want);
    const uint64_t col_tiles = (groups + per - 1) / per + (n % 16 != 0 ? 1 : 0);
    general_for(row_tiles * col_tiles, [&](size_t t) {
      // Tasks number the column runs within a row tile, so each writes its own rectangle of `out`
      // and none needs a lock. In the leftover column g0 is at least `groups`, which selects the
      // loop below.
      const uint64_t r0 = t / col_tiles * rows_per, rows = std::min(rows_per, m - r0), g0 = t % col_tiles * per;
      if (g0 < groups) {
        packed2_rows16(pw, a.data() + r0 * k, k, rows, 16 * g0, std::min(per, groups - g0),
                               out.data() + r0 * n + 16 * g0, n);
        return;
      }
      for (uint64_t r = r0; r < r0 + rows; ++r) {
        packed_nbits_rows(w, a.subspan(r * k, k), k, bits, block_size, 16 * groups,
                          out.subspan(r * n + 16 * groups, n - 16 * groups));
      }
    });
    return;
  }
  // Splitting inside a row is allowed only when there are fewer rows than general_width() and
  // decode_split finds a split.
  const bool inner = m < general_width() && decode_split(n, k, dispatch_width()).has_value();
  // The row count comes from the spans, not from m, so a trailing partial row is ignored.
  const size_t rows = std::min(a.size() / k, out.size() / n);
  general_for(rows, [&](size_t r) {
    packed_nbits_output_row(a.subspan(r * k, k), w, out.subspan(r * n, n), k, bits, block_size, inner);
  });
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
