// Raw entry points of the borrowed 4-bit route's vector kernels. Included by
// the ISA files, so it stays free of inline code.
//
// Codes are the operator's own: byte j of a 32-element step holds element 2j
// in its low nibble and 2j + 1 in its high nibble; the kernels interleave
// the nibbles back into element order in registers. Scales arrive widened to
// f32, one per block of the row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// Up to four weight rows of the n-block body, or the one weight row of the
// prefill body.
struct Int4RowGroup {
  size_t count = 0;
  const uint8_t* codes[4] = {};        // k_blocks * block_size / 2 bytes each
  const float* scales[4] = {};         // k_blocks scales each
  const uint8_t* zero_points[4] = {};  // packed row, or null for 8
  float bias[4] = {};
};

// Up to eight weight rows with their scales and zero points laid out block
// by block: entry b * 8 + i belongs to row i (entries of missing rows are
// ignored).
struct Int4RowGroup8 {
  size_t count = 0;
  const uint8_t* codes[8] = {};
  const float* scales = nullptr;       // k_blocks x 8
  const float* zero_points = nullptr;  // k_blocks x 8, as floats
  float bias[8] = {};
  // Bytes the caller reads next (the next group's scales and zero points),
  // requested a line a block while this group runs; empty spans ask nothing.
  struct Ahead {
    const uint8_t* first = nullptr;
    size_t lines = 0;
  } ahead[2];
};

// The scalar block dot, in the generic translation unit: from +0, for each
// byte j in order, low nibble x x[2j] then high nibble x x[2j + 1], each
// product and sum rounded, only over the first `valid` elements.
float borrowed_int4_scalar_dot(const float* x, size_t valid, const uint8_t* codes);

namespace avx2 {
// sum over floor(len / 32) steps of codes x x, one 8-lane accumulator fed by
// four chained FMAs per step, lanes reduced ((a0+a4)+(a2+a6))+((a1+a5)+(a3+a7)).
float borrowed_int4_block_dot(const float* x, size_t len, const uint8_t* codes);
// out[w] for the group's weight rows against one activation row x (length k)
// with its block sums, reading each row's own scale and zero-point arrays:
// the AVX2 n-block body, and the bits the other n-block and row-block
// kernels are held to.
void borrowed_int4_nblock4(const Int4RowGroup& rows, const float* x, const float* sums, size_t k, size_t block_size,
                           float* out);
// out[i] for r = 1..4 activation rows x[i] (sums[i]: their block sums)
// against one weight row (rows.codes[0], scales[0], zero_points[0],
// bias[0]).
void borrowed_int4_rowblock(const Int4RowGroup& weight_row, const float* const* x, const float* const* sums,
                            size_t r, size_t k, size_t block_size, float* out);
// The block-by-block layout of Int4RowGroup8 for `count` (1..8) weight
// rows: out[8 b + i] = rows[i x stride + b] for b < nb, and the zero point of
// block b of packed row zero_points[i] (two blocks a byte, low nibble first)
// as a float. Entries of rows from `count` on are left unspecified.
void interleave_scales8(const float* rows, size_t stride, size_t count, size_t nb, float* out);
void interleave_zero_points8(const uint8_t* const* zero_points, size_t count, size_t nb, float* out);
}  // namespace avx2

namespace avx512 {
// The same sum with one 16-lane accumulator, two FMAs per step, the upper
// eight lanes added onto the lower before the reduction.
float borrowed_int4_block_dot(const float* x, size_t len, const uint8_t* codes);
// avx2::borrowed_int4_nblock4 for up to eight weight rows, with the bits of
// that kernel: two rows share a 16-lane register, each half doing the 8-lane
// kernel's operations on its own row.
void borrowed_int4_nblock8(const Int4RowGroup8& rows, const float* x, const float* sums, size_t k, size_t block_size,
                           float* out);
// The same for r = 1..4 activation rows x[i] with their block sums sums[i]:
// out[i * ldo + w] for weight row w, each with the bits of nblock8.
void borrowed_int4_rows8(const Int4RowGroup8& rows, const float* const* x, const float* const* sums, size_t r,
                         size_t k, size_t block_size, float* out, size_t ldo);
// avx2::interleave_scales8 and interleave_zero_points8, sixteen blocks at a
// time, with the same output.
void interleave_scales8(const float* rows, size_t stride, size_t count, size_t nb, float* out);
void interleave_zero_points8(const uint8_t* const* zero_points, size_t count, size_t nb, float* out);
}  // namespace avx512

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
