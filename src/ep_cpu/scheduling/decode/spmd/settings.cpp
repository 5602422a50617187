#include "ep_cpu/scheduling/decode/spmd/settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "ep_cpu/scheduling/decode/diagnostics.h"
#include "ir/env.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::decode_spmd {

namespace {
std::atomic<bool> g_persistent_default{true};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

void set_persistent_decode_pool_default(bool on) { g_persistent_default.store(on, std::memory_order_relaxed); }

PersistenceMode persistence_mode_from(const std::optional<std::string>& value, bool default_on) {
  if (!value) return default_on ? PersistenceMode::SpmdPool : PersistenceMode::Flat;
  std::string_view t = tarnel_ir::env::trim(*value);
  if (t.size() == 4 && lower_ascii(t) == "auto") return PersistenceMode::Adaptive;
  if (t.size() == 1) return t == "0" ? PersistenceMode::Flat : PersistenceMode::SpmdPool;
  return PersistenceMode::SpmdPool;
}

PersistenceMode persistence_mode() {
  return persistence_mode_from(tarnel_ir::env::text("ZENDRA_CPU_DECODE_PERSISTENT_POOL"),
                               g_persistent_default.load(std::memory_order_relaxed));
}

std::chrono::microseconds tuning::parse_blocktime(const std::optional<std::string>& value) {
  if (value) {
    if (auto v = tarnel_ir::env::parse_unsigned_trimmed(*value)) {
      // Durations beyond ~292,000 years do not fit the clock; treat as "never".
      return std::chrono::microseconds(static_cast<int64_t>(std::min<uint64_t>(*v, INT64_MAX)));
    }
  }
  return std::chrono::microseconds(500);
}

uint32_t tuning::parse_dispatcher_yields(const std::optional<std::string>& value) {
  if (value) {
    if (auto v = tarnel_ir::env::parse_unsigned_trimmed(*value); v && *v <= UINT32_MAX) return static_cast<uint32_t>(*v);
  }
  return 128;
}

bool tuning::parse_dispatcher_pin(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string t = lower_ascii(tarnel_ir::env::trim(*value));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::optional<uint64_t> tuning::parse_steal_tiles(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto v = tarnel_ir::env::parse_unsigned_trimmed(*value);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::chrono::microseconds decode_blocktime() {
  static const auto v = tuning::parse_blocktime(tarnel_ir::env::text("ZENDRA_CPU_DECODE_BLOCKTIME_US"));
  return v;
}

uint32_t dispatcher_yields_before_park() {
  static const auto v = tuning::parse_dispatcher_yields(tarnel_ir::env::text("ZENDRA_CPU_DECODE_DISPATCHER_YIELDS"));
  return v;
}

bool dispatcher_pin_requested() {
  static const bool v = tuning::parse_dispatcher_pin(tarnel_ir::env::text("ZENDRA_CPU_DECODE_DISPATCHER_PIN"));
  return v;
}

std::optional<uint64_t> steal_tiles_per_worker_override() {
  static const auto v = tuning::parse_steal_tiles(tarnel_ir::env::text("ZENDRA_CPU_DECODE_STEAL_TILES_PER_WORKER"));
  return v;
}

void report_spmd_fallback(std::string_view reason) {
  static diagnostics::Latch reported;
  if (!reported.take()) return;
  if (diagnostics::calib_debug()) {
    diagnostics::write_line(tarnel_ir::cat("zendra: persistent SPMD decode pool: ", reason));
  }
}

void report_decode_affinity_policy(std::string_view policy) {
  static diagnostics::Latch reported;
  if (!reported.take()) return;
  diagnostics::write_line(tarnel_ir::cat("zendra: native CPU worker affinity policy: ", policy,
                                         ". This configures CPU kernels only and does not select the decode backend"));
}

}  // namespace tarnel_ep_cpu::decode_spmd
