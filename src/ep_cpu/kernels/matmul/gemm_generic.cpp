/*
 * Multiplies dense row-major matrices with plain scalar code, split over either the columns or the
 * rows of the result. The entry point picks the split from M, N and the pool width: with few rows,
 * column pieces are computed into private buffers and copied back, otherwise row blocks are
 * written straight into C. Both routes end in the same sequential block routine, which overwrites
 * its whole output span, so concurrent tasks must receive disjoint spans.
 */
#include "ep_cpu/kernels/matmul/gemm_generic.h"

#include <algorithm>
#include <vector>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul {

namespace {

void require(bool ok, const char* what, size_t need, size_t have) {
  if (!ok) tarnel_ir::fault(tarnel_ir::cat("gemm: ", what, " needs ", need, " values, has ", have));
}

}  // namespace

void gemm_block(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t rows, size_t K,
                size_t N) {
  // Zeroing precedes the early return because K = 0 still has a result, all zeros, and because the
  // tiles below add into C.
  std::fill(c.begin(), c.end(), 0.0f);
  if (K == 0 || rows == 0 || N == 0) return;
  require(a.size() >= checked_mul(rows, K), "A", rows * K, a.size());
  require(b.size() >= checked_mul(K, N), "B", K * N, b.size());
  require(c.size() >= checked_mul(rows, N), "C", rows * N, c.size());
  const float* A = a.data();
  const float* B = b.data();
  float* C = c.data();
  for (size_t kb = 0; kb < K; kb += kGenericKBlock) {
    const size_t kc = std::min(kGenericKBlock, K - kb);
    for (size_t r0 = 0; r0 < rows; r0 += 4) {
      const size_t rg = std::min<size_t>(4, rows - r0);
      for (size_t c0 = 0; c0 < N; c0 += 4) {
        const size_t cg = std::min<size_t>(4, N - c0);
        // A tile sums this K block from zero and adds to C once; accumulating directly in C would
        // change the rounding.
        float acc[4][4] = {};
        if (rg == 4 && cg == 4) {
          for (size_t kk = 0; kk < kc; ++kk) {
            const float* brow = B + (kb + kk) * N + c0;
            for (size_t i = 0; i < 4; ++i) {
              const float av = A[(r0 + i) * K + kb + kk];
              for (size_t j = 0; j < 4; ++j) acc[i][j] = acc[i][j] + av * brow[j];
            }
          }
        } else {
          for (size_t kk = 0; kk < kc; ++kk) {
            const float* brow = B + (kb + kk) * N + c0;
            for (size_t i = 0; i < rg; ++i) {
              const float av = A[(r0 + i) * K + kb + kk];
              for (size_t j = 0; j < cg; ++j) acc[i][j] = acc[i][j] + av * brow[j];
            }
          }
        }
        for (size_t i = 0; i < rg; ++i) {
          for (size_t j = 0; j < cg; ++j) C[(r0 + i) * N + c0 + j] += acc[i][j];
        }
      }
    }
  }
}

// Takes ceil(M / 2T) rows, rounded up to whole 4-row tiles and capped: M = 100 with T = 8 gives q
// = 7, hence height 8 and 13 blocks.
size_t generic_row_block(size_t M, size_t T) {
  if (T < 2) return std::min(M, kGenericRowBlockCap);
  const size_t q = ceil_div(M, 2 * T);
  if (q < 2) return 1;
  return std::min((q + 3) / 4 * 4, kGenericRowBlockCap);
}

void gemm_generic(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M, size_t K,
                  size_t N) {
  if (M == 0 || N == 0) return;
  const size_t total = checked_mul(M, N);
  require(c.size() >= total, "C", total, c.size());
  const size_t T = general_width();
  if (N >= 2 && M < T) {
    require(b.size() >= checked_mul(K, N), "B", K * N, b.size());
    // For M = 2, N = 10, T = 4 this gives w = 3 and four pieces of widths 3, 3, 3 and 1.
    const size_t w = std::max<size_t>(ceil_div(N, T), 1);
    const size_t pieces = ceil_div(N, w);
    std::vector<std::vector<float>> tiles(pieces);
    general_for_work(pieces, work_of(M, K, N), [&](size_t i) {
      const size_t first = i * w;
      const size_t width = std::min(w, N - first);
      // The block routine reads B with a row stride equal to its width, so the piece's columns
      // must first be made contiguous.
      std::vector<float> piece(checked_mul(K, width));
      for (size_t k = 0; k < K; ++k) {
        std::copy_n(b.data() + k * N + first, width, piece.data() + k * width);
      }
      std::vector<float> tile(checked_mul(M, width));
      gemm_block(a, piece, tile, M, K, width);
      tiles[i] = std::move(tile);
    });
    for (size_t i = 0; i < pieces; ++i) {
      const size_t first = i * w;
      const size_t width = std::min(w, N - first);
      for (size_t r = 0; r < M; ++r) {
        std::copy_n(tiles[i].data() + r * width, width, c.data() + r * N + first);
      }
    }
    return;
  }
  const size_t h = generic_row_block(M, T);
  const size_t chunk = h * N;
  general_for_work(ceil_div(total, chunk), work_of(M, K, N), [&](size_t j) {
    const size_t start = j * chunk;
    // Both total and chunk are multiples of N, so even the shortened last block holds whole rows.
    const size_t len = std::min(chunk, total - start);
    const size_t rows = len / N;
    const size_t a_off = j * h * K;
    // The offset is checked first because subspan requires it to lie within the span; the block
    // routine then checks the remaining length.
    require(a_off <= a.size(), "A", a_off, a.size());
    gemm_block(a.subspan(a_off), b, c.subspan(start, len), rows, K, N);
  });
}

}  // namespace tarnel_ep_cpu::kernels::matmul
