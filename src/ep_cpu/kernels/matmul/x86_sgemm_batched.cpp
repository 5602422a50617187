// The batched and single-row f32 drivers. Generic code: the ISA bodies are
// entered only through the tables of x86_sgemm_isa.h, after the callers'
// AVX2/FMA check.
#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <mutex>
#include <numeric>
#include <vector>

#include "ep_cpu/dtype_bulk.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_batched_isa.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_column_task.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

namespace {

using tarnel_ir::cat;
using tarnel_ir::fault;

// Columns of the single-row products are shared out in units of one cache
// line, so no two threads write the same line of C or read the same line of
// a B row.
constexpr size_t kM1Unit = 16;
// A single-row product's panels from this many bytes are shared out one at
// a time (sgemm_simd_m1_panels_group).
constexpr size_t kM1LongPanelBytes = size_t{128} << 10;
// B rows from this many columns are read in long runs (m1_rows) rather than
// a register tile's short run of each row.
constexpr size_t kM1RowsCols = 512;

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
template <class In, class Out>
void check_batches(std::span<const In> a, std::span<const In> b, std::span<Out> c,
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
// with the slices rotated). Each thread has a home share, which it runs in
// pieces from the first. On a busy machine a pool thread may not start
// before the others have finished (while another process holds its core),
// and its share then ended the call that much later; so a thread done with
// its home share takes the last free piece of a share whose owner has not
// started yet, the one with the most pieces left. No such piece moves while
// every thread starts before another has run its own share (on an idle
// machine the last of eight starts some 5 us after the first, against 8 to
// 25 us for a share of the decoder layer's wider weights). A thread that
// has started may still be slowed the same way halfway through its share, so
// once no share is left unstarted, an idle thread takes the last free piece
// of the started share with the most left (on the 8-vCPU Xeon, busy with
// other processes: MatMul 1x4096 by 4096x4096 on 8 threads 0.57 -> 0.46 ms,
// a 1024-wide decoder layer's decode step 0.44 -> 0.43 ms, medians of eight
// pairs). A piece run by another thread is read from another core's cache,
// at half the owner's pace, and the threads end a call about one such piece
// apart; so where the loops' widest block is short enough, the pieces
// others take are narrower than the owner's: the owner claims a block's
// worth at a time, another thread a narrower piece from the end (eight Zen
// 5 threads, medians of 1200 to 1800 calls alternated within one run: 1 x
// 4096 by 4096 x 4096 114-125 us a call where others took two panels at a
// time, 109-120 where they took one; a 1024-wide decoder layer's gate and up
// projections 43-47 us where they took four, 42-45 where they took two).
// Every piece runs exactly once, and its sums do not depend on which thread
// runs it.
class ShareClaims {
 public:
  // `count` shares of `units` units each (the last one may be shorter). The
  // owner of a share runs it in pieces of a multiple of `grain` units (the
  // widest block of the loops that run them: a narrower one keeps fewer
  // chains in flight); other threads take pieces of a multiple of `steal`
  // units, a power of two no wider than grain. A share is claimed in at most
  // 32 such pieces (16 where steal is grain or the share is alone: a piece
  // ends the rows its loop fetches ahead, and no other thread takes any).
  // Backwards, each share's pieces are claimed from its last: claim q is
  // then the share's piece pieces - 1 - q.
  ShareClaims(size_t count, size_t units, size_t grain, size_t steal, bool backwards = false)
      : count_(count), backwards_(backwards), taken_(count) {
    if (steal >= grain || count <= 1) {
      pieces_ = std::min(kOwnerPieces, std::max<size_t>(1, units / grain));
      piece_units_ = ceil_div(ceil_div(units, pieces_), grain) * grain;
    } else {
      // A power of two at or above steal: a divisor of a power-of-two
      // grain, or a multiple of it.
      piece_units_ = std::bit_ceil(std::max(steal, ceil_div(units, kMostPieces)));
    }
    pieces_ = ceil_div(units, piece_units_);
    own_pieces_ = std::max<size_t>(1, grain / piece_units_);
    full_ = static_cast<uint32_t>((uint64_t{1} << pieces_) - 1);
  }

  // Runs body(share, first unit of the piece within the share, units of a
  // piece) for every piece task `index` claims.
  template <class Body>
  void run(size_t index, Body&& body) {
    const size_t home = count_ <= 1 ? index % std::max<size_t>(count_, 1) : thread_ordinal() % count_;
    for (;;) {
      const uint32_t seen = taken_[home].load(std::memory_order_relaxed);
      if (seen == full_) break;
      const size_t q = static_cast<size_t>(std::countr_one(seen));
      const uint32_t want = static_cast<uint32_t>(((uint64_t{1} << own_pieces_) - 1) << q) & full_;
      // What others took from the end meanwhile is not ours; each run of
      // what is, is one block.
      uint32_t got = want & ~taken_[home].fetch_or(want, std::memory_order_relaxed);
      while (got != 0) {
        const size_t lo = static_cast<size_t>(std::countr_zero(got));
        const size_t n = static_cast<size_t>(std::countr_one(got >> lo));
        got &= ~static_cast<uint32_t>(((uint64_t{1} << n) - 1) << lo);
        body(home, at(backwards_ ? lo + n - 1 : lo), n * piece_units_);
      }
    }
    for (;;) {
      size_t best = count_, most = 0;
      uint32_t best_seen = 0;
      for (size_t s = count_; s-- > 0;) {
        const uint32_t seen = taken_[s].load(std::memory_order_relaxed);
        // A share not started yet ranks before any started one.
        const size_t left = pieces_ - static_cast<size_t>(std::popcount(seen));
        const size_t rank = left == 0 ? 0 : (seen & 1) != 0 ? left : left + kMostPieces;
        if (rank > most) {
          most = rank;
          best = s;
          best_seen = seen;
        }
      }
      if (best == count_) return;
      const size_t q = static_cast<size_t>(31 - std::countl_zero(~best_seen & full_));
      if (take(best, q)) body(best, at(q), piece_units_);
    }
  }

 private:
  // A share's claims are the bits of one word; where no other thread takes
  // narrower pieces, fewer and wider ones.
  static constexpr size_t kMostPieces = 32, kOwnerPieces = 16;

  // The first unit within its share of claimed piece q.
  size_t at(size_t q) const { return (backwards_ ? pieces_ - 1 - q : q) * piece_units_; }

  bool take(size_t s, size_t q) {
    const uint32_t bit = uint32_t{1} << q;
    return (taken_[s].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
  }

  // Numbered in the order threads first run a share, the number of a thread
  // that has ended going to the next new one: the threads of a session's
  // pool take distinct homes, and so do those of a pool that replaces it.
  // Numbers counted on past the threads of the pool before gave two threads
  // of the next one the same home and left another share to the first
  // threads done with their own, read from other cores' caches on every
  // call (a host benchmark's later sessions, 1 x 4096 by 4096 x 4096 at
  // eight threads: 139-169 us a call with the numbers counted on, 128-164
  // with them reused, alternated pairs).
  // Homes that still coincide only make two threads run one home's pieces.
  static size_t thread_ordinal() {
    thread_local const Ordinal ordinal;
    return ordinal.value;
  }

  // The lowest number no living thread holds, held until the thread ends.
  struct Ordinal {
    Ordinal() {
      std::lock_guard lock(held_mutex());
      std::vector<bool>& held = held_numbers();
      value = static_cast<size_t>(std::find(held.begin(), held.end(), false) - held.begin());
      if (value == held.size()) held.push_back(false);
      held[value] = true;
    }
    ~Ordinal() {
      std::lock_guard lock(held_mutex());
      held_numbers()[value] = false;
    }
    Ordinal(const Ordinal&) = delete;
    Ordinal& operator=(const Ordinal&) = delete;
    size_t value = 0;
  };
  // Never destroyed: a thread may end after the process's statics are gone.
  static std::mutex& held_mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<bool>& held_numbers() {
    static auto* held = new std::vector<bool>;
    return *held;
  }

  size_t count_;
  bool backwards_;
  size_t pieces_ = 1, piece_units_ = 1, own_pieces_ = 1;
  uint32_t full_ = 1;
  std::vector<std::atomic<uint32_t>> taken_;
};

// Single-row batches: the columns of all batches, batch after batch, cut
// into one share per pool slot, so every thread reads the same slice of
// every weight on every call.
void m1_batches(const Batches& x) {
  const size_t units = ceil_div(x.N, kM1Unit);
  const size_t total = checked_mul(units, x.count());
  const bool serial = checked_mul(checked_mul(x.K, x.N), x.count()) < kM1SerialBytes / sizeof(float);
  const size_t share = serial ? total : ceil_div(total, std::min(general_width(), total));
  const bool rows = x.N >= kM1RowsCols;
  const auto columns = use_avx512_strips() ? (rows ? avx512::m1_rows : avx512::m1_columns)
                                           : (rows ? avx2::m1_rows : avx2::m1_columns);
  const size_t count = ceil_div(total, share);
  // Pieces of 128 columns: the in-place loops' widest block at 16 lanes.
  ShareClaims claims(count, share, 8, 8);
  general_for_fixed(count, [&](size_t task) {
    claims.run(task, [&](size_t i, size_t from, size_t width) {
      const size_t lo = i * share + from, hi = std::min({total, lo + width, (i + 1) * share});
      if (lo >= hi) return;  // a piece past the end of a shorter last share
      for (size_t t = lo / units; t * units < hi; ++t) {
        const size_t first = (std::max(lo, t * units) - t * units) * kM1Unit;
        const size_t last = std::min(x.N, (std::min(hi, (t + 1) * units) - t * units) * kM1Unit);
        columns(x.a_of(t), x.b_of(t), x.c_of(t), x.K, x.N, first, last - first);
      }
    });
  });
}

// Bytes of B's copy up to which a block copies its columns of every K block
// at once (see direct_block_copied): a quarter of the second-level cache.
constexpr size_t kWholeCopyBytes = size_t{512} << 10;

// direct_block for a B whose rows crowd a few cache sets, where the block's
// columns of all of B fit kWholeCopyBytes: they are copied once, as the
// packed engine's 16-column strips (slots past B's columns zero), and each
// row tile then runs through every K block before the next: its C tile
// stays in the first-level cache from block to block, and its rows of A are
// read in one pass, each row's K values in order, where a loop of K blocks
// outside the row tiles read every row tile's A again for every block and
// took those rows' lines from memory a few at a time. The packed engine's
// strip kernels multiply them; the same sums as the direct tile (each K
// block's chain stored, later ones added, in order).
void direct_block_copied(const Batches& x, size_t t, size_t r0, size_t rows, size_t c0, size_t cols) {
  const bool wide = use_avx512_strips();
  const size_t width = ceil_div(cols, kStripCols) * kStripCols;
  const float* a = x.a_of(t);
  const float* b = x.b_of(t);
  float* c = x.c_of(t);
  // K block kb's strip s at kb width + 16 s kc.
  ScratchLease copy(ScratchSlot::Strips, checked_mul(x.K, width));
  for (size_t kb = 0; kb < x.K; kb += kKBlock) {
    const size_t kc = std::min(kKBlock, x.K - kb);
    for (size_t j = 0; j < cols; j += kStripCols) {
      float* dst = copy.data() + kb * width + j * kc;
      const size_t w = std::min(kStripCols, cols - j);
      for (size_t r = 0; r < kc; ++r) {
        std::copy_n(b + (kb + r) * x.N + c0 + j, w, dst + r * kStripCols);
        std::fill_n(dst + r * kStripCols + w, kStripCols - w, 0.0f);
      }
    }
  }
  // On 16-lane registers a row tile is six rows by four strips: half the
  // rows of A in one cache set of the twelve the two-strip tile reads where
  // they lie (K 1024: rows 4 KiB apart), each broadcast feeding four
  // multiply-adds instead of two (GPT-2's context product, 12 x 1024 x 1024
  // by 64 columns, one Xeon core: 132 -> 141 GFLOP/s with the order above
  // alone, 134 -> 149 with this tile, medians of three pairs).
  const size_t group = wide ? 4 * kStripCols : kStripCols;
  for (size_t i = r0; i < r0 + rows; i += kPanelRows) {
    const size_t nr = std::min(kPanelRows, r0 + rows - i);
    for (size_t kb = 0; kb < x.K; kb += kKBlock) {
      const size_t kc = std::min(kKBlock, x.K - kb);
      const float* ai = a + i * x.K + kb;
      for (size_t j = 0; j < cols; j += group) {
        const size_t w = std::min(group, cols - j);
        const float* strip = copy.data() + kb * width + j * kc;
        float* ct = c + i * x.N + c0 + j;
        if (!wide) {
          avx2::rows_6x16(ai, x.K, strip, ct, x.N, kc, nr, w, kb == 0);
        } else if (w == group) {
          avx512::rows_6x64(ai, x.K, strip, kStripCols * kc, ct, x.N, kc, nr, w, kb == 0);
        } else {
          for (size_t q = 0; q < w; q += 2 * kStripCols) {
            const size_t v = std::min(2 * kStripCols, w - q);
            const float* sq = strip + q * kc;
            avx512::rows_strips(ai, x.K, sq, v > kStripCols ? sq + kStripCols * kc : nullptr, ct + q, x.N, kc, nr,
                                std::min(v, kStripCols), v > kStripCols ? v - kStripCols : 0, kb == 0);
          }
        }
      }
    }
  }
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
  // Rows of B a multiple of 1 KiB apart share a few of the first level's 64
  // sets (4 KiB apart, one): a K block's rows of one column tile then evict
  // each other, and every tile reads them from the second level again. Such
  // a block of the panel is copied once for the task's row tiles to share,
  // each column tile's rows one after another; the tiles read the same
  // values.
  const size_t set_rows = std::min(x.K, kKBlock) * std::gcd(x.N * sizeof(float), size_t{4096}) / 4096;
  const bool copy_b = set_rows > 8 && rows > tile_rows;
  if (copy_b && checked_mul(x.K, ceil_div(cols, kStripCols) * kStripCols) * sizeof(float) <= kWholeCopyBytes) {
    direct_block_copied(x, t, r0, rows, c0, cols);
    return;
  }
  const size_t kc_max = std::min(x.K, kKBlock);
  ScratchLease copy(ScratchSlot::Strips, copy_b ? kc_max * ceil_div(std::min(panel, cols), tile_cols) * tile_cols : 0);
  for (size_t j0 = c0; j0 < c0 + cols; j0 += panel) {
    const size_t j1 = std::min(c0 + cols, j0 + panel);
    for (size_t kb = 0; kb < x.K; kb += kKBlock) {
      const size_t kc = std::min(kKBlock, x.K - kb);
      const float* bk = b + kb * x.N;
      if (copy_b) {
        for (size_t j = j0; j < j1; j += tile_cols) {
          float* dst = copy.data() + (j - j0) * kc;
          const size_t w = std::min(tile_cols, j1 - j);
          for (size_t r = 0; r < kc; ++r) std::copy_n(bk + r * x.N + j, w, dst + r * tile_cols);
        }
      }
      for (size_t i = r0; i < r0 + rows; i += tile_rows) {
        const size_t nr = std::min(tile_rows, r0 + rows - i);
        for (size_t j = j0; j < j1; j += tile_cols) {
          const float* bt = copy_b ? copy.data() + (j - j0) * kc : bk + j;
          tile(a + i * x.K + kb, x.K, bt, copy_b ? tile_cols : x.N, c + i * x.N + j, x.N, kc, nr,
               std::min(tile_cols, j1 - j), kb == 0);
        }
      }
    }
  }
}

// Blocks of rows and columns of every batch as one loop: about four tasks
// per worker, cut from the rows first (a task's B columns are then read by
// more rows). block(t, r0, rows, c0, cols) runs one.
template <class Block>
void for_direct_blocks(size_t count, size_t M, size_t K, size_t N, Block&& block) {
  const bool wide = use_avx512_strips();
  const size_t tile_rows = wide ? 2 * kPanelRows : kPanelRows;
  const size_t tile_cols = wide ? 2 * kStripCols : kStripCols;
  uint64_t work = work_of(M, K, N);
  if (__builtin_mul_overflow(work, count, &work)) work = std::numeric_limits<uint64_t>::max();
  size_t h = M, w = N;
  if (work >= kSerialWork) {
    const size_t per_batch = ceil_div(4 * general_width(), count);
    const size_t row_tiles = ceil_div(M, tile_rows), col_tiles = ceil_div(N, tile_cols);
    const size_t row_blocks = std::min(row_tiles, per_batch);
    const size_t col_blocks = std::min(col_tiles, ceil_div(per_batch, row_blocks));
    h = ceil_div(row_tiles, row_blocks) * tile_rows;
    w = ceil_div(col_tiles, col_blocks) * tile_cols;
  }
  const size_t rb = ceil_div(M, h), cb = ceil_div(N, w);
  general_for_if(work >= kSerialWork, count * rb * cb, [&](size_t i) {
    const size_t t = i / (rb * cb), r = i / cb % rb, cj = i % cb;
    block(t, r * h, std::min(h, M - r * h), cj * w, std::min(w, N - cj * w));
  });
}

void direct_batches(const Batches& x) {
  for_direct_blocks(x.count(), x.M, x.K, x.N, [&](size_t t, size_t r0, size_t rows, size_t c0, size_t cols) {
    direct_block(x, t, r0, rows, c0, cols);
  });
}

// direct_block on Float16 operands, narrowed into Float16 C: the block's
// columns of B are widened once, its rows of A one row tile at a time, and
// each row tile's results are narrowed while they are still in the
// first-level cache. The tiles and their K blocks are those of direct_block,
// so every value before narrowing has its bits.
void direct_block_f16(const uint16_t* a, const uint16_t* b, uint16_t* c, size_t K, size_t N, size_t r0, size_t rows,
                      size_t c0, size_t cols) {
  using tarnel_ir::f16;
  const bool wide = use_avx512_strips();
  const size_t tile_rows = wide ? 2 * kPanelRows : kPanelRows;
  const size_t tile_cols = wide ? 2 * kStripCols : kStripCols;
  const auto tile = wide ? avx512::direct_12x32 : avx2::direct_6x16;
  // An odd number of cache lines between widened rows of B, so that a K
  // block's rows spread over the first level's sets.
  const size_t ldb = (ceil_div(cols, kStripCols) | 1) * kStripCols;
  ScratchLease wb(ScratchSlot::Strips, checked_mul(K, ldb));
  for (size_t k = 0; k < K; ++k) {
    dtype::f16c::widen(reinterpret_cast<const f16*>(b + k * N + c0), cols, wb.data() + k * ldb);
  }
  ScratchLease wa(ScratchSlot::Widened, tile_rows * K);
  ScratchLease wc(ScratchSlot::PackedA, tile_rows * cols);
  for (size_t i = r0; i < r0 + rows; i += tile_rows) {
    const size_t nr = std::min(tile_rows, r0 + rows - i);
    dtype::f16c::widen(reinterpret_cast<const f16*>(a + i * K), nr * K, wa.data());
    for (size_t kb = 0; kb < K; kb += kKBlock) {
      const size_t kc = std::min(kKBlock, K - kb);
      for (size_t j = 0; j < cols; j += tile_cols) {
        tile(wa.data() + kb, K, wb.data() + kb * ldb + j, ldb, wc.data() + j, cols, kc, nr,
             std::min(tile_cols, cols - j), kb == 0);
      }
    }
    narrow_rows(tarnel_ir::DataType::Float16, wc.data(), cols, c + i * N + c0, N, nr, cols);
  }
}

}  // namespace

size_t b_panels_len(size_t K, size_t N) { return checked_mul(K, checked_mul(ceil_div(N, kBPanelCols), kBPanelCols)); }

void pack_b_panels(std::span<const float> b, std::span<float> panels, size_t K, size_t N) {
  if (b.size() != checked_mul(K, N) || panels.size() != b_panels_len(K, N)) {
    fault(cat("x86_sgemm: ", b.size(), " values of B as ", K, " x ", N, " panels of ", panels.size()));
  }
  for (size_t p = 0; p * kBPanelCols < N; ++p) {
    float* dst = panels.data() + p * K * kBPanelCols;
    const size_t cols = std::min(N - p * kBPanelCols, kBPanelCols);
    for (size_t k = 0; k < K; ++k) {
      std::copy_n(b.data() + k * N + p * kBPanelCols, cols, dst + k * kBPanelCols);
      std::fill_n(dst + k * kBPanelCols + cols, kBPanelCols - cols, 0.0f);
    }
  }
}

void sgemm_simd_m1_panels(std::span<const float> a, std::span<const float> panels, std::span<float> c, size_t K,
                          size_t N, bool backwards) {
  const PanelProduct one{panels, c, N};
  sgemm_simd_m1_panels_group(a, {&one, 1}, K, backwards);
}

void sgemm_simd_m1_panels_group(std::span<const float> a, std::span<const PanelProduct> products, size_t K,
                                bool backwards) {
  // Panels of the products before product q, and the total.
  std::vector<size_t> before(products.size() + 1, 0);
  for (size_t q = 0; q < products.size(); ++q) {
    const PanelProduct& p = products[q];
    if (p.N % kBPanelCols != 0 || a.size() < K || p.panels.size() < checked_mul(K, p.N) || p.c.size() < p.N ||
        (!p.row_add.empty() && p.row_add.size() != p.N)) {
      fault(cat("x86_sgemm: single row of ", K, " by ", p.N, " on ", a.size(), ", ", p.panels.size(), ", ",
                p.c.size(), ", ", p.row_add.size(), " values"));
    }
    before[q + 1] = before[q] + p.N / kBPanelCols;
  }
  const size_t units = before.back();
  if (units == 0) return;
  // A row's N values are too few to share out: added after the loop.
  auto add_rows = [&] {
    for (const PanelProduct& p : products)
      for (size_t j = 0; j < p.row_add.size(); ++j) p.c[j] = p.row_add[j] + p.c[j];
  };
  if (K == 0) {
    for (const PanelProduct& p : products) std::fill_n(p.c.data(), p.N, 0.0f);
    add_rows();
    return;
  }
  // The split of m1_batches, its shares whole panels, over the panels of
  // all products.
  static_assert(kBPanelCols == kM1Unit);
  const bool serial = checked_mul(K, units * kBPanelCols) < kM1SerialBytes / sizeof(float);
  const size_t share = serial ? units : ceil_div(units, std::min(general_width(), units));
  const auto run = use_avx512_strips() ? avx512::m1_panels : avx2::m1_panels;
  const size_t count = ceil_div(units, share);
  // Pieces of four panels, the panel loops' widest block, unless a panel
  // alone is long: then a piece is two panels, so that the threads that end
  // their shares first can take over the last panels of a late one. A
  // 1024-wide decoder layer's down projection (2816 x 1024, eight panels a
  // share) was two pieces a share, and its product took 97 us at eight
  // threads against 86 us in pieces of one panel. But a piece of one panel
  // is one chain of fused multiply-adds, which waits on its own latency
  // below what a core reads from the shared cache: in pieces of two panels
  // the down projection took 28-31 us against 38-45 us in pieces of one,
  // 3072 x 768 25-28 against 31-41, and 1 x 4096 by 4096 x 4096 (sixteen
  // pieces of two a share against eight of four) 124-156 against 130-154
  // (Zen 5, eight threads, alternated pairs). Other threads take a share's
  // last panels one at a time (as few as its 32 claims allow): one such
  // panel is short, however slowly it runs.
  const size_t grain = checked_mul(K, kBPanelCols * sizeof(float)) >= kM1LongPanelBytes ? 2 : 4;
  ShareClaims claims(count, share, grain, 1, backwards);
  general_for_fixed(count, [&](size_t task) {
    claims.run(task, [&](size_t i, size_t from, size_t width) {
      const size_t lo = i * share + from, hi = std::min({units, lo + width, (i + 1) * share});
      // A piece across the end of a product runs as one piece of each, in
      // the piece's direction.
      for (size_t j = 0; j < products.size(); ++j) {
        const size_t q = backwards ? products.size() - 1 - j : j;
        const size_t first = std::max(lo, before[q]), last = std::min(hi, before[q + 1]);
        if (first < last)
          run(a.data(), products[q].panels.data(), products[q].c.data(), K, first - before[q], last - first,
              backwards);
      }
    });
  });
  add_rows();
}

void sgemm_simd_m1(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t K, size_t N) {
  const uint64_t zero = 0;
  sgemm_simd_batched(a, b, c, {&zero, 1}, {&zero, 1}, 1, K, N);
}

bool batched_reads_in_place(size_t M, size_t K, size_t N) { return M >= 2 && direct_fits(M, K, N); }

void sgemm_simd_batched_f16(std::span<const uint16_t> a, std::span<const uint16_t> b, std::span<uint16_t> c,
                            std::span<const uint64_t> a_matrix, std::span<const uint64_t> b_matrix, size_t M, size_t K,
                            size_t N) {
  if (a_matrix.empty() || M == 0 || N == 0) return;
  if (!batched_reads_in_place(M, K, N) || K == 0) {
    fault(cat("x86_sgemm: a Float16 batch of ", M, " x ", K, " x ", N, " is not read in place"));
  }
  check_batches(a, b, c, a_matrix, b_matrix, M, K, N);
  const size_t a_len = M * K, b_len = K * N, c_len = M * N;
  for_direct_blocks(a_matrix.size(), M, K, N, [&](size_t t, size_t r0, size_t rows, size_t c0, size_t cols) {
    direct_block_f16(a.data() + a_matrix[t] * a_len, b.data() + b_matrix[t] * b_len, c.data() + t * c_len, K, N, r0,
                     rows, c0, cols);
  });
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
