#include "ep_cpu/kernels/matmul/x86_bf16.h"

#include <xmmintrin.h>
#include <emmintrin.h>

#include <algorithm>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/x86_bf16_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_bf16 {

namespace {

// Columns of B per sweep: 64 transposed rows of K = 4096 (512 KiB) stay in
// L2 while every row group passes over them.
constexpr size_t kSweepCols = 64;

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

bool available() {
  static const bool v = has_isa(IsaTier::Avx512Bf16);
  return v;
}

namespace {

// dst rows 0..n1-n0-1 (row stride K) = columns [n0, n1) of B (K x N), walking
// B in blocks of 8 rows so that whole 8 x 8 tiles go through registers.
void transpose_columns(const uint16_t* src, uint16_t* dst, size_t K, size_t N, size_t n0, size_t n1) {
  const size_t n8 = n0 + (n1 - n0) / 8 * 8;
  const size_t k8 = K / 8 * 8;
  for (size_t k = 0; k < k8; k += 8) {
    if (k + 64 < K) {
      // B rows are a page apart for wide B: start them early.
      for (size_t i = 0; i < 8; ++i) _mm_prefetch(reinterpret_cast<const char*>(src + (k + 64 + i) * N + n0), _MM_HINT_T0);
    }
    for (size_t n = n0; n < n8; n += 8) transpose8x8(src + k * N + n, N, dst + (n - n0) * K + k, K);
  }
  for (size_t n = n0; n < n8; ++n)
    for (size_t k = k8; k < K; ++k) dst[(n - n0) * K + k] = src[k * N + n];
  for (size_t n = n8; n < n1; ++n)
    for (size_t k = 0; k < K; ++k) dst[(n - n0) * K + k] = src[k * N + n];
}

}  // namespace

void transpose_b(std::span<const uint16_t> src, std::span<uint16_t> dst, size_t K, size_t N) {
  const size_t len = checked_mul(K, N);
  if (src.size() < len || dst.size() < len) {
    tarnel_ir::fault(tarnel_ir::cat("x86_bf16: B holds ", src.size(), " values, transpose ", dst.size(), ", needs ",
                                    len));
  }
  general_for(ceil_div(N, kSweepCols), [&](size_t t) {
    const size_t n0 = t * kSweepCols;
    transpose_columns(src.data(), dst.data() + n0 * K, K, N, n0, std::min(N, n0 + kSweepCols));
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
  if (b.size() < checked_mul(K, N)) tarnel_ir::fault(tarnel_ir::cat("x86_bf16: B holds ", b.size(), " of ", K * N));
  // B is transposed a sweep of columns at a time into the task's own buffer
  // (it stays in L2) and every 64-row output block of those columns is
  // computed against it before the next sweep; each output is the same single
  // dot product whichever task computes it, and B is read once.
  const size_t want = 2 * general_width();
  const size_t chunk = std::max(kSweepCols, ceil_div(ceil_div(N, want), kSweepCols) * kSweepCols);
  general_for_work(ceil_div(N, chunk), work_of(M, K, N), [&](size_t t) {
    const size_t c0 = t * chunk;
    const size_t c1 = std::min(N, c0 + chunk);
    AlignedBuffer<uint16_t> bt(checked_mul(kSweepCols, K), AlignedBuffer<uint16_t>::Init::Uninit);
    for (size_t j0 = c0; j0 < c1; j0 += kSweepCols) {
      const size_t w = std::min(kSweepCols, c1 - j0);
      transpose_columns(b.data(), bt.data(), K, N, j0, j0 + w);
      for (size_t r0 = 0; r0 < M; r0 += kBlockRows) {
        avx512bf16::gemm_block(a.data() + r0 * K, bt.data(), out.data() + r0 * N + j0, std::min(kBlockRows, M - r0),
                               K, N, w);
      }
    }
  });
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_bf16
