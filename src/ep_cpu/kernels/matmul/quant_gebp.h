// Prefill GEBP over block-quantized weights: C[M, N] = A[M, K] x W[K, N]
// (+ bias row) with f32 activations and a 4-bit or 8-bit weight stored per
// output column as blocks of `block_size` values along K (the MatMulNBits
// layout). The weight is never expanded whole: each task dequantizes one
// column panel, one 256-deep K block at a time, into 16-column strips that
// the 6 x 16 micro-kernel multiplies with the packed activations.
//
// Dequantized weight: w[k][n] = (q - z) * s, the difference exact and the
// product rounded once (no FMA), so every dequantization path gives the same
// bits. Requires AVX2 and FMA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ep_cpu/kernels/matmul/borrowed_scales.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

// The scales as MatMulNBits stores them, read in place: block b of column n
// at index n * blocks_per_column + b, read once per block segment, from
// several threads at once.
using ScaleOf = matmul_nbits::BorrowedScales;

// A weight source. Column n holds blocks_per_column blocks of block_size
// values along K; the last block may run past K (rows at or beyond K are
// never read). Buffers too short for the indices used are a fault.
class BlockQuantWeight {
 public:
  BlockQuantWeight(std::span<const uint8_t> data, std::optional<std::span<const uint8_t>> zero_points,
                   size_t block_size, size_t blocks_per_column)
      : data_(data), zero_points_(zero_points), block_size_(block_size), blocks_per_column_(blocks_per_column) {}
  virtual ~BlockQuantWeight() = default;

  // strip[t*16 + slot] = w[k0 + t][n] for t < count.
  virtual void dequant_column(const ScaleOf& scale_of, size_t n, size_t k0, size_t count, size_t slot,
                              float* strip) const = 0;
  // Slots 0..ncols-1 of rows 0..count-1 from columns first_column...; by
  // default one dequant_column per slot.
  virtual void dequant_strip(const ScaleOf& scale_of, size_t first_column, size_t k0, size_t count, size_t ncols,
                             float* strip) const;

  size_t block_size() const { return block_size_; }
  size_t blocks_per_column() const { return blocks_per_column_; }

 protected:
  std::span<const uint8_t> data_;
  std::optional<std::span<const uint8_t>> zero_points_;
  size_t block_size_;
  size_t blocks_per_column_;
};

// 4-bit codes, two per byte (even element in the low nibble); zero points
// 4-bit, two per byte per column (ceil(blocks_per_column/2) bytes), default 8.
class Int4Weight final : public BlockQuantWeight {
 public:
  using BlockQuantWeight::BlockQuantWeight;
  void dequant_column(const ScaleOf& scale_of, size_t n, size_t k0, size_t count, size_t slot,
                      float* strip) const override;
  // Whole groups of 8 columns and 8 rows go through the vector path when the
  // block size and k0 are multiples of 8 and the CPU has AVX2 and FMA (a
  // whole strip at once with AVX-512), the rest column by column.
  void dequant_strip(const ScaleOf& scale_of, size_t first_column, size_t k0, size_t count, size_t ncols,
                     float* strip) const override;
 private:
  // Rows of one scale table: a K block of the GEBP, whose blocks of at least
  // 8 rows it crosses number at most kTableBlocks.
  static constexpr size_t kTableRows = 256;
  static constexpr size_t kTableBlocks = kTableRows / 8 + 1;

  uint8_t zero_point(size_t n, size_t b) const;
  // Entry (b - b0) * 16 + c of scales and zps: scale and zero point (as a
  // float) of block b of column first_column + c, for b in [b0, b1), c < cols.
  // zps is left alone for a weight without zero points (see dequant_strip).
  void block_table(const ScaleOf& scale_of, size_t first_column, size_t cols, size_t b0, size_t b1, float* scales,
                   float* zps) const;
};

// 8-bit unsigned codes; one zero-point byte per block, default 128.
class Int8Weight final : public BlockQuantWeight {
 public:
  using BlockQuantWeight::BlockQuantWeight;
  void dequant_column(const ScaleOf& scale_of, size_t n, size_t k0, size_t count, size_t slot,
                      float* strip) const override;
  // Whole groups of 8 columns go through the AVX2 panel path when the block
  // size and k0 are multiples of 4 and the CPU has AVX2 and FMA.
  void dequant_strip(const ScaleOf& scale_of, size_t first_column, size_t k0, size_t count, size_t ncols,
                     float* strip) const override;

 private:
  void dequant_panel_avx2(const ScaleOf& scale_of, size_t first_column, size_t k0, size_t count, size_t slot,
                          float* strip) const;
};

// Overwrites C (M*N values); adds bias[j] to column j after the whole K sum
// when given. M = 0 or N = 0 touches nothing; K = 0 gives zeros or the bias.
void quant_prefill_gebp(std::span<const float> a, const BlockQuantWeight& weight, const ScaleOf& scale_of,
                        std::optional<std::span<const float>> bias, std::span<float> c, size_t M, size_t K, size_t N);

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
