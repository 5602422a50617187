// Raw entry points of the AMX unit (see amx.h, TileOps); free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits::amx {
// The 64-byte tile configuration of palette 1, as _tile_loadconfig reads it.
struct alignas(64) TileConfig {
  uint8_t palette_id;
  uint8_t start_row;
  uint8_t reserved[14];
  uint16_t colsb[16];
  uint8_t rows[16];
};
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::amx

namespace tarnel_ep_cpu::kernels::matmul_nbits::amx::hw {
void configure(size_t kstep);
void block_dot(const uint8_t* a, size_t a_stride, const int8_t* b, size_t substeps, size_t kstep, int32_t* staging);
void release();
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::amx::hw

namespace tarnel_ep_cpu::kernels::matmul_nbits::amx::avx512 {
// acc[i][j] += (ws[j] x s[i x s_stride]) x f32(staging[i][j] - 128 x wsum[j])
// for the first `rows` rows of 16 columns.
void accumulate(float* acc, const int32_t* staging, const float* ws, const int32_t* wsum, const float* s,
                size_t s_stride, size_t rows);
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::amx::avx512
