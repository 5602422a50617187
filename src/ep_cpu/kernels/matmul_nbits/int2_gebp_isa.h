// Raw entry points of the 2-bit strip dequantizers of the prefill GEBP; free
// of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace avx512 {
// Sixteen 2-bit columns n0..n0+15 over rows k0 .. k0 + rows - 1 (k0, rows
// and block_size multiples of 16, each column's bytes_per_column below
// 2^31 / 16): the little-endian word at data + (n0 + c) x bytes_per_column
// + (k0 + t) / 4 holds rows t .. t + 15 of column c (row t + i in bits 2i
// and 2i + 1); row t, slot c of dst (row stride 16) = (code - zps[16 j +
// c]) x scales[16 j + c], j = (k0 + t) / block_size - k0 / block_size.
void int2_strip16(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0, size_t rows,
                  size_t block_size, const float* scales, const float* zps, float* dst);
// The table of int2_strip16 for sixteen columns whose entries lie
// scale_stride and zp_stride bytes apart (each below 2^31 / 16), blocks b0 to
// b0 + blocks - 1: scale_rows[16 j + c] = the f32 at scales + c x
// scale_stride + 4j when scales is given; zp_rows[16 j + c] = field b0 + j
// (two bits each, lowest first) of the bytes at zps + c x zp_stride, as a
// float, when zps is given (every 32-bit word holding a field read whole).
void int2_table16(const float* scales, size_t scale_stride, size_t blocks, const uint8_t* zps, size_t zp_stride,
                  size_t b0, float* scale_rows, float* zp_rows);
}  // namespace avx512

namespace avx2 {
// avx512::int2_strip16 and int2_table16 for the eight columns n0..n0+7 (slots
// 0 to 7 of dst and of the tables' rows).
void int2_strip8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0, size_t rows, size_t block_size,
                 const float* scales, const float* zps, float* dst);
void int2_table8(const float* scales, size_t scale_stride, size_t blocks, const uint8_t* zps, size_t zp_stride,
                 size_t b0, float* scale_rows, float* zp_rows);
}  // namespace avx2

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
