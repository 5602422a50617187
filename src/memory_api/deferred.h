// Deferred releases: a verified release waiting to be carried out, and the
// owning handle of a binding-issued allocation. Whatever cannot be carried out
// is parked in the mechanism's quarantine rather than freed, so memory whose
// release was never verified is never handed back to the system.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "memory_api/allocator.h"
#include "memory_api/binding.h"

namespace tarnel_memory_api {

// A release that passed the binding checks. While armed, destroying it parks
// the block in quarantine (cause PreparedDropped).
class PreparedAllocationRelease {
 public:
  PreparedAllocationRelease(AllocationIdentity identity, MemoryBinding binding, void* block, uint64_t length,
                            uint64_t alignment, std::shared_ptr<DeviceAllocator> allocator,
                            std::array<uint64_t, 4> releasing_trailing, std::shared_ptr<MechanismEntry> pending);
  PreparedAllocationRelease(PreparedAllocationRelease&& other) noexcept;
  PreparedAllocationRelease& operator=(PreparedAllocationRelease&& other) noexcept;
  PreparedAllocationRelease(const PreparedAllocationRelease&) = delete;
  PreparedAllocationRelease& operator=(const PreparedAllocationRelease&) = delete;
  ~PreparedAllocationRelease();

  // Parks the block in the quarantine of the allocation's mechanism and
  // answers the outcome "quarantined" with the whole length held.
  AllocationReleaseOutcome quarantine(ReleaseCause cause) &&;

  const AllocationIdentity& identity() const { return identity_; }
  const MemoryBinding& binding() const { return binding_; }
  void* block() const { return block_; }
  uint64_t length() const { return length_; }
  uint64_t alignment() const { return alignment_; }
  const std::shared_ptr<DeviceAllocator>& allocator() const { return allocator_; }
  const std::array<uint64_t, 4>& releasing_trailing() const { return releasing_trailing_; }
  bool armed() const { return armed_; }

 private:
  AllocationReleaseOutcome park(ReleaseCause cause);

  AllocationIdentity identity_;
  MemoryBinding binding_;
  void* block_;
  uint64_t length_;
  uint64_t alignment_;
  std::shared_ptr<DeviceAllocator> allocator_;
  std::array<uint64_t, 4> releasing_trailing_;
  std::shared_ptr<MechanismEntry> pending_;  // the entry whose pending count this release holds
  bool armed_ = true;
};

// A failed preparation; the allocation comes back unchanged.
struct ExplicitReleaseError {
  BindingError error;
  BoundAllocation allocation;
  std::optional<AllocationReleaseOutcome> outcome;
};

struct OwningReleaseError;

// A bound allocation held until it is consumed (taken, released or destroyed),
// plus the borrow count that other holders of the block raise while they use
// it. Destroying one that still holds its allocation parks the block in
// quarantine (cause OwnerDropped) without looking at the borrows.
class OwningAllocation {
 public:
  using BorrowCount = std::shared_ptr<std::atomic<uint64_t>>;

  OwningAllocation(BoundAllocation allocation, BorrowCount borrows);
  OwningAllocation(OwningAllocation&& other) noexcept;
  OwningAllocation& operator=(OwningAllocation&& other) noexcept;
  OwningAllocation(const OwningAllocation&) = delete;
  OwningAllocation& operator=(const OwningAllocation&) = delete;
  ~OwningAllocation();

  // These fault on a consumed owning allocation.
  uint64_t len() const;
  void* as_ptr() const;
  uint64_t alignment() const;
  const AllocationIdentity& identity() const;

  bool holds() const { return allocation_.has_value(); }
  const BorrowCount& borrows() const { return borrows_; }

  // Hands the allocation out when nobody borrows it.
  std::expected<BoundAllocation, OwningReleaseError> take() &&;
  std::expected<PreparedAllocationRelease, OwningReleaseError> prepare_release() &&;

 private:
  const BoundAllocation& held() const;
  void drop_held();

  std::optional<BoundAllocation> allocation_;
  BorrowCount borrows_;
};

// A failed owning release; the owning allocation comes back still holding its
// allocation.
struct OwningReleaseError {
  BindingError error;
  OwningAllocation allocation;

  std::pair<BindingError, OwningAllocation> into_parts() && { return {std::move(error), std::move(allocation)}; }
};

}  // namespace tarnel_memory_api
