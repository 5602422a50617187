// The owned worker pool behind the decode pools, and the general pool's
// one-time explicit build (in a child process, since it is process-wide).
#include "ep_cpu/scheduling/pools/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ep_cpu/scheduling/pools/current_pool.h"
#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::task_runtime {
namespace {

// Builds an owned pool for the tests. The two optional pointers go together: the start handler
// locks `*m` whenever `started` is given, so passing the vector without a mutex would dereference
// null.
std::unique_ptr<WorkerPool> make_pool(size_t threads, std::vector<size_t>* started = nullptr,
                                      std::mutex* m = nullptr) {
  WorkerPool::Options o;
  o.threads = threads;
  o.thread_name = [](size_t i) { return "test-worker-" + std::to_string(i); };
  if (started) {
    // The pointers are captured by value because the options are moved into `build`. The lock is
    // needed because several workers may run the handler at the same time.
    o.start_handler = [started, m](size_t i) {
      std::lock_guard lock(*m);
      started->push_back(i);
    };
  }
  auto pool = WorkerPool::build(std::move(o));
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

TEST(WorkerPool, StartHandlerRunsOnEveryWorkerBeforeBuildReturns) {
  std::vector<size_t> started;
  std::mutex m;
  auto pool = make_pool(4, &started, &m);
  // Workers may start in a different order from their indices, so the list is sorted first. It is
  // read without the mutex, which is sound only if every handler has finished by the time `build`
  // returns.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(pool->num_threads(), 4u);
}

TEST(WorkerPool, InstallRunsOnAWorkerAndLoopsShareTheWork) {
  auto pool = make_pool(3);
  std::string name;
  WorkerPool* inside = nullptr;
  size_t threads_inside = 0;
  // `install` blocks until the closure is done, so the locals it fills by reference can be read
  // straight afterwards without a lock.
  pool->install([&] {
    name = system_files::current_thread_name();
    inside = WorkerPool::current();
    threads_inside = current_pool_threads();
  });
  // `rfind` with position 0 can match only at the start, so a result of 0 means the name has this
  // prefix.
  EXPECT_EQ(name.rfind("test-worker-", 0), 0u);
  EXPECT_EQ(inside, pool.get());
  EXPECT_EQ(threads_inside, 3u);
  // Being inside a pool is a property of the running thread: the test thread waited for the work
  // but did not become a worker.
  EXPECT_EQ(WorkerPool::current(), nullptr);

  // From outside and from inside the pool (nested: the worker takes part).
  for (bool nested : {false, true}) {
    std::vector<std::atomic<int>> hits(500);
    std::mutex m;
    std::set<WorkerPool*> pools_seen;
    auto loop = [&] {
      pool->for_each_index(hits.size(), [&](size_t i) {
        hits[i]++;
        std::lock_guard lock(m);
        // An index that ran on the outside caller's own thread would add a null pointer here, so
        // the one-element set expected below shows that each index ran inside this pool.
        pools_seen.insert(WorkerPool::current());
      });
    };
    if (nested) {
      pool->install(loop);
    } else {
      loop();
    }
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    EXPECT_EQ(pools_seen, (std::set<WorkerPool*>{pool.get()}));
  }
}

TEST(WorkerPool, ExceptionsReachTheWaitingCaller) {
  auto pool = make_pool(2);
  EXPECT_THROW(pool->install([] { throw std::runtime_error("route failed"); }), std::runtime_error);
  std::vector<std::atomic<int>> hits(64);
  EXPECT_THROW(pool->for_each_index(hits.size(),
                                    [&](size_t i) {
                                      // The count comes before the throw, so index 3 is counted as
                                      // well. Expecting 1 in all 64 places below means that one
                                      // failing index does not cancel the others.
                                      hits[i]++;
                                      if (i == 3) throw std::runtime_error("row failed");
                                    }),
               std::runtime_error);
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  // Still usable afterwards.
  std::atomic<int> n{0};
  pool->for_each_index(10, [&](size_t) { n++; });
  EXPECT_EQ(n.load(), 10);
}

TEST(WorkerPool, ManyCallersAtOnce) {
  auto pool = make_pool(3);
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int r = 0; r < 50; ++r) {
        std::vector<std::atomic<int>> hits(37);
        pool->for_each_index(hits.size(), [&](size_t i) { hits[i]++; });
        // Adds 1 for each index that did not run exactly once. Each round has its own vector,
        // which is destroyed at the end of the round, so `for_each_index` must not return while a
        // worker can still touch it.
        for (auto& h : hits) bad += h.load() != 1;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(GeneralPool, KnowsWhichThreadsAreInside) {
  EXPECT_FALSE(general_pool::current_thread_in_pool());
  std::atomic<int> outside{0}, inside{0};
  general_pool::execute([&] {
    // The test thread enters through `execute`, so whichever thread takes an index must report
    // itself as inside, and the count of 256 must fall wholly on that side.
    oneapi::tbb::parallel_for(0, 256, [&](int) {
      (general_pool::current_thread_in_pool() ? inside : outside).fetch_add(1);
    });
  });
  EXPECT_EQ(outside.load(), 0);
  EXPECT_EQ(inside.load(), 256);
  EXPECT_FALSE(general_pool::current_thread_in_pool());
  std::thread other([&] { EXPECT_FALSE(general_pool::current_thread_in_pool()); });
  other.join();
}

// The DISABLED_ prefix makes gtest skip this test in a normal run. ExplicitBuildIsOncePerProcess
// starts it by its full name, so the two names must be changed together.
TEST(GeneralPool, DISABLED_ChildBuildsOnceWithNamedWorkers) {
  auto built = general_pool::build_global(3, [](size_t i) { return "kelt-prefill-" + std::to_string(i); });
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(general_pool::num_threads(), 3u);
  EXPECT_EQ(general_pool::arena().max_concurrency(), 3);
  // The second request asks for 5 threads, yet the error names 3: it reports the size of the pool
  // that exists, not the size asked for.
  auto again = general_pool::build_global(5, [](size_t i) { return std::to_string(i); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "the general thread pool already exists with 3 threads");
  std::mutex m;
  std::set<std::string> names;
  general_pool::execute([&] {
    oneapi::tbb::parallel_for(0, 1000, [&](int) {
      std::lock_guard lock(m);
      names.insert(system_files::current_thread_name());
    });
  });
  // Unnamed threads are tolerated. Nor does the test ask for all three worker names, since nothing
  // forces each worker to take one of the 1000 indices.
  for (const auto& n : names) EXPECT_TRUE(n.empty() || n.rfind("kelt-prefill-", 0) == 0) << n;
}

TEST(GeneralPool, ExplicitBuildIsOncePerProcess) {
  auto r = tarnel_test::run_test_in_child("GeneralPool.DISABLED_ChildBuildsOnceWithNamedWorkers");
  EXPECT_TRUE(r.passed()) << r.output;
}

}  // namespace
}  // namespace tarnel_ep_cpu::task_runtime
