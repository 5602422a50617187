/*
 * Decides from the environment, the allowed CPUs and the host topology whether a persistent SPMD
 * pool should exist and in what shape, then builds it once per process. The first pools() call
 * reads the calling thread's CPU list and the configured width; plan_pool_from_env turns them into
 * shards, a row schedule and dispatcher flags, or declines. A plan goes on to the pool builder, a
 * refusal becomes a null pointer. Either result stays in one atomic pointer, so later environment
 * changes do not affect it.
 */
#include "ep_cpu/scheduling/decode/spmd/build.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "ep_cpu/scheduling/decode/diagnostics.h"
#include "ep_cpu/scheduling/decode/spmd/persistent_pool_width.h"
#include "ep_cpu/scheduling/decode/spmd/persistent_width.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ir/env_vars.h"

namespace tarnel_ep_cpu::decode_spmd {

using decode_affinity::CorePlacement;
using decode_affinity::DecodeAffinity;

namespace {

// Null both before the first build and after a plan was declined; readers cannot tell the two
// apart from the pointer.
std::atomic<SpmdDecodePools*> g_pools{nullptr};

[[noreturn]] void invalid_configuration(const std::string& text) {
  tarnel_ir::fault("invalid CPU scheduler configuration: " + text);
}

// An explicit setting wins, compared trimmed and in lower case. Unrecognised text is not an error:
// it falls through to the automatic rule, which steals work only with one shard on a single-node
// host.
RowSchedule schedule_from_env(const std::vector<NodeShard>& shards, const std::optional<CpuList>& allowed) {
  if (auto v = tarnel_ir::env::text(tarnel_ir::env::kDecodeSchedule)) {
    std::string t(tarnel_ir::env::trim(*v));
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "spmd" || t == "fixed") return RowSchedule::Fixed;
    if (t == "work-stealing" || t == "steal") return RowSchedule::WorkStealing;
  }
  if (shards.size() == 1 && decode_affinity::host_is_single_numa_node_with_allowed(allowed)) {
    return RowSchedule::WorkStealing;
  }
  return RowSchedule::Fixed;
}

// The exact 2-core/4-thread host: the four allowed CPUs fill two physical
// cores and the shard's first two CPUs are siblings.
bool exact_two_core_host(const std::optional<core_topology::CoreTopology>& topology, const CpuList& allowed,
                         const CpuList& shard_cpus) {
  if (!topology) return false;
  std::vector<size_t> counts;
  for (const auto& core : topology->cores) {
    // Counts only the allowed CPUs of each core and skips cores that have none. With allowed
    // {0,1,4,5} and cores {0,4}, {1,5}, {2,6} the counts are {2,2}.
    size_t n = static_cast<size_t>(std::count_if(core.begin(), core.end(), [&](size_t c) {
      return std::find(allowed.begin(), allowed.end(), c) != allowed.end();
    }));
    if (n != 0) counts.push_back(n);
  }
  if (counts != std::vector<size_t>{2, 2}) return false;
  for (const auto& core : topology->cores) {
    bool first = std::find(core.begin(), core.end(), shard_cpus[0]) != core.end();
    bool second = std::find(core.begin(), core.end(), shard_cpus[1]) != core.end();
    // The first core holding either CPU settles it: for core {0,4}, a shard starting 0,4 passes
    // and one starting 0,1 fails. The caller ensures that the shard has at least two CPUs.
    if (first || second) return first && second;
  }
  return false;
}

}  // namespace

std::optional<PoolPlan> plan_pool_from_env(bool enabled, size_t width, const std::optional<CpuList>& allowed) {
  const PersistenceMode mode = persistence_mode();
  auto affinity_text = tarnel_ir::env::text(decode_affinity::kAffinityVar);
  const bool affinity_given = affinity_text && !tarnel_ir::env::trim(*affinity_text).empty();
  if (mode == PersistenceMode::Flat) return std::nullopt;
  // An explicit affinity rules out the adaptive mode here, while the persistent mode goes on and
  // honours it below.
  if (mode == PersistenceMode::Adaptive && affinity_given) return std::nullopt;
  if (!enabled) {
    report_spmd_fallback(
        "ZENDRA_CPU_DECODE_THREADS=0 opts out of the bounded pool; the persistent SPMD pool needs a bounded worker "
        "count -- leaving the decode path unchanged");
    return std::nullopt;
  }
  if (width == 0) return std::nullopt;
  // An unknown CPU list is not taken for a single CPU; planning then continues.
  if (allowed && allowed->size() == 1) {
    report_spmd_fallback(
        "the process is confined to a single CPU (cpuset/taskset), which leaves no core for the inline dispatcher "
        "alongside a spinning worker -- leaving decode on the flat path instead of starving the persistent SPMD pool");
    return std::nullopt;
  }
  if (diagnostics::calib_debug()) {
    static diagnostics::Latch reported;
    if (reported.take()) {
      diagnostics::write_line(
          mode == PersistenceMode::Adaptive
              ? "VORQ_CALIB: decode path = adaptive (ZENDRA_CPU_DECODE_PERSISTENT_POOL=auto); the initial decode steps "
                "are timed both ways and the faster path is kept permanently. Set =1 or unset for the deterministic "
                "pool, =0 for flat"
              : "VORQ_CALIB: decode path = persistent SPMD pool (default). Set ZENDRA_CPU_DECODE_PERSISTENT_POOL=auto "
                "for load-adaptive selection, =0 for the flat legacy path");
    }
  }
  const size_t m = system_files::available_parallelism_or_zero();
  const auto& topology = core_topology::host();

  std::optional<DecodeAffinity> source;
  if (affinity_given) {
    auto parsed = DecodeAffinity::parse(std::string(tarnel_ir::env::trim(*affinity_text)));
    if (!parsed) invalid_configuration(parsed.error());
    source = *parsed;
  }
  // Affinity kinds other than Off, Compact and Node keep the default layout, as does having no
  // affinity at all.
  enum class Layout { Default, Unpinned, Planned } layout = Layout::Default;
  if (source) {
    if (source->kind == DecodeAffinity::Kind::Off) layout = Layout::Unpinned;
    if (source->kind == DecodeAffinity::Kind::Compact || source->kind == DecodeAffinity::Kind::Node)
      layout = Layout::Planned;
  }

  std::vector<NodeShard> shards;
  bool have_layout = false;
  if (layout == Layout::Planned) {
    auto plan = decode_affinity::plan_decode_affinity(width);
    if (!plan) invalid_configuration(plan.error());
    if (plan->policy) report_decode_affinity_policy(*plan->policy);
    // A plan without CPUs leaves have_layout false, so the default layout below takes over.
    if (plan->cpus && !plan->cpus->empty()) {
      CpuList targets =
          decode_affinity::order_pin_targets_for(*plan->cpus, topology, decode_affinity::core_placement::from_env_or_fault());
      // The usable CPU count c is capped by m only when m is known: 8 targets with m = 6 give 6,
      // with m = 0 they stay 8. The leader count l never exceeds c and is 0 without a topology.
      size_t c = targets.size();
      if (m != 0) c = std::min(c, m);
      size_t l = topology ? std::min(c, topology->leaders_within(targets).size()) : 0;
      shards.push_back(NodeShard{targets, 0, persistent_pool_width::single_shard_workers(width, c, l, 1)});
      have_layout = true;
    }
  } else if (layout == Layout::Unpinned) {
    size_t c = allowed ? allowed->size() : 0;
    if (m != 0) c = std::min(c, m);
    size_t l = topology && allowed ? std::min(c, topology->leaders_within(*allowed).size()) : 0;
    // The CPU list stays empty because nothing is to be pinned; the allowed CPUs serve only to
    // size the worker count.
    shards.push_back(NodeShard{{}, 0, persistent_pool_width::single_shard_workers(width, c, l, 1)});
    have_layout = true;
  }
  if (!have_layout) {
    persistent_pool_width::PoolLayoutRequest request{allowed, width, topology, decode_affinity::NumaTopology::detect(),
                                                     m, 1};
    shards = persistent_pool_width::resolve_pool_layout(request).shards;
    CorePlacement placement = decode_affinity::core_placement::from_env_or_fault();
    // Reorders the pin targets only; the worker counts the layout resolved are kept.
    for (auto& s : shards) s.cpus = decode_affinity::order_pin_targets_for(s.cpus, topology, placement);
  }

  bool mandatory = false;
  // With a width of 1, a worker beside the dispatcher could occupy a second core. Under automatic
  // threads and compact placement, two allowed CPUs drop the worker. Four keep it only if the
  // shard's first two CPUs are proved siblings, and the dispatcher pin then becomes mandatory.
  if (width == 1) {
    const bool automatic = kernels::matmul_nbits::persistent_decode_threads_are_automatic();
    const bool compact = decode_affinity::core_placement::from_env_or_fault() == CorePlacement::Compact;
    const bool one_single_worker_shard = shards.size() == 1 && shards[0].workers == 1;
    if (automatic && compact && allowed && allowed->size() == 2 && one_single_worker_shard) {
      shards[0].workers = 0;
    } else if (automatic && compact && one_single_worker_shard && allowed && allowed->size() == 4 &&
               shards[0].cpus.size() == 4) {
      if (exact_two_core_host(topology, *allowed, shards[0].cpus)) {
        mandatory = true;
      } else {
        shards[0].workers = 0;
        report_spmd_fallback(
            "the exact shared-host topology could not be proved; using the dispatcher-only pool instead of risking "
            "activity on both physical cores");
      }
    }
  }

  PoolPlan plan;
  // True when a single shard has fewer workers than the width, such as 7 for 8, or 0 for 1 after
  // the adjustment above. This and the schedule read the shards, so both must precede the move.
  plan.reserve_dispatcher = shards.size() == 1 && shards[0].workers < width;
  plan.mandatory_dispatcher_pin = mandatory;
  plan.schedule = schedule_from_env(shards, allowed);
  plan.shards = std::move(shards);
  return plan;
}

std::unique_ptr<SpmdDecodePools> build_from_env_with_allowed(bool enabled, size_t width,
                                                             std::optional<CpuList> allowed) {
  auto plan = plan_pool_from_env(enabled, width, allowed);
  if (!plan) return nullptr;
  return SpmdDecodePools::build_with_schedule_and_dispatcher_pin(std::move(plan->shards), plan->schedule,
                                                                 plan->reserve_dispatcher,
                                                                 plan->mandatory_dispatcher_pin);
}

SpmdDecodePools* pools() {
  static std::once_flag once;
  // Concurrent first callers wait here for the one build. If it ends by an exception, the flag
  // stays unset and the next call tries again; a null result is final.
  std::call_once(once, [] {
    auto allowed = decode_affinity::thread_cpus_or_none();
    auto [enabled, width] = kernels::matmul_nbits::configured_persistent_decode_threads_with_allowed(allowed);
    // Never freed: the pool's workers run until the process ends.
    g_pools.store(build_from_env_with_allowed(enabled, width, std::move(allowed)).release(), std::memory_order_release);
  });
  return g_pools.load(std::memory_order_acquire);
}

// Never triggers a build, unlike pools(). The acquire load pairs with the release store there, so
// a non-null pointer leads to a fully constructed pool.
SpmdDecodePools* pools_if_built() { return g_pools.load(std::memory_order_acquire); }

}  // namespace tarnel_ep_cpu::decode_spmd
