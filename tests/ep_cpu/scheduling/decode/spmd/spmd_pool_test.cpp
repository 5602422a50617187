// The persistent SPMD pool: dispatch of rows, tiles and index tasks, faults
// and poisoning, nested dispatch, weight placement, placement observation and
// a stress run of the mailbox. Pools here are private (built by the test) and
// unpinned unless a child process pins them.
#include "ep_cpu/scheduling/decode/spmd/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include "ep_cpu/scheduling/topology/system_files.h"
#include "ep_cpu/scheduling/topology/thread_cpus.h"
#include "ir/fault.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::decode_spmd {
namespace {

using decode_affinity::CpuList;
using std::chrono::steady_clock;

// Builds a private pool with one shard per entry, numbered by its position. The empty CPU lists
// leave the workers unpinned, so these tests run on any machine. With reserve set, the calling
// thread gets one slot after all the workers: {2, 2} with a reserve has width 5.
std::unique_ptr<SpmdDecodePools> unpinned(std::vector<size_t> workers_per_shard, bool reserve,
                                          RowSchedule schedule = RowSchedule::Fixed) {
  std::vector<NodeShard> shards;
  for (size_t i = 0; i < workers_per_shard.size(); ++i) shards.push_back(NodeShard{{}, i, workers_per_shard[i]});
  return SpmdDecodePools::build_with_schedule_and_dispatcher_pin(std::move(shards), schedule, reserve, false);
}

// Records which thread ran each row.
struct RowLog {
  // Workers call add at the same time, and both vectors are changed under this lock.
  std::mutex m;
  // A count and not a flag, so that a row run twice shows up as well as a row never run.
  std::vector<int> hits;
  // Pool workers have names starting with zendra-spmd, while the tests' calling thread reads as an
  // empty name. That is how a test tells whose share a row was.
  std::vector<std::string> runner;
  explicit RowLog(size_t rows) : hits(rows), runner(rows) {}
  void add(size_t start, size_t len) {
    std::lock_guard lock(m);
    for (size_t r = start; r < start + len; ++r) {
      hits[r]++;
      runner[r] = system_files::current_thread_name();
    }
  }
};

// Without a reserve the width equals the number of workers, and the caller hands out the rows
// without computing any itself.
TEST(SpmdPool, WorkersWithoutDispatcherSlotComputeEveryShare) {
  auto pool = unpinned({3}, false);
  EXPECT_EQ(pool->width(), 3u);
  EXPECT_FALSE(pool->dispatcher_slot().has_value());
  std::vector<float> out(100);
  RowLog log(out.size());
  // Each participant gets its first row number and a view of just its own rows, so the index
  // inside the view has to be added to start.
  pool->dispatch_rows_across_workers(out.size(), std::span<float>(out), [&](size_t start, std::span<float> rows) {
    log.add(start, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(start + i);
  });
  for (size_t r = 0; r < out.size(); ++r) {
    EXPECT_EQ(log.hits[r], 1);
    EXPECT_EQ(out[r], static_cast<float>(r));
    // Searching backwards from position 0 can only match at the beginning, which makes this a
    // prefix test.
    EXPECT_EQ(log.runner[r].rfind("zendra-spmd-n0-", 0), 0u) << log.runner[r];
  }
  EXPECT_EQ(pool->shared().dispatches.load(), 1u);
  EXPECT_EQ(pool->placements().size(), 3u);
  // An unpinned pool is reported as such even with no topology. For pinned workers a missing
  // topology would make the result unobservable.
  EXPECT_EQ(realized_placement_of(pool->placements(), std::nullopt).kind, RealizedPlacement::Kind::Unpinned);
}

// The dispatcher's slot comes after workers 0 and 1, so it is slot 2. Thirty rows over three
// participants are ten each, which makes rows 20 to 29 the caller's.
TEST(SpmdPool, DispatcherSlotRunsItsOwnShareOnTheCaller) {
  auto pool = unpinned({2}, true);
  ASSERT_EQ(pool->width(), 3u);
  ASSERT_EQ(pool->dispatcher_slot(), 2u);
  RowLog log(30);
  pool->dispatch_index_tasks(30, [&](size_t i) { log.add(i, 1); });
  auto shares = pool->worker_row_segments_canonical(30);
  // Only the caller's rows are checked for an empty name; the hit counts below cover the workers'
  // rows.
  for (size_t r = shares[2].start; r < shares[2].start + shares[2].len; ++r) EXPECT_EQ(log.runner[r], "") << r;
  for (int h : log.hits) EXPECT_EQ(h, 1);
}

// A pool with no workers must still accept every kind of call. Both the copy and the dispatch have
// to finish on the calling thread, as there is no other thread to wait for.
TEST(SpmdPool, DispatcherOnlyPoolRunsEverythingOnTheCaller) {
  auto pool = unpinned({0}, true);
  EXPECT_EQ(pool->width(), 1u);
  EXPECT_EQ(pool->workers(), 0u);
  std::vector<int> src(60);
  std::iota(src.begin(), src.end(), 0);
  // Sixty elements in six rows are ten elements per row.
  auto placed = pool->place_rows(std::span<const int>(src), 6);
  EXPECT_TRUE(std::equal(placed.begin(), placed.end(), src.begin(), src.end()));
  RowLog log(10);
  pool->dispatch_index_tasks(10, [&](size_t i) { log.add(i, 1); });
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(log.runner[i], "");
}

// The copy must hold all elements whatever the row count, including fewer rows than the pool's
// five participants.
TEST(SpmdPool, PlaceRowsCopiesEveryElement) {
  auto pool = unpinned({2, 2}, true);
  for (size_t rows : {0, 1, 7, 64}) {
    // For rows = 0 the source still has three elements, so a copy that went by rows alone would
    // lose them. The other sizes have five elements per row.
    std::vector<float> src(rows * 5 + (rows == 0 ? 3 : 0));
    std::iota(src.begin(), src.end(), 1.0f);
    auto placed = pool->place_rows(std::span<const float>(src), rows);
    EXPECT_TRUE(std::equal(placed.begin(), placed.end(), src.begin(), src.end())) << rows;
  }
  EXPECT_TRUE(pool->place_rows(std::span<const float>(), 4).empty());
}

// A buffer that grows from small to huge-page size and back through copies
// frees every allocation by the path that made it (a mismatch faults under
// the sanitizers) and keeps its values.
TEST(FirstTouchBuffer, HugeBuffersStartOnAHugePageAndKeepTheirValues) {
  // This is 2 MiB, the size and alignment that the buffer checks use.
  constexpr size_t kHuge = size_t{2} << 20;
  FirstTouchBuffer<uint32_t> b;
  // Four-byte values fill 2 MiB after 524288 pushes, and the extra 1000 take the buffer past it.
  // The growth therefore passes through small allocations before reaching a huge one.
  for (uint32_t i = 0; i < kHuge / 4 + 1000; ++i) b.push_back(i);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kHuge, 0u);
  FirstTouchBuffer<uint32_t> copy(b.begin(), b.end());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.data()) % kHuge, 0u);
  for (uint32_t i = 0; i < copy.size(); ++i) ASSERT_EQ(copy[i], i);
  // Sixteen values need only 64 bytes, so shrinking moves them off the huge allocation, and that
  // one must be released by its own path.
  b.resize(16);
  b.shrink_to_fit();
  for (uint32_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], i);
}

// Tiles go to whichever participant claims them, so the test makes no statement about who ran a
// row, only that each row ran once.
TEST(SpmdPool, WorkStealingClaimsEveryTileOnce) {
  auto pool = unpinned({3}, true, RowSchedule::WorkStealing);
  // The sizes include no rows at all, a few rows for four participants, and 4099, which does not
  // divide evenly.
  for (size_t rows : {0, 5, 40, 1000, 4099}) {
    std::vector<float> out(rows);
    RowLog log(rows);
    pool->dispatch_rows_work_stealing(rows, 1, std::span<float>(out),
                                      [&](size_t start, std::span<float> part) { log.add(start, part.size()); });
    for (int h : log.hits) ASSERT_EQ(h, 1) << rows;
  }
}

// The callback is given one output row at a time. Its pointer must be the base plus row times
// stride, so row 5 starts at element 20, and each element then ends up holding its own row number.
TEST(SpmdPool, OutputRowBlocksSeeTheirRowAndStride) {
  auto pool = unpinned({2}, true);
  std::vector<int> out(12 * 4, -1);
  pool->dispatch_output_row_blocks(12, out.data(), 4, [&](size_t r, int* row, size_t stride) {
    // A fatal assertion inside the callback only leaves the callback; the unwritten -1 values
    // would then fail the final check as well.
    ASSERT_EQ(row, out.data() + r * 4);
    for (size_t i = 0; i < stride; ++i) row[i] = static_cast<int>(r);
  });
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<int>(i / 4));
}

// While the outer dispatch is running its workers are busy, so a nested dispatch that waited for
// them could not finish. It has to run all nine tasks on the thread that started it.
TEST(SpmdPool, NestedDispatchRunsInlineAndCountsAsContended) {
  auto pool = unpinned({2}, true);
  std::atomic<int> inner_tasks{0};
  std::atomic<bool> inner_on_one_thread{true};
  pool->dispatch_index_tasks(3, [&](size_t i) {
    // Three tasks go to three participants, and only task 0 nests. That is why the contended
    // counter can be expected to be exactly 1.
    if (i != 0) return;
    const std::string me = system_files::current_thread_name();
    pool->dispatch_index_tasks(9, [&](size_t) {
      inner_tasks++;
      // Worker names are distinct, so comparing names is enough to notice a nested task that ran
      // on another thread.
      if (system_files::current_thread_name() != me) inner_on_one_thread = false;
    });
  });
  EXPECT_EQ(inner_tasks.load(), 9);
  EXPECT_TRUE(inner_on_one_thread.load());
  EXPECT_EQ(pool->shared().contended_dispatches.load(), 1u);
}

// An exception in the caller's own share reaches the caller with its type intact and leaves the
// pool usable, unlike a fault in a worker.
TEST(SpmdPool, DispatcherShareFaultIsRaisedWithoutPoisoning) {
  auto pool = unpinned({2}, true);
  // Thirty rows over three participants put the start of the dispatcher's share at row 20, so the
  // throw is sure to happen on the calling thread.
  const size_t own = pool->worker_row_segments_canonical(30)[2].start;
  EXPECT_THROW(pool->dispatch_index_tasks(30, [&](size_t i) {
    if (i == own) throw std::runtime_error("dispatcher share failed");
  }),
               std::runtime_error);
  EXPECT_EQ(pool->shared().failed_worker.load(), 0u);
  std::atomic<int> n{0};
  // The pool must accept another dispatch and run all of it, which also shows that no worker is
  // still stuck in the failed one.
  pool->dispatch_index_tasks(30, [&](size_t) { n++; });
  EXPECT_EQ(n.load(), 30);
}

// A fault in a worker cannot simply be passed on as it was: the caller gets a fault naming the
// worker, and the pool refuses all later work.
TEST(SpmdPool, WorkerFaultPoisonsThePool) {
  auto pool = unpinned({3}, false);
  // Thirty rows over three workers give worker 1 the rows 10 to 19. Failing at row 10 fixes the
  // worker number expected in the message.
  const size_t victim_row = pool->worker_row_segments_canonical(30)[1].start;
  std::atomic<int> ran{0};
  try {
    pool->dispatch_index_tasks(30, [&](size_t i) {
      ran++;
      if (i == victim_row) tarnel_ir::fault("decode op failed");
    });
    ADD_FAILURE() << "no fault";
  } catch (const tarnel_ir::Fault& f) {
    EXPECT_STREQ(f.what(),
                 "persistent SPMD decode worker 1 panicked while executing a decode op; the pool is poisoned and "
                 "cannot continue. Disable ZENDRA_CPU_DECODE_PERSISTENT_POOL or restart the process");
  }
  // Read after the failure, so that the comparison below covers the refused dispatch alone.
  const uint64_t dispatches = pool->shared().dispatches.load();
  int later = 0;
  // A plain int is enough here because no task may run: the refusal has to come before any worker
  // is woken.
  EXPECT_THROW(pool->dispatch_index_tasks(5, [&](size_t) { later++; }), tarnel_ir::Fault);
  EXPECT_EQ(later, 0);
  EXPECT_EQ(pool->shared().dispatches.load(), dispatches);  // failed before publishing
}

// Many back-to-back dispatches of varying size over two shards, with pauses
// long enough for the workers to park, must each run every index exactly once.
TEST(SpmdPool, MailboxStressBackToBack) {
  auto pool = unpinned({2, 2}, true);
  // The time limit keeps slow machines from running all 20000 rounds; the check on the number of
  // rounds below makes sure enough of them ran.
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  // Has 257 entries because that is the largest task count a round can ask for.
  std::vector<std::atomic<uint32_t>> hits(257);
  uint64_t expected_total = 0;
  int rounds = 0;
  for (; rounds < 20000 && steady_clock::now() < deadline; ++rounds) {
    // Gives sizes from 1 to 257 in a scattered order: 1, 210, 162 and so on. As 257 is prime,
    // every size comes up once in each 257 rounds.
    size_t n = 1 + static_cast<size_t>(rounds * 7919 % 257);
    // Relaxed order is enough for the counting, because the totals are read only after the last
    // dispatch has returned.
    pool->dispatch_index_tasks(n, [&](size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
    expected_total += n;
    // The first pause comes after round 0 and the next after round 2500, so even a short run has a
    // dispatch that follows a pause.
    if (rounds % 2500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let workers park
  }
  uint64_t total = 0;
  for (auto& h : hits) total += h.load();
  EXPECT_EQ(total, expected_total);
  EXPECT_GT(rounds, 100) << "too slow to be meaningful";
  EXPECT_EQ(pool->shared().failed_worker.load(), 0u);
  uint64_t park_wakes = 0;
  // Waking from a park is a separate path of the mailbox. Without this check the run could pass
  // while the workers only ever spun.
  for (const auto& s : pool->shared().worker_stats) park_wakes += s.park_wakes.load();
  EXPECT_GT(park_wakes, 0u) << "workers never parked and woke again";
}

TEST(RealizedPlacement, Table) {
  using K = RealizedPlacement::Kind;
  // The target and the observed mask are set separately, because the verdict must follow where the
  // worker was seen and not just where it was sent.
  auto pinned_on = [](size_t target, CpuList observed) {
    return WorkerPlacement{1, target, ObservedAffinity{ObservedAffinity::Kind::Cpus, std::move(observed), {}},
                           PinOutcome::Pinned};
  };
  core_topology::CoreTopology smt{{{0, 1}, {2, 3}}};
  // CPUs 0 and 1 are siblings on one core, so two workers there share it. CPUs 0 and 2 in the next
  // check lie on different cores.
  EXPECT_EQ(realized_placement_of({pinned_on(0, {0}), pinned_on(1, {1})}, smt).kind, K::SharedCore);
  EXPECT_EQ(realized_placement_of({pinned_on(0, {0}), pinned_on(2, {2})}, smt).kind, K::OneWorkerPerPhysicalCore);
  // A single worker is enough for this verdict when its observed mask covers both siblings of the
  // core.
  EXPECT_EQ(realized_placement_of({pinned_on(0, {0, 1})}, smt).kind, K::SharedCore);
  EXPECT_EQ(realized_placement_of({pinned_on(0, {0})}, std::nullopt),
            (RealizedPlacement{K::Unobservable, PlacementBlindSpot::TopologyUndetected}));
  WorkerPlacement failed{1, 0, ObservedAffinity{ObservedAffinity::Kind::QueryFailed, {}, "x"}, PinOutcome::PinFailed};
  // One worker whose affinity could not be read makes the whole result unobservable, even though
  // the other worker was seen on its own CPU.
  EXPECT_EQ(realized_placement_of({pinned_on(0, {0}), failed}, smt),
            (RealizedPlacement{K::Unobservable, PlacementBlindSpot::AffinityQueryFailed}));
  EXPECT_EQ(realized_placement_of({}, smt).kind, K::Unpinned);
  EXPECT_EQ(debug_text(realized_placement_of({failed}, smt)), "Unobservable(AffinityQueryFailed)");
  // The encoded numbers are pinned down here so that reordering the kinds or blind spots cannot
  // change them unnoticed.
  EXPECT_EQ((RealizedPlacement{K::Unobservable, PlacementBlindSpot::TopologyUndetected}).encode(), 2);
  EXPECT_EQ((RealizedPlacement{K::Unpinned, {}}).encode(), 5);
}

// Child: two shards pinned to real CPUs, then a worker pinned outside the
// process's mask, plain and with the mandatory pin.
TEST(SpmdPool, DISABLED_ChildPinsWorkers) {
  // The CPU numbers come from the process's own mask, because a restricted runner need not start
  // at CPU 0.
  auto all = decode_affinity::linux_thread_cpus();
  ASSERT_TRUE(all.has_value());
  ASSERT_GE(all->size(), 4u);
  const CpuList& c = *all;
  // Three workers take c[0], c[1] and c[2]. The last shard lists one CPU more than it has workers,
  // and that spare CPU, c[3], becomes the dispatcher's.
  auto pool = SpmdDecodePools::build_with_schedule_and_dispatcher_pin(
      {NodeShard{{c[0], c[1]}, 0, 2}, NodeShard{{c[2], c[3]}, 1, 1}}, RowSchedule::Fixed, true, false);
  ASSERT_EQ(pool->width(), 4u);
  EXPECT_EQ(pool->reserved_dispatcher_cpu(), c[3]);
  // Only workers have pin targets; the dispatcher's CPU is reported by its own accessor.
  std::vector<std::optional<size_t>> targets{c[0], c[1], c[2]};
  EXPECT_EQ(pool->worker_pin_targets(), targets);
  for (size_t w = 0; w < 3; ++w) {
    const auto& p = pool->placements()[w];
    EXPECT_EQ(p.pin_outcome, PinOutcome::Pinned);
    // The observed mask must be exactly the one target CPU, which shows that the pin took effect
    // and was not just requested.
    EXPECT_EQ(p.observed.cpus, (CpuList{*targets[w]}));
    EXPECT_TRUE(p.thread_id.has_value());
  }
  // Each worker runs its share on its own CPU.
  std::mutex m;
  std::set<std::pair<std::string, size_t>> seen;
  // Four tasks for four participants are one task each, so every thread reports itself once.
  pool->dispatch_index_tasks(4, [&](size_t) {
    auto cpus = decode_affinity::linux_thread_cpus();
    std::lock_guard lock(m);
    seen.insert({system_files::current_thread_name(), cpus->size()});
  });
  EXPECT_TRUE(seen.count({"zendra-spmd-n0-0", 1}));
  EXPECT_TRUE(seen.count({"zendra-spmd-n0-1", 1}));
  // The name holds the node and then the worker's number in the whole pool, so the only worker of
  // node 1 is number 2, not 0.
  EXPECT_TRUE(seen.count({"zendra-spmd-n1-2", 1}));
  EXPECT_TRUE(seen.count({"", c.size()}));  // the unpinned dispatcher

  // A worker asked to pin to a CPU the system does not have runs unpinned.
  const size_t absent = 4000;
  auto outside = SpmdDecodePools::build_with_schedule_and_dispatcher_pin({NodeShard{{absent}, 0, 1}},
                                                                         RowSchedule::Fixed, false, false);
  ASSERT_EQ(outside->workers(), 1u);
  // A failed optional pin costs no worker: it keeps running with the mask it inherited, as the
  // next check shows.
  EXPECT_EQ(outside->placements()[0].pin_outcome, PinOutcome::PinFailed);
  EXPECT_EQ(outside->placements()[0].observed.cpus, c);
  // The worker is sent to the absent CPU and c[0] is left for the dispatcher. With a mandatory pin
  // the worker's failure is not tolerated, so the pool gives up the worker and the pin and runs on
  // the caller alone.
  auto mandatory = SpmdDecodePools::build_with_schedule_and_dispatcher_pin({NodeShard{{absent, c[0]}, 0, 1}},
                                                                           RowSchedule::Fixed, true, true);
  EXPECT_EQ(mandatory->workers(), 0u);  // fell back to the dispatcher-only pool
  EXPECT_EQ(mandatory->width(), 1u);
  EXPECT_FALSE(mandatory->mandatory_dispatcher_pin());
}

// Runs in a child so that the pinning and its debug output stay out of the test process.
TEST(SpmdPool, PinnedWorkersInAChildProcess) {
  if (system_files::available_parallelism() < 4) GTEST_SKIP() << "pinning two shards needs at least four CPUs";
  auto r = tarnel_test::run_test_in_child("SpmdPool.DISABLED_ChildPinsWorkers", {{"VORQ_CALIB_DEBUG", "1"}});
  EXPECT_TRUE(r.passed()) << r.output;
  // The expected text stops before the system's own error message, whose wording is not fixed
  // here.
  EXPECT_NE(r.output.find("zendra: persistent SPMD decode pool: worker 0 could not pin to cpu 4000: "
                          "sched_setaffinity(cpu=4000) failed: "),
            std::string::npos)
      << r.output;
}

// A dispatch changes the affinity of the calling thread itself, which would carry over into later
// tests. The child process contains that effect.
TEST(SpmdPool, DISABLED_ChildPinsTheDispatcher) {
  auto all = decode_affinity::linux_thread_cpus();
  ASSERT_TRUE(all.has_value());
  ASSERT_GE(all->size(), 3u);
  const CpuList& c = *all;
  // One worker on c[0], the dispatcher's reserved CPU c[1]: mandatory pin.
  auto pool = SpmdDecodePools::build_with_schedule_and_dispatcher_pin({NodeShard{{c[0], c[1]}, 0, 1}},
                                                                      RowSchedule::Fixed, true, true);
  ASSERT_TRUE(pool->mandatory_dispatcher_pin());
  ASSERT_EQ(pool->reserved_dispatcher_cpu(), c[1]);
  // Building the pool only reserves the CPU. The first dispatch pins the caller, and the mask read
  // afterwards shows that the pin outlasts the call.
  pool->dispatch_index_tasks(4, [](size_t) {});
  EXPECT_EQ(*decode_affinity::linux_thread_cpus(), (CpuList{c[1]}));
  // The pool also records who dispatched and where, and both must name this thread and its
  // reserved CPU.
  EXPECT_EQ(pool->first_dispatcher_tid(), static_cast<uint64_t>(system_files::current_thread_id()));
  EXPECT_EQ(pool->last_dispatcher_cpu(), static_cast<int64_t>(c[1]));
  // A nested dispatch runs inline; with the mandatory pin the thread stays pinned.
  pool->dispatch_index_tasks(2, [&](size_t) { pool->dispatch_index_tasks(2, [](size_t) {}); });
  EXPECT_EQ(*decode_affinity::linux_thread_cpus(), (CpuList{c[1]}));
  // The optional pin is released for good once a dispatch runs inline.
  EXPECT_TRUE(acquire_dispatcher_pin(c[2]));  // already held
  // Has to come after the checks of the pinned state, since it gives the thread its full mask
  // back. The size check then confirms that all CPUs have returned.
  restore_dispatcher_pin(true);
  EXPECT_EQ(decode_affinity::linux_thread_cpus()->size(), c.size());
}

TEST(SpmdPool, DispatcherPinningInAChildProcess) {
  // A smaller machine is skipped here, because the child's own size assertion would report it as a
  // failure.
  if (system_files::available_parallelism() < 3) GTEST_SKIP() << "a worker, a reserved and a spare CPU: needs three";
  auto r = tarnel_test::run_test_in_child("SpmdPool.DISABLED_ChildPinsTheDispatcher", {{"VORQ_CALIB_DEBUG", "1"}});
  EXPECT_TRUE(r.passed()) << r.output;
  EXPECT_NE(r.output.find("zendra: dispatcher pinned to reserved cpu "), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tarnel_ep_cpu::decode_spmd
