// The loop operations and their placement rule: serial cases, the split into
// balanced ranges and chunk runs, the host-pool target with a fake backend,
// nesting and fault propagation.
#include "ep_cpu/scheduling/loops/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "ep_api/host_parallel.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::task_runtime {
namespace {

using tarnel_ep_api::HostParallel;
using tarnel_ep_api::host_parallel::Installed;
using tarnel_ep_api::host_parallel::TaskRef;

struct Range {
  size_t start, end;
  bool operator<(const Range& o) const { return start < o.start; }
};

// Collects the ranges a loop hands to its body, from any thread.
struct RangeLog {
  std::mutex m;
  std::vector<Range> ranges;
  void add(size_t s, size_t e) {
    std::lock_guard lock(m);
    ranges.push_back({s, e});
  }
  std::vector<Range> sorted() {
    auto r = ranges;
    std::sort(r.begin(), r.end());
    return r;
  }
};

size_t pool_participants() { return global_pool().workers() + 1; }

TEST(TaskRange, BalancedContiguousSplit) {
  // 16 chunks over 12 tasks: q = 1, r = 4.
  std::vector<size_t> sizes;
  size_t next = 0;
  for (size_t i = 0; i < 12; ++i) {
    auto [s, e] = task_range(16, 12, i);
    EXPECT_EQ(s, next);
    next = e;
    sizes.push_back(e - s);
  }
  EXPECT_EQ(next, 16u);
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1}));
  auto [s7, e7] = task_range(16, 8, 7);
  EXPECT_EQ(s7, 14u);
  EXPECT_EQ(e7, 16u);
  auto [s0, e0] = task_range(9, 8, 0);
  EXPECT_EQ(e0 - s0, 2u);
}

TEST(ForEachRange, CoversEveryItemOnceWithAtMostTwoTasksPerParticipant) {
  size_t p = pool_participants();
  ASSERT_GE(p, 2u) << "the task pool needs a worker on this host";
  for (size_t n : {1, 2, 5, 9, 31, 32, 100, 1000, 4097}) {
    for (size_t g : {0, 1, 4, 16}) {
      RangeLog log;
      std::vector<std::atomic<int>> hits(n);
      for_each_range(n, g, [&](size_t s, size_t e) {
        log.add(s, e);
        for (size_t i = s; i < e; ++i) hits[i].fetch_add(1);
      });
      for (auto& h : hits) ASSERT_EQ(h.load(), 1);
      auto ranges = log.sorted();
      size_t t = std::min(2 * p, n / std::max<size_t>(g, 1));
      size_t expected_tasks = t <= 1 ? 1 : t;
      EXPECT_EQ(ranges.size(), expected_tasks) << "n " << n << " g " << g;
      if (expected_tasks > 1) {
        for (const auto& r : ranges) EXPECT_GE(r.end - r.start, std::max<size_t>(g, 1));
      }
    }
  }
}

TEST(ForEachRange, MinimumPerTaskDecidesSerialOrTwoTasks) {
  ASSERT_GE(pool_participants(), 2u);
  RangeLog a, b;
  for_each_range(31, 16, [&](size_t s, size_t e) { a.add(s, e); });
  for_each_range(32, 16, [&](size_t s, size_t e) { b.add(s, e); });
  ASSERT_EQ(a.ranges.size(), 1u);
  EXPECT_EQ(a.ranges[0].start, 0u);
  EXPECT_EQ(a.ranges[0].end, 31u);
  auto r = b.sorted();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].end, 16u);
  EXPECT_EQ(r[1].end, 32u);
}

TEST(ForEachRange, EmptyLoopCallsTheBodyOnceWithTheEmptyRange) {
  RangeLog log;
  for_each_range(0, 1, [&](size_t s, size_t e) { log.add(s, e); });
  ASSERT_EQ(log.ranges.size(), 1u);
  EXPECT_EQ(log.ranges[0].start, 0u);
  EXPECT_EQ(log.ranges[0].end, 0u);
}

// Serial placements: one call with the whole range, on the calling thread.
TEST(Placement, SerialCasesRunOneCallOnTheCaller) {
  auto check_serial = [](const char* what) {
    const auto me = std::this_thread::get_id();
    RangeLog log;
    bool on_caller = true;
    for_each_range(1000, 1, [&](size_t s, size_t e) {
      log.add(s, e);
      on_caller = on_caller && std::this_thread::get_id() == me;
    });
    ASSERT_EQ(log.ranges.size(), 1u) << what;
    EXPECT_EQ(log.ranges[0].end, 1000u) << what;
    EXPECT_TRUE(on_caller) << what;
  };
  {
    testing::ForceSerial serial;
    check_serial("forced serial");
  }
  // Inside a task of the host's parallel-for.
  HostParallel none{};
  none.run(1, [&](size_t) { check_serial("inside a host task"); });
  // Inside a task of the task pool: nested loops never create tasks.
  std::atomic<int> nested_calls{0}, outer_tasks{0};
  for_each_range(64, 1, [&](size_t, size_t) {
    outer_tasks.fetch_add(1);
    EXPECT_TRUE(in_task());
    int calls = 0;
    for_each_range(1000, 1, [&](size_t s, size_t e) {
      ++calls;
      EXPECT_EQ(s, 0u);
      EXPECT_EQ(e, 1000u);
    });
    nested_calls.fetch_add(calls);
  });
  EXPECT_EQ(nested_calls.load(), outer_tasks.load());
  EXPECT_FALSE(in_task());
}

TEST(Placement, OneParticipantPoolRunsEverythingSerially) {
  TaskPool lone(1);
  std::vector<std::atomic<int>> hits(10);
  struct Loop {
    std::vector<std::atomic<int>>* hits;
    static void call(const void* c, size_t i) { (*static_cast<const Loop*>(c)->hits)[i]++; }
  } loop{&hits};
  EXPECT_FALSE(lone.dispatch(10, loop));
}

// A backend that always shows parallelism: every task count it receives is
// logged, odd indices run on a helper thread.
struct ParallelBackend {
  std::atomic<int> calls{0};
  std::vector<size_t> counts;
  std::mutex m;
  static void parallel_for(void* ctx, size_t n, TaskRef task, const HostParallel& hp) {
    auto* self = static_cast<ParallelBackend*>(ctx);
    {
      std::lock_guard lock(self->m);
      self->counts.push_back(n);
    }
    std::exception_ptr err;
    std::thread helper([&] {
      for (size_t i = 1; i < n; i += 2) task(i);
    });
    for (size_t i = 0; i < n; i += 2) task(i);
    helper.join();
    if (hp.probe) hp.probe->store(-1);
  }
};

TEST(Placement, PreferredHostPoolSplitsByTheProcessCpuCount) {
  ParallelBackend backend;
  std::atomic<int32_t> probe{-1};
  Installed guard(HostParallel{&ParallelBackend::parallel_for, &backend, &probe});
  size_t cpus = system_files::available_parallelism_or_zero();
  ASSERT_GE(cpus, 2u);
  std::vector<std::atomic<int>> hits(100000);
  for_each_range(hits.size(), 1, [&](size_t s, size_t e) {
    EXPECT_TRUE(tarnel_ep_api::host_parallel::in_task());
    for (size_t i = s; i < e; ++i) hits[i]++;
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  ASSERT_EQ(backend.counts.size(), 1u);
  EXPECT_EQ(backend.counts[0], 2 * cpus);
  EXPECT_EQ(loop_participants(), cpus);

  // Chunk operations go the same way; chunk index i covers i*c .. (i+1)*c.
  std::vector<int> data(1000);
  chunks_mut(std::span<int>(data), 64, 1, [&](size_t idx, std::span<int> chunk) {
    EXPECT_EQ(chunk.data(), data.data() + idx * 64);
    EXPECT_EQ(chunk.size(), idx == 15 ? 40u : 64u);
    for (int& v : chunk) v += 1;
  });
  EXPECT_EQ(std::count(data.begin(), data.end(), 1), 1000);
  EXPECT_EQ(backend.counts.back(), std::min<size_t>(2 * cpus, 16));
}

TEST(Placement, PoolFirstLoopsOfACallRunOnTheHostPoolToo) {
  ParallelBackend backend;
  std::atomic<int32_t> probe{-1};
  Installed guard(HostParallel{&ParallelBackend::parallel_for, &backend, &probe});
  const size_t cpus = system_files::available_parallelism_or_zero();
  ASSERT_GE(cpus, 2u);
  RangeLog log;
  std::atomic<int> tasks_seen_as_pool{0};
  for_each_range_pool_first(1000, 1, [&](size_t s, size_t e) {
    log.add(s, e);
    if (in_task()) tasks_seen_as_pool++;
  });
  EXPECT_EQ(log.ranges.size(), std::min<size_t>(2 * cpus, 1000));
  EXPECT_EQ(tasks_seen_as_pool.load(), 0);
  // A long one runs one task per CPU, so that each thread of the host's pool
  // keeps its range from one memory-bound loop to the next.
  RangeLog long_log;
  for_each_range_pool_first(cpus * 32768, 1, [&](size_t s, size_t e) { long_log.add(s, e); });
  EXPECT_EQ(long_log.ranges.size(), cpus);
  RangeLog short_log;
  for_each_range_pool_first(cpus * 32768 - 1, 1, [&](size_t s, size_t e) { short_log.add(s, e); });
  EXPECT_EQ(short_log.ranges.size(), 2 * cpus);
  std::vector<int> data(1000);
  chunk_runs_mut_pool_first(std::span<int>(data), 10, [&](size_t, std::span<int> run) {
    for (int& v : run) v += 1;
  });
  EXPECT_EQ(std::count(data.begin(), data.end(), 1), 1000);
  EXPECT_EQ(backend.counts.size(), 4u);
}

TEST(Placement, AHostThatLendsNoPoolRunsLoopsSerially) {
  // One intra-op thread: the host runs every task on the calling thread. The
  // loop stays on that thread rather than waking the provider's own pools.
  struct NeverParallel {
    static void parallel_for(void*, size_t n, TaskRef task, const HostParallel&) {
      for (size_t i = 0; i < n; ++i) task(i);
    }
  };
  std::atomic<int32_t> probe{0};
  Installed guard(HostParallel{&NeverParallel::parallel_for, nullptr, &probe});
  std::atomic<int> tasks_seen_as_pool{0};
  RangeLog log;
  for (int call = 0; call < 3; ++call) {
    for_each_range_pool_first(1000, 1, [&](size_t s, size_t e) {
      log.add(s, e);
      if (in_task()) tasks_seen_as_pool++;
    });
  }
  EXPECT_EQ(log.ranges.size(), 3u);
  for (const Range& r : log.ranges) EXPECT_TRUE(r.start == 0 && r.end == 1000);
  EXPECT_EQ(tasks_seen_as_pool.load(), 0);
  // Work sized for the CPU count would run on this one thread anyway.
  EXPECT_EQ(loop_participants(), 1u);
}

// A probe of a host pool that lends no threads waits hundreds of
// microseconds; a loop that could not split anyway must not spend one.
TEST(Placement, ALoopTooShortForTwoTasksLeavesTheHostsProbeAlone) {
  struct CountingSerial {
    static void parallel_for(void* calls, size_t n, TaskRef task, const HostParallel&) {
      ++*static_cast<int*>(calls);
      for (size_t i = 0; i < n; ++i) task(i);
    }
  };
  int calls = 0;
  std::atomic<int32_t> probe{0};
  Installed guard(HostParallel{&CountingSerial::parallel_for, &calls, &probe});
  struct Case { size_t n, min_per_task; bool probes; };
  for (const Case c : {Case{0, 1, false}, Case{1, 1, false}, Case{100, 100, false}, Case{199, 100, false},
                       Case{200, 100, true}}) {
    calls = 0;
    probe.store(0);
    RangeLog log;
    for_each_range(c.n, c.min_per_task, [&](size_t s, size_t e) { log.add(s, e); });
    ASSERT_EQ(log.ranges.size(), 1u) << c.n;
    EXPECT_TRUE(log.ranges[0].start == 0 && log.ranges[0].end == c.n) << c.n;
    EXPECT_EQ(calls > 0, c.probes) << c.n << " items, at least " << c.min_per_task << " a task";
    EXPECT_EQ(probe.load() != 0, c.probes) << c.n;
  }
}

TEST(ChunkRuns, WholeChunksPerTaskAndTheLastOneShort) {
  size_t p = pool_participants();
  std::vector<float> data(1000);
  std::mutex m;
  std::vector<std::pair<size_t, size_t>> runs;  // first chunk, run length
  chunk_runs_mut(std::span<float>(data), 64, [&](size_t first, std::span<float> run) {
    EXPECT_EQ(run.data(), data.data() + first * 64);
    for (float& v : run) v += 1.0f;
    std::lock_guard lock(m);
    runs.emplace_back(first, run.size());
  });
  EXPECT_EQ(std::count(data.begin(), data.end(), 1.0f), 1000);
  std::sort(runs.begin(), runs.end());
  size_t tasks = std::min<size_t>(2 * p, 16);
  ASSERT_EQ(runs.size(), tasks);
  for (size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_EQ(runs[i].second % 64, 0u);
  size_t covered = 0;
  for (auto [first, len] : runs) {
    EXPECT_EQ(first * 64, covered);
    covered += len;
  }
  EXPECT_EQ(covered, 1000u);
}

TEST(ChunkRuns, ZeroChunkLengthFaultsAndEmptySlicesCallNothing) {
  std::vector<int> empty;
  std::vector<int> some(10);
  for (auto* v : {&empty, &some}) {
    try {
      chunk_runs_mut(std::span<int>(*v), 0, [](size_t, std::span<int>) {});
      ADD_FAILURE();
    } catch (const tarnel_ir::Fault& f) {
      EXPECT_STREQ(f.what(), "chunk size must be greater than zero");
    }
    EXPECT_THROW(chunks_mut(std::span<int>(*v), 0, 1, [](size_t, std::span<int>) {}), tarnel_ir::Fault);
  }
  int calls = 0;
  chunk_runs_mut(std::span<int>(empty), 4, [&](size_t, std::span<int>) { ++calls; });
  chunks_mut(std::span<int>(empty), 4, 1, [&](size_t, std::span<int>) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ChunksMut, MinimumChunksPerTaskAndAscendingOrderWithinARun) {
  ASSERT_GE(pool_participants(), 2u);
  std::vector<int> data(1000);
  std::mutex m;
  std::map<std::thread::id, std::vector<size_t>> order;
  chunks_mut(std::span<int>(data), 64, 5, [&](size_t idx, std::span<int> chunk) {
    EXPECT_EQ(chunk.data(), data.data() + idx * 64);
    EXPECT_EQ(chunk.size(), std::min<size_t>(64, 1000 - idx * 64));
    for (int& v : chunk) v = static_cast<int>(idx);
    std::lock_guard lock(m);
    order[std::this_thread::get_id()].push_back(idx);
  });
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<int>(i / 64));
  // 16 chunks, at least 5 per task: 3 tasks, chunks [0, 6), [6, 11) and
  // [11, 16), each run in ascending order by one thread. A thread may run two
  // neighbouring tasks one after the other (taking over a late worker's), so
  // every maximal ascending run on a thread starts and ends at task bounds.
  const std::set<size_t> bounds = {0, 6, 11, 16};
  size_t covered = 0;
  for (auto& [tid, seq] : order) {
    size_t start = 0;
    for (size_t i = 1; i <= seq.size(); ++i) {
      if (i < seq.size() && seq[i] == seq[i - 1] + 1) continue;
      EXPECT_TRUE(bounds.count(seq[start]) && bounds.count(seq[i - 1] + 1))
          << "run " << seq[start] << ".." << seq[i - 1] << " cuts a task";
      covered += i - start;
      start = i;
    }
  }
  EXPECT_EQ(covered, 16u);
}

TEST(LoopFaults, ABodyFaultReachesTheCallerAfterEveryTaskRan) {
  ASSERT_GE(pool_participants(), 2u);
  std::vector<std::atomic<int>> hits(256);
  try {
    for_each_range(hits.size(), 1, [&](size_t s, size_t e) {
      for (size_t i = s; i < e; ++i) hits[i]++;
      if (s == 0) tarnel_ir::fault("first range failed");
    });
    ADD_FAILURE() << "no fault";
  } catch (const tarnel_ir::Fault& f) {
    EXPECT_STREQ(f.what(),
                 "a CPU task-runtime body panicked; re-raised on the dispatching thread after every task finished");
  }
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_FALSE(in_task());
}

}  // namespace
}  // namespace tarnel_ep_cpu::task_runtime
