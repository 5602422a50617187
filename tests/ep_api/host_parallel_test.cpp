// The host-parallel hook against fake backends: a serial one that never shows
// parallelism and one that deterministically runs odd indices on a helper
// thread, as a host pool with a second thread would.
#include "ep_api/host_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnel_ep_api::host_parallel {
namespace {

// It runs the tasks inline and leaves the probe word alone, so prefer_host() gets no sign of a
// second thread. calls and task_counts let the tests see when it was entered and with how many
// tasks.
struct SerialBackend {
  int calls = 0;
  std::vector<size_t> task_counts;
  // Static because the record carries a plain function pointer; ctx brings back the backend that
  // record() stored as this.
  static void parallel_for(void* ctx, size_t n, TaskRef task, const HostParallel&) {
    auto* self = static_cast<SerialBackend*>(ctx);
    ++self->calls;
    self->task_counts.push_back(n);
    for (size_t i = 0; i < n; ++i) task(i);
  }
  // The record keeps a bare pointer to this backend, so the backend must outlive each HostParallel
  // and Installed guard made from it.
  HostParallel record(std::atomic<int32_t>* probe = nullptr) { return {&parallel_for, this, probe}; }
};

// Runs odd indices on a second thread and, like the host binding's backend,
// marks the probe word once a task ran on a thread other than the caller.
struct TwoThreadBackend {
  std::atomic<int> calls{0};
  static void parallel_for(void* ctx, size_t n, TaskRef task, const HostParallel& hp) {
    auto* self = static_cast<TwoThreadBackend*>(ctx);
    self->calls.fetch_add(1);
    std::atomic<bool> other{false};
    // Only the helper writes this and the caller reads it after join(), so it needs no lock. It
    // carries the exception across because one that leaves a std::thread function ends the
    // process.
    std::exception_ptr helper_error;
    std::thread helper([&] {
      for (size_t i = 1; i < n; i += 2) {
        // Set before the task runs, so a task that throws still counts as having run on another
        // thread. With n of 1 the loop body is never entered and the flag stays false.
        other = true;
        try {
          task(i);
        } catch (...) {
          helper_error = std::current_exception();
        }
      }
    });
    // The caller's exception is held back too: leaving now would destroy a joinable std::thread,
    // which calls std::terminate, while the helper still uses these locals by reference.
    std::exception_ptr caller_error;
    for (size_t i = 0; i < n; i += 2) {
      try {
        task(i);
      } catch (...) {
        caller_error = std::current_exception();
      }
    }
    // From here on the helper is finished, so other and helper_error are final.
    helper.join();
    // This comes before the rethrows so that a loop with a failing task still marks the word.
    if (hp.probe && other) hp.probe->store(-1);
    // If both threads failed, the caller's exception wins and the helper's is dropped.
    if (caller_error) std::rethrow_exception(caller_error);
    if (helper_error) std::rethrow_exception(helper_error);
  }
  HostParallel record(std::atomic<int32_t>* probe = nullptr) { return {&parallel_for, this, probe}; }
};

// Counts of 0 and 1 must not reach the backend. A single task still has to see in_task() as true,
// and the flag must be cleared again afterwards.
TEST(HostParallelRun, SmallCountsStayOnTheCaller) {
  SerialBackend backend;
  HostParallel hp = backend.record();
  int body_calls = 0;
  hp.run(0, [&](size_t) { ++body_calls; });
  EXPECT_EQ(body_calls, 0);
  EXPECT_EQ(backend.calls, 0);

  ASSERT_FALSE(in_task());
  std::thread::id runner;
  bool flag_inside = false;
  hp.run(1, [&](size_t i) {
    EXPECT_EQ(i, 0u);
    runner = std::this_thread::get_id();
    flag_inside = in_task();
  });
  EXPECT_EQ(backend.calls, 0);
  EXPECT_EQ(runner, std::this_thread::get_id());
  EXPECT_TRUE(flag_inside);
  EXPECT_FALSE(in_task());
}

// Of the 37 indices the caller runs the 19 even ones and the helper the 18 odd ones, so both
// threads are checked for the flag. The counters are atomic because both threads add to them.
TEST(HostParallelRun, EveryIndexOnceWithTheTaskFlagOnEachThread) {
  TwoThreadBackend backend;
  HostParallel hp = backend.record();
  std::vector<std::atomic<int>> hits(37);
  std::atomic<int> flag_missing{0};
  hp.run(hits.size(), [&](size_t i) {
    hits[i].fetch_add(1);
    if (!in_task()) flag_missing.fetch_add(1);
  });
  EXPECT_EQ(backend.calls.load(), 1);
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_EQ(flag_missing.load(), 0);
  EXPECT_FALSE(in_task());
}

TEST(HostParallelRun, ThrowingBodyLeavesTheTaskFlagAsItWas) {
  SerialBackend serial;
  TwoThreadBackend threaded;
  for (HostParallel hp : {serial.record(), threaded.record()}) {
    // A count of 1 takes the path that skips the backend and 4 goes through it. Index 0 throws,
    // and both backends run it on the calling thread, the one whose flag is checked next.
    for (size_t n : {size_t{1}, size_t{4}}) {
      EXPECT_THROW(hp.run(n, [](size_t i) { if (i == 0) throw std::runtime_error("boom"); }),
                   std::runtime_error);
      EXPECT_FALSE(in_task()) << "n = " << n;
    }
  }
  // An outer task flag survives a failing inner task.
  serial.record().run(1, [&](size_t) {
    EXPECT_THROW(serial.record().run(1, [](size_t) { throw std::runtime_error("inner"); }), std::runtime_error);
    EXPECT_TRUE(in_task());
  });
}

// The mark a memory-bound loop reads to tell whether its input (the last
// loop's output) sits in the pool threads' caches or the caller's own.
TEST(HostParallelRun, LastLoopSpreadFollowsWhereTheLoopRan) {
  TwoThreadBackend backend;
  HostParallel hp = backend.record();
  note_local();
  // Four tasks put indices 1 and 3 on the helper, which makes this a spread loop.
  hp.run(4, [](size_t) {});
  EXPECT_TRUE(last_loop_spread());
  hp.run(1, [](size_t) {});
  EXPECT_FALSE(last_loop_spread()) << "one task runs on the caller";
  // Sets the mark to true again, so the empty loop after it has a value it could wrongly clear.
  hp.run(2, [](size_t) {});
  hp.run(0, [](size_t) {});
  EXPECT_TRUE(last_loop_spread()) << "an empty loop moves no data";
  note_local();
  EXPECT_FALSE(last_loop_spread());
  hp.run(2, [](size_t) {});
  // Starts as true so that the check fails if the thread never stores its own answer.
  bool seen_on_other_thread = true;
  std::thread([&] { seen_on_other_thread = last_loop_spread(); }).join();
  EXPECT_FALSE(seen_on_other_thread) << "the mark is the calling thread's own";
}

TEST(HostParallelProbe, NoProbeWordPrefersTheHostWithoutCallingIt) {
  SerialBackend backend;
  EXPECT_TRUE(backend.record().prefer_host());
  EXPECT_EQ(backend.calls, 0);
}

// A backend that never shows parallelism probes on calls 1-8, after 64 skipped
// calls (73), after 128 (202), 256, 512 and then every 1024.
TEST(HostParallelProbe, BackOffScheduleOfASerialBackend) {
  SerialBackend backend;
  std::atomic<int32_t> word{0};
  HostParallel hp = backend.record(&word);
  std::vector<int> probed_calls;
  for (int call = 1; call <= 6000; ++call) {
    // prefer_host() does not say whether it probed, so a change in the backend's call count is the
    // sign of a probe.
    int before = backend.calls;
    EXPECT_FALSE(hp.prefer_host());
    if (backend.calls != before) probed_calls.push_back(call);
  }
  std::vector<int> expected = {1, 2, 3, 4, 5, 6, 7, 8};
  int next = 8;
  // Each gap of skipped calls is followed by one probe, hence gap + 1: 8 + 65 = 73, 73 + 129 =
  // 202, then 459, 972, 1997, 3022, 4047 and 5072. The next would be 6097, past the end of the
  // loop.
  for (int gap : {64, 128, 256, 512, 1024, 1024, 1024, 1024}) {
    next += gap + 1;
    if (next <= 6000) expected.push_back(next);
  }
  EXPECT_EQ(probed_calls, expected);
  for (size_t n : backend.task_counts) EXPECT_EQ(n, 8u);
}

// Index 1 runs on the helper, so the first probe stores -1 in the word. The 100 later calls must
// answer from the word alone, which is why the backend count stays at 1.
TEST(HostParallelProbe, OneParallelProbeIsPreferredForGood) {
  TwoThreadBackend backend;
  std::atomic<int32_t> word{0};
  HostParallel hp = backend.record(&word);
  EXPECT_TRUE(hp.prefer_host());
  EXPECT_EQ(word.load(), -1);
  EXPECT_EQ(backend.calls.load(), 1);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(hp.prefer_host());
  EXPECT_EQ(backend.calls.load(), 1);
}

// Each guard puts its backend in the slot and gives back the previous one when it is destroyed, so
// guards have to end in reverse order. The context pointer tells which backend is in place.
TEST(HostParallelSlot, GuardsNestAndRestoreWhatTheyReplaced) {
  SerialBackend a, b;
  ASSERT_FALSE(current().has_value());
  {
    Installed outer(a.record());
    ASSERT_TRUE(current().has_value());
    EXPECT_EQ(current()->context, &a);
    {
      Installed inner(b.record());
      EXPECT_EQ(current()->context, &b);
      // without() empties the slot while the callable runs and must refill it even when the
      // callable throws.
      EXPECT_THROW(without([&]() -> int {
                     EXPECT_FALSE(current().has_value());
                     throw std::runtime_error("inside without");
                   }),
                   std::runtime_error);
      EXPECT_EQ(current()->context, &b);
      EXPECT_EQ(without([] { return current().has_value(); }), false);
    }
    EXPECT_EQ(current()->context, &a);
  }
  EXPECT_FALSE(current().has_value());
}

TEST(HostParallelSlot, ABackendIsNotVisibleOnPoolThreads) {
  TwoThreadBackend backend;
  Installed guard(backend.record());
  const auto caller = std::this_thread::get_id();
  std::atomic<int> foreign_tasks{0}, foreign_with_backend{0};
  current()->run(4, [&](size_t) {
    if (std::this_thread::get_id() == caller) return;
    foreign_tasks.fetch_add(1);
    if (current().has_value()) foreign_with_backend.fetch_add(1);
  });
  // Indices 1 and 3 ran on the helper. Checking for two such tasks keeps the zero below from
  // passing merely because no task left the caller.
  EXPECT_EQ(foreign_tasks.load(), 2);
  EXPECT_EQ(foreign_with_backend.load(), 0);
}

}  // namespace
}  // namespace tarnel_ep_api::host_parallel
