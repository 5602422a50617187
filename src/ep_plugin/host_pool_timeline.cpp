#include "ep_plugin/host_pool_timeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ir/env_vars.h"

namespace tarnel_ep_plugin::host_pool::timeline {

namespace {

std::optional<std::string> file_name() { return tarnel_ir::env::text(tarnel_ir::env::kLoopTimeline); }

struct Loop {
  uint32_t issuer;
  uint64_t entry, joined;
  size_t n;  // tasks of the loop; the first kMaxTasks of them are stamped
  size_t first, stamped;  // its stamps in Store::stamps
};
struct Call {
  uint32_t thread;
  uint64_t begin, end;
};

// A bound on the records kept, so that a long run cannot exhaust memory.
constexpr size_t kMaxLoops = size_t{1} << 20;

// Records made room for, and written once, before the run: a buffer the
// records outgrow is moved to a larger one, and a page the records touch
// first faults. Both grew the heap and cost the run's kernels there (the CNN
// stem's 7 x 7 kernel and the MaxPool after it took 20-40 us before their
// loops in one call of five with the records growing as they went, 1.5-4 us
// with the room made first). Blocks of this size are mapped apart from the
// heap.
constexpr size_t kKeptLoops = size_t{1} << 16, kKeptStamps = size_t{1} << 20;

template <class T>
void make_room(std::vector<T>& v, size_t n) {
  v.resize(n);
  v.clear();
}

struct Store {
  std::mutex lock;
  std::vector<Loop> loops;
  std::vector<TaskStamp> stamps;
  std::vector<Call> calls;
  std::vector<Call> kernels;
  std::atomic<uint32_t> threads{0};
  uint64_t tsc0 = 0;
  std::chrono::steady_clock::time_point t0;

  Store() {
    make_room(loops, kKeptLoops);
    make_room(stamps, kKeptStamps);
    make_room(calls, kKeptLoops);
    make_room(kernels, kKeptLoops);
    tsc0 = now();
    t0 = std::chrono::steady_clock::now();
  }
  ~Store() {
    const std::optional<std::string> name = file_name();
    if (!name) return;
    // The TSC rate from the span the records cover.
    const uint64_t tsc1 = now();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::FILE* f = std::fopen(name->c_str(), "w");
    if (!f) return;
    std::fprintf(f, "hz %.0f\n", secs > 0 ? double(tsc1 - tsc0) / secs : 0.0);
    for (const Call& c : calls) std::fprintf(f, "K %u %lu %lu\n", c.thread, c.begin, c.end);
    for (const Call& c : kernels) std::fprintf(f, "N %u %lu %lu\n", c.thread, c.begin, c.end);
    for (const Loop& l : loops) {
      std::fprintf(f, "L %u %lu %lu %zu %zu", l.issuer, l.entry, l.joined, l.n, l.stamped);
      for (size_t i = l.first; i < l.first + l.stamped; ++i)
        std::fprintf(f, " %u %lu %lu", stamps[i].thread, stamps[i].start, stamps[i].end);
      std::fputc('\n', f);
    }
    std::fclose(f);
  }
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

namespace detail {
const bool g_on = [] {
  if (!file_name()) return false;
  store();
  return true;
}();
}  // namespace detail

uint32_t thread_no() {
  thread_local uint32_t no = store().threads.fetch_add(1) + 1;
  return no;
}

TaskStamp* issuer_stamps() {
  // On the heap: every thread of the process that touches the library's
  // thread-locals would carry a static array.
  thread_local std::unique_ptr<TaskStamp[]> stamps;
  if (!stamps) stamps = std::make_unique<TaskStamp[]>(kMaxTasks);
  return stamps.get();
}

void loop(uint64_t entry, uint64_t joined, size_t n, const TaskStamp* tasks) {
  Store& s = store();
  const uint32_t issuer = thread_no();
  std::lock_guard g(s.lock);
  if (s.loops.size() >= kMaxLoops) return;
  const size_t stamped = std::min(n, kMaxTasks);
  s.loops.push_back(Loop{issuer, entry, joined, n, s.stamps.size(), stamped});
  s.stamps.insert(s.stamps.end(), tasks, tasks + stamped);
}

void call(uint64_t begin, uint64_t end) {
  Store& s = store();
  const uint32_t thread = thread_no();
  std::lock_guard g(s.lock);
  if (s.calls.size() >= kMaxLoops) return;
  s.calls.push_back(Call{thread, begin, end});
}

void kernel(uint64_t begin, uint64_t end) {
  Store& s = store();
  const uint32_t thread = thread_no();
  std::lock_guard g(s.lock);
  if (s.kernels.size() >= kMaxLoops) return;
  s.kernels.push_back(Call{thread, begin, end});
}

}  // namespace tarnel_ep_plugin::host_pool::timeline
