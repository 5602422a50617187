/*
 * Decides whether decoding can be split over NUMA nodes, builds the pools for it and shares out
 * rows between them. `numa_pools::get` calls `build_from_env` once, which leaves early for other
 * affinity modes and otherwise passes the detected topology and the thread's CPUs to `build_with`.
 * The result is either a full set of node pools plus dispatcher or null, on which callers use
 * another pool. `row_lengths` is the single source of the node shares, so row placement and later
 * dispatch agree on which node owns a row.
 */
#include "ep_cpu/scheduling/decode/decode_numa.h"

#include <limits>
#include <mutex>

#include "ep_cpu/scheduling/decode/diagnostics.h"
#include "ep_cpu/scheduling/decode/spmd/persistent_width.h"
#include "ir/env.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::decode_numa {

using tarnel_ir::cat;

// One latch serves every reason, so after the first line later ones, including pin failures on
// worker threads, are dropped.
void report_numa_fallback(std::string_view reason) {
  static diagnostics::Latch reported;
  if (reported.take()) diagnostics::write_line(cat("zendra: numa-split decode unavailable; ", reason));
}

std::vector<size_t> NumaDecodePools::row_lengths(size_t rows) const {
  std::vector<size_t> out;
  if (nodes.empty()) return out;
  size_t given = 0;
  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    size_t w = nodes[i].workers;
    // Clamping on overflow can only shrink a share, so `given` stays within `rows` and the last
    // node picks up the difference. With 3 and 5 workers, 10 rows give 10 * 3 / 8 = 3 and then 7.
    size_t product = (w != 0 && rows > std::numeric_limits<size_t>::max() / w) ? std::numeric_limits<size_t>::max()
                                                                                : rows * w;
    size_t len = total_workers == 0 ? 0 : product / total_workers;
    out.push_back(len);
    given += len;
  }
  out.push_back(rows - given);
  return out;
}

std::unique_ptr<NumaDecodePools> build_with(bool enabled, size_t width, const std::optional<std::string>& affinity,
                                            const std::optional<NumaTopology>& numa,
                                            const std::optional<CpuList>& allowed) {
  auto mode = decode_affinity::DecodeAffinity::resolve(affinity, numa);
  if (!mode || mode->kind != decode_affinity::DecodeAffinity::Kind::NumaSplit) return nullptr;
  if (!enabled) {
    report_numa_fallback(
        "ZENDRA_CPU_DECODE_THREADS=0 opts out of the bounded pool; numa-split needs a bounded worker count -- using "
        "the global pool");
    return nullptr;
  }
  if (!numa) {
    report_numa_fallback(
        "host exposes no multi-node topology (single node or a platform without discoverable NUMA topology); "
        "numa-split falls back to flat single-node decode");
    return nullptr;
  }
  // Restricting comes before the split so that workers are counted out only over CPUs this thread
  // may use.
  auto shards = numa->restrict_to_allowed(allowed).split_workers(width);
  if (!shards) {
    report_numa_fallback(
        "fewer than two NUMA nodes received workers (single-node host, or the process cpuset spans fewer than two "
        "nodes); numa-split falls back to flat single-node decode");
    return nullptr;
  }
  auto pools = std::make_unique<NumaDecodePools>();
  for (const auto& shard : *shards) {
    task_runtime::WorkerPool::Options options;
    options.threads = shard.workers;
    options.thread_name = [node = shard.node](size_t i) { return cat("zendra-decode-n", node, "-", i); };
    // Runs on each new worker, hence the captured copies. The index wraps: with 4 CPUs, worker 5
    // takes entry 1. A failed pin is only reported and the worker carries on unpinned.
    options.start_handler = [cpus = shard.cpus, node = shard.node](size_t i) {
      size_t cpu = cpus[i % cpus.size()];
      if (auto pinned = decode_affinity::pin_current_thread_to_cpu(cpu); !pinned) {
        report_numa_fallback(cat("node ", node, " worker could not pin to cpu ", cpu, ": ", pinned.error()));
      }
    };
    auto pool = task_runtime::WorkerPool::build(std::move(options));
    if (!pool) {
      report_numa_fallback(cat("failed to build numa-split node ", shard.node, " pool: ", pool.error()));
      // Node pools from earlier rounds are destroyed with `pools`.
      return nullptr;
    }
    pools->nodes.push_back(NodePool{std::move(*pool), shard.workers, shard.node});
    // Must remain the sum of the nodes' workers, since `row_lengths` divides by it.
    pools->total_workers += shard.workers;
  }
  task_runtime::WorkerPool::Options options;
  // One thread per node, because each dispatched index waits inside its node's pool; with fewer,
  // nodes would take turns.
  options.threads = pools->nodes.size();
  options.thread_name = [](size_t i) { return cat("zendra-decode-dispatch-", i); };
  auto dispatcher = task_runtime::WorkerPool::build(std::move(options));
  if (!dispatcher) {
    report_numa_fallback(cat("failed to build numa-split dispatcher pool: ", dispatcher.error()));
    return nullptr;
  }
  pools->dispatcher = std::move(*dispatcher);
  return pools;
}

std::unique_ptr<NumaDecodePools> build_from_env(bool enabled, size_t width) {
  auto affinity = tarnel_ir::env::text(decode_affinity::kAffinityVar);
  auto mode = decode_affinity::DecodeAffinity::resolve(affinity, std::nullopt);
  // Only numa-split needs the topology; other values end here without a line.
  if (!mode || mode->kind != decode_affinity::DecodeAffinity::Kind::NumaSplit) return nullptr;
  return build_with(enabled, width, affinity, NumaTopology::detect(), decode_affinity::thread_cpus_or_none());
}

}  // namespace tarnel_ep_cpu::decode_numa

namespace tarnel_ep_cpu::kernels::matmul_nbits {

decode_numa::NumaDecodePools* numa_pools::get() {
  static std::once_flag once;
  static decode_numa::NumaDecodePools* pools = nullptr;
  // A null result is kept as well, so a failed split is not retried.
  std::call_once(once, [] {
    auto [enabled, width] = configured_persistent_decode_threads();
    // Never freed: the pools' threads run until the process ends.
    pools = decode_numa::build_from_env(enabled, width).release();
  });
  return pools;
}

size_t active_decode_worker_count() {
  if (in_numa_scope()) {
    // Without pools, control falls through to the SPMD check and then the current pool.
    if (auto* pools = numa_pools::get()) return pools->total_workers;
  }
  if (in_spmd_scope()) {
    if (auto* pool = decode_spmd::pools()) return pool->width();
  }
  return task_runtime::current_pool_threads();
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
