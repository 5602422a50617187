/*
 * Multiplies activation rows by packed 4-bit weights through integer block dots. int4_nibble_route
 * builds one NibbleActivation per row, then hands ranges of output rows to int4_nibble_rows, which
 * picks the AVX2 or the portable body. The activation is finished before the ranges start and is
 * read through a const reference from then on. The constructor and both bodies must agree on the
 * group rule (32, or 16 for block 16), or nibbles would meet the wrong codes.
 */
#include "ep_cpu/kernels/matmul_nbits/nibble.h"

#include <algorithm>

#include "ep_cpu/kernels/matmul_nbits/nibble_isa.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "ep_cpu/kernels/simd_quant/simd_quant.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

using tarnel_ir::cat;

bool int4_nibble::supported(uint64_t block_size) {
  // A power of two from 16 up divides into whole groups, which the vector loops rely on because
  // they load full groups.
  return block_size >= 16 && (block_size & (block_size - 1)) == 0 && have_avx2();
}

// For block 32, element 4 lands in slot 2 and element 5 in slot 16 + 2 = 18, matching the low and
// high nibble of weight byte 2.
NibbleActivation::NibbleActivation(std::span<const float> x, uint64_t padded, uint64_t block_size) {
  const uint64_t nb = padded / block_size, k = x.size(), group = block_size >= 32 ? 32 : 16;
  values.assign(padded, 0);
  block_sums.assign(nb, 0);
  scales.assign(nb, 0.0f);
  std::vector<int8_t> scratch(block_size);
  const bool simd = use_avx512_quant();
  for (uint64_t b = 0; b < nb && b * block_size < k; ++b) {
    const uint64_t len = std::min(block_size, k - b * block_size);
    // A short last block must not keep codes of the block before it: with K = 40 and block 32, the
    // second block has 8 codes and 24 zeros.
    std::fill(scratch.begin(), scratch.end(), int8_t{0});
    const std::span<const float> src = x.subspan(b * block_size, len);
    const std::span<int8_t> dst(scratch.data(), len);
    scales[b] = simd ? simd_quant::quantize_block_i8_avx512(src, dst) : simd_quant::quantize_block_i8_portable(src, dst);
    int32_t sum = 0;
    for (uint64_t j = 0; j < len; ++j) sum += scratch[j];
    block_sums[b] = sum;
    int16_t* v = values.data() + b * block_size;
    for (uint64_t g = 0; g < block_size; g += group) {
      for (uint64_t t = 0; t < group / 2; ++t) {
        v[g + t] = scratch[g + 2 * t];
        v[g + group / 2 + t] = scratch[g + 2 * t + 1];
      }
    }
  }
}

namespace {

// Both row bodies run this before touching the buffers, since the AVX2 body receives bare pointers
// without lengths. For 3 blocks of 32, a row takes 48 code bytes, 3 scales and 2 zero-point bytes.
void check(const NibbleContext& c, size_t first, size_t count) {
  const uint64_t bs = c.block_size, nb = c.n_blocks;
  if (bs < 16 || (bs & (bs - 1)) != 0) tarnel_ir::fault(cat("block_size must be a power of two and at least 16, got ", bs));
  if (c.act.values.size() != nb * bs) tarnel_ir::fault("activation was laid out for a different k_blocks/block_size");
  if (c.act.block_sums.size() != nb) tarnel_ir::fault("one block sum each");
  if (c.act.scales.size() != nb) tarnel_ir::fault("one block scale each");
  const uint64_t end = first + count, row_bytes = nb * bs / 2, zrow = (nb + 1) / 2;
  if (c.w.codes.size() < end * row_bytes) {
    tarnel_ir::fault(cat("packed weights hold ", c.w.codes.size(), " bytes, need ", end * row_bytes));
  }
  if (c.w.scales.size() < end * nb) tarnel_ir::fault(cat("scales hold ", c.w.scales.size(), ", need ", end * nb));
  if (c.w.zero_points && c.w.zero_points->size() < end * zrow) {
    tarnel_ir::fault(cat("zero points hold ", c.w.zero_points->size(), ", need ", end * zrow));
  }
}

int32_t block_dot_portable(const uint8_t* codes, uint64_t bytes, const int16_t* v, uint64_t group) {
  int32_t d = 0;
  const uint64_t half = group / 2;
  for (uint64_t j = 0; j < bytes; ++j) {
    // With group 32, byte 17 gives g = 32 and t = 1, so its low nibble meets slot 33 and its high
    // nibble slot 49.
    const uint64_t g = j / half * group, t = j % half;
    d += (codes[j] & 15) * v[g + t] + (codes[j] >> 4) * v[g + half + t];
  }
  return d;
}

void one_row(const PackedNBitsWeight& w, std::span<const float> x, std::span<float> out, uint64_t nb,
             uint64_t block_size, bool parallel) {
  const NibbleActivation act(x, nb * block_size, block_size);
  const NibbleContext c{w, act, nb, block_size};
  const RowDispatch d{DispatchOrder::AllowThenSplit, nb * block_size, parallel, 0};
  parallel_output_rows_repeated(out, d, [&](size_t first, std::span<float> part) { int4_nibble_rows(c, first, part); });
}

}  // namespace

void int4_nibble_rows_portable(const NibbleContext& c, size_t first, std::span<float> out) {
  check(c, first, out.size());
  const uint64_t bs = c.block_size, nb = c.n_blocks, bytes = bs / 2, group = bs >= 32 ? 32 : 16;
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t n = first + i;
    float acc = 0.0f;
    for (uint64_t b = 0; b < nb; ++b) {
      const float p = c.act.scales[b] * c.w.scales[n * nb + b];
      // The rest of the term is a finite integer, so a zero p could add nothing but zero; a NaN p
      // compares unequal and still reaches the sum.
      if (p == 0.0f) continue;
      const int32_t d = block_dot_portable(c.w.codes.data() + n * nb * bytes + b * bytes, bytes,
                                           c.act.values.data() + b * bs, group);
      int32_t zp = 8;
      if (c.w.zero_points) {
        // Two blocks share a byte and each weight row starts on a new one: with 5 blocks, row 1
        // starts at byte 3 and its block 3 is the high nibble of byte 4.
        const uint8_t byte = (*c.w.zero_points)[n * ((nb + 1) / 2) + b / 2];
        zp = b % 2 == 0 ? byte & 15 : byte >> 4;
      }
      // Subtracting zp x block_sum equals removing zp from each weight first. Nibbles 10 and 4
      // against codes 3 and -2 give d = 22 and a sum of 1, so zp 8 leaves 14, the same as 2 x 3 +
      // (-4) x (-2).
      acc = acc + p * static_cast<float>(d - zp * c.act.block_sums[b]);
    }
    out[i] = acc;
  }
}

void int4_nibble_rows(const NibbleContext& c, size_t first, std::span<float> out) {
  if (!have_avx2()) {
    int4_nibble_rows_portable(c, first, out);
    return;
  }
  check(c, first, out.size());
  const avx2::NibbleRows r{c.w.codes.data(), c.w.scales.data(),
                           c.w.zero_points ? c.w.zero_points->data() : nullptr,
                           c.act.values.data(), c.act.block_sums.data(), c.act.scales.data(), c.n_blocks,
                           c.block_size};
  avx2::nibble_outputs(r, first, out.size(), out.data());
}

void int4_nibble_route(std::span<const float> a, const PackedNBitsWeight& w, std::span<float> out, uint64_t m,
                       uint64_t k, uint64_t n, uint64_t block_size) {
  // Both values are divisors below, so a zero must stop here.
  if (n == 0 || k == 0) tarnel_ir::fault("chunk_size must not be zero");
  const uint64_t nb = (k + block_size - 1) / block_size;
  if (m == 1) {
    one_row(w, a.first(k), out.first(n), nb, block_size, true);
    return;
  }
  const size_t rows = std::min(a.size() / k, (out.size() + n - 1) / n);
  // With fewer rows than general_width(), splitting by row alone leaves width unused, so the
  // outputs within a row may be split too if decode_split finds a split.
  const bool parallel = rows < general_width() && decode_split(n, nb * block_size, dispatch_width()).has_value();
  general_for(rows, [&](size_t r) { one_row(w, a.subspan(r * k, k), out.subspan(r * n, n), nb, block_size, parallel); });
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
