/*
 * Turns packed 2-bit weight codes into strips of floats, kStripCols slots per row, for the prefill
 * GEBP. A strip request goes first to the vector units in chunks of at most kKBlock rows, each
 * chunk with its own table of block scales and zero points. Rows and columns that do not fill a
 * vector group fall back to the column-by-column form, which defines the values. Index checks run
 * before the raw-pointer kernels, which do none themselves.
 */
#include "ep_cpu/kernels/matmul_nbits/int2_gebp.h"

#include <algorithm>
#include <array>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul_nbits/int2_gebp_isa.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace {

using matmul::x86_sgemm::kKBlock;
using matmul::x86_sgemm::kStripCols;

inline void require_index(const char* what, size_t last, size_t len) {
  if (last >= len) {
    tarnel_ir::fault(tarnel_ir::cat("index out of range: ", what, " has ", len, " entries, index ", last));
  }
}

// The table covers at most one K block of the GEBP: 256 rows cross at most
// 17 blocks of 16.
constexpr size_t kTableBlocks = kKBlock / 16 + 1;
// The vector readers take 32-bit offsets between columns.
constexpr size_t kMaxStride = 0x7FFFFFFFu / kStripCols;

// The zero-point table of a weight without zero points, made once.
template <size_t N>
constexpr std::array<float, N> filled(float v) {
  std::array<float, N> a{};
  a.fill(v);
  return a;
}

}  // namespace

// Each column's zero points start on a fresh byte, hence the rounded-up row length. With 6 blocks
// per column a row takes 2 bytes, and block 5 of column 1 sits in byte 3, bits 2 and 3.
uint8_t Int2Weight::zero_point(size_t n, size_t b) const {
  if (!zero_points_) return 2;
  const size_t idx = n * ((blocks_per_column_ + 3) / 4) + b / 4;
  require_index("zero points", idx, zero_points_->size());
  return ((*zero_points_)[idx] >> (2 * (b % 4))) & 3;
}

// Walks the column in runs that stay inside one block, so scale and zero point are fetched once
// per run. With block size 32, k0 = 30 and count = 10, the runs are 2 elements of block 0, then 8
// of block 1. Output rows count from k0, not from the start of the column.
void Int2Weight::dequant_column(const BorrowedScales& scale_of, size_t n, size_t k0, size_t count, size_t slot,
                                float* strip) const {
  if (block_size_ < 4 || block_size_ % 4 != 0) tarnel_ir::fault("2-bit block size must be a multiple of 4");
  const size_t bpc = blocks_per_column_ * block_size_ / 4;
  for (size_t t = 0; t < count;) {
    const size_t k = k0 + t, b = k / block_size_, e = k % block_size_;
    const float s = scale_of.get(n * blocks_per_column_ + b);
    const float z = static_cast<float>(zero_point(n, b));
    const size_t run = std::min(count - t, block_size_ - e);
    const size_t base = n * bpc + b * (block_size_ / 4);
    // Checking the run's last byte covers the whole run, as the byte index only grows within it.
    require_index("weight data", base + (e + run - 1) / 4, data_.size());
    for (size_t i = 0; i < run; ++i) {
      const size_t ei = e + i;
      const uint32_t q = (data_[base + ei / 4] >> (2 * (ei % 4))) & 3;
      strip[(t + i) * kStripCols + slot] = (static_cast<float>(q) - z) * s;
    }
    t += run;
  }
}

// Scales and zero points choose between gathers and scalar reads independently. The eight-lane
// form is used without a CPU check here, so the caller must already know that AVX2 is present; b1
// must exceed b0 and cols must not be zero.
void Int2Weight::block_table(const BorrowedScales& scale_of, size_t first_column, size_t cols, size_t b0, size_t b1,
                             float* scales, float* zps) const {
  const size_t blocks = b1 - b0, zp_row = (blocks_per_column_ + 3) / 4, last = first_column + cols - 1;
  const bool wide = cols == kStripCols && has_isa(IsaTier::Avx512);
  const size_t lanes = wide ? kStripCols : 8;
  const bool vector_scales = cols % lanes == 0 && scale_of.kind == BorrowedScales::Kind::F32 &&
                             blocks_per_column_ * sizeof(float) <= kMaxStride;
  if (vector_scales) require_index("scales", last * blocks_per_column_ + b1 - 1, scale_of.len);
  if (zero_points_) require_index("zero points", last * zp_row + (b1 - 1) / 4, zero_points_->size());
  // Zero points are gathered a 32-bit word at a time, sixteen blocks each.
  const bool vector_zps = zero_points_ && cols % lanes == 0 && zp_row <= kMaxStride &&
                          last * zp_row + (b1 - 1) / 16 * 4 + 4 <= zero_points_->size();
  // A null pointer makes the kernel skip that table. Zero-point gathers read whole 32-bit words,
  // so they need the last column's final word inside the array: with 4 blocks per column a row is
  // one byte, and the array's last columns take the scalar path.
  if (vector_scales || vector_zps) {
    for (size_t g = 0; g < cols; g += lanes) {
      const float* sp = nullptr;
      if (vector_scales) sp = static_cast<const float*>(scale_of.data) + (first_column + g) * blocks_per_column_ + b0;
      const uint8_t* zp = vector_zps ? zero_points_->data() + (first_column + g) * zp_row : nullptr;
      (wide ? avx512::int2_table16 : avx2::int2_table8)(sp, blocks_per_column_ * sizeof(float), blocks, zp, zp_row,
                                                        b0, scales + g, zps + g);
    }
  }
  for (size_t c = 0; c < cols; ++c) {
    const size_t n = first_column + c;
    if (!vector_scales) scale_of.get_run(n * blocks_per_column_ + b0, blocks, scales + c, kStripCols);
    // Without zero points zps stays unwritten; dequant_strip then passes its constant table of 2.0
    // instead.
    if (vector_zps || !zero_points_) continue;
    for (size_t j = 0; j < blocks; ++j) zps[j * kStripCols + c] = static_cast<float>(zero_point(n, b0 + j));
  }
}

void Int2Weight::dequant_strip(const BorrowedScales& scale_of, size_t first_column, size_t k0, size_t count,
                               size_t ncols, float* strip) const {
  size_t j = 0;
  const size_t bpc = blocks_per_column_ * block_size_ / 4;
  // Multiples of 16 keep each gathered word, sixteen codes, inside a single block, so one scale
  // per column serves all its rows. The stride limit keeps the column offsets within signed 32
  // bits.
  if (block_size_ % 16 == 0 && k0 % 16 == 0 && bpc <= kMaxStride && has_isa(IsaTier::Avx2)) {
    const bool wide = ncols == kStripCols && has_isa(IsaTier::Avx512);
    const size_t cols8 = wide ? kStripCols : ncols / 8 * 8;
    const size_t rows16 = count / 16 * 16;
    // One check of the last column's last byte covers every gather below. For example, 13 columns
    // and 40 rows on AVX2 give cols8 = 8 and rows16 = 32.
    if (cols8 > 0 && rows16 > 0) {
      require_index("weight data", (first_column + cols8 - 1) * bpc + (k0 + rows16) / 4 - 1, data_.size());
    }
    for (size_t t = 0; cols8 > 0 && t < rows16; t += kKBlock) {
      const size_t rows = std::min(rows16 - t, kKBlock);
      const size_t b0 = (k0 + t) / block_size_, b1 = (k0 + t + rows - 1) / block_size_ + 1;
      alignas(64) static constexpr std::array<float, kTableBlocks * kStripCols> kDefaultZps =
          filled<kTableBlocks * kStripCols>(2.0f);
      alignas(64) float scales[kTableBlocks * kStripCols], table_zps[kTableBlocks * kStripCols];
      block_table(scale_of, first_column, cols8, b0, b1, scales, table_zps);
      const float* zps = zero_points_ ? table_zps : kDefaultZps.data();
      float* dst = strip + t * kStripCols;
      if (wide) {
        avx512::int2_strip16(data_.data(), bpc, first_column, k0 + t, rows, block_size_, scales, zps, dst);
      } else {
        for (size_t g = 0; g < cols8; g += 8) {
          avx2::int2_strip8(data_.data(), bpc, first_column + g, k0 + t, rows, block_size_, scales + g, zps + g,
                            dst + g);
        }
      }
    }
    // Leftover rows of the vector columns; when rows16 is 0 this handles those columns entirely.
    for (size_t c = 0; c < cols8 && rows16 < count; ++c) {
      dequant_column(scale_of, first_column + c, k0 + rows16, count - rows16, c, strip + rows16 * kStripCols);
    }
    j = cols8;
  }
  for (; j < ncols; ++j) dequant_column(scale_of, first_column + j, k0, count, j, strip);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
