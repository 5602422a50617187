// 2-bit weights for the prefill GEBP of the matrix engines, read in place:
// the GEBP takes accuracy levels 0 to 3 from a few rows up, as it does for
// 4-bit weights. Each value is (q - z) x s as the 4-bit weight's, so a 2-bit
// weight and the same codes held as 4-bit ones give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ep_cpu/kernels/matmul/quant_gebp.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// 2-bit codes, four per byte (element e of a block in bits 2(e % 4) and up
// of byte e / 4); zero points 2-bit, four per byte per column
// (ceil(blocks_per_column / 4) bytes), default 2.
class Int2Weight final : public matmul::x86_sgemm::BlockQuantWeight {
 public:
  using BlockQuantWeight::BlockQuantWeight;
  void dequant_column(const BorrowedScales& scale_of, size_t n, size_t k0, size_t count, size_t slot,
                      float* strip) const override;
  // Whole groups of 16 rows, of a whole strip with AVX-512 or of 8 columns
  // with AVX2, go through the vector units when the block size and k0 are
  // multiples of 16; the rest column by column.
  void dequant_strip(const BorrowedScales& scale_of, size_t first_column, size_t k0, size_t count, size_t ncols,
                     float* strip) const override;

 private:
  uint8_t zero_point(size_t n, size_t b) const;
  // Scales and zero points (as floats) of blocks [b0, b1) of columns
  // first_column .. + cols - 1, entry (b - b0) x 16 + c.
  void block_table(const BorrowedScales& scale_of, size_t first_column, size_t cols, size_t b0, size_t b1,
                   float* scales, float* zps) const;
};

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
