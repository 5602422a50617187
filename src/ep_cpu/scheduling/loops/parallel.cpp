#include "ep_cpu/scheduling/loops/parallel.h"

#include <algorithm>
#include <limits>

#include "ep_cpu/scheduling/topology/system_files.h"

namespace tarnel_ep_cpu::task_runtime {

namespace {
constinit thread_local bool tls_force_serial = false;

// The CPUs of the process, sizing the loops of a Compute call: asked once per
// thread, since a loop starts many times per call and a mask query costs a
// system call and an allocation each time. Tests that stand in a mask get it
// afresh.
size_t host_participants() {
  if (system_files::testing::allowed_cpus()) return system_files::available_parallelism_or_zero();
  constinit thread_local size_t cached = 0;
  if (cached == 0) cached = system_files::available_parallelism_or_zero();
  return cached;
}
}  // namespace

testing::ForceSerial::ForceSerial() : saved_(tls_force_serial) { tls_force_serial = true; }
testing::ForceSerial::~ForceSerial() { tls_force_serial = saved_; }
bool testing::force_serial() { return tls_force_serial; }

namespace {
void calling_thread_runs_all(void*, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                             const tarnel_ep_api::HostParallel&) {
  for (size_t i = 0; i < n; ++i) task(i);
}
}  // namespace

testing::OneIntraOpThread::OneIntraOpThread() : host_([] {
  tarnel_ep_api::HostParallel hp;
  hp.parallel_for = &calling_thread_runs_all;
  return hp;
}()) {}

bool run_on_host(const tarnel_ep_api::HostParallel& hp, size_t tasks, tarnel_ep_api::host_parallel::TaskRef task) {
  hp.run(tasks, task);
  return true;
}

LoopHome loop_home() {
  if (tls_force_serial || tarnel_ep_api::host_parallel::in_task() || task_runtime::in_task()) return LoopHome::Serial;
  if (tarnel_ep_api::host_parallel::current()) return LoopHome::Host;
  return LoopHome::Own;
}

size_t loop_participants() {
  switch (loop_home()) {
    case LoopHome::Serial:
      return 1;
    case LoopHome::Host:
      // A session of one intra-op thread lends no pool: its loops run
      // serially, and work sized for the CPU count would only be cut narrow.
      if (!tarnel_ep_api::host_parallel::current()->prefer_host()) return 1;
      return std::max<size_t>(host_participants(), 1);
    case LoopHome::Own:
      break;
  }
  return global_pool().workers() + 1;
}

namespace detail {

namespace {
// Items per thread from which a memory-bound loop on the host's pool runs one
// task per thread (see place()).
constexpr size_t kOneTaskItems = 32'768;
}  // namespace

void zero_chunk_fault() { tarnel_ir::fault("chunk size must be greater than zero"); }

Placement place(size_t n, size_t min_per_task, Order order) {
  Placement p;
  if (tls_force_serial || tarnel_ep_api::host_parallel::in_task() || task_runtime::in_task()) return p;
  // A loop too short for two tasks runs here whatever the pool: asking the
  // host's pool first would spend one of its probes (a wait of hundreds of
  // microseconds in a session without threads) on a loop that cannot use it.
  if (n / std::max<size_t>(min_per_task, 1) <= 1) {
    tarnel_ep_api::host_parallel::note_local();
    return p;
  }
  size_t participants = 0;
  if (auto host = tarnel_ep_api::host_parallel::current()) {
    // Inside a Compute call: the session's pool or nothing.
    if (!host->prefer_host()) return p;
    participants = host_participants();
    if (participants == 0) return p;
    p.target = Target::Host;
    p.host = *host;
  } else {
    p.pool = &global_pool();
    participants = p.pool->workers() + 1;
    p.target = Target::Pool;
  }
  if (n == 0 || participants < 2) {
    p.target = Target::Serial;
    return p;
  }
  size_t twice = participants > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max()
                                                                        : participants * 2;
  // The host's pool deals a loop's tasks out to its threads in contiguous
  // shares, the same share to the same thread on every loop of that size, and
  // a thread that finishes early takes tasks from a late one. For long
  // memory-bound loops one task per thread keeps every range on the core
  // that wrote it in the loop before; two per thread let the early threads
  // take the second task of the late ones, which then read and write lines
  // that sit in another core's cache. Shorter loops keep two: there the
  // threads' late start weighs more than where the lines sit. Measured on 8
  // Zen 5 cores, chains of Adds, a node: 393,216 elements 28-32 us with two
  // tasks a thread, 16-22 us with one; 786,432 elements 31-65 us and 25-48
  // us; 100,352 and 200,704 elements 10-20% slower with one.
  const bool one_each = p.target == Target::Host && order == Order::PoolFirst && n / participants >= kOneTaskItems;
  const size_t cap = one_each ? participants : twice;
  p.tasks = std::min(cap, n / std::max<size_t>(min_per_task, 1));
  if (p.tasks <= 1) {
    p.target = Target::Serial;
    tarnel_ep_api::host_parallel::note_local();
  }
  return p;
}

}  // namespace detail

}  // namespace tarnel_ep_cpu::task_runtime
