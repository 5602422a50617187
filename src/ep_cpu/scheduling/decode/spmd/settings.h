// Settings of the persistent SPMD decode pool: whether the process wants it,
// the process-wide tuning values read once from the environment, the row
// schedule type, and the once-per-process fallback report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel_ep_cpu::decode_spmd {

// Process default consulted when ZENDRA_CPU_DECODE_PERSISTENT_POOL is unset;
// true at load. The plug-in entry point sets it to false first thing.
void set_persistent_decode_pool_default(bool on);

enum class PersistenceMode : uint8_t { Flat = 0, SpmdPool = 1, Adaptive = 2 };

// Reads ZENDRA_CPU_DECODE_PERSISTENT_POOL on every call.
PersistenceMode persistence_mode();
// Unset: SpmdPool when the default is on, else Flat. Trimmed: "auto" in any
// case -> Adaptive; one character: "0" -> Flat, any other -> SpmdPool; every
// other value (the empty text and "off" included) -> SpmdPool.
PersistenceMode persistence_mode_from(const std::optional<std::string>& value, bool default_on);

enum class RowSchedule : uint8_t { Fixed = 0, WorkStealing = 1 };

// Tuning values, each read from its variable on first use and then fixed.
// ZENDRA_CPU_DECODE_BLOCKTIME_US (trimmed number, default 500 us).
std::chrono::microseconds decode_blocktime();
// ZENDRA_CPU_DECODE_DISPATCHER_YIELDS (trimmed number, 32-bit, default 128).
uint32_t dispatcher_yields_before_park();
// ZENDRA_CPU_DECODE_DISPATCHER_PIN: trimmed, lower-cased "1", "on", "yes", "true".
bool dispatcher_pin_requested();
// ZENDRA_CPU_DECODE_STEAL_TILES_PER_WORKER (trimmed number, absent for 0).
std::optional<uint64_t> steal_tiles_per_worker_override();

namespace tuning {
std::chrono::microseconds parse_blocktime(const std::optional<std::string>& value);
uint32_t parse_dispatcher_yields(const std::optional<std::string>& value);
bool parse_dispatcher_pin(const std::optional<std::string>& value);
std::optional<uint64_t> parse_steal_tiles(const std::optional<std::string>& value);
}  // namespace tuning

// Writes "zendra: persistent SPMD decode pool: <reason>" when VORQ_CALIB_DEBUG
// is set; only the first reason of the process counts, whether written or not.
void report_spmd_fallback(std::string_view reason);

// Writes "zendra: native CPU worker affinity policy: <policy>. ..." at most
// once per process, shared by every decode pool that plans its affinity.
void report_decode_affinity_policy(std::string_view policy);

}  // namespace tarnel_ep_cpu::decode_spmd
