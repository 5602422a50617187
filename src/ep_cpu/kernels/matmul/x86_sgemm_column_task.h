// The column task shared by the packed GEBP drivers (f32, transposed-right,
// half-precision and block-quantized weights). Generic code only: it calls
// the AVX2 micro-kernel, so callers must have checked AVX2 and FMA.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/kernels/thread_scratch.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

// Whether the micro-kernel runs two strips at a time on 16-lane registers
// (same bits as the 8-lane kernel); decided once per process.
bool use_avx512_strips();

// Columns [first, first + width) of all M rows of C (row stride N): for each
// 256-deep K block, `pack(buf, first, width, kb, kc)` fills rows 0..kc-1 of
// every 16-column strip of the task's own buffer (strip s at s * kStripStride,
// slots past the strip's columns zero), then every 6-row panel of packed A
// multiplies every strip, the first K block storing and later blocks adding.
// The strips live in the thread's scratch: the packer writes every slot the
// micro-kernels read (all 16 of each of the kc rows).
//
// A B already laid out as strips (the panels of a constant weight) is read
// where it lies: `pack` then is a StripSource giving the first strip of the
// block and the distance between strips, and nothing is copied.
struct StripSource {
  const float* first;
  size_t stride;
};

//
// A is either packed (pack_a) or, as RowsOfA, the rows of A [M, K] read where
// they lie: then no pass over A precedes the tasks, and the sums are the same.
// Its rows may lie `lda` apart and the rows of C `ldc` apart (0: K and N),
// when both are rows of wider matrices (one head's columns of a layer's
// activations): the sums do not depend on where the rows lie.
//
// With `row_add` (N values), each row of the task's columns becomes
// row_add[j] + C[i, j] once its last K block is written, while it is still in
// the first-level cache: the sum a separate pass would make, without that pass.
// With `narrow` (a Float16 or BFloat16 buffer of C's layout), each such row is
// then also narrowed into it, the pass that would follow the product.
struct RowsOfA {
  std::span<const float> a;
  size_t lda = 0;
  size_t ldc = 0;
};

// Rows up to which the last panel of a block runs the short 8-lane tiles
// rather than the 6-row one (five rows lose less to the six than the short
// tiles to their latency).
inline constexpr size_t kShortRows = 4;

// Rows of A read in place that a product on one thread takes through all
// its columns before the next rows (see run_column_tasks): ten 12-row tiles.
inline constexpr size_t kSerialBlockRows = 120;

// Bytes of a K block's strips from which 13 to 16 packed rows run as one
// tile per strip (see column_block_packed).
inline constexpr size_t kDeepBlockBytes = size_t{32} << 10;

// One K block of a column task on packed A: pairs of panels by pairs of
// strips on 16-lane registers, then single panels. ahead() gives each pair
// of panels' call the lines it fetches ahead (see avx512::micro_12x32).
template <class Strip, class Finish, class Ahead>
void column_block_packed(std::span<const float> packed, float* c, size_t M, size_t K, size_t N, size_t first,
                         size_t width, size_t kb, size_t kc, Strip& strip, Finish& finish, Ahead& ahead) {
  const size_t strips = ceil_div(width, kStripCols);
  const size_t panels = ceil_div(M, kPanelRows);
  const bool wide = use_avx512_strips();
  auto panel_slice = [&](size_t p) {
    const size_t off = (p * K + kb) * kPanelRows;
    if (off + kc * kPanelRows > packed.size()) {
      tarnel_ir::fault(tarnel_ir::cat("x86_sgemm: packed A holds ", packed.size(), " values, panel needs ",
                                      off + kc * kPanelRows));
    }
    return packed.data() + off;
  };
  // An odd count of panels ending in a short one (16 rows: 6, 6 and 4) runs
  // its first panel alone and pairs the short one: a lone short panel takes
  // the six-row kernel's time, a paired one only its own rows'.
  const bool lead_alone = wide && panels % 2 == 1 && panels > 1 && M - (panels - 1) * kPanelRows <= kShortRows;
  if (lead_alone && panels == 3 && strips * kc * kStripCols * sizeof(float) >= kDeepBlockBytes) {
    // All three panels by one strip at a time instead: each strip row is
    // read once rather than by the lone panel and again by the pair. Only
    // where the block's strips outgrow the first-level cache: from there the
    // second read is free, and the single strip's extra broadcasts are not
    // (a 16-channel convolution of 40-deep blocks was 2% slower).
    const float* a0 = panel_slice(0);
    const float* a1 = panel_slice(1);
    const float* a2 = panel_slice(2);
    for (size_t s = 0; s < strips; ++s) {
      avx512::micro_16x16(a0, a1, a2, strip(s), c + first + s * kStripCols, N, kc, M - 2 * kPanelRows,
                          std::min(width - s * kStripCols, kStripCols), kb == 0, ahead());
    }
    finish(0, M);
    return;
  }
  size_t p = lead_alone ? 1 : 0;
  if (wide) {
    for (; p + 2 <= panels; p += 2) {
      const float* a0 = panel_slice(p);
      const float* a1 = panel_slice(p + 1);
      const size_t rows1 = std::min(M - (p + 1) * kPanelRows, kPanelRows);
      float* crow = c + p * kPanelRows * N + first;
      size_t s = 0;
      for (; s + 2 <= strips; s += 2) {
        avx512::micro_12x32(a0, a1, strip(s), strip(s + 1),
                            crow + s * kStripCols, N, kc, kPanelRows, rows1, kStripCols,
                            std::min(width - (s + 1) * kStripCols, kStripCols), kb == 0, ahead());
      }
      if (s < strips) {
        avx512::micro_12x16(a0, a1, strip(s), crow + s * kStripCols, N, kc, kPanelRows, rows1,
                            std::min(width - s * kStripCols, kStripCols), kb == 0, ahead());
      }
      finish(p, kPanelRows + rows1);
    }
  }
  auto alone = [&](size_t q) {
    const float* ap = panel_slice(q);
    const size_t rows = std::min(M - q * kPanelRows, kPanelRows);
    float* crow = c + q * kPanelRows * N + first;
    size_t s = 0;
    if (!wide && rows <= kShortRows) {
      for (; s < strips; s += 2) {
        const bool two = s + 1 < strips;
        avx2::micro_short(ap, strip(s), two ? strip(s + 1) : nullptr, crow + s * kStripCols, N, kc, rows,
                          two ? kStripCols : std::min(width - s * kStripCols, kStripCols),
                          two ? std::min(width - (s + 1) * kStripCols, kStripCols) : 0, kb == 0);
      }
    }
    if (wide) {
      for (; s + 2 <= strips; s += 2) {
        avx512::micro_6x32(ap, strip(s), strip(s + 1), crow + s * kStripCols,
                           N, kc, rows, kStripCols, std::min(width - (s + 1) * kStripCols, kStripCols), kb == 0);
      }
    }
    for (; s < strips; ++s) {
      (wide ? avx512::micro_6x16 : avx2::micro_6x16)(ap, strip(s), crow + s * kStripCols, N, kc,
                                                     rows, std::min(width - s * kStripCols, kStripCols), kb == 0);
    }
    finish(q, rows);
  };
  if (lead_alone) alone(0);
  for (; p < panels; ++p) alone(p);
}

template <class AOperand, class PackStrip>
void column_task(const AOperand& a, float* c, size_t M, size_t K, size_t N, size_t first, size_t width,
                 PackStrip&& pack, const float* row_add = nullptr, NarrowTo narrow = {}) {
  constexpr bool kInPlace =
      std::is_same_v<std::invoke_result_t<PackStrip&, float*, size_t, size_t, size_t, size_t>, StripSource>;
  constexpr bool kRowsOfA = std::is_same_v<AOperand, RowsOfA>;
  const size_t strips = ceil_div(width, kStripCols);
  ScratchLease buf(ScratchSlot::Strips, kInPlace ? 0 : strips * kStripStride);
  const bool wide = use_avx512_strips();
  size_t lda = K, ldc = N;
  if constexpr (kRowsOfA) {
    if (a.lda != 0) lda = a.lda;
    if (a.ldc != 0) ldc = a.ldc;
  }
  for (size_t kb = 0; kb < K; kb += kKBlock) {
    const size_t kc = std::min(K - kb, kKBlock);
    const bool last = kb + kc == K;
    StripSource src{buf.data(), kStripStride};
    // A weight read in place has, between calls, left for the third level
    // (a layer's weights outgrow the second), and the first row step of each
    // K block waited on it there. The 16-lane kernels fetch the next K
    // block's strips into the second level instead, a part per call, spread
    // over the calls of this block (rows of A read in place fetch only the
    // pair of strips after the one they multiply, see below); the last block
    // fetches the first one of the next columns, which the same thread most
    // often takes next.
    StripSource next{nullptr, 0};
    size_t next_rows = 0, next_part = 0, next_strips = strips;
    const size_t part_lines = ceil_div(kc, kAheadEvery);
    if constexpr (kInPlace) {
      src = pack(buf.data(), first, width, kb, kc);
      if (wide && !last) {
        next_rows = std::min(K - kb - kc, kKBlock);
        next = pack(buf.data(), first, width, kb + kc, next_rows);
      } else if (wide && first + width < N) {
        const size_t next_width = std::min(width, N - first - width);
        next_rows = std::min(K, kKBlock);
        next_strips = ceil_div(next_width, kStripCols);
        next = pack(buf.data(), first + width, next_width, 0, next_rows);
      }
    } else {
      pack(buf.data(), first, width, kb, kc);
    }
    // The last part of a strip may reach past the block's rows, even past
    // the weight's end, which is harmless: a fetch ahead never faults.
    const size_t parts_per_strip = next_rows == 0 ? 0 : ceil_div(next_rows, part_lines);
    auto ahead = [&]() -> const float* {
      if (next_part >= next_strips * parts_per_strip) return nullptr;
      const size_t s = next_part / parts_per_strip, r = next_part % parts_per_strip * part_lines;
      ++next_part;
      return next.first + s * next.stride + r * kStripCols;
    };
    auto strip = [&](size_t s) { return src.first + s * src.stride; };
    bool fused = false;
    auto finish = [&](size_t p0, size_t rows) {
      if (last && row_add != nullptr && !fused) {
        (wide ? avx512::add_rows : avx2::add_rows)(c + p0 * kPanelRows * ldc + first, rows, ldc, row_add + first,
                                                   width);
      }
      if (last && narrow.data != nullptr) {
        narrow_rows(narrow.type, c + p0 * kPanelRows * ldc + first, ldc, narrow.data + p0 * kPanelRows * N + first,
                    N, rows, width);
      }
    };
    if constexpr (kRowsOfA) {
      const size_t end = M == 0 ? 0 : (M - 1) * lda + kb + kc;
      if (end > a.a.size()) {
        tarnel_ir::fault(tarnel_ir::cat("x86_sgemm: A holds ", a.a.size(), " values, rows need ", end));
      }
      if (wide) {
        // 13 to 16 rows left after the 12-row tiles run as two tiles of
        // about half each rather than one of 12 and a short one, whose 8 or
        // fewer chains leave the multiply-adds waiting on their latency
        // (Zen 5, 16 x 768 by 768 x 768, medians of alternated calls: one
        // thread 105 -> 100 us, eight threads 24.3 -> 22.8 us).
        const size_t tail = M % (2 * kPanelRows);
        const size_t split = M > 2 * kPanelRows && tail != 0 && tail <= kShortRows ? M - tail - 2 * kPanelRows : M;
        const size_t half = (M - split + 3) / 4 * 2;
        auto tile_rows = [&](size_t r0) { return std::min(M - r0, r0 < split ? 2 * kPanelRows : half); };
        // Each pair of strips under all the row tiles before the next pair:
        // the pair stays in the first-level cache while the tiles' rows of
        // A stream from the second, where a pair per call streamed twice as
        // many lines as a 12-row tile of A (one Xeon core, medians of 7
        // pairs: 128 x 768 x 3072 3.95 -> 3.83 ms, 128 x 2816 x 1024 4.69
        // -> 4.65 ms). Only when each block is finished moves.
        size_t tiles = 0;
        for (size_t r0 = 0; r0 < M; r0 += tile_rows(r0)) ++tiles;
        // The last block's tiles add the row as they write their sums instead
        // of a pass over the task's rows once all its strips are done, when
        // the rows have left the first-level cache (Zen 5, medians of
        // alternated calls with a bias: 8 threads 128 x 768 x 3072 542 -> 509
        // us, 128 x 768 x 768 162 -> 152 us, 128 x 1024 x 2816 683 -> 653 us;
        // one thread 0.6 to 2.3%).
        const bool fused_add = last && row_add != nullptr;
        fused = fused_add;
        for (size_t s = 0; s < strips; s += 2) {
          const bool two = s + 1 < strips;
          // The strips that follow this pair, fetched into the second level
          // over this pair's last row tiles, a part per tile: the pair after
          // it in this block, else the first of `next`. Fetched a whole block
          // ahead instead, as the packed tiles take them, the lines crowded
          // this block's rows of A and C out of that level, and the fetches
          // came too early to spare the first tile of a pair its wait (one
          // Zen 5 thread, medians of alternated calls, weights cycled through
          // memory: 128 x 768 x 3072 3.20 -> 3.11 ms, 128 x 2816 x 1024 3.91
          // -> 3.76 ms, 128 x 768 x 768 763 -> 752 us; eight threads within
          // 1%, where a task's few row tiles fetch part of the pair).
          const float* after = nullptr;
          size_t after_strips = 0, after_stride = src.stride, after_rows = kc;
          if constexpr (kInPlace) {
            if (s + 2 < strips) {
              after = strip(s + 2);
              after_strips = std::min<size_t>(2, strips - s - 2);
            } else if (next.first != nullptr) {
              after = next.first;
              after_strips = std::min<size_t>(2, next_strips);
              after_stride = next.stride;
              after_rows = next_rows;
            }
          }
          const size_t per_strip = ceil_div(after_rows, part_lines);
          const size_t parts = after_strips * per_strip;
          const size_t from = tiles > parts ? tiles - parts : 0;
          size_t tile = 0;
          for (size_t r0 = 0; r0 < M; r0 += tile_rows(r0), ++tile) {
            const float* fetch = nullptr;
            if (tile >= from && tile - from < parts) {
              const size_t j = tile - from;
              fetch = after + j / per_strip * after_stride + j % per_strip * part_lines * kStripCols;
            }
            avx512::rows_strips(a.a.data() + r0 * lda + kb, lda, strip(s), two ? strip(s + 1) : nullptr,
                                c + r0 * ldc + first + s * kStripCols, ldc, kc, tile_rows(r0),
                                two ? kStripCols : std::min(width - s * kStripCols, kStripCols),
                                two ? std::min(width - (s + 1) * kStripCols, kStripCols) : 0, kb == 0, fetch,
                                fused_add ? row_add + first + s * kStripCols : nullptr);
          }
        }
        if (!fused_add || narrow.data != nullptr) {
          for (size_t r0 = 0; r0 < M; r0 += 2 * kPanelRows) finish(r0 / kPanelRows, std::min(M - r0, 2 * kPanelRows));
        }
        continue;
      }
      for (size_t r0 = 0; r0 < M; r0 += kPanelRows) {
        const size_t rows = std::min(M - r0, kPanelRows);
        const float* ar = a.a.data() + r0 * lda + kb;
        float* crow = c + r0 * ldc + first;
        size_t s = 0;
        if (rows <= kShortRows) {
          for (; s < strips; s += 2) {
            const bool two = s + 1 < strips;
            avx2::rows_short(ar, lda, strip(s), two ? strip(s + 1) : nullptr, crow + s * kStripCols, ldc, kc, rows,
                             two ? kStripCols : std::min(width - s * kStripCols, kStripCols),
                             two ? std::min(width - (s + 1) * kStripCols, kStripCols) : 0, kb == 0);
          }
        } else {
          for (; s < strips; ++s) {
            avx2::rows_6x16(ar, lda, strip(s), crow + s * kStripCols, ldc, kc, rows,
                            std::min(width - s * kStripCols, kStripCols), kb == 0);
          }
        }
        finish(r0 / kPanelRows, rows);
      }
    } else {
      column_block_packed(std::span<const float>(a), c, M, K, N, first, width, kb, kc, strip, finish, ahead);
    }
  }
}

// Runs body(first, width) for the column tasks of width P over N columns, a
// call of `work` multiply-adds. On the pool each task is one unit of work.
// When the call is small enough to stay on the calling thread, consecutive
// tasks are swept together up to the widest task (256 columns), so that the
// 16-lane kernels take their strips in pairs; every column's sums are those
// of its own task.
template <class Body>
void for_column_tasks(size_t N, size_t P, uint64_t work, Body&& body) {
  if (work < kSerialWork) {
    const size_t job = kMaxTaskStrips * kStripCols / P * P;
    for (size_t first = 0; first < N; first += job) body(first, std::min(N - first, job));
    return;
  }
  general_for(ceil_div(N, P), [&](size_t f) { body(f * P, std::min(N - f * P, P)); });
}

// Whether the column tasks read A [M, K] where it lies rather than packed
// (always on a pool; on one thread unless the row stride crowds the
// first-level cache).
bool a_in_place(size_t K, bool on_pool);

// Row blocks per column task on a pool of `threads`, in whole pairs of panels
// (see the definition for the figures).
size_t row_blocks(size_t M, size_t column_tasks, size_t threads);

// A task of a product on a pool: rows [r0, r0 + rows) of column task `column`.
struct RowTask {
  size_t column = 0, r0 = 0, rows = 0;
};

// The tasks of a loop over column tasks of M rows on a pool of `threads`,
// column c in row blocks of block_rows[c] (whole pairs of panels), the blocks
// of a column consecutive. With `cut`, where the columns fall evenly on the
// threads, the last column of each thread's share runs in ever shorter blocks
// instead (see the definition): for B read in place, where a block costs no
// packing of its own.
std::vector<RowTask> pool_tasks(size_t M, std::span<const size_t> block_rows, size_t threads, bool cut);

// A caller's own task shape: column width (a multiple of 32) and row blocks,
// zeros leaving the engine's choice; and whether A is packed on a pool too
// where its row stride crowds the first-level cache (see a_in_place).
struct TaskShape {
  size_t width = 0;
  size_t blocks = 0;
  bool pack_aliased_a = false;
};

// The column tasks of a product with A [M, K] either packed first or read in
// place (see a_in_place), and row_add (empty or N values) added as the tasks
// finish their columns.
template <class PackStrip>
void run_column_tasks(std::span<const float> a, std::span<float> c, size_t M, size_t K, size_t N,
                      std::span<const float> row_add, PackStrip& pack, NarrowTo narrow = {}, TaskShape shape = {}) {
  if (!row_add.empty() && row_add.size() != N) {
    tarnel_ir::fault(tarnel_ir::cat("x86_sgemm: row_add needs ", N, " values, has ", row_add.size()));
  }
  const float* add = row_add.empty() ? nullptr : row_add.data();
  const size_t T = general_width();
  const size_t P = shape.width != 0 ? shape.width : column_task_width(N, T);
  const uint64_t work = work_of(M, K, N);
  const size_t columns = ceil_div(N, P);
  const size_t blocks = work < kSerialWork ? 1 : shape.blocks != 0 ? shape.blocks : row_blocks(M, columns, T);
  // Rows per block: whole pairs of 6-row panels, so a block starts a panel.
  const size_t block_rows = ceil_div(ceil_div(M, blocks), 2 * kPanelRows) * 2 * kPanelRows;
  constexpr bool kStripsInPlace =
      std::is_same_v<std::invoke_result_t<PackStrip&, float*, size_t, size_t, size_t, size_t>, StripSource>;
  auto run = [&](const auto& a_of_block) {
    if (blocks == 1) {
      for_column_tasks(N, P, work, [&](size_t first, size_t width) {
        column_task(a_of_block(0), c.data(), M, K, N, first, width, pack, add, narrow);
      });
      return;
    }
    // The blocks of one column are consecutive tasks, so a thread that takes
    // both reads that column's B once into its caches.
    const std::vector<size_t> heights(columns, block_rows);
    const std::vector<RowTask> tasks = pool_tasks(M, heights, T, kStripsInPlace);
    general_for(tasks.size(), [&](size_t t) {
      const RowTask& task = tasks[t];
      const size_t r0 = task.r0, first = task.column * P;
      NarrowTo block_narrow = narrow;
      if (narrow.data != nullptr) block_narrow.data += r0 * N;
      column_task(a_of_block(r0), c.data() + r0 * N, task.rows, K, N, first, std::min(P, N - first), pack, add,
                  block_narrow);
    });
  };
  // A product of few rows keeps its rows whole yet still runs on the pool:
  // packing its A there cost more than the stride does (16 x 1024 by a
  // constant 1024 x 1024 on 8 threads: 54 -> 39 us; the pack was a quarter of
  // the call, its stores taking back lines every core had read the call before).
  const bool on_pool = blocks > 1 || (T > 1 && work >= kSerialWork);
  if (a_in_place(K, on_pool && !shape.pack_aliased_a)) {
    if (a.size() < checked_mul(M, K)) {
      tarnel_ir::fault(tarnel_ir::cat("x86_sgemm: A needs ", M * K, " values, has ", a.size()));
    }
    if (!on_pool && use_avx512_strips() && M > kSerialBlockRows + kSerialBlockRows / 2) {
      // On one thread each column task streams all of A's rows per pair of
      // strips: past a few hundred rows a K block of them no longer stays in
      // the second-level cache from one task to the next, and the tiles wait
      // on the third level for their rows. Blocks of rows, each through all
      // the columns, keep a block's rows at hand for a re-read of B instead
      // (one Zen 5 thread, medians of alternated calls: 512 x 768 x 768
      // 3.42 -> 3.25 ms, 512 x 768 x 3072 16.1 -> 15.2 ms, 512 x 2816 x 1024
      // 19.4 -> 17.8 ms). Packed A gains nothing from it (512 x 1024 x 2816
      // lost 2%), nor the 8-lane tiles, which take all the strips per panel
      // of rows (512 x 768 x 3072 on that tier: 26.0 -> 27.9 ms). Only where
      // the rows go changes, not a sum.
      for (size_t r0 = 0; r0 < M; r0 += kSerialBlockRows) {
        NarrowTo block_narrow = narrow;
        if (narrow.data != nullptr) block_narrow.data += r0 * N;
        for_column_tasks(N, P, work, [&](size_t first, size_t width) {
          column_task(RowsOfA{a.subspan(r0 * K)}, c.data() + r0 * N, std::min(kSerialBlockRows, M - r0), K, N, first,
                      width, pack, add, block_narrow);
        });
      }
      return;
    }
    run([&](size_t r0) { return RowsOfA{a.subspan(r0 * K)}; });
    return;
  }
  const ScratchLease packed = packed_a_buffer(a, M, K, N);
  const std::span<const float> pa = packed.span();
  run([&](size_t r0) { return pa.subspan(r0 * K); });
}

// A whole-panel packer from a per-strip one, f(strip, column, kb, kc, ncols).
template <class F>
auto per_strip(F f) {
  return [f](float* buf, size_t first, size_t width, size_t kb, size_t kc) {
    for (size_t s = 0; s * kStripCols < width; ++s) {
      f(buf + s * kStripStride, first + s * kStripCols, kb, kc, std::min(width - s * kStripCols, kStripCols));
    }
  };
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
