/*
 * Turns environment text into the pool's settings and prints its one-time reports. The persistence
 * mode is worked out afresh on each call from the variable and a process-wide default flag, so a
 * later change of either takes effect. The tuning getters instead cache their first result in a
 * function-local static, whose initialization is thread-safe. Their parsers take the text as an
 * argument and keep no state.
 */
#include "ep_cpu/scheduling/decode/spmd/settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "ep_cpu/scheduling/decode/diagnostics.h"
#include "ir/env_vars.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::decode_spmd {

namespace {
std::atomic<bool> g_persistent_default{true};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

void set_persistent_decode_pool_default(bool on) { g_persistent_default.store(on, std::memory_order_relaxed); }

PersistenceMode persistence_mode_from(const std::optional<std::string>& value, bool default_on) {
  if (!value) return default_on ? PersistenceMode::SpmdPool : PersistenceMode::Flat;
  std::string_view t = tarnel_ir::env::trim(*value);
  if (t.size() == 4 && lower_ascii(t) == "auto") return PersistenceMode::Adaptive;
  // The test is on the single character, so "00" selects SpmdPool although "0" selects Flat.
  if (t.size() == 1) return t == "0" ? PersistenceMode::Flat : PersistenceMode::SpmdPool;
  return PersistenceMode::SpmdPool;
}

PersistenceMode persistence_mode() {
  return persistence_mode_from(tarnel_ir::env::text(tarnel_ir::env::kDecodePersistentPool),
                               g_persistent_default.load(std::memory_order_relaxed));
}

// Unset or unparsable text gives the variable's fallback. Oversized numbers are capped before the
// signed cast, which would otherwise turn them negative.
std::chrono::microseconds tuning::parse_blocktime(const std::optional<std::string>& value) {
  const tarnel_ir::env::Variable& var = tarnel_ir::env::kDecodeBlocktimeUs;
  if (value) {
    if (auto v = tarnel_ir::env::number_from(var, *value)) {
      // Durations beyond ~292,000 years do not fit the clock; treat as "never".
      return std::chrono::microseconds(static_cast<int64_t>(std::min<uint64_t>(*v, INT64_MAX)));
    }
  }
  return std::chrono::microseconds(tarnel_ir::env::fallback_of(var));
}

uint32_t tuning::parse_dispatcher_yields(const std::optional<std::string>& value) {
  const tarnel_ir::env::Variable& var = tarnel_ir::env::kDecodeDispatcherYields;
  if (value) {
    // A number that does not fit 32 bits is rejected in favour of the fallback, not capped; a
    // plain cast would turn 4294967296 into 0.
    if (auto v = tarnel_ir::env::number_from(var, *value); v && *v <= UINT32_MAX) return static_cast<uint32_t>(*v);
  }
  return static_cast<uint32_t>(tarnel_ir::env::fallback_of(var));
}

bool tuning::parse_dispatcher_pin(const std::optional<std::string>& value) {
  return tarnel_ir::env::on_from(tarnel_ir::env::kDecodeDispatcherPin,
                                 value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::optional<uint64_t> tuning::parse_steal_tiles(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto v = tarnel_ir::env::number_from(tarnel_ir::env::kDecodeStealTilesPerWorker, *value);
  // Zero counts as unset, so the tile cut uses its own default of 4 per worker.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::chrono::microseconds decode_blocktime() {
  // Runs once, at the first call; later changes to the environment are not seen.
  static const auto v = tuning::parse_blocktime(tarnel_ir::env::text(tarnel_ir::env::kDecodeBlocktimeUs));
  return v;
}

uint32_t dispatcher_yields_before_park() {
  static const auto v = tuning::parse_dispatcher_yields(tarnel_ir::env::text(tarnel_ir::env::kDecodeDispatcherYields));
  return v;
}

bool dispatcher_pin_requested() {
  static const bool v = tuning::parse_dispatcher_pin(tarnel_ir::env::text(tarnel_ir::env::kDecodeDispatcherPin));
  return v;
}

std::optional<uint64_t> steal_tiles_per_worker_override() {
  static const auto v = tuning::parse_steal_tiles(tarnel_ir::env::text(tarnel_ir::env::kDecodeStealTilesPerWorker));
  return v;
}

void report_spmd_fallback(std::string_view reason) {
  static diagnostics::Latch reported;
  // The latch is taken before the debug check, so a silent first call also uses it up.
  if (!reported.take()) return;
  if (diagnostics::calib_debug()) {
    diagnostics::write_line(tarnel_ir::cat("zendra: persistent SPMD decode pool: ", reason));
  }
}

void report_decode_affinity_policy(std::string_view policy) {
  // This latch is separate from the fallback report's, so neither message suppresses the other,
  // and this one does not depend on the debug setting.
  static diagnostics::Latch reported;
  if (!reported.take()) return;
  diagnostics::write_line(tarnel_ir::cat("zendra: native CPU worker affinity policy: ", policy,
                                         ". This configures CPU kernels only and does not select the decode backend"));
}

}  // namespace tarnel_ep_cpu::decode_spmd
