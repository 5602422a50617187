/*
 * Runs decode jobs on resident threads that are grouped into shards and called with their worker
 * index. A build starts the threads, waits until they have all announced themselves and checks
 * where they landed. A dispatch then takes the busy flag, publishes the job through SharedState,
 * runs the dispatcher's own share if it has a slot, and waits for the per-node pending counts to
 * reach zero. Workers and dispatcher spin first, then yield, then sleep on a futex, so the order
 * of the atomic writes on both sides decides whether a wake-up can be lost. A job that throws in a
 * worker poisons the pool for later dispatches.
 */
#include "ep_cpu/scheduling/decode/spmd/pool.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "ep_cpu/scheduling/decode/diagnostics.h"
#include "ep_cpu/scheduling/pools/spin.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ep_cpu/scheduling/topology/thread_cpus.h"
#include "ir/env_vars.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::decode_spmd {

using tarnel_ir::cat;
using namespace task_runtime;
using spin::Clock;

namespace {

constexpr uint64_t kSpinPolls = 4096;
constexpr auto kWorkerYieldGap = std::chrono::microseconds(50);

// Publisher and workers must measure from the same instant for a wake latency to mean anything;
// the static is set once, by whichever thread asks first.
const Clock::time_point& profile_epoch() {
  static const Clock::time_point epoch = Clock::now();
  return epoch;
}

uint64_t ns_since_epoch() {
  auto d = Clock::now() - profile_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

bool profiling_requested() {
  return tarnel_ir::env::on(tarnel_ir::env::kDecodeWorkerProfile);
}

std::string optional_cpu_text(const std::optional<size_t>& c) { return c ? cat("Some(", *c, ")") : "None"; }

// One job's worth of work by worker w of node `node`, with the completion
// handshake at the end (also when the job throws).
struct WorkerContext {
  std::shared_ptr<SharedState> shared;
  // A bare pointer, valid because the thread's lambda also captures the shared_ptr that owns the
  // vector. That holds for detached threads too.
  std::vector<std::optional<WorkerPlacement>>* placement_cells;
  size_t index;
  size_t node;
  std::optional<size_t> pin_target;
};

// Only the worker that takes its node's count from 1 to 0 goes on to look at the other nodes. If
// two nodes finish together both may signal, which is harmless because wait() checks all_done()
// again after every wake.
void finish_share(SharedState& sh, size_t node, WorkerStats& stats) {
  if (sh.node_pending[node].pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  stats.node_completions.fetch_add(1, std::memory_order_relaxed);
  // Without this fence two nodes finishing at once could each miss the other's decrement, and then
  // neither would signal completion.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!sh.all_done()) return;
  // The counter moves before the parked flag is read, while wait() sets the flag before it reads
  // the counter again. So either this thread sees the flag and wakes the sleeper, or the sleeper
  // sees the new count and stays awake.
  sh.completion.fetch_add(1, std::memory_order_seq_cst);
  if (sh.dispatcher_parked.load(std::memory_order_seq_cst) != 0) spin::futex_wake_all(sh.completion);
}

// Pins itself, records its placement, announces itself, then loops over jobs until shutdown or a
// failure. Two counters steer the loop: the doorbell says that something happened, on shutdown as
// well, and job_seq says that there is a new job. A wake with job_seq unchanged therefore runs
// nothing.
void worker_main(const WorkerContext& ctx) {
  SharedState& sh = *ctx.shared;
  const size_t w = ctx.index;
  WorkerStats& stats = sh.worker_stats[w];
  NodeDoorbell& bell = sh.node_doorbells[ctx.node];

  WorkerPlacement placement;
  placement.pin_target = ctx.pin_target;
  if (ctx.pin_target) {
    if (auto pinned = decode_affinity::pin_current_thread_to_cpu(*ctx.pin_target); pinned) {
      placement.pin_outcome = PinOutcome::Pinned;
    } else {
      report_spmd_fallback(cat("worker ", w, " could not pin to cpu ", *ctx.pin_target, ": ", pinned.error()));
      placement.pin_outcome = PinOutcome::PinFailed;
    }
    // The mask is read back whether or not the pin succeeded, so the later checks rest on what the
    // kernel reports and not on the request.
    if (auto cpus = decode_affinity::linux_thread_cpus()) {
      placement.observed = {ObservedAffinity::Kind::Cpus, std::move(*cpus), {}};
    } else {
      placement.observed = {ObservedAffinity::Kind::QueryFailed, {}, cpus.error()};
    }
  }
  long tid = system_files::current_thread_id();
  if (tid > 0) placement.thread_id = tid;
  auto& cell = (*ctx.placement_cells)[w];
  if (!cell) cell = std::move(placement);
  const auto blocktime = decode_blocktime();
  const bool profile = sh.worker_profile != 0;
  // Must follow the write to the cell: the builder reads the cells without a lock once its acquire
  // load has seen all the announcements.
  sh.announced.fetch_add(1, std::memory_order_acq_rel);

  uint32_t last_doorbell = 0, last_job = 0;
  for (;;) {
    auto t0 = Clock::now();
    uint32_t word = bell.doorbell.load(std::memory_order_acquire);
    bool woken = false;
    if (word != last_doorbell) {
      stats.spin_wakes.fetch_add(1, std::memory_order_relaxed);
      woken = true;
    } else {
      std::chrono::nanoseconds next_yield{0};
      for (uint64_t polls = 1;; ++polls) {
        if (sh.shutdown.load(std::memory_order_acquire)) break;
        // The clock is left alone for the first 4095 polls and after that read on every 64th only,
        // which keeps most turns down to a pause and a few loads.
        if (polls < kSpinPolls || polls % 64 != 0) {
          spin::pause();
        } else {
          auto elapsed = Clock::now() - t0;
          if (elapsed >= blocktime) {
            // One last look before sleeping, so that a ring that came in during the clock reading
            // counts as a spin wake and costs no system call.
            word = bell.doorbell.load(std::memory_order_acquire);
            if (word != last_doorbell) {
              stats.spin_wakes.fetch_add(1, std::memory_order_relaxed);
              woken = true;
              break;
            }
            if (sh.shutdown.load(std::memory_order_acquire)) break;
            for (;;) {
              // The kernel sleeps only while the doorbell still equals last_doorbell, so a ring
              // between the last load and this call makes it return at once instead of being lost.
              spin::futex_wait(bell.doorbell, last_doorbell);
              word = bell.doorbell.load(std::memory_order_acquire);
              if (word != last_doorbell) {
                stats.park_wakes.fetch_add(1, std::memory_order_relaxed);
                woken = true;
                break;
              }
              if (sh.shutdown.load(std::memory_order_acquire)) break;
              stats.spurious_wakes.fetch_add(1, std::memory_order_relaxed);
            }
            break;
          }
          if (elapsed >= next_yield) {
            spin::yield();
            next_yield = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0) + kWorkerYieldGap;
          }
        }
        word = bell.doorbell.load(std::memory_order_acquire);
        if (word != last_doorbell) {
          stats.spin_wakes.fetch_add(1, std::memory_order_relaxed);
          woken = true;
          break;
        }
      }
    }
    if (woken) last_doorbell = word;
    // Reached on shutdown too: a job already published is still run, and its share counted off,
    // before the thread leaves.
    uint32_t seq = bell.job_seq.load(std::memory_order_acquire);
    if (seq == last_job) {
      if (sh.shutdown.load(std::memory_order_acquire)) break;
      continue;
    }
    if (profile) {
      uint64_t now = ns_since_epoch(), at = bell.publish_ns.load(std::memory_order_relaxed);
      stats.wake_latency_ns.fetch_add(now > at ? now - at : 0, std::memory_order_relaxed);
    }
    JobFn job = sh.job.load(std::memory_order_acquire);
    const void* job_ctx = sh.job_context.load(std::memory_order_acquire);
    bool failed = false;
    auto started = Clock::now();
    try {
      if (!job) tarnel_ir::fault("published SPMD job");
      job(job_ctx, w);
    } catch (...) {
      uint64_t expected = 0;
      // The index is stored plus one because 0 means no failure; worker 2 is stored as 3. The
      // exchange keeps the first failure when several workers throw. It has to come before
      // finish_share, so that the dispatcher finds it once its wait is over.
      sh.failed_worker.compare_exchange_strong(expected, w + 1, std::memory_order_acq_rel);
      failed = true;
    }
    if (profile) {
      auto ran = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
      stats.run_ns.fetch_add(static_cast<uint64_t>(ran), std::memory_order_relaxed);
      stats.jobs.fetch_add(1, std::memory_order_relaxed);
    }
    // Counted off after a throw as well, or the dispatcher would wait for ever on this node.
    finish_share(sh, ctx.node, stats);
    // Leaving the loop is possible because run_dispatch refuses further jobs once failed_worker is
    // set, so no later count will include this thread.
    if (failed) break;
    last_job = seq;
    if (sh.shutdown.load(std::memory_order_acquire)) break;
  }
  sh.exited.fetch_add(1, std::memory_order_acq_rel);
}

// Thread-local state of a dispatching thread.
constinit thread_local uint32_t tls_dispatcher_tick = 0;
constinit thread_local bool tls_dispatcher_recorded = false;
constinit thread_local bool tls_dispatcher_pin_held = false;
// The mask this thread had before it was pinned, kept so that restore_dispatcher_pin can give it
// back.
thread_local std::optional<decode_affinity::CpuList> tls_prepin_cpus;

void report_dispatcher_pin(const std::string& message) {
  static diagnostics::Latch reported;
  if (!reported.take()) return;
  if (diagnostics::calib_debug()) diagnostics::write_line("zendra: " + message);
}

// Has a latch apart from the one for pinning, so that a pin message already reported does not
// silence this one.
void report_dispatcher_unpin(const std::string& message) {
  static diagnostics::Latch reported;
  if (!reported.take()) return;
  if (diagnostics::calib_debug()) diagnostics::write_line("zendra: " + message);
}

}  // namespace

SharedState::SharedState(size_t shards, size_t workers)
    : node_doorbells(shards), node_pending(shards), worker_nodes(workers, 0), worker_stats(workers) {}

// A shard without workers counts as done, since publish() stores 0 for it.
bool SharedState::all_done() const {
  for (const auto& p : node_pending) {
    if (p.pending.load(std::memory_order_acquire) != 0) return false;
  }
  return true;
}

// Hands one job to the workers; the caller must hold the busy flag, as there is a single job slot
// and a single set of counts. Job and context go in first, since a worker reads them as soon as it
// sees its job_seq move.
void SharedState::publish(JobFn fn, const void* context, std::span<const uint64_t> counts) {
  job.store(fn, std::memory_order_release);
  job_context.store(context, std::memory_order_release);
  const size_t shards = std::min(counts.size(), node_pending.size());
  // All counts are set before the first doorbell rings. Otherwise a fast node could find the
  // others still at 0 from the previous job and signal completion early, or a worker could
  // decrement a count that is then overwritten.
  for (size_t i = 0; i < shards; ++i) node_pending[i].pending.store(counts[i], std::memory_order_seq_cst);
  for (size_t i = 0; i < shards; ++i) {
    if (counts[i] == 0) continue;
    if (worker_profile) node_doorbells[i].publish_ns.store(ns_since_epoch(), std::memory_order_relaxed);
    // Must come before the doorbell. A worker woken by the doorbell that still found the old
    // job_seq would note the ring as handled and go back to waiting, and the job would never start
    // on it.
    node_doorbells[i].job_seq.fetch_add(1, std::memory_order_seq_cst);
    node_doorbells[i].doorbell.fetch_add(1, std::memory_order_seq_cst);
    spin::futex_wake_all(node_doorbells[i].doorbell);
  }
}

// Waits in three stages: 4096 polls with a pause, then a configurable number of yields, then sleep
// on the completion counter. Each stage ends as soon as all_done() holds, so a stale completion
// signal cannot end the wait early.
void SharedState::wait() {
  for (uint64_t i = 0; i < kSpinPolls; ++i) {
    if (all_done()) return;
    spin::pause();
  }
  slow_waits.fetch_add(1, std::memory_order_relaxed);
  for (uint32_t y = dispatcher_yields_before_park(); y > 0; --y) {
    spin::yield();
    if (all_done()) return;
    spin::pause();
  }
  for (;;) {
    // The counter is read before the parked flag is raised and compared again after it. A
    // completion in between changes the counter, and the sleep is skipped or returns at once.
    uint32_t seen = completion.load(std::memory_order_seq_cst);
    dispatcher_parked.exchange(1, std::memory_order_seq_cst);
    if (!all_done() && completion.load(std::memory_order_seq_cst) == seen) spin::futex_wait(completion, seen);
    dispatcher_parked.exchange(0, std::memory_order_seq_cst);
    if (all_done()) return;
    spin::pause();
  }
}

// The flag is set before the bells ring, so a worker woken by its bell finds it. Only asks the
// threads to stop; the caller still has to join or detach them.
void SharedState::shut_down() {
  shutdown.store(1, std::memory_order_seq_cst);
  for (auto& bell : node_doorbells) {
    bell.doorbell.fetch_add(1, std::memory_order_seq_cst);
    spin::futex_wake_all(bell.doorbell);
  }
}

uint8_t RealizedPlacement::encode() const {
  switch (kind) {
    // The blind spot's own value serves as the code, so the values of that enum have to stay clear
    // of 3, 4 and 5.
    case Kind::Unobservable: return static_cast<uint8_t>(blind_spot);
    case Kind::OneWorkerPerPhysicalCore: return 3;
    case Kind::SharedCore: return 4;
    case Kind::Unpinned: return 5;
  }
  return 5;
}

std::string debug_text(const RealizedPlacement& p) {
  switch (p.kind) {
    case RealizedPlacement::Kind::OneWorkerPerPhysicalCore: return "OneWorkerPerPhysicalCore";
    case RealizedPlacement::Kind::SharedCore: return "SharedCore";
    case RealizedPlacement::Kind::Unpinned: return "Unpinned";
    case RealizedPlacement::Kind::Unobservable: {
      const char* spot = p.blind_spot == PlacementBlindSpot::AffinityQueryUnsupported ? "AffinityQueryUnsupported"
                         : p.blind_spot == PlacementBlindSpot::AffinityQueryFailed    ? "AffinityQueryFailed"
                                                                                      : "TopologyUndetected";
      return cat("Unobservable(", spot, ")");
    }
  }
  return "";
}

// Judges the placement from the observed masks. No pin requested at all, which includes an empty
// list, gives Unpinned; one unreadable mask makes the whole result Unobservable; then each worker
// must sit on exactly one CPU of a core no other worker uses. With cores {0,4} and {1,5}, workers
// on 0 and 1 pass, while workers on 0 and 4 give SharedCore.
RealizedPlacement realized_placement_of(const std::vector<WorkerPlacement>& placements,
                                        const std::optional<core_topology::CoreTopology>& topology) {
  using K = RealizedPlacement::Kind;
  bool any_pinned = std::any_of(placements.begin(), placements.end(),
                                [](const WorkerPlacement& p) { return p.pin_outcome != PinOutcome::NotRequested; });
  if (!any_pinned) return {K::Unpinned, {}};
  for (const auto& p : placements) {
    if (p.observed.kind == ObservedAffinity::Kind::QueryFailed)
      return {K::Unobservable, PlacementBlindSpot::AffinityQueryFailed};
    if (p.observed.kind == ObservedAffinity::Kind::Unsupported)
      return {K::Unobservable, PlacementBlindSpot::AffinityQueryUnsupported};
  }
  if (!topology) return {K::Unobservable, PlacementBlindSpot::TopologyUndetected};
  std::set<std::vector<size_t>> seen;
  for (const auto& p : placements) {
    if (p.observed.kind != ObservedAffinity::Kind::Cpus || p.observed.cpus.size() != 1) return {K::SharedCore, {}};
    size_t cpu = p.observed.cpus[0];
    // A CPU that no listed core contains stands for a core of its own.
    std::vector<size_t> key{cpu};
    for (const auto& core : topology->cores) {
      if (std::find(core.begin(), core.end(), cpu) != core.end()) {
        key = core;
        break;
      }
    }
    if (!seen.insert(key).second) return {K::SharedCore, {}};
  }
  return {K::OneWorkerPerPhysicalCore, {}};
}

// Lays out pin targets and the dispatcher slot, starts the threads, waits for them to announce
// themselves, then checks the placement. Worker indices run through the shards in order, so shards
// of 3 and 2 workers hold indices 0 to 2 and 3 to 4. Every failure path stops the threads it
// started before it faults or builds again.
std::unique_ptr<SpmdDecodePools> SpmdDecodePools::build_with_schedule_and_dispatcher_pin(
    std::vector<NodeShard> shards, RowSchedule schedule, bool reserve_dispatcher, bool mandatory_dispatcher_pin,
    std::chrono::nanoseconds ready_limit) {
  std::unique_ptr<SpmdDecodePools> pool(new SpmdDecodePools);
  pool->schedule_ = schedule;
  pool->mandatory_dispatcher_pin_ = mandatory_dispatcher_pin;

  std::vector<size_t> worker_shard;
  for (size_t s = 0; s < shards.size(); ++s) {
    pool->node_worker_counts_.push_back(shards[s].workers);
    const auto& cpus = shards[s].cpus;
    for (size_t i = 0; i < shards[s].workers; ++i) {
      // Wraps round when a shard has more workers than CPUs: 3 workers over CPUs {2,3} are aimed
      // at 2, 3 and 2. An empty list means no pin.
      pool->worker_pin_targets_.push_back(cpus.empty() ? std::nullopt : std::optional<size_t>(cpus[i % cpus.size()]));
      worker_shard.push_back(s);
    }
  }
  const size_t workers = worker_shard.size();
  pool->shape_.node_participants = pool->node_worker_counts_;
  if (reserve_dispatcher && !shards.empty()) {
    // The dispatcher counts as a participant for splitting rows but not in node_worker_counts_,
    // which sets the pending counts; it never decrements them, so including it there would hang
    // wait(). With 7 workers its index is 7 and the width 8.
    pool->shape_.node_participants.back() += 1;
    pool->dispatcher_slot_ = workers;
  }
  if (!shards.empty() && (reserve_dispatcher || mandatory_dispatcher_pin)) {
    const auto& last = shards.back();
    // Workers take the CPUs from the front of the list, so the first one left over goes to the
    // dispatcher: CPUs {0,1,2,3} with 3 workers reserve CPU 3. If the workers fill the list,
    // nothing is reserved.
    if (last.workers < last.cpus.size()) pool->reserved_dispatcher_cpu_ = last.cpus[last.workers];
  }
  pool->shape_.steal_tiles_per_worker = steal_tiles_per_worker_override();

  auto shared = std::make_shared<SharedState>(shards.size(), workers);
  shared->worker_profile = profiling_requested() ? 1 : 0;
  for (size_t w = 0; w < workers; ++w) shared->worker_nodes[w] = worker_shard[w];
  pool->shared_ = shared;
  auto cells = std::make_shared<std::vector<std::optional<WorkerPlacement>>>(workers);

  {
    std::lock_guard lock(pool->handles_mutex_);
    for (size_t w = 0; w < workers; ++w) {
      WorkerContext ctx{shared, cells.get(), w, worker_shard[w], pool->worker_pin_targets_[w]};
      std::string name = cat("zendra-spmd-n", worker_shard[w], "-", w);
      try {
        pool->handles_.emplace_back([ctx, cells, name] {
          system_files::set_current_thread_name(name);
          worker_main(ctx);
        });
      } catch (const std::system_error& e) {
        // Threads already running are stopped and joined before the fault, so none outlives the
        // failed build.
        shared->shut_down();
        for (auto& h : pool->handles_) h.join();
        pool->handles_.clear();
        tarnel_ir::fault(cat("spawn persistent SPMD decode worker: ", e.what()));
      }
    }
  }

  auto begin = Clock::now();
  for (uint64_t polls = 0; shared->announced.load(std::memory_order_acquire) < workers; ++polls) {
    if (polls < kSpinPolls) {
      spin::pause();
      continue;
    }
    spin::yield();
    if (Clock::now() - begin < ready_limit) continue;
    uint64_t announced = shared->announced.load(std::memory_order_acquire);
    // The count is read again after the time limit, so that workers that made it in the meantime
    // are not reported as missing.
    if (announced >= workers) break;
    shared->shut_down();
    {
      std::lock_guard lock(pool->handles_mutex_);
      // Detached and not joined, because a worker that never announced itself may never return.
      // The threads own the shared state and the cells through shared_ptr, so both outlive this
      // pool object.
      for (auto& h : pool->handles_) h.detach();
      pool->handles_.clear();
    }
    auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(ready_limit).count();
    // The value is in milliseconds despite its name: 5000 is shown as "5s" and 250 as "250ms".
    std::string limit = secs % 1000 == 0 ? cat(secs / 1000, "s") : cat(secs, "ms");
    tarnel_ir::fault(cat("persistent SPMD decode pool never became ready: ", announced, " of ", workers,
                         " workers announced within ", limit,
                         ". A worker most likely panicked before entering its loop; failing here rather than "
                         "spinning on a condition that can no longer be satisfied."));
  }

  for (size_t w = 0; w < workers; ++w) {
    if ((*cells)[w]) {
      pool->placements_.push_back(*(*cells)[w]);
    } else {
      // A missing record is entered as a failed pin, so it cannot pass the proof below.
      pool->placements_.push_back(WorkerPlacement{
          std::nullopt, pool->worker_pin_targets_[w],
          ObservedAffinity{ObservedAffinity::Kind::QueryFailed, {}, "worker never recorded its placement"},
          PinOutcome::PinFailed});
    }
  }

  if (mandatory_dispatcher_pin) {
    // A successful pin call is not enough: the mask read back must hold exactly the target CPU. A
    // pool without workers passes, as there is nothing to prove.
    bool proven = std::all_of(pool->placements_.begin(), pool->placements_.end(), [](const WorkerPlacement& p) {
      return p.pin_target && p.pin_outcome == PinOutcome::Pinned && p.observed.kind == ObservedAffinity::Kind::Cpus &&
             p.observed.cpus == std::vector<size_t>{*p.pin_target};
    });
    if (!proven) {
      report_spmd_fallback(
          "the shared-host worker pin could not be proved; falling back to a dispatcher-only pool instead of leaving "
          "an unpinned resident worker");
      shared->shut_down();
      {
        std::lock_guard lock(pool->handles_mutex_);
        for (auto& h : pool->handles_) {
          try {
            h.join();
          } catch (const std::system_error&) {
            tarnel_ir::fault("join worker while falling back from an unproved mandatory pin");
          }
        }
        pool->handles_.clear();
      }
      for (auto& s : shards) s.workers = 0;
      // Builds again with no workers and the dispatcher's slot as the only participant, giving a
      // width of 1. The mandatory flag is passed as false, so this cannot recurse a second time.
      return build_with_schedule_and_dispatcher_pin(std::move(shards), schedule, true, false, ready_limit);
    }
  }

  RealizedPlacement realized = realized_placement_of(pool->placements_, core_topology::host());
  if (realized.kind == RealizedPlacement::Kind::SharedCore || realized.kind == RealizedPlacement::Kind::Unobservable) {
    static diagnostics::Latch reported;
    // Debug output is tested first, so the latch is not used up while nothing would be written.
    if (diagnostics::calib_debug() && reported.take()) {
      std::string pairs = "[";
      for (size_t i = 0; i < pool->placements_.size(); ++i) {
        const auto& p = pool->placements_[i];
        std::optional<size_t> seen;
        if (p.observed.kind == ObservedAffinity::Kind::Cpus && p.observed.cpus.size() == 1) seen = p.observed.cpus[0];
        pairs += cat(i ? ", " : "", "(", optional_cpu_text(p.pin_target), ", ", optional_cpu_text(seen), ")");
      }
      pairs += "]";
      diagnostics::write_line(
          cat("zendra: decode pool placement is ", debug_text(realized), ": workers observed on ", pairs));
    }
  }

  pool->shape_.permutation = parse_chunk_permutation(tarnel_ir::env::text(tarnel_ir::env::kDecodeChunkPermutation));
  pool->width_ = workers + (pool->dispatcher_slot_ ? 1 : 0);
  return pool;
}

// Stops the threads before joining them, or the joins would wait on sleeping workers. A second
// shut_down does no harm: it sets the same flag and rings again.
SpmdDecodePools::~SpmdDecodePools() {
  if (shared_) shared_->shut_down();
  std::lock_guard lock(handles_mutex_);
  for (auto& h : handles_) {
    if (h.joinable()) h.join();
  }
}

std::vector<RowSegment> SpmdDecodePools::worker_row_segments_canonical(uint64_t rows) const {
  return decode_spmd::worker_row_segments_canonical(shape_, rows);
}
std::vector<RowSegment> SpmdDecodePools::worker_row_segments_aligned(uint64_t rows, uint64_t align) const {
  return decode_spmd::worker_row_segments_aligned(shape_, rows, align);
}
std::vector<RowSegment> SpmdDecodePools::work_stealing_segments_aligned(uint64_t rows, uint64_t align) const {
  return decode_spmd::work_stealing_segments_aligned(shape_, rows, align);
}
void SpmdDecodePools::permute_segments(std::vector<RowSegment>& list) const {
  decode_spmd::permute_segments(shape_, list);
}

void SpmdDecodePools::poisoned(uint64_t failed) const {
  tarnel_ir::fault(cat("persistent SPMD decode worker ", failed - 1,
                       " panicked while executing a decode op; the pool is poisoned and cannot continue. Disable "
                       "ZENDRA_CPU_DECODE_PERSISTENT_POOL or restart the process"));
}

// Runs the job once per worker index, plus the dispatcher's slot, and returns when all shares are
// done. When the workers cannot be used the caller runs indices 0 to inline_calls - 1 itself, so
// for 7 workers and a dispatcher slot inline_calls has to be 8 to cover the same shares.
void SpmdDecodePools::run_dispatch(JobFn job, const void* context, size_t inline_calls) {
  if (!shared_) tarnel_ir::fault("fixed SPMD dispatch requires shared worker state");
  SharedState& sh = *shared_;
  if (uint64_t failed = sh.failed_worker.load(std::memory_order_acquire)) poisoned(failed);
  bind_dispatcher_to_reserved_cpu();

  auto run_inline = [&] {
    // The caller is about to do all the work alone, so it gets its former CPU mask back first;
    // under a mandatory pin it stays where it is.
    if (!mandatory_dispatcher_pin_) restore_dispatcher_pin(true);
    for (size_t i = 0; i < inline_calls; ++i) job(context, i);
  };
  uint8_t expected = 0;
  // The flag admits one dispatch at a time. A second thread, or a job that dispatches on this same
  // pool, runs its shares inline instead of waiting, which also avoids a deadlock in the nested
  // case.
  if (!sh.busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    sh.contended_dispatches.fetch_add(1, std::memory_order_relaxed);
    run_inline();
    return;
  }
  if (sh.shutdown.load(std::memory_order_acquire)) {
    sh.busy.store(0, std::memory_order_release);
    sh.dispatches_after_shutdown.fetch_add(1, std::memory_order_relaxed);
    static diagnostics::Latch reported;
    if (reported.take()) {
      diagnostics::write_line(
          "zendra: persistent SPMD decode pool: received a dispatch after shutdown joined its workers; every decode "
          "op from here runs serially on the calling thread. This is a lifecycle bug in the embedder: "
          "shutdown_pools() is teardown-only and the pool cannot be rebuilt in the same process");
    }
    run_inline();
    return;
  }
  sh.dispatches.fetch_add(1, std::memory_order_relaxed);
  sh.publish(job, context, node_worker_counts_);
  std::exception_ptr own_error;
  if (dispatcher_slot_) {
    try {
      job(context, *dispatcher_slot_);
    } catch (...) {
      // The error is held back until wait() returns, because the workers may still be using
      // context, which the caller could destroy while unwinding.
      own_error = std::current_exception();
    }
  }
  sh.wait();
  sh.busy.store(0, std::memory_order_release);
  // The dispatcher's own error goes first; a worker failure from the same job then surfaces at the
  // start of the next dispatch.
  if (own_error) std::rethrow_exception(own_error);
  if (uint64_t failed = sh.failed_worker.load(std::memory_order_acquire)) poisoned(failed);
}

// Does its setup on a thread's first dispatch, told by a thread-local tick of 0. A pin given up by
// an inline run is therefore not taken again on the next dispatch.
void SpmdDecodePools::bind_dispatcher_to_reserved_cpu() {
  uint32_t tick = tls_dispatcher_tick;
  tls_dispatcher_tick = tick + 1;
  if (tick == 0) {
    long tid = system_files::current_thread_id();
    if (tid > 0) {
      uint64_t expected = 0;
      // Only the thread that wins this exchange samples its CPU below, so migrations are not
      // counted between two different dispatchers.
      tls_dispatcher_recorded =
          first_dispatcher_tid_.compare_exchange_strong(expected, static_cast<uint64_t>(tid), std::memory_order_acq_rel);
    }
    if (reserved_dispatcher_cpu_) {
      if (mandatory_dispatcher_pin_) {
        if (!acquire_dispatcher_pin(*reserved_dispatcher_cpu_)) {
          tarnel_ir::fault(cat("the exact 2-core/4-thread compact default could not pin its dispatcher to cpu ",
                               *reserved_dispatcher_cpu_,
                               "; refusing to run a shared-host policy that may occupy both physical cores"));
        }
      } else if (dispatcher_pin_requested()) {
        acquire_dispatcher_pin(*reserved_dispatcher_cpu_);
      }
    }
  }
  // Samples at ticks 0, 1024, 2048 and so on. A move away and back between two samples goes
  // uncounted, and -1 marks that there is no earlier sample.
  if (tls_dispatcher_recorded && tick % 1024 == 0) {
    if (auto cpu = decode_affinity::current_cpu()) {
      int64_t prev = last_dispatcher_cpu_.exchange(static_cast<int64_t>(*cpu), std::memory_order_acq_rel);
      if (prev != -1 && prev != static_cast<int64_t>(*cpu)) {
        dispatcher_migrations_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

// The present mask is read before pinning, since without it the CPU could not be given back; if it
// is unreadable or empty, no pin is made. A thread that already holds a pin returns at once, which
// keeps the first saved mask from being replaced by the pinned one.
bool acquire_dispatcher_pin(size_t cpu) {
  if (tls_dispatcher_pin_held) return true;
  auto saved = decode_affinity::linux_thread_cpus();
  if (!saved || saved->empty()) {
    ObservedAffinity seen = saved ? ObservedAffinity{ObservedAffinity::Kind::Cpus, *saved, {}}
                                  : ObservedAffinity{ObservedAffinity::Kind::QueryFailed, {}, saved.error()};
    report_dispatcher_pin(cat("dispatcher affinity requested, but this thread's affinity mask could not be read (",
                              decode_affinity::debug_text(seen), "), so the reserved cpu ", cpu,
                              " could not be given back later; dispatcher left unpinned"));
    return false;
  }
  if (auto pinned = decode_affinity::pin_current_thread_to_cpu(cpu); !pinned) {
    report_dispatcher_pin(cat("dispatcher affinity requested, but pinning it to reserved cpu ", cpu,
                              " failed: ", pinned.error(), "; dispatcher left unpinned"));
    return false;
  }
  tls_prepin_cpus = std::move(*saved);
  tls_dispatcher_pin_held = true;
  report_dispatcher_pin(cat("dispatcher pinned to reserved cpu ", cpu));
  return true;
}

// Does nothing on a thread that holds no pin. The saved mask is moved out and the held flag
// cleared even if the restore fails, so a later call does not try again. The argument only decides
// whether a successful restore is reported.
void restore_dispatcher_pin(bool runs_inline) {
  if (!tls_dispatcher_pin_held) return;
  auto saved = std::move(tls_prepin_cpus);
  tls_prepin_cpus.reset();
  if (!saved) {
    tls_dispatcher_pin_held = false;
    return;
  }
  if (auto restored = decode_affinity::set_current_thread_affinity(*saved); !restored) {
    report_dispatcher_unpin(cat("dispatcher affinity was active, but restoring this thread's affinity failed: ",
                                restored.error(), "; it stays on the reserved cpu"));
  } else if (runs_inline) {
    report_dispatcher_unpin(cat("dispatcher affinity was active, but this dispatch runs every shard inline: reserved "
                                "cpu released back to ",
                                saved->size(), " cpus for the life of this thread"));
  }
  tls_dispatcher_pin_held = false;
}

namespace detail {
void share_out_of_bounds(size_t index, size_t len) {
  tarnel_ir::fault(cat("index out of bounds: the len is ", len, " but the index is ", index));
}
}  // namespace detail

}  // namespace tarnel_ep_cpu::decode_spmd
