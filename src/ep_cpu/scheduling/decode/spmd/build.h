// Whether and how the process's persistent SPMD decode pool is built: once,
// on the first call of pools(), from the environment and the topology.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "ep_cpu/scheduling/decode/spmd/pool.h"

namespace tarnel_ep_cpu::decode_spmd {

// The arguments of build_with_schedule_and_dispatcher_pin.
struct PoolPlan {
  std::vector<NodeShard> shards;
  RowSchedule schedule = RowSchedule::Fixed;
  bool reserve_dispatcher = false;
  bool mandatory_dispatcher_pin = false;
};

// The process's pool, built on the first call (for the calling thread's CPU
// mask and the width rule) and never rebuilt; null when the process has none.
SpmdDecodePools* pools();

// Whether pools() has been called and gave a pool, without building it.
SpmdDecodePools* pools_if_built();

// Decides the layout from the environment and the topology: none when the
// mode is Flat, adaptive with an explicit affinity, not enabled, width 0 or a
// single allowed CPU (the last two of those report a fallback). Faults with
// "invalid CPU scheduler configuration: ..." on a rejected affinity or
// placement value. Writes the calibration line when VORQ_CALIB_DEBUG is set.
std::optional<PoolPlan> plan_pool_from_env(bool enabled, size_t width, const std::optional<CpuList>& allowed);

// plan_pool_from_env, then the build.
std::unique_ptr<SpmdDecodePools> build_from_env_with_allowed(bool enabled, size_t width,
                                                             std::optional<CpuList> allowed);

}  // namespace tarnel_ep_cpu::decode_spmd
