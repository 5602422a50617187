// 8 x 8 blocks of 4-byte elements through eight 256-bit registers, of 2-byte
// elements through eight 128-bit ones. Compiled with AVX2; entered only after
// the run-time feature test.
#include <immintrin.h>

#include <cstring>

#include "ep_cpu/kernels/layout/transpose_isa.h"

namespace tarnel_ep_cpu::kernels::transpose::avx2 {

namespace {

constexpr uint64_t kTile = 64;  // the engine's tile, repeated here to keep this unit free of shared headers
// Bands of at most this many bytes run in stripes of kStripe whole source rows.
constexpr uint64_t kSequentialBytes = 512 * 1024;
constexpr uint64_t kStripe = 32;

// Eight rows of eight elements, `in` rows `in_stride` elements apart, written
// as eight columns `out_stride` elements apart.
inline void block8(const float* in, uint64_t in_stride, float* out, uint64_t out_stride) {
  __m256 r0 = _mm256_loadu_ps(in + 0 * in_stride), r1 = _mm256_loadu_ps(in + 1 * in_stride);
  __m256 r2 = _mm256_loadu_ps(in + 2 * in_stride), r3 = _mm256_loadu_ps(in + 3 * in_stride);
  __m256 r4 = _mm256_loadu_ps(in + 4 * in_stride), r5 = _mm256_loadu_ps(in + 5 * in_stride);
  __m256 r6 = _mm256_loadu_ps(in + 6 * in_stride), r7 = _mm256_loadu_ps(in + 7 * in_stride);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(out + 0 * out_stride, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(out + 1 * out_stride, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(out + 2 * out_stride, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(out + 3 * out_stride, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(out + 4 * out_stride, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(out + 5 * out_stride, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(out + 6 * out_stride, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(out + 7 * out_stride, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// The same for 2-byte elements, eight to a 128-bit register.
inline void block8_2byte(const uint16_t* in, uint64_t in_stride, uint16_t* out, uint64_t out_stride) {
  __m128i r[8];
  for (int k = 0; k < 8; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * in_stride));
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  const __m128i c[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4), _mm_unpacklo_epi64(b1, b5),
                        _mm_unpackhi_epi64(b1, b5), _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                        _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
  for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * out_stride), c[k]);
}

// One band of E-sized elements: 8 x 8 blocks by `block`, edges one by one.
template <class E, class Block>
void band_blocks(const E* src, E* band, uint64_t rows, uint64_t columns, uint64_t height, uint64_t first_row,
                 Block block) {
  if (height * rows * sizeof(E) <= kSequentialBytes) {
    // A band this small fits the cache whole, so square tiles buy nothing
    // when it is warm; when its source was just pushed out (a matrix product
    // before it streams its weights through the cache) whole runs of
    // kStripe source rows read front to back let the prefetchers keep up,
    // where square tiles read each row in short pieces far apart in time.
    uint64_t tj = 0;
    for (; tj + kStripe <= rows; tj += kStripe) {
      uint64_t i = 0;
      for (; i + 8 <= height; i += 8) {
        for (uint64_t j = tj; j < tj + kStripe; j += 8) {
          block(src + j * columns + first_row + i, columns, band + i * rows + j, rows);
        }
      }
      for (; i < height; ++i) {
        for (uint64_t j = tj; j < tj + kStripe; ++j) band[i * rows + j] = src[j * columns + first_row + i];
      }
    }
    // The rows after the last whole stripe (all of them in a matrix of fewer
    // than kStripe rows, such as a [8, 256] turned to [256, 8]) still move in
    // blocks where eight of them are left: element by element they cost
    // seven instructions each.
    const uint64_t blocked = tj + (rows - tj) / 8 * 8;
    if (blocked != tj) {
      uint64_t i = 0;
      for (; i + 8 <= height; i += 8) {
        for (uint64_t j = tj; j < blocked; j += 8) {
          block(src + j * columns + first_row + i, columns, band + i * rows + j, rows);
        }
      }
      for (; i < height; ++i) {
        for (uint64_t j = tj; j < blocked; ++j) band[i * rows + j] = src[j * columns + first_row + i];
      }
      tj = blocked;
    }
    for (uint64_t i = 0; i < height; ++i) {
      for (uint64_t j = tj; j < rows; ++j) band[i * rows + j] = src[j * columns + first_row + i];
    }
    return;
  }
  for (uint64_t ti = 0; ti < height; ti += kTile) {
    const uint64_t ie = ti + kTile < height ? ti + kTile : height;
    for (uint64_t tj = 0; tj < rows; tj += kTile) {
      const uint64_t je = tj + kTile < rows ? tj + kTile : rows;
      uint64_t i = ti;
      for (; i + 8 <= ie; i += 8) {
        uint64_t j = tj;
        for (; j + 8 <= je; j += 8) block(src + j * columns + first_row + i, columns, band + i * rows + j, rows);
        for (; j < je; ++j) {
          for (uint64_t k = 0; k < 8; ++k) band[(i + k) * rows + j] = src[j * columns + first_row + i + k];
        }
      }
      for (; i < ie; ++i) {
        for (uint64_t j = tj; j < je; ++j) band[i * rows + j] = src[j * columns + first_row + i];
      }
    }
  }
}

// A tile of the strided walk: each group of eight source rows is read front
// to back before the next, so rows a power of two apart (which share cache
// sets) are never needed again after they leave the cache.
template <class E, class Block>
void tile_blocks(const E* src, uint64_t src_stride, E* dst, uint64_t height, uint64_t width, Block block) {
  uint64_t i = 0;
  for (; i + 8 <= height; i += 8) {
    uint64_t k = 0;
    for (; k + 8 <= width; k += 8) block(src + i * src_stride + k, src_stride, dst + k * height + i, height);
    for (; k < width; ++k) {
      for (uint64_t r = i; r < i + 8; ++r) dst[k * height + r] = src[r * src_stride + k];
    }
  }
  for (; i < height; ++i) {
    for (uint64_t k = 0; k < width; ++k) dst[k * height + i] = src[i * src_stride + k];
  }
}

}  // namespace

void tile_2byte(const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t height, uint64_t width) {
  tile_blocks(reinterpret_cast<const uint16_t*>(src), src_stride, reinterpret_cast<uint16_t*>(dst), height, width,
              block8_2byte);
}

void tile_4byte(const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t height, uint64_t width) {
  tile_blocks(reinterpret_cast<const uint32_t*>(src), src_stride, reinterpret_cast<uint32_t*>(dst), height, width,
              [](const uint32_t* in, uint64_t in_stride, uint32_t* out, uint64_t out_stride) {
                block8(reinterpret_cast<const float*>(in), in_stride, reinterpret_cast<float*>(out), out_stride);
              });
}

void band_2byte(const uint8_t* src, uint8_t* band, uint64_t rows, uint64_t columns, uint64_t height,
                uint64_t first_row) {
  band_blocks(reinterpret_cast<const uint16_t*>(src), reinterpret_cast<uint16_t*>(band), rows, columns, height,
              first_row, block8_2byte);
}

void band_4byte(const uint8_t* src, uint8_t* band, uint64_t rows, uint64_t columns, uint64_t height,
                uint64_t first_row) {
  // The edges move as uint32_t and the blocks as floats that are only loaded,
  // shuffled and stored, never computed with, so NaN patterns pass unchanged.
  band_blocks(reinterpret_cast<const uint32_t*>(src), reinterpret_cast<uint32_t*>(band), rows, columns, height,
              first_row, [](const uint32_t* in, uint64_t in_stride, uint32_t* out, uint64_t out_stride) {
                block8(reinterpret_cast<const float*>(in), in_stride, reinterpret_cast<float*>(out), out_stride);
              });
}

}  // namespace tarnel_ep_cpu::kernels::transpose::avx2
