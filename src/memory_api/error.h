// The memory layer's shared vocabulary: tiers, roles and MemoryError.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <variant>

#include "ir/variant_error.h"

namespace tarnel_memory_api {

enum class Tier : uint8_t { Device, Host, Disk };

// Debug form: "Device", "Host", "Disk".
const char* tier_debug_name(Tier t);
// Lower-case name used inside error texts: "device", "host", "disk".
const char* tier_name(Tier t);

// Equality is field by field and includes step_scoped, so workspace(true) and workspace(false) are
// two different roles. The factories for the other kinds set the flag to false, which keeps two
// roles of the same kind equal.
struct MemoryRole {
  enum class Kind : uint8_t { KvCache, Workspace, Weights, Activation };
  Kind kind = Kind::Activation;
  bool step_scoped = false;  // Workspace only

  static MemoryRole kv_cache() { return {Kind::KvCache, false}; }
  static MemoryRole workspace(bool step_scoped) { return {Kind::Workspace, step_scoped}; }
  static MemoryRole weights() { return {Kind::Weights, false}; }
  static MemoryRole activation() { return {Kind::Activation, false}; }
  bool operator==(const MemoryRole&) const = default;
};

// "KvCache", "Weights", "Activation", "Workspace { step_scoped: true }".
std::string to_string(const MemoryRole& r);

class MemoryError;

// Each case stores the tier as text rather than as a Tier. A new case must also be listed in
// Variant, or MemoryError cannot hold it.
struct MemoryErrorCases {
  struct LimitExceeded {
    std::string tier;
    MemoryRole role;
    uint64_t requested = 0, leased = 0, limit = 0, remaining = 0;
  };
  struct ReservationRefused {
    std::string tier;
    std::string reason;
    uint64_t bytes = 0;
  };
  struct AllocationFailed {
    std::string message;
    std::string tier;
    uint64_t bytes = 0;
  };
  struct CapacityShortfall {
    std::string reason;
    std::string tier;
    MemoryRole role;
    uint64_t requested = 0, available = 0;
    // A pointer is needed here: MemoryError is only declared at this point and itself holds these
    // cases, so a member by value would make the type contain itself.
    std::shared_ptr<const MemoryError> cause;  // carried, not shown
  };
  using Variant = std::variant<LimitExceeded, ReservationRefused, AllocationFailed, CapacityShortfall>;
};

class MemoryError : public tarnel_ir::VariantError<MemoryError, MemoryErrorCases> {
 public:
  using VariantError::VariantError;

  std::string message() const;
};

// Success of a MemoryResult<void> is returned as {}, failure as std::unexpected around one of the
// cases.
template <class T>
using MemoryResult = std::expected<T, MemoryError>;

}  // namespace tarnel_memory_api
