/*
 * Computes A times B transposed by taking dot products of A rows with B rows, and chooses how to
 * share the work over the pool. Few rows split by column, large deep products by packed panel, and
 * the rest by blocks of rows. The column and row routes end in gemm_bt_block, which picks the
 * portable, dot-product or packed kernel for its piece; the panel route calls the AVX2 pieces
 * directly. Tasks never write the same value of C.
 */
#include "ep_cpu/kernels/matmul/gemm_bt.h"

#include <algorithm>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/gemm_bt_avx2.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul {

namespace {

void require_bt(bool ok, const char* what, size_t need, size_t have) {
  if (!ok) tarnel_ir::fault(tarnel_ir::cat("gemm_bt: ", what, " needs ", need, " values, has ", have));
}

bool packed_shape(size_t M, size_t K, size_t N) { return K >= 8 && M >= 72 && N >= 16; }

void portable_block(const float* a, const float* b, float* c, size_t M, size_t K, size_t N) {
  for (size_t i = 0; i < M; ++i) {
    for (size_t j = 0; j < N; ++j) {
      float s = 0.0f;
      for (size_t k = 0; k < K; ++k) s = s + a[i * K + k] * b[j * K + k];
      c[i * N + j] = s;
    }
  }
}

// Each task computes a dense M x width block in a buffer of its own, because the block kernel
// writes rows without a stride and a column slice of C is not contiguous. The copy into C runs
// after the loop on the calling thread. N = 10 with T = 4 gives widths 3, 3, 3 and 1.
void col_parallel(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M, size_t K,
                  size_t N, size_t T) {
  const size_t chunk = std::max<size_t>(1, ceil_div(N, T));
  const size_t chunks = ceil_div(N, chunk);
  std::vector<std::vector<float>> bufs(chunks);
  general_for(chunks, [&](size_t i) {
    const size_t first = i * chunk;
    const size_t width = std::min(chunk, N - first);
    std::vector<float> buf(checked_mul(M, width));
    gemm_bt_block(a, b.subspan(first * K, width * K), buf, M, K, width);
    bufs[i] = std::move(buf);
  });
  for (size_t i = 0; i < chunks; ++i) {
    const size_t first = i * chunk;
    const size_t width = std::min(chunk, N - first);
    for (size_t r = 0; r < M; ++r) std::copy_n(bufs[i].data() + r * width, width, c.data() + r * N + first);
  }
}

void panel_parallel(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M, size_t K,
                    size_t N, size_t T) {
  const size_t Mm = M / 6 * 6;
  const size_t Nm = N / 16 * 16;
  // Panels stay a multiple of 16 columns, the strip width. N = 200, T = 4, K = 2048: Nm is 192,
  // the share 48 and the cap 64, so four tasks take 48 columns each.
  const size_t share = std::max<size_t>(Nm / T / 16 * 16, 16);
  const size_t pw = std::min({share, gemm_bt_panel_cap(K), Nm});
  general_for(ceil_div(Nm, pw), [&](size_t p) {
    AlignedBuffer<float> panel(checked_mul(pw, K));
    const size_t c0 = p * pw;
    const size_t c1 = std::min(Nm, c0 + pw);
    gemm_bt_avx2::pack_panel(b.data(), panel.data(), K, c0, c1);
    gemm_bt_avx2::sweep_band(a.data(), panel.data(), c.data(), Mm, K, N, c0, (c1 - c0) / 16);
  });
  if (Nm < N || Mm < M) {
    general_for(M, [&](size_t i) {
      // The tiles covered rows below Mm up to column Nm, so those rows need only the right edge;
      // the rows left over from the groups of six need every column.
      const size_t j0 = i < Mm ? Nm : 0;
      if (j0 < N) gemm_bt_avx2::dot_row_tail(a.data() + i * K, b.data(), c.data() + i * N, K, N, j0);
    });
  }
}

void row_blocks(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M, size_t K,
                size_t N, size_t rb) {
  general_for(ceil_div(M, rb), [&](size_t h) {
    const size_t r0 = h * rb;
    const size_t rows = std::min(rb, M - r0);
    gemm_bt_block(a.subspan(r0 * K, rows * K), b, c.subspan(r0 * N, rows * N), rows, K, N);
  });
}

}  // namespace

// K must not be zero. K = 3000 gives 43, rounded down to 32 columns; beyond 8192 the rounding
// would reach zero, hence the fixed 16.
size_t gemm_bt_panel_cap(size_t K) { return K > 8192 ? 16 : 131072 / K / 16 * 16; }

void gemm_bt_block(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M, size_t K,
                   size_t N) {
  if (M == 0 || N == 0) return;
  require_bt(a.size() >= checked_mul(M, K), "A", M * K, a.size());
  require_bt(b.size() >= checked_mul(N, K), "B", N * K, b.size());
  require_bt(c.size() >= checked_mul(M, N), "C", M * N, c.size());
  if (!has_isa(IsaTier::Avx2)) {
    portable_block(a.data(), b.data(), c.data(), M, K, N);
  } else if (!packed_shape(M, K, N)) {
    gemm_bt_avx2::block(a.data(), b.data(), c.data(), M, K, N);
  } else {
    const size_t pw = std::min(gemm_bt_panel_cap(K), N / 16 * 16);
    AlignedBuffer<float> panel(checked_mul(pw, K));
    gemm_bt_avx2::block_packed(a.data(), b.data(), c.data(), M, K, N, panel.data(), pw);
  }
}

tarnel_ep_api::Result<void> gemm_bt(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M,
                                    size_t K, size_t N) {
  if (M == 0 || N == 0) return {};
  require_bt(a.size() >= checked_mul(M, K), "A", M * K, a.size());
  require_bt(b.size() >= checked_mul(N, K), "B", N * K, b.size());
  require_bt(c.size() == checked_mul(M, N), "C", M * N, c.size());
  const size_t T = general_width();
  static const bool simd = has_isa(IsaTier::Avx2);
  if (T <= 1) {
    // A packed shape stays one block so that each panel of B is packed once for all rows.
    // Otherwise blocks hold at most 64 rows, below the 72 that packing asks for.
    row_blocks(a, b, c, M, K, N, simd && packed_shape(M, K, N) ? M : std::min<size_t>(M, 64));
  } else if (M < T && N >= 2) {
    col_parallel(a, b, c, M, K, N, T);
  } else if (simd && M >= 72 && N >= 16 && K >= 2048 && M / 6 >= T) {
    panel_parallel(a, b, c, M, K, N, T);
  } else {
    // Aims at about two blocks per thread, rounded up to the four-row groups of the dot kernel: M
    // = 100 and T = 4 give q = 13 and blocks of 16 rows.
    const size_t q = ceil_div(M, 2 * T);
    row_blocks(a, b, c, M, K, N, q < 2 ? 1 : std::min<size_t>((q + 3) / 4 * 4, 64));
  }
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::matmul
