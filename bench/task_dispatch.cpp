// Dispatch overhead of an empty parallel loop, in microseconds per loop, on
// the three CPU pools side by side: the task pool (through the loop placement
// rule), the persistent SPMD pool (one shard, dispatcher taking part) and
// oneTBB's parallel_for in the general pool's arena.
//
//   bench_task_dispatch [iterations-per-sample]
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "ep_cpu/scheduling/decode/spmd/pool.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ep_cpu/scheduling/topology/system_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarnel_ep_cpu;

std::atomic<uint64_t> sink{0};

// Median and minimum over samples of the mean time per call, in microseconds.
struct Stats {
  double median = 0, min = 0;
};

Stats measure(const std::function<void()>& loop, int iterations) {
  for (int i = 0; i < iterations / 4 + 10; ++i) loop();  // warm up: threads awake, caches hot
  std::vector<double> samples;
  for (int s = 0; s < 9; ++s) {
    auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i) loop();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    samples.push_back(us / iterations);
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.front()};
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const size_t cpus = system_files::available_parallelism();
  task_runtime::TaskPool& pool = task_runtime::global_pool();
  const size_t participants = pool.workers() + 1;

  // The persistent pool with as many participants as the task pool.
  auto spmd = decode_spmd::SpmdDecodePools::build_with_schedule_and_dispatcher_pin(
      {decode_affinity::NodeShard{{}, 0, participants - 1}}, decode_spmd::RowSchedule::Fixed, true, false);
  const size_t arena = general_pool::num_threads();

  std::printf("empty parallel loop, microseconds per loop (median / best of 9 samples x %d loops)\n", iterations);
  std::printf("cpus %zu, task pool %zu participants, persistent pool width %zu, oneTBB arena %zu\n\n", cpus,
              participants, spmd->width(), arena);
  std::printf("%8s  %22s  %22s  %22s\n", "tasks", "task pool", "persistent SPMD pool", "oneTBB parallel_for");

  for (size_t tasks : {participants, 2 * participants, 64 * participants}) {
    // Task pool: the placement rule makes min(2P, n) tasks; ask for exactly `tasks` ranges.
    Stats task = measure(
        [&] {
          task_runtime::for_each_range(tasks, tasks / std::min(tasks, 2 * participants),
                                       [](size_t s, size_t e) { sink.fetch_add(e - s, std::memory_order_relaxed); });
        },
        iterations);
    Stats persistent = measure(
        [&] { spmd->dispatch_index_tasks(tasks, [](size_t i) { sink.fetch_add(i, std::memory_order_relaxed); }); },
        iterations);
    Stats tbb = measure(
        [&] {
          general_pool::execute([&] {
            oneapi::tbb::parallel_for(size_t{0}, tasks,
                                      [](size_t i) { sink.fetch_add(i, std::memory_order_relaxed); });
          });
        },
        iterations);
    std::printf("%8zu  %10.2f / %-9.2f  %10.2f / %-9.2f  %10.2f / %-9.2f\n", tasks, task.median, task.min,
                persistent.median, persistent.min, tbb.median, tbb.min);
  }
  return sink.load() == 42 ? 1 : 0;
}
