// The calling thread's CPU mask: reading it and pinning the thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ep_cpu/scheduling/error.h"

namespace tarnel_ep_cpu::decode_affinity {

// CPUs the calling thread may run on, ascending. The mask buffer starts at
// 1,024 CPUs and doubles while the kernel rejects its size, up to 1,048,576.
// Errors: "sched_getaffinity kept rejecting the mask size",
// "sched_getaffinity failed: <os text>", "sched_getaffinity returned an empty mask".
SchedulingResult<std::vector<size_t>> linux_thread_cpus();

// The thread's CPUs, or none when the query fails.
inline std::optional<std::vector<size_t>> thread_cpus_or_none() {
  auto r = linux_thread_cpus();
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Confines the calling thread to one CPU.
// Error: "sched_setaffinity(cpu=<cpu>) failed: <os text>".
SchedulingResult<void> pin_current_thread_to_cpu(size_t cpu);

// Confines the calling thread to `cpus`. An empty list is refused without a
// system call ("cannot set CPU affinity to an empty CPU set").
// Error: "sched_setaffinity(cpus=[0, 1]) failed: <os text>".
SchedulingResult<void> set_current_thread_affinity(std::span<const size_t> cpus);

// The CPU the calling thread runs on now, or none when the query fails.
std::optional<size_t> current_cpu();

}  // namespace tarnel_ep_cpu::decode_affinity
