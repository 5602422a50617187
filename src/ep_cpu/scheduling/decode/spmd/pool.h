// The persistent SPMD decode pool: resident worker threads, pinned to CPUs and
// grouped into NUMA shards, that run one data-parallel decode step at a time.
// The dispatching thread publishes a job (a function and a context) on a
// lock-free mailbox, every worker runs it on its own share of rows, and the
// dispatcher (itself a participant when the pool reserves it a slot) waits
// until every share is done. Workers spin, yield and then sleep on their
// node's futex doorbell between jobs. Every mailbox field, per-node record and
// per-worker record sits on its own 128-byte line.
//
// A job that throws in a worker poisons the pool: the running dispatch and
// every later one fail with "persistent SPMD decode worker <w> panicked ...".
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ep_cpu/scheduling/decode/affinity.h"
#include "ep_cpu/scheduling/decode/spmd/first_touch.h"
#include "ep_cpu/scheduling/decode/spmd/segments.h"
#include "ep_cpu/scheduling/decode/spmd/settings.h"
#include "ep_cpu/scheduling/topology/core_topology.h"
#include "ep_cpu/scheduling/topology/numa_topology.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::decode_spmd {

using decode_affinity::CpuList;
using decode_affinity::NodeShard;
using decode_affinity::ObservedAffinity;

// A job: job(context, participant index).
using JobFn = void (*)(const void* context, size_t participant);

enum class PinOutcome : uint8_t { NotRequested = 0, Pinned = 1, PinFailed = 2 };

// What a worker recorded about itself at start-up.
struct WorkerPlacement {
  std::optional<long> thread_id;
  std::optional<size_t> pin_target;
  ObservedAffinity observed;
  PinOutcome pin_outcome = PinOutcome::NotRequested;
};

enum class PlacementBlindSpot : uint8_t { AffinityQueryUnsupported = 0, AffinityQueryFailed = 1, TopologyUndetected = 2 };

struct RealizedPlacement {
  enum class Kind : uint8_t { OneWorkerPerPhysicalCore, SharedCore, Unpinned, Unobservable };
  Kind kind = Kind::Unpinned;
  PlacementBlindSpot blind_spot = PlacementBlindSpot::TopologyUndetected;  // Unobservable only
  // 0-2: Unobservable with that blind spot, 3 OneWorkerPerPhysicalCore,
  // 4 SharedCore, 5 Unpinned.
  uint8_t encode() const;
  bool operator==(const RealizedPlacement& o) const {
    return kind == o.kind && (kind != Kind::Unobservable || blind_spot == o.blind_spot);
  }
};
// "OneWorkerPerPhysicalCore", ..., "Unobservable(AffinityQueryFailed)".
std::string debug_text(const RealizedPlacement& p);

// Whether the workers ended up one per physical core.
RealizedPlacement realized_placement_of(const std::vector<WorkerPlacement>& placements,
                                        const std::optional<core_topology::CoreTopology>& topology);

struct alignas(128) NodeDoorbell {
  std::atomic<uint64_t> publish_ns{0};
  std::atomic<uint32_t> doorbell{0};  // futex word of the node's workers
  std::atomic<uint32_t> job_seq{0};
};
struct alignas(128) NodePending {
  std::atomic<uint64_t> pending{0};
};
struct alignas(128) WorkerStats {
  std::atomic<uint64_t> spin_wakes{0}, park_wakes{0}, spurious_wakes{0}, node_completions{0};
  std::atomic<uint64_t> jobs{0}, wake_latency_ns{0}, run_ns{0};  // profiling only
};

// The mailbox shared by the dispatcher and every worker.
struct SharedState {
  alignas(128) std::atomic<uint8_t> busy{0};
  alignas(128) std::atomic<uint64_t> dispatches{0};
  std::atomic<uint64_t> contended_dispatches{0};
  std::atomic<uint64_t> dispatches_after_shutdown{0};
  std::atomic<uint64_t> slow_waits{0};
  alignas(128) std::atomic<uint32_t> completion{0};
  alignas(128) std::atomic<uint8_t> dispatcher_parked{0};
  alignas(128) std::atomic<JobFn> job{nullptr};
  std::atomic<const void*> job_context{nullptr};
  std::atomic<uint64_t> announced{0};
  std::atomic<uint64_t> failed_worker{0};  // 0, or 1 + the first failing worker
  std::atomic<uint64_t> exited{0};
  std::vector<NodeDoorbell> node_doorbells;
  std::vector<NodePending> node_pending;
  std::vector<size_t> worker_nodes;
  std::vector<WorkerStats> worker_stats;
  std::atomic<uint8_t> shutdown{0};
  uint8_t worker_profile = 0;

  SharedState(size_t shards, size_t workers);

  // Stores the job, sets each shard's pending count and wakes the shards that
  // take part (count not 0).
  void publish(JobFn fn, const void* context, std::span<const uint64_t> counts);
  // Returns when every shard's pending count is 0: spins, yields, then parks.
  void wait();
  bool all_done() const;
  // Sets shutdown and wakes every node.
  void shut_down();
};

class SpmdDecodePools {
 public:
  // Builds the pool: one worker per shard worker, pinned to entry i mod n of
  // its shard's CPUs, named "zendra-spmd-n<shard>-<global index>". With
  // `reserve_dispatcher` the dispatching thread is an extra participant of the
  // last shard. Faults when a worker cannot be spawned or the workers do not
  // announce themselves within `ready_limit`. With `mandatory_dispatcher_pin`
  // every worker pin must be proven, else a dispatcher-only pool is returned.
  static std::unique_ptr<SpmdDecodePools> build_with_schedule_and_dispatcher_pin(
      std::vector<NodeShard> shards, RowSchedule schedule, bool reserve_dispatcher, bool mandatory_dispatcher_pin,
      std::chrono::nanoseconds ready_limit = std::chrono::seconds(120));

  // Shuts the workers down and joins them (the process pool is never destroyed).
  ~SpmdDecodePools();
  SpmdDecodePools(const SpmdDecodePools&) = delete;
  SpmdDecodePools& operator=(const SpmdDecodePools&) = delete;

  size_t width() const { return width_; }
  size_t workers() const { return worker_pin_targets_.size(); }
  std::optional<size_t> dispatcher_slot() const { return dispatcher_slot_; }
  std::optional<size_t> reserved_dispatcher_cpu() const { return reserved_dispatcher_cpu_; }
  const ChunkPermutation& permutation() const { return shape_.permutation; }
  const std::vector<uint64_t>& node_participants() const { return shape_.node_participants; }
  const std::vector<uint64_t>& node_worker_counts() const { return node_worker_counts_; }
  const std::vector<std::optional<size_t>>& worker_pin_targets() const { return worker_pin_targets_; }
  const std::vector<WorkerPlacement>& placements() const { return placements_; }
  RowSchedule schedule() const { return schedule_; }
  bool mandatory_dispatcher_pin() const { return mandatory_dispatcher_pin_; }
  const SharedState& shared() const { return *shared_; }
  uint64_t first_dispatcher_tid() const { return first_dispatcher_tid_.load(); }
  int64_t last_dispatcher_cpu() const { return last_dispatcher_cpu_.load(); }
  uint64_t dispatcher_migrations() const { return dispatcher_migrations_.load(); }

  // Row segments of this pool's shape (see segments.h).
  std::vector<RowSegment> worker_row_segments_canonical(uint64_t rows) const;
  std::vector<RowSegment> worker_row_segments_aligned(uint64_t rows, uint64_t align) const;
  std::vector<RowSegment> work_stealing_segments_aligned(uint64_t rows, uint64_t align) const;
  void permute_segments(std::vector<RowSegment>& list) const;

  // A copy of a constant row-major matrix of `rows` rows in which every
  // participant writes (first touches) the rows of its fixed-schedule share.
  template <class T>
  FirstTouchBuffer<T> place_rows(std::span<const T> src, size_t rows);

  // body(start_row, output.subspan(start_row, len)) for each participant's
  // fixed share; `output` holds one element per row.
  template <class T, class Body>
  void dispatch_rows_across_workers(size_t rows, std::span<T> output, Body&& body);

  // As above over work-stealing tiles claimed from a shared counter.
  template <class T, class Body>
  void dispatch_rows_work_stealing(size_t rows, size_t align, std::span<T> output, Body&& body);

  // body(r, output + r * row_stride, row_stride) for each row of each share.
  template <class T, class Body>
  void dispatch_output_row_blocks(size_t rows, T* output, size_t row_stride, Body&& body);

  // body(i) for each task index of each share, ascending within a share.
  template <class Body>
  void dispatch_index_tasks(size_t n, Body&& body);

  // Dispatcher bookkeeping at the start of every dispatch: records the first
  // dispatching thread, pins it to the reserved CPU when asked, and samples
  // its CPU every 1024 dispatches.
  void bind_dispatcher_to_reserved_cpu();

 private:
  SpmdDecodePools() = default;
  // The dispatch protocol shared by every operation: `inline_calls` is how
  // many job calls run every share on the caller (the share count for fixed
  // shares, 1 for work stealing).
  void run_dispatch(JobFn job, const void* context, size_t inline_calls);
  [[noreturn]] void poisoned(uint64_t failed) const;

  std::optional<size_t> dispatcher_slot_;
  std::optional<size_t> reserved_dispatcher_cpu_;
  SegmentShape shape_;
  std::vector<uint64_t> node_worker_counts_;
  std::vector<std::optional<size_t>> worker_pin_targets_;
  std::vector<WorkerPlacement> placements_;
  std::shared_ptr<SharedState> shared_;
  std::mutex handles_mutex_;
  std::vector<std::thread> handles_;
  size_t width_ = 0;
  std::atomic<uint64_t> first_dispatcher_tid_{0};
  std::atomic<int64_t> last_dispatcher_cpu_{-1};
  std::atomic<uint64_t> dispatcher_migrations_{0};
  RowSchedule schedule_ = RowSchedule::Fixed;
  bool mandatory_dispatcher_pin_ = false;
};

// Dispatcher pinning of the calling thread (thread-local state).
bool acquire_dispatcher_pin(size_t cpu);
void restore_dispatcher_pin(bool runs_inline);

namespace detail {

[[noreturn]] void share_out_of_bounds(size_t index, size_t len);

// Fixed shares: participant w runs share w.
template <class Body>
struct ShareJob {
  std::span<const RowSegment> shares;
  Body* body;
  static void call(const void* ctx, size_t w) {
    const auto& j = *static_cast<const ShareJob*>(ctx);
    if (w >= j.shares.size()) share_out_of_bounds(w, j.shares.size());
    const RowSegment& s = j.shares[w];
    if (s.len != 0) (*j.body)(static_cast<size_t>(s.start), static_cast<size_t>(s.len));
  }
};

// Work stealing: every call claims tiles until none is left.
template <class Body>
struct StealJob {
  std::span<const RowSegment> tiles;
  std::atomic<size_t>* next;
  Body* body;
  static void call(const void* ctx, size_t) {
    const auto& j = *static_cast<const StealJob*>(ctx);
    for (;;) {
      size_t t = j.next->fetch_add(1, std::memory_order_relaxed);
      if (t >= j.tiles.size()) return;
      const RowSegment& s = j.tiles[t];
      if (s.len != 0) (*j.body)(static_cast<size_t>(s.start), static_cast<size_t>(s.len));
    }
  }
};

}  // namespace detail

template <class T>
FirstTouchBuffer<T> SpmdDecodePools::place_rows(std::span<const T> src, size_t rows) {
  const size_t n = src.size();
  if (n == 0) return {};
  // A source that is not whole rows is copied plainly rather than losing its tail.
  if (rows == 0 || width_ <= 1 || n % rows != 0) return FirstTouchBuffer<T>(src.begin(), src.end());
  const size_t cols = n / rows;
  FirstTouchBuffer<T> dst;
  dst.resize(n);
  auto shares = worker_row_segments_canonical(rows);
  permute_segments(shares);
  T* out = dst.data();
  auto copy = [&](size_t start, size_t len) { std::copy_n(src.data() + start * cols, len * cols, out + start * cols); };
  detail::ShareJob<decltype(copy)> job{shares, &copy};
  run_dispatch(&decltype(job)::call, &job, shares.size());
  return dst;
}

template <class T, class Body>
void SpmdDecodePools::dispatch_rows_across_workers(size_t rows, std::span<T> output, Body&& body) {
  if (output.size() < rows) tarnel_ir::fault("SPMD row dispatch: output holds fewer elements than rows");
  auto shares = worker_row_segments_canonical(rows);
  permute_segments(shares);
  auto run = [&](size_t start, size_t len) { body(start, output.subspan(start, len)); };
  if (shares.empty()) {  // a pool without participants: nobody else can run it
    if (rows != 0) run(0, rows);
    return;
  }
  detail::ShareJob<decltype(run)> job{shares, &run};
  run_dispatch(&decltype(job)::call, &job, shares.size());
}

template <class T, class Body>
void SpmdDecodePools::dispatch_rows_work_stealing(size_t rows, size_t align, std::span<T> output, Body&& body) {
  if (output.size() < rows) tarnel_ir::fault("SPMD row dispatch: output holds fewer elements than rows");
  auto tiles = work_stealing_segments_aligned(rows, align);
  auto run = [&](size_t start, size_t len) { body(start, output.subspan(start, len)); };
  std::atomic<size_t> next{0};
  detail::StealJob<decltype(run)> job{tiles, &next, &run};
  run_dispatch(&decltype(job)::call, &job, 1);
}

template <class T, class Body>
void SpmdDecodePools::dispatch_output_row_blocks(size_t rows, T* output, size_t row_stride, Body&& body) {
  auto shares = worker_row_segments_canonical(rows);
  permute_segments(shares);
  auto run = [&](size_t start, size_t len) {
    for (size_t r = start; r < start + len; ++r) body(r, output + r * row_stride, row_stride);
  };
  if (shares.empty()) {
    run(0, rows);
    return;
  }
  detail::ShareJob<decltype(run)> job{shares, &run};
  run_dispatch(&decltype(job)::call, &job, shares.size());
}

template <class Body>
void SpmdDecodePools::dispatch_index_tasks(size_t n, Body&& body) {
  auto shares = worker_row_segments_canonical(n);
  permute_segments(shares);
  auto run = [&](size_t start, size_t len) {
    for (size_t i = start; i < start + len; ++i) body(i);
  };
  if (shares.empty()) {
    run(0, n);
    return;
  }
  detail::ShareJob<decltype(run)> job{shares, &run};
  run_dispatch(&decltype(job)::call, &job, shares.size());
}

}  // namespace tarnel_ep_cpu::decode_spmd
