// Raw entry points of the block-quantized GEBP's AVX2 dequantizers. Included
// by the ISA file itself, so it stays free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2 {

// Eight 8-bit columns n0..n0+7 of one block segment: for g < groups, the
// 32-bit little-endian word at data + (n0 + c)*bytes_per_column + byte0 + 4g
// holds rows 4g..4g+3 of column c (row i in bits 8i..8i+7); row 4g + i, slot
// c of dst (row stride 16) = (code - zps[c]) * scales[c].
void int8_segment8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t byte0, size_t groups,
                   const float* scales, const float* zps, float* dst);

// Eight 4-bit columns n0..n0+7 over rows k0 .. k0 + rows - 1 (k0, rows and
// block_size multiples of 8): the little-endian word at
// data + (n0 + c)*bytes_per_column + (k0 + t)/2 holds rows t .. t + 7 of
// column c (row t + i in bits 4i ..); row t, slot c of dst (row stride 16) =
// (code - zps[16 j + c]) * scales[16 j + c], j = (k0 + t)/block_size -
// k0/block_size, the block's entry in the caller's table.
void int4_strip8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0, size_t rows, size_t block_size,
                 const float* scales, const float* zps, float* dst);
// The scale and zero-point table of int4_strip8 for eight columns whose
// entries lie scale_stride and zp_stride bytes apart (each below 2^31 / 8):
// scale_rows[16 j + c] = the f32 at scales + c * scale_stride + 4j for
// j < blocks, when scales is given; zp_rows[16 j + c] = nibble j (low first)
// of the bytes at zps + c * zp_stride, as a float, when zps is given (blocks
// then a multiple of 8, every word read whole).
void int4_table8(const float* scales, size_t scale_stride, size_t blocks, const uint8_t* zps, size_t zp_stride,
                 float* scale_rows, float* zp_rows);

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx512 {

// avx2::int4_strip8 for the sixteen columns n0..n0+15 of a whole strip.
void int4_strip16(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0, size_t rows, size_t block_size,
                  const float* scales, const float* zps, float* dst);
// avx2::int4_table8 for sixteen columns (strides below 2^31 / 16).
void int4_table16(const float* scales, size_t scale_stride, size_t blocks, const uint8_t* zps, size_t zp_stride,
                  float* scale_rows, float* zp_rows);

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx512
