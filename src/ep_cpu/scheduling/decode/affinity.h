// Where decode threads run: the affinity mode (ZENDRA_CPU_DECODE_AFFINITY),
// the order in which a CPU set is handed out (ZENDRA_CPU_DECODE_PLACEMENT),
// the pin targets of a decode pool and the CPU set of a thread budget.
//
// Each operation that reads the environment or the system has a `_with` form
// taking those inputs explicitly; the plain form gathers them (the NUMA and
// core topology from the system files, the thread's CPU mask, the placement
// cell) and calls it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ep_cpu/scheduling/topology/core_topology.h"
#include "ep_cpu/scheduling/topology/numa_topology.h"
#include "ep_cpu/scheduling/topology/thread_cpus.h"
#include "ir/env_vars.h"

namespace tarnel_ep_cpu::decode_affinity {

inline constexpr const char* kAffinityVar = tarnel_ir::env::c_name(tarnel_ir::env::kDecodeAffinity);
inline constexpr const char* kPlacementVar = tarnel_ir::env::c_name(tarnel_ir::env::kDecodePlacement);
inline constexpr const char* kAffinityModes = "`off`, `compact`, `node:<index>`, `numa-split`";
inline constexpr const char* kPlacementModes = "`compact` (default), `spread`";

using core_topology::CoreTopology;

struct DecodeAffinity {
  enum class Kind { Off, Compact, Node, NumaSplit };
  Kind kind = Kind::Off;
  size_t node = 0;  // Kind::Node only

  static DecodeAffinity off() { return {Kind::Off, 0}; }
  static DecodeAffinity compact() { return {Kind::Compact, 0}; }
  static DecodeAffinity on_node(size_t i) { return {Kind::Node, i}; }
  static DecodeAffinity numa_split() { return {Kind::NumaSplit, 0}; }

  // Absent: Off. Trimmed: "", "0", "off" -> Off; "compact"; "numa-split";
  // "node:<index>" (index trimmed, optional "+"). Errors quote the value as read.
  static std::expected<DecodeAffinity, std::string> parse(const std::optional<std::string>& value);
  // parse, with node selectors checked against `topology`; one error text for
  // every refusal, naming the trimmed value and the usable nodes.
  static std::expected<DecodeAffinity, std::string> resolve(const std::optional<std::string>& value,
                                                            const std::optional<NumaTopology>& topology);
  // resolve of the variable against the unrestricted NUMA topology.
  static std::expected<DecodeAffinity, std::string> from_env();

  bool operator==(const DecodeAffinity& o) const { return kind == o.kind && (kind != Kind::Node || node == o.node); }
};

// "Off", "Compact", "Node(1)", "NumaSplit".
std::string debug_text(const DecodeAffinity& a);

enum class CorePlacement { Compact, Spread };

namespace core_placement {
// Absent, "" or "compact" (trimmed) -> Compact; "spread" -> Spread.
std::expected<CorePlacement, std::string> parse(const std::optional<std::string>& value);
// The variable's parse, read on first use and kept for the process lifetime.
const std::expected<CorePlacement, std::string>& from_env();
// from_env, with an unparsable value as the fault
// "invalid CPU scheduler configuration: <text>".
CorePlacement from_env_or_fault();
}  // namespace core_placement

// "available NUMA nodes are [0, 1]", or the sentence saying no node selector
// can be honoured.
std::string available_nodes_clause(const std::optional<NumaTopology>& topology);

// One node's CPU list for a mode: none for Off and NumaSplit; Compact: the
// first node with at least `min_cpus` CPUs, else the largest (ties to the
// higher index); Node(i): node i, or an error naming the usable nodes.
std::expected<std::optional<CpuList>, std::string> cpus_for(const NumaTopology& topology, const DecodeAffinity& mode,
                                                            size_t min_cpus);

// `cpus` in pin order: Compact hands out whole cores, lowest core first;
// Spread one CPU per core first, siblings last. Unchanged without a topology.
CpuList order_pin_targets_for(const CpuList& cpus, const std::optional<CoreTopology>& topology,
                              CorePlacement placement);

// The CPUs to which a process with this thread budget is confined: ascending,
// at most `budget` of them; none for a budget of 0 or an empty choice.
std::optional<CpuList> select_budget_cpus(size_t budget);
std::optional<CpuList> select_budget_cpus_with(size_t budget, const std::optional<CpuList>& allowed,
                                               const std::optional<NumaTopology>& numa,
                                               const std::optional<CoreTopology>& topology, CorePlacement placement);

// The pin targets (worker k takes entry k mod length) and the optional text
// of an automatic decision.
struct DecodeAffinityPlan {
  std::optional<CpuList> cpus;
  std::optional<std::string> policy;
  bool operator==(const DecodeAffinityPlan&) const = default;
};

// The plan for a decode pool of `workers` workers.
std::expected<DecodeAffinityPlan, std::string> plan_decode_affinity(size_t workers);
// `affinity_value` is the variable's text (none when unset); `detected` the
// NUMA topology as NumaTopology::detect gives it; `allowed` the thread's CPUs.
// A placement error stops with the fault "invalid CPU scheduler configuration: ..."
// when a pin list has to be ordered.
std::expected<DecodeAffinityPlan, std::string> plan_decode_affinity_with(
    size_t workers, const std::optional<std::string>& affinity_value, const std::optional<NumaTopology>& detected,
    const std::optional<CpuList>& allowed, const std::optional<CoreTopology>& topology,
    const std::expected<CorePlacement, std::string>& placement);

// Checks ZENDRA_CPU_DECODE_PLACEMENT (read afresh) and then
// ZENDRA_CPU_DECODE_AFFINITY; the first error text is returned.
std::expected<void, std::string> validate_scheduler_configuration();

// What a persistent-pool worker's affinity query returned.
struct ObservedAffinity {
  enum class Kind { NotQueried, Cpus, QueryFailed, Unsupported };
  Kind kind = Kind::NotQueried;
  CpuList cpus;       // Kind::Cpus
  std::string error;  // Kind::QueryFailed
  bool operator==(const ObservedAffinity&) const = default;
};
// "NotQueried", "Cpus([0, 1])", "QueryFailed(\"text\")", "Unsupported".
std::string debug_text(const ObservedAffinity& o);

}  // namespace tarnel_ep_cpu::decode_affinity
