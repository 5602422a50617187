// The batched and single-row f32 drivers. Generic code: the ISA bodies are
// entered only through the tables of x86_sgemm_isa.h, after the callers'
// AVX2/FMA check.
#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_column_task.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

namespace {

using tarnel_ir::cat;
using tarnel_ir::fault;

// Columns of the single-row products are shared out in units of one cache
// line, so no two threads write the same line of C or read the same line of
// a B row.
constexpr size_t kM1Unit = 16;

// Batches whose product stays below this many multiply-adds are not worth
// packing whatever their shape: the packed panels would be read a few times.
constexpr uint64_t kDirectWork = uint64_t{1} << 20;
// B read in place must not step through memory at a stride that maps the
// rows of a K block onto a few cache sets: up to this many columns the rows
// of one K block stay in the second-level cache (wider rows are packed).
constexpr size_t kDirectMaxCols = 1024;
// Columns of B up to which the packed engine has too few column tasks to
// spread one batch over the pool, while its packed copy of A is as large as
// A and read only a few times: deep products stay in place too.
constexpr size_t kDirectCols = 256;
// Values of one K block of B a direct column panel spans (128 KiB): it
// stays in the second-level cache while every row tile of the task passes
// over it.
constexpr size_t kDirectPanelFloats = size_t{32} << 10;

// Whether a batch product reads its operands in place rather than packed.
bool direct_fits(size_t M, size_t K, size_t N) {
  if (work_of(M, K, N) < kDirectWork) return true;
  return N <= kDirectMaxCols && (K <= kKBlock || N <= kDirectCols);
}

struct Batches {
  const float* a;
  const float* b;
  float* c;
  std::span<const uint64_t> a_matrix, b_matrix;
  size_t M, K, N;

  size_t count() const { return a_matrix.size(); }
  const float* a_of(size_t t) const { return a + a_matrix[t] * M * K; }
  const float* b_of(size_t t) const { return b + b_matrix[t] * K * N; }
  float* c_of(size_t t) const { return c + t * M * N; }
};

// Every matrix a batch names must lie inside its buffer.
void check_batches(std::span<const float> a, std::span<const float> b, std::span<float> c,
                   std::span<const uint64_t> a_matrix, std::span<const uint64_t> b_matrix, size_t M, size_t K,
                   size_t N) {
  if (a_matrix.size() != b_matrix.size()) {
    fault(cat("x86_sgemm: ", a_matrix.size(), " A matrices for ", b_matrix.size(), " B matrices"));
  }
  auto fits = [](uint64_t index, size_t len, size_t have) {
    uint64_t end = 0;
    return !__builtin_mul_overflow(index + 1, len, &end) && end <= have;
  };
  const size_t a_len = checked_mul(M, K), b_len = checked_mul(K, N), c_len = checked_mul(M, N);
  for (size_t t = 0; t < a_matrix.size(); ++t) {
    if (!fits(a_matrix[t], a_len, a.size())) fault(cat("x86_sgemm: A matrix ", a_matrix[t], " beyond ", a.size()));
    if (!fits(b_matrix[t], b_len, b.size())) fault(cat("x86_sgemm: B matrix ", b_matrix[t], " beyond ", b.size()));
  }
  if (!fits(a_matrix.size() - 1, c_len, c.size())) fault(cat("x86_sgemm: C holds ", c.size(), " values"));
}

// The shares of a single-row product go to threads, not to task numbers:
// the host's pool hands out task numbers to whichever thread asks first, so
// a share would wander from core to core between calls and be read from
// another core's cache or from memory instead of the reading core's own (a
// model of a 1024-wide decoder layer's seven weights on eight threads: 80 us
// a layer with each thread's slices kept from call to call, 180 to 260 us
// with the slices rotated). Each thread has a home share; a task runs its
// thread's home share while that is free, else the highest free share. Each
// task claims exactly one share, so all of them run, and a share's sums do
// not depend on which thread runs them.
class ShareClaims {
 public:
  explicit ShareClaims(size_t count) : count_(count) {}

  // The share task `index` runs.
  size_t claim(size_t index) {
    if (count_ <= 1 || count_ > 64) return index;
    const size_t home = thread_ordinal() % count_;
    uint64_t seen = taken_.fetch_or(uint64_t{1} << home, std::memory_order_relaxed);
    if ((seen >> home & 1) == 0) return home;
    for (;;) {
      // As many tasks as shares: a claiming task always finds one free.
      // The highest free one: the threads that arrive first take the
      // shares of late threads from the top down, so while the same threads
      // arrive, every call hands out the same shares.
      const uint64_t free = ~seen & (count_ == 64 ? ~uint64_t{0} : (uint64_t{1} << count_) - 1);
      const size_t s = free == 0 ? count_ : static_cast<size_t>(63 - std::countl_zero(free));
      if (s >= count_) fault(cat("x86_sgemm: no free share of ", count_, " for task ", index));
      seen = taken_.fetch_or(uint64_t{1} << s, std::memory_order_relaxed);
      if ((seen >> s & 1) == 0) return s;
    }
  }

 private:
  // Numbered in the order threads first run a share: the threads of the
  // first session's pool take distinct homes. Homes that coincide later
  // only cost a fallback.
  static size_t thread_ordinal() {
    static std::atomic<size_t> next{0};
    thread_local const size_t ordinal = next.fetch_add(1, std::memory_order_relaxed);
    return ordinal;
  }

  size_t count_;
  std::atomic<uint64_t> taken_{0};
};

// Single-row batches: the columns of all batches, batch after batch, cut
// into one share per pool slot, so every thread reads the same slice of
// every weight on every call.
void m1_batches(const Batches& x) {
  const size_t units = ceil_div(x.N, kM1Unit);
  const size_t total = checked_mul(units, x.count());
  const bool serial = checked_mul(checked_mul(x.K, x.N), x.count()) < kM1SerialBytes / sizeof(float);
  const size_t share = serial ? total : ceil_div(total, std::min(general_width(), total));
  const auto columns = use_avx512_strips() ? avx512::m1_columns : avx2::m1_columns;
  const size_t count = ceil_div(total, share);
  ShareClaims claims(count);
  general_for_fixed(count, [&](size_t task) {
    const size_t i = claims.claim(task);
    const size_t lo = i * share, hi = std::min(total, lo + share);
    for (size_t t = lo / units; t * units < hi; ++t) {
      const size_t first = (std::max(lo, t * units) - t * units) * kM1Unit;
      const size_t last = std::min(x.N, (std::min(hi, (t + 1) * units) - t * units) * kM1Unit);
      columns(x.a_of(t), x.b_of(t), x.c_of(t), x.K, x.N, first, last - first);
    }
  });
}

// Operands read in place, one register tile at a time. The columns are
// taken a panel at a time, as wide as the second-level cache holds of one K
// block of B's rows, and each K block of the panel row tile after row tile:
// B then comes from the cache for every row tile, a tile's A rows from the
// first-level cache for every column tile, and C is written in long runs of
// each row. Each K block's chain is stored, later blocks add.
void direct_block(const Batches& x, size_t t, size_t r0, size_t rows, size_t c0, size_t cols) {
  const bool wide = use_avx512_strips();
  const size_t tile_rows = wide ? 2 * kPanelRows : kPanelRows;
  const size_t tile_cols = wide ? 2 * kStripCols : kStripCols;
  const auto tile = wide ? avx512::direct_12x32 : avx2::direct_6x16;
  const size_t panel = std::max(tile_cols, kDirectPanelFloats / std::min(x.K, kKBlock) / tile_cols * tile_cols);
  const float* a = x.a_of(t);
  const float* b = x.b_of(t);
  float* c = x.c_of(t);
  for (size_t j0 = c0; j0 < c0 + cols; j0 += panel) {
    const size_t j1 = std::min(c0 + cols, j0 + panel);
    for (size_t kb = 0; kb < x.K; kb += kKBlock) {
      const size_t kc = std::min(kKBlock, x.K - kb);
      for (size_t i = r0; i < r0 + rows; i += tile_rows) {
        const size_t nr = std::min(tile_rows, r0 + rows - i);
        for (size_t j = j0; j < j1; j += tile_cols) {
          tile(a + i * x.K + kb, x.K, b + kb * x.N + j, x.N, c + i * x.N + j, x.N, kc, nr, std::min(tile_cols, j1 - j),
               kb == 0);
        }
      }
    }
  }
}

// Blocks of rows and columns of every batch as one loop: about four tasks
// per worker, cut from the rows first (a task's B columns are then read by
// more rows).
void direct_batches(const Batches& x) {
  const bool wide = use_avx512_strips();
  const size_t tile_rows = wide ? 2 * kPanelRows : kPanelRows;
  const size_t tile_cols = wide ? 2 * kStripCols : kStripCols;
  uint64_t work = work_of(x.M, x.K, x.N);
  if (__builtin_mul_overflow(work, x.count(), &work)) work = std::numeric_limits<uint64_t>::max();
  size_t h = x.M, w = x.N;
  if (work >= kSerialWork) {
    const size_t per_batch = ceil_div(4 * general_width(), x.count());
    const size_t row_tiles = ceil_div(x.M, tile_rows), col_tiles = ceil_div(x.N, tile_cols);
    const size_t row_blocks = std::min(row_tiles, per_batch);
    const size_t col_blocks = std::min(col_tiles, ceil_div(per_batch, row_blocks));
    h = ceil_div(row_tiles, row_blocks) * tile_rows;
    w = ceil_div(col_tiles, col_blocks) * tile_cols;
  }
  const size_t rb = ceil_div(x.M, h), cb = ceil_div(x.N, w);
  general_for_if(work >= kSerialWork, x.count() * rb * cb, [&](size_t i) {
    const size_t t = i / (rb * cb), r = i / cb % rb, cj = i % cb;
    direct_block(x, t, r * h, std::min(h, x.M - r * h), cj * w, std::min(w, x.N - cj * w));
  });
}

}  // namespace

void pack_b_panels(std::span<const float> b, std::span<float> panels, size_t K, size_t N) {
  if (N % kBPanelCols != 0 || b.size() != checked_mul(K, N) || panels.size() != b.size()) {
    fault(cat("x86_sgemm: ", b.size(), " values of B as ", K, " x ", N, " panels of ", panels.size()));
  }
  for (size_t p = 0; p < N / kBPanelCols; ++p) {
    float* dst = panels.data() + p * K * kBPanelCols;
    for (size_t k = 0; k < K; ++k) {
      std::copy_n(b.data() + k * N + p * kBPanelCols, kBPanelCols, dst + k * kBPanelCols);
    }
  }
}

void sgemm_simd_m1_panels(std::span<const float> a, std::span<const float> panels, std::span<float> c, size_t K,
                          size_t N) {
  if (N % kBPanelCols != 0 || a.size() < K || panels.size() < checked_mul(K, N) || c.size() < N) {
    fault(cat("x86_sgemm: single row of ", K, " by ", N, " on ", a.size(), ", ", panels.size(), ", ", c.size(),
              " values"));
  }
  if (N == 0) return;
  if (K == 0) {
    std::fill_n(c.data(), N, 0.0f);
    return;
  }
  // The split of m1_batches for one batch: its shares are whole panels.
  static_assert(kBPanelCols == kM1Unit);
  const size_t units = N / kBPanelCols;
  const bool serial = checked_mul(K, N) < kM1SerialBytes / sizeof(float);
  const size_t share = serial ? units : ceil_div(units, std::min(general_width(), units));
  const auto run = use_avx512_strips() ? avx512::m1_panels : avx2::m1_panels;
  const size_t count = ceil_div(units, share);
  ShareClaims claims(count);
  general_for_fixed(count, [&](size_t task) {
    const size_t lo = claims.claim(task) * share;
    run(a.data(), panels.data(), c.data(), K, lo, std::min(units, lo + share) - lo);
  });
}

void sgemm_simd_m1(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t K, size_t N) {
  const uint64_t zero = 0;
  sgemm_simd_batched(a, b, c, {&zero, 1}, {&zero, 1}, 1, K, N);
}

void sgemm_simd_batched(std::span<const float> a, std::span<const float> b, std::span<float> c,
                        std::span<const uint64_t> a_matrix, std::span<const uint64_t> b_matrix, size_t M, size_t K,
                        size_t N) {
  if (a_matrix.empty() || M == 0 || N == 0) return;
  check_batches(a, b, c, a_matrix, b_matrix, M, K, N);
  if (K == 0) {
    std::fill_n(c.data(), a_matrix.size() * M * N, 0.0f);
    return;
  }
  const Batches x{a.data(), b.data(), c.data(), a_matrix, b_matrix, M, K, N};
  if (M == 1) {
    m1_batches(x);
  } else if (direct_fits(M, K, N)) {
    direct_batches(x);
  } else {
    // Deep products with many rows and columns: each batch alone fills the
    // pool, and packing pays for itself.
    for (size_t t = 0; t < x.count(); ++t) {
      sgemm_simd_packed({x.a_of(t), M * K}, {x.b_of(t), K * N}, {x.c_of(t), M * N}, M, K, N);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
