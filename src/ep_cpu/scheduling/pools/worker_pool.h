// An owned pool of resident, named worker threads: the pool kind behind the
// dedicated decode pool and the NUMA-split decode pools. Unlike the general
// pool its threads belong to it alone, so a start handler can pin each worker
// once for its lifetime.
//
// Work enters in two ways:
//   - install(f): f runs on a worker while the caller waits (inline when the
//     caller already is a worker of this pool);
//   - for_each_index(n, body): body(i) for every i in [0, n), with indices
//     handed out one at a time to whichever worker is free; the caller takes
//     part when it is a worker of this pool, else the loop is installed first.
// An exception thrown by f or a body is rethrown on the waiting caller (the
// first one, after every index has run).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ep_api/host_parallel.h"
#include "ep_cpu/scheduling/error.h"

namespace tarnel_ep_cpu::task_runtime {

class WorkerPool {
 public:
  using IndexFn = tarnel_ep_api::host_parallel::TaskRef;

  struct Options {
    size_t threads = 1;
    std::function<std::string(size_t)> thread_name;  // worker index -> name
    std::function<void(size_t)> start_handler;       // runs first on worker i
  };

  // Starts every worker and waits until each has run its start handler.
  // Error: the system's text when a thread cannot be created (the workers
  // already started are stopped again).
  static SchedulingResult<std::unique_ptr<WorkerPool>> build(Options options);

  // Lets queued work finish, then stops and joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t num_threads() const { return threads_.size(); }

  // The pool whose worker the calling thread is, or null.
  static WorkerPool* current();

  template <class F>
  void install(F&& f) {
    if (current() == this) {
      f();
      return;
    }
    auto call = [&f](size_t) { f(); };
    install_ref(IndexFn::to(call));
  }

  template <class Body>
  void for_each_index(size_t n, Body&& body) {
    if (n == 0) return;
    if (current() != this) {
      install([&] { for_each_index(n, body); });
      return;
    }
    auto call = [&body](size_t i) { body(i); };
    for_each_ref(n, IndexFn::to(call));
  }

 private:
  struct Loop;
  WorkerPool() = default;
  void install_ref(IndexFn job);
  void for_each_ref(size_t n, IndexFn body);
  void worker_main(size_t index, const Options& options);
  void push(std::function<void()> job, size_t copies);
  static void run_claims(Loop& loop, WorkerPool& pool);

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t started_ = 0;
  bool stop_ = false;
};

}  // namespace tarnel_ep_cpu::task_runtime
