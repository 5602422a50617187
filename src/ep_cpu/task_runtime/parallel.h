// The loop operations every kernel uses for short data-parallel loops. Each
// decides between running serially on the caller, on the host's intra-op pool
// (when one is installed for the current Compute call) and on the task pool,
// and returns after the whole loop has run.
//
// NOTE: serial stand-in with the final signatures; the placement rule and the
// task pool replace the bodies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace tarnel_ep_cpu::task_runtime {

// Runs body(start, end) over contiguous ranges covering [0, n), each range
// holding at least `min_per_task` items (except possibly the last).
template <class Body>
void for_each_range(size_t n, size_t min_per_task, Body&& body) {
  (void)min_per_task;
  if (n > 0) body(size_t{0}, n);
}

// Splits `data` into ceil(len / chunk_len) chunks and runs body(first_chunk,
// run) once per task on a run of whole consecutive chunks.
template <class T, class Body>
void chunk_runs_mut(std::span<T> data, size_t chunk_len, Body&& body) {
  (void)chunk_len;
  if (!data.empty()) body(size_t{0}, data);
}

// As chunk_runs_mut with at least `min_chunks` chunks per task, calling
// body(chunk_index, chunk) once per chunk in ascending order within a run.
template <class T, class Body>
void chunks_mut(std::span<T> data, size_t chunk_len, size_t min_chunks, Body&& body) {
  (void)min_chunks;
  if (chunk_len == 0) return;
  for (size_t i = 0, c = 0; i < data.size(); i += chunk_len, ++c) {
    body(c, data.subspan(i, std::min(chunk_len, data.size() - i)));
  }
}

}  // namespace tarnel_ep_cpu::task_runtime
