#include "ep_cpu/kernels/matmul/x86_bf16.h"

#include <emmintrin.h>

#include <algorithm>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/general_loops.h"
#include "ep_cpu/kernels/matmul/x86_bf16_isa.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_bf16 {

namespace {

// Columns of B (rows of the transpose) per transposition task, and of one
// sweep inside a block task: 32 transposed rows of K = 4096 stay in L2 while
// all row groups of the block pass over them.
constexpr size_t kTransposeCols = 64;
constexpr size_t kSweepCols = 32;

// dst rows 0..7 (stride ld_dst) = the transpose of the 8 x 8 tile of src
// rows 0..7 (stride ld_src). SSE2 is part of every x86-64 CPU.
inline void transpose8x8(const uint16_t* src, size_t ld_src, uint16_t* dst, size_t ld_dst) {
  __m128i r[8];
  for (size_t i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * ld_src));
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  const __m128i out[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4), _mm_unpacklo_epi64(b1, b5),
                          _mm_unpackhi_epi64(b1, b5), _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                          _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
  for (size_t i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * ld_dst), out[i]);
}

}  // namespace

bool available() { return supports(kAvx512F | kAvx512Bw | kAvx512Bf16); }

void transpose_b(std::span<const uint16_t> src, std::span<uint16_t> dst, size_t K, size_t N) {
  const size_t len = checked_mul(K, N);
  if (src.size() < len || dst.size() < len) {
    tarnel_ir::fault(tarnel_ir::cat("x86_bf16: B holds ", src.size(), " values, transpose ", dst.size(), ", needs ",
                                    len));
  }
  // Each task owns a range of transposed rows (B columns) and walks B in
  // blocks of 64 rows, so the lines it reads are reused across its columns;
  // whole 8 x 8 tiles go through SSE2 registers.
  general_for(ceil_div(N, kTransposeCols), [&](size_t t) {
    const size_t n0 = t * kTransposeCols;
    const size_t n1 = std::min(N, n0 + kTransposeCols);
    const size_t n8 = n0 + (n1 - n0) / 8 * 8;
    const uint16_t* s = src.data();
    uint16_t* d = dst.data();
    for (size_t k0 = 0; k0 < K; k0 += 64) {
      const size_t k1 = std::min(K, k0 + 64);
      const size_t k8 = k0 + (k1 - k0) / 8 * 8;
      for (size_t n = n0; n < n8; n += 8) {
        for (size_t k = k0; k < k8; k += 8) transpose8x8(s + k * N + n, N, d + n * K + k, K);
        for (size_t k = k8; k < k1; ++k)
          for (size_t j = 0; j < 8; ++j) d[(n + j) * K + k] = s[k * N + n + j];
      }
      for (size_t n = n8; n < n1; ++n)
        for (size_t k = k0; k < k1; ++k) d[n * K + k] = s[k * N + n];
    }
  });
}

void gemm(std::span<const uint16_t> a, std::span<const uint16_t> b, std::span<float> out, size_t M, size_t K,
          size_t N) {
  if (M == 0 || N == 0) return;
  const size_t total = checked_mul(M, N);
  if (out.size() < total) tarnel_ir::fault(tarnel_ir::cat("x86_bf16: output holds ", out.size(), " of ", total));
  if (K == 0) {
    std::fill_n(out.data(), total, 0.0f);
    return;
  }
  if (a.size() < checked_mul(M, K)) tarnel_ir::fault(tarnel_ir::cat("x86_bf16: A holds ", a.size(), " of ", M * K));
  // Every element is written by the transpose.
  AlignedBuffer<uint16_t> bt(checked_mul(K, N), AlignedBuffer<uint16_t>::Init::Uninit);
  transpose_b(b, bt.span(), K, N);
  // Output blocks of 64 rows; each block's columns are further split so that
  // a few row blocks still keep every worker busy (each output is computed
  // the same way whichever task holds it).
  const size_t blocks = ceil_div(M, kBlockRows);
  const size_t want = 2 * general_width();
  const size_t col_tasks = blocks >= want ? 1 : ceil_div(want, blocks);
  const size_t chunk = std::max<size_t>((ceil_div(N, col_tasks) + 3) / 4 * 4, kSweepCols);
  const size_t chunks = ceil_div(N, chunk);
  general_for(blocks * chunks, [&](size_t t) {
    const size_t r0 = t / chunks * kBlockRows;
    const size_t rows = std::min(kBlockRows, M - r0);
    const size_t j0 = t % chunks * chunk;
    const size_t j1 = std::min(N, j0 + chunk);
    for (size_t j = j0; j < j1; j += kSweepCols) {
      avx512bf16::gemm_block(a.data() + r0 * K, bt.data(), out.data() + r0 * N, rows, K, N, j,
                             std::min(j1, j + kSweepCols));
    }
  });
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_bf16
