// NUMA-split decode pools: on a multi-node host with
// ZENDRA_CPU_DECODE_AFFINITY=numa-split, one bounded worker pool per node
// (workers "zendra-decode-n<node>-<i>", pinned to the node's CPUs) plus a
// small dispatcher pool ("zendra-decode-dispatch-<i>") that hands each node
// its share of output rows. Weight rows are copied so that the node computing
// them first touched their pages. Built once per process, on first use in NUMA
// scope; when the split is not possible a single diagnostic says why.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_cpu/scheduling/decode/affinity.h"
#include "ep_cpu/scheduling/decode/decode_pool.h"
#include "ep_cpu/scheduling/decode/spmd/first_touch.h"
#include "ep_cpu/scheduling/pools/worker_pool.h"

namespace tarnel_ep_cpu::decode_numa {

using decode_affinity::CpuList;
using decode_affinity::NumaTopology;

struct NodePool {
  std::unique_ptr<task_runtime::WorkerPool> pool;
  size_t workers = 0;
  size_t node = 0;
};

class NumaDecodePools {
 public:
  std::vector<NodePool> nodes;  // in shard order (ascending node index)
  std::unique_ptr<task_runtime::WorkerPool> dispatcher;
  size_t total_workers = 0;

  // Rows per node pool, in proportion to its workers; the last takes the
  // remainder, so the lengths add up to `rows`.
  std::vector<size_t> row_lengths(size_t rows) const;

  // body(start_row, output rows) over node-sized consecutive parts of `output`
  // (one element per row, rows of length k), each part computed inside its
  // node pool (chunked there by the decode row split). Returns when every row
  // is written; a node with no rows still calls the body once, empty.
  template <class Body>
  void dispatch_output_rows(std::span<float> output, size_t k, Body&& body);

  // A copy of a row-major matrix of `rows` rows whose node parts are written
  // (first touched) by a worker of the node that reads them.
  template <class T>
  decode_spmd::FirstTouchBuffer<T> place_rows(std::span<const T> data, size_t rows);
};

// The pools for (enabled, width) of the persistent width rule: none unless
// ZENDRA_CPU_DECODE_AFFINITY resolves to numa-split and the host splits the
// workers over at least two nodes of the thread's CPUs.
std::unique_ptr<NumaDecodePools> build_from_env(bool enabled, size_t width);
// The same from explicit inputs: the variable's text, the detected NUMA
// topology and the thread's allowed CPUs.
std::unique_ptr<NumaDecodePools> build_with(bool enabled, size_t width, const std::optional<std::string>& affinity,
                                            const std::optional<NumaTopology>& numa,
                                            const std::optional<CpuList>& allowed);

// "zendra: numa-split decode unavailable; <reason>", once per process.
void report_numa_fallback(std::string_view reason);

template <class Body>
void NumaDecodePools::dispatch_output_rows(std::span<float> output, size_t k, Body&& body) {
  const std::vector<size_t> lengths = row_lengths(output.size());
  std::vector<size_t> starts(lengths.size());
  for (size_t i = 1; i < lengths.size(); ++i) starts[i] = starts[i - 1] + lengths[i - 1];
  dispatcher->for_each_index(nodes.size(), [&](size_t i) {
    task_runtime::WorkerPool& pool = *nodes[i].pool;
    pool.install([&] {
      const size_t start = starts[i], rows = lengths[i];
      std::span<float> part = output.subspan(start, rows);
      size_t deferred = kernels::matmul_nbits::deferred_decode_width();
      size_t width = deferred != 0 ? deferred : pool.num_threads();
      auto chunk = kernels::matmul_nbits::decode_row_chunk(width, rows, k);
      if (!chunk) {
        body(start, part);
        return;
      }
      const size_t c = *chunk;
      pool.for_each_index((rows - 1) / c + 1, [&](size_t j) {
        body(start + j * c, part.subspan(j * c, std::min(c, rows - j * c)));
      });
    });
  });
}

template <class T>
decode_spmd::FirstTouchBuffer<T> NumaDecodePools::place_rows(std::span<const T> data, size_t rows) {
  const size_t n = data.size();
  if (n == 0) return {};
  // A source that is not whole rows is copied plainly rather than losing its tail.
  if (rows == 0 || n % rows != 0) return decode_spmd::FirstTouchBuffer<T>(data.begin(), data.end());
  const size_t cols = n / rows;
  decode_spmd::FirstTouchBuffer<T> dst;
  dst.resize(n);
  const std::vector<size_t> lengths = row_lengths(rows);
  std::vector<size_t> starts(lengths.size());
  for (size_t i = 1; i < lengths.size(); ++i) starts[i] = starts[i - 1] + lengths[i - 1];
  T* out = dst.data();
  dispatcher->for_each_index(nodes.size(), [&](size_t i) {
    nodes[i].pool->install(
        [&] { std::copy_n(data.data() + starts[i] * cols, lengths[i] * cols, out + starts[i] * cols); });
  });
  return dst;
}

}  // namespace tarnel_ep_cpu::decode_numa

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace numa_pools {
// The process's NUMA-split pools, built on first use with the persistent
// width rule; null when the split is unavailable.
decode_numa::NumaDecodePools* get();
}  // namespace numa_pools

// How many workers share the current decode dispatch: the NUMA-split pools'
// total in NUMA scope, the persistent pool's width in SPMD scope, else the
// calling thread's pool width.
size_t active_decode_worker_count();

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
