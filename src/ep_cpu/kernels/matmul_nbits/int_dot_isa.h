// Raw entry points of the integer dot units; free of inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace avx2 {
int32_t dot_u8_i8(const uint8_t* a, const int8_t* b, size_t n, size_t b_len);
float block_dot_u8_i16(const uint8_t* w, const int16_t* a, size_t n, const float* scales, size_t group);
}  // namespace avx2
namespace avxvnni {
int32_t dot_u8_i8(const uint8_t* a, const int8_t* b, size_t n);
}  // namespace avxvnni
namespace avx512vnni {
int32_t dot_u8_i8(const uint8_t* a, const int8_t* b, size_t n);
}  // namespace avx512vnni
namespace avx512 {
float block_dot_u8_i16(const uint8_t* w, const int16_t* a, size_t n, const float* scales, size_t group);
}  // namespace avx512
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits

namespace tarnel_ep_cpu::kernels::matmul_nbits {
// Rows of the u8 prepack route's f32 path: out[i] for weight rows
// first + i; codes/scales/terms are the whole weight arrays.
struct U8Rows {
  const uint8_t* codes;
  const float* scales;
  const float* terms;
  const float* block_sums;
  size_t k, block_size, n_blocks;
};
namespace avx2 {
void u8_f32_rows(const U8Rows& w, const float* x, size_t first, size_t rows, float* out);
}  // namespace avx2
namespace avx512 {
void u8_f32_rows(const U8Rows& w, const float* x, size_t first, size_t rows, float* out);
// The 16-bit path: activation codes a, group scales gscales of G16 `group`.
void u8_i16_rows(const U8Rows& w, const int16_t* a, const float* gscales, size_t group, size_t first, size_t rows,
                 float* out);
}  // namespace avx512
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits

namespace tarnel_ep_cpu::kernels::matmul_nbits {
// The int8 repack weight as its row body reads it.
struct Int8Rows {
  const int8_t* codes;       // padded per row
  const float* scales;       // n_blocks per row
  const int32_t* block_sums; // n_blocks per row
  size_t padded, n_blocks, block_size;
};
namespace avx512vnni {
// Sixteen output rows from `first` of one activation row (codes with offset
// 128, one scale per block); block sizes 16, 32 or a multiple of 64. Every
// row keeps the one-row order of its block terms.
void int8_rows16(const Int8Rows& w, const uint8_t* act, const float* ascales, size_t first, float* out);
}  // namespace avx512vnni
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
