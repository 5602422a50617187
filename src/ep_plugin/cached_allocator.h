// The allocator the host gets for a provider whose tensors live in host
// memory: blocks come from the large-allocation cache, so the outputs the host
// allocates and frees on every run keep their memory instead of mapping a
// fresh region (and taking its page faults) each time.
//
// The host frees by address alone, so each block starts with a header that
// records the size asked for; the caller's bytes follow it, aligned as the
// host's own CPU allocations are. Blocks the cache would not keep (below its
// floor) come from malloc directly.
#pragma once

#include <cstddef>
#include <memory>

#include "host_api/ort_api.h"
#include "memory_governor/large_alloc_cache.h"

namespace tarnel_ep_plugin::device {

namespace ort = zendra_ort_sys;

struct CachedHostAllocator : ort::OrtAllocator {
  // Alignment of the caller's bytes, and the header's length.
  static constexpr size_t kAlignment = 64;

  std::shared_ptr<tarnel_memory_governor::LargeAllocCache> cache;
  const ort::OrtMemoryInfo* memory_info;  // the host's; it keeps ownership

  CachedHostAllocator(std::shared_ptr<tarnel_memory_governor::LargeAllocCache> cache,
                      const ort::OrtMemoryInfo* memory_info);
  CachedHostAllocator(const CachedHostAllocator&) = delete;
  CachedHostAllocator& operator=(const CachedHostAllocator&) = delete;

  static CachedHostAllocator* from_table(ort::OrtAllocator* t) { return static_cast<CachedHostAllocator*>(t); }
};

// Alloc and Reserve give null when the system has no memory; Free takes
// null and any block Alloc gave.
void* cached_alloc(ort::OrtAllocator* allocator, size_t size);
void cached_free(ort::OrtAllocator* allocator, void* p);
const ort::OrtMemoryInfo* cached_info(const ort::OrtAllocator* allocator);

}  // namespace tarnel_ep_plugin::device
