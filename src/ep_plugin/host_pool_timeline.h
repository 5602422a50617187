// Opt-in timeline of the loops run on the host's pool (TARNEL_LOOP_TIMELINE =
// a file, read once): per loop its entry and the return of the host's
// parallel-for on the issuing thread, and per task the thread that ran it with
// its start and end; per compute call its begin and end, and per kernel of a
// group its begin and end, so the work a kernel does outside its loops and
// the binding's between kernels show apart. Time stamps are TSC counts, so a
// stamp costs a few cycles and the threads' clocks agree. The records are
// written to the file when the library unloads. Off, a loop pays one load and
// branch.
#pragma once

#include <x86intrin.h>

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_plugin::host_pool::timeline {

// Tasks of one loop that get a stamp; later ones go unrecorded (the record
// keeps the loop's task count, so a reader can tell a thread that ran none of
// the stamped tasks from one that ran only later ones). Loops of the models'
// matrix products run a few hundred tasks.
inline constexpr size_t kMaxTasks = 1024;

struct TaskStamp {
  uint32_t thread = 0;
  uint64_t start = 0, end = 0;
};

namespace detail {
extern const bool g_on;
}
inline bool on() { return detail::g_on; }
inline uint64_t now() { return __rdtsc(); }

// A small number per thread, in the order the threads first stamp.
uint32_t thread_no();

// The calling thread's stamps of the loop it issues (kMaxTasks of them).
TaskStamp* issuer_stamps();

void loop(uint64_t entry, uint64_t joined, size_t n, const TaskStamp* tasks);
void call(uint64_t begin, uint64_t end);
void kernel(uint64_t begin, uint64_t end);

}  // namespace tarnel_ep_plugin::host_pool::timeline
