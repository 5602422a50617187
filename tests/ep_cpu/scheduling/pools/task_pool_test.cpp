// The task pool on private pools of chosen widths: exactly-once execution
// under contention, slot exhaustion, fault propagation, start-up failure, and
// the width rule.
#include "ep_cpu/scheduling/pools/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::task_runtime {
namespace {

using namespace std::chrono_literals;

// The raised text is the same whichever task faulted; a body's own message, such as "task 17
// failed", does not appear in it.
constexpr const char* kTaskFault =
    "a CPU task-runtime body panicked; re-raised on the dispatching thread after every task finished";

// Counts how often each index of a loop ran.
struct CountingLoop {
  // A pointer, because call gets the loop as const and must still change the counters. The vector
  // has to outlive the dispatch.
  std::vector<std::atomic<int>>* hits;
  static void call(const void* ctx, size_t i) { (*static_cast<const CountingLoop*>(ctx)->hits)[i].fetch_add(1); }
};

// Reads the name of every thread in the process, not just those of one pool, so callers can test
// for presence but not for absence or number. The set is empty if the directory cannot be opened.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    names.insert(name);
  }
  closedir(d);
  return names;
}

TEST(TaskPool, WidthOneHasNoWorkersAndRefusesLoops) {
  // The width counts the dispatching thread, so 0 and 1 both leave no workers.
  for (size_t width : {0, 1}) {
    TaskPool pool(width);
    EXPECT_EQ(pool.workers(), 0u);
    std::vector<std::atomic<int>> hits(4);
    CountingLoop loop{&hits};
    EXPECT_FALSE(pool.dispatch(4, loop));
    // An empty loop counts as done even without workers. False is kept for loops the caller still
    // has to run itself.
    EXPECT_TRUE(pool.dispatch(0, loop));
    for (auto& h : hits) EXPECT_EQ(h.load(), 0);
  }
}

TEST(TaskPool, WorkersCarryTheirNames) {
  TaskPool pool(3);
  ASSERT_EQ(pool.workers(), 2u);
  // The names are read straight after construction, so each worker must have set its own before
  // the constructor returns.
  auto names = thread_names();
  EXPECT_TRUE(names.count("vorq-task-0"));
  EXPECT_TRUE(names.count("vorq-task-1"));
}

// Several threads dispatch loops of varying size at once; every index of every
// loop runs exactly once, whichever thread claims it.
TEST(TaskPool, EveryIndexRunsOnceUnderConcurrentDispatchers) {
  TaskPool pool(4);
  constexpr int kDispatchers = 6, kRounds = 300;
  std::atomic<int> bad{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kDispatchers; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Sizes run from 1 to 97, so some loops have fewer tasks than the pool has threads. For t
        // = 1 and r = 2, 165 % 97 = 68 gives n = 69.
        size_t n = 1 + static_cast<size_t>((t * 131 + r * 17) % 97);
        // The counters live for one round only, so dispatch must not return while a worker can
        // still touch them.
        std::vector<std::atomic<int>> hits(n);
        CountingLoop loop{&hits};
        if (!pool.dispatch(n, loop)) {
          refused.fetch_add(1);  // never with six dispatchers and eight slots
          continue;
        }
        for (auto& h : hits) {
          if (h.load() != 1) bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(refused.load(), 0);
}

// Eight loops hold all job slots (each dispatcher blocks inside its own task);
// a ninth dispatch finds none free and leaves the loop to its caller.
TEST(TaskPool, NinthConcurrentLoopIsRefused) {
  TaskPool pool(2);
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  // Each of these loops has a single task, so one increment of holding stands for one occupied
  // slot.
  struct HoldLoop {
    std::atomic<int>* holding;
    std::atomic<bool>* release;
    static void call(const void* ctx, size_t) {
      auto* self = static_cast<const HoldLoop*>(ctx);
      self->holding->fetch_add(1);
      while (!self->release->load()) std::this_thread::yield();
    }
  };
  std::vector<std::thread> holders;
  std::atomic<int> accepted{0};
  for (size_t i = 0; i < kJobSlots; ++i) {
    holders.emplace_back([&] {
      HoldLoop loop{&holding, &release};
      // An accepted dispatch returns only after release is set, so accepted is not complete until
      // the holders are joined.
      if (pool.dispatch(1, loop)) accepted.fetch_add(1);
    });
  }
  while (holding.load() < static_cast<int>(kJobSlots)) std::this_thread::yield();
  std::vector<std::atomic<int>> hits(3);
  CountingLoop loop{&hits};
  // A refusal must come before any task starts; otherwise a caller that then ran the loop itself
  // would repeat work.
  EXPECT_FALSE(pool.dispatch(3, loop));
  for (auto& h : hits) EXPECT_EQ(h.load(), 0);
  release = true;
  for (auto& t : holders) t.join();
  EXPECT_EQ(accepted.load(), static_cast<int>(kJobSlots));
  EXPECT_TRUE(pool.dispatch(3, loop));
}

TEST(TaskPool, FaultInOneTaskIsRaisedAfterAllOthersRan) {
  TaskPool pool(4);
  // Twenty rounds exceed the eight slots, so a slot lost with each fault would run the pool dry in
  // the ninth round, and the refused dispatch would reach the failure line.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::atomic<int>> hits(64);
    struct FaultyLoop {
      std::vector<std::atomic<int>>* hits;
      static void call(const void* ctx, size_t i) {
        (*static_cast<const FaultyLoop*>(ctx)->hits)[i].fetch_add(1);
        // The hit is counted before the fault, so index 17 is also expected to read 1.
        if (i == 17) tarnel_ir::fault("task 17 failed");
      }
    } loop{&hits};
    try {
      pool.dispatch(hits.size(), loop);
      ADD_FAILURE() << "no fault raised";
    } catch (const tarnel_ir::Fault& f) {
      EXPECT_STREQ(f.what(), kTaskFault);
    }
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
  // The faulted slots were returned: all eight can be claimed again.
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (size_t i = 0; i < kJobSlots; ++i) {
    threads.emplace_back([&] {
      std::vector<std::atomic<int>> hits(16);
      CountingLoop loop{&hits};
      if (pool.dispatch(hits.size(), loop)) accepted.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), static_cast<int>(kJobSlots));
}

// Fixed loops from several dispatchers at once, mixed with dynamic loops on
// the same slots: every task runs exactly once, and a task keeps its thread
// from call to call (the dispatcher's own tasks never move; a worker's task
// runs on that worker or, when the worker is late, on the dispatcher).
TEST(TaskPool, FixedLoopsRunEachTaskOnceOnItsOwnThread) {
  TaskPool pool(4);
  const size_t participants = pool.workers() + 1;
  struct Recorder {
    std::vector<std::atomic<int>>* hits;
    // Plain ids need no lock: each task writes only its own element, and the dispatcher reads them
    // after the loop has finished.
    std::vector<std::thread::id>* ran_on;
    static void call(const void* ctx, size_t i) {
      auto* self = static_cast<const Recorder*>(ctx);
      (*self->hits)[i].fetch_add(1);
      (*self->ran_on)[i] = std::this_thread::get_id();
    }
  };
  std::atomic<int> bad{0}, moved{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const std::thread::id me = std::this_thread::get_id();
      // Kept across all rounds of one dispatcher, with room for the largest loop of 64 tasks. It
      // holds the threads other than the dispatcher that ran task i.
      std::vector<std::set<std::thread::id>> seen(64);
      for (int r = 0; r < 200; ++r) {
        // With four participants the sizes are 1, 3, 4, 9 and 64: below, equal to and above one
        // task per participant. For t = 1 and r = 2 the index is 3, so n = 9.
        const size_t n = std::vector<size_t>{1, 3, participants, 2 * participants + 1, 64}[(t + r) % 5];
        std::vector<std::atomic<int>> hits(n);
        std::vector<std::thread::id> ran_on(n);
        Recorder loop{&hits, &ran_on};
        const bool ok = (r % 3 == 0) ? pool.dispatch(n, loop) : pool.dispatch_fixed(n, &Recorder::call, &loop);
        if (!ok) {
          refused.fetch_add(1);
          continue;
        }
        for (auto& h : hits) bad.fetch_add(h.load() != 1);
        // Tasks of a dynamic loop go to whichever thread claims them, so only the fixed rounds are
        // checked for placement.
        if (r % 3 == 0) continue;
        for (size_t i = 0; i < n; ++i) {
          // Task i belongs to participant i % participants, and participant 0 is the dispatcher.
          // In a loop of 9 over four participants, tasks 0, 4 and 8 must run here.
          if (i % participants == 0 && ran_on[i] != me) moved.fetch_add(1);
          if (ran_on[i] != me) seen[i].insert(ran_on[i]);
          // One other thread is the task's own worker; a second one means the task changed
          // workers. The dispatcher was left out above because it may stand in for a late worker.
          if (seen[i].size() > 1) moved.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(moved.load(), 0);
  EXPECT_EQ(refused.load(), 0);
}

TEST(TaskPool, FixedLoopsRefuseWhatTheyCannotBindAndRaiseFaults) {
  std::vector<std::atomic<int>> hits(65);
  CountingLoop counting{&hits};
  EXPECT_FALSE(TaskPool(1).dispatch_fixed(4, &CountingLoop::call, &counting));
  TaskPool pool(3);
  // A fixed loop takes at most 64 tasks: the test above runs 64, and 65 is refused although the
  // pool has workers.
  EXPECT_FALSE(pool.dispatch_fixed(65, &CountingLoop::call, &counting));
  EXPECT_TRUE(pool.dispatch_fixed(0, &CountingLoop::call, &counting));
  // Neither the refusals nor the empty loop may touch the counters, which the faulty loop below
  // reuses from zero.
  for (auto& h : hits) EXPECT_EQ(h.load(), 0);

  struct FaultyLoop {
    std::vector<std::atomic<int>>* hits;
    static void call(const void* ctx, size_t i) {
      (*static_cast<const FaultyLoop*>(ctx)->hits)[i].fetch_add(1);
      // With three participants, task 2 belongs to a worker, so its fault normally has to cross
      // over to the dispatching thread.
      if (i == 2) tarnel_ir::fault("task 2 failed");
    }
  } faulty{&hits};
  try {
    pool.dispatch_fixed(7, &FaultyLoop::call, &faulty);
    ADD_FAILURE() << "no fault raised";
  } catch (const tarnel_ir::Fault& f) {
    EXPECT_STREQ(f.what(), kTaskFault);
  }
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
  // The slot came back: a dynamic loop runs on it again.
  std::vector<std::atomic<int>> again(5);
  CountingLoop loop{&again};
  EXPECT_TRUE(pool.dispatch(5, loop));
  for (auto& h : again) EXPECT_EQ(h.load(), 1);
}

TEST(TaskPool, StartUpTimeOutAbandonsTheWorkers) {
  // Must be set before the pool is built: it keeps the workers from announcing themselves, so the
  // constructor gives up after the 50 ms passed below.
  testing::wedge_workers = true;
  try {
    TaskPool pool(3, 50ms);
    ADD_FAILURE() << "pool became ready";
  } catch (const tarnel_ir::Fault& f) {
    // Searching backwards from position 0 can match only at the start, so this compares a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(std::string(f.what()).rfind("CPU task-runtime pool never became ready: 0 of 2 workers announced "
                                          "within 50ms. A worker most likely died or wedged",
                                          0),
              0u)
        << f.what();
  }
  // Cleared before the next pool starts, or that one would time out too. The abandoned workers
  // must not hinder it.
  testing::wedge_workers = false;
  TaskPool fresh(3);
  EXPECT_EQ(fresh.workers(), 2u);
}

TEST(TaskPool, WidthRule) {
  struct Case {
    size_t override_value;
    std::optional<std::string> env;
    std::optional<size_t> budget;
    size_t cpus;
    std::optional<size_t> physical;
    size_t width;
  };
  // Without an override or a valid env number, the rows fit min(c, max(8, physical)), where c is
  // cpus capped by the budget: 32 and 16 give 16, 8 and 4 give 8. With no topology the width is c
  // itself.
  const Case cases[] = {
      {3, "9", 5, 16, 8, 3},                         // override wins
      {0, "+6", std::nullopt, 16, 8, 6},
      {0, "4096", std::nullopt, 16, 8, 4096},        // no cap
      {0, " 6", std::nullopt, 16, 8, 8},             // untrimmed: falls through
      {0, "6 ", std::nullopt, 16, 8, 8},
      {0, "-6", std::nullopt, 16, 8, 8},
      {0, "+", std::nullopt, 16, 8, 8},
      {0, "0", std::nullopt, 16, 8, 8},
      {0, "6x", std::nullopt, 16, 8, 8},
      {0, "99999999999999999999", std::nullopt, 16, 8, 8},
      {0, std::nullopt, std::nullopt, 16, 8, 8},
      {0, std::nullopt, std::nullopt, 8, 4, 8},
      {0, std::nullopt, std::nullopt, 4, 2, 4},
      {0, std::nullopt, std::nullopt, 32, 16, 16},
      {0, std::nullopt, std::nullopt, 12, std::nullopt, 12},  // no topology
      {0, std::nullopt, 3, 16, 8, 3},                // budget is c
      {0, std::nullopt, 12, 8, 4, 8},
      {0, std::nullopt, std::nullopt, 1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(task_pool_width(c.override_value, c.env, c.budget, c.cpus, c.physical), c.width)
        << "env " << c.env.value_or("<unset>") << " cpus " << c.cpus;
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::task_runtime
