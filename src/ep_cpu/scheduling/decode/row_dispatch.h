// The decode row dispatch of MatMulNBits: every single-row route computes N
// outputs from one activation row with a row body, body(first_row, out),
// that writes out[i] = output first_row + i. This decides whether the rows
// are split and where the pieces run: the NUMA-split pools or the persistent
// SPMD pool when the thread is in their decode scope, else the calling
// thread's pool (the dedicated decode pool when a lazy route set the deferred
// width) below 16 threads and the task runtime from 16 on.
//
// Row bodies run concurrently on disjoint output ranges and only read what
// they share; a fault in one reaches the caller after the loop has finished.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "ep_cpu/scheduling/decode/decode_numa.h"
#include "ep_cpu/scheduling/decode/decode_pool.h"
#include "ep_cpu/scheduling/decode/decode_scope.h"
#include "ep_cpu/scheduling/decode/spmd/build.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/pools/current_pool.h"
#include "ep_cpu/scheduling/pools/task_pool.h"
#include "ir/size_math.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// Where each route asks for its split: before the scopes (the dense GEMV and
// u8 routes), after the caller's nesting flag (rows of an outer parallel loop
// over activation rows), or the scopes first and the split only on the
// general path (the packed n-bit, int4 direct and borrowed 4-bit routes).
enum class DispatchOrder : uint8_t { SplitFirst, AllowThenSplit, ScopeFirst };

struct RowDispatch {
  DispatchOrder order = DispatchOrder::SplitFirst;
  // Work per output row: the number of weight elements a row body reads.
  size_t work_per_row = 0;
  // False when the caller is one task of an outer loop that forbids nesting
  // (AllowThenSplit and ScopeFirst only): the rows then run on the caller.
  bool allow = true;
  // Activation rows of the whole product, given by the borrowed 4-bit route
  // only: large prefills with many threads stay on the general pool.
  size_t activation_rows = 0;
};

// The split rule: none (run serially) or the chunk in rows, for `rows` output
// rows of `work_per_row` work on `width` threads.
inline std::optional<size_t> decode_split(size_t rows, size_t work_per_row, size_t width) {
  return decode_row_chunk(width, rows, work_per_row);
}

// The dispatch width: the deferred decode width when a lazy route set it,
// else the thread count of the calling thread's pool.
inline size_t dispatch_width() {
  const size_t deferred = deferred_decode_width();
  return deferred != 0 ? deferred : general_width();
}

namespace detail {

// Inside a Compute call the rows go to the host's intra-op pool, whose
// threads take up their tasks one after another (on Zen 5 with eight, the
// last some 7 us after the first) and get unequal shares of the memory
// bandwidth, so a split fixed in advance waits for the latest of them. There
// each of `width` tasks first computes its fixed run of the first three
// quarters of the rows (the host hands task i to the same thread from call
// to call, so a weight that fits the cores' caches together stays in them),
// then the fixed runs of tasks that have not started yet, and then its own
// part of the last quarter, from the front in pieces of `least` rows, while
// a task that has run out takes pieces as long from the back of the others'
// parts, so that the threads finish together. Pieces of at least 64 rows
// keep the one-row bodies at their widest (four panels of 16 side by side):
// a piece of 16 rows went through the one-panel body, slower per row. A host thread that
// takes its task up late (a busy machine preempts one of eight often) then
// finds its rows done instead of making every other thread wait for it: on
// Zen 5, 8 threads, the 1B decode's median step went from about 8.0 to 7.7
// ms. When the threads keep pace, every row of the last quarter too stays on
// the thread that computed it the call before, where a shared cursor handed
// it to whichever thread came first, which then read it from the
// last-level cache (Xeon with AMX, 8 host threads, medians of four: the 1B
// decode step 10.5 -> 9.9 ms; one 4096 x 4096 4-bit weight, host/ours 1.38
// -> 1.47). Every row is computed by the same body whichever
// thread runs it, so every output has the same bits. `width` is below 16:
// one bit per fixed run.
template <class Body>
void claimed_rows(std::span<float> output, size_t width, size_t least, Body& body) {
  constexpr size_t kRun = 16;
  const size_t rows = output.size();
  const size_t per = rows * 3 / 4 / width / kRun * kRun;
  std::atomic<uint32_t> taken{0};
  // The last quarter in runs of 16 rows (the last one maybe shorter), part i
  // being runs [units * i / width, units * (i + 1) / width): each part's
  // front (low half) and back (high half), claimed together.
  const size_t tail = per * width, units = (rows - tail + kRun - 1) / kRun;
  struct alignas(64) Part {
    std::atomic<uint64_t> ends;
  };
  std::array<Part, 16> parts;
  for (size_t i = 0; i < width; ++i) {
    parts[i].ends.store(units * i / width | uint64_t{units * (i + 1) / width} << 32, std::memory_order_relaxed);
  }
  const size_t piece = std::max<size_t>(1, least / kRun);
  // Runs [a, b) of part j: the front `piece` runs for its owner, the last
  // `piece` for any other task.
  auto take = [&](size_t j, bool owner) {
    uint64_t ends = parts[j].ends.load(std::memory_order_relaxed);
    for (;;) {
      const size_t a = ends & 0xffffffffu, b = ends >> 32;
      if (a >= b) return false;
      const size_t na = owner ? std::min(b, a + piece) : a, nb = owner ? b : b - std::min(piece, b - a);
      if (!parts[j].ends.compare_exchange_weak(ends, na | uint64_t{nb} << 32, std::memory_order_relaxed)) continue;
      const size_t first = tail + (owner ? a : nb) * kRun;
      const size_t last = std::min(rows, tail + (owner ? na : b) * kRun);
      body(first, output.subspan(first, last - first));
      return true;
    }
  };
  general_for(width, [&](size_t i) {
    auto claim = [&](size_t run) {
      const uint32_t bit = uint32_t{1} << run;
      return (taken.load(std::memory_order_relaxed) & bit) == 0 &&
             (taken.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
    };
    if (per != 0) {
      if (claim(i)) body(i * per, output.subspan(i * per, per));
      for (size_t j = width; j-- > 0;) {
        if (claim(j)) body(j * per, output.subspan(j * per, per));
      }
    }
    while (take(i, true)) {
    }
    for (size_t step = 1; step < width; ++step) {
      while (take((i + step) % width, false)) {
      }
    }
  });
}

// The general path once the split rule gave `chunk`.
template <class Body>
void general_rows(std::span<float> output, size_t width, size_t chunk, const RowDispatch& d, Body& body) {
  const size_t rows = output.size();
  // Each piece goes to the same thread on every call (a fixed split), so the
  // slice of a weight it reads is still in that core's caches from the last
  // decode step when the weight fits the cores' caches together.
  auto piece_loop = [&] {
    general_for_fixed((rows - 1) / chunk + 1, [&](size_t i) {
      const size_t start = i * chunk;
      body(start, output.subspan(start, std::min(chunk, rows - start)));
    });
  };
  if (width < 16) {
    if (deferred_decode_width() != 0) {
      install_deferred_decode_pool(output, chunk, [&](size_t i, std::span<float> part) { body(i * chunk, part); });
    } else if (tarnel_ep_api::host_parallel::current()) {
      claimed_rows(output, width, std::max<size_t>(64, chunk / 4 / 64 * 64), body);
    } else {
      piece_loop();
    }
    return;
  }
  const bool serial = task_runtime::testing::force_serial();
  // A large prefill whose pool is wider than the task pool keeps the pool's
  // own threads rather than giving the rows to fewer task workers.
  const bool large_prefill = d.activation_rows >= 32 && tarnel_ir::sat_mul(rows, d.work_per_row) >= 33554432;
  if (large_prefill && (serial || width > task_runtime::global_pool().workers() + 1)) {
    piece_loop();
    return;
  }
  task_runtime::for_each_range(rows, chunk, [&](size_t s, size_t e) { body(s, output.subspan(s, e - s)); });
}

template <class Body>
bool numa_rows(std::span<float> output, const RowDispatch& d, Body& body) {
  if (!in_numa_scope()) return false;
  decode_numa::NumaDecodePools* pools = numa_pools::get();
  if (pools == nullptr) return false;
  pools->dispatch_output_rows(output, d.work_per_row, body);
  return true;
}

// In SPMD scope with a pool: true when it ran the rows (or ran them serially
// because its own width gave no split).
template <class Body>
bool spmd_rows(std::span<float> output, const RowDispatch& d, Body& body) {
  if (!in_spmd_scope()) return false;
  decode_spmd::SpmdDecodePools* pool = decode_spmd::pools();
  if (pool == nullptr) return false;
  const size_t rows = output.size();
  if (!decode_split(rows, d.work_per_row, pool->width())) {
    body(size_t{0}, output);
  } else if (pool->schedule() == decode_spmd::RowSchedule::WorkStealing) {
    pool->dispatch_rows_work_stealing(rows, 1, output, body);
  } else {
    pool->dispatch_rows_across_workers(rows, output, body);
  }
  return true;
}

}  // namespace detail

// Computes all output rows with body(first_row, out) and returns when every
// row is written.
template <class Body>
void parallel_output_rows_repeated(std::span<float> output, const RowDispatch& d, Body&& body) {
  const size_t rows = output.size();
  const size_t width = dispatch_width();
  if (d.order != DispatchOrder::SplitFirst && !d.allow) {
    body(size_t{0}, output);
    return;
  }
  if (d.order == DispatchOrder::ScopeFirst) {
    if (detail::numa_rows(output, d, body) || detail::spmd_rows(output, d, body)) return;
  }
  const std::optional<size_t> chunk = decode_split(rows, d.work_per_row, width);
  if (!chunk) {
    body(size_t{0}, output);
    return;
  }
  if (d.order != DispatchOrder::ScopeFirst) {
    if (detail::numa_rows(output, d, body) || detail::spmd_rows(output, d, body)) return;
  }
  detail::general_rows(output, width, *chunk, d, body);
}

// The placement of a freshly built constant prepack array of `rows` rows: in
// a decode scope its row ranges are copied by the threads that will read
// them; otherwise it is returned unchanged.
template <class T>
decode_spmd::FirstTouchBuffer<T> place_rows(decode_spmd::FirstTouchBuffer<T>&& array, size_t rows) {
  if (in_numa_scope()) {
    if (decode_numa::NumaDecodePools* pools = numa_pools::get()) {
      return pools->place_rows(std::span<const T>(array), rows);
    }
  }
  if (in_spmd_scope()) {
    if (decode_spmd::SpmdDecodePools* pool = decode_spmd::pools()) {
      return pool->place_rows(std::span<const T>(array), rows);
    }
  }
  return std::move(array);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
