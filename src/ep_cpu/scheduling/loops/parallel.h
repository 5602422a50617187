// The loop operations every kernel uses for short data-parallel loops, and
// the rule that decides where a loop runs.
//
// One set of threads per session: a loop started by a Compute call runs on
// the intra-op pool the host lends that call, or serially when the session
// lends none (one intra-op thread), never on the provider's own pools beside
// the host's. The host's threads spin between a session's loops as the
// user's settings ask, and a session given N intra-op threads keeps N busy.
// The provider's own pools (the task pool, the general oneTBB pool, the decode
// pools) serve only calls that come without a host: direct kernel calls.
//
// Placement rule, the same for all three operations (chunk operations count
// chunks as items):
//   1. serial when the thread is marked serial (testing::ForceSerial), runs a
//      task of the host's parallel-for, or runs a task of the task pool;
//   2. with a host backend installed for this Compute call: the host's pool
//      when prefer_host() says the pool runs tasks on other threads
//      (participants P = CPUs available to the process), else serially;
//   3. without one: the task pool (P = its workers + 1);
//   then T = min(2P, floor(n / max(min_per_task, 1))) tasks of balanced
//   contiguous ranges (the first n mod T tasks get one item more; the
//   *_pool_first forms on the host's pool cap T at P instead once
//   n >= 32,768 P), serial when
//   n = 0, P < 2, T <= 1, or the task pool has no free job slot. On the task
//   pool each task is bound to one participant (TaskPool::dispatch_fixed).
// Running serially calls the body once with the whole range.
//
// The *_pool_first forms are the memory-bound loops (elementwise): long ones
// run on the host's pool one task per participant, so that each thread keeps
// its range from one such loop to the next. Without a host they differ in
// nothing today; the name keeps saying they prefer the spinning task pool to
// the general pool once a call has no host.
//
// Bodies are called concurrently from several threads on disjoint ranges; the
// call returns after every task has finished. A body that throws inside a task
// makes the call throw once all tasks are done (the task pool's fault, or the
// host binding's). Nothing is allocated per loop: the loop description lives
// on the caller's stack and tasks reach it through a plain function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "ep_api/host_parallel.h"
#include "ep_cpu/scheduling/pools/task_pool.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::task_runtime {

namespace testing {
// While alive, every loop started on the constructing thread runs serially.
class ForceSerial {
 public:
  ForceSerial();
  ~ForceSerial();
  ForceSerial(const ForceSerial&) = delete;
  ForceSerial& operator=(const ForceSerial&) = delete;

 private:
  bool saved_;
};
bool force_serial();

// While alive, the constructing thread runs kernels as a session of one
// intra-op thread does: a host is installed whose pool runs every task on the
// calling thread, and the provider's own loops stay serial.
class OneIntraOpThread {
 public:
  OneIntraOpThread();
  OneIntraOpThread(const OneIntraOpThread&) = delete;
  OneIntraOpThread& operator=(const OneIntraOpThread&) = delete;

 private:
  tarnel_ep_api::host_parallel::Installed host_;
  ForceSerial serial_;
};
}  // namespace testing

// [start, end) of task i when n items are split into `tasks` tasks.
struct TaskRange {
  size_t start, end;
};
inline TaskRange task_range(size_t n, size_t tasks, size_t i) {
  size_t q = n / tasks, r = n % tasks;
  size_t start = i * q + std::min(i, r);
  return {start, start + q + (i < r ? 1 : 0)};
}

// Where a loop started now on the calling thread runs (steps 1 to 3 above).
enum class LoopHome : uint8_t { Serial, Host, Own };

// The calling thread's loop home, for kernels that size their work before
// they start a loop. Host means a host backend is installed; whether the
// session lends a pool is decided (and probed) when the loop starts, which
// runs the same tasks serially when it lends none.
LoopHome loop_home();

// Participants to size a loop for (1: it runs serially): inside a Compute
// call the CPUs available to the process once prefer_host() says the session
// lends a pool (the call advances its probe as a loop would), else 1; the task
// pool's width without one.
size_t loop_participants();

// Runs `tasks` tasks through the host's parallel-for; always reports true.
bool run_on_host(const tarnel_ep_api::HostParallel& hp, size_t tasks, tarnel_ep_api::host_parallel::TaskRef task);

namespace detail {

enum class Target { Serial, Host, Pool };

struct Placement {
  Target target = Target::Serial;
  size_t tasks = 0;
  tarnel_ep_api::HostParallel host{};
  TaskPool* pool = nullptr;
};

// Which pool a loop tries first.
enum class Order : uint8_t { HostFirst, PoolFirst };

// Steps 2 to 6 of the placement rule for n items.
Placement place(size_t n, size_t min_per_task, Order order = Order::HostFirst);

[[noreturn]] void zero_chunk_fault();

// Runs loop.run_task(i) for every task, where the placement sent it; returns
// false when the loop must run serially instead.
template <class Loop>
bool run_placed(const Placement& p, const Loop& loop) {
  if (p.target == Target::Host) {
    auto fn = [](void* ctx, size_t i) { static_cast<const Loop*>(ctx)->run_task(i); };
    return run_on_host(p.host, p.tasks,
                       tarnel_ep_api::host_parallel::TaskRef{fn, const_cast<void*>(static_cast<const void*>(&loop))});
  }
  if (p.target == Target::Pool) {
    // Task i covers the same range on every call of the same size: bound to
    // one thread, its range is still in that core's caches from the call
    // before when a model's tensors fit the cores' caches together (measured:
    // 2^20-element binary loops run in about half the time).
    return p.pool->dispatch_fixed(p.tasks, &Loop::call, &loop) || p.pool->dispatch(p.tasks, loop);
  }
  return false;
}

template <class Body>
struct RangeLoop {
  size_t n, tasks;
  Body* body;
  void run_task(size_t i) const {
    auto [s, e] = task_range(n, tasks, i);
    if (s < e) (*body)(s, e);
  }
  static void call(const void* ctx, size_t i) { static_cast<const RangeLoop*>(ctx)->run_task(i); }
};

template <class T, class Body>
struct ChunkRunLoop {
  std::span<T> data;
  size_t chunk_len, chunks, tasks;
  Body* body;
  void run_task(size_t i) const {
    auto [s, e] = task_range(chunks, tasks, i);
    if (s >= e) return;
    size_t begin = s * chunk_len;
    size_t end = std::min(e * chunk_len, data.size());
    (*body)(s, data.subspan(begin, end - begin));
  }
  static void call(const void* ctx, size_t i) { static_cast<const ChunkRunLoop*>(ctx)->run_task(i); }
};

template <class T, class Body>
void walk_chunks(std::span<T> run, size_t first, size_t chunk_len, Body& body) {
  for (size_t off = 0, c = first; off < run.size(); off += chunk_len, ++c) {
    body(c, run.subspan(off, std::min(chunk_len, run.size() - off)));
  }
}

}  // namespace detail

// Runs body(start, end) over contiguous ranges covering [0, n), each task's
// range holding at least `min_per_task` items. Serially that is one call
// body(0, n), also for n = 0.
template <class Body>
void for_each_range(size_t n, size_t min_per_task, Body&& body, detail::Order order = detail::Order::HostFirst) {
  using B = std::remove_reference_t<Body>;
  detail::Placement p = detail::place(n, min_per_task, order);
  if (p.target != detail::Target::Serial) {
    detail::RangeLoop<B> loop{n, p.tasks, &body};
    if (detail::run_placed(p, loop)) return;
  }
  body(size_t{0}, n);
}

// for_each_range with the task pool tried before the host's pool.
template <class Body>
void for_each_range_pool_first(size_t n, size_t min_per_task, Body&& body) {
  for_each_range(n, min_per_task, std::forward<Body>(body), detail::Order::PoolFirst);
}

// Splits `data` into ceil(len / chunk_len) chunks (the last may be short) and
// runs body(first_chunk, run) once per task on a run of whole consecutive
// chunks: elements first_chunk * chunk_len up to the run's end. An empty slice
// calls nothing. A chunk length of 0 throws the fault "chunk size must be
// greater than zero".
template <class T, class Body>
void chunk_runs_mut(std::span<T> data, size_t chunk_len, Body&& body, detail::Order order = detail::Order::HostFirst) {
  using B = std::remove_reference_t<Body>;
  if (chunk_len == 0) detail::zero_chunk_fault();
  if (data.empty()) return;
  size_t chunks = (data.size() - 1) / chunk_len + 1;
  detail::Placement p = detail::place(chunks, 1, order);
  if (p.target != detail::Target::Serial) {
    detail::ChunkRunLoop<T, B> loop{data, chunk_len, chunks, p.tasks, &body};
    if (detail::run_placed(p, loop)) return;
  }
  body(size_t{0}, data);
}

// chunk_runs_mut with the task pool tried before the host's pool.
template <class T, class Body>
void chunk_runs_mut_pool_first(std::span<T> data, size_t chunk_len, Body&& body) {
  chunk_runs_mut(data, chunk_len, std::forward<Body>(body), detail::Order::PoolFirst);
}

// As chunk_runs_mut with at least `min_chunks` chunks per task, calling
// body(chunk_index, chunk) once per chunk, in ascending order within a run.
// Chunk i always covers elements i * chunk_len to min((i + 1) * chunk_len, len).
template <class T, class Body>
void chunks_mut(std::span<T> data, size_t chunk_len, size_t min_chunks, Body&& body) {
  if (chunk_len == 0) detail::zero_chunk_fault();
  if (data.empty()) return;
  size_t chunks = (data.size() - 1) / chunk_len + 1;
  auto per_run = [&](size_t first, std::span<T> run) { detail::walk_chunks(run, first, chunk_len, body); };
  using R = decltype(per_run);
  detail::Placement p = detail::place(chunks, min_chunks);
  if (p.target != detail::Target::Serial) {
    detail::ChunkRunLoop<T, R> loop{data, chunk_len, chunks, p.tasks, &per_run};
    if (detail::run_placed(p, loop)) return;
  }
  per_run(size_t{0}, data);
}

}  // namespace tarnel_ep_cpu::task_runtime
