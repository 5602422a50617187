// Vector bodies of the tiled matrix transpose; no inline code. Each works on
// the band of blocked_2d_band (output rows [first_row, first_row + height)
// of the columns x rows transpose of a rows x columns matrix) in the same
// 64 x 64 tiles, moving 8 x 8 blocks through registers and the tile edges
// element by element, so the bytes equal the scalar band's.
#pragma once

#include <cstdint>

// Requires AVX2 (tarnel_ep_cpu::has_isa(IsaTier::Avx2)).
namespace tarnel_ep_cpu::kernels::transpose::avx2 {
void band_2byte(const uint8_t* src, uint8_t* band, uint64_t rows, uint64_t columns, uint64_t height,
                uint64_t first_row);
void band_4byte(const uint8_t* src, uint8_t* band, uint64_t rows, uint64_t columns, uint64_t height,
                uint64_t first_row);
// One tile of the strided walk: dst[k * height + i] = src[i * src_stride + k]
// for i < height, k < width (in elements), eight source rows at a time read
// whole before the next eight; edges element by element.
void tile_2byte(const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t height, uint64_t width);
void tile_4byte(const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t height, uint64_t width);
}  // namespace tarnel_ep_cpu::kernels::transpose::avx2
