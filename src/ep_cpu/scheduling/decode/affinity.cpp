/*
 * Turns the affinity and placement settings into CPU lists for the decode threads. One route plans
 * for a number of workers: it resolves the affinity mode against the usable NUMA nodes, lets
 * cpus_for pick a node's CPUs and puts them in pinning order. The other picks CPUs for a thread
 * budget with the same two helpers but without reading the affinity setting. Both gather
 * environment and host data first and pass them to a _with twin that works on its arguments alone.
 * A malformed affinity value is returned as an error; a malformed placement faults once a route
 * needs it.
 */
#include "ep_cpu/scheduling/decode/affinity.h"

#include <algorithm>
#include <limits>
#include <set>

#include "ir/env.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::decode_affinity {

using tarnel_ir::cat;
using tarnel_ir::env::trim;

namespace {

std::optional<std::string> env_value(const char* name) { return tarnel_ir::env::text(name); }

std::unexpected<SchedulingError> unusable_selector(std::string_view shown,
                                                  const std::optional<NumaTopology>& topology) {
  return std::unexpected(SchedulingError::configuration(
      cat(kAffinityVar, "=`", shown, "` is not a usable decode-affinity selector; accepted modes are ", kAffinityModes,
          "; ", available_nodes_clause(topology))));
}

[[noreturn]] void invalid_configuration(const SchedulingError& e) {
  tarnel_ir::fault("invalid CPU scheduler configuration: " + e.message());
}

// Caps the product at the largest size_t. A wrapped product would be small and could match a node,
// while a capped one is larger than any node.
size_t saturating_mul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return std::numeric_limits<size_t>::max();
  return a * b;
}

}  // namespace

// Settles only the syntax; whether a node exists is left to resolve. Blanks around the value and
// around the index are dropped, and the mode names are case-sensitive.
SchedulingResult<DecodeAffinity> DecodeAffinity::parse(const std::optional<std::string>& value) {
  if (!value) return off();
  std::string_view t = trim(*value);
  if (t.empty() || t == "0" || t == "off") return off();
  if (t == "compact") return compact();
  if (t == "numa-split") return numa_split();
  if (t.starts_with("node:")) {
    if (auto i = tarnel_ir::env::parse_unsigned(trim(t.substr(5)))) return on_node(static_cast<size_t>(*i));
    return std::unexpected(SchedulingError::configuration(
        cat(kAffinityVar, "=`", *value,
            "` is not a valid NUMA node selector; expected `node:<index>` with a non-negative integer index")));
  }
  return std::unexpected(SchedulingError::configuration(
      cat(kAffinityVar, "=`", *value, "` is not a recognized affinity mode; accepted modes are ", kAffinityModes)));
}

SchedulingResult<DecodeAffinity> DecodeAffinity::resolve(const std::optional<std::string>& value,
                                                         const std::optional<NumaTopology>& topology) {
  auto parsed = parse(value);
  // The message from parse is replaced so that both refusals here name the available nodes.
  if (!parsed) return unusable_selector(value ? trim(*value) : std::string_view(), topology);
  if (parsed->kind != Kind::Node) return *parsed;
  if (topology && topology->nodes.count(parsed->node)) return *parsed;
  return unusable_selector(cat("node:", parsed->node), topology);
}

SchedulingResult<DecodeAffinity> DecodeAffinity::from_env() {
  // The detected nodes are not narrowed to the allowed CPUs here, as they are when planning.
  return resolve(env_value(kAffinityVar), NumaTopology::detect());
}

std::string debug_text(const DecodeAffinity& a) {
  switch (a.kind) {
    case DecodeAffinity::Kind::Off: return "Off";
    case DecodeAffinity::Kind::Compact: return "Compact";
    case DecodeAffinity::Kind::Node: return cat("Node(", a.node, ")");
    case DecodeAffinity::Kind::NumaSplit: return "NumaSplit";
  }
  return "";
}

SchedulingResult<CorePlacement> core_placement::parse(const std::optional<std::string>& value) {
  if (!value) return CorePlacement::Compact;
  std::string_view t = trim(*value);
  if (t.empty() || t == "compact") return CorePlacement::Compact;
  if (t == "spread") return CorePlacement::Spread;
  return std::unexpected(SchedulingError::configuration(
      cat(kPlacementVar, "=`", t, "` is not a recognized placement mode; accepted modes are ", kPlacementModes)));
}

const SchedulingResult<CorePlacement>& core_placement::from_env() {
  // Parsed once and kept, error included, so a later change of the variable goes unseen.
  static const SchedulingResult<CorePlacement> v = parse(env_value(kPlacementVar));
  return v;
}

CorePlacement core_placement::from_env_or_fault() {
  const auto& p = from_env();
  if (!p) invalid_configuration(p.error());
  return *p;
}

std::string available_nodes_clause(const std::optional<NumaTopology>& topology) {
  if (!topology || topology->nodes.empty()) {
    return "NUMA topology is unavailable on this host (single NUMA node or a platform without discoverable NUMA "
           "topology), so no node selector can be honored";
  }
  std::vector<size_t> ids;
  for (const auto& [node, cpus] : topology->nodes) ids.push_back(node);
  return cat("available NUMA nodes are ", tarnel_ir::list_text(ids));
}

SchedulingResult<std::optional<CpuList>> cpus_for(const NumaTopology& topology, const DecodeAffinity& mode,
                                                  size_t min_cpus) {
  switch (mode.kind) {
    case DecodeAffinity::Kind::Off:
    case DecodeAffinity::Kind::NumaSplit:
      // An empty list is no error: it tells the caller that these modes name no single node to pin
      // to.
      return std::optional<CpuList>();
    case DecodeAffinity::Kind::Compact: {
      // The first node that is big enough wins, not the largest: among nodes of 4, 16 and 32 CPUs,
      // 8 workers get the one with 16.
      for (const auto& [node, cpus] : topology.nodes) {
        if (cpus.size() >= min_cpus) return std::optional<CpuList>(cpus);
      }
      // No node is big enough, so the largest is taken although it has fewer than min_cpus; a
      // caller that needs the full count must check the size.
      const CpuList* best = nullptr;
      for (const auto& [node, cpus] : topology.nodes) {
        if (!best || cpus.size() >= best->size()) best = &cpus;  // ties go to the higher index
      }
      if (!best) return std::optional<CpuList>();
      return std::optional<CpuList>(*best);
    }
    case DecodeAffinity::Kind::Node: {
      // An explicit node is used whatever its size; min_cpus plays no part.
      auto it = topology.nodes.find(mode.node);
      if (it != topology.nodes.end()) return std::optional<CpuList>(it->second);
      return std::unexpected(
          SchedulingError::configuration(cat(kAffinityVar, "=`node:", mode.node,
                                             "` names an unknown NUMA node; accepted modes are ", kAffinityModes, "; ",
                                             available_nodes_clause(topology))));
    }
  }
  return std::optional<CpuList>();
}

// Puts the CPUs in the order in which they should be used, so that a caller can cut the list. Take
// cores {0, 4} and {1, 5} with leaders 0 and 1, and CPUs 0, 1, 4, 5: Compact fills core by core
// and gives 0, 4, 1, 5, while Spread takes the leaders first and gives 0, 1, 4, 5. Without a
// topology the order stays as given.
CpuList order_pin_targets_for(const CpuList& cpus, const std::optional<CoreTopology>& topology,
                              CorePlacement placement) {
  if (!topology) return cpus;
  CpuList leaders = topology->leaders_within(cpus);
  std::set<size_t> in_list(cpus.begin(), cpus.end());
  CpuList out;
  std::set<size_t> emitted;
  if (placement == CorePlacement::Compact) {
    for (size_t leader : leaders) {
      for (const auto& core : topology->cores) {
        if (std::find(core.begin(), core.end(), leader) == core.end()) continue;
        for (size_t c : core) {
          // A core may have CPUs outside the given list, and these must not slip into the result.
          if (in_list.count(c) && emitted.insert(c).second) out.push_back(c);
        }
        break;
      }
    }
    // CPUs that the loop over the cores did not reach still follow, so none of the input is lost.
    for (size_t c : cpus) {
      if (emitted.insert(c).second) out.push_back(c);
    }
  } else {
    std::set<size_t> leader_set(leaders.begin(), leaders.end());
    out = leaders;
    for (size_t c : cpus) {
      if (!leader_set.count(c)) out.push_back(c);
    }
  }
  return out;
}

std::optional<CpuList> select_budget_cpus(size_t budget) {
  auto allowed = thread_cpus_or_none();
  std::optional<NumaTopology> numa;
  if (auto detected = NumaTopology::detect()) numa = detected->restrict_to_allowed(allowed);
  const auto& topology = core_topology::host();
  CorePlacement placement = core_placement::from_env_or_fault();
  return select_budget_cpus_with(budget, allowed, numa, topology, placement);
}

// Answers at most budget CPUs in ascending order, fewer if there are not enough, and none for a
// zero budget or when neither NUMA data nor an allowed list supplies a CPU.
std::optional<CpuList> select_budget_cpus_with(size_t budget, const std::optional<CpuList>& allowed,
                                               const std::optional<NumaTopology>& numa,
                                               const std::optional<CoreTopology>& topology, CorePlacement placement) {
  if (budget == 0) return std::nullopt;
  CpuList candidates;
  if (numa) {
    bool done = false;
    if (placement == CorePlacement::Spread) {
      size_t width = 1;
      if (topology && !topology->cores.empty()) {
        size_t total = 0;
        for (const auto& core : topology->cores) total += core.size();
        // The mean number of CPUs per core, rounded up: cores of 2, 2 and 1 CPUs give (5 + 2) / 3
        // = 2.
        width = std::max<size_t>(1, (total + topology->cores.size() - 1) / topology->cores.size());
      }
      // Giving each thread a core of its own takes a larger node: a budget of 4 at width 2 looks
      // for 8 CPUs. At width 1 the plain search below does the same job.
      size_t needed = saturating_mul(budget, width);
      if (needed > budget) {
        auto node = cpus_for(*numa, DecodeAffinity::compact(), needed);
        // The size is tested again because cpus_for falls back to the largest node when none is
        // big enough.
        if (node && *node && (*node)->size() >= needed) {
          candidates = std::move(**node);
          done = true;
        }
      }
    }
    if (!done) {
      auto node = cpus_for(*numa, DecodeAffinity::compact(), budget);
      if (node && *node) candidates = std::move(**node);
    }
  }
  if (allowed) {
    std::set<size_t> allow(allowed->begin(), allowed->end());
    std::erase_if(candidates, [&](size_t c) { return !allow.count(c); });
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // The node fell short, so other allowed CPUs are appended after its own. Without NUMA data this
  // step alone supplies the list.
  if (allowed && candidates.size() < budget) {
    std::set<size_t> have(candidates.begin(), candidates.end());
    CpuList sorted_allowed = *allowed;
    std::sort(sorted_allowed.begin(), sorted_allowed.end());
    sorted_allowed.erase(std::unique(sorted_allowed.begin(), sorted_allowed.end()), sorted_allowed.end());
    for (size_t c : sorted_allowed) {
      if (!have.count(c)) candidates.push_back(c);
    }
  }
  CpuList ordered = order_pin_targets_for(candidates, topology, placement);
  // The cut must come after the ordering and before the sort, because the order decides which CPUs
  // remain. For CPUs 0, 1, 4, 5 on cores {0, 4} and {1, 5}, a budget of 2 keeps 0 and 4 under
  // Compact but 0 and 1 under Spread.
  ordered.resize(std::min(budget, ordered.size()));
  std::sort(ordered.begin(), ordered.end());
  if (ordered.empty()) return std::nullopt;
  return ordered;
}

SchedulingResult<DecodeAffinityPlan> plan_decode_affinity(size_t workers) {
  return plan_decode_affinity_with(workers, env_value(kAffinityVar), NumaTopology::detect(), thread_cpus_or_none(),
                                   core_topology::host(), core_placement::from_env());
}

SchedulingResult<DecodeAffinityPlan> plan_decode_affinity_with(
    size_t workers, const std::optional<std::string>& affinity_value, const std::optional<NumaTopology>& detected,
    const std::optional<CpuList>& allowed, const std::optional<CoreTopology>& topology,
    const SchedulingResult<CorePlacement>& placement) {
  std::optional<std::string> value = affinity_value;
  // A blank value counts as unset and so leaves the automatic choice open, whereas an explicit off
  // rules it out.
  if (value && trim(*value).empty()) value.reset();
  const bool multi_node = detected.has_value();
  std::optional<NumaTopology> usable;
  if (multi_node) {
    NumaTopology restricted = detected->restrict_to_allowed(allowed);
    if (!restricted.nodes.empty()) usable = std::move(restricted);
  }
  const size_t usable_count = usable ? usable->nodes.size() : 0;

  DecodeAffinityPlan plan;
  std::optional<DecodeAffinity> mode;
  if (!value) {
    if (usable_count >= 2) {
      mode = DecodeAffinity::compact();
      plan.policy = cat(kAffinityVar, " unset and host has ", usable_count,
                        " usable NUMA nodes; auto-enabling `compact` (pin the decode pool to one node for "
                        "bandwidth/barrier locality). Set ",
                        kAffinityVar, "=off to opt out, or any explicit mode (", kAffinityModes, ") to override");
    } else if (multi_node) {
      plan.policy = cat(kAffinityVar,
                        " unset; host is multi-node but the process cpuset spans fewer than two NUMA nodes, so "
                        "auto-enable declines and the decode pool is left unpinned (safe under container/taskset "
                        "restriction)");
      return plan;
    } else {
      return plan;
    }
  } else if (usable_count >= 1) {
    // Resolved against the usable nodes only, so a selector for a node outside them is an error.
    mode = TARNEL_TRY(DecodeAffinity::resolve(value, usable));
  } else {
    // With no usable node the value is still checked: a misspelt mode or a node selector is
    // refused, while the other modes leave the plan empty.
    TARNEL_TRY(DecodeAffinity::resolve(value, std::nullopt));
    return plan;
  }

  const std::optional<CpuList> list = TARNEL_TRY(cpus_for(*usable, *mode, workers));
  if (list) {
    // The placement matters only once there is a list to order, so a bad value does not fault when
    // the mode is off.
    if (!placement) invalid_configuration(placement.error());
    CpuList ordered = order_pin_targets_for(*list, topology, *placement);
    // The whole ordered list is kept, not cut to the number of workers.
    if (!ordered.empty()) plan.cpus = std::move(ordered);
  }
  return plan;
}

SchedulingResult<void> validate_scheduler_configuration() {
  // Parsed afresh rather than taken from the cached result, and returned as an error instead of a
  // fault. If both settings are bad, this one is reported.
  TARNEL_TRY(core_placement::parse(env_value(kPlacementVar)));
  TARNEL_TRY(DecodeAffinity::from_env());
  return {};
}

std::string debug_text(const ObservedAffinity& o) {
  switch (o.kind) {
    case ObservedAffinity::Kind::NotQueried: return "NotQueried";
    case ObservedAffinity::Kind::Cpus: return cat("Cpus(", tarnel_ir::list_text(o.cpus), ")");
    case ObservedAffinity::Kind::QueryFailed: return cat("QueryFailed(", tarnel_ir::debug_quote(o.error), ")");
    case ObservedAffinity::Kind::Unsupported: return "Unsupported";
  }
  return "";
}

}  // namespace tarnel_ep_cpu::decode_affinity
