// Where a slice operation of the activation library runs: the split rule
// shared by its 26 entries, generic over the body that maps an input range
// onto the output range at the same offset. The entries pick the body (vector
// or scalar); this decides serial, task runtime or host pool:
//   1. serial below 65,536 elements (16,384 when the thread's last loop ran
//      over the host's pool), inside serial_scope() or a host-pool task; a
//      slice run whole of kLocalNoteMin elements or more records that its
//      output is local (note_local());
//   2. inside a Compute call (a host backend installed): the host pool when it
//      is preferred, in chunks of host_chunk_len() (or whole rows for the bias
//      operations), else serial: a session's loops never go to our own pools;
//   3. without a host: the task runtime in runs of par_chunk_len() (whole rows
//      for bias), unless the thread runs a task of the task runtime or of the
//      general pool, or the task pool has no worker;
//   4. serial.
// Bodies run concurrently on disjoint ranges; each call returns after all of
// them. Nothing is allocated.
#pragma once

#include <cstddef>
#include <optional>

#include "ep_api/host_parallel.h"
#include "ep_cpu/kernels/simd_activations/simd_activations.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::simd_activations::split {

// Participants of a task-runtime loop started now from this thread: 1 inside
// task_runtime::testing::ForceSerial, else the task pool's width (built on
// first use).
size_t task_runtime_workers();

// Step 1 of the rule.
bool must_stay_serial(size_t n);
// Whether step 2 is closed to the calling thread.
bool task_runtime_barred();

inline size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Task i covers elements [i * c, min((i + 1) * c, n)).
template <class Body>
void run_on_host(const tarnel_ep_api::HostParallel& hp, SrcF32 in, DstF32 out, size_t c, const Body& body) {
  const size_t n = in.size();
  hp.run(ceil_div(n, c), [&](size_t i) {
    const size_t start = i * c;
    const size_t len = c < n - start ? c : n - start;
    body(in.subspan(start, len), out.subspan(start, len));
  });
}

// Each task gets a run of whole chunks of c elements and the matching input.
template <class Body>
void run_on_task_runtime(SrcF32 in, DstF32 out, size_t c, const Body& body) {
  task_runtime::chunk_runs_mut_pool_first(out, c, [&](size_t first_chunk, DstF32 run) {
    body(in.subspan(first_chunk * c, run.size()), run);
  });
}

// The slice on the calling thread, its output left in this thread's caches
// (recorded from kLocalNoteMin elements: a shorter one moves too little to
// say where the next loop's operands sit).
template <class Body>
void whole(SrcF32 in, DstF32 out, const Body& body) {
  if (in.size() >= kLocalNoteMin) tarnel_ep_api::host_parallel::note_local();
  body(in, out);
}

// body(input range, output range) over in and out of equal length.
template <class Body>
void split_elements(SrcF32 in, DstF32 out, const Body& body) {
  const size_t n = in.size();
  if (must_stay_serial(n)) return whole(in, out, body);
  if (auto hp = tarnel_ep_api::host_parallel::current()) {
    // Inside a Compute call: the session's pool or nothing.
    if (hp->prefer_host()) {
      const size_t c = host_chunk_len(n);
      if (c < n) return run_on_host(*hp, in, out, c, body);
    }
  } else if (!task_runtime_barred()) {
    if (auto c = par_chunk_len(n, task_runtime_workers())) return run_on_task_runtime(in, out, *c, body);
  }
  whole(in, out, body);
}

// As split_elements with every range starting at a multiple of row_len. A
// row length of 0 stays serial, so that the body raises its fault.
template <class Body>
void split_rows(SrcF32 in, DstF32 out, size_t row_len, const Body& body) {
  const size_t n = in.size();
  if (row_len == 0 || must_stay_serial(n)) return whole(in, out, body);
  if (auto hp = tarnel_ep_api::host_parallel::current()) {
    if (hp->prefer_host()) {
      const std::optional<size_t> c = host_chunk_len_rows(n, row_len);
      if (c && *c < n) return run_on_host(*hp, in, out, *c, body);
    }
  } else if (!task_runtime_barred()) {
    if (auto c = par_chunk_len_rows(n, row_len, task_runtime_workers())) {
      return run_on_task_runtime(in, out, *c, body);
    }
  }
  whole(in, out, body);
}

}  // namespace tarnel_ep_cpu::kernels::simd_activations::split
