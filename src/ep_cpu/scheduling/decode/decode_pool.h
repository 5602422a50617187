// The dedicated decode pool: a small, fixed, optionally pinned set of threads
// ("zendra-decode-<i>") on which single-token decoding runs its matrix-vector
// products, and the entry points through which decode routes reach it:
//   - with_decode_pool: runs a whole route inside the pool;
//   - with_decode_pool_lazy: runs a route on the caller, letting only its row
//     loop enter the pool (through a thread-local deferred width);
//   - install_deferred_decode_pool: that row loop, chunked, inside the pool;
//   - decode_parallel_index_tasks: GroupQueryAttention's split-KV tasks;
//   - decode_parallel_output_row_blocks: its row and head-group blocks.
// The pool is built once per process on first use from the decode width
// (ZENDRA_CPU_DECODE_THREADS) and the affinity plan; a build error is kept and
// reported by every later with_decode_pool call.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "ep_api/error.h"
#include "ep_cpu/scheduling/decode/decode_scope.h"
#include "ep_cpu/scheduling/decode/spmd/build.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/pools/current_pool.h"
#include "ep_cpu/scheduling/pools/decode_budget.h"
#include "ep_cpu/scheduling/pools/worker_pool.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// The cell's value: a pool, no pool (null; width "0"), or the build's error text.
using DecodePoolCell = std::expected<task_runtime::WorkerPool*, std::string>;

// Builds the pool for `width` workers: none without a width; the affinity
// plan's error text unchanged; "failed to build ZENDRA_CPU_DECODE_THREADS
// pool: <text>" when the threads cannot be created.
std::expected<std::unique_ptr<task_runtime::WorkerPool>, std::string> build_decode_pool(std::optional<size_t> width);

// The process cell, built on first use with configured_decode_threads().
const DecodePoolCell& decode_pool();
// The cell when it has been initialised, else null (never builds).
const DecodePoolCell* decode_pool_if_built();

namespace detail {
tarnel_ep_api::EpError decode_pool_error(const std::string& text);

// Inside a Compute call (or a task of the host's pool) a route runs where the
// session's loops run: its row loop on the host's intra-op pool or serially,
// never on a decode pool beside the host's threads.
inline bool in_session() {
  return tarnel_ep_api::host_parallel::current().has_value() || tarnel_ep_api::host_parallel::in_task();
}

template <class F>
tarnel_ep_api::Result<void> run_route(F& route) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    route();
    return {};
  } else {
    return route();
  }
}
}  // namespace detail

// Runs the route inside the decode pool (on the caller when it is a decode
// worker or IN_DECODE_POOL is set, inline when there is no pool) and waits.
// A route may return nothing or a tarnel_ep_api::Result<void>. Error:
// Execution "MatMulNBits: <stored text>" when the pool failed to build.
template <class F>
tarnel_ep_api::Result<void> with_decode_pool(F&& route) {
  if (in_decode_pool() || detail::in_session()) return detail::run_route(route);
  const DecodePoolCell& cell = decode_pool();
  if (!cell) return std::unexpected(detail::decode_pool_error(cell.error()));
  if (*cell == nullptr) return detail::run_route(route);
  tarnel_ep_api::Result<void> result;
  (*cell)->install([&] { result = detail::run_route(route); });
  return result;
}

// Runs the route on the calling thread with DEFERRED_DECODE_WIDTH set to the
// decode width (restored afterwards), so that its row loop alone enters the
// pool. Never builds the pool; fails like with_decode_pool once the cell
// holds an error.
template <class F>
tarnel_ep_api::Result<void> with_decode_pool_lazy(F&& route) {
  if (in_decode_pool() || detail::in_session()) return detail::run_route(route);
  if (const DecodePoolCell* cell = decode_pool_if_built(); cell && !*cell) {
    return std::unexpected(detail::decode_pool_error(cell->error()));
  }
  if (auto w = configured_decode_threads()) {
    DeferredWidthScope scope(std::max<size_t>(*w, 1));
    return detail::run_route(route);
  }
  return detail::run_route(route);
}

// Cuts `output` into chunks of `rows_per_chunk` (> 0) elements and calls
// body(i, chunk i) for each as one parallel loop inside the decode pool, with
// DEFERRED_DECODE_WIDTH cleared there; on the calling thread's own pool when
// there is no decode pool or it failed to build.
template <class Body>
void install_deferred_decode_pool(std::span<float> output, size_t rows_per_chunk, Body&& body) {
  if (rows_per_chunk == 0) tarnel_ir::fault("chunk size must be greater than zero");
  auto loop = [&] {
    size_t chunks = output.empty() ? 0 : (output.size() - 1) / rows_per_chunk + 1;
    kernels::general_for(chunks, [&](size_t i) {
      size_t start = i * rows_per_chunk;
      body(i, output.subspan(start, std::min(rows_per_chunk, output.size() - start)));
    });
  };
  const DecodePoolCell& cell = decode_pool();
  if (cell && *cell) {
    (*cell)->install([&] {
      DeferredWidthScope cleared(0);
      loop();
    });
    return;
  }
  loop();
}

// Runs task(i) for every i in [0, n): on the persistent SPMD pool in SPMD
// scope (each participant its canonical, permuted share; serially for n < 2
// or a pool narrower than 2), else as one parallel loop of the calling
// thread's pool.
template <class Task>
void decode_parallel_index_tasks(size_t n, Task&& task) {
  if (in_spmd_scope()) {
    if (decode_spmd::SpmdDecodePools* pool = decode_spmd::pools()) {
      if (n < 2 || pool->width() < 2) {
        for (size_t i = 0; i < n; ++i) task(i);
        return;
      }
      pool->dispatch_index_tasks(n, task);
      return;
    }
  }
  kernels::general_for(n, task);
}

// Runs task(i, block i) for every block i of `output` (elements
// [i * width, (i + 1) * width), width >= 1), each block written in place: on
// the persistent SPMD pool in SPMD scope (canonical, permuted segments), else
// as one parallel loop of the calling thread's pool, one block per item.
template <class Task>
void decode_parallel_output_row_blocks(std::span<float> output, size_t width, size_t blocks, Task&& task) {
  if (in_spmd_scope()) {
    if (decode_spmd::SpmdDecodePools* pool = decode_spmd::pools()) {
      pool->dispatch_output_row_blocks(blocks, output.data(), width,
                                       [&](size_t i, float* block, size_t w) { task(i, std::span<float>(block, w)); });
      return;
    }
  }
  kernels::general_for(blocks, [&](size_t i) { task(i, output.subspan(i * width, width)); });
}

// The split of a decode row loop over `rows` output rows of length `k` on `width`
// threads: none when it should run serially (fewer than 2 threads, too little
// work, fewer than 2 tasks, or one chunk), else the chunk length in rows.
std::optional<size_t> decode_row_chunk(size_t width, size_t rows, size_t k);

// A decode row loop: body(start_row, output rows) over `output` (one element
// per row, rows of length k). Width W is DEFERRED_DECODE_WIDTH, else the
// calling thread's pool width. Serial per decode_row_chunk; below 16 threads
// the chunks go to the decode pool (deferred width set) or the current pool;
// from 16 up to the task runtime.
template <class Body>
void run_decode_row_loop(std::span<float> output, size_t k, Body&& body) {
  const size_t rows = output.size();
  const size_t deferred = deferred_decode_width();
  const size_t width = deferred != 0 ? deferred : kernels::general_width();
  auto chunk = decode_row_chunk(width, rows, k);
  if (!chunk) {
    body(size_t{0}, output);
    return;
  }
  const size_t c = *chunk;
  if (width < 16) {
    auto per_chunk = [&](size_t i, std::span<float> part) { body(i * c, part); };
    if (deferred != 0) {
      install_deferred_decode_pool(output, c, per_chunk);
    } else {
      size_t chunks = (rows - 1) / c + 1;
      kernels::general_for(chunks, [&](size_t i) {
        size_t start = i * c;
        body(start, output.subspan(start, std::min(c, rows - start)));
      });
    }
    return;
  }
  task_runtime::for_each_range(rows, c, [&](size_t s, size_t e) { body(s, output.subspan(s, e - s)); });
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
