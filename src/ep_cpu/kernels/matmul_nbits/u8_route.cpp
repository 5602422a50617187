/*
 * Multiplies one f32 activation row by rows of 8-bit weight codes and writes one float per weight
 * row. u8_prepack_route computes what the rows share, the block sums and on request the 16-bit
 * activation, and lends them to a context that each dispatched part reads. The part's row body
 * checks its range against the packed weight, then takes an implementation by processor. The
 * scalar body covers both activation kinds and is also the f32 fallback.
 */
#include "ep_cpu/kernels/matmul_nbits/u8_route.h"

#include <algorithm>

#include "ep_cpu/kernels/matmul_nbits/int_dot.h"
#include "ep_cpu/kernels/matmul_nbits/int_dot_isa.h"
#include "ep_cpu/scheduling/decode/row_dispatch.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace {

// Rounds up so that a short last block counts: k = 70 with block_size 32 gives 101 / 32 = 3
// blocks, the last holding 6 elements. block_size must not be zero.
uint64_t blocks_of(const U8RowContext& c) { return (c.k + c.block_size - 1) / c.block_size; }

// end is one past the last row, so each product is the element count the rows need. The bodies go
// on to index raw pointers, so this has to run first. The block sums are shared by the rows and
// need just one entry per block.
void check_rows(const U8RowContext& c, size_t end) {
  const uint64_t nb = blocks_of(c);
  if (end * c.k > c.w.codes.size() || end * nb > c.w.scales.size() || end * nb > c.w.zero_point_terms.size() ||
      c.block_sums.size() < nb) {
    tarnel_ir::fault("u8 weight rows out of range");
  }
}

float f32_block_scalar(const uint8_t* c, const float* x, size_t n) {
  float lane[16] = {};
  // For n = 40, whole is 32: elements 0 to 31 give each lane two products, and 32 to 39 go to the
  // tail. Float addition is not associative, so another order of these sums could change the low
  // bits of the result.
  const size_t whole = n / 16 * 16;
  for (size_t j = 0; j < whole; ++j) lane[j % 16] = lane[j % 16] + static_cast<float>(c[j]) * x[j];
  float d = 0.0f;
  if (whole > 0) {
    d = lane[0];
    for (int q = 1; q < 16; ++q) d = d + lane[q];
  }
  float tail = 0.0f;
  for (size_t j = whole; j < n; ++j) tail = tail + static_cast<float>(c[j]) * x[j];
  return d + tail;
}

}  // namespace

void gemv_nk_u8_rows_scalar(const U8RowContext& c, size_t first, std::span<float> out) {
  check_rows(c, first + out.size());
  const uint64_t nb = blocks_of(c);
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t r = first + i;
    float sum = 0.0f;
    for (uint64_t b = 0; b < nb; ++b) {
      // The last block is cut at k. Codes are stored k to a row without padding, while scales and
      // zero-point terms are stored nb to a row, hence the two different row strides.
      const uint64_t start = b * c.block_size, end = std::min(c.k, start + c.block_size);
      const uint8_t* codes = c.w.codes.data() + r * c.k + start;
      float d;
      if (c.i16 != nullptr) {
        const uint64_t g = c.i16->group;
        // start / g picks the block's first group scale: start 64 with groups of 16 begins at
        // scale 4. The division is exact when block_size is a multiple of the group.
        d = block_dot_u8_i16_scalar({codes, end - start}, {c.i16->codes.data() + start, end - start},
                                    std::span<const float>(c.i16->scales).subspan(start / g), g);
      } else {
        d = f32_block_scalar(codes, c.x.data() + start, end - start);
      }
      // With d = 10, scale 0.5, zero-point term 1 and block sum 3, the block adds 10 x 0.5 - 1 x 3
      // = 2.
      sum = sum + (d * c.w.scales[r * nb + b] - c.w.zero_point_terms[r * nb + b] * c.block_sums[b]);
    }
    out[i] = sum;
  }
}

void gemv_nk_u8_rows(const U8RowContext& c, size_t first, std::span<float> out) {
  check_rows(c, first + out.size());
  const U8Rows rows{c.w.codes.data(), c.w.scales.data(), c.w.zero_point_terms.data(), c.block_sums.data(),
                    c.k, c.block_size, blocks_of(c)};
  if (have_avx512bw()) {
    avx512::u8_f32_rows(rows, c.x.data(), first, out.size(), out.data());
  } else if (have_avx2()) {
    avx2::u8_f32_rows(rows, c.x.data(), first, out.size(), out.data());
  } else {
    gemv_nk_u8_rows_scalar(c, first, out);
  }
}

// c.i16 must be set, as it is dereferenced before anything else is decided. Without AVX-512BW the
// row loop stays here and just the block dot is delegated.
void gemv_nk_u8_i16_rows(const U8RowContext& c, size_t first, std::span<float> out) {
  check_rows(c, first + out.size());
  const uint64_t nb = blocks_of(c), g = c.i16->group;
  if (have_avx512bw()) {
    const U8Rows rows{c.w.codes.data(), c.w.scales.data(), c.w.zero_point_terms.data(), c.block_sums.data(),
                      c.k, c.block_size, nb};
    avx512::u8_i16_rows(rows, c.i16->codes.data(), c.i16->scales.data(), g, first, out.size(), out.data());
    return;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t r = first + i;
    const uint8_t* codes = c.w.codes.data() + r * c.k;
    float sum = 0.0f;
    for (uint64_t b = 0; b < nb; ++b) {
      const uint64_t start = b * c.block_size, end = std::min(c.k, start + c.block_size);
      const float d = block_dot_u8_i16(codes + start, c.i16->codes.data() + start, end - start,
                                       c.i16->scales.data() + start / g, g);
      sum = sum + (d * c.w.scales[r * nb + b] - c.w.zero_point_terms[r * nb + b] * c.block_sums[b]);
    }
    out[i] = sum;
  }
}

void u8_prepack_route(bool int16_activation, std::span<const float> x, std::span<float> out, uint64_t k,
                      uint64_t block_size, const PackedU8Weight& w) {
  std::optional<I16Activation> i16;
  if (int16_activation) i16 = quantize_activation_i16(x.first(k), block_size);
  const std::vector<float> sums = activation_block_sums(x.first(k), block_size);
  // The context borrows i16 and sums, so both must stay alive and unmoved until the dispatch is
  // done. The sums come from the f32 activation on the 16-bit path too.
  const U8RowContext c{w, k, block_size, x.first(k), i16 ? &*i16 : nullptr, sums};
  const RowDispatch d{DispatchOrder::SplitFirst, k, true, 0};
  parallel_output_rows_repeated(out, d, [&](size_t first, std::span<float> part) {
    if (i16) {
      gemv_nk_u8_i16_rows(c, first, part);
    } else {
      gemv_nk_u8_rows(c, first, part);
    }
  });
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
