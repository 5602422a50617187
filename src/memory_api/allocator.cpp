/*
 * Supplies the default release paths of a device allocator and a host allocator built on aligned
 * operator new. Both defaults go through the virtual deallocate and report zero unmapped bytes, so
 * an allocator that does unmap has to override them to say so. The host side applies one layout
 * check on allocating and on freeing.
 */
#include "memory_api/allocator.h"

#include <new>

namespace tarnel_memory_api {

uint64_t DeviceAllocator::deallocate_with_unmapped(void* block, size_t size, size_t alignment) {
  deallocate(block, size, alignment);
  return 0;
}

AllocationReleaseOutcome DeviceAllocator::release(void* block, size_t size, size_t alignment) {
  deallocate(block, size, alignment);
  return AllocationReleaseOutcome::released(size, 0);
}

std::shared_ptr<SharedMapping> DeviceAllocator::as_shared_mapping() const { return nullptr; }
std::shared_ptr<AllocatorExtension> DeviceAllocator::extension_query() const { return nullptr; }

bool is_valid_layout(size_t size, size_t alignment) {
  constexpr size_t kLimit = size_t{1} << 63;
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return false;
  const size_t served = size == 0 ? 1 : size;
  // Subtracting from the limit avoids a sum that could wrap. At alignment 4096 the largest size is
  // 2^63 - 4096; alignment 2^63 leaves 0, which even one byte exceeds.
  return alignment <= kLimit && served <= kLimit - alignment;
}

MemoryResult<void*> HostAllocator::allocate(size_t size, size_t alignment) const {
  if (!is_valid_layout(size, alignment)) {
    return std::unexpected(MemoryError::ReservationRefused{
        "host",
        "the requested size and alignment are not a valid layout; the alignment must be a power of two and the "
        "rounded size must not overflow",
        size});
  }
  // Zero bytes are served as one, and deallocate substitutes the same size so that the sized
  // delete matches this call.
  void* block = ::operator new(size == 0 ? 1 : size, std::align_val_t{alignment}, std::nothrow);
  if (block == nullptr) {
    return std::unexpected(MemoryError::AllocationFailed{
        "the system allocator refused bytes the governor had granted; the process is out of address space or the "
        "host is out of memory",
        "host", size});
  }
  return block;
}

void HostAllocator::deallocate(void* block, size_t size, size_t alignment) const {
  if (block == nullptr || !is_valid_layout(size, alignment)) return;
  ::operator delete(block, size == 0 ? 1 : size, std::align_val_t{alignment});
}

}  // namespace tarnel_memory_api
