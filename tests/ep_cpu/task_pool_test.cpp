// The task pool on private pools of chosen widths: exactly-once execution
// under contention, slot exhaustion, fault propagation, start-up failure, and
// the width rule.
#include "ep_cpu/task_runtime/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ep_cpu/task_runtime/parallel.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::task_runtime {
namespace {

using namespace std::chrono_literals;

// The text expected when a task faults. It does not include the task's own message, so "task 17
// failed" does not reach the dispatching thread.
constexpr const char* kTaskFault =
    "a CPU task-runtime body panicked; re-raised on the dispatching thread after every task finished";

// Counts how often each index of a loop ran.
struct CountingLoop {
  std::vector<std::atomic<int>>* hits;
  // The pool calls this with a type-erased pointer to the loop object. The counters are reached
  // through a pointer because the context is const, and they are atomic because different threads
  // run different indices.
  static void call(const void* ctx, size_t i) { (*static_cast<const CountingLoop*>(ctx)->hits)[i].fetch_add(1); }
};

// On Linux each thread of the process has a folder here whose `comm` file holds its name, cut to
// 15 characters. The names looked for below are shorter than that. If the folder cannot be opened
// the set is empty.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    // Skips the "." and ".." entries, which are not threads.
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    // A thread may exit between being listed and being opened. Its name then stays empty, which
    // adds a harmless entry to the set.
    names.insert(name);
  }
  closedir(d);
  return names;
}

TEST(TaskPool, WidthOneHasNoWorkersAndRefusesLoops) {
  // The width counts the dispatching thread, so a pool has width - 1 workers. Width 0 behaves like
  // 1 and must not wrap around to a huge count.
  for (size_t width : {0, 1}) {
    TaskPool pool(width);
    EXPECT_EQ(pool.workers(), 0u);
    std::vector<std::atomic<int>> hits(4);
    CountingLoop loop{&hits};
    // False means that no index has run and the caller must run the loop itself. A loop of zero
    // tasks is accepted, because there is nothing left to do.
    EXPECT_FALSE(pool.dispatch(4, loop));
    EXPECT_TRUE(pool.dispatch(0, loop));
    for (auto& h : hits) EXPECT_EQ(h.load(), 0);
  }
}

TEST(TaskPool, WorkersCarryTheirNames) {
  TaskPool pool(3);
  ASSERT_EQ(pool.workers(), 2u);
  // Read straight after construction with no wait, so the workers must have set their names before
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
        // Gives sizes from 1 to 97 that differ between threads and rounds: t = 1, r = 0 gives 1 +
        // 131 % 97 = 35. The size is never 0, so each dispatch has work to do.
        size_t n = 1 + static_cast<size_t>((t * 131 + r * 17) % 97);
        std::vector<std::atomic<int>> hits(n);
        CountingLoop loop{&hits};
        if (!pool.dispatch(n, loop)) {
          refused.fetch_add(1);  // never with six dispatchers and eight slots
          continue;
        }
        // The counters and the loop object live on this thread's stack frame for one round only,
        // so `dispatch` must return only after the last task has finished.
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
  // One worker and eight blocked dispatchers: the loops can all be held at once only because a
  // dispatcher runs tasks of its own loop instead of leaving them to the worker.
  TaskPool pool(2);
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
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
      if (pool.dispatch(1, loop)) accepted.fetch_add(1);
    });
  }
  while (holding.load() < static_cast<int>(kJobSlots)) std::this_thread::yield();
  // From here all eight tasks have started and none can end before `release` is set, so each job
  // slot is known to be taken.
  std::vector<std::atomic<int>> hits(3);
  CountingLoop loop{&hits};
  EXPECT_FALSE(pool.dispatch(3, loop));
  for (auto& h : hits) EXPECT_EQ(h.load(), 0);
  // Must come before the joins, since the holders cannot return until they see it.
  release = true;
  for (auto& t : holders) t.join();
  EXPECT_EQ(accepted.load(), static_cast<int>(kJobSlots));
  // The same loop is now accepted, which shows that the slots are given back when their loops end.
  EXPECT_TRUE(pool.dispatch(3, loop));
}

TEST(TaskPool, FaultInOneTaskIsRaisedAfterAllOthersRan) {
  TaskPool pool(4);
  // Twenty rounds exceed the eight slots. If a faulting loop kept its slot, a later dispatch would
  // be refused and return without a fault, failing the test.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::atomic<int>> hits(64);
    struct FaultyLoop {
      std::vector<std::atomic<int>>* hits;
      static void call(const void* ctx, size_t i) {
        (*static_cast<const FaultyLoop*>(ctx)->hits)[i].fetch_add(1);
        // Thrown after the count, so index 17 is also expected to show 1.
        if (i == 17) tarnel_ir::fault("task 17 failed");
      }
    } loop{&hits};
    try {
      pool.dispatch(hits.size(), loop);
      ADD_FAILURE() << "no fault raised";
    } catch (const tarnel_ir::Fault& f) {
      EXPECT_STREQ(f.what(), kTaskFault);
    }
    // The fault must not be raised early: the other 63 tasks have to be finished by the time the
    // catch block is left, since the counters are about to be destroyed.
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

TEST(TaskPool, StartUpTimeOutAbandonsTheWorkers) {
  // Shared by all pools in the process, so it has to be cleared before the fresh pool below is
  // built, or that pool would time out as well.
  testing::wedge_workers = true;
  try {
    TaskPool pool(3, 50ms);
    ADD_FAILURE() << "pool became ready";
  } catch (const tarnel_ir::Fault& f) {
    // Width 3 means two workers, hence "0 of 2". Only the beginning of the message is compared, as
    // more text may follow.
    EXPECT_EQ(std::string(f.what()).rfind("CPU task-runtime pool never became ready: 0 of 2 workers announced "
                                          "within 50ms. A worker most likely died or wedged",
                                          0),
              0u)
        << f.what();
  }
  testing::wedge_workers = false;
  TaskPool fresh(3);
  EXPECT_EQ(fresh.workers(), 2u);
}

TEST(TaskPool, WidthRule) {
  struct Case {
    // Zero stands for no override, so the environment value is looked at next.
    size_t override_value;
    // Must be a whole number above zero with at most a leading plus. Spaces, trailing letters, a
    // minus sign, zero or a value beyond 64 bits do not raise an error; the rule moves on as if
    // the variable were unset.
    std::optional<std::string> env;
    std::optional<size_t> budget;
    size_t cpus;
    std::optional<size_t> physical;
    size_t width;
  };
  // Without an override or a usable environment value, the rows fit the smaller of c and the
  // larger of 8 and the physical core count, where c is the budget if given and otherwise the CPU
  // count. So 32 CPUs on 16 cores give 16, 8 on 4 give 8, and 4 on 2 give 4. Without a topology c
  // is used as it is.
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
