// Handles a provider hands out for its memory and the process-wide identities
// of the provider interface: DeviceBuffer, workspaces, device-graph slots and
// device-validation owners, plus the quarantine of workspace leases whose
// buffer could not be released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <variant>

#include "ir/device.h"
#include "memory_api/deferred.h"
#include "memory_governor/manager.h"

namespace tarnel_ep_api {

using tarnel_ir::DeviceId;

// One provider allocation. Move-only: the owning kinds own their allocation,
// and a Raw handle must be returned to its provider with `deallocate` exactly
// once.
class DeviceBuffer {
 public:
  enum class Kind : uint8_t {
    Raw,       // the provider owns the memory; give it back with deallocate
    Owning,    // a binding-issued OwningAllocation; destroying the handle releases it by its rules
    Governed,  // a governed allocation with its settlement token; likewise
    Borrowed,  // memory owned elsewhere; destroying the handle releases nothing
  };

  // Fault "DeviceBuffer::from_raw_parts: null pointer" on a null pointer.
  static DeviceBuffer from_raw_parts(void* ptr, DeviceId device, uint64_t size, uint64_t alignment);
  // Fault "DeviceBuffer::from_borrowed_parts: null pointer" on a null pointer.
  static DeviceBuffer from_borrowed_parts(void* ptr, DeviceId device, uint64_t size, uint64_t alignment);
  // Pointer, size and alignment come from the allocation, which must hold one.
  static DeviceBuffer from_owning(tarnel_memory_api::OwningAllocation allocation, DeviceId device);
  static DeviceBuffer from_governed(tarnel_memory_governor::ManagedAllocation allocation, DeviceId device);

  DeviceBuffer(DeviceBuffer&&) noexcept = default;
  DeviceBuffer& operator=(DeviceBuffer&&) noexcept = default;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  Kind kind() const { return static_cast<Kind>(owner_.index()); }
  void* data() const { return ptr_; }
  uint64_t size() const { return size_; }
  uint64_t alignment() const { return alignment_; }
  DeviceId device() const { return device_; }

  // Consumes a Raw or Borrowed handle and answers its pointer. Faults on the
  // owning kinds: their release must go through the binding that issued them.
  void* into_raw() &&;

 private:
  struct RawOwner {};
  struct BorrowedOwner {};
  // The governed allocation sits behind a pointer because it cannot be
  // move-assigned in place.
  using Owner = std::variant<RawOwner, tarnel_memory_api::OwningAllocation,
                             std::unique_ptr<tarnel_memory_governor::ManagedAllocation>, BorrowedOwner>;

  DeviceBuffer(Owner owner, void* ptr, uint64_t size, uint64_t alignment, DeviceId device)
      : owner_(std::move(owner)), ptr_(ptr), size_(size), alignment_(alignment), device_(device) {}

  Owner owner_;
  void* ptr_;
  uint64_t size_;
  uint64_t alignment_;
  DeviceId device_;
};

// A buffer for scratch use plus the lease that accounts its bytes with a
// memory governor, when there is one.
struct Workspace {
  DeviceBuffer buffer;
  std::optional<tarnel_memory_governor::MemoryLease> lease;
};

// Device-graph slots. A provider that owns one graph owns only Primary.
enum class DeviceGraphSlot : uint8_t { Primary, Verify };
std::string_view to_string(DeviceGraphSlot slot);
std::ostream& operator<<(std::ostream& os, DeviceGraphSlot slot);

// A process-unique identity for device-validation registrations.
class DeviceValidationOwner {
 public:
  // The next value of a process-wide counter that starts at 1. Faults with
  // "device validation owner identity space exhausted; refusing to wrap and
  // create an ABA collision" instead of wrapping.
  DeviceValidationOwner();
  uint64_t value() const { return value_; }
  bool operator==(const DeviceValidationOwner&) const = default;

 private:
  uint64_t value_;
};

// Parks a workspace lease whose buffer release failed: prints a line to
// standard error and keeps the lease for the life of the process, so its
// bytes stay charged (the memory may still be in use).
void quarantine_failed_workspace_lease(tarnel_memory_governor::MemoryLease lease);
// Leases parked so far in this process.
size_t quarantined_workspace_lease_count();

namespace testing {
// Sets the device-validation owner counter, to exercise its exhaustion.
void set_device_validation_owner_counter(uint64_t next);
}  // namespace testing

}  // namespace tarnel_ep_api
