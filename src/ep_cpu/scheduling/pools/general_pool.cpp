#include "ep_cpu/scheduling/pools/general_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "ep_cpu/scheduling/topology/system_files.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::general_pool {

namespace {

constinit thread_local int tls_depth = 0;

// Tracks which threads are inside the arena and, when the pool has a name
// function, names each worker after its slot when it enters (oneTBB creates
// workers on demand, so entry is the first point at which one can be named).
// Attached before any thread can enter, so no entry is missed.
class PoolObserver final : public oneapi::tbb::task_scheduler_observer {
 public:
  PoolObserver(oneapi::tbb::task_arena& a, std::function<std::string(size_t)> name)
      : task_scheduler_observer(a), name_(std::move(name)) {
    observe(true);
  }
  ~PoolObserver() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    ++tls_depth;
    if (!is_worker || !name_) return;
    int slot = oneapi::tbb::this_task_arena::current_thread_index();
    // Slot 0 is reserved for the thread that calls execute().
    size_t index = slot > 0 ? static_cast<size_t>(slot - 1) : 0;
    system_files::set_current_thread_name(name_(index));
  }
  void on_scheduler_exit(bool) override { --tls_depth; }

 private:
  std::function<std::string(size_t)> name_;
};

struct Pool {
  std::unique_ptr<oneapi::tbb::global_control> control;
  std::unique_ptr<oneapi::tbb::task_arena> arena;
  std::unique_ptr<PoolObserver> observer;
  size_t threads = 0;
};

std::atomic<Pool*> g_pool{nullptr};
std::mutex g_build;

// Never freed: the pool lives until the process ends.
Pool* create(size_t width, std::function<std::string(size_t)> name) {
  auto* p = new Pool;
  p->threads = width;
  if (name) {
    p->control = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism, width);
  }
  p->arena = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(width));
  p->arena->initialize();
  p->observer = std::make_unique<PoolObserver>(*p->arena, std::move(name));
  return p;
}

// Brings the workers in once so that they exist (and carry their names) before
// the first real loop; bounded, since oneTBB hands out workers on demand.
void warm_up(Pool& p) {
  if (p.threads < 2) return;
  std::atomic<size_t> arrived{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  p.arena->execute([&] {
    oneapi::tbb::parallel_for(
        size_t{0}, p.threads,
        [&](size_t) {
          arrived.fetch_add(1);
          while (arrived.load() < p.threads && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
        },
        oneapi::tbb::static_partitioner());
  });
}

}  // namespace

oneapi::tbb::task_arena& arena() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p->arena;
  std::lock_guard lock(g_build);
  if (Pool* p = g_pool.load(std::memory_order_relaxed)) return *p->arena;
  Pool* p = create(static_cast<size_t>(oneapi::tbb::info::default_concurrency()), nullptr);
  g_pool.store(p, std::memory_order_release);
  return *p->arena;
}

size_t num_threads() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return p->threads;
  arena();
  return g_pool.load(std::memory_order_acquire)->threads;
}

bool current_thread_in_pool() { return tls_depth > 0; }

bool is_built() { return g_pool.load(std::memory_order_acquire) != nullptr; }

SchedulingResult<void> build_global(size_t width, std::function<std::string(size_t)> thread_name) {
  Pool* p;
  {
    std::lock_guard lock(g_build);
    if (Pool* existing = g_pool.load(std::memory_order_relaxed)) {
      return std::unexpected(SchedulingError::pool(
          tarnel_ir::cat("the general thread pool already exists with ", existing->threads, " threads")));
    }
    if (width == 0) return std::unexpected(SchedulingError::pool("the general thread pool needs at least one thread"));
    p = create(width, std::move(thread_name));
    g_pool.store(p, std::memory_order_release);
  }
  warm_up(*p);
  return {};
}

}  // namespace tarnel_ep_cpu::general_pool
