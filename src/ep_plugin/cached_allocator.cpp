#include "ep_plugin/cached_allocator.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace tarnel_ep_plugin::device {

static_assert(CachedHostAllocator::kAlignment >= sizeof(size_t));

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
  constexpr size_t header = CachedHostAllocator::kAlignment;
  if (!a || size > std::numeric_limits<size_t>::max() - header) return nullptr;
  try {
    auto block = CachedHostAllocator::from_table(a)->cache->allocate(size + header, header);
    if (!block) return nullptr;
    auto* base = static_cast<std::byte*>(*block);
    std::memcpy(base, &size, sizeof size);
    return base + header;
  } catch (...) {
    return nullptr;
  }
}

void cached_free(ort::OrtAllocator* a, void* p) {
  constexpr size_t header = CachedHostAllocator::kAlignment;
  if (!a || !p) return;
  std::byte* base = static_cast<std::byte*>(p) - header;
  size_t size = 0;
  std::memcpy(&size, base, sizeof size);
  try {
    CachedHostAllocator::from_table(a)->cache->deallocate(base, size + header, header);
  } catch (...) {
    // Free cannot report anything to the host; the block is lost at worst.
  }
}

const ort::OrtMemoryInfo* cached_info(const ort::OrtAllocator* a) {
  return a ? static_cast<const CachedHostAllocator*>(a)->memory_info : nullptr;
}

}  // namespace tarnel_ep_plugin::device
