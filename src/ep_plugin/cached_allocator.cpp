#include "ep_plugin/cached_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarnel_ep_plugin::device {

namespace {

constexpr size_t kHeader = CachedHostAllocator::kAlignment;

// Sits in the kHeader bytes before the caller's: the size asked for, and for
// a block below the cache's floor the address malloc gave.
struct Header {
  size_t size;
  void* raw;
};
static_assert(sizeof(Header) <= kHeader);

Header* header_of(void* p) { return reinterpret_cast<Header*>(static_cast<std::byte*>(p) - kHeader); }

}  // namespace

CachedHostAllocator::CachedHostAllocator(std::shared_ptr<tarnel_memory_governor::LargeAllocCache> c,
                                         const ort::OrtMemoryInfo* info)
    : ort::OrtAllocator{}, cache(std::move(c)), memory_info(info) {
  version = ort::kRequestedApiVersion;
  Alloc = cached_alloc;
  Free = cached_free;
  Info = cached_info;
  Reserve = cached_alloc;
}

void* cached_alloc(ort::OrtAllocator* a, size_t size) {
  // Room for the header, and for aligning a malloc block by hand.
  if (!a || size > std::numeric_limits<size_t>::max() - 2 * kHeader) return nullptr;
  try {
    tarnel_memory_governor::LargeAllocCache& cache = *CachedHostAllocator::from_table(a)->cache;
    if (cache.is_cacheable(size + kHeader, kHeader)) {
      auto block = cache.allocate(size + kHeader, kHeader);
      if (!block) return nullptr;
      void* p = static_cast<std::byte*>(*block) + kHeader;
      *header_of(p) = Header{size, nullptr};
      return p;
    }
    // Small blocks come and go with every node: plain malloc, aligned by hand,
    // costs a fraction of an aligned allocation.
    void* raw = std::malloc(size + 2 * kHeader);
    if (!raw) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + kHeader;
    void* p = reinterpret_cast<void*>((start + kHeader - 1) / kHeader * kHeader);
    *header_of(p) = Header{size, raw};
    return p;
  } catch (...) {
    return nullptr;
  }
}

void cached_free(ort::OrtAllocator* a, void* p) {
  if (!a || !p) return;
  const Header h = *header_of(p);
  if (h.raw) {
    std::free(h.raw);
    return;
  }
  try {
    CachedHostAllocator::from_table(a)->cache->deallocate(header_of(p), h.size + kHeader, kHeader);
  } catch (...) {
    // Free cannot report anything to the host; the block is lost at worst.
  }
}

const ort::OrtMemoryInfo* cached_info(const ort::OrtAllocator* a) {
  return a ? static_cast<const CachedHostAllocator*>(a)->memory_info : nullptr;
}

}  // namespace tarnel_ep_plugin::device
