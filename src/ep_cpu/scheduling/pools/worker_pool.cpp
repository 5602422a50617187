/*
 * Runs jobs on a fixed set of threads fed from one first-in, first-out queue. A caller either
 * hands over a single job and blocks until a worker has run it, or shares an index loop with
 * helper workers and claims indices alongside them. One mutex guards the queue, the stop flag and
 * the start count. Start-up, single jobs and loops all wait on the same condition variable, so
 * each waiter rechecks its own condition and completions notify all.
 */
#include "ep_cpu/scheduling/pools/worker_pool.h"

#include <system_error>

#include "ep_cpu/scheduling/topology/system_files.h"

namespace tarnel_ep_cpu::task_runtime {

namespace {
constinit thread_local WorkerPool* tls_pool = nullptr;
}  // namespace

struct WorkerPool::Loop {
  size_t n = 0;
  IndexFn body;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::mutex error_mutex;
  std::exception_ptr error;
};

WorkerPool* WorkerPool::current() { return tls_pool; }

SchedulingResult<std::unique_ptr<WorkerPool>> WorkerPool::build(Options options) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool);
  // Shared with each thread's closure, so the options outlive this call for as long as a worker
  // uses them.
  auto opts = std::make_shared<Options>(std::move(options));
  std::string error;
  for (size_t i = 0; i < opts->threads; ++i) {
    try {
      pool->threads_.emplace_back([p = pool.get(), i, opts] { p->worker_main(i, *opts); });
    } catch (const std::system_error& e) {
      error = e.what();
      break;
    }
  }
  std::unique_lock lock(pool->mutex_);
  size_t spawned = pool->threads_.size();
  // Counts only threads that were really created, so a failed creation cannot leave this waiting
  // forever.
  pool->done_cv_.wait(lock, [&] { return pool->started_ == spawned; });
  lock.unlock();
  if (!error.empty()) return std::unexpected(SchedulingError::pool(error));  // the destructor stops the spawned ones
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::worker_main(size_t index, const Options& options) {
  tls_pool = this;
  if (options.thread_name) system_files::set_current_thread_name(options.thread_name(index));
  if (options.start_handler) {
    try {
      options.start_handler(index);
    } catch (...) {
      // A start handler only adjusts the thread (pinning); the worker serves
      // the pool either way.
    }
  }
  {
    std::lock_guard lock(mutex_);
    ++started_;
    done_cv_.notify_all();
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stop alone does not end a worker: jobs still queued at shutdown are run first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void WorkerPool::push(std::function<void()> job, size_t copies) {
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < copies; ++i) queue_.push_back(job);
  }
  if (copies == 1) {
    work_cv_.notify_one();
  } else {
    work_cv_.notify_all();
  }
}

void WorkerPool::install_ref(IndexFn job) {
  struct Record {
    IndexFn job;
    std::exception_ptr error;
    bool done = false;
  } rec{job, nullptr, false};
  push(
      [this, &rec] {
        std::exception_ptr error;
        try {
          rec.job(0);
        } catch (...) {
          error = std::current_exception();
        }
        // Notify under the lock: the waiter cannot leave (and free `rec`)
        // before this thread has let go of it.
        std::lock_guard lock(mutex_);
        rec.error = error;
        rec.done = true;
        done_cv_.notify_all();
      },
      1);
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return rec.done; });
  if (rec.error) std::rethrow_exception(rec.error);
}

void WorkerPool::run_claims(Loop& loop, WorkerPool& pool) {
  for (;;) {
    size_t i = loop.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= loop.n) return;
    try {
      loop.body(i);
    } catch (...) {
      std::lock_guard lock(loop.error_mutex);
      if (!loop.error) loop.error = std::current_exception();
    }
    // Counted even when the body threw, so a failing index cannot stall the caller. With n = 3,
    // the increment that returns 2 is the last and notifies. Taking the mutex keeps the
    // notification from falling between the waiter's check and its sleep.
    if (loop.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == loop.n) {
      std::lock_guard lock(pool.mutex_);
      pool.done_cv_.notify_all();
    }
  }
}

void WorkerPool::for_each_ref(size_t n, IndexFn body) {
  // Helpers that start after the loop has finished find no index left and
  // touch nothing but the shared record, so the caller never waits for them.
  auto loop = std::make_shared<Loop>();
  loop->n = n;
  loop->body = body;
  // Both subtractions are unsigned, so n and the worker count must be at least 1. The caller takes
  // one share itself: 4 workers and n = 3 give min(3, 2) = 2 helpers.
  size_t helpers = std::min(threads_.size() - 1, n - 1);
  if (helpers > 0) push([loop, this] { run_claims(*loop, *this); }, helpers);
  run_claims(*loop, *this);
  {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return loop->finished.load(std::memory_order_acquire) == n; });
  }
  // Errors are stored before the finished count rises, so the acquire load above makes this read
  // valid without the error mutex.
  if (loop->error) std::rethrow_exception(loop->error);
}

}  // namespace tarnel_ep_cpu::task_runtime
