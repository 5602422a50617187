// Which logical CPUs share a physical core (SMT siblings), read once per
// process from the Linux CPU topology files, and how many physical cores a set
// of allowed CPUs touches. Used to size the task pool and to order the pin
// targets of the decode pools.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tarnel_ep_cpu::core_topology {

struct CoreTopology {
  // Physical cores, each a non-empty ascending list of distinct logical CPUs;
  // no CPU in two cores; cores ordered by their first CPU. Never empty.
  std::vector<std::vector<size_t>> cores;

  // Reads <root>/sys/devices/system/cpu (system_files::cpu_dir()).
  static std::optional<CoreTopology> detect();
  // Reads a CPU directory laid out like /sys/devices/system/cpu.
  static std::optional<CoreTopology> detect_in(const std::filesystem::path& cpu_dir);
  // Cores from per-CPU sibling groups given in ascending CPU order: each group
  // keeps the CPUs no earlier group took. None when no core results.
  static std::optional<CoreTopology> from_sibling_groups(const std::vector<std::vector<size_t>>& groups);

  // Physical cores touched by `allowed`, plus allowed CPUs of no known core.
  size_t physical_cores_within(std::span<const size_t> allowed) const;
  // The lowest allowed CPU of every touched core, plus allowed CPUs of no
  // known core; ascending, without duplicates.
  std::vector<size_t> leaders_within(std::span<const size_t> allowed) const;

  bool operator==(const CoreTopology&) const = default;
};

// The process's topology, detected on first call and kept for the process
// lifetime (none when the files are unreadable).
const std::optional<CoreTopology>& host();

// Physical cores the calling thread may run on: none without a topology or when
// the count is 0; all cores of the topology when the thread's mask cannot be read.
std::optional<size_t> allowed_physical_cores();

}  // namespace tarnel_ep_cpu::core_topology
