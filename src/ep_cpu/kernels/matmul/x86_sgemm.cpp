#include "ep_cpu/kernels/matmul/x86_sgemm.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <limits>
#include <vector>

#include "ep_api/host_parallel.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype_bulk.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/half_gemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_column_task.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

namespace {

using tarnel_ir::cat;
using tarnel_ir::fault;

void require(bool ok, const char* what, size_t need, size_t have) {
  if (!ok) fault(cat("x86_sgemm: ", what, " needs ", need, " values, has ", have));
}

// Row-major B [K, N]: rows kb..kb+kc of columns [first, first + width),
// row by row across all strips of the panel, so each B row segment (its own
// page for wide B) is visited once per K block.
auto row_major_packer(std::span<const float> b, size_t N) {
  return [b, N](float* buf, size_t first, size_t width, size_t kb, size_t kc) {
    const size_t last = (kb + kc - 1) * N + first + width;
    require(last <= b.size(), "B", last, b.size());
    if (use_avx512_strips()) {
      avx512::pack_b_rows(b.data(), N, kb, kc, first, width, buf);
      return;
    }
    // Prefetching a few rows ahead keeps several misses in flight.
    constexpr size_t kAhead = 8;
    for (size_t r = 0; r < kc; ++r) {
      const float* src = b.data() + (kb + r) * N + first;
      if (r + kAhead < kc) {
        for (size_t j = 0; j < width; j += kStripCols) __builtin_prefetch(src + kAhead * N + j);
      }
      for (size_t s = 0; s * kStripCols < width; ++s) {
        const size_t ncols = std::min(width - s * kStripCols, kStripCols);
        float* dst = buf + s * kStripStride + r * kStripCols;
        if (ncols == kStripCols) {
          std::memcpy(dst, src + s * kStripCols, kStripCols * sizeof(float));  // fixed size: four moves
          continue;
        }
        std::memcpy(dst, src + s * kStripCols, ncols * sizeof(float));
        std::memset(dst + ncols, 0, (kStripCols - ncols) * sizeof(float));
      }
    }
  };
}

// W stored [N, K]: K-block segments of W rows, transposed into the strip.
auto transposed_packer(std::span<const float> w, size_t K) {
  return per_strip([w, K](float* strip, size_t col, size_t kb, size_t kc, size_t ncols) {
    if (ncols > 0) {
      const size_t last = (col + ncols - 1) * K + kb + kc;
      require(last <= w.size(), "W", last, w.size());
    }
    avx2::pack_nt_strip(w.data(), K, col, kb, kc, ncols, strip);
  });
}

// The same from a 16-bit W: the block's rows widened first, then transposed
// as above.
auto transposed_half_packer(tarnel_ir::DataType type, std::span<const uint16_t> w, size_t K) {
  return per_strip([type, w, K](float* strip, size_t col, size_t kb, size_t kc, size_t ncols) {
    if (ncols > 0) {
      const size_t last = (col + ncols - 1) * K + kb + kc;
      require(last <= w.size(), "W", last, w.size());
    }
    float wide[kStripCols * kKBlock];
    for (size_t j = 0; j < ncols; ++j) {
      half_gemm::widen_contiguous(type, w.subspan((col + j) * K + kb, kc), {wide + j * kc, kc});
    }
    avx2::pack_nt_strip(wide, kc, 0, 0, kc, ncols, strip);
  });
}

}  // namespace

ScratchLease packed_a_scratch(size_t M, size_t K) {
  ScratchLease packed(ScratchSlot::PackedA, packed_a_len(M, K));
  // pack_a writes rows below M only; the last panel's missing rows read as 0.
  if (M % kPanelRows != 0) {
    std::fill_n(packed.data() + (M / kPanelRows) * kPanelRows * K, kPanelRows * K, 0.0f);
  }
  return packed;
}

ScratchLease packed_a_buffer(std::span<const float> a, size_t M, size_t K, size_t N) {
  ScratchLease packed = packed_a_scratch(M, K);
  // The activations of a product that will run on the pool are packed there
  // too, a pair of panels per task (each panel written by exactly one task):
  // packed on the calling thread alone, a 128 x 768 A took a third as long
  // as the product on eight threads.
  constexpr size_t kPanelsPerTask = 2;
  const size_t panels = ceil_div(M, kPanelRows);
  if (M * K < (size_t{1} << 15) || panels <= kPanelsPerTask || work_of(M, K, N) < kSerialWork) {
    pack_a(a, packed.span(), M, K);
    return packed;
  }
  general_for(ceil_div(panels, kPanelsPerTask), [&](size_t t) {
    const size_t r0 = t * kPanelsPerTask * kPanelRows;
    const size_t rows = std::min(M - r0, kPanelsPerTask * kPanelRows);
    require(r0 * K <= a.size(), "A", r0 * K, a.size());
    pack_a(a.subspan(r0 * K), packed.span().subspan(r0 * K), rows, K);
  });
  return packed;
}

bool use_avx512_strips() {
  static const bool wide = has_isa(IsaTier::Avx512);
  return wide;
}

size_t packed_a_len(size_t M, size_t K) { return checked_mul(checked_mul(ceil_div(M, kPanelRows), kPanelRows), K); }

void pack_a(std::span<const float> a, std::span<float> packed, size_t M, size_t K) {
  const size_t panels = ceil_div(M, kPanelRows);
  static const bool avx2_panels = has_isa(IsaTier::Avx2);
  for (size_t p = 0; p < panels; ++p) {
    const size_t base = checked_mul(p * kPanelRows, K);
    require(base + kPanelRows * K <= packed.size(), "packed A", base + kPanelRows * K, packed.size());
    const size_t rows = std::min(kPanelRows, M - p * kPanelRows);
    float* dst = packed.data() + base;
    if (rows == kPanelRows && avx2_panels) {
      const size_t row_off = p * kPanelRows * K;
      require(row_off + kPanelRows * K <= a.size(), "A", row_off + kPanelRows * K, a.size());
      (use_avx512_strips() ? avx512::pack_a_panel : avx2::pack_a_panel)(a.data() + row_off, K, dst);
      continue;
    }
    for (size_t r = 0; r < rows; ++r) {
      const size_t row_off = (p * kPanelRows + r) * K;
      require(row_off + K <= a.size(), "A", row_off + K, a.size());
      const float* src = a.data() + row_off;
      for (size_t k = 0; k < K; ++k) dst[k * kPanelRows + r] = src[k];
    }
  }
}

void micro_6x16(const float* a_panel, const float* b_strip, float* c, size_t ldc, size_t kc, size_t rows,
                size_t cols, bool overwrite) {
  if (rows > kPanelRows || cols > kStripCols) {
    fault(cat("micro_6x16: block ", rows, " x ", cols, " exceeds 6 x 16"));
  }
  if (rows == 0) return;
  avx2::micro_6x16(a_panel, b_strip, c, ldc, kc, rows, cols, overwrite);
}

size_t column_task_width(size_t N, size_t T) {
  const size_t pairs = ceil_div(N, 2 * kStripCols);
  size_t eight_t = 0;
  if (__builtin_mul_overflow(std::max<size_t>(T, 1), size_t{8}, &eight_t)) eight_t = std::numeric_limits<size_t>::max();
  const size_t widest = std::min(std::max<size_t>(ceil_div(pairs, eight_t), 1), kMaxTaskStrips / 2);
  // The pool's threads take the tasks in rounds, so a call lasts about the
  // rounds of its busiest thread times a task's pairs. 88 pairs (2816
  // columns) in tasks of 2 gave 44 tasks, six rounds on 8 threads where the
  // last was half empty: 12 pairs' time where single pairs take 11. The
  // widest tasks within 1/16 of the shortest such time are kept.
  const size_t threads = std::max<size_t>(T, 1);
  auto span_of = [&](size_t q) { return ceil_div(ceil_div(pairs, q), threads) * q; };
  size_t best = span_of(1);
  for (size_t q = 2; q <= widest; ++q) best = std::min(best, span_of(q));
  size_t q = widest;
  while (q > 1 && span_of(q) * 16 > best * 17) --q;
  return 2 * kStripCols * q;
}

// Whether the column tasks read A [M, K] where it lies rather than packed.
// In place spares the packing pass before the product; the kernels then read
// the 12 rows of a block as 12 streams a row stride apart. On one thread, a
// stride that is a multiple of 4 KiB (K 1024, 3072, 4096) puts every row's
// line in one set of the first-level cache (64 sets of 64 bytes), which then
// holds 12 rows of A and no strip: such strides keep the packing (one Xeon
// core, 128 x 1024 x 1024: 1.68 ms packed, 1.73 in place); the others (K 768,
// 2816) run as fast in place.
//
// Tasks on a pool read A in place whatever the stride. Packing is then a loop
// of its own before the product, and on this Xeon's mesh a slow one: the
// packed lines were read by every core in the call before, so each store
// first takes them back from the other caches. 128 x 3072 packed on 8 threads
// took 190 us, a quarter of a product by a 3072 x 768 weight (110 us on one
// thread). Engine medians on 8 threads, packed -> in place: 128 x 3072 x 768
// 815 -> 684 us, 128 x 1024 x 1024 326 -> 274 us, 128 x 1024 x 2816 832 ->
// 785 us, 128 x 4096 x 4096 the same either way. (8 Zen 5 threads had
// measured the two wide ones the other way, 596 -> 670 and 646 -> 670 us.)
bool a_in_place(size_t K, bool on_pool) {
  if (on_pool) return true;
  constexpr size_t kSets = 64, kLine = 64, kRows = 12;
  bool used[kSets] = {};
  size_t distinct = 0;
  for (size_t r = 0; r < kRows; ++r) {
    const size_t set = (r * K * sizeof(float) / kLine) % kSets;
    if (!used[set]) ++distinct;
    used[set] = true;
  }
  return distinct >= 4;
}

// Row blocks per column task, in blocks of whole pairs of panels. On a pool
// the rows always split in two where each half holds 24 rows or more: the
// host's pool hands each thread a run of consecutive tasks and lets the idle
// ones take the last tasks of the others, so halving the tasks halves the
// tail a thread that finishes last adds (Zen 5, 8 threads, 128 x 768 against
// 768 x 3072: a last column task taken over from a slow thread ended the call
// 30 to 70 us after the other threads were done). With fewer column tasks than twice the pool's threads (a narrow N,
// as the key and value projections of a grouped-query decoder, N 256 on 8
// threads), the rows split further, until the tasks are that many or a block
// would hold fewer than 24 rows; each task then reads only its rows of A.
// Only where the rows go changes, not a sum.
size_t row_blocks(size_t M, size_t column_tasks, size_t threads) {
  size_t blocks = threads > 1 && M / 2 >= 24 ? 2 : 1;
  while (column_tasks * blocks < 2 * threads && M / (2 * blocks) >= 24) blocks *= 2;
  return blocks;
}

// A loop's tasks reach the pool's threads as runs of consecutive indices, one
// run a thread, and a thread out of its own run takes the last task of the
// fullest other run. The loop then ends up to a stolen task's length after
// the first thread runs out, and in a model threads run the same tasks at
// speeds a third apart: 128 x 3072 by 3072 x 768 in 48 tasks of 60 to 110 us
// on 8 Zen 5 threads ended 55 us after the first thread was done. So where
// the columns make an equal run for every thread, each run ends in its last
// column's rows cut in halves, quarters and so on down to 12 to 23 rows, the
// tasks a thread that ran out takes first. In BERT's layer (8 threads) the
// last thread's lead fell 55 -> 40 us there, 33 -> 17 us for 128 x 768 by
// 768 x 3072, 57 -> 25 us for a decoder's 128 x 2816 by 2816 x 1024; alone,
// medians of alternated runs of 128 x 768 by 768 x 3072 gained 1 to 4% and
// of 128 x 3072 by 3072 x 768 0 to 12%. Every piece but a column's last
// starts a pair of 6-row panels, as packed A needs; only where the rows go
// changes, not a sum.
std::vector<RowTask> pool_tasks(size_t M, std::span<const size_t> block_rows, size_t threads, bool cut) {
  const size_t columns = block_rows.size();
  std::vector<RowTask> tasks;
  auto push = [&](size_t column, size_t r0, size_t rows) { tasks.push_back({column, r0, rows}); };
  auto blocks = [&](size_t column) {
    const size_t h = block_rows[column];
    for (size_t r0 = 0; r0 < M; r0 += h) push(column, r0, std::min(h, M - r0));
  };
  if (!cut || threads < 2 || columns % threads != 0) {
    for (size_t col = 0; col < columns; ++col) blocks(col);
    return tasks;
  }
  constexpr size_t kPair = 2 * kPanelRows;
  const size_t run = columns / threads;
  for (size_t t = 0; t < threads; ++t) {
    const size_t last = (t + 1) * run - 1;
    for (size_t col = t * run; col < last; ++col) blocks(col);
    size_t r0 = 0;
    while (M - r0 >= 2 * kPair) {
      const size_t left = M - r0;
      const size_t take = std::min(block_rows[last], std::max((left / 2 + kPanelRows) / kPair * kPair, kPair));
      if (left - take < kPair) break;
      push(last, r0, take);
      r0 += take;
    }
    push(last, r0, M - r0);
  }
  return tasks;
}

namespace {

// C = row_add broadcast over the rows (or zeros): a product with K = 0.
void fill_rows(std::span<float> c, size_t M, size_t N, std::span<const float> row_add) {
  if (row_add.empty()) {
    std::fill_n(c.data(), M * N, 0.0f);
    return;
  }
  require(row_add.size() == N, "row_add", N, row_add.size());
  for (size_t i = 0; i < M; ++i) {
    for (size_t j = 0; j < N; ++j) c[i * N + j] = row_add[j] + 0.0f;
  }
}

}  // namespace

void sgemm_simd_packed(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M, size_t K,
                       size_t N, std::span<const float> row_add) {
  if (M == 0 || N == 0) return;
  require(c.size() >= checked_mul(M, N), "C", M * N, c.size());
  if (K == 0) {
    fill_rows(c, M, N, row_add);
    return;
  }
  auto pack = row_major_packer(b, N);
  run_column_tasks(a, c, M, K, N, row_add, pack);
}

void narrow_rows(tarnel_ir::DataType type, const float* src, size_t lds, uint16_t* dst, size_t ldd, size_t rows,
                 size_t width) {
  for (size_t r = 0; r < rows; ++r) {
    if (type == tarnel_ir::DataType::BFloat16) {
      dtype::bf16x::narrow(src + r * lds, width, reinterpret_cast<tarnel_ir::bf16*>(dst + r * ldd));
    } else {
      dtype::f16c::narrow(src + r * lds, width, reinterpret_cast<tarnel_ir::f16*>(dst + r * ldd));
    }
  }
}

void sgemm_simd_packed_panels(std::span<const float> a, std::span<const float> panels, std::span<float> c, size_t M,
                              size_t K, size_t N, std::span<const float> row_add, NarrowTo narrow) {
  if (M == 0 || N == 0) return;
  require(panels.size() >= b_panels_len(K, N), "B panels", b_panels_len(K, N), panels.size());
  require(c.size() >= checked_mul(M, N), "C", M * N, c.size());
  if (K == 0) {
    fill_rows(c, M, N, row_add);
    if (narrow.data != nullptr) narrow_rows(narrow.type, c.data(), N, narrow.data, N, M, N);
    return;
  }
  // Strip s of a task's K block is rows kb.. of panel first / 16 + s.
  auto source = [&](float*, size_t first, size_t, size_t kb, size_t) {
    return StripSource{panels.data() + first * K + kb * kStripCols, K * kStripCols};
  };
  run_column_tasks(a, c, M, K, N, row_add, source, narrow);
}

bool sgemm_simd_packed_panels_group(std::span<const float> a, std::span<const PanelProduct> products, size_t M,
                                    size_t K) {
  if (M < 2 || K == 0 || products.empty()) return false;
  // Each product's tasks as run_column_tasks makes them for it alone.
  struct Plan {
    size_t P = 0, blocks = 0, block_rows = 0;
  };
  const size_t T = general_width();
  std::vector<Plan> plans(products.size());
  for (size_t q = 0; q < products.size(); ++q) {
    const PanelProduct& p = products[q];
    require(p.N % kBPanelCols == 0, "N as whole panels", p.N, p.N / kBPanelCols * kBPanelCols);
    require(p.panels.size() >= checked_mul(K, p.N), "B panels", K * p.N, p.panels.size());
    require(p.c.size() >= checked_mul(M, p.N), "C", M * p.N, p.c.size());
    if (!p.row_add.empty()) require(p.row_add.size() == p.N, "row_add", p.N, p.row_add.size());
    if (p.N == 0 || work_of(M, K, p.N) < kSerialWork) return false;
    Plan& plan = plans[q];
    plan.P = column_task_width(p.N, T);
    plan.blocks = row_blocks(M, ceil_div(p.N, plan.P), T);
    if (plan.blocks == 1) return false;
    plan.block_rows = ceil_div(ceil_div(M, plan.blocks), 2 * kPanelRows) * 2 * kPanelRows;
  }
  require(a.size() >= checked_mul(M, K), "A", M * K, a.size());
  // A row stride that crowds the first-level cache (see a_in_place) is
  // packed once, on the pool, for all the products together, where the
  // 16-lane kernels run: read in place, its 12 rows a tile reads share a few
  // sets of that cache with the strips. (AMD EPYC Zen 5, 8 threads, a
  // decoder layer's gate and up projections of 128 x 1024: the threads'
  // time in the tasks 1300 -> 1180 us a call, the layer 3.17 -> 3.06 ms.)
  const bool pack = use_avx512_strips() && !a_in_place(K, false);
  size_t all_n = 0;
  for (const PanelProduct& p : products) all_n += p.N;
  const ScratchLease packed = pack ? packed_a_buffer(a, M, K, all_n) : ScratchLease(ScratchSlot::PackedA, 0);
  // The column tasks of all the products, one after another.
  std::vector<std::pair<size_t, size_t>> columns;  // product, first column
  std::vector<size_t> block_rows;
  for (size_t q = 0; q < products.size(); ++q) {
    for (size_t first = 0; first < products[q].N; first += plans[q].P) {
      columns.emplace_back(q, first);
      block_rows.push_back(plans[q].block_rows);
    }
  }
  const std::vector<RowTask> list = pool_tasks(M, block_rows, T, true);
  general_for(list.size(), [&](size_t t) {
    const RowTask& task = list[t];
    const auto [q, first] = columns[task.column];
    const Plan& plan = plans[q];
    const PanelProduct& p = products[q];
    const size_t r0 = task.r0;
    auto source = [&](float*, size_t f, size_t, size_t kb, size_t) {
      return StripSource{p.panels.data() + f * K + kb * kStripCols, K * kStripCols};
    };
    const size_t rows = task.rows, width = std::min(plan.P, p.N - first);
    float* c = p.c.data() + r0 * p.N;
    const float* add = p.row_add.empty() ? nullptr : p.row_add.data();
    if (pack) {
      column_task(packed.span().subspan(r0 * K), c, rows, K, p.N, first, width, source, add);
    } else {
      column_task(RowsOfA{a.subspan(r0 * K)}, c, rows, K, p.N, first, width, source, add);
    }
  });
  return true;
}

void sgemm_simd_nt_panel(std::span<const float> packed, std::span<const float> w, std::span<float> c, size_t M,
                         size_t N, size_t K, size_t F, size_t p) {
  const size_t first = checked_mul(p, F);
  if (first >= N || M == 0) return;
  require(c.size() >= checked_mul(M, N), "C", M * N, c.size());
  column_task(packed, c.data(), M, K, N, first, std::min(N - first, F), transposed_packer(w, K));
}

void sgemm_simd_nt_packed(std::span<const float> a, std::span<const float> w, std::span<float> c, size_t M,
                          size_t K, size_t N) {
  if (M == 0 || N == 0) return;
  require(c.size() >= checked_mul(M, N), "C", M * N, c.size());
  if (K == 0) {
    std::fill_n(c.data(), M * N, 0.0f);
    return;
  }
  const ScratchLease packed = packed_a_buffer(a, M, K, N);
  const size_t F = column_task_width(N, general_width());
  auto run = [&](size_t p) { sgemm_simd_nt_panel(packed.span(), w, c, M, N, K, F, p); };
  const size_t panels = ceil_div(N, F);
  const uint64_t work = work_of(M, K, N);
  // The host's intra-op pool takes the panels when it is installed for this
  // call and has shown real parallelism; a task of that pool stays off it.
  if (const auto host = tarnel_ep_api::host_parallel::current();
      work >= kSerialWork && host && !tarnel_ep_api::host_parallel::in_task() && host->prefer_host()) {
    host->run(panels, run);
    return;
  }
  for_column_tasks(N, F, work, [&](size_t first, size_t width) {
    column_task(packed.span(), c.data(), M, K, N, first, width, transposed_packer(w, K));
  });
}

void sgemm_simd_nt_packed_half(tarnel_ir::DataType type, std::span<const float> a, std::span<const uint16_t> w,
                               std::span<float> c, size_t M, size_t K, size_t N) {
  if (type != tarnel_ir::DataType::Float16 && type != tarnel_ir::DataType::BFloat16) {
    fault("sgemm_simd_nt_packed_half: element type must be Float16 or BFloat16");
  }
  if (M == 0 || N == 0) return;
  require(c.size() >= checked_mul(M, N), "C", M * N, c.size());
  if (K == 0) {
    std::fill_n(c.data(), M * N, 0.0f);
    return;
  }
  const ScratchLease packed = packed_a_buffer(a, M, K, N);
  const size_t F = column_task_width(N, general_width());
  const uint64_t work = work_of(M, K, N);
  // Split as sgemm_simd_nt_packed splits, so both run on the same pools.
  if (const auto host = tarnel_ep_api::host_parallel::current();
      work >= kSerialWork && host && !tarnel_ep_api::host_parallel::in_task() && host->prefer_host()) {
    host->run(ceil_div(N, F), [&](size_t p) {
      const size_t first = p * F;
      column_task(packed.span(), c.data(), M, K, N, first, std::min(N - first, F), transposed_half_packer(type, w, K));
    });
    return;
  }
  for_column_tasks(N, F, work, [&](size_t first, size_t width) {
    column_task(packed.span(), c.data(), M, K, N, first, width, transposed_half_packer(type, w, K));
  });
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
