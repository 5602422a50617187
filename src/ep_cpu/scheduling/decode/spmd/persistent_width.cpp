/*
 * Settles how many decode workers to ask for, as a rule over plain inputs plus wrappers that fill
 * those inputs from the process. The rule takes an override first, then the variable's text, then
 * a default derived from n. A width fixed by the override or by a number is only capped at n,
 * while an automatic one is worked out again from the allowed CPUs and the cores.
 */
#include "ep_cpu/scheduling/decode/spmd/persistent_width.h"

#include <algorithm>

#include "ep_cpu/scheduling/pools/decode_budget.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ir/env_vars.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

bool width_rule_is_automatic(size_t override_value, const std::optional<std::string>& text) {
  return override_value == 0 && (!text || !tarnel_ir::env::number_from(tarnel_ir::env::kDecodeThreads, *text));
}

PersistentWidth persistent_width_rule(size_t override_value, const std::optional<std::string>& text, size_t n,
                                      const std::optional<std::vector<size_t>>& allowed,
                                      const std::optional<core_topology::CoreTopology>& topology,
                                      const std::expected<decode_affinity::CorePlacement, std::string>& placement) {
  const bool automatic = width_rule_is_automatic(override_value, text);
  const size_t d = std::max<size_t>(1, (n - 1) / 2);
  size_t base = d;
  if (override_value != 0) {
    base = override_value;
  } else if (text) {
    // Returns before the topology and the placement are looked at, so a rejected placement value
    // cannot fault on this path.
    if (*text == "0") return {false, d};
    if (text->size() == 1 && (*text)[0] >= '1' && (*text)[0] <= '9') {
      base = static_cast<size_t>((*text)[0] - '0');
    } else if (auto v = tarnel_ir::env::number_from(tarnel_ir::env::kDecodeThreads, *text); v && *v != 0) {
      base = static_cast<size_t>(*v);
    }
  }
  base = std::min(base, n);
  if (!automatic) return {true, base};

  const size_t t = allowed ? std::min(allowed->size(), n) : n;
  if (t == 0) return {true, base};
  const size_t w = std::max<size_t>(1, (t - 1) / 2);
  size_t candidate = w;
  if (topology) {
    size_t c = allowed ? topology->physical_cores_within(*allowed) : topology->cores.size();
    // A core count of 0 leaves w in force and the placement unread.
    if (c != 0) {
      if (!placement) tarnel_ir::fault("invalid CPU scheduler configuration: " + placement.error());
      // With n at 8 and 8 allowed CPUs on 4 cores, w is 3: spread gives 4, compact 3.
      candidate = *placement == decode_affinity::CorePlacement::Spread ? c : std::min(w, c);
    }
  }
  // The core count can exceed t when n is smaller than the allowed list, hence the upper bound.
  return {true, std::min(std::max<size_t>(candidate, 1), t)};
}

PersistentWidth configured_persistent_decode_threads_with_allowed(const std::optional<std::vector<size_t>>& allowed) {
  return persistent_width_rule(decode_threads_override.load(std::memory_order_relaxed),
                               tarnel_ir::env::text(kDecodeThreadsVar), system_files::available_parallelism(), allowed,
                               core_topology::host(), decode_affinity::core_placement::from_env());
}

PersistentWidth configured_persistent_decode_threads() {
  return configured_persistent_decode_threads_with_allowed(decode_affinity::thread_cpus_or_none());
}

bool persistent_decode_threads_are_automatic() {
  return width_rule_is_automatic(decode_threads_override.load(std::memory_order_relaxed),
                                 tarnel_ir::env::text(kDecodeThreadsVar));
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
