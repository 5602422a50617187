// Allocation bindings: every allocation a binding issues is tied to the
// mechanism that served it, so that a release can be checked against the
// allocation's identity and generation before anything is freed.
//
// Only the release side lives here. Issuing allocations (creating mechanisms
// and bindings, registering records, changing a mechanism's phase) is done by
// whoever owns a mechanism, through MechanismEntry::lock_state.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "memory_api/allocator.h"
#include "memory_api/error.h"
#include "memory_api/poison_lock.h"

namespace tarnel_memory_api {

using AllocationGeneration = uint64_t;
using OwnerPair = std::array<uint64_t, 2>;

// Who issued an allocation. Compared and hashed value by value.
struct BindingIdentity {
  OwnerPair owner{};  // reported by binding-mismatch errors
  uint64_t scope = 0;
  uint8_t kind = 0;
  uint32_t ordinal = 0;
  std::array<uint64_t, 6> trailing{};
  bool operator==(const BindingIdentity&) const = default;
};

struct AllocationIdentity {
  BindingIdentity binding;
  AllocationGeneration generation = 0;
  bool operator==(const AllocationIdentity&) const = default;
};

size_t hash_value(const AllocationIdentity& id);

// What a mechanism remembers of one live allocation.
struct AllocationRecord {
  const void* block = nullptr;
  uint64_t length = 0;
  uint64_t alignment = 0;
  AllocationIdentity identity;
  bool operator==(const AllocationRecord&) const = default;
};

// A block whose release could not be carried out: it stays allocated and its
// bytes stay held until whoever owns the mechanism drains the quarantine.
struct QuarantinedAllocation {
  const void* block = nullptr;
  uint64_t length = 0;
  uint64_t alignment = 0;
  uint64_t held_bytes = 0;
  AllocationIdentity identity;
  ReleaseCause cause = ReleaseCause::None;
  uint8_t kind = AllocationReleaseOutcome::Quarantined;
};

struct BindingErrorCases {
  struct StatePoisoned { std::string operation; };
  struct MechanismFailed {
    std::shared_ptr<const std::string> reason;
    uint32_t mechanism_code = 0;
    uint8_t mechanism_class = 0;
  };
  struct MechanismRetired { OwnerPair mechanism{}; std::string operation; };
  struct BindingMismatch { OwnerPair expected{}, found{}; };
  struct RecordMismatch { AllocationIdentity identity; };
  struct OutstandingBorrows { uint64_t borrows = 0; AllocationIdentity identity; };
  struct Memory { MemoryError error; };
  using Variant = std::variant<StatePoisoned, MechanismFailed, MechanismRetired, BindingMismatch, RecordMismatch,
                               OutstandingBorrows, Memory>;
};

class BindingError : public tarnel_ir::VariantError<BindingError, BindingErrorCases> {
 public:
  using VariantError::VariantError;

  std::string message() const;
};

// Opaque entries a mechanism carries for its issuing side.
struct IdentitySource {
  virtual ~IdentitySource() = default;
};
struct AuthorityEntry {
  std::shared_ptr<void> handle;
};
struct ProviderContextEntry {
  std::shared_ptr<void> handle;
};

// One allocator mechanism known to the binding layer.
class MechanismEntry {
 public:
  enum Phase : uint8_t { Active = 0, Failed = 2, Retired = 3 };

  struct State {
    std::unordered_map<AllocationGeneration, AllocationRecord> records;  // live allocations
    std::unordered_map<AllocationGeneration, QuarantinedAllocation> quarantine;
    std::shared_ptr<const std::string> failure_reason;
    uint64_t prepared = 0;  // releases prepared and not yet settled into quarantine
    uint8_t phase = Active;  // 0,1 active; 2 failed; 3+ retired
  };

  MechanismEntry(uint32_t code, uint8_t mechanism_class, OwnerPair identity, std::shared_ptr<DeviceAllocator> allocator,
                 std::shared_ptr<AuthorityEntry> authority = nullptr,
                 std::shared_ptr<ProviderContextEntry> context = nullptr)
      : code_(code),
        class_(mechanism_class),
        identity_(identity),
        allocator_(std::move(allocator)),
        authority_(std::move(authority)),
        context_(std::move(context)) {}

  uint32_t code() const { return code_; }
  uint8_t mechanism_class() const { return class_; }
  const OwnerPair& identity() const { return identity_; }
  const std::shared_ptr<DeviceAllocator>& allocator() const { return allocator_; }

  // Runs f on the state under its lock. The issuing side registers records and
  // changes the phase through here.
  template <class F>
  decltype(auto) lock_state(F&& f) {
    PoisonGuard g(mutex_);
    return std::forward<F>(f)(state_);
  }

  // Lock-free twin of State::prepared.
  uint64_t pending() const { return pending_.load(std::memory_order_acquire); }
  void raise_pending() { pending_.fetch_add(1, std::memory_order_acq_rel); }
  void lower_pending();

  // Parks a block whose release was prepared. Under a broken lock the block is
  // dropped: it stays allocated and is recorded nowhere.
  void settle_quarantine(QuarantinedAllocation parked);

 private:
  friend struct MemoryBinding;

  uint32_t code_;
  uint8_t class_;
  OwnerPair identity_;
  std::shared_ptr<DeviceAllocator> allocator_;
  std::shared_ptr<AuthorityEntry> authority_;
  std::shared_ptr<ProviderContextEntry> context_;
  PoisonMutex mutex_;
  State state_;
  std::atomic<uint64_t> pending_{0};
};

class PreparedAllocationRelease;
struct ExplicitReleaseError;
struct BoundAllocation;

// An owner's binding to a mechanism.
struct MemoryBinding {
  std::shared_ptr<IdentitySource> source;
  std::shared_ptr<MechanismEntry> mechanism;
  BindingIdentity identity;

  // Verifies the allocation against the binding and the mechanism's records and
  // takes its record out. Defined in memory_api/deferred.cpp; include
  // memory_api/deferred.h to call it.
  std::expected<PreparedAllocationRelease, ExplicitReleaseError> prepare_release(BoundAllocation allocation) const;
};

// One allocation as its owner holds it.
struct BoundAllocation {
  uint64_t length = 0;
  uint64_t alignment = 0;
  void* block = nullptr;
  MemoryBinding binding;
  AllocationIdentity identity;

  bool matches_record(const AllocationRecord& record) const;
};

}  // namespace tarnel_memory_api

template <>
struct std::hash<tarnel_memory_api::AllocationIdentity> {
  size_t operator()(const tarnel_memory_api::AllocationIdentity& id) const noexcept {
    return tarnel_memory_api::hash_value(id);
  }
};
