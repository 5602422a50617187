#include "ep_cpu/scheduling/decode/decode_pool.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "ep_cpu/scheduling/decode/affinity.h"
#include "ep_cpu/scheduling/decode/diagnostics.h"
#include "ep_cpu/scheduling/decode/spmd/settings.h"
#include "ir/size_math.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace detail {
constinit thread_local bool tls_in_decode_pool = false;
constinit thread_local bool tls_in_spmd_scope = false;
constinit thread_local bool tls_in_numa_scope = false;
constinit thread_local size_t tls_deferred_decode_width = 0;

bool& in_decode_pool_slot() { return tls_in_decode_pool; }
bool& in_spmd_scope_slot() { return tls_in_spmd_scope; }
bool& in_numa_scope_slot() { return tls_in_numa_scope; }
size_t& deferred_decode_width_slot() { return tls_deferred_decode_width; }

tarnel_ep_api::EpError decode_pool_error(const std::string& text) {
  return tarnel_ep_api::EpError::execution("MatMulNBits: " + text);
}
}  // namespace detail

using tarnel_ir::cat;

namespace {

std::atomic<const DecodePoolCell*> g_cell{nullptr};
std::mutex g_cell_build;

}  // namespace

std::expected<std::unique_ptr<task_runtime::WorkerPool>, std::string> build_decode_pool(std::optional<size_t> width) {
  if (!width) return std::unique_ptr<task_runtime::WorkerPool>();
  auto plan = decode_affinity::plan_decode_affinity(*width);
  if (!plan) return std::unexpected(plan.error());
  if (plan->policy) decode_spmd::report_decode_affinity_policy(*plan->policy);
  task_runtime::WorkerPool::Options options;
  options.threads = *width;
  options.thread_name = [](size_t i) { return cat("zendra-decode-", i); };
  if (plan->cpus) {
    options.start_handler = [cpus = *plan->cpus](size_t i) {
      size_t cpu = cpus[i % cpus.size()];
      if (auto pinned = decode_affinity::pin_current_thread_to_cpu(cpu); !pinned) {
        static diagnostics::Latch reported;
        if (reported.take()) {
          diagnostics::write_line(
              cat("zendra: decode-pool CPU affinity unavailable; continuing without pinning (", pinned.error(), ")"));
        }
      }
    };
  }
  auto pool = task_runtime::WorkerPool::build(std::move(options));
  if (!pool) return std::unexpected(cat("failed to build ", kDecodeThreadsVar, " pool: ", pool.error()));
  return std::move(*pool);
}

const DecodePoolCell& decode_pool() {
  if (const DecodePoolCell* cell = g_cell.load(std::memory_order_acquire)) return *cell;
  std::lock_guard lock(g_cell_build);
  if (const DecodePoolCell* cell = g_cell.load(std::memory_order_relaxed)) return *cell;
  auto built = build_decode_pool(configured_decode_threads());
  // Never freed: the pool and its threads live until the process ends.
  auto* cell = built ? new DecodePoolCell(built->release()) : new DecodePoolCell(std::unexpected(built.error()));
  g_cell.store(cell, std::memory_order_release);
  return *cell;
}

const DecodePoolCell* decode_pool_if_built() { return g_cell.load(std::memory_order_acquire); }

std::optional<size_t> decode_row_chunk(size_t width, size_t rows, size_t k) {
  if (width < 2) return std::nullopt;
  const size_t work = tarnel_ir::sat_mul(rows, k);
  const bool wide = width >= 49;
  // Below 65536 weight elements per thread, and never below 2^19 elements
  // (a quarter megabyte of 4-bit weight, some ten microseconds on one core),
  // the row runs on the calling thread: a split that waits for every
  // participant loses more than it gains as soon as one of them is late, and
  // a narrow pool does not make that wait shorter. Measured on a decoder
  // layer of 256-wide projections, the serial rows ran the step in a third
  // of the time on eight threads and in a quarter on two.
  if (work < tarnel_ir::sat_mul(std::max<size_t>(width, 8), 65536)) return std::nullopt;
  const size_t tasks = std::min({rows, wide ? width : tarnel_ir::sat_mul(width, 2), work / 32768 + (work % 32768 != 0)});
  if (tasks < 2) return std::nullopt;
  const size_t c = std::min(rows, std::max<size_t>(16, rows / tasks + (rows % tasks != 0)));
  if (c >= rows) return std::nullopt;
  return c;
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
