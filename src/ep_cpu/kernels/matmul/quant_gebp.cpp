#include "ep_cpu/kernels/matmul/quant_gebp.h"

#include <algorithm>
#include <array>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/quant_gebp_isa.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_column_task.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

namespace {

// Rows up to which the pool's tasks are 32 columns wide (see
// quant_prefill_gebp).
constexpr size_t kNarrowTaskRows = 16;

[[noreturn]] void out_of_range(const char* what, size_t index, size_t len) {
  tarnel_ir::fault(tarnel_ir::cat("index out of range: ", what, " has ", len, " entries, index ", index));
}

inline void require_index(const char* what, size_t last, size_t len) {
  if (last >= len) out_of_range(what, last, len);
}

// The zero-point table of a weight without zero points, made once: filling
// it per strip was a scalar loop beside a vector strip, a sixth of its time
// at 16 rows.
template <size_t N>
constexpr std::array<float, N> filled(float v) {
  std::array<float, N> a{};
  a.fill(v);
  return a;
}

inline float dequant(uint32_t q, uint32_t z, float s) {
  return (static_cast<float>(q) - static_cast<float>(z)) * s;
}

}  // namespace

void BlockQuantWeight::dequant_strip(const ScaleOf& scale_of, size_t first_column, size_t k0, size_t count,
                                     size_t ncols, float* strip) const {
  for (size_t j = 0; j < ncols; ++j) dequant_column(scale_of, first_column + j, k0, count, j, strip);
}

uint8_t Int4Weight::zero_point(size_t n, size_t b) const {
  if (!zero_points_) return 8;
  const size_t idx = n * ((blocks_per_column_ + 1) / 2) + b / 2;
  require_index("zero points", idx, zero_points_->size());
  const uint8_t byte = (*zero_points_)[idx];
  return b % 2 == 0 ? byte & 0x0F : byte >> 4;
}

void Int4Weight::dequant_column(const ScaleOf& scale_of, size_t n, size_t k0, size_t count, size_t slot,
                                float* strip) const {
  if (block_size_ == 0) tarnel_ir::fault("block size must be at least 1");
  const size_t bpc = blocks_per_column_ * block_size_ / 2;
  for (size_t t = 0; t < count;) {
    const size_t k = k0 + t;
    const size_t b = k / block_size_;
    const size_t e = k % block_size_;
    const float s = scale_of.get(n * blocks_per_column_ + b);
    const uint32_t z = zero_point(n, b);
    const size_t run = std::min(count - t, block_size_ - e);
    const size_t base = n * bpc + b * (block_size_ / 2);
    require_index("weight data", base + (e + run - 1) / 2, data_.size());
    for (size_t i = 0; i < run; ++i) {
      const size_t ei = e + i;
      const uint8_t byte = data_[base + ei / 2];
      const uint32_t q = ei % 2 == 0 ? byte & 0x0F : byte >> 4;
      strip[(t + i) * kStripCols + slot] = dequant(q, z, s);
    }
    t += run;
  }
}

void Int4Weight::block_table(const ScaleOf& scale_of, size_t first_column, size_t cols, size_t b0, size_t b1,
                             float* scales, float* zps) const {
  const size_t blocks = b1 - b0;
  const size_t zp_row = (blocks_per_column_ + 1) / 2;
  const size_t last = first_column + cols - 1;
  const bool wide = cols == kStripCols && has_isa(IsaTier::Avx512);
  // The vector readers take 32-bit offsets between columns; zero points go
  // eight blocks to a word, so from an even block and in whole words.
  constexpr size_t kMaxStride = 0x7FFFFFFFu / kStripCols;
  const bool vector_scales = scale_of.kind == ScaleOf::Kind::F32 && blocks_per_column_ * sizeof(float) <= kMaxStride;
  if (vector_scales) require_index("scales", last * blocks_per_column_ + b1 - 1, scale_of.len);
  if (zero_points_) require_index("zero points", last * zp_row + (b1 - 1) / 2, zero_points_->size());
  const bool vector_zps = zero_points_ && b0 % 2 == 0 && blocks % 8 == 0 && zp_row <= kMaxStride &&
                          last * zp_row + b0 / 2 + blocks / 2 <= zero_points_->size();
  if (vector_scales || vector_zps) {
    for (size_t g = 0; g < cols; g += wide ? kStripCols : 8) {
      const float* sp =
          vector_scales ? static_cast<const float*>(scale_of.data) + (first_column + g) * blocks_per_column_ + b0 : nullptr;
      const uint8_t* zp = vector_zps ? zero_points_->data() + (first_column + g) * zp_row + b0 / 2 : nullptr;
      (wide ? avx512::int4_table16 : avx2::int4_table8)(sp, blocks_per_column_ * sizeof(float), blocks, zp, zp_row,
                                                        scales + g, zps + g);
    }
  }
  for (size_t c = 0; c < cols; ++c) {
    const size_t n = first_column + c;
    if (!vector_scales) scale_of.get_run(n * blocks_per_column_ + b0, blocks, scales + c, kStripCols);
    if (vector_zps || !zero_points_) continue;
    const uint8_t* zr = zero_points_->data() + n * zp_row;
    for (size_t j = 0; j < blocks; ++j) {
      const size_t b = b0 + j;
      zps[j * kStripCols + c] = static_cast<float>(b % 2 == 0 ? zr[b / 2] & 0x0F : zr[b / 2] >> 4);
    }
  }
}

void Int4Weight::dequant_strip(const ScaleOf& scale_of, size_t first_column, size_t k0, size_t count, size_t ncols,
                               float* strip) const {
  size_t j = 0;
  if (block_size_ % 8 == 0 && k0 % 8 == 0 && has_isa(IsaTier::Avx2)) {
    // Whole groups of eight rows and columns from one gathered word each, the
    // scales and zero points of the blocks crossed read into a table first.
    const size_t cols8 = ncols / 8 * 8;
    const size_t rows8 = count / 8 * 8;
    const bool wide = cols8 == kStripCols && has_isa(IsaTier::Avx512);
    const size_t bpc = blocks_per_column_ * block_size_ / 2;
    if (cols8 > 0 && rows8 > 0) {
      require_index("weight data", (first_column + cols8 - 1) * bpc + (k0 + rows8) / 2 - 1, data_.size());
    }
    for (size_t t = 0; cols8 > 0 && t < rows8; t += kTableRows) {
      const size_t rows = std::min(rows8 - t, kTableRows);
      const size_t b0 = (k0 + t) / block_size_, b1 = (k0 + t + rows - 1) / block_size_ + 1;
      alignas(64) static constexpr std::array<float, kTableBlocks * kStripCols> kDefaultZps =
          filled<kTableBlocks * kStripCols>(8.0f);
      alignas(64) float scales[kTableBlocks * kStripCols], table_zps[kTableBlocks * kStripCols];
      block_table(scale_of, first_column, cols8, b0, b1, scales, table_zps);
      const float* zps = zero_points_ ? table_zps : kDefaultZps.data();
      float* dst = strip + t * kStripCols;
      if (wide) {
        avx512::int4_strip16(data_.data(), bpc, first_column, k0 + t, rows, block_size_, scales, zps, dst);
      } else {
        for (size_t g = 0; g < cols8; g += 8) {
          avx2::int4_strip8(data_.data(), bpc, first_column + g, k0 + t, rows, block_size_, scales + g, zps + g,
                            dst + g);
        }
      }
    }
    // The scales of these columns' next K block are asked for now: each
    // column's lie a line apart from the next column's, and waiting on
    // sixteen of them from memory at the next table stalled the strip.
    const size_t next_block = (k0 + count) / block_size_;
    if (scale_of.kind == ScaleOf::Kind::F32 && next_block < blocks_per_column_) {
      const float* next = static_cast<const float*>(scale_of.data) + first_column * blocks_per_column_ + next_block;
      for (size_t c = 0; c < cols8; ++c) __builtin_prefetch(next + c * blocks_per_column_, 0, 3);
    }
    for (size_t c = 0; c < cols8 && rows8 < count; ++c) {
      dequant_column(scale_of, first_column + c, k0 + rows8, count - rows8, c, strip + rows8 * kStripCols);
    }
    j = cols8;
  }
  for (; j < ncols; ++j) dequant_column(scale_of, first_column + j, k0, count, j, strip);
}

void Int8Weight::dequant_column(const ScaleOf& scale_of, size_t n, size_t k0, size_t count, size_t slot,
                                float* strip) const {
  if (block_size_ == 0) tarnel_ir::fault("block size must be at least 1");
  const size_t bpc = blocks_per_column_ * block_size_;
  for (size_t t = 0; t < count;) {
    const size_t k = k0 + t;
    const size_t b = k / block_size_;
    const size_t e = k % block_size_;
    const float s = scale_of.get(n * blocks_per_column_ + b);
    uint32_t z = 128;
    if (zero_points_) {
      require_index("zero points", n * blocks_per_column_ + b, zero_points_->size());
      z = (*zero_points_)[n * blocks_per_column_ + b];
    }
    const size_t run = std::min(count - t, block_size_ - e);
    const size_t base = n * bpc + b * block_size_ + e;
    require_index("weight data", base + run - 1, data_.size());
    for (size_t i = 0; i < run; ++i) strip[(t + i) * kStripCols + slot] = dequant(data_[base + i], z, s);
    t += run;
  }
}

void Int8Weight::dequant_panel_avx2(const ScaleOf& scale_of, size_t first_column, size_t k0, size_t count,
                                    size_t slot, float* strip) const {
  const size_t bpc = blocks_per_column_ * block_size_;
  const size_t n0 = first_column + slot;
  const size_t rows4 = count / 4 * 4;
  float scales[8], zps[8];
  for (size_t t = 0; t < rows4;) {
    const size_t k = k0 + t;
    const size_t b = k / block_size_;
    const size_t e = k % block_size_;
    const size_t run = std::min(rows4 - t, block_size_ - e);
    for (size_t c = 0; c < 8; ++c) {
      scales[c] = scale_of.get((n0 + c) * blocks_per_column_ + b);
      uint32_t z = 128;
      if (zero_points_) {
        require_index("zero points", (n0 + c) * blocks_per_column_ + b, zero_points_->size());
        z = (*zero_points_)[(n0 + c) * blocks_per_column_ + b];
      }
      zps[c] = static_cast<float>(z);
    }
    const size_t byte0 = b * block_size_ + e;
    require_index("weight data", (n0 + 7) * bpc + byte0 + run - 1, data_.size());
    avx2::int8_segment8(data_.data(), bpc, n0, byte0, run / 4, scales, zps, strip + t * kStripCols + slot);
    t += run;
  }
  for (size_t c = 0; c < 8 && rows4 < count; ++c) {
    dequant_column(scale_of, n0 + c, k0 + rows4, count - rows4, slot + c, strip + rows4 * kStripCols);
  }
}

void Int8Weight::dequant_strip(const ScaleOf& scale_of, size_t first_column, size_t k0, size_t count, size_t ncols,
                               float* strip) const {
  size_t j = 0;
  if (block_size_ % 4 == 0 && k0 % 4 == 0 && has_isa(IsaTier::Avx2)) {
    for (; j + 8 <= ncols; j += 8) dequant_panel_avx2(scale_of, first_column, k0, count, j, strip);
  }
  for (; j < ncols; ++j) dequant_column(scale_of, first_column + j, k0, count, j, strip);
}

void quant_prefill_gebp(std::span<const float> a, const BlockQuantWeight& weight, const ScaleOf& scale_of,
                        std::optional<std::span<const float>> bias, std::span<float> c, size_t M, size_t K,
                        size_t N) {
  if (M == 0 || N == 0) return;
  const size_t total = checked_mul(M, N);
  require_index("C", total - 1, c.size());
  if (bias) require_index("bias", N - 1, bias->size());
  if (K == 0) {
    for (size_t i = 0; i < total; ++i) c[i] = bias ? (*bias)[i % N] : 0.0f;
    return;
  }
  auto pack = per_strip([&](float* strip, size_t col, size_t kb, size_t kc, size_t ncols) {
    weight.dequant_strip(scale_of, col, kb, kc, ncols, strip);
    if (ncols < kStripCols) {
      for (size_t r = 0; r < kc; ++r) std::fill(strip + r * kStripCols + ncols, strip + (r + 1) * kStripCols, 0.0f);
    }
  });
  // The f32 engine's tasks: a narrow weight splits its rows too, and a pool
  // reads A in place. Column tasks alone over a packed A left 6 of 8 threads
  // idle on a 64-column key projection, behind a packing loop of its own
  // (Llama layer prefill, 128 x 256 activations, 8 threads, AVX2 tier,
  // medians of three pairs: 0.72 -> 0.55 ms).
  //
  // A split column dequantizes its weight once per row block, so where the
  // engine would split rows the tasks here halve their columns instead, as
  // often as they can, keeping the task count and each task's multiply-adds.
  // The engine's two 64-row blocks of 64 columns dequantized every strip
  // twice (128 x 4096 by 4096 x 4096 of block 32, 8 threads, Zen 5, four
  // pairs: 8-bit codes 5.2, 5.1, 5.0, 5.2 -> 4.9, 4.6, 4.6, 4.5 ms; the
  // cheaper 4-bit strips within the noise, host / ours 0.99 either way).
  //
  // Up to kNarrowTaskRows rows the tasks take one pair of strips each. A task
  // of few rows is short (a 64-column task of 8 rows by 4096 deep, some 78 us
  // on Zen 5), and with eight threads taking eight such tasks each, the last
  // thread ended a task's length after the first (finish spread 69 -> 36 us
  // in a call of 650). Host time / ours, 4096 x 4096 of block 32, 8 threads,
  // three alternated pairs: AVX2 M = 4 0.94, 0.99, 1.03 -> 1.02, 1.04, 1.07,
  // M = 8 0.88, 0.91, 0.92 -> 0.93, 0.96, 0.95, M = 16 0.73, 0.77, 0.78 ->
  // 0.77, 0.78, 0.78, zero points M = 8 0.91, 0.92, 0.94 -> 0.97, 0.99, 0.97;
  // AVX-VNNI alike; AVX-512 VNNI M = 8 1.54, 1.57, 1.52 -> 1.71, 1.56, 1.63,
  // M = 16 1.29, 1.27, 1.35 -> 1.39, 1.41, 1.37. At 128 and 512 rows the
  // row blocks already make enough tasks, and narrower ones gained nothing.
  const size_t threads = general_width();
  TaskShape shape{M <= kNarrowTaskRows ? 2 * kStripCols : column_task_width(N, threads), 0};
  shape.blocks = row_blocks(M, ceil_div(N, shape.width), threads);
  while (shape.blocks > 1 && shape.width > 2 * kStripCols) {
    shape.width = ceil_div(shape.width, 4 * kStripCols) * 2 * kStripCols;
    shape.blocks /= 2;
  }
  // Twelve rows of A read in place a multiple of 4 KiB apart share one set
  // of the first-level cache, and the pool's tasks then ran at four fifths
  // of one thread's rate on packed A: host time / ours over three pairs,
  // 4096 x 4096 of block 32, 8 threads, Zen 5, in place -> packed, M = 128
  // 1.02, 1.00, 0.98 -> 1.08, 1.10, 1.13 and M = 512 1.03, 1.07, 1.04 ->
  // 1.14, 1.13, 1.20. The packing is a loop of its own, a pair of panels a
  // task: with fewer pairs than threads it costs more than it saves (M = 16:
  // 1.27 -> 1.16). The 8-lane kernels read six rows, which the set holds.
  shape.pack_aliased_a = use_avx512_strips() && M >= 2 * kPanelRows * threads;
  run_column_tasks(a, c, M, K, N, bias ? *bias : std::span<const float>(), pack, {}, shape);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
