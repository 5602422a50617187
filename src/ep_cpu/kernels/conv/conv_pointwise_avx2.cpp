// The 1 x 1 tile on 8-lane registers: 8 output channels of one panel by up to
// 48 positions, straight from the input planes, as pieces of 4 channels by 3
// registers (twelve sums, the piece's three inputs of a channel and one
// broadcast weight fill the sixteen registers). A piece of whole registers
// loads and stores them with no masks and starts its sums from registers, not
// from memory: the plane route's tile goes through masks for every access to
// its sums, which on a chain of 64 channels is much of what it spends outside
// its multiply-adds. The pieces of one column run one after the other, so the
// second reads its inputs from the first-level cache. Compiled with AVX2 and
// FMA; entered only after the run-time feature test.
#include <immintrin.h>

#include <algorithm>

#include "ep_cpu/kernels/conv/conv_pointwise_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx2.h"

namespace tarnel_ep_cpu::kernels::conv::avx2 {

namespace {

constexpr size_t kPieceRows = 4, kPieceVectors = 3, kPieceCols = 8 * kPieceVectors;

// Rows r0 .. r0 + 3 of the tile by its columns c0 .. c0 + cols - 1 (cols up
// to 24). `Full`: four live rows and 24 columns, no mask anywhere.
template <bool Full>
void piece(const PointwiseArgs& t, size_t r0, size_t c0, size_t cols) {
  const __m256i none = _mm256_setzero_si256();
  __m256i m[kPieceVectors];
  for (size_t v = 0; v < kPieceVectors; ++v) m[v] = lanes(cols, 8 * v);
  const size_t rows = std::min(kPieceRows, t.rows - r0);
  __m256 acc[kPieceRows][kPieceVectors];
#pragma GCC unroll 4
  for (size_t r = 0; r < kPieceRows; ++r) {
    const float* o = t.out + (r0 + r) * t.ldo + c0;
#pragma GCC unroll 3
    for (size_t v = 0; v < kPieceVectors; ++v) {
      if (t.first) {
        acc[r][v] = _mm256_setzero_ps();
      } else if (Full) {
        acc[r][v] = _mm256_loadu_ps(o + 8 * v);
      } else {
        acc[r][v] = _mm256_maskload_ps(o + 8 * v, r < rows ? m[v] : none);
      }
    }
  }
  const float* a = t.a + r0;
  const float* x = t.x + c0;
  for (size_t k = 0; k < t.taps; ++k, a += 8, x += t.ldx) {
    __m256 xv[kPieceVectors];
#pragma GCC unroll 3
    for (size_t v = 0; v < kPieceVectors; ++v) {
      xv[v] = Full ? _mm256_loadu_ps(x + 8 * v) : _mm256_maskload_ps(x + 8 * v, m[v]);
    }
#pragma GCC unroll 4
    for (size_t r = 0; r < kPieceRows; ++r) {
      const __m256 w = _mm256_broadcast_ss(a + r);
#pragma GCC unroll 3
      for (size_t v = 0; v < kPieceVectors; ++v) acc[r][v] = _mm256_fmadd_ps(w, xv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 4
  for (size_t r = 0; r < kPieceRows; ++r) {
    float* o = t.out + (r0 + r) * t.ldo + c0;
    const bool live = r < rows;
    const __m256 b = t.last && t.bias != nullptr && live ? _mm256_set1_ps(t.bias[r0 + r]) : _mm256_setzero_ps();
#pragma GCC unroll 3
    for (size_t v = 0; v < kPieceVectors; ++v) {
      __m256 s = acc[r][v];
      if (t.last) {
        if (t.bias != nullptr) s = _mm256_add_ps(s, b);
        s = clamp(s, t.relu);
      }
      if (Full) {
        _mm256_storeu_ps(o + 8 * v, s);
      } else {
        _mm256_maskstore_ps(o + 8 * v, live ? m[v] : none, s);
      }
    }
  }
}

}  // namespace

void pointwise_tile(const PointwiseArgs& t) {
  for (size_t c0 = 0; c0 < t.cols; c0 += kPieceCols) {
    const size_t cols = std::min(kPieceCols, t.cols - c0);
    for (size_t r0 = 0; r0 < t.rows; r0 += kPieceRows) {
      if (cols == kPieceCols && r0 + kPieceRows <= t.rows) {
        piece<true>(t, r0, c0, cols);
      } else {
        piece<false>(t, r0, c0, cols);
      }
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx2
