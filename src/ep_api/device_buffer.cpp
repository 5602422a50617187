/*
 * Builds the DeviceBuffer handles and keeps the process-wide state behind owner identities and
 * parked leases. Each factory stores the pointer, size and alignment beside an owner variant, and
 * the alternative held there decides what destruction releases and whether into_raw may give the
 * pointer up. Identities come from one atomic counter, while parked leases go into one list
 * guarded by a mutex.
 */
#include "ep_api/device_buffer.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_api {

using tarnel_ir::cat;

DeviceBuffer DeviceBuffer::from_raw_parts(void* ptr, DeviceId device, uint64_t size, uint64_t alignment) {
  if (ptr == nullptr) tarnel_ir::fault("DeviceBuffer::from_raw_parts: null pointer");
  return DeviceBuffer(RawOwner{}, ptr, size, alignment, device);
}

DeviceBuffer DeviceBuffer::from_borrowed_parts(void* ptr, DeviceId device, uint64_t size, uint64_t alignment) {
  if (ptr == nullptr) tarnel_ir::fault("DeviceBuffer::from_borrowed_parts: null pointer");
  return DeviceBuffer(BorrowedOwner{}, ptr, size, alignment, device);
}

DeviceBuffer DeviceBuffer::from_owning(tarnel_memory_api::OwningAllocation allocation, DeviceId device) {
  // The block's properties are read before the move in the return statement, since afterwards the
  // parameter no longer owns the block.
  void* ptr = allocation.as_ptr();
  const uint64_t size = allocation.len();
  const uint64_t alignment = allocation.alignment();
  return DeviceBuffer(std::move(allocation), ptr, size, alignment, device);
}

DeviceBuffer DeviceBuffer::from_governed(tarnel_memory_governor::ManagedAllocation allocation, DeviceId device) {
  // The first test guards the dereference in the second, and both must pass before the block's
  // properties are read below.
  if (!allocation.allocation() || !allocation.allocation()->holds()) {
    tarnel_ir::fault("DeviceBuffer::from_governed: the governed allocation holds no block");
  }
  // This reference points into the parameter, so everything needed is copied out of it before the
  // parameter is moved to the heap.
  const auto& owning = *allocation.allocation();
  void* ptr = owning.as_ptr();
  const uint64_t size = owning.len();
  const uint64_t alignment = owning.alignment();
  return DeviceBuffer(std::make_unique<tarnel_memory_governor::ManagedAllocation>(std::move(allocation)), ptr, size,
                      alignment, device);
}

void* DeviceBuffer::into_raw() && {
  // kind() is the variant's index, so this test relies on Kind and Owner listing their
  // alternatives in the same order.
  if (kind() == Kind::Owning || kind() == Kind::Governed) {
    tarnel_ir::fault(
        "DeviceBuffer::into_raw: this buffer carries a binding-issued owning allocation, so returning the raw "
        "pointer alone would bypass binding-identity and allocation-generation validation on release. Use "
        "into_raw_with_owner or into_bound_owner.");
  }
  void* ptr = ptr_;
  // Dropping to BorrowedOwner leaves the handle with no release duty, although data() still
  // answers the old pointer.
  owner_ = BorrowedOwner{};
  return ptr;
}

std::string_view to_string(DeviceGraphSlot slot) { return slot == DeviceGraphSlot::Primary ? "Primary" : "Verify"; }
std::ostream& operator<<(std::ostream& os, DeviceGraphSlot slot) { return os << to_string(slot); }

namespace {

std::atomic<uint64_t> g_next_owner{1};

// Never destroyed: a parked lease must not give its bytes back, not even at
// process exit.
struct LeaseQuarantine {
  std::mutex mutex;
  std::vector<tarnel_memory_governor::MemoryLease> leases;
};
LeaseQuarantine& lease_quarantine() {
  static LeaseQuarantine* q = new LeaseQuarantine;
  return *q;
}

}  // namespace

DeviceValidationOwner::DeviceValidationOwner() {
  // A failed exchange reloads current, so the exhaustion test runs again on every fresh value.
  // With the counter at 5, this owner takes 5 and leaves 6. The maximum itself is never issued:
  // reaching it faults and leaves the counter unchanged. Relaxed order is enough because
  // uniqueness needs only the atomic exchange.
  uint64_t current = g_next_owner.load(std::memory_order_relaxed);
  do {
    if (current == std::numeric_limits<uint64_t>::max()) {
      tarnel_ir::fault("device validation owner identity space exhausted; refusing to wrap and create an ABA collision");
    }
  } while (!g_next_owner.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  value_ = current;
}

void quarantine_failed_workspace_lease(tarnel_memory_governor::MemoryLease lease) {
  // The message reads the lease, so it has to be printed before the lease is moved into the list.
  std::fputs(cat("execution provider workspace deallocation failed before physical release was proven; retaining its ",
                 lease.bytes(), " byte ", tarnel_memory_api::tier_name(lease.tier()),
                 " lease in compatibility quarantine\n")
                 .c_str(),
             stderr);
  LeaseQuarantine& q = lease_quarantine();
  // A plain mutex cannot be poisoned: a fault while holding it (only an
  // allocation failure of the list) unlocks it on the way out.
  std::lock_guard<std::mutex> lock(q.mutex);
  q.leases.push_back(std::move(lease));
}

size_t quarantined_workspace_lease_count() {
  LeaseQuarantine& q = lease_quarantine();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.leases.size();
}

namespace testing {
// Setting a value below the current counter makes later owners repeat identities already issued.
void set_device_validation_owner_counter(uint64_t next) { g_next_owner.store(next, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace tarnel_ep_api
