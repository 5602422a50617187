// The allocator contract between a provider and the memory it hands out, the
// plain system allocator for host memory, and the record of what became of a
// release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "memory_api/error.h"

namespace tarnel_memory_api {

// Why a release ended up parked instead of freed. Only the values this layer
// produces are named; others belong to release paths elsewhere.
enum class ReleaseCause : uint8_t {
  None = 0,
  PreparedDropped = 4,   // a prepared release was destroyed while still armed
  OwnerDropped = 5,      // the owner went away without an explicit release
  MechanismFailed = 7,   // preparing the release failed because the mechanism failed
};

// What became of one release. Kinds 0..3 and 7 belong to other device
// allocators; 8 and above are failures that carry a message instead of counts.
struct AllocationReleaseOutcome {
  enum Kind : uint8_t { Stranded = 4, Quarantined = 5, Released = 6, FirstFailure = 8 };

  uint8_t kind = Released;
  uint64_t bytes = 0;
  uint64_t unmapped_bytes = 0;
  uint64_t retained_bytes = 0;
  uint64_t block = 0;  // block address
  uint64_t alignment = 0;
  ReleaseCause cause = ReleaseCause::None;
  std::shared_ptr<const std::string> message;  // kinds 8 and above

  static AllocationReleaseOutcome released(uint64_t bytes, uint64_t unmapped) {
    AllocationReleaseOutcome o;
    o.kind = Released;
    o.bytes = bytes;
    o.unmapped_bytes = unmapped;
    return o;
  }
  // Kinds Stranded and Quarantined: the block stays allocated and its length
  // stays held.
  static AllocationReleaseOutcome held(uint8_t kind, const void* block, uint64_t length, uint64_t alignment,
                                       ReleaseCause cause) {
    AllocationReleaseOutcome o;
    o.kind = kind;
    o.bytes = length;
    o.retained_bytes = length;
    o.block = reinterpret_cast<uintptr_t>(block);
    o.alignment = alignment;
    o.cause = cause;
    return o;
  }
};

// Opaque handles an allocator may hand out; no allocator in this library does.
class SharedMapping {
 public:
  virtual ~SharedMapping() = default;
};
class AllocatorExtension {
 public:
  virtual ~AllocatorExtension() = default;
};

// Device kind codes of DeviceAllocator::device().
inline constexpr uint8_t kDeviceKindCpu = 0;

struct AllocatorPlacement {
  uint8_t device_kind = kDeviceKindCpu;
  Tier tier = Tier::Host;
  bool operator==(const AllocatorPlacement&) const = default;
};

// Implementations are shared between threads through shared handles.
class DeviceAllocator {
 public:
  virtual ~DeviceAllocator() = default;

  // A non-null block of at least `size` bytes at `alignment`.
  virtual MemoryResult<void*> allocate(size_t size, size_t alignment) = 0;
  // The caller passes the size and alignment the block was allocated with.
  virtual void deallocate(void* block, size_t size, size_t alignment) = 0;
  // Bytes whose mapping the deallocation removed.
  virtual uint64_t deallocate_with_unmapped(void* block, size_t size, size_t alignment);
  virtual AllocationReleaseOutcome release(void* block, size_t size, size_t alignment);
  virtual AllocatorPlacement device() const = 0;
  virtual bool commits_on_demand() const = 0;
  // Null when the allocator's memory is not shared.
  virtual std::shared_ptr<SharedMapping> as_shared_mapping() const;
  virtual std::shared_ptr<AllocatorExtension> extension_query() const;

  virtual std::string describe() const = 0;
};

// True when the alignment is a power of two and the size, served as at least
// one byte, can be rounded up to the alignment without passing 2^63.
bool is_valid_layout(size_t size, size_t alignment);

// The system allocator with alignment. Holds no state.
class HostAllocator {
 public:
  MemoryResult<void*> allocate(size_t size, size_t alignment) const;
  // Ignores an invalid layout: such a block cannot have come from allocate.
  void deallocate(void* block, size_t size, size_t alignment) const;
  std::string describe() const { return "HostAllocator"; }
};

}  // namespace tarnel_memory_api
