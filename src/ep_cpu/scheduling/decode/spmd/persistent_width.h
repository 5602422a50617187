// How many workers the persistent SPMD decode pool (and the NUMA-split pools)
// ask for, from ZENDRA_CPU_DECODE_THREADS, the CPUs the thread may use and the
// core topology.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ep_cpu/scheduling/decode/affinity.h"
#include "ep_cpu/scheduling/topology/core_topology.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct PersistentWidth {
  bool enabled = true;  // false: "0" refuses a bounded pool
  size_t width = 1;
  bool operator==(const PersistentWidth&) const = default;
};

// The rule for the calling thread's CPU mask (or no list when unreadable).
PersistentWidth configured_persistent_decode_threads();
PersistentWidth configured_persistent_decode_threads_with_allowed(const std::optional<std::vector<size_t>>& allowed);

// Automatic mode: no override and the variable unset or not a raw number.
bool persistent_decode_threads_are_automatic();

// The rule from explicit inputs. With no override and the variable set:
// exactly "0" gives (false, d); a digit 1-9 or another non-zero raw number
// gives that value; anything else d = max(1, (n - 1) / 2); capped at n.
// Automatic mode narrows to the allowed CPUs t: max(1, (t - 1) / 2), or the
// physical cores touched under the spread placement (min of both under
// compact). The placement is consulted only there; an error is the fault
// "invalid CPU scheduler configuration: ...".
PersistentWidth persistent_width_rule(size_t override_value, const std::optional<std::string>& text, size_t n,
                                      const std::optional<std::vector<size_t>>& allowed,
                                      const std::optional<core_topology::CoreTopology>& topology,
                                      const SchedulingResult<decode_affinity::CorePlacement>& placement);

bool width_rule_is_automatic(size_t override_value, const std::optional<std::string>& text);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
