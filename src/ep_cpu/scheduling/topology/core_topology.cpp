/*
 * Turns per-CPU sibling lists into physical cores and matches them against a set of allowed CPUs.
 * detect_in lists the CPU folder, reads one sibling list per CPU and passes the groups to
 * from_sibling_groups, which removes overlaps and orders the result. physical_cores_within and
 * leaders_within then walk those disjoint cores. host() keeps one detection result for the
 * process, while allowed_physical_cores() combines it with the calling thread's mask, queried
 * again on each call.
 */
#include "ep_cpu/scheduling/topology/core_topology.h"

#include <algorithm>
#include <set>
#include <string>

#include "ep_cpu/scheduling/topology/system_files.h"
#include "ep_cpu/scheduling/topology/thread_cpus.h"
#include "ir/env.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::core_topology {

namespace {
// A range in a sibling list never spans more CPUs than this.
constexpr size_t kMaxSiblingSpan = 65536;
}  // namespace

std::optional<CoreTopology> CoreTopology::detect() { return detect_in(system_files::cpu_dir()); }

std::optional<CoreTopology> CoreTopology::detect_in(const std::filesystem::path& cpu_dir) {
  const std::optional<std::vector<std::string>> names = system_files::list_names(cpu_dir);
  if (!names) return std::nullopt;
  std::vector<size_t> cpus;
  for (const std::string& name : *names) {
    if (!tarnel_ir::env::is_utf8(name) || name.size() <= 3 || name.compare(0, 3, "cpu") != 0) continue;
    if (auto n = tarnel_ir::env::parse_unsigned(std::string_view(name).substr(3))) {
      cpus.push_back(static_cast<size_t>(*n));
    }
  }
  // The folder is listed in no set order, and from_sibling_groups gives a contested CPU to the
  // earliest group, so sorting makes the result independent of the listing.
  std::sort(cpus.begin(), cpus.end());
  std::vector<std::vector<size_t>> groups;
  for (size_t cpu : cpus) {
    auto topo = cpu_dir / tarnel_ir::cat("cpu", cpu) / "topology";
    auto text = system_files::read_file(topo / "core_cpus_list");
    if (!text) text = system_files::read_file(topo / "thread_siblings_list");
    std::vector<size_t> group;
    if (text) group = system_files::parse_cpu_list(*text, kMaxSiblingSpan);
    // A CPU without a usable sibling list becomes a core of its own instead of being dropped.
    if (group.empty()) group = {cpu};
    groups.push_back(std::move(group));
  }
  return from_sibling_groups(groups);
}

std::optional<CoreTopology> CoreTopology::from_sibling_groups(const std::vector<std::vector<size_t>>& groups) {
  std::set<size_t> taken;
  CoreTopology t;
  // Siblings report the same group: {0,4}, {1,5}, {0,4}, {1,5} for CPUs 0, 1, 4 and 5 give two
  // cores, since the last two groups find their CPUs taken.
  for (const auto& g : groups) {
    std::vector<size_t> core;
    for (size_t c : g) {
      if (!taken.count(c)) core.push_back(c);
    }
    std::sort(core.begin(), core.end());
    core.erase(std::unique(core.begin(), core.end()), core.end());
    if (core.empty()) continue;
    taken.insert(core.begin(), core.end());
    t.cores.push_back(std::move(core));
  }
  std::sort(t.cores.begin(), t.cores.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  if (t.cores.empty()) return std::nullopt;
  return t;
}

size_t CoreTopology::physical_cores_within(std::span<const size_t> allowed) const {
  std::set<size_t> allow(allowed.begin(), allowed.end());
  std::set<size_t> covered;
  size_t count = 0;
  for (const auto& core : cores) {
    bool touched = std::any_of(core.begin(), core.end(), [&](size_t c) { return allow.count(c) != 0; });
    if (!touched) continue;
    ++count;
    covered.insert(core.begin(), core.end());
  }
  // With cores {0,4} and {1,5}, allowed {0,4,9} counts 1 for the first core and 1 for the
  // uncovered CPU 9, so 2.
  for (size_t c : allow) {
    if (!covered.count(c)) ++count;
  }
  return count;
}

std::vector<size_t> CoreTopology::leaders_within(std::span<const size_t> allowed) const {
  std::set<size_t> allow(allowed.begin(), allowed.end());
  std::set<size_t> covered;
  std::vector<size_t> leaders;
  for (const auto& core : cores) {
    // Each core is ascending, so the first hit is its lowest allowed CPU: core {0,4} with allowed
    // {4,9} yields 4.
    auto it = std::find_if(core.begin(), core.end(), [&](size_t c) { return allow.count(c) != 0; });
    if (it == core.end()) continue;
    leaders.push_back(*it);
    covered.insert(core.begin(), core.end());
  }
  for (size_t c : allow) {
    if (!covered.count(c)) leaders.push_back(c);
  }
  std::sort(leaders.begin(), leaders.end());
  leaders.erase(std::unique(leaders.begin(), leaders.end()), leaders.end());
  return leaders;
}

const std::optional<CoreTopology>& host() {
  // A failed detection is kept too and is not retried.
  static const std::optional<CoreTopology> topology = CoreTopology::detect();
  return topology;
}

std::optional<size_t> allowed_physical_cores() {
  const auto& topo = host();
  if (!topo) return std::nullopt;
  auto cpus = decode_affinity::linux_thread_cpus();
  size_t count = cpus ? topo->physical_cores_within(*cpus) : topo->cores.size();
  if (count == 0) return std::nullopt;
  return count;
}

}  // namespace tarnel_ep_cpu::core_topology
